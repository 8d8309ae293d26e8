// Undistortion of single images, the colour gains, and the two batches.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "undistort.h"
#include "vexa/store.h"
#include "vexa/geometry.h"
#include "vexa/cameras.h"

namespace {

using varelto::test::Context;
using varelto::test::ScratchDir;
namespace fs = std::filesystem;

struct OwnedImage {
    Mat m{};
    OwnedImage(int w, int h, int c, int d)
    {
        vexa_init_image(&m);
        EXPECT_EQ(vexa_reset_image(&m, w, h, c, d), 1);
    }
    OwnedImage() { vexa_init_image(&m); }
    ~OwnedImage() { vexa_free_image(&m); }
    uint8_t *px(int x, int y) { return m.data + (size_t(y) * m.width + x) * m.channels * m.depth; }
};

cam_t make_camera(int w, int h, double f, double k1 = 0, double k2 = 0, double p1 = 0, double p2 = 0, double cx = 0,
                  double cy = 0)
{
    cam_t cam{};
    std::strcpy(cam.name, "test camera");
    cam_param_t &c = cam.calib;
    c.width = w, c.height = h, c.fx = f, c.fy = f, c.cx = cx, c.cy = cy, c.k1 = k1, c.k2 = k2, c.p1 = p1, c.p2 = p2;
    cam.nominal = c;
    return cam;
}

// A photo of an identity-gain camera setting in the context.
int add_photo(Context &ctx, const std::string &path, int w, int h, int icam)
{
    pht_t p{};
    std::strncpy(p.path, path.c_str(), sizeof p.path - 1);
    p.width = w, p.height = h, p.icam = icam;
    p.a1 = p.a2 = p.a3 = 1.0f;
    return vexa_insert_pht(ctx.get(), &p);
}

TEST(Undistort, ZeroDistortionKeepsEveryPixelButTheBorderBand)
{
    for (int depth : {1, 2}) {
        Context ctx;
        cam_t cam = make_camera(40, 30, 35);
        const int icam = vexa_insert_cam(ctx.get(), &cam);
        const int id = add_photo(ctx, "/img/a.png", 40, 30, icam);
        OwnedImage img(40, 30, 3, depth);
        for (int k = 0; k < img.m.size; ++k) img.m.data[k] = uint8_t(1 + (k * 37) % 250);
        const std::vector<uint8_t> before(img.m.data, img.m.data + img.m.size);
        std::vector<uint8_t> map(40 * 30, 7);
        ASSERT_EQ(vexa_correct_image_with_mask(ctx.get(), id, &img.m, map.data()), 1);
        const size_t pixel = size_t(3) * depth;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                const bool inside = x >= 3 && x <= 36 && y >= 3 && y <= 26;
                const size_t at = (size_t(y) * 40 + x) * pixel;
                ASSERT_EQ(map[y * 40 + x], inside ? 255 : 0) << x << "," << y;
                for (size_t b = 0; b < pixel; ++b)
                    ASSERT_EQ(img.m.data[at + b], inside ? before[at + b] : 0) << depth << ": " << x << "," << y;
            }
    }
}

TEST(Undistort, UnknownPhotoOrCameraLeavesTheImageAlone)
{
    Context ctx;
    const int id = add_photo(ctx, "/img/a.png", 8, 8, 5);  // camera 5 does not exist
    OwnedImage img(8, 8, 3, 1);
    std::memset(img.m.data, 9, size_t(img.m.size));
    uint8_t map[64];
    std::memset(map, 1, sizeof map);
    EXPECT_EQ(vexa_correct_image_with_mask(ctx.get(), id, &img.m, map), 0);
    EXPECT_EQ(vexa_correct_image(ctx.get(), id + 1, &img.m), 0);
    EXPECT_EQ(img.m.data[0], 9);
    EXPECT_EQ(map[0], 1);
}

// Column (or row) centroid of the dark line profile around `at` along the
// given image line; NaN when the window touches a pixel without source.
double centroid(const Mat &img, const std::vector<uint8_t> &map, bool vertical, int at, int along)
{
    double sum = 0, weight = 0;
    for (int d = -4; d <= 4; ++d) {
        const int x = vertical ? at + d : along, y = vertical ? along : at + d;
        if (x < 0 || y < 0 || x >= img.width || y >= img.height) return NAN;
        if (!map.empty() && map[size_t(y) * img.width + x] != 255) return NAN;
        const double w = 230.0 - img.data[(size_t(y) * img.width + x) * img.channels];
        sum += w * (at + d);
        weight += w;
    }
    return weight > 0 ? sum / weight : NAN;
}

