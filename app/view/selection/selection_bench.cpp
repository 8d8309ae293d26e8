// Outline selection of dense points (kind 5) over every stored point of a
// project's dense tiles, as if all were loaded for display, next to OpenCV:
// cv::perspectiveTransform of the same points by the same matrix and
// cv::pointPolygonTest against the same polygon. Ten star-shaped outlines of
// growing size around the window's centre; for each: the selected counts of
// both sides, the median times and their ratio (scripts/bench_selection.sh).
//   varelto_selection_bench <project.qva> [repeats (15)]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osg/PagedLOD>
#include <osg/Viewport>

#include <vexa.h>

#include "view/selection/scene_selection.h"
#include "view/selection/selection_outline.h"

namespace {

// Loads the dense tiles into an in-memory scene layer and, in the same order, into a flat point
// array, so that both sides of the comparison work on the same coordinates. One fixed camera
// matrix, derived from the points' bounding box, serves both: Select takes it as it is, OpenCV its
// transpose. Each outline is then run through both sides by the timing helper, and one table row
// is printed. Loading and building the scene stay outside the timed sections.
template <class F>
double MedianSeconds(int repeats, F f)
{
    std::vector<double> t;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // The middle element resists single slow runs better than a mean would. With 15 runs it is
    // index 7, the eighth fastest; with an even count such as 4 it is index 2, the upper of the
    // two middle values. At least one run is needed, or the index would fall outside the empty
    // vector.
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <project.qva> [repeats]\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for text that is not a number, so the lower bound of 1 also covers that case.
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    if (vexa_import(ctx, argv[1], 0) <= 0 || vexa_import_tile(ctx) != 1 || ctx->ntile <= 0) {
        std::fprintf(stderr, "no dense tiles in %s\n", argv[1]);
        return 1;
    }

    // Every stored point, one paged node per tile with one loaded level.
    osg::ref_ptr<osg::MatrixTransform> layer = new osg::MatrixTransform;
    std::vector<cv::Point3d> all;
    osg::BoundingBoxd box;
    vexa_begin_import_dpt(ctx);
    for (int t = 0; t < ctx->ntile; ++t) {
        osg::ref_ptr<osg::Vec3dArray> v = new osg::Vec3dArray;
        // A tile that fails to import still gets a node with an empty vertex array, because Select
        // numbers tiles by their position in the layer.
        if (vexa_import_dpt(ctx, t)) {
            const tile_t &tile = ctx->tile[t];
            for (int k = 0; k < tile.ndpt; ++k) {
                const dpoint_t &p = tile.dpt[k];
                // Copied out here, since the tile's points are released right after the loop.
                v->push_back(osg::Vec3d(p.x, p.y, p.z));
                all.emplace_back(p.x, p.y, p.z);
                box.expandBy(p.x, p.y, p.z);
            }
        }
        vexa_free_dpt(ctx, t);
        auto *g = new osg::Geometry;
        g->setVertexArray(v.get());
        g->addPrimitiveSet(new osg::DrawArrays(GL_POINTS, 0, static_cast<GLsizei>(v->size())));
        auto *geode = new osg::Geode;
        geode->addDrawable(g);
        auto *node = new osg::PagedLOD;
        node->addChild(geode);
        layer->addChild(node);
    }
    vexa_end_import_dpt(ctx);

    // Looking down on the block through a 30 degree perspective, 1600 x 1000.
    const double w = 1600, h = 1000;
    const osg::Vec3d centre = box.center();
    const double reach = std::max(box.xMax() - box.xMin(), box.yMax() - box.yMin());
    // The eye is about 2.01 * reach from the centre, where 30 degrees span 2 * 2.01 * tan(15°) ≈
    // 1.08 * reach vertically, so the block roughly fills the window's height.
    const osg::Matrixd m = osg::Matrixd::lookAt(centre + osg::Vec3d(0, -0.2 * reach, 2.0 * reach), centre,
                                                osg::Vec3d(0, 1, 0)) *
                           osg::Matrixd::perspective(30, w / h, 1, 1e6) *
                           osg::ref_ptr<osg::Viewport>(new osg::Viewport(0, 0, w, h))->computeWindowMatrix();
    // OpenCV multiplies column vectors: the transpose.
    cv::Mat cvMatrix(4, 4, CV_64F);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) cvMatrix.at<double>(r, c) = m(c, r);
    // Only a header over the vector's memory, without a copy: `all` must neither grow nor go away
    // while it is used.
    const cv::Mat points(static_cast<int>(all.size()), 1, CV_64FC3, all.data());

    std::printf("points: %zu in %d tiles, repeats %d\n", all.size(), ctx->ntile, repeats);
    std::printf("%6s %9s %9s %9s %10s %10s %7s\n", "size", "vertices", "ours", "opencv", "ours ms", "opencv ms",
                "ratio");
    SelectionSources sources{ctx, layer.get(), nullptr, nullptr};
    for (int s = 1; s <= 10; ++s) {
        // A ten-pointed star (concave), whole-pixel corners.
        const double outer = 48.0 * s, inner = 0.6 * outer;
        std::vector<double> polygon;
        std::vector<cv::Point2f> contour;
        for (int k = 0; k < 20; ++k) {
            const double a = k * M_PI / 10, r = k % 2 ? inner : outer;
            // Whole pixels of this size convert to float exactly, so both sides get the same
            // polygon.
            const double x = std::round(w / 2 + r * std::cos(a)), y = std::round(h / 2 + r * std::sin(a));
            polygon.push_back(x);
            polygon.push_back(y);
            contour.emplace_back(static_cast<float>(x), static_cast<float>(y));
        }
        SelectionOutline outline;
        SceneSelection selection;
        const double ours = MedianSeconds(repeats, [&] {
            // Select takes ownership of the buffer, so each run needs a fresh copy, whose small
            // cost is counted in the time.
            std::unique_ptr<double[]> buffer(new double[polygon.size()]);
            std::copy(polygon.begin(), polygon.end(), buffer.get());
            Select(outline, selection, sources, kSelectDensePoints, m.ptr(), 20, std::move(buffer));
        });
        size_t peerCount = 0;
        const double peer = MedianSeconds(repeats, [&] {
            cv::Mat window;
            cv::perspectiveTransform(points, window, cvMatrix);
            // Reset per run, as Select clears its own list, so that the count is that of one pass.
            peerCount = 0;
            for (int i = 0; i < window.rows; ++i) {
                const cv::Vec3d &p = window.at<cv::Vec3d>(i, 0);
                // Without distances the result is 1, 0 or -1, and points exactly on an edge are
                // not counted. Narrowing to float can move a point very close to an edge across
                // it, so the two counts may differ slightly.
                if (cv::pointPolygonTest(contour, cv::Point2f(static_cast<float>(p[0]), static_cast<float>(p[1])),
                                         false) > 0)
                    ++peerCount;
            }
        });
        // A ratio below 1 means that Select was faster.
        std::printf("%6d %9zu %9zu %9zu %10.2f %10.2f %7.2f\n", s, polygon.size() / 2, selection.points.size(),
                    peerCount, ours * 1e3, peer * 1e3, ours / peer);
    }
    vexa_final(ctx);
    safe_free(ctx);
    return 0;
}
