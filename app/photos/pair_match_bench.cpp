// Matching of the 27 consecutive pairs of block-small's photos, three ways on
// copies of the same features project (scripts/bench_pair_match.sh):
//   dialog: each pair as the POS dialog's Match button does it (a matcher
//           made and released per pair, the store's batches opened and closed
//           around each call), the same calls as PairsDlg::OnMatch;
//   engine: vexa_sift_match_pht alone, one matcher and one batch for all pairs;
//   opencv: the same stored features (read with the engine's feature import,
//           descriptors as float), FLANN kd-tree knnMatch k=2 with Lowe's
//           ratio 0.8, then cv::findFundamentalMat with USAC_MAGSAC at the
//           engine's pixel threshold (width + height) * 0.002 / 2 on the same
//           inner-oriented coordinates.
// Prints per pair the verified matches and seconds of each side, the totals
// and the ratios against the dialog.
//
// Usage: varelto_pair_match_bench <features folder> <block-small folder> <scratch folder>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

#include <vexa.h>

#include "core/testing/store_fixture.h"
#include "truth/truth.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// A copy of the features folder with the block's camera given to every photo
// (the fixture's photos have none) and the consecutive pairs linked.
std::string Prepare(const fs::path &features, const fs::path &block, const fs::path &to)
{
    fs::remove_all(to);
    fs::copy(features, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(to / ".step-done");
    const std::string project = (to / "block.qva").string();
    varelto::truth::Block truth;
    std::string error;
    if (!varelto::truth::load_block(block, truth, error)) {
        std::fprintf(stderr, "block: %s\n", error.c_str());
        return {};
    }
    varelto::test::Context ctx;
    if (vexa_import(ctx.get(), project.c_str(), 0) <= 0) return {};
    cam_t camera = varelto::truth::camera_record(truth, varelto::truth::PixelOrigin::centre);
    const int id = vexa_insert_cam(ctx.get(), &camera);
    for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].icam = id;
    for (int i = 0; i + 1 < ctx->npht; ++i) vexa_insert_pair(ctx.get(), ctx->pht[i].id, ctx->pht[i + 1].id, 0);
    fs::remove(project);
    if (vexa_export(ctx.get(), project.c_str()) != 1) return {};
    return project;
}

struct Side {
    std::vector<int> matches;
    std::vector<double> seconds;
    double total = 0;
};

// The POS dialog's Match button, pair after pair (PairsDlg::OnMatch's calls).
Side DialogMatch(const std::string &project)
{
    varelto::test::Context ctx;
    Side side;
    if (vexa_import(ctx.get(), project.c_str(), 0) <= 0) return side;
    const auto all = Clock::now();
    for (int k = 0; k < ctx->npair; ++k) {
        const auto start = Clock::now();
        vexa_begin_update_pair(ctx.get());
        vexa_begin_import_fpt(ctx.get());
        vexa_begin_export_match(ctx.get());
        cascade_hash_t matcher{};
        cascade_hash_init(&matcher, 128, 6, 10);
        vexa_sift_match_pht(ctx.get(), k, &matcher);
        cascade_hash_free(&matcher);
        vexa_end_import_fpt(ctx.get());
        vexa_end_export_match(ctx.get());
        vexa_end_update_pair(ctx.get());
        side.seconds.push_back(Seconds(start));
        side.matches.push_back(ctx->pair[k].nfeat);
    }
    side.total = Seconds(all);
    return side;
}

// vexa_sift_match_pht alone: one matcher, one batch.
Side EngineMatch(const std::string &project)
{
    varelto::test::Context ctx;
    Side side;
    if (vexa_import(ctx.get(), project.c_str(), 0) <= 0) return side;
    const auto all = Clock::now();
    vexa_begin_update_pair(ctx.get());
    vexa_begin_import_fpt(ctx.get());
    vexa_begin_export_match(ctx.get());
    cascade_hash_t matcher{};
    cascade_hash_init(&matcher, 128, 6, 10);
    for (int k = 0; k < ctx->npair; ++k) {
        const auto start = Clock::now();
        side.matches.push_back(vexa_sift_match_pht(ctx.get(), k, &matcher));
        side.seconds.push_back(Seconds(start));
    }
    cascade_hash_free(&matcher);
    vexa_end_import_fpt(ctx.get());
    vexa_end_export_match(ctx.get());
    vexa_end_update_pair(ctx.get());
    side.total = Seconds(all);
    return side;
}

// One photo's stored features: descriptors as float, positions inner-oriented
// as the engine's pair match does.
bool ReadPhoto(vexa_t *ctx, int id, cv::Mat &desc, std::vector<cv::Point2f> &points)
{
    pht_t *photo = vexa_get_pht(ctx, id);
    cam_t *cam = photo ? vexa_get_cam(ctx, photo->icam) : nullptr;
    if (!cam) return false;
    int capacity = 0;
    fpt_t *features = nullptr;
    const int n = vexa_import_fpt_ext(ctx, id, &capacity, &features);
    if (n < 1 || !features) {
        safe_free(features);
        return false;
    }
    desc.create(n, 128, CV_32F);
    feature_desc_to_float(n, features, desc.ptr<float>());
    points.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        xpt_t p{};
        p.u = features[i].u;
        p.v = features[i].v;
        inner_orientation(&cam->nominal, &p, &p, 2);
        points[i] = cv::Point2f(static_cast<float>(p.u), static_cast<float>(p.v));
    }
    safe_free(features);
    return true;
}

