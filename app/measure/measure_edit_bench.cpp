// The measurement panel's load and apply of one check point on a block with
// its true poses, next to OpenCV: the load (the predicted observation in
// every photo) against cv::projectPoints of the same point into the same
// true cameras (the data set's distortion model is OpenCV's k1 k2 p1 p2 k3,
// so the two models are the same), the apply (intersection and store)
// against a linear (DLT) intersection with cv::SVD of the same observations,
// undistorted by cv::undistortPoints. Times are medians of the repeats;
// errors are against the true projection (engine pixel origin) and the
// surveyed coordinates.
//
// Usage: varelto_measure_edit_bench <block folder> <scratch folder> [point name] [repeats]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <vexa.h>

#include "measure/measure_edit_model.h"
#include "measure/measure_kind.h"
#include "truth/truth.h"
#include "view/selection/scene_change.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace truth = varelto::truth;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

template <class F> double MedianSeconds(int repeats, F &&f)
{
    std::vector<double> t;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        f();
        t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return Median(t);
}

struct Observation {
    size_t image = 0;  // index into block.images
    double u = 0, v = 0;  // engine origin (corner convention less half a pixel)
};

// The data set's observations of one point (corner origin), moved to the
// engine's origin.
std::vector<Observation> ReadObservations(const std::filesystem::path &file, const std::string &name,
                                          const truth::Block &block)
{
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < block.images.size(); ++i) index[block.images[i].name] = i;
    std::vector<Observation> out;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string s; std::getline(ss, s, ',');) f.push_back(s);
        if (f.size() < 5 || f[0] != name) continue;
        const auto it = index.find(f[2]);
        if (it == index.end()) continue;
        out.push_back({it->second, std::stod(f[3]) - 0.5, std::stod(f[4]) - 0.5});
    }
    return out;
}

