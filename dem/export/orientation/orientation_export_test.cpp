/*
 * Runs the orientation exporters on a small project built in memory and compares the files they
 * write with numbers known from that project. OrientationScene fills a fresh store with cameras,
 * photos and tie points, and CacheScene adds real image files for the undistortion tests. The
 * BlocksExchange document is read back through an XML checker and parser, the text formats line by
 * line. Output goes to scratch folders, so the tests share no files or store state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/store_fixture.h"
#include "dem.h"
#include "export/orientation/orientation_records.h"
#include "testing/orientation_judges.h"
#include "vexa/cameras.h"
#include "vexa/geometry.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;
using test::blocks_exchange_summary;
using test::summary_records;
using test::xmllint_check;

// A file that cannot be opened gives no lines, so a missing output shows up in the size or content
// checks.
std::vector<std::string> file_lines(const std::string &file)
{
    std::ifstream in(file);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Two cameras (the second without photos), three photos of the first (two
// oriented, one only with its position record), and three tie points of
// which only the first is handed on (the second has two observations, the
// third no coordinates).
struct OrientationScene {
    varelto::test::Context context;
    // Initialised from context, so the order of these two members matters.
    vexa_t *ctx = context.get();
    explicit OrientationScene(const char *camera_name = "A&B <1>")
    {
        std::snprintf(ctx->path, sizeof ctx->path, "/data/site/R&D <north>.qva");
        std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "+proj=utm +zone=32 +datum=WGS84 <&>");
        // Cameras go in before the photos, which name the first one by its id 1.
        add_camera(camera_name);
        add_camera("../x");
        const double poses[3][6] = {{100, 200, 300, 0.01, -0.02, 0.3}, {110, 205, 301, -0.015, 0.025, 3.0},
                                    {120, 210, 302, 0.0, 0.0, -1.2}};
        for (int i = 0; i < 3; ++i) {
            pht_t p{};
            std::snprintf(p.path, sizeof p.path, "/photos/flight %d/IMG_%d.JPG", i, i + 1);
            p.width = 800, p.height = 600, p.icam = 1;
            // The third photo gets its numbers in the position record and a scale of 0, which
            // marks it as not oriented. Exports that accept position records can therefore be told
            // apart from those that do not.
            exori_t &e = i < 2 ? p.ori : p.pos;
            e.xs = poses[i][0], e.ys = poses[i][1], e.zs = poses[i][2];
            e.phi = poses[i][3], e.omega = poses[i][4], e.kapa = poses[i][5];
            p.scale = i < 2 ? 1 : 0;
            vexa_insert_pht(ctx, &p);
        }
        // The lists are photo ids. Point a has three observations and coordinates, b has only two
        // observations, and c has three but its coord flag is cleared below.
        const int a = context.add_point({1, 2, 3}), b = context.add_point({1, 2}), c = context.add_point({1, 2, 3});
        const double uv[3][2] = {{10.25, 20.5}, {400.125, 299.875}, {799.5, 0.25}};
        for (int id : {a, b, c}) {
            wpt_t *w = vexa_get_wpt(ctx, id);
            // Point 1 gets x = 1001.123456, which reads 1001.1235 with four decimals and in full
            // with six, so the precision of each format shows.
            w->x = 1000.123456 + id, w->y = 2000.5, w->z = 50.25;
            w->coord = id != c;
            for (int k = 0; k < w->nxpt; ++k) w->xpt[k].u = uv[k][0], w->xpt[k].v = uv[k][1];
        }
        vexa_update_vis(ctx);
    }
    void add_camera(const char *name)
    {
        cam_t cam{};
        std::snprintf(cam.name, sizeof cam.name, "%s", name);
        // The two focal lengths differ on purpose: their mean 1001 times the pixel size 0.004
        // gives 4.004 mm, which neither 1000 nor 1002 would.
        cam.calib = {800, 600, 1000.0, 1002.0, 0.004, 1.5, -2.5, 0.001, -0.002, -0.1, 0.05, -0.01, 0, 0};
        cam.nominal = cam.calib;
        vexa_insert_cam_direct(ctx, &cam);
    }
};

TEST(BlocksExchangeExport, WellFormedWithEscapedNamesAndOnlyHandedOnRecords)
{
    varelto::test::ScratchDir dir;
    // Without usepos only the two oriented photos are written and there is no reference system;
    // with it the third photo comes in through its position record and the definition is required.
    for (int usepos : {0, 1}) {
        SCOPED_TRACE(usepos);
        OrientationScene s;
        s.ctx->poscfg.usepos = usepos;
        const std::string xml = dir.file("block" + std::to_string(usepos) + ".xml");
        ASSERT_EQ(vexa_export_blocks_exchange(s.ctx, xml.c_str()), 1);
        const auto lint = xmllint_check(xml);
        EXPECT_TRUE(lint.ok && lint.out.empty()) << lint.out;
        const auto read = blocks_exchange_summary(xml, dir.path().string());
        ASSERT_TRUE(read.ok) << read.out;

        const auto srs = summary_records(read.out, "srs");
        const auto block = summary_records(read.out, "block");
        ASSERT_EQ(block.size(), 1u);
        EXPECT_EQ(block[0][2], "R&D <north>.qva");
        if (usepos) {
            ASSERT_EQ(srs.size(), 1u);
            EXPECT_EQ(srs[0][2], "+proj=utm +zone=32 +datum=WGS84 <&>");
            EXPECT_EQ(block[0][1], "0");
        } else {
            EXPECT_TRUE(srs.empty());
            // The summary prints "-" where the block carries no reference system id.
            EXPECT_EQ(block[0][1], "-");
        }
        const auto groups = summary_records(read.out, "group");
        ASSERT_EQ(groups.size(), 2u);
        EXPECT_EQ(groups[0][8], "A&B <1>");
        EXPECT_EQ(groups[0][7], usepos ? "3" : "2");
        EXPECT_EQ(groups[1][8], "../x");
        EXPECT_EQ(groups[1][7], "0");  // a camera without photos keeps its group
        EXPECT_NEAR(std::stod(groups[0][3]), 4.004, 1e-12);        // (fx + fy) / 2 * px mm
        EXPECT_NEAR(std::stod(groups[0][5]), 400 + 1.5, 1e-12);    // width / 2 + cx
        EXPECT_NEAR(std::stod(groups[0][6]), 300 + 2.5, 1e-12);    // height / 2 - cy

        const auto photos = summary_records(read.out, "photo");
        ASSERT_EQ(photos.size(), usepos ? 3u : 2u);
        for (const auto &p : photos) {
            const pht_t *ph = vexa_get_pht(s.ctx, std::stoi(p[1]));
            ASSERT_NE(ph, nullptr);
            // The same choice as the export has to make: the adjusted pose when the photo has a
            // scale, otherwise the position record.
            const exori_t &e = ph->scale ? ph->ori : ph->pos;
            EXPECT_EQ(p[14], ph->path);
            EXPECT_NEAR(std::stod(p[2]), e.xs, 5e-5);
            EXPECT_NEAR(std::stod(p[4]), e.zs, 5e-5);
            double R[9];
            direction_cos(e.phi, e.omega, e.kapa, R);
            // M = diag(1, -1, -1) * R^T: M_ij = sign_i * R_ji.
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(std::stod(p[5 + 3 * i + j]), (i == 0 ? 1 : -1) * R[3 * j + i], 1e-15) << i << j;
        }
        const auto ties = summary_records(read.out, "tie");
        ASSERT_EQ(ties.size(), 1u);  // two observations and no coordinates are left out
        EXPECT_EQ(ties[0][4], "3");
        // 1001.123456 rounded to four decimals, compared as text so that the number of digits is
        // checked too.
        EXPECT_EQ(ties[0][1], "1001.1235");
    }
}

TEST(BundleExport, HeaderCountsThePhotoLinesInDegrees)
{
    varelto::test::ScratchDir dir;
    OrientationScene s;
    s.ctx->poscfg.usepos = 1;  // the photo with only a position record is not written
    const std::string out = dir.file("bundle.txt");
    ASSERT_EQ(vexa_export_bundle(s.ctx, out.c_str()), 1);
    const auto lines = file_lines(out);
    // Two header lines, two oriented photos and the closing blank line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "# Cameras (2)");
    EXPECT_EQ(lines[1], "# PhotoID, X, Y, Z, Phi, Omega, Kappa");
    // The angles 0.01, -0.02 and 0.3 radians times 57.29578 give 0.572958, -1.145916 and
    // 17.188734. The name is only the last part of the path, although the folder contains a space.
    EXPECT_EQ(lines[2], "IMG_1.JPG\t100.000000\t200.000000\t300.000000\t0.572958\t-1.145916\t17.188734");
    EXPECT_EQ(lines[3].substr(0, 10), "IMG_2.JPG\t");
    EXPECT_EQ(lines[4], "");
    // The folder does not exist, so the temporary file cannot be opened and the export reports 0.
    EXPECT_EQ(vexa_export_bundle(s.ctx, dir.file("missing/b.txt").c_str()), 0);
}

TEST(PatbExport, OrientationAdjustmentAndImageCoordinateFiles)
{
    varelto::test::ScratchDir dir;
    OrientationScene s;
    const std::string out = dir.file("set");
    ASSERT_EQ(vexa_export_patb(s.ctx, out.c_str()), 1);
    EXPECT_TRUE(fs::is_directory(dir.path() / "undist"));  // images that do not load are skipped
    // Camera files: the name made one safe component inside the folder.
    EXPECT_TRUE(fs::exists(out + ".A&B _1_.sbacmr"));
    EXPECT_TRUE(fs::exists(out + "..._x.sbacmr"));
    EXPECT_FALSE(fs::exists(dir.path() / "x.sbacmr"));

    const auto ori = file_lines(out + ".ori");
    ASSERT_EQ(ori.size(), 6u);  // two oriented photos, three lines each
    EXPECT_EQ(ori[0], "1\t0.000000\t100.000000\t200.000000\t300.000000");
    double R[9];
    direction_cos(0.01, -0.02, 0.3, R);
    double e[9];
    // The nine elements are split five and four over two lines and, read in sequence, must equal R
    // row by row.
    ASSERT_EQ(std::sscanf(ori[1].c_str(), "%lf %lf %lf %lf %lf", e, e + 1, e + 2, e + 3, e + 4), 5);
    ASSERT_EQ(std::sscanf(ori[2].c_str(), "%lf %lf %lf %lf", e + 5, e + 6, e + 7, e + 8), 4);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(e[k], R[k], 1e-12) << k;

    // The one handed-on point; photo 3 is not oriented and does not count.
    EXPECT_EQ(file_lines(out + ".adj"), std::vector<std::string>{"1\t1001.123456\t2000.500000\t50.250000\t2"});

    const auto im = file_lines(out + ".im");
    // Each block opens with the photo id and the focal length, 4.004 mm as 4004 micrometres. In
    // photo 2 the offsets are 400.125 - 400 and 300 - 299.875, both 0.125 pixels or 0.5
    // micrometres. The camera's principal point offsets 1.5 and -2.5 do not enter.
    const std::vector<std::string> want = {
        "1\t4004.000\t0",
        "1\t-1559.000\t1118.000\t0",  // (10.25 - 400) * 4, (300 - 20.5) * 4 micrometres
        "-99",
        "2\t4004.000\t0",
        "1\t0.500\t0.500\t0",
        "-99",
    };
    EXPECT_EQ(im, want);
}

// The exporters do not create the folder of the path they are given; they return 0 instead.
TEST(PatbExport, RefusesAnOutputFolderThatDoesNotExist)
{
    varelto::test::ScratchDir dir;
    OrientationScene s;
    EXPECT_EQ(vexa_export_patb(s.ctx, dir.file("none/set").c_str()), 0);
    EXPECT_EQ(vexa_export_blocks_exchange(s.ctx, dir.file("none/b.xml").c_str()), 0);
}

TEST(OrientationNames, SafeFileComponents)
{
    // Separators, colons and control characters become underscores. A name of only dots would
    // still mean a folder, so its first dot is replaced as well, and an empty name becomes "_".
    // Once its slash is gone, "../x" may keep its dots.
    const std::pair<const char *, const char *> cases[] = {
        {"../x", ".._x"}, {"..", "_."}, {".", "_"}, {"", "_"}, {"a/b\\c:d", "a_b_c_d"}, {"t\ta\nb", "t_a_b"},
        {"Camera 1", "Camera 1"},
    };
    for (const auto &[in, want] : cases) EXPECT_EQ(safe_file_component(in), want) << in;
    // The control character 1 is dropped and not escaped, because XML 1.0 does not allow it even
    // as a character reference.
    EXPECT_EQ(xml_escaped("a&b<c>\"d'\x01"), "a&amp;b&lt;c&gt;&quot;d&apos;");
}

// A photo of 64 x 48 pixels on disk, the cache of undistorted images, and
// the times of its files.
struct CacheScene : OrientationScene {
    varelto::test::ScratchDir dir;
    CacheScene()
    {
        Mat img;
        vexa_init_image(&img);
        vexa_reset_image(&img, 64, 48, 3, 1);
        // A pattern that varies from byte to byte, wrapping at 256, instead of a uniform picture.
        for (int i = 0; i < img.size; ++i) img.data[i] = uint8_t(i * 7);
        for (int i = 0; i < ctx->npht; ++i) {
            pht_t &p = ctx->pht[i];
            const std::string file = dir.file("photo" + std::to_string(p.id) + ".png");
            EXPECT_EQ(vexa_save_image(&img, file.c_str()), 1);
            // Replaces the invented paths of the base scene, whose images do not load, with files
            // that exist. The photo size must follow the new picture.
            std::snprintf(p.path, sizeof p.path, "%s", file.c_str());
            p.width = 64, p.height = 48;
        }
        vexa_free_image(&img);
        cam_t *cam = vexa_get_cam(ctx, 1);
        // The calibration has to describe the same 64 x 48 picture; the base scene set it up for
        // 800 x 600.
        cam->calib.width = 64, cam->calib.height = 48, cam->calib.fx = cam->calib.fy = 60;
        cam->calib.cx = cam->calib.cy = 0;
    }
    fs::path image(int id) const { return dir.path() / "undist" / (std::to_string(id) + ".tif"); }
    // Puts every image's time an hour back, so that a rewrite shows.
    void age_images()
    {
        // Setting the time of a missing file throws, so this may be called only while all three
        // images exist: after an export and before one is removed.
        for (int id = 1; id <= 3; ++id)
            fs::last_write_time(image(id), fs::last_write_time(image(id)) - std::chrono::hours(1));
    }
    bool rewritten(int id) const
    {
        // Half an hour lies between a fresh file and one aged by an hour, so neither the duration
        // of the test nor coarse file times can change the answer.
        return fs::file_time_type::clock::now() - fs::last_write_time(image(id)) < std::chrono::minutes(30);
    }
};

TEST(PatbExport, UndistortedImagesAreKeptUntilMissingOrTheCalibrationChanges)
{
    CacheScene s;
    const std::string out = s.dir.file("set");
    ASSERT_EQ(vexa_export_patb(s.ctx, out.c_str()), 1);
    // Photo 3 is included although it has no orientation: the undistorted image is expected for it
    // too.
    for (int id = 1; id <= 3; ++id) {
        ASSERT_TRUE(fs::exists(s.image(id))) << id;
        Mat back;
        vexa_init_image(&back);
        ASSERT_EQ(vexa_load_image(&back, s.image(id).c_str()), 1);
        EXPECT_EQ(back.width, 64);
        EXPECT_EQ(back.height, 48);
        vexa_free_image(&back);
    }
    // The temporary name of an image must be gone once the image is in place.
    EXPECT_FALSE(fs::exists(s.dir.path() / "undist" / "1.part.tif"));

    s.age_images();
    // Removed after the ageing, which needs the file. Image 2 must then come back new while 1 and
    // 3 keep their old times.
    fs::remove(s.image(2));
    ASSERT_EQ(vexa_export_patb(s.ctx, out.c_str()), 1);
    EXPECT_FALSE(s.rewritten(1));
    EXPECT_TRUE(s.rewritten(2));
    EXPECT_FALSE(s.rewritten(3));

    // Image 2 is fresh from the previous export and has to be aged again, or it would count as
    // rewritten in any case.
    s.age_images();
    // The three photos share camera 1, so a change of one coefficient makes all their images out
    // of date.
    vexa_get_cam(s.ctx, 1)->calib.k1 = -0.2;
    ASSERT_EQ(vexa_export_patb(s.ctx, out.c_str()), 1);
    for (int id = 1; id <= 3; ++id) EXPECT_TRUE(s.rewritten(id)) << id;
}

}  // namespace
}  // namespace varelto::dem