// Largest distance of the measured line centres from the true straight line
// and from the best-fitting straight line.
struct LineError {
    double from_truth = 0;
    double from_fit = 0;
};

LineError line_error(const Mat &img, const std::vector<uint8_t> &map, bool vertical, int at, int period, int offset)
{
    std::vector<double> s, c;
    const int length = vertical ? img.height : img.width;
    for (int a = 0; a < length; ++a) {
        const int off = ((a - offset) % period + period) % period;
        if (std::min(off, period - off) < 6) continue;  // keep clear of the crossing lines
        const double v = centroid(img, map, vertical, at, a);
        if (std::isnan(v)) continue;
        s.push_back(a);
        c.push_back(v);
    }
    LineError e;
    if (s.size() < 20) return e;
    double ms = 0, mc = 0;
    for (size_t k = 0; k < s.size(); ++k) ms += s[k], mc += c[k];
    ms /= s.size(), mc /= s.size();
    double sxy = 0, sxx = 0;
    for (size_t k = 0; k < s.size(); ++k) sxy += (s[k] - ms) * (c[k] - mc), sxx += (s[k] - ms) * (s[k] - ms);
    const double b = sxy / sxx;
    for (size_t k = 0; k < s.size(); ++k) {
        e.from_truth = std::max(e.from_truth, std::fabs(c[k] - at));
        e.from_fit = std::max(e.from_fit, std::fabs(c[k] - (mc + b * (s[k] - ms))));
    }
    return e;
}

TEST(Undistort, GridLinesComeOutStraight)
{
    const int W = 640, H = 480, period = 40, offset = 20;
    const double f = 500, cx = 3.5, cy = -2.25, k1 = -0.12, k2 = 0.04, p1 = 1e-4, p2 = -2e-4;
    Context ctx;
    cam_t cam = make_camera(W, H, f, k1, k2, p1, p2, cx, cy);
    const int icam = vexa_insert_cam(ctx.get(), &cam);
    const int id = add_photo(ctx, "/img/grid.png", W, H, icam);

    // The distorted photo of a grid of dark lines (Gaussian profile, sigma
    // 1 px) at 20 + 40 k in ideal pixel coordinates.
    OwnedImage img(W, H, 1, 1);
    auto line = [&](double v) {
        const double d = std::remainder(v - offset, period);
        return std::exp(-d * d / 2.0);
    };
    for (int v = 0; v < H; ++v)
        for (int u = 0; u < W; ++u) {
            double x = (u - W / 2.0 - cx) / f, y = (H / 2.0 - v - cy) / f;
            iterate_undistort(&x, &y, 0, k1, k2, 0, 0, p1, p2);
            const double X = x * f + W / 2.0 + cx, Y = H / 2.0 - cy - y * f;
            img.px(u, v)[0] = uint8_t(std::lround(230.0 - 200.0 * std::max(line(X), line(Y))));
        }
    // The outer lines of the photo are visibly bent.
    EXPECT_GT(line_error(img.m, {}, true, 60, period, offset).from_fit, 2.0);

    std::vector<uint8_t> map(size_t(W) * H);
    ASSERT_EQ(vexa_correct_image_with_mask(ctx.get(), id, &img.m, map.data()), 1);
    int measured = 0;
    for (int at = offset; at < W; at += period) {
        const LineError e = line_error(img.m, map, true, at, period, offset);
        if (e.from_truth == 0) continue;
        ++measured;
        EXPECT_LT(e.from_fit, 0.2) << "column " << at;
        EXPECT_LT(e.from_truth, 0.2) << "column " << at;
    }
    for (int at = offset; at < H; at += period) {
        const LineError e = line_error(img.m, map, false, at, period, offset);
        if (e.from_truth == 0) continue;
        ++measured;
        EXPECT_LT(e.from_fit, 0.2) << "row " << at;
        EXPECT_LT(e.from_truth, 0.2) << "row " << at;
    }
    EXPECT_GE(measured, 25);
}

