// Sorting of similarity lists with the permutation that sorted them, as
// the retrieval code ranks database images.
#pragma once

#include <cstdint>

namespace varelto {

// Sort order of qsort_perm for the calling thread: ascending until
// qsort_descending is called, ascending again after qsort_ascending.
void qsort_descending();
void qsort_ascending();
// Sorts n values in place in the calling thread's order and writes to
// perm[k] the index that sorted entry k had before. Equal values keep
// their earlier order (a stable sort); NaNs go last. Nothing for n < 1.
void qsort_perm(int32_t n, double *values, int32_t *perm);

}  // namespace varelto
