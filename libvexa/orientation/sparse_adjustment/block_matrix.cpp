/*
 * Stores a sparse matrix of equally sized dense blocks and multiplies it, or its transpose, by a
 * vector. block() adds blocks and maintains the column lists, which find() and block_mul_t() walk;
 * link_rows() then derives the row lists that block_mul() needs. A block added after link_rows()
 * stays out of block_mul() until the rows are linked again. zero_blocks() keeps the structure, so
 * one pattern can be refilled for repeated accumulation.
 */
#include "orientation/sparse_adjustment/block_matrix.h"

#include <cstring>

namespace varelto::sba {

bool BlockMatrix::init(WorkArena &arena, int32_t capacity_, int32_t rows_, int32_t cols_, int32_t bh_, int32_t bw_)
{
    rows = rows_, cols = cols_, capacity = capacity_, used = 0, bh = bh_, bw = bw_;
    col_heads = arena.take<BlockNode *>(size_t(cols));
    row_heads = arena.take<BlockNode *>(size_t(rows));
    nodes = arena.take<BlockNode>(size_t(capacity));
    pool = arena.take<double>(size_t(capacity) * size_t(bh) * size_t(bw));
    return col_heads && row_heads && nodes && pool;
}

double *BlockMatrix::block(int32_t row, int32_t col)
{
    // Walking with a pointer to the link itself makes an insertion at the head, in the middle or
    // at the end the same store.
    BlockNode **link = &col_heads[col];
    while (*link && (*link)->row < row)
        link = &(*link)->next_in_col;
    if (*link && (*link)->row == row)
        return pool + size_t((*link)->block) * size_t(bh * bw);
    // Tested before a link is changed, so a full pool leaves the matrix as it was.
    if (used == capacity)
        return nullptr;
    BlockNode *n = &nodes[used];
    n->col = col, n->row = row, n->block = used, n->next_in_row = nullptr;
    n->next_in_col = *link;
    *link = n;
    ++used;
    return pool + size_t(n->block) * size_t(bh * bw);
}

double *BlockMatrix::find(int32_t row, int32_t col) const
{
    // The column is sorted by row, so the walk can stop at the first larger row.
    for (BlockNode *n = col_heads[col]; n && n->row <= row; n = n->next_in_col)
        if (n->row == row)
            return pool + size_t(n->block) * size_t(bh * bw);
    return nullptr;
}

void BlockMatrix::link_rows()
{
    // Columns are visited from the last to the first and each node is pushed
    // to the front of its row, so every row list ends up sorted by column.
    for (int32_t r = 0; r < rows; ++r)
        row_heads[r] = nullptr;
    for (int32_t c = cols - 1; c >= 0; --c)
        for (BlockNode *n = col_heads[c]; n; n = n->next_in_col) {
            n->next_in_row = row_heads[n->row];
            row_heads[n->row] = n;
        }
}

void BlockMatrix::zero_blocks()
{
    // Blocks are handed out from the front of the pool, so clearing the used part is enough.
    std::memset(pool, 0, sizeof(double) * size_t(used) * size_t(bh * bw));
}

void block_mul(const BlockMatrix &A, const double *x, double *y, bool accumulate)
{
    const int bh = A.bh, bw = A.bw;
#pragma omp parallel for schedule(static) if (A.used > 4096)
    // Each iteration writes the part of y of its own block row, so no locking is needed; x and y
    // must not overlap.
    for (int32_t r = 0; r < A.rows; ++r) {
        double *yr = y + size_t(r) * bh;
        if (!accumulate)
            for (int i = 0; i < bh; ++i)
                yr[i] = 0.0;
        for (const BlockNode *n = A.row_heads[r]; n; n = n->next_in_row) {
            const double *B = A.pool + size_t(n->block) * size_t(bh * bw);
            const double *xc = x + size_t(n->col) * bw;
            for (int i = 0; i < bh; ++i) {
                double s = 0.0;
                for (int j = 0; j < bw; ++j)
                    s += B[i * bw + j] * xc[j];
                yr[i] += s;
            }
        }
    }
}

void block_mul_t(const BlockMatrix &A, const double *x, double *y, bool accumulate)
{
    const int bh = A.bh, bw = A.bw;
#pragma omp parallel for schedule(static) if (A.used > 4096)
    for (int32_t c = 0; c < A.cols; ++c) {
        double *yc = y + size_t(c) * bw;
        if (!accumulate)
            for (int j = 0; j < bw; ++j)
                yc[j] = 0.0;
        for (const BlockNode *n = A.col_heads[c]; n; n = n->next_in_col) {
            const double *B = A.pool + size_t(n->block) * size_t(bh * bw);
            const double *xr = x + size_t(n->row) * bh;
            for (int j = 0; j < bw; ++j) {
                double s = 0.0;
                for (int i = 0; i < bh; ++i)
                    s += B[i * bw + j] * xr[i];
                yc[j] += s;
            }
        }
    }
}

}  // namespace varelto::sba