TEST(ColourGains, AppliedOnlyToLitPixelsAndOnlyWithUsableGains)
{
    OwnedImage img(2, 1, 3, 1);
    const uint8_t start[6] = {200, 10, 0, 0, 0, 0};
    std::memcpy(img.m.data, start, 6);
    const float g2[3] = {2, 2, 2}, b0[3] = {0, 0, 0};
    apply_colour_gains(&img.m, g2, b0);
    const uint8_t expected[6] = {255, 20, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(img.m.data, expected, 6), 0);
    // Negative results clamp to 0, fractions truncate.
    const uint8_t more[6] = {10, 100, 101, 1, 1, 1};
    std::memcpy(img.m.data, more, 6);
    const float g[3] = {1, 0.5f, 0.5f}, b[3] = {-20, 0.2f, 0};
    apply_colour_gains(&img.m, g, b);
    EXPECT_EQ(img.m.data[0], 0);
    EXPECT_EQ(img.m.data[1], 50);
    EXPECT_EQ(img.m.data[2], 50);

    // Through the undistortion: gains 2 apply; one unusable band (gain 5 or
    // bias 150) keeps all bands as they are.
    struct Case {
        float a2, hb3;
        uint8_t g;
    };
    for (const Case &c : {Case{2, 0, 20}, Case{5, 0, 10}, Case{2, 150, 10}, Case{2, NAN, 10}}) {
        Context ctx;
        cam_t cam = make_camera(9, 9, 10);
        const int icam = vexa_insert_cam(ctx.get(), &cam);
        const int id = add_photo(ctx, "/img/a.png", 9, 9, icam);
        pht_t *p = vexa_get_pht(ctx.get(), id);
        p->a1 = 2, p->a2 = c.a2, p->a3 = 2, p->hb3 = c.hb3;
        OwnedImage px(9, 9, 3, 1);
        for (int k = 0; k < px.m.size; k += 3) px.m.data[k] = 200, px.m.data[k + 1] = 10, px.m.data[k + 2] = 0;
        ASSERT_EQ(vexa_correct_image(ctx.get(), id, &px.m), 1);
        EXPECT_EQ(px.px(4, 4)[1], c.g) << c.a2 << " " << c.hb3;
        EXPECT_EQ(px.px(0, 0)[1], 0);  // the border stays black
    }
}

// A project on disk with photos as image files.
struct DiskProject {
    ScratchDir dir;
    Context ctx;
    std::string path;

    DiskProject()
    {
        path = dir.file("site.qva");
        // Free distortion terms in the adjustment would stop the raw batch.
        vexa_sbacfg_t &s = ctx->sbacfg;
        s.k1 = s.k2 = s.k3 = s.k4 = s.p1 = s.p2 = 0;
        ctx->pathuseid = 0;  // side files by image name unless a test says otherwise
    }
    std::string image(const std::string &name, int w, int h, uint8_t fill = 120)
    {
        const std::string file = dir.file(name);
        fs::create_directories(fs::path(file).parent_path());
        OwnedImage img(w, h, 3, 1);
        for (int k = 0; k < img.m.size; ++k) img.m.data[k] = uint8_t(fill + k % 7);
        EXPECT_EQ(vexa_save_image(&img.m, file.c_str()), 1);
        return file;
    }
    bool save() { return vexa_export(ctx.get(), path.c_str()) == 1; }
};

// Progress phases as the callbacks see them (steps are read at the end,
// since only the first thread of a parallel loop calls back).
struct ProgressCount {
    static inline int begins = 0, total = 0, steps = 0;
    static int32_t begin(vexa_t *, void *) { return ++begins, 0; }
    static int32_t end(vexa_t *ctx, void *)
    {
        total = ctx->prog.total, steps = ctx->prog.step;
        return 0;
    }
    ProgressCount()
    {
        begins = total = steps = 0;
        vexa_set_prog_cb(begin, nullptr, end);
    }
    ~ProgressCount() { vexa_set_prog_cb(nullptr, nullptr, nullptr); }
};

