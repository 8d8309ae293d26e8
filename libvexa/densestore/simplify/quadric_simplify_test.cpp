// The quadric simplifier on its own: collapse positions and errors, the
// locked border, fold refusal and the pass schedule.

#include "densestore/simplify/quadric_simplify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace varelto::densestore {
namespace {

// An n x n-cell grid over the unit square, heights from `z`, two triangles
// per cell counter-clockwise from above; vertex ids 1.. in row order.
template <class Height>
Simplify grid(int n, Height z)
{
    Simplify s;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            Simplify::Vertex v;
            v.id = j * (n + 1) + i + 1;
            const double x = double(i) / n, y = double(j) / n;
            v.pos = {x, y, z(x, y)};
            s.vertices.push_back(v);
        }
    const auto at = [n](int i, int j) { return j * (n + 1) + i; };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            Simplify::Triangle a, b;
            a.corners[0] = at(i, j), a.corners[1] = at(i + 1, j), a.corners[2] = at(i + 1, j + 1);
            b.corners[0] = at(i, j), b.corners[1] = at(i + 1, j + 1), b.corners[2] = at(i, j + 1);
            s.triangles.push_back(a);
            s.triangles.push_back(b);
        }
    return s;
}

double bumps(double x, double y) { return 0.05 * std::sin(9 * x) * std::cos(7 * y) + 0.02 * std::sin(23 * x + 17 * y); }

TEST(QuadricSimplify, CollapsePositionAndError)
{
    // Planes x = 1, y = 2, z = 3 meet in one point.
    const SymetricMatrix corner = SymetricMatrix(1, 0, 0, -1) + SymetricMatrix(0, 1, 0, -2) + SymetricMatrix(0, 0, 1, -3);
    const SymetricMatrix flat(0, 0, 1, -3);  // z = 3 alone: singular
    struct Case {
        const char *name;
        SymetricMatrix q;
        v3_t p1, p2;
        bool border;
        v3_t want;
        double error;
    } cases[] = {
        {"optimal point of a full-rank quadric", corner, {0, 0, 0}, {4, 4, 4}, false, {1, 2, 3}, 0},
        {"border edge takes the best of ends and middle", corner, {0, 0, 0}, {2, 4, 6}, true, {1, 2, 3}, 0},
        {"border edge, first end best", corner, {1, 2, 3}, {5, 5, 5}, true, {1, 2, 3}, 0},
        {"border edge, second end best", corner, {5, 5, 5}, {1, 2, 3}, true, {1, 2, 3}, 0},
        {"singular quadric, a tie goes to the middle", flat, {0, 0, 3}, {2, 0, 3}, false, {1, 0, 3}, 0},
        {"singular quadric, best end", flat, {0, 0, 3}, {0, 0, 5}, false, {0, 0, 3}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Simplify s;
        s.vertices.resize(2);
        s.vertices[0].pos = c.p1;
        s.vertices[1].pos = c.p2;
        s.vertices[0].quadric = c.q;  // the second vertex adds zeros
        s.vertices[0].on_border = s.vertices[1].on_border = c.border;
        v3_t p{};
        EXPECT_NEAR(s.calculate_error(0, 1, p), c.error, 1e-12);
        EXPECT_NEAR(p.x, c.want.x, 1e-12);
        EXPECT_NEAR(p.y, c.want.y, 1e-12);
        EXPECT_NEAR(p.z, c.want.z, 1e-12);
    }
    // A plane's quadric measures the squared distance to the plane.
    const double n = std::sqrt(3.0);
    EXPECT_NEAR(Simplify::vertex_error(SymetricMatrix(1 / n, 1 / n, 1 / n, -1 / n), 1, 1, 1), 4.0 / 3, 1e-12);
}

TEST(QuadricSimplify, ReachesTargetKeepsBorderAndDoesNotFold)
{
    Simplify s = grid(30, bumps);
    std::set<std::pair<double, double>> border;
    for (const Simplify::Vertex &v : s.vertices)
        if (v.pos.x == 0 || v.pos.x == 1 || v.pos.y == 0 || v.pos.y == 1) border.insert({v.pos.x, v.pos.y});
    const std::vector<Simplify::Vertex> input = s.vertices;

    s.simplify_mesh(400);
    EXPECT_GE(s.triangles.size(), 399u);
    EXPECT_LE(s.triangles.size(), 400u);

    std::vector<int> uses(s.vertices.size(), 0);
    std::set<std::pair<double, double>> border_left;
    for (const Simplify::Triangle &t : s.triangles) {
        for (int32_t c : t.corners) {
            ASSERT_GE(c, 0);
            ASSERT_LT(c, static_cast<int32_t>(s.vertices.size()));
            ++uses[static_cast<size_t>(c)];
        }
        const v3_t &a = s.vertices[t.corners[0]].pos, &b = s.vertices[t.corners[1]].pos, &c = s.vertices[t.corners[2]].pos;
        EXPECT_GT(cross(b - a, c - a).z, 0) << "a triangle folded over";
    }
    for (size_t i = 0; i < s.vertices.size(); ++i) {
        EXPECT_GT(uses[i], 0) << "compaction left an unused vertex";
        const Simplify::Vertex &v = s.vertices[i];
        ASSERT_GE(v.id, 1);
        const v3_t &was = input[static_cast<size_t>(v.id - 1)].pos;
        if (border.count({was.x, was.y})) {
            // Border vertices never move and keep their ids.
            EXPECT_EQ(v.pos.x, was.x);
            EXPECT_EQ(v.pos.y, was.y);
            EXPECT_EQ(v.pos.z, was.z);
            border_left.insert({was.x, was.y});
        }
    }
    EXPECT_EQ(border_left, border);

    // A second run continues from the compacted mesh.
    s.simplify_mesh(200);
    EXPECT_LE(s.triangles.size(), 200u);
    EXPECT_GE(s.triangles.size(), 199u);
}

TEST(QuadricSimplify, VerboseEveryFifthPassUntilThePassLimit)
{
    // With the border locked a 4 x 4 grid cannot go below its border's
    // triangulation, so all 100 passes run.
    Simplify s = grid(4, bumps);
    testing::internal::CaptureStdout();
    s.simplify_mesh(0, 7, true);
    const std::string out = testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    std::string line;
    int expected = 0;
    while (std::getline(lines, line)) {
        int k = -1, n = -1;
        double threshold = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "iteration %d - triangles %d threshold %lg", &k, &n, &threshold), 3) << line;
        EXPECT_EQ(k, expected);
        EXPECT_NEAR(threshold, 1e-9 * std::pow(k + 3, 7), 5e-6 * threshold);  // %g: six digits
        expected += 5;
    }
    EXPECT_EQ(expected, 100);
    EXPECT_NE(out.find("iteration 0 - triangles 32 threshold 2.187e-06\n"), std::string::npos) << out;
    EXPECT_GE(s.triangles.size(), 16u);  // the last inner vertex has only border edges
}

}  // namespace
}  // namespace varelto::densestore