Side OpenCvMatch(const std::string &project)
{
    varelto::test::Context ctx;
    Side side;
    if (vexa_import(ctx.get(), project.c_str(), 0) <= 0) return side;
    cv::FlannBasedMatcher matcher;  // kd-tree index, 4 trees, 32 checks
    const auto all = Clock::now();
    vexa_begin_import_fpt(ctx.get());
    for (int k = 0; k < ctx->npair; ++k) {
        const auto start = Clock::now();
        const pair_t &pair = ctx->pair[k];
        cv::Mat d1, d2;
        std::vector<cv::Point2f> p1, p2;
        int verified = 0;
        if (ReadPhoto(ctx.get(), pair.left, d1, p1) && ReadPhoto(ctx.get(), pair.right, d2, p2)) {
            std::vector<std::vector<cv::DMatch>> knn;
            matcher.knnMatch(d1, d2, knn, 2);
            std::vector<cv::Point2f> a, b;
            for (const auto &m : knn)
                if (m.size() == 2 && m[0].distance < 0.8f * m[1].distance) {
                    a.push_back(p1[m[0].queryIdx]);
                    b.push_back(p2[m[0].trainIdx]);
                }
            if (a.size() >= 8) {
                const pht_t *photo = vexa_get_pht(ctx.get(), pair.left);
                const double e = (static_cast<double>(photo->height) + photo->width) * 0.002 / 2.0;
                std::vector<uchar> mask;
                const cv::Mat F = cv::findFundamentalMat(a, b, cv::USAC_MAGSAC, e, 0.99, 10000, mask);
                if (!F.empty())
                    for (uchar m : mask) verified += m ? 1 : 0;
            }
        }
        side.seconds.push_back(Seconds(start));
        side.matches.push_back(verified);
    }
    vexa_end_import_fpt(ctx.get());
    side.total = Seconds(all);
    return side;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <features folder> <block-small folder> <scratch folder>\n", argv[0]);
        return 2;
    }
    const fs::path features = argv[1], block = argv[2], scratch = argv[3];
    const std::string dialogProject = Prepare(features, block, scratch / "dialog");
    const std::string engineProject = Prepare(features, block, scratch / "engine");
    const std::string opencvProject = Prepare(features, block, scratch / "opencv");
    if (dialogProject.empty() || engineProject.empty() || opencvProject.empty()) {
        std::fprintf(stderr, "could not prepare the copies\n");
        return 1;
    }
    const Side dialog = DialogMatch(dialogProject);
    const Side engine = EngineMatch(engineProject);
    const Side opencv = OpenCvMatch(opencvProject);
    const size_t n = dialog.matches.size();
    if (n == 0 || engine.matches.size() != n || opencv.matches.size() != n) {
        std::fprintf(stderr, "no pairs matched\n");
        return 1;
    }
    std::printf("%4s %8s %8s %8s   %9s %9s %9s\n", "pair", "dialog", "engine", "opencv", "dialog s", "engine s",
                "opencv s");
    long sum[3] = {0, 0, 0};
    int differ = 0;
    for (size_t k = 0; k < n; ++k) {
        std::printf("%4zu %8d %8d %8d   %9.3f %9.3f %9.3f\n", k + 1, dialog.matches[k], engine.matches[k],
                    opencv.matches[k], dialog.seconds[k], engine.seconds[k], opencv.seconds[k]);
        sum[0] += dialog.matches[k];
        sum[1] += engine.matches[k];
        sum[2] += opencv.matches[k];
        differ += dialog.matches[k] != engine.matches[k];
    }
    std::printf("%4s %8ld %8ld %8ld   %9.3f %9.3f %9.3f\n", "all", sum[0], sum[1], sum[2], dialog.total, engine.total,
                opencv.total);
    std::printf("seconds: dialog/engine %.3f, dialog/opencv %.3f, engine/opencv %.3f\n", dialog.total / engine.total,
                dialog.total / opencv.total, engine.total / opencv.total);
    // The dialog's share that is the matcher made and released per pair.
    const auto hashStart = Clock::now();
    for (size_t k = 0; k < n; ++k) {
        cascade_hash_t matcher{};
        cascade_hash_init(&matcher, 128, 6, 10);
        cascade_hash_free(&matcher);
    }
    std::printf("making and releasing the matcher %zu times: %.3f s\n", n, Seconds(hashStart));
    std::printf("verified matches: dialog/engine %.3f, engine/opencv %.3f; pairs where dialog and engine differ: %d\n",
                sum[1] ? double(sum[0]) / sum[1] : 0.0, sum[2] ? double(sum[1]) / sum[2] : 0.0, differ);
    return 0;
}
