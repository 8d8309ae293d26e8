/*
 * Sorts the points of a cloud by whether they lie close to a cloth dropped onto it. The loaders
 * bring points into the filter's frame; do_cloth sizes a cloth from their bounding box, rasterizes
 * their heights onto it and steps it until it settles or maxSteps runs out; do_filtering then
 * splits the point indexes by vertical distance to that cloth. Points must therefore be set before
 * either step. csf_filter_dsm wraps the whole run for C callers and turns the split into labels.
 */
#include "csf.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "dem.h"

namespace varelto::dem {

void CSF::setPointCloud(const std::vector<csf::Point> &pc)
{
    points.clear();
    points.reserve(pc.size());
    for (const csf::Point &p : pc) points.push_back({p.x, -p.z, p.y});
}

void CSF::setPointCloud(const csf::PointCloud &pc)
{
    setPointCloud(static_cast<const std::vector<csf::Point> &>(pc));
}

// Unlike the other overloads this one appends, so repeated calls gather one cloud. The values lie
// column by column: with num = 2, xyz[0], xyz[2] and xyz[4] make up the first point.
void CSF::setPointCloud(const double *xyz, int num)
{
    if (!xyz || num <= 0) return;
    const size_t n = static_cast<size_t>(num);
    points.reserve(points.size() + n);
    for (size_t i = 0; i < n; ++i) points.push_back({xyz[i], -xyz[2 * n + i], xyz[n + i]});
}

void CSF::setPointCloud(const std::vector<std::array<float, 3>> &pts)
{
    points.clear();
    points.reserve(pts.size());
    for (const auto &q : pts) points.push_back({q[0], -static_cast<double>(q[2]), q[1]});
}

void CSF::setPointCloud(int num, const double *x, const double *y, const double *z, bool topSurface)
{
    points.clear();
    if (num <= 0 || !x || !y || !z) return;
    // The cloth falls towards smaller y, so heights kept as they are let it land on roofs and
    // crowns, while negated heights make it meet the ground first.
    const double s = topSurface ? 1.0 : -1.0;
    points.resize(static_cast<size_t>(num));
    for (int i = 0; i < num; ++i) points[static_cast<size_t>(i)] = {x[i], s * z[i], y[i]};
}

void CSF::readPointsFromFile(const std::string &path)
{
    points.clear();
    read_xyz(path, points);
}

Cloth CSF::do_cloth()
{
    std::printf("[%d] Configuring terrain...\n", logIndex);
    csf::Point lo, hi;
    points.computeBoundingBox(lo, hi);
    const double r = clothSpacing;
    // The cloth starts 0.05 above the highest point and two spacings before the least corner. The
    // 4 extra particles carry it past the far side: an extent of 10 at r = 0.5 gives 24 columns,
    // the last at lo.x + 10.5, so each point has a particle on both sides.
    const Vec3 origin(lo.x - 2 * r, hi.y + 0.05, lo.z - 2 * r);
    const int numX = static_cast<int>(std::floor((hi.x - lo.x) / r)) + 4;
    const int numY = static_cast<int>(std::floor((hi.z - lo.z) / r)) + 4;
    std::printf("[%d] Configuring cloth...\n", logIndex);
    std::printf("[%d]  - width: %d height: %d\n", logIndex, numX, numY);
    Cloth cloth(origin, numX, numY, r, r, 0.3, 9999, rigidness, stepLength);

    std::printf("[%d] Rasterizing...\n", logIndex);
    Rasterization::RasterTerrian(cloth, points, cloth.getHeightvals());

    std::printf("[%d] Simulating...\n", logIndex);
    // Gravity is added once, before the loop, and goes on acting in each step.
    cloth.addForce(Vec3(0, -0.2, 0) * (stepLength * stepLength));
    for (int i = 0; i < maxSteps; ++i) {
        const double d = cloth.timeStep();
        cloth.terrCollision();
        // d is the move before terrCollision lifts particles back. A move of exactly 0 does not
        // end the loop.
        if (d != 0 && d < 0.005) break;
    }
    if (slopePostProcess) {
        std::printf("[%d]  - post handle...\n", logIndex);
        cloth.movableFilter();
    }
    std::fflush(stdout);
    return cloth;
}

std::vector<double> CSF::do_cloth_export()
{
    return do_cloth().toVector();
}

void CSF::do_filtering(std::vector<int> &groundIndexes, std::vector<int> &offGroundIndexes, bool writeCloth)
{
    Cloth cloth = do_cloth();
    if (writeCloth) cloth.saveToFile("");
    c2cdist(groundDistance).calCloud2CloudDist(cloth, points, groundIndexes, offGroundIndexes);
}

void CSF::savePoints(const std::vector<int> &indexes, const std::string &path) const
{
    if (path.empty()) return;
    std::vector<double> xyz;
    xyz.reserve(indexes.size() * 3);
    for (int i : indexes) {
        if (i < 0 || static_cast<size_t>(i) >= points.size()) continue;
        const csf::Point &p = points[static_cast<size_t>(i)];
        xyz.insert(xyz.end(), {p.x, p.z, -p.y});
    }
    write_point_lines(path, xyz);
}

void c2cdist::calCloud2CloudDist(Cloth &cloth, const csf::PointCloud &pc, std::vector<int> &groundIndexes,
                                 std::vector<int> &offGroundIndexes) const
{
    groundIndexes.clear();
    offGroundIndexes.clear();
    const Vec3 &o = cloth.origin;
    const double sx = cloth.spacingX, sy = cloth.spacingY;
    for (size_t i = 0; i < pc.size(); ++i) {
        const csf::Point &p = pc[i];
        // Position in units of cells. The negated comparisons below also catch NaN before the
        // casts to int, and the upper bounds guarantee that col + 1 and row + 1 exist.
        const double fc = (p.x - o.x) / sx, fr = (p.z - o.z) / sy;
        // The filter's own cloth always covers its points with a particle to
        // spare; a point beyond another cloth is not ground.
        if (!(fc >= 0) || !(fr >= 0) || !(fc < cloth.numX - 1) || !(fr < cloth.numY - 1)) {
            offGroundIndexes.push_back(static_cast<int>(i));
            continue;
        }
        const int col = static_cast<int>(fc), row = static_cast<int>(fr);
        const double fx = (p.x - o.x - col * sx) / sx, fz = (p.z - o.z - row * sy) / sy;
        const double y00 = cloth.getParticle(col, row).pos.y, y10 = cloth.getParticle(col + 1, row).pos.y;
        const double y01 = cloth.getParticle(col, row + 1).pos.y, y11 = cloth.getParticle(col + 1, row + 1).pos.y;
        // Bilinear height of the cloth at the point: fx = 0.25 and fz = 0.5 weight y00, y10, y01
        // and y11 by 0.375, 0.125, 0.375 and 0.125. A point exactly groundDistance away is off
        // ground.
        const double c = (1 - fx) * (1 - fz) * y00 + fx * (1 - fz) * y10 + (1 - fx) * fz * y01 + fx * fz * y11;
        (std::fabs(c - p.y) < groundDistance ? groundIndexes : offGroundIndexes).push_back(static_cast<int>(i));
    }
}

namespace {

// atof in the C locale: the longest number at the start of the word, else 0.
double word_value(const char *w)
{
    // from_chars takes no leading plus sign, which atof would accept.
    if (*w == '+') ++w;
    double v = 0;
    const auto r = std::from_chars(w, w + std::strlen(w), v);
    return r.ec == std::errc() ? v : 0.0;
}

}  // namespace

void read_xyz(const std::string &path, csf::PointCloud &pc)
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return;
    char line[500];
    // Kept across lines, so a short line reuses the previous line's words: "4 5.5" after "1.5 2.25
    // -3" reads as 4, 5.5, -3. Each word has the size of the line buffer, so strcpy cannot overrun
    // it.
    char words[3][500] = {};
    while (std::fgets(line, sizeof line, f.get())) {
        // A line that does not fit the buffer ends the reading.
        if (!std::strchr(line, '\n') && !std::feof(f.get())) break;
        char *save = nullptr;
        char *w = strtok_r(line, " \t\r\n", &save);
        for (int k = 0; k < 3 && w; ++k, w = strtok_r(nullptr, " \t\r\n", &save)) std::strcpy(words[k], w);
        pc.push_back({word_value(words[0]), -word_value(words[2]), word_value(words[1])});
    }
}

}  // namespace varelto::dem