struct CvCamera {
    cv::Mat rvec, tvec;
    cv::Matx34d P;  // [R | -R C] with C relative to the block's reference
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <block folder> <scratch folder> [point name] [repeats]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1], scratch = argv[2];
    const std::string name = argc > 3 ? argv[3] : "CHK01";
    const int repeats = argc > 4 ? std::max(20, std::atoi(argv[4])) : 50;
    cv::setNumThreads(1);

    truth::Block block;
    std::string error;
    if (!truth::load_block(dir, block, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto surveyed = truth::read_surveyed(dir / "check.txt");
    for (const auto &g : truth::read_surveyed(dir / "gcp.txt")) surveyed.insert(g);
    if (!surveyed.count(name)) {
        std::fprintf(stderr, "no surveyed point %s\n", name.c_str());
        return 1;
    }
    const std::array<double, 3> Xt = surveyed[name];
    const std::vector<Observation> observations = ReadObservations(dir / "gcp_observations.csv", name, block);
    if (observations.size() < 2) {
        std::fprintf(stderr, "%s has fewer than two observations\n", name.c_str());
        return 1;
    }

    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    const int tiePoints = truth::fill_oriented_project(ctx, block, 3, 997, truth::PixelOrigin::centre);
    std::filesystem::create_directories(scratch);
    if (vexa_export(ctx, (scratch / "measure_edit.qva").c_str()) != 1) {
        std::fprintf(stderr, "cannot write the project in %s\n", scratch.c_str());
        return 1;
    }
    const size_t n = block.images.size();
    std::vector<int> photoId(n);
    for (size_t i = 0; i < n; ++i) photoId[i] = ctx->pht[i].id;

    // The true pixel of the point in every photo (engine origin), NaN outside.
    std::vector<double> tu(n, NAN), tv(n, NAN);
    int inside = 0;
    for (size_t i = 0; i < n; ++i) {
        double u, v;
        if (block.project(i, Xt.data(), u, v)) {
            tu[i] = u - 0.5, tv[i] = v - 0.5;
            ++inside;
        }
    }

    // (1) Load: a point at the surveyed position with no measured observation,
    // so that every photo gets a predicted row.
    wpt_t loadPoint{};
    loadPoint.type = 5;
    loadPoint.coord = 1;
    loadPoint.x = Xt[0], loadPoint.y = Xt[1], loadPoint.z = Xt[2];
    const int loadId = vexa_insert_wpt(ctx, &loadPoint);
    MeasureEditModel model(&ctx);
    model.SetObject(kMeasureTiePoint, -1, loadId);
    const double tLoad = MedianSeconds(repeats, [&] { model.LoadPoint(vexa_get_wpt(ctx, loadId)); });
    double loadErr = 0;
    int loadRows = model.EditPoint().nxpt, loadMatched = 0;
    for (int k = 0; k < model.EditPoint().nxpt; ++k) {
        const xpt_t &o = model.EditPoint().xpt[k];
        for (size_t i = 0; i < n; ++i)
            if (photoId[i] == o.iphoto && !std::isnan(tu[i])) {
                loadErr = std::max(loadErr, std::hypot(o.u - tu[i], o.v - tv[i]));
                ++loadMatched;
            }
    }

    // OpenCV: the same point into the same 100 cameras (world coordinates
    // relative to the first centre, as the engine's doubles hold them well).
    const cv::Matx33d K(block.pixel.fx, 0, block.pixel.cx - 0.5, 0, block.pixel.fy, block.pixel.cy - 0.5, 0, 0, 1);
    const cv::Mat dist = (cv::Mat_<double>(1, 5) << block.pixel.k1, block.pixel.k2, block.pixel.p1, block.pixel.p2,
                          block.pixel.k3);
    const std::array<double, 3> ref = block.images[0].centre;
    std::vector<CvCamera> cams(n);
    for (size_t i = 0; i < n; ++i) {
        const auto &im = block.images[i];
        const cv::Matx33d R(im.R.data());
        const cv::Vec3d C(im.centre[0] - ref[0], im.centre[1] - ref[1], im.centre[2] - ref[2]);
        const cv::Vec3d t = -(R * C);
        cv::Rodrigues(cv::Mat(R), cams[i].rvec);
        cams[i].tvec = (cv::Mat_<double>(3, 1) << t[0], t[1], t[2]);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) cams[i].P(r, c) = R(r, c);
            cams[i].P(r, 3) = t[r];
        }
    }
    const std::vector<cv::Point3d> object{{Xt[0] - ref[0], Xt[1] - ref[1], Xt[2] - ref[2]}};
    std::vector<std::vector<cv::Point2d>> cvPixels(n);
    const double tProject = MedianSeconds(repeats, [&] {
        for (size_t i = 0; i < n; ++i) cv::projectPoints(object, cams[i].rvec, cams[i].tvec, K, dist, cvPixels[i]);
    });
    double cvErr = 0;
    for (size_t i = 0; i < n; ++i)
        if (!std::isnan(tu[i])) cvErr = std::max(cvErr, std::hypot(cvPixels[i][0].x - tu[i], cvPixels[i][0].y - tv[i]));

    // (2) Apply: the data set's observations as measured rows of a point
    // placed away from the truth; the panel's apply intersects and stores.
    wpt_t applyPoint{};
    applyPoint.type = 5;
    applyPoint.coord = 1;
    applyPoint.x = Xt[0] + 5, applyPoint.y = Xt[1] - 5, applyPoint.z = Xt[2] + 5;
    const int applyId = vexa_insert_wpt(ctx, &applyPoint);
    for (const Observation &o : observations) {
        xpt_t x{};
        x.iphoto = photoId[o.image];
        x.iw = applyId;
        x.code = 1;
        x.u = o.u;
        x.v = o.v;
        vexa_add_xpt2wpt(vexa_get_wpt(ctx, applyId), &x);
    }
    // The tie points written whole once, as the project holds them before an edit.
    if (vexa_export_wpt(ctx) != 1) {
        std::fprintf(stderr, "cannot write the tie points in %s\n", scratch.c_str());
        return 1;
    }
    model.SetObject(kMeasureTiePoint, -1, applyId);
    bool applied = true;
    const double tApply = MedianSeconds(repeats, [&] {
        SceneChange change;
        applied = model.Apply(&change) && applied;
    });
    const wpt_t *stored = vexa_get_wpt(ctx, applyId);
    const double applyErr = std::sqrt(std::pow(stored->x - Xt[0], 2) + std::pow(stored->y - Xt[1], 2) +
                                      std::pow(stored->z - Xt[2], 2));
    // The engine's intersection alone, on a copy of the point.
    const double tCoord = MedianSeconds(repeats, [&] {
        wpt_t copy = *vexa_get_wpt(ctx, applyId);
        vexa_coord(ctx, &copy, 1);
    });

    // Where the apply's time goes: the store of the point and the photos'
    // visibility lists rebuilt.
    const double tStore = MedianSeconds(repeats, [&] { vexa_save_update_wpt(ctx, applyId); });
    const double tVis = MedianSeconds(repeats, [&] { vexa_update_vis(ctx); });

    // DLT with cv::SVD: undistorted normalised coordinates, two rows per view.
    std::vector<cv::Point2d> pixels;
    for (const Observation &o : observations) pixels.push_back({o.u, o.v});
    cv::Vec3d Xd;
    const double tDlt = MedianSeconds(repeats, [&] {
        std::vector<cv::Point2d> normalised;
        cv::undistortPoints(pixels, normalised, K, dist,
                            cv::noArray(), cv::noArray(),
                            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 1e-12));
        cv::Mat A(static_cast<int>(2 * observations.size()), 4, CV_64F);
        for (size_t k = 0; k < observations.size(); ++k) {
            const cv::Matx34d &P = cams[observations[k].image].P;
            for (int c = 0; c < 4; ++c) {
                A.at<double>(static_cast<int>(2 * k), c) = normalised[k].x * P(2, c) - P(0, c);
                A.at<double>(static_cast<int>(2 * k + 1), c) = normalised[k].y * P(2, c) - P(1, c);
            }
        }
        cv::Mat h;
        cv::SVD::solveZ(A, h);
        Xd = cv::Vec3d(h.at<double>(0) / h.at<double>(3), h.at<double>(1) / h.at<double>(3),
                       h.at<double>(2) / h.at<double>(3));
    });
    const double dltErr = std::sqrt(std::pow(Xd[0] + ref[0] - Xt[0], 2) + std::pow(Xd[1] + ref[1] - Xt[1], 2) +
                                    std::pow(Xd[2] + ref[2] - Xt[2], 2));

    std::printf("block %s: %zu photos, %d tie points, point %s seen by %d photos (truth), %zu observations, "
                "%d repeats (medians), one thread\n",
                dir.filename().c_str(), n, tiePoints, name.c_str(), inside, observations.size(), repeats);
    std::printf("%-44s %12s %14s %10s\n", "step", "median s", "max error", "ratio");
    std::printf("%-44s %12.3e %11.2e px %10s\n", "panel load (predicted rows, all photos)", tLoad, loadErr, "");
    std::printf("%-44s %12.3e %11.2e px %10.2f\n", "cv::projectPoints, same point, same cameras", tProject, cvErr,
                tLoad / tProject);
    std::printf("  predicted rows %d, of which inside by the truth %d (truth inside %d)\n", loadRows, loadMatched,
                inside);
    std::printf("%-44s %12.3e %11.2e m  %10s\n", "panel apply (intersect, store, reload)", tApply, applyErr,
                applied ? "" : "FAILED");
    std::printf("%-44s %12.3e\n", "  of it: store of the point (SQLite)", tStore);
    std::printf("%-44s %12.3e\n", "  of it: visibility lists rebuilt", tVis);
    std::printf("%-44s %12.3e %14s %10.2f\n", "engine intersection alone (vexa_coord)", tCoord, "", tCoord / tDlt);
    std::printf("%-44s %12.3e %11.2e m  %10.2f\n", "DLT (undistortPoints + cv::SVD)", tDlt, dltErr, tApply / tDlt);
    std::printf("ratios: load / projectPoints, apply / DLT, vexa_coord / DLT in the last column\n");

    vexa_final(ctx);
    safe_free(ctx);
    return applied && loadMatched == inside ? 0 : 1;
}
