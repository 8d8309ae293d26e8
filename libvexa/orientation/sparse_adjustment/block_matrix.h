// The cross-linked block-sparse matrix of the own adjustments (the photo-point
// coupling W): nodes linked per column (sorted by row) and, once threaded,
// per row (sorted by column); the blocks live in one pool.
#pragma once

#include <cstdint>

#include "orientation/sparse_adjustment/work_arena.h"

namespace varelto::sba {

struct BlockNode {
    int32_t col;
    int32_t row;
    int32_t block;
    BlockNode *next_in_col;
    BlockNode *next_in_row;
};

struct BlockMatrix {
    int32_t rows = 0, cols = 0;
    int32_t capacity = 0, used = 0;
    int32_t bh = 0, bw = 0;
    BlockNode **col_heads = nullptr;
    BlockNode **row_heads = nullptr;
    BlockNode *nodes = nullptr;  // capacity nodes, taken in order
    double *pool = nullptr;      // capacity * bh * bw doubles

    // Sizes and zeroed storage from the arena; false when an allocation failed.
    bool init(WorkArena &arena, int32_t capacity, int32_t rows, int32_t cols, int32_t bh, int32_t bw);
    // The block at (row, col): the existing one, else a new one from the
    // pool; nullptr when the pool is full.
    double *block(int32_t row, int32_t col);
    // The existing block at (row, col) or nullptr; never adds one.
    double *find(int32_t row, int32_t col) const;
    // Threads the row lists from the column lists (after the structure is built).
    void link_rows();
    void zero_blocks();
};

// y = A x (accumulate: y += A x); rows in parallel. Needs the row lists.
void block_mul(const BlockMatrix &A, const double *x, double *y, bool accumulate = false);
// y = A' x (accumulate: y += A' x); columns in parallel.
void block_mul_t(const BlockMatrix &A, const double *x, double *y, bool accumulate = false);

}  // namespace varelto::sba
