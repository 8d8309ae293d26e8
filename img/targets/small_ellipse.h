// The decision on one bright arc of an outline, for the tests.
#pragma once

namespace varelto::img {

// An arc from sample s (the dark one before it) to sample e (its last bright
// one, e > s) of n samples, spanning `span` radians: writes the sample index
// and size of each mark and returns how many (0, 1 or 2).
int arc_marks(double span, int s, int e, int n, int index[2], int size[2]);

// Samples along an ellipse of semi-axes a, b: trunc((2a - 2b) 4 + 2b 2 pi);
// 0 for axes that are not positive or too large to sample.
int outline_sample_count(double a, double b);

}  // namespace varelto::img