TEST(CorrectImages, WritesMissingSideFilesOnly)
{
    DiskProject pr;
    cam_t cam = make_camera(32, 24, 30, -0.1);
    const int icam = vexa_insert_cam(pr.ctx.get(), &cam);
    const int a = add_photo(pr.ctx, pr.image("img/a.png", 32, 24), 32, 24, icam);
    add_photo(pr.ctx, pr.image("img/b.png", 32, 24), 32, 24, icam);
    add_photo(pr.ctx, pr.dir.file("img/missing.png"), 32, 24, icam);
    ASSERT_TRUE(pr.save());

    ProgressCount progress;
    EXPECT_EQ(vexa_correct_images(pr.ctx.get(), 0), 3);
    EXPECT_EQ(ProgressCount::begins, 1);
    EXPECT_EQ(ProgressCount::total, 3);
    EXPECT_EQ(ProgressCount::steps, 3);
    char crt[VEXA_DAT_PATH_MAX];
    vexa_get_crt_path(pr.ctx.get(), a, crt);
    OwnedImage out;
    ASSERT_EQ(vexa_load_image(&out.m, crt), 1);
    EXPECT_EQ(out.m.width, 32);
    EXPECT_EQ(out.px(0, 0)[0], 0);  // undistorted: the border band is black
    EXPECT_NE(out.px(16, 12)[0], 0);
    EXPECT_TRUE(fs::exists(fs::path(crt).parent_path() / "b.tif")) << crt;
    EXPECT_FALSE(fs::exists(fs::path(crt).parent_path() / "missing.tif"));

    // Only the photo whose image was unreadable is selected again; with
    // nothing selected there is no progress at all.
    ProgressCount again;
    EXPECT_EQ(vexa_correct_images(pr.ctx.get(), 0), 1);
    EXPECT_EQ(ProgressCount::begins, 1);
    fs::copy_file(pr.dir.file("img/b.png"), pr.dir.file("img/missing.png"));
    EXPECT_EQ(vexa_correct_images(pr.ctx.get(), 0), 1);
    EXPECT_EQ(vexa_correct_images(pr.ctx.get(), 0), 0);
    EXPECT_EQ(ProgressCount::begins, 2);
    EXPECT_EQ(vexa_correct_images(pr.ctx.get(), 1), 3);
    // Cancelled: selected, but nothing is done.
    fs::remove(crt);
    pr.ctx->prog.cancel = 1;
    EXPECT_EQ(vexa_correct_images(pr.ctx.get(), 0), 1);
    EXPECT_FALSE(fs::exists(crt));
}

// The state of the project file after a raw-image run.
struct Stored {
    std::vector<std::string> paths;
    std::vector<double> k1;
};

Stored read_back(const std::string &project)
{
    Context back;
    Stored s;
    if (vexa_import(back.get(), project.c_str(), 0) == 0) return s;
    for (int i = 0; i < back->npht; ++i) s.paths.emplace_back(back->pht[i].path);
    for (int i = 0; i < back->ncam; ++i) s.k1.push_back(back->cam[i].nominal.k1);
    return s;
}

TEST(CorrectRawImages, SwitchesOnlyVerifiedPhotosAndClearsOnlyCompleteCameras)
{
    DiskProject pr;
    cam_t a = make_camera(32, 24, 30, -0.1, 0.01);
    a.nominal.k4 = 0.5;
    cam_t b = make_camera(32, 24, 30, 0.08);
    std::strcpy(b.name, "second");
    cam_t flat = make_camera(32, 24, 30, 0.0, 0.02);  // k1 zero: not selected
    std::strcpy(flat.name, "flat");
    const int ia = vexa_insert_cam(pr.ctx.get(), &a), ib = vexa_insert_cam(pr.ctx.get(), &b),
              iflat = vexa_insert_cam(pr.ctx.get(), &flat);
    const std::string p1 = pr.image("in/one.png", 32, 24), p2 = pr.dir.file("in/gone.png"),
                      p3 = pr.image("in/three.png", 32, 24), p4 = pr.image("in/four.png", 32, 24);
    add_photo(pr.ctx, p1, 32, 24, ia);
    add_photo(pr.ctx, p2, 32, 24, ia);  // unreadable: camera a keeps its distortion
    add_photo(pr.ctx, p3, 32, 24, ib);
    add_photo(pr.ctx, p4, 32, 24, iflat);
    ASSERT_TRUE(pr.save());

    pr.ctx->sbacfg.k2 = 1;  // the adjustment frees k2: refused
    EXPECT_EQ(vexa_correct_raw_images(pr.ctx.get()), 0);
    pr.ctx->sbacfg.k2 = 0;

    EXPECT_EQ(vexa_correct_raw_images(pr.ctx.get()), 3);
    const std::string undist = pr.dir.file("site/undist/");
    EXPECT_EQ(std::string(pr.ctx->pht[0].path), undist + "one.png");
    EXPECT_EQ(std::string(pr.ctx->pht[1].path), p2);
    EXPECT_EQ(std::string(pr.ctx->pht[2].path), undist + "three.png");
    EXPECT_EQ(std::string(pr.ctx->pht[3].path), p4);
    EXPECT_DOUBLE_EQ(vexa_get_cam(pr.ctx.get(), ia)->nominal.k1, -0.1);
    EXPECT_EQ(vexa_get_cam(pr.ctx.get(), ib)->nominal.k1, 0.0);
    EXPECT_DOUBLE_EQ(vexa_get_cam(pr.ctx.get(), iflat)->nominal.k2, 0.02);
    OwnedImage copy;
    ASSERT_EQ(vexa_load_image(&copy.m, (undist + "one.png").c_str()), 1);
    EXPECT_EQ(copy.px(0, 0)[0], 0);
    const Stored s = read_back(pr.path);
    ASSERT_EQ(s.paths.size(), 4u);
    EXPECT_EQ(s.paths[0], undist + "one.png");
    EXPECT_EQ(s.paths[1], p2);
    ASSERT_EQ(s.k1.size(), 3u);
    EXPECT_DOUBLE_EQ(s.k1[0], -0.1);
    EXPECT_EQ(s.k1[1], 0.0);

    // The missing photo appears; the next run replaces it (the first photo
    // already has its target as path and is not loaded again) and clears
    // camera a, keeping its k4.
    fs::copy_file(p1, p2);
    fs::remove(p1);
    EXPECT_EQ(vexa_correct_raw_images(pr.ctx.get()), 2);
    EXPECT_EQ(std::string(pr.ctx->pht[1].path), undist + "gone.png");
    const cam_t *ca = vexa_get_cam(pr.ctx.get(), ia);
    EXPECT_EQ(ca->nominal.k1, 0.0);
    EXPECT_EQ(ca->nominal.k2, 0.0);
    EXPECT_EQ(ca->nominal.k4, 0.5);
    // Nothing left to select.
    EXPECT_EQ(vexa_correct_raw_images(pr.ctx.get()), 0);
}

