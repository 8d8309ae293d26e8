// The view loaders and the image buffer on small synthetic photos: swaps and
// moves instead of reloads, depth maps through per-worker connections, and
// masks of every shape a user may leave in the mask folder.

#include <gtest/gtest.h>

#include <vector>

#include "densestore/testing/dense_views_fixture.h"

namespace varelto::test {
namespace {

// The grey value of a view's centre pixel, and what it is for photo `id`
// (uniformly id * 25 of 255).
float centre(const dense_image_t &im)
{
    // A view without grey pixels gives -1, which no grey(id) can equal, so a failed load shows as
    // a mismatch and the null buffer is not read.
    return im.gray ? im.gray[(im.height / 2) * im.width + im.width / 2] : -1;
}

// Ids must stay at 10 or below for id * 25 to fit in 8 bits; the largest used here, 9, gives 225.
float grey(int id)
{
    return id * 25 / 255.0f;
}

// The returned cluster points into `storage`, which must outlive it. Another call with the same
// vector refills it, so the earlier cluster must no longer be used.
cluster_t cluster_of(int ref, std::vector<cluster_neib_t> &storage, const std::vector<int> &neighbours)
{
    storage.clear();
    for (int n : neighbours) storage.push_back({n, 1, 0});
    cluster_t c{};
    c.id = ref;
    c.nneib = c.neib_cap = static_cast<int>(storage.size());
    c.neib = storage.data();
    return c;
}

TEST(ImageBuffer, ViewsAlreadyHeldAreSwappedOrMovedNotReloaded)
{
    SyntheticPhotos ph(9);
    struct Step {
        int ref;
        std::vector<int> neighbours;
        // The expected return value: slots claimed for loading, with swaps not counted.
        int loads;
        std::vector<int> slots;  // ids afterwards
    };
    struct Case {
        const char *name;
        int count;
        std::vector<Step> steps;
    };
    // In the last case, photo 8 finds 5 in slot 0 and the first empty slot at 3. The two trade
    // places and 8 is loaded into slot 0, giving 8, 7, 9, 5. Slot 1 then wants 5, finds it in slot
    // 3 and swaps, giving 8, 5, 9, 7 after one load. The third step needs three swaps and no load.
    const Case cases[] = {
        {"swap within the cluster",
         3,
         {{5, {7, 9}, 3, {5, 7, 9}}, {7, {5, 9}, 0, {7, 5, 9}}, {5, {8}, 1, {5, 8, 9}}}},
        {"a full buffer releases the view it replaces", 3, {{5, {7, 9}, 3, {5, 7, 9}}, {5, {8}, 1, {5, 8, 9}}}},
        {"a free slot keeps the displaced view for later",
         4,
         {{5, {7, 9}, 3, {5, 7, 9, 0}}, {8, {5}, 1, {8, 5, 9, 7}}, {7, {8, 5}, 0, {7, 8, 5, 9}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        image_buffer_t b;
        image_buffer_init(&b, c.count, 42);
        ASSERT_EQ(b.count, c.count);
        EXPECT_EQ(b.value, 42u);
        std::vector<cluster_neib_t> nb;
        // The steps of a case share one buffer, so each starts from the slots the previous one
        // left.
        for (const Step &s : c.steps) {
            const cluster_t cl = cluster_of(s.ref, nb, s.neighbours);
            EXPECT_EQ(image_buffer_load(ph.ctx(), &b, &cl, 1, 0, 2), s.loads);
            for (int i = 0; i < c.count; ++i) {
                EXPECT_EQ(b.ids[i], s.slots[static_cast<size_t>(i)]) << "slot " << i;
                if (b.ids[i] == 0) continue;
                // Every held view is the photo its slot names, at level 1.
                EXPECT_EQ(b.images[i].width, SyntheticPhotos::kWidth / 2);
                EXPECT_FLOAT_EQ(centre(b.images[i]), grey(b.ids[i])) << "slot " << i;
                EXPECT_FLOAT_EQ(b.images[i].K[0], 500.0f);
            }
        }
        // A reset empties the slots but keeps both arrays, so they can still be read here; only
        // the free below drops them.
        image_buffer_reset(&b);
        for (int i = 0; i < c.count; ++i) {
            EXPECT_EQ(b.ids[i], 0);
            EXPECT_EQ(b.images[i].gray, nullptr);
        }
        image_buffer_free(&b);
        EXPECT_EQ(b.images, nullptr);
    }
}

TEST(ImageBuffer, TooSmallBufferAndUnreadablePhotos)
{
    SyntheticPhotos ph(4);
    image_buffer_t b;
    image_buffer_init(&b, 2, 0);
    std::vector<cluster_neib_t> nb;
    // The reference and two neighbours need three slots. The call refuses this before it touches
    // any of the two it has.
    cluster_t cl = cluster_of(1, nb, {2, 3});
    EXPECT_EQ(image_buffer_load(ph.ctx(), &b, &cl, 0, 0, 1), -1);
    EXPECT_EQ(b.ids[0], 0);

    // A photo whose file is gone leaves its slot zeroed with its id set.
    std::remove(vexa_get_pht(ph.ctx(), 4)->path);
    cl = cluster_of(4, nb, {1});
    // The result counts the slots claimed, whether or not their photo could be read, so it is 2
    // here; the failed view is told by its zero width.
    EXPECT_EQ(image_buffer_load(ph.ctx(), &b, &cl, 0, 0, 1), 2);
    EXPECT_EQ(b.ids[0], 4);
    EXPECT_EQ(b.images[0].width, 0);
    EXPECT_EQ(b.images[0].gray, nullptr);
    EXPECT_FLOAT_EQ(centre(b.images[1]), grey(1));
    dense_image_t im{};
    EXPECT_EQ(load_src_image(ph.ctx(), 4, &im, 0), 0);
    EXPECT_EQ(load_src_image(ph.ctx(), 99, &im, 0), 0);
    image_buffer_free(&b);
}

TEST(ImageBuffer, DepthMapsComeThroughEachWorkersConnection)
{
    SyntheticPhotos ph(3);
    vexa_t *ctx = ph.ctx();
    const int w = SyntheticPhotos::kWidth, h = SyntheticPhotos::kHeight;
    std::vector<float> depth(size_t(w) * h), normal(3 * size_t(w) * h);
    ASSERT_EQ(vexa_begin_export_depth(ctx), 1);
    for (int id = 1; id <= 3; ++id) {
        for (size_t i = 0; i < depth.size(); ++i) depth[i] = id + 0.001f * float(i);
        for (size_t i = 0; i < normal.size(); ++i) normal[i] = -float(id);
        dense_image_t m{};
        m.width = w;
        m.height = h;
        // The record borrows the vectors' memory, so it must not go to vexa_free_dense_image,
        // which would release it.
        m.depth = depth.data();
        m.normal = normal.data();
        ASSERT_EQ(vexa_export_depth(ctx, id, &m), 1);
    }
    vexa_end_export_depth(ctx);

    image_buffer_t b;
    image_buffer_init(&b, 3, 0);
    b.nconn = 2;
    // image_buffer_free closes each connection and releases this array with safe_free, hence the
    // engine's allocator. Worker t takes conns[t], so two connections serve the two threads
    // requested below.
    b.conns = static_cast<sqlite3 **>(safe_calloc(2, sizeof(sqlite3 *)));
    for (int i = 0; i < 2; ++i) {
        b.conns[i] = vexa_open_depth_read_connection(ctx, 0);
        ASSERT_NE(b.conns[i], nullptr);
    }
    std::vector<cluster_neib_t> nb;
    const cluster_t cl = cluster_of(2, nb, {3, 1});
    ASSERT_EQ(image_buffer_load(ctx, &b, &cl, 0, 1, 2), 3);
    for (int i = 0; i < 3; ++i) {
        const dense_image_t &im = b.images[i];
        ASSERT_NE(im.depth, nullptr);
        // The stored ramp adds 0.001 per pixel, so pixel 100 of photo 2 reads 2.1; this checks
        // both the photo and the position within the map.
        EXPECT_FLOAT_EQ(im.depth[100], b.ids[i] + 0.1f) << i;
        EXPECT_FLOAT_EQ(im.normal[3 * w * h - 1], -float(b.ids[i])) << i;
        EXPECT_FLOAT_EQ(centre(im), grey(b.ids[i]));
    }
    image_buffer_free(&b);  // closes the connections (ASan reports a leak otherwise)

    // A level whose size differs from the stored maps reads no map.
    dense_image_t im{};
    // A failed map read returns 0 but keeps the view: its size, camera and grey pixels stay, and
    // the depth buffer holds the zeros it was allocated with. The caller still has to free it.
    EXPECT_EQ(load_src_image_depth(ctx, 1, &im, 1, nullptr), 0);
    EXPECT_EQ(im.width, w / 2);
    EXPECT_EQ(im.depth[0], 0.0f);
    vexa_free_dense_image(&im);
}

TEST(ViewMasks, AppliedWhenTheyFitSkippedOtherwiseAndNeverReadPastTheirEnd)
{
    const int w = SyntheticPhotos::kWidth, h = SyntheticPhotos::kHeight;
    // Left half masked out.
    auto half = [](int rows, int cols, int type) {
        cv::Mat m(rows, cols, type, cv::Scalar::all(255));
        // The rectangle is a view onto m's own pixels, so setting it changes m.
        m(cv::Rect(0, 0, cols / 2, rows)).setTo(cv::Scalar::all(0));
        return m;
    };
    struct Case {
        const char *name;
        cv::Mat mask;
        bool applied;
    };
    const Case cases[] = {
        {"three channels", half(h, w, CV_8UC3), true},
        {"one channel", half(h, w, CV_8UC1), true},
        {"four channels", half(h, w, CV_8UC4), true},
        {"smaller", half(h / 2, w / 2, CV_8UC3), false},
        {"larger", half(h * 2, w * 2, CV_8UC1), false},
    };
    SyntheticPhotos ph(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same mask file, which the loader reads afresh on each call.
        ASSERT_TRUE(cv::imwrite(ph.mask_path(1), c.mask));
        dense_image_t im{};
        ASSERT_EQ(load_src_image(ph.ctx(), 1, &im, 0), 1);
        ASSERT_EQ(im.width, w);
        // Away from the border the undistorted photo keeps its value.
        EXPECT_FLOAT_EQ(im.gray[(h / 2) * w + 8], c.applied ? 0.0f : grey(1));
        EXPECT_FLOAT_EQ(im.gray[(h / 2) * w + w - 8], grey(1));
        // Loading into the same record first releases its old buffers, which is why the grey
        // pixels are gone. The colour pixels are filled before the map is looked for, so they can
        // be checked despite the 0.
        ASSERT_EQ(load_matched_image(ph.ctx(), 1, &im, 0, nullptr), 0);  // no final map
        EXPECT_EQ(im.gray, nullptr);
        EXPECT_EQ(im.color[3 * ((h / 2) * w + 8)], c.applied ? 0 : 25);
        vexa_free_dense_image(&im);
    }
}

}  // namespace
}  // namespace varelto::test
