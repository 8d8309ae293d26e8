// One-pass gridding of scattered points: every point adds its height to all
// nodes within the search radius (minimum, maximum, mean, inverse-distance
// mean, standard deviation); empty nodes are then filled from a window of
// the nodes around them.

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "dem.h"

namespace {

// The extremes start at the opposite ends of the double range, so the first height replaces both.
// core_interp_calculate compares against these same two values to find nodes no point reached, so
// the two places must change together.
void reset_cell(core_interp_cell_t &c)
{
    c = core_interp_cell_t{};
    c.minZ = DBL_MAX;
    c.maxZ = -DBL_MAX;
}

// d2 is the squared distance from the point to the node. The fields hold running sums here and
// become results only in core_interp_calculate.
void add_height(core_interp_cell_t &c, double z, double d2)
{
    if (z < c.minZ) c.minZ = z;
    if (z > c.maxZ) c.maxZ = z;
    c.meanZ += z;
    c.hits += 1;
    // The mean before this height is kept because the update of devZ needs both the old and the
    // new mean. Heights 7 then 9 move runMean from 7 to 8 and add (9 - 8) * (9 - 7) = 2 to devZ.
    const double m = c.runMean;
    c.runMean = m + (z - m) / c.hits;
    c.devZ += (z - c.runMean) * (z - m);
    // A weightSum of -1 marks a node with a point exactly on it. Its idwZ is then fixed, while
    // later points still count in the other statistics. Real weights are positive, so their sum
    // cannot reach -1.
    if (c.weightSum == -1) return;
    if (d2 != 0) {
        c.idwZ += z / d2;
        c.weightSum += 1 / d2;
    } else {
        // Assigned, not added: the height on the node replaces whatever was summed before, and 1 /
        // d2 is never taken at distance zero.
        c.idwZ = z;
        c.weightSum = -1;
    }
}

// The nodes of one quadrant from (i0, j0) in directions (di, dj), the first
// node at offsets (ox, oy) from the point.
void walk(core_interp_t *ip, int i0, int j0, int di, int dj, double ox, double oy, double z)
{
    const int iend = di > 0 ? ip->nodesX - 1 : 0, jend = dj > 0 ? ip->nodesY - 1 : 0;
    for (int i = i0; di > 0 ? i <= iend : i >= iend; i += di) {
        // Each step leads away from the point, so ex and ey only grow. That is what allows the
        // walk to stop at the first node beyond the radius.
        const double ex = std::abs(i - i0) * ip->cellX + ox;
        for (int j = j0; dj > 0 ? j <= jend : j >= jend; j += dj) {
            const double ey = std::abs(j - j0) * ip->cellY + oy;
            const double d2 = ey * ey + ex * ex;
            if (d2 > ip->radius2) {
                // The first node of a column is its nearest one. If even that is too far, all
                // further columns are too; otherwise only the rest of this column is skipped.
                if (j == j0) return;
                break;
            }
            // Nodes off the grid are passed over without ending the walk, since a point outside
            // the grid can still reach nodes inside it.
            if (i >= 0 && j >= 0 && i < ip->nodesX && j < ip->nodesY) add_height(ip->nodes[i][j], z, d2);
        }
    }
}

}  // namespace

