// Video information and frame capture on a clip made with the ffmpeg program.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store_fixture.h"
#include "runtime/scheduled_download.h"
#include "test_support.h"
#include "vexa.h"

namespace {

using varelto::test::Context;
using varelto::test::ScratchDir;
namespace fs = std::filesystem;

// Progress as the callbacks see it.
struct Progress {
    // Both callbacks are registered with a null user pointer, so the counts live in statics, and
    // only one Progress can be in use at a time.
    static inline int begins = 0, total = 0, steps = 0;
    // The comma expression runs left to right and yields its last operand, so the count and the
    // total are recorded before 0 is returned.
    static int32_t begin(vexa_t *ctx, void *) { return ++begins, total = ctx->prog.total, 0; }
    static int32_t end(vexa_t *ctx, void *) { return steps = ctx->prog.step, 0; }
    Progress()
    {
        begins = total = steps = 0;
        vexa_set_prog_cb(begin, nullptr, end);
    }
    // Unregisters both callbacks, so a later test in the same process does not count into these
    // statics.
    ~Progress() { vexa_set_prog_cb(nullptr, nullptr, nullptr); }
};

// A missing folder gives an empty set, just as an empty one does. The set sorts the names, so the
// order of the directory iterator does not matter.
std::set<std::string> files_in(const fs::path &dir)
{
    std::set<std::string> names;
    if (fs::is_directory(dir))
        for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class VideoClip : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without the program dir_ stays null and clip_ empty; SetUp checks for the tool before it
        // looks at the clip.
        if (!varelto::program_available("ffmpeg")) return;
        dir_ = new ScratchDir;
        clip_ = dir_->file("clip.mp4");
        // 12 s at 30 frames per second, 160 x 120, MPEG-4 part 2 in MP4.
        const int rc = varelto::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                             "testsrc=duration=12:size=160x120:rate=30", "-c:v", "mpeg4", "-q:v",
                                             "5", "-pix_fmt", "yuv420p", clip_},
                                            nullptr, nullptr, nullptr, {});
        // The empty path is the failure mark that SetUp turns into a failed assertion for each
        // test.
        if (rc != 0) clip_.clear();
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        VARELTO_REQUIRE_TOOL("ffmpeg");
        ASSERT_FALSE(clip_.empty()) << "ffmpeg could not make the test clip";
    }
    static inline ScratchDir *dir_ = nullptr;
    static inline std::string clip_;
};

TEST_F(VideoClip, Information)
{
    int w = 0, h = 0;
    double duration = 0;
    ASSERT_EQ(get_video_info(clip_.c_str(), &w, &h, &duration), 1);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 120);
    // The tolerance of 0.05 s is one and a half frames at 30 frames per second.
    EXPECT_NEAR(duration, 12.0, 0.05);
    EXPECT_EQ(get_video_info(dir_->file("none.mp4").c_str(), &w, &h, &duration), 0);
    const std::string text = dir_->file("text.mp4");
    FILE *f = std::fopen(text.c_str(), "w");
    std::fputs("not a video", f);
    std::fclose(f);
    EXPECT_EQ(get_video_info(text.c_str(), &w, &h, &duration), 0);
}

TEST_F(VideoClip, CapturesFramesByTimeStep)
{
    Context ctx;
    ScratchDir out;
    const fs::path folder = out.path() / "frames";
    Progress progress;
    // Both ends of the range count: 0, 2, 4, 6, 8 and 10 s make six captures.
    vexa_cut_video(ctx.get(), clip_.c_str(), folder.c_str(), 0.0, 10.0, 2.0);
    EXPECT_EQ(files_in(folder), (std::set<std::string>{"00000.000.jpg", "00002.000.jpg", "00004.000.jpg",
                                                        "00006.000.jpg", "00008.000.jpg", "00010.000.jpg"}));
    EXPECT_EQ(Progress::begins, 1);
    EXPECT_EQ(Progress::total, 6);
    EXPECT_EQ(Progress::steps, 5);  // the last capture ends the progress
    Mat frame{};
    ASSERT_EQ(vexa_load_image(&frame, (folder / "00004.000.jpg").c_str()), 1);
    EXPECT_EQ(frame.width, 160);
    EXPECT_EQ(frame.height, 120);
    EXPECT_EQ(frame.channels, 3);
    vexa_free_image(&frame);

    // A step that falls between frames takes the first frame at or after
    // each time; the names are the frames' own times.
    const fs::path odd = out.path() / "odd";
    // Each next time counts from the frame just taken. 0.51 s gives frame 16 (0.533), 0.533 + 0.55
    // = 1.083 gives frame 33 (1.100), and 1.650 gives frame 50 (1.667); 2.217 is past the end at
    // 1.7.
    vexa_cut_video(ctx.get(), clip_.c_str(), odd.c_str(), 0.51, 1.7, 0.55);
    EXPECT_EQ(files_in(odd), (std::set<std::string>{"00000.533.jpg", "00001.100.jpg", "00001.667.jpg"}));
}

TEST_F(VideoClip, DegenerateRequestsDoNothing)
{
    Context ctx;
    ScratchDir out;
    Progress progress;
    // Neither step moves the time forward, so a capture loop could not reach its end with them.
    for (double step : {0.0, -1.0}) {
        const fs::path folder = out.path() / ("step" + std::to_string(int(step)));
        vexa_cut_video(ctx.get(), clip_.c_str(), folder.c_str(), 0.0, 4.0, step);
        EXPECT_TRUE(files_in(folder).empty());
    }
    vexa_cut_video(ctx.get(), clip_.c_str(), (out.path() / "back").c_str(), 5.0, 4.0, 1.0);
    EXPECT_TRUE(files_in(out.path() / "back").empty());
    vexa_cut_video(ctx.get(), out.file("none.mp4").c_str(), (out.path() / "none").c_str(), 0.0, 4.0, 1.0);
    EXPECT_TRUE(files_in(out.path() / "none").empty());
    // Covers all four requests above: a refused one must not even announce progress.
    EXPECT_EQ(Progress::begins, 0);
}

}  // namespace
