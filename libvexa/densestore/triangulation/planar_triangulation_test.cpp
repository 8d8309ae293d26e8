// The planar triangulation entry: a concave outline with segments, random
// points against OpenCV's Delaunay subdivision, and input it must refuse.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "vexa.h"

#include <triangle.h>

namespace varelto::test {
namespace {

// Releases what Triangle allocated in an output record.
struct Output : triangulateio {
    // Zeroed pointers make Triangle allocate the output lists itself, and freeing a list it did
    // not fill then does nothing.
    Output() : triangulateio{} {}
    ~Output()
    {
        std::free(pointlist);
        std::free(pointmarkerlist);
        std::free(trianglelist);
        std::free(segmentlist);
        std::free(segmentmarkerlist);
        std::free(edgelist);
        std::free(edgemarkerlist);
        std::free(neighborlist);
    }
};

// Sorting the corners and using a set removes the order of the triangles and their starting corner
// and direction, so that two triangulations of the same points can be compared.
std::set<std::array<int, 3>> sorted_triangles(const int *list, int n)
{
    std::set<std::array<int, 3>> out;
    for (int i = 0; i < n; ++i) {
        std::array<int, 3> t = {list[3 * i], list[3 * i + 1], list[3 * i + 2]};
        std::sort(t.begin(), t.end());
        out.insert(t);
    }
    return out;
}

TEST(PlanarTriangulation, ConcaveOutlineWithSegments)
{
    // An L-shaped field boundary in map coordinates, 100 x 60 m with a notch.
    const double x0 = 320000.125, y0 = 5163300.5;
    // The outline turns inwards at (40, 25). Its area is 100 * 25 + 40 * 35 = 3900.
    std::vector<double> points = {0, 0, 100, 0, 100, 25, 40, 25, 40, 60, 0, 60};
    for (size_t i = 0; i < points.size(); i += 2) {
        points[i] += x0;
        points[i + 1] += y0;
    }
    // The entry scales the caller's array in place and then scales it back, so a separate copy is
    // needed to compare with.
    const std::vector<double> original = points;
    std::vector<int> segments;
    const int n = static_cast<int>(points.size() / 2);
    for (int i = 0; i < n; ++i) {
        segments.push_back(i);
        // The remainder closes the outline, with the last segment running from 5 back to 0.
        segments.push_back((i + 1) % n);
    }
    triangulateio in{};
    in.pointlist = points.data();
    in.numberofpoints = n;
    in.segmentlist = segments.data();
    in.numberofsegments = n;
    Output out;
    // With p the segments bound the result and the notch is cut away, z makes the indices start at
    // 0, and N leaves out the output points, so the triangles index the caller's own array.
    vexa_trianglulate("NQzp", &in, &out, nullptr);
    // A simple outline of 6 corners without added points splits into 4 triangles.
    ASSERT_EQ(out.numberoftriangles, n - 2);
    double shoelace = 0, sum = 0;
    for (int i = 0; i < n; ++i) {
        const int j = (i + 1) % n;
        // Coordinates are taken relative to x0 and y0. Products of the full ones are about 1.6e12,
        // where neighbouring doubles lie some 0.0002 apart, far too coarse for the tolerance of
        // 1e-9.
        shoelace += (original[2 * i] - x0) * (original[2 * j + 1] - y0) - (original[2 * j] - x0) * (original[2 * i + 1] - y0);
    }
    shoelace = std::fabs(shoelace) / 2;
    for (int t = 0; t < out.numberoftriangles; ++t) {
        const int *c = out.trianglelist + 3 * t;
        // Stops the test before a bad index is used to read the point list.
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(c[k] >= 0 && c[k] < n) << c[k];
        const double ax = points[2 * c[0]] - x0, ay = points[2 * c[0] + 1] - y0;
        const double bx = points[2 * c[1]] - x0, by = points[2 * c[1] + 1] - y0;
        const double cx = points[2 * c[2]] - x0, cy = points[2 * c[2] + 1] - y0;
        sum += std::fabs((bx - ax) * (cy - ay) - (cx - ax) * (by - ay)) / 2;
    }
    EXPECT_NEAR(sum, shoelace, 1e-9);
    // Exact equality holds because the offsets end in .125 and .5, which doubles store without
    // rounding.
    EXPECT_EQ(shoelace, 100 * 25 + 40 * 35);
    // The caller's points come back (up to the rounding of the scale).
    for (size_t i = 0; i < points.size(); ++i) EXPECT_NEAR(points[i], original[i], 1e-9) << i;
}

TEST(PlanarTriangulation, RandomPointsMatchOpenCvDelaunay)
{
    // A fixed seed gives the same points on each run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> ux(0.f, 1000.f), uy(0.f, 400.f);
    const int n = 10000;
    std::vector<double> points;
    std::vector<cv::Point2f> cv_points;
    std::map<std::pair<float, float>, int> index;
    while (static_cast<int>(cv_points.size()) < n) {
        const cv::Point2f p(ux(rng), uy(rng));
        // A repeated point is skipped before anything is appended, so the stored index stays equal
        // to the position in both lists.
        if (!index.emplace(std::make_pair(p.x, p.y), static_cast<int>(cv_points.size())).second) continue;
        cv_points.push_back(p);
        points.push_back(p.x);
        points.push_back(p.y);
    }
    const std::vector<double> original = points;
    triangulateio in{};
    in.pointlist = points.data();
    in.numberofpoints = n;
    Output out;
    vexa_trianglulate("NQz", &in, &out, nullptr);
    // n points with h of them on the hull give 2n - 2 - h triangles, close to 20,000 here, so more
    // than n is a loose lower limit.
    ASSERT_GT(out.numberoftriangles, n);
    const auto ours = sorted_triangles(out.trianglelist, out.numberoftriangles);
    for (size_t i = 0; i < points.size(); ++i) ASSERT_NEAR(points[i], original[i], 1e-9);

    // The rectangle leaves a margin round the points, because Subdiv2D rejects a point outside it.
    cv::Subdiv2D subdiv(cv::Rect(-1, -1, 1003, 403));
    subdiv.insert(cv_points);
    std::vector<cv::Vec6f> list;
    subdiv.getTriangleList(list);
    std::set<std::array<int, 3>> theirs;
    for (const cv::Vec6f &t : list) {
        std::array<int, 3> ids{};
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) {
            // The exact lookup works because the points are kept as floats here and in OpenCV. Its
            // own outer corners are not in the map, which marks their triangles for skipping.
            const auto it = index.find({t[2 * k], t[2 * k + 1]});
            inside = it != index.end();
            if (inside) ids[static_cast<size_t>(k)] = it->second;
        }
        if (!inside) continue;  // triangles on the subdivision's outer corners
        std::sort(ids.begin(), ids.end());
        theirs.insert(ids);
    }
    // OpenCV leaves out the hull triangles that touch its outer corners'
    // region; every triangle it has must be ours, and nearly all of ours its.
    size_t missing = 0;
    for (const auto &t : theirs) missing += ours.count(t) == 0;
    EXPECT_EQ(missing, 0u);
    // Allows one percent: with 20,000 triangles of ours, more than 19,800 must be found by OpenCV
    // too.
    EXPECT_GT(theirs.size(), ours.size() - ours.size() / 100) << theirs.size() << " of " << ours.size();
}

TEST(PlanarTriangulation, TooFewOrCoincidentPointsGiveNoTriangles)
{
    // Two points are refused by their number. Four equal ones have no extent, so the scale becomes
    // infinite and is refused as not finite.
    std::vector<double> two = {1, 1, 2, 2};
    std::vector<double> same = {5, 5, 5, 5, 5, 5, 5, 5};
    for (std::vector<double> *p : {&two, &same}) {
        const std::vector<double> before = *p;
        triangulateio in{};
        in.pointlist = p->data();
        in.numberofpoints = static_cast<int>(p->size() / 2);
        Output out;
        // A value that can't be right, so that the zero must have been written by the call.
        out.numberoftriangles = 99;
        vexa_trianglulate("NQz", &in, &out, nullptr);
        EXPECT_EQ(out.numberoftriangles, 0);
        // Refusal comes before the scaling, so the points must be identical and not just close.
        EXPECT_EQ(*p, before);
    }
}

}  // namespace
}  // namespace varelto::test