extern "C" {

int core_interp_init(core_interp_t *ip, double cellX, double cellY, int nodesX, int nodesY, double radius, double a,
                     double b, double c, double d, int window)
{
    if (!ip) return 0;
    ip->cellX = cellX;
    ip->cellY = cellY;
    ip->nodesX = nodesX;
    ip->nodesY = nodesY;
    ip->param[0] = a;
    ip->param[1] = b;
    ip->param[2] = c;
    ip->param[3] = d;
    ip->radius2 = radius * radius;
    ip->window = window;
    // Cleared before the first check that can fail, so after a refused init the other functions
    // return at once. Nodes from an earlier init must be freed beforehand, as the pointer is
    // overwritten here.
    ip->nodes = nullptr;
    // Written as !(x > 0) so that a NaN cell size is refused as well.
    if (nodesX <= 0 || nodesY <= 0 || !(cellX > 0) || !(cellY > 0)) return 0;
    auto **cols = static_cast<core_interp_cell_t **>(safe_calloc(static_cast<uint64_t>(nodesX), sizeof(void *)));
    if (!cols) return 0;
    for (int i = 0; i < nodesX; ++i) {
        cols[i] = static_cast<core_interp_cell_t *>(
            safe_malloc(static_cast<uint64_t>(nodesY) * sizeof(core_interp_cell_t)));
        if (!cols[i]) {
            // Only the columns before i were allocated.
            for (int k = 0; k < i; ++k) safe_free(cols[k]);
            safe_free(cols);
            return 0;
        }
        for (int j = 0; j < nodesY; ++j) reset_cell(cols[i][j]);
    }
    ip->nodes = cols;
    return 1;
}

// Returns 0 on every path, so the result does not tell whether the point was used.
int core_interp_update(core_interp_t *ip, double x, double y, double z)
{
    if (!ip || !ip->nodes) return 0;
    const double fx = std::floor(x / ip->cellX), fy = std::floor(y / ip->cellY);
    // Beyond the grid's far side (or not a position at all): nothing to add.
    if (!(fx <= ip->nodesX) || !(fy <= ip->nodesY) || !(fx > -2e9) || !(fy > -2e9)) return 0;
    // Converted only after the range check above, because a double outside the range of int has no
    // defined conversion.
    const int gx = static_cast<int>(fx), gy = static_cast<int>(fy);
    const double rx = x - gx * ip->cellX, ry = y - gy * ip->cellY;
    // The four walks start at the corners of the cell around the point and share no row and column
    // pair, so no node is counted twice. For (1.5, 1) with cells of 1, gx = gy = 1, rx = 0.5 and
    // ry = 0.
    walk(ip, gx + 1, gy + 1, 1, 1, ip->cellX - rx, ip->cellY - ry, z);
    walk(ip, gx, gy + 1, -1, 1, rx, ip->cellY - ry, z);
    walk(ip, gx, gy, -1, -1, rx, ry, z);
    walk(ip, gx + 1, gy, 1, -1, ip->cellX - rx, ry, z);
    return 0;
}

// Turns the sums into results in place, so it must run once, after the last update: a second run
// would divide them again.
void core_interp_calculate(core_interp_t *ip)
{
    if (!ip || !ip->nodes) return;
    for (int i = 0; i < ip->nodesX; ++i)
        for (int j = 0; j < ip->nodesY; ++j) {
            core_interp_cell_t &c = ip->nodes[i][j];
            if (c.minZ == DBL_MAX) c.minZ = 0;
            if (c.maxZ == -DBL_MAX) c.maxZ = 0;
            if (c.hits > 0) {
                c.meanZ /= c.hits;
                c.hasData = 1;
                c.devZ = std::sqrt(c.devZ / c.hits);
            } else {
                c.meanZ = 0;
                c.devZ = 0;
            }
            if (c.weightSum == 0)
                c.idwZ = 0;
            else if (c.weightSum != -1)
                c.idwZ /= c.weightSum;
        }
    if (ip->window == 0) return;
    // Integer division: a window of 3 gives h = 1, and a window of 1 gives h = 0, which leaves no
    // neighbours.
    const int h = ip->window / 2;
    for (int i = 0; i < ip->nodesX; ++i)
        for (int j = 0; j < ip->nodesY; ++j) {
            core_interp_cell_t &c = ip->nodes[i][j];
            if (c.hasData) continue;
            double wsum = 0;
            for (int di = -h; di <= h; ++di)
                for (int dj = -h; dj <= h; ++dj) {
                    const int u = i + di, v = j + dj;
                    if ((di == 0 && dj == 0) || u < 0 || v < 0 || u >= ip->nodesX || v >= ip->nodesY) continue;
                    const core_interp_cell_t &n = ip->nodes[u][v];
                    // A filled node keeps hasData at 0, so fills never feed other fills and the
                    // order of the nodes does not matter.
                    if (n.hasData != 1) continue;
                    // The ring is the larger of the two offsets, so (2, 1) lies on ring 2 and
                    // weighs 1/4. The node itself was skipped above, so r is at least 1.
                    const int r = std::abs(di) > std::abs(dj) ? std::abs(di) : std::abs(dj);
                    const double w = 1.0 / (static_cast<double>(r) * r);
                    // The sums can go straight into the node because its fields are all 0 at this
                    // point.
                    c.meanZ += n.meanZ * w;
                    c.idwZ += n.idwZ * w;
                    c.devZ += n.devZ * w;
                    c.runMean += n.runMean * w;
                    c.minZ += n.minZ * w;
                    c.maxZ += n.maxZ * w;
                    wsum += w;
                }
            if (wsum > 0) {
                c.meanZ /= wsum;
                c.idwZ /= wsum;
                c.devZ /= wsum;
                c.runMean /= wsum;
                c.minZ /= wsum;
                c.maxZ /= wsum;
                c.windowFilled = 1;
            }
        }
}

// Needs nodesX as it was at init. The structure itself stays with the caller, and a second call
// does nothing.
void core_interp_free(core_interp_t *ip)
{
    if (!ip || !ip->nodes) return;
    for (int i = 0; i < ip->nodesX; ++i) safe_free(ip->nodes[i]);
    safe_free(ip->nodes);
    ip->nodes = nullptr;
}

}  // extern "C"