using varelto::dem::CSF;

extern "C" int csf_filter_dsm(int count, const double *x, const double *y, const double *z, int *labels,
                              float cellSize, bool topSurface)
{
    if (count <= 0) return 1;
    // No cloth can be built without a positive spacing or without the points.
    if (!x || !y || !z || !labels || !(cellSize > 0) || !std::isfinite(cellSize)) return 0;
    // fmin and fmax pass over a NaN when the other value is a number.
    double lo[2] = {x[0], y[0]}, hi[2] = {x[0], y[0]};
    for (int i = 1; i < count; ++i) {
        lo[0] = std::fmin(lo[0], x[i]);
        hi[0] = std::fmax(hi[0], x[i]);
        lo[1] = std::fmin(lo[1], y[i]);
        hi[1] = std::fmax(hi[1], y[i]);
    }
    // A cloth of more than a few hundred million particles does not fit.
    const double particles = ((hi[0] - lo[0]) / cellSize + 5) * ((hi[1] - lo[1]) / cellSize + 5);
    // Phrased so that a NaN count is refused too. An extent of 2e7 at a cell of 0.01 gives about
    // 2e9 particles each way and returns 0.
    if (!(particles < 4e8)) return 0;
    CSF csf;
    csf.clothSpacing = static_cast<double>(cellSize);
    csf.groundDistance = 0.5 * static_cast<double>(cellSize);
    csf.setPointCloud(count, x, y, z, topSurface);
    std::vector<int> ground, off;
    csf.do_filtering(ground, off, false);
    // Labels are first written here, so a refused call leaves them untouched; 2 marks points near
    // the cloth, 0 the rest.
    for (int i = 0; i < count; ++i) labels[i] = 0;
    for (int i : ground) labels[i] = 2;
    return 1;
}
