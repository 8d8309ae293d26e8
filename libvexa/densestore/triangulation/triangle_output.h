// Release of the lists Triangle allocates into an output record.
#pragma once

struct triangulateio;

namespace varelto {

// Frees every list Triangle may have allocated into `out` (points, their
// attributes and markers, triangles and their attributes, neighbours,
// segments, edges) and sets it back to empty.
void free_triangle_output(triangulateio &out);

}  // namespace varelto
