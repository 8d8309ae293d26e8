/*
 * Checks which path each getter returns for a project and which folders it makes on disk in doing
 * so. The tests write ctx->path and ctx->edition straight into a context and save no project, so a
 * folder that appears was made either by the test's own create_directories or by a getter. A
 * refusal shows as an empty buffer, and for overlong names also as a line on stderr.
 */
#include "vexa/store.h"

#include "core/testing/store_fixture.h"
#include "test_support.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using varelto::test::Context;
using varelto::test::ScratchDir;

std::string dat_path(vexa_t *ctx, int kind)
{
    char buf[VEXA_DAT_PATH_MAX];
    // With an x in each byte the buffer holds no terminator until the getter writes one, so an
    // empty result is the getter's own doing.
    std::memset(buf, 'x', sizeof buf);
    vexa_get_dat_path(ctx, kind, buf);
    return buf;
}

// layout1 is expected for edition 1 and layout2 for edition 2. A trailing slash marks a folder;
// track, geo, dsm, dem, sdom and dom stay single files in both.
struct KindCase {
    int kind;
    const char *layout1;
    const char *layout2;
};

const KindCase kKindTable[] = {
    {0, "feat.qvb", "feat/"},       {1, "mat.qvb", "mat/"},         {2, "track.qvb", "track.qvb"},
    {3, "depth.qvb", "depth/"},     {4, "fdepth.qvb", "fdepth/"},   {5, "dense.qvb", "dense/"},
    {6, "tin.qvb", "tin/"},         {7, "tex.qvb", "tex/"},         {8, "geo.qvb", "geo.qvb"},
    {9, "dsm.qvb", "dsm.qvb"},      {10, "dem.qvb", "dem.qvb"},     {11, "sdom.qvb", "sdom.qvb"},
    {12, "dom.qvb", "dom.qvb"},     {13, "contour.qvb", "contour/"}, {14, "feature.qvb", "feature/"},
};

TEST(DataPaths, EveryKindInBothLayouts)
{
    ScratchDir dir;
    fs::create_directories(dir.path() / "w");
    Context ctx;
    // The second dot shows that just the last extension is cut: site.b.qva gives the folder
    // site.b.
    const std::string project = (dir.path() / "w" / "site.b.qva").string();
    std::snprintf(ctx->path, sizeof ctx->path, "%s", project.c_str());
    const std::string folder = (dir.path() / "w" / "site.b").string() + "/";

    // The order matters: edition 1 makes the project folder, without which edition 2 could not
    // make feat/ inside it.
    for (int edition : {1, 2}) {
        ctx->edition = edition;
        for (const KindCase &c : kKindTable) {
            SCOPED_TRACE(testing::Message() << "edition " << edition << " kind " << c.kind);
            EXPECT_EQ(dat_path(ctx.get(), c.kind), folder + (edition == 1 ? c.layout1 : c.layout2));
        }
        EXPECT_EQ(dat_path(ctx.get(), 15), "");
        EXPECT_EQ(dat_path(ctx.get(), -1), "");
    }
    // Layout 1 made the project folder; layout 2 then made each kind's folder.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_directory(folder + "feat"));
    EXPECT_TRUE(fs::is_directory(folder + "contour"));
    EXPECT_FALSE(fs::exists(folder + "track"));
}

TEST(DataPaths, OnlyOneFolderLevelIsCreated)
{
    ScratchDir dir;
    Context ctx;
    std::snprintf(ctx->path, sizeof ctx->path, "%s", (dir.path() / "site.qva").string().c_str());
    ctx->edition = 2;
    EXPECT_EQ(dat_path(ctx.get(), 0), (dir.path() / "site" / "feat").string() + "/");
    EXPECT_FALSE(fs::exists(dir.path() / "site")) << "the project folder comes from the project writer";
}

TEST(DataPaths, NoProjectGivesNoPathAndCreatesNothing)
{
    Context ctx;
    char buf[VEXA_DAT_PATH_MAX] = "stale";
    vexa_get_dat_path(ctx.get(), 0, buf);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "stale");
    vexa_get_report_path(ctx.get(), buf);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "stale");
    get_log_path(ctx.get(), buf);
    EXPECT_STREQ(buf, "");
    vexa_get_dat_path(nullptr, 0, buf);
    EXPECT_STREQ(buf, "");
}

