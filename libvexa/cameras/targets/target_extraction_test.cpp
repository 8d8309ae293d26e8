// The target-extraction job on a small project of rendered photo files, and
// the merge of coded observations into tie points.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/store_fixture.h"
#include "targets/target_render.h"
#include "test_support.h"
#include "vexa.h"

namespace {

using namespace varelto::test;

constexpr int kW = 320, kH = 240;
constexpr int kA = 5, kB = 11, kC = 23;  // canonical six-bit ring codes

PlaneTarget coded(double x, double y, int code, int sectors = 6)
{
    PlaneTarget t;
    t.x = x, t.y = y, t.r = 10, t.sectors = sectors, t.code = code, t.pattern = unsigned(code), t.phase = 0.2 * code;
    return t;
}

// A photo with codes A, B (on the right), C and a plain target, and one
// more target when `extra` is a code.
std::vector<uint8_t> photo_pixels(int n, int extra = 0, Scene *scene_out = nullptr)
{
    Scene s;
    s.width = kW, s.height = kH;
    s.H = plane_camera(kW, kH, 400, 0, 0, 400, 0.03 * n, 0.7 * n, 0.02 * n);
    s.targets = {coded(-90, -45, kA), coded(90, 35, kB), coded(-90, 55, kC), coded(0, -10, 0)};
    if (extra) s.targets.push_back(coded(5, 60, extra));
    RenderOptions o;
    o.seed = unsigned(n);
    if (scene_out) *scene_out = s;
    return render(s, o);
}

std::string save_rgb(const ScratchDir &dir, const std::string &name, const std::vector<uint8_t> &grey)
{
    Mat m{};
    vexa_init_image(&m);
    EXPECT_EQ(vexa_reset_image(&m, kW, kH, 3, 1), 1);
    for (size_t i = 0; i < grey.size(); ++i) std::memset(m.data + 3 * i, grey[i], 3);
    const std::string path = dir.file(name);
    EXPECT_EQ(vexa_save_image(&m, path.c_str()), 1);
    vexa_free_image(&m);
    return path;
}

// The job's grey level of an RGB pixel whose three samples are g.
std::vector<uint8_t> job_grey(const std::vector<uint8_t> &grey)
{
    std::vector<uint8_t> out(grey.size());
    for (size_t i = 0; i < grey.size(); ++i) out[i] = uint8_t(grey[i] * 0.2989 + grey[i] * 0.587 + grey[i] * 0.114);
    return out;
}

bool wait_idle(vexa_t *ctx)
{
    for (int i = 0; i < 6000 && vexa_thread_finish(ctx); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return vexa_thread_finish(ctx) == 0;
}

struct Project {
    ScratchDir dir;
    Context ctx;
    std::string path;

    int add(const std::vector<uint8_t> &grey, int width = kW)
    {
        pht_t p{};
        const std::string file = save_rgb(dir, "p" + std::to_string(ctx->npht + 1) + ".png", grey);
        std::strcpy(p.path, file.c_str());
        p.width = width, p.height = kH;
        return vexa_insert_pht(ctx.get(), &p);
    }
    void save(int type)
    {
        ctx->type = type;
        path = dir.file("site.qva");
        ASSERT_EQ(vexa_export(ctx.get(), path.c_str()), 1);
    }
    std::vector<const tpt_t *> with_code(int id, int code)
    {
        std::vector<const tpt_t *> out;
        const pht_t *p = vexa_get_pht(ctx.get(), id);
        for (int k = 0; k < p->nt; ++k)
            if (p->tpt[k].code == code) out.push_back(&p->tpt[k]);
        return out;
    }
};

// Progress callbacks that hold the job at its start and can cancel it after
// the first photo.
std::atomic<bool> g_release{false}, g_started{false}, g_cancel_after_first{false};
int32_t on_begin(vexa_t *, void *)
{
    g_started = true;
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
int32_t on_step(vexa_t *ctx, void *)
{
    if (g_cancel_after_first) vexa_cancel_prog(ctx);
    return 0;
}

struct Callbacks {
    Callbacks(bool cancel)
    {
        g_release = false, g_started = false, g_cancel_after_first = cancel;
        vexa_set_prog_cb(on_begin, on_step, nullptr);
    }
    ~Callbacks()
    {
        g_release = true;
        vexa_set_prog_cb(nullptr, nullptr, nullptr);
    }
};

TEST(TargetExtraction, TenPhotoProject)
{
    Project pr;
    std::vector<std::vector<uint8_t>> pixels;
    for (int n = 1; n <= 10; ++n) {
        // Photo 7 shows code A twice; photo 9 a full ring, beyond the index.
        pixels.push_back(photo_pixels(n, n == 7 ? kA : n == 9 ? 63 : 0));
        pr.add(pixels.back(), n == 5 ? 300 : kW);  // photo 5: a wrong recorded size
    }
    pr.save(1);
    // Photo 3: a one-channel mask over target B; photo 4: a mask of another
    // size, ignored.
    auto save_mask = [&](int id, int w, int h) {
        Mat m{};
        vexa_init_image(&m);
        EXPECT_EQ(vexa_reset_image(&m, w, h, 1, 1), 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) m.data[y * w + x] = x < 200 ? 255 : 0;
        char path[1024];
        vexa_get_mask_path(pr.ctx.get(), id, path);
        EXPECT_EQ(vexa_save_image(&m, path), 1);
        vexa_free_image(&m);
    };
    save_mask(3, kW, kH);
    save_mask(4, 100, 100);
    // Stored by an earlier run: must not survive.
    const tpt_t stale{1, kA, 1, 1, 0, 1, 1, 1};
    vexa_insert_tpt(pr.ctx.get(), 5, &stale);
    ASSERT_EQ(vexa_begin_export_fpt(pr.ctx.get()), 1);
    ASSERT_EQ(vexa_export_tpt(pr.ctx.get(), 5), 1);
    vexa_end_export_fpt(pr.ctx.get());

    testing::internal::CaptureStderr();
    {
        Callbacks cb(false);
        ASSERT_EQ(vexa_extract_tpt(pr.ctx.get()), 1);
        while (!g_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The job holds the context: no second job starts.
        EXPECT_EQ(vexa_thread_finish(pr.ctx.get()), 1);
        EXPECT_EQ(vexa_extract_tpt(pr.ctx.get()), 0);
        EXPECT_EQ(vexa_start_thread(pr.ctx.get(), VEXA_JOB_FEATURES, nullptr, nullptr), 0);
        g_release = true;
        ASSERT_TRUE(wait_idle(pr.ctx.get()));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("photo 5 is recorded as 300x240 but its image is 320x240; skipped"), std::string::npos) << err;
    EXPECT_NE(err.find("1 target observations with a code outside 1..32"), std::string::npos) << err;
    EXPECT_NE(err.find("the mask of photo 4 is 100x100 with 1 channels, the image 320x240; ignored"), std::string::npos)
        << err;
    EXPECT_EQ(pr.with_code(9, 63).size(), 1u);  // stays with the photo's targets

    vexa_t *ctx = pr.ctx.get();
    for (int id = 1; id <= 10; ++id) {
        SCOPED_TRACE("photo " + std::to_string(id));
        const pht_t *p = vexa_get_pht(ctx, id);
        if (id == 5) {
            EXPECT_EQ(p->nt, 0);
            continue;
        }
        EXPECT_EQ(pr.with_code(id, kA).size(), 1u);
        EXPECT_EQ(pr.with_code(id, kB).size(), id == 3 ? 0u : 1u);  // masked in photo 3
        EXPECT_EQ(pr.with_code(id, kC).size(), 1u);
        EXPECT_EQ(pr.with_code(id, 0).size(), 1u);
        for (int k = 0; k < p->nt; ++k) EXPECT_EQ(p->tpt[k].id, k + 1);
    }
    // Photo 7 holds two targets of code A: the better one stays.
    code_reader_t *reader = code_reader_create(3);
    const std::vector<uint8_t> g7 = job_grey(pixels[6]);
    target_t *found = nullptr;
    const int n = code_reader_read(reader, kW, kH, g7.data(), &found);
    double best = -1, best_u = 0;
    for (int k = 0; k < n; ++k)
        if (found[k].code == kA && found[k].quality > best) best = found[k].quality, best_u = found[k].u;
    safe_free(found);
    code_reader_free(reader);
    ASSERT_EQ(pr.with_code(7, kA).size(), 1u);
    EXPECT_EQ(pr.with_code(7, kA)[0]->rms, best);
    EXPECT_EQ(pr.with_code(7, kA)[0]->u, best_u);

    // One type-1 point per code with one observation per photo that saw it.
    ASSERT_EQ(ctx->nwpt, 3);
    for (const auto &[code, photos] : {std::pair{kA, 9}, {kB, 8}, {kC, 9}}) {
        const wpt_t *w = nullptr;
        for (int i = 0; i < ctx->nwpt; ++i)
            if (ctx->wpt[i].code == code) w = &ctx->wpt[i];
        ASSERT_NE(w, nullptr) << code;
        EXPECT_EQ(w->type, 1);
        EXPECT_EQ(w->nxpt, photos) << code;
    }

    // The stored tables read back the same, and the stale rows are gone.
    Context back;
    ASSERT_GT(vexa_import(back.get(), pr.path.c_str(), 0), 0);
    ASSERT_EQ(vexa_begin_import_fpt(back.get()), 1);
    for (int id = 1; id <= 10; ++id) {
        vexa_import_tpt(back.get(), id);
        const pht_t *a = vexa_get_pht(ctx, id), *b = vexa_get_pht(back.get(), id);
        ASSERT_EQ(b->nt, a->nt) << id;
        for (int k = 0; k < a->nt; ++k) {
            EXPECT_EQ(b->tpt[k].code, a->tpt[k].code);
            EXPECT_DOUBLE_EQ(b->tpt[k].u, a->tpt[k].u);
            EXPECT_DOUBLE_EQ(b->tpt[k].v, a->tpt[k].v);
            EXPECT_DOUBLE_EQ(b->tpt[k].rms, a->tpt[k].rms);
        }
    }
    vexa_end_import_fpt(back.get());
    ASSERT_EQ(vexa_import_wpt(back.get()), 1);
    EXPECT_EQ(back->nwpt, 3);
}

TEST(TargetExtraction, CancelAfterFirstPhotoStillMergesAndWrites)
{
    Project pr;
    for (int n = 1; n <= 4; ++n) pr.add(photo_pixels(n));
    pr.save(1);
    {
        Callbacks cb(true);
        g_release = true;
        ASSERT_EQ(vexa_extract_tpt(pr.ctx.get()), 1);
        ASSERT_TRUE(wait_idle(pr.ctx.get()));
    }
    EXPECT_EQ(vexa_get_pht(pr.ctx.get(), 1)->nt, 4);
    for (int id = 2; id <= 4; ++id) EXPECT_EQ(vexa_get_pht(pr.ctx.get(), id)->nt, 0);
    Context back;
    ASSERT_GT(vexa_import(back.get(), pr.path.c_str(), 0), 0);
    ASSERT_EQ(vexa_import_wpt(back.get()), 1);
    ASSERT_EQ(back->nwpt, 3);
    for (int i = 0; i < back->nwpt; ++i) EXPECT_EQ(back->wpt[i].nxpt, 1);
}

TEST(TargetExtraction, DeduplicationByCodeDependsOnProjectType)
{
    // Two targets of the board's code 1 (one bright sector of six); the
    // calibration detector keeps both, the coded-target reader one.
    for (int type : {0, 1}) {
        Project pr;
        Scene s;
        s.width = kW, s.height = kH;
        s.H = plane_camera(kW, kH, 400, 0, 0, 400, 0.2, 0.3, 0.1);
        s.targets = {coded(-80, 0, 1), coded(80, 0, 1)};
        pr.add(render(s));
        pr.save(type);
        ASSERT_EQ(vexa_extract_tpt(pr.ctx.get()), 1);
        ASSERT_TRUE(wait_idle(pr.ctx.get()));
        EXPECT_EQ(pr.with_code(1, 1).size(), type == 0 ? 2u : 1u) << "type " << type;
        EXPECT_EQ(pr.ctx->nwpt, 1);
    }
}

TEST(TargetExtraction, RefusedWithoutClearingForOtherBitCounts)
{
    Context ctx;
    ctx.add_photo();
    const tpt_t t{1, 5, 10, 10, 0, 3, 3, 0.5};
    vexa_insert_tpt(ctx.get(), 1, &t);
    for (int bitnum : {0, 2, 5}) {
        ctx->codecfg.bitnum = bitnum;
        EXPECT_EQ(vexa_extract_tpt(ctx.get()), 0);
    }
    EXPECT_EQ(vexa_get_pht(ctx.get(), 1)->nt, 1);
    EXPECT_EQ(vexa_thread_finish(ctx.get()), 0);
    EXPECT_EQ(vexa_extract_tpt(nullptr), 0);
}

TEST(TargetMerge, OnePointPerCodeWithinTheIndex)
{
    Context ctx;
    ctx->codecfg.bitnum = 3;  // index of codes 1..32
    const int p1 = ctx.add_photo(), p2 = ctx.add_photo();
    wpt_t existing{};
    existing.type = 1;
    existing.code = 5;
    const int w5 = vexa_insert_wpt(ctx.get(), &existing);
    auto add = [&](int photo, int id, int code) {
        const tpt_t t{id, code, 10.0 * id, 20.0 * id, 0, 3, 3, 0.5};
        vexa_insert_tpt(ctx.get(), photo, &t);
    };
    add(p1, 1, 5), add(p1, 2, 5), add(p1, 3, 40), add(p1, 4, 0), add(p1, 5, -1), add(p1, 6, 32);
    add(p2, 1, 5), add(p2, 2, 33);

    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_merge_code_match(ctx.get()), 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("2 target observations with a code outside 1..32"), std::string::npos) << err;

    // Code 5 joins the existing point: its first target in photo 1, and photo 2.
    const wpt_t *w = vexa_get_wpt(ctx.get(), w5);
    ASSERT_EQ(w->nxpt, 2);
    EXPECT_EQ(w->xpt[0].iphoto, p1);
    EXPECT_EQ(w->xpt[0].id, 1);
    EXPECT_EQ(w->xpt[0].u, 10.0);
    EXPECT_EQ(w->xpt[0].iw, w5);
    EXPECT_EQ(w->xpt[1].iphoto, p2);
    // Code 32, the last of the index, makes a new point.
    const wpt_t &w32 = ctx->wpt[1];
    EXPECT_EQ(w32.code, 32);
    EXPECT_EQ(w32.type, 1);
    ASSERT_EQ(w32.nxpt, 1);
    EXPECT_EQ(w32.xpt[0].id, 6);
    EXPECT_EQ(vexa_get_pht(ctx.get(), p1)->nvis, 2);
}

}  // namespace