TEST(CorrectRawImages, CancelAndSameNamesAndIdNames)
{
    DiskProject pr;
    cam_t a = make_camera(32, 24, 30, -0.1);
    const int ia = vexa_insert_cam(pr.ctx.get(), &a);
    const std::string x = pr.image("one/IMG.png", 32, 24), y = pr.image("two/IMG.png", 32, 24, 30);
    add_photo(pr.ctx, x, 32, 24, ia);
    add_photo(pr.ctx, y, 32, 24, ia);
    ASSERT_TRUE(pr.save());

    // Cancelled before the first photo: counted, nothing changed.
    pr.ctx->prog.cancel = 1;
    EXPECT_EQ(vexa_correct_raw_images(pr.ctx.get()), 2);
    EXPECT_EQ(std::string(pr.ctx->pht[0].path), x);
    EXPECT_DOUBLE_EQ(vexa_get_cam(pr.ctx.get(), ia)->nominal.k1, -0.1);
    pr.ctx->prog.cancel = 0;

    // By image name both photos want undist/IMG.png: the second one stays.
    EXPECT_EQ(vexa_correct_raw_images(pr.ctx.get()), 2);
    EXPECT_EQ(std::string(pr.ctx->pht[1].path), y);
    EXPECT_DOUBLE_EQ(vexa_get_cam(pr.ctx.get(), ia)->nominal.k1, -0.1);

    // By id the names differ: photo 2 becomes undist/2.png.
    DiskProject by_id;
    by_id.ctx->pathuseid = 1;
    const int ib = vexa_insert_cam(by_id.ctx.get(), &a);
    add_photo(by_id.ctx, by_id.image("one/IMG.png", 32, 24), 32, 24, ib);
    add_photo(by_id.ctx, by_id.image("two/IMG.png", 32, 24, 30), 32, 24, ib);
    ASSERT_TRUE(by_id.save());
    EXPECT_EQ(vexa_correct_raw_images(by_id.ctx.get()), 2);
    EXPECT_EQ(std::string(by_id.ctx->pht[0].path), by_id.dir.file("site/undist/1.png"));
    EXPECT_EQ(std::string(by_id.ctx->pht[1].path), by_id.dir.file("site/undist/2.png"));
    EXPECT_EQ(vexa_get_cam(by_id.ctx.get(), ib)->nominal.k1, 0.0);
    OwnedImage second;
    ASSERT_EQ(vexa_load_image(&second.m, by_id.ctx->pht[1].path), 1);
    EXPECT_LT(second.px(16, 12)[0], 40);  // the copy of the darker photo
}

}  // namespace