TEST(DataPaths, OverlongProjectNameIsRefused)
{
    ScratchDir dir;
    Context ctx;
    // 59 + 4 = 63 bytes is the longest file name accepted; the q put in front below makes 64.
    const std::string name63 = std::string(59, 'p') + ".qva";
    std::snprintf(ctx->path, sizeof ctx->path, "%s", (dir.path() / name63).string().c_str());
    EXPECT_EQ(dat_path(ctx.get(), 2), (dir.path() / std::string(59, 'p')).string() + "/track.qvb");
    std::snprintf(ctx->path, sizeof ctx->path, "%s", (dir.path() / ("q" + name63)).string().c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(dat_path(ctx.get(), 2), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("project file name longer than 63 bytes"),
              std::string::npos);

    // A result that would not fit a 1024-byte buffer is refused, not cut.
    const std::string deep = "/" + std::string(1006, 'd') + "/site.qva";
    // The folder takes 1 + 1006 + 5 = 1012 bytes. /track.qvb adds 10 for 1022, which fits with its
    // terminator; /contour.qvb adds 12 for 1024, one more than the 1023 allowed.
    std::snprintf(ctx->path, sizeof ctx->path, "%s", deep.c_str());
    EXPECT_EQ(dat_path(ctx.get(), 2), "/" + std::string(1006, 'd') + "/site/track.qvb");
    testing::internal::CaptureStderr();
    EXPECT_EQ(dat_path(ctx.get(), 13), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("path longer than 1023 bytes"), std::string::npos);
}

TEST(DataPaths, PhotoSideFilesReportAndLog)
{
    ScratchDir dir;
    Context ctx;
    std::snprintf(ctx->path, sizeof ctx->path, "%s", (dir.path() / "site.qva").string().c_str());
    const std::string folder = (dir.path() / "site").string();
    fs::create_directories(folder);
    // Six photos go first so that the tested one gets id 7, which cannot be confused with the 0001
    // in its file name.
    for (int i = 0; i < 6; ++i) ctx.add_photo("/data/x.jpg");
    const int id = ctx.add_photo("/mnt/img/DJI_0001.JPG");
    ASSERT_EQ(id, 7);

    char buf[VEXA_DAT_PATH_MAX];
    vexa_get_slt_path(ctx.get(), id, buf);
    EXPECT_EQ(std::string(buf), folder + "/thumb/7.jpg");
    EXPECT_FALSE(fs::exists(folder + "/thumb")) << "the thumbnail path creates nothing";
    vexa_get_crt_path(ctx.get(), id, buf);
    EXPECT_EQ(std::string(buf), folder + "/undist/7.tif");
    EXPECT_TRUE(fs::is_directory(folder + "/undist"));

    // Without pathuseid the side files take the image's stem in place of the id, and .JPG still
    // gives way to .jpg or .tif.
    ctx->pathuseid = 0;
    vexa_get_slt_path(ctx.get(), id, buf);
    EXPECT_EQ(std::string(buf), folder + "/thumb/DJI_0001.jpg");
    vexa_get_crt_path(ctx.get(), id, buf);
    EXPECT_EQ(std::string(buf), folder + "/undist/DJI_0001.tif");
    vexa_get_slt_path(ctx.get(), 99, buf);
    EXPECT_STREQ(buf, "");

    vexa_get_report_path(ctx.get(), buf);
    EXPECT_EQ(std::string(buf), folder + "/report/report.html");
    EXPECT_TRUE(fs::is_directory(folder + "/report"));
    get_log_path(ctx.get(), buf);
    EXPECT_EQ(std::string(buf), folder + "/site.log");

    // An image name beyond the 63-byte limit gives no side-file path.
    const int long_id = ctx.add_photo(("/img/" + std::string(61, 'i') + ".jpg").c_str());
    // 61 + 4 = 65 bytes is over the limit.
    testing::internal::CaptureStderr();
    vexa_get_slt_path(ctx.get(), long_id, buf);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(buf, "");
}

}  // namespace
