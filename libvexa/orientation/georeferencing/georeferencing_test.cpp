// POS files, control files and point lists, footprints and the tie-point
// rows written for loaded control points.

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/project_fixture.h"
#include "core/testing/project_test_util.h"
#include "footprints.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/coordinates.h"
#include "vexa/orientation.h"

namespace {

using varelto::test::Context;
using varelto::test::Project;
using varelto::test::ScratchDir;

// Binary mode keeps carriage returns and NUL bytes as given. The stream is a temporary, so the
// file is flushed and closed before the path is returned.
std::string write_text(const ScratchDir &dir, const std::string &name, const std::string &text)
{
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Each case loads a one-line POS file into a new context with three similarly named photos, then
// checks all three raw records and the settings. The end of the test covers a missing file and a
// line that is too long.
TEST(PosFile, NamesNumbersModesAndByteOrderMarks)
{
    ScratchDir dir;
    struct Case {
        const char *what;
        const char *text;
        int mode;
        int photo;  // 1-based photo that receives the record, 0: none
        double xs, ys, zs, phi;
    };
    // Photos: 1 the exact name, 2 a longer name, 3 the name with a digit more.
    const Case cases[] = {
        {"name, mode 0", "IMG_0001 30.123 114.456 80.5\n", 0, 1, 30.123, 114.456, 80.5, 0},
        {"lower case name", "img_0001 30.123 114.456 80.5", 0, 1, 30.123, 114.456, 80.5, 0},
        {"mode 3 swaps", "IMG_0001 30.123 114.456 80.5\n", 3, 1, 114.456, 30.123, 80.5, 0},
        {"mode 1 swaps", "IMG_0001 30.123 114.456 80.5\n", 1, 1, 114.456, 30.123, 80.5, 0},
        {"number addresses the array", "3\t1\t2\t3\t4\t5\t6\n", 2, 3, 1, 2, 3, 4},
        {"mixed separators", "IMG_0001;1,2 3\n", 0, 1, 1, 2, 3, 0},
        {"UTF-8 mark", "\xEF\xBB\xBFIMG_0001 1 2 3\n", 0, 1, 1, 2, 3, 0},
        {"UTF-16 mark bytes", "\xFF\xFEIMG_0001 1 2 3\n", 0, 1, 1, 2, 3, 0},
        {"too few tokens", "IMG_0001 1 2\n", 0, 0, 0, 0, 0, 0},
        {"number not scanning", "IMG_0001 1 x 3\n", 0, 0, 0, 0, 0, 0},
        {"photo 0", "0 1 2 3\n", 0, 0, 0, 0, 0, 0},
        {"no such photo", "IMG_0002 1 2 3\n", 0, 0, 0, 0, 0, 0},
    };
    // A context per case keeps the records and settings of one load from hiding a failure in the
    // next.
    for (const Case &c : cases) {
        Context ctx;
        // In this path the name follows an X instead of a separator; in the next one it is
        // followed by the digit 2 instead of a dot.
        ctx.add_photo("D:\\data\\XIMG_0001.JPG");
        ctx.add_photo("D:\\data\\IMG_00012.JPG");
        ctx.add_photo("D:\\data\\IMG_0001.JPG");
        const std::string path = write_text(dir, "pos.txt", c.text);
        // A value that no mode in the table produces, so a possys left alone can be told from one
        // that was written.
        ctx->poscfg.possys = 7;
        testing::internal::CaptureStderr();
        ASSERT_EQ(vexa_load_pos(ctx.get(), path.c_str(), 0, c.mode, 0, 0), c.photo ? 1 : 0) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.photo == 0) {
            // A file naming no photo changes no setting.
            EXPECT_NE(err.find("pos.txt line 1: no line names a photo"), std::string::npos) << err;
            EXPECT_EQ(ctx->poscfg.usepos, 0) << c.what;
            EXPECT_EQ(ctx->poscfg.possys, 7) << c.what;
            // A newly made context supplies the default to compare with, so the test does not
            // repeat its value.
            EXPECT_EQ(ctx->sbacfg.gpsh, Context()->sbacfg.gpsh);
            continue;
        }
        // IMG_0001 names only the third photo: the others fail the
        // separator or the end-of-name rule.
        const int target = c.photo == 1 ? 3 : c.photo;
        // Looking at the other photos too catches a record that lands on a second photo or on the
        // wrong one.
        for (int id = 1; id <= 3; ++id) {
            const exori_t &raw = vexa_get_pht(ctx.get(), id)->raw;
            if (id == target) {
                EXPECT_EQ(raw.xs, c.xs) << c.what;
                EXPECT_EQ(raw.ys, c.ys) << c.what;
                EXPECT_EQ(raw.zs, c.zs) << c.what;
                EXPECT_EQ(raw.phi, c.phi) << c.what;
            } else {
                EXPECT_EQ(raw.xs, 0) << c.what << " photo " << id;
            }
        }
        EXPECT_EQ(ctx->poscfg.usepos, 1);
        // Modes 0 and 1 give possys 0, modes 2 and 3 give 1; the odd modes also swap the first two
        // coordinates.
        EXPECT_EQ(ctx->poscfg.possys, c.mode / 2) << c.what;
        // This is the value for class 0, the third-from-last group of settings being chosen by the
        // cls argument and not by the file.
        EXPECT_EQ(ctx->sbacfg.gpsh, 2.0);
    }

    Context ctx;
    // A file that cannot be opened returns before any setting is touched, so usepos stays 0.
    EXPECT_EQ(vexa_load_pos(ctx.get(), dir.file("absent.txt").c_str(), 1, 0, 0, 0), 0);
    EXPECT_EQ(ctx->poscfg.usepos, 0);
    // Without its length this line would be accepted: it has five tokens, of which the name and
    // three coordinates are read. The refusal therefore comes from the length check alone.
    const std::string long_line = write_text(dir, "long.txt", "IMG_0001 1 2 3 " + std::string(1100, '9') + "\n");
    ctx.add_photo("/x/IMG_0001.JPG");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_load_pos(ctx.get(), long_line.c_str(), 1, 0, 0, 0), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("long.txt line 1"), std::string::npos);
    // The photo named by the line exists, so a zero here shows that the long line was not applied
    // in part.
    EXPECT_EQ(vexa_get_pht(ctx.get(), 1)->raw.xs, 0);
}

// First come files from which no usable row results, which must leave the settings alone; then a
// file with one good row among bad ones; finally vexa_cal_pos is run on records that hold a NaN.
TEST(PosFile, NonFiniteValuesAndFilesWithoutPositions)
{
    ScratchDir dir;
    // The length is passed explicitly because the text contains NUL bytes, at which the plain
    // constructor would stop.
    const std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const char *names[] = {"/d/IMG_1.JPG", "/d/IMG_2.JPG", "/d/IMG_3.JPG"};
    // Files that name no photo change nothing and say so.
    for (const std::string &text : {std::string(), std::string("Dear customer,\nyour order\n"), binary,
                                    std::string("IMG_1 nan 2 3\nIMG_2 1 inf 3\n")}) {
        Context ctx;
        for (const char *n : names) ctx.add_photo(n);
        const std::string path = write_text(dir, "pos.txt", text);
        testing::internal::CaptureStderr();
        // Class 1, mode 2 and the angles of 5 are passed so that settings applied in error would
        // show in the checks below.
        EXPECT_EQ(vexa_load_pos(ctx.get(), path.c_str(), 1, 2, 5, 5), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("vexa_load_pos: " + path + " line "), std::string::npos) << err;
        EXPECT_NE(err.find(": no line names a photo with its position; nothing changed\n"), std::string::npos) << err;
        EXPECT_EQ(ctx->poscfg.usepos, 0);
        EXPECT_EQ(ctx->poscfg.camdir, Context()->poscfg.camdir);
        EXPECT_EQ(ctx->sbacfg.gpsh, Context()->sbacfg.gpsh);
    }
    // Lines with values that are not finite are left out, counted in one line.
    Context ctx;
    for (const char *n : names) ctx.add_photo(n);
    const std::string path =
        write_text(dir, "pos.txt", "IMG_1 10 20 30\nIMG_2 nan 20 30\nIMG_3 11 21 31 1 -inf 3\n");
    testing::internal::CaptureStderr();
    // Photo 3 is dropped for its attitude: with seven tokens all six numbers are read, and one of
    // them is -inf. Mode 2 sets possys to 1, so vexa_cal_pos later needs no projection.
    ASSERT_EQ(vexa_load_pos(ctx.get(), path.c_str(), 1, 2, 0, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vexa_load_pos: " + path + ": 2 lines with values that are not finite were left out\n");
    EXPECT_EQ(ctx->pht[0].raw.xs, 10);
    EXPECT_EQ(ctx->pht[1].raw.xs, 0);
    EXPECT_EQ(ctx->pht[2].raw.xs, 0);

    // No value that is not finite reaches a POS exterior: a raw record that
    // holds one (set behind the reader's back) keeps the photo's previous one,
    // and so does its neighbour, whose kappa would come from it.
    ctx->pht[1].raw.xs = 40;
    // The same y as photo 1 makes the flight direction from photo 1 exactly east: atan2(0, 30) =
    // 0, and camdir was loaded as 0.
    ctx->pht[1].raw.ys = 20;
    ctx->pht[2].raw.xs = NAN;
    // A recognisable earlier value, so that keeping the old exterior differs from resetting it to
    // zero.
    ctx->pht[2].pos.xs = 7;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vexa_cal_pos(ctx.get()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vexa_cal_pos: 2 photos keep their previous position: their values are not finite\n");
    EXPECT_EQ(ctx->pht[0].pos.xs, 10);
    EXPECT_EQ(ctx->pht[0].pos.kapa, 0);  // towards photo 2, due east
    // Photo 2 has finite coordinates, but its kappa is taken towards photo 3, whose x is NaN. The
    // whole record is held back, so xs stays 0 and does not become 40.
    EXPECT_EQ(ctx->pht[1].pos.xs, 0);
    EXPECT_EQ(ctx->pht[2].pos.xs, 7);
    for (int i = 0; i < 3; ++i) {
        const exori_t &e = ctx->pht[i].pos;
        for (double v : {e.xs, e.ys, e.zs, e.phi, e.omega, e.kapa}) EXPECT_TRUE(std::isfinite(v)) << i;
    }
}

// Four photos on three sides of a square have positions but no angles, so kappa must come from the
// direction to the next photo. The second half checks that a failed projection setup leaves the
// exteriors unchanged.
TEST(CalPos, KappaFollowsTheFlightWithoutAttitudes)
{
    Context ctx;
    const double xy[4][2] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};  // east, north, west
    for (auto p : xy) {
        const int id = ctx.add_photo();
        pht_t *ph = vexa_get_pht(ctx.get(), id);
        ph->raw.xs = p[0];
        ph->raw.ys = p[1];
        ph->raw.zs = 100;
    }
    // With possys 1 the raw coordinates are copied as they are, without a projection.
    ctx->poscfg.possys = 1;
    // camdir is subtracted from the flight direction, so the expected kappas are -90, 0, 90 and 90
    // degrees.
    ctx->poscfg.camdir = 90;
    // Set to a nonzero value so that the reset to 0, done when a photo has no attitude, can be
    // seen.
    ctx->sbacfg.imu = 10;
    ASSERT_EQ(vexa_cal_pos(ctx.get()), 1);
    const double expected[4] = {0, 90, 180, 180};  // the last one flies on as it came
    for (int i = 0; i < 4; ++i) {
        const exori_t &pos = ctx->pht[i].pos;
        EXPECT_EQ(pos.xs, xy[i][0]);
        EXPECT_EQ(pos.zs, 100);
        // The remainder brings the difference into -180 to 180, so angles that differ by a full
        // turn count as equal.
        EXPECT_NEAR(std::remainder(pos.kapa * 180 / M_PI - (expected[i] - 90), 360), 0, 1e-9) << i;
    }
    EXPECT_EQ(ctx->sbacfg.imu, 0);

    // Geographic positions without a usable geoid: nothing changes.
    ScratchDir empty;
    // An empty folder offers no geoid file, and useegm below asks for one, so the projection setup
    // has to fail.
    vexa_set_data_folder(VEXA_DATA_GEOIDS, empty.path().c_str());
    ctx->poscfg.possys = 0;
    std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "+proj=utm +zone=32 +datum=WGS84");
    ctx->projcfg.useegm = 1;
    const exori_t before = ctx->pht[1].pos;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_cal_pos(ctx.get()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::memcmp(&before, &ctx->pht[1].pos, sizeof before), 0);
    // The call takes no context, so the folder would otherwise stay set for tests that run later.
    vexa_set_data_folder(VEXA_DATA_GEOIDS, nullptr);
}

// Loading and saving must reproduce the control file byte for byte, first with a small text
// written here and then with a file from the shared data.
TEST(ControlFile, RoundTripIsIdentical)
{
    ScratchDir dir;
    // The text already has the layout the writer uses, with six decimals for coordinates and three
    // for image positions. Any other spelling of the same numbers would fail the byte comparison.
    const std::string text =
        "GCP01\t2\t319966.585656\t5163375.890328\t745.103438\t2\n\t1\t524.407\t332.935\n\t2\t521.243\t487.899\n"
        "CHK01\t3\t320022.211300\t5163377.296200\t741.342600\t1\n\t3\t10.000\t-0.500\n"
        "H1\t1\t0.000000\t0.000000\t-12.345678\t0\n";
    const std::string src = write_text(dir, "in.ctrl", text);
    Project a(1, 3);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(vexa_load_ctrl(a.ctx.get(), src.c_str()), 1);
    ASSERT_EQ(a.ctx->nctrl, 3);
    // Each control point also becomes a track point, here of type 3, and its measurements are
    // attached to that point.
    EXPECT_EQ(a.ctx->nwpt, 3);
    EXPECT_EQ(a.ctx->wpt[0].type, 3);
    EXPECT_EQ(a.ctx->wpt[0].nxpt, 2);
    EXPECT_STREQ(a.ctx->ctrl[1].name, "CHK01");
    EXPECT_EQ(a.ctx->ctrl[1].type, 3);
    const std::string out = dir.file("out.ctrl");
    ASSERT_EQ(vexa_save_ctrl(a.ctx.get(), out.c_str()), 1);
    EXPECT_EQ(varelto::test::file_bytes(out), text);
    // The stored track file holds the new points with their measurements.
    auto db = a.data_file(a.dat_path(VEXA_DAT_TRACK));
    EXPECT_EQ(varelto::test::query_int(db.get(), "select count(*) from xpoint where iw=1"), 2);

    // The part above needs no shared data and is therefore placed before this requirement.
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const std::string gcp = (varelto::test::shared_data_dir() / "block-small" / "gcp.ctrl").string();
    Project b(1, 28);
    ASSERT_TRUE(b.ok);
    ASSERT_EQ(vexa_load_ctrl(b.ctx.get(), gcp.c_str()), 1);
    EXPECT_EQ(b.ctx->nctrl, 8);
    ASSERT_EQ(vexa_save_ctrl(b.ctx.get(), out.c_str()), 1);
    EXPECT_EQ(varelto::test::file_bytes(out), varelto::test::file_bytes(gcp));
}

// Names of 63 and 64 characters lie on either side of the limit. The other cases check that a
// refused file names the faulty line and leaves no points behind.
TEST(ControlFile, OverLongNamesAndLinesAreRefused)
{
    ScratchDir dir;
    const std::string name63(63, 'N'), name64(64, 'N');
    struct Case {
        const char *what;
        std::string text;
        int result;
        const char *says;
    };
    const Case cases[] = {
        {"63-character name", name63 + "\t2\t1\t2\t3\t0\n", 1, ""},
        {"64-character name", "A\t2\t1\t2\t3\t0\n" + name64 + "\t2\t1\t2\t3\t0\n", 0, "line 2"},
        {"over-long line", "A\t2\t1\t2\t3\t1\n\t1\t2\t3" + std::string(1030, ' ') + "\n", 0, "line 2"},
        {"measurement that does not scan", "A\t2\t1\t2\t3\t2\n\t1\t2\t3\nB\t2\t1\t2\t3\t0\n", 0, "line 3"},
        {"header that does not scan", "A\t2\t1\t2\t3\t0\nB\t2\tx\n", 0, "line 2"},
    };
    for (const Case &c : cases) {
        Project p(1, 2);
        ASSERT_TRUE(p.ok);
        const std::string path = write_text(dir, "f.ctrl", c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_load_ctrl(p.ctx.get(), path.c_str()), c.result) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.result == 0) {
            EXPECT_NE(err.find("f.ctrl " + std::string(c.says)), std::string::npos) << c.what << ": " << err;
            // Both arrays are checked because a control point and its track point are stored
            // separately.
            EXPECT_EQ(p.ctx->nwpt, 0) << c.what;
            EXPECT_EQ(p.ctx->nctrl, 0) << c.what;
        } else {
            EXPECT_EQ(p.ctx->nctrl, 1) << c.what;
        }
    }
}

// A project whose track file holds 300 tie points, opened again in a context
// that has not loaded them (as the program opens projects).
struct StoredTrack {
    StoredTrack()
    {
        // Each point is measured in two of the three photos, giving 600 measurements: i = 0 uses
        // photos 1 and 2, i = 2 uses photos 3 and 1.
        for (int i = 0; i < 300; ++i) project.ctx.add_point({1 + i % 3, 1 + (i + 1) % 3});
        // The points must be exported before the import can open them. The check for nwpt == 0
        // confirms that the second context really has not loaded them.
        ok = project.ok && vexa_export_wpt(project.ctx.get()) == 1 &&
             vexa_import(reopened.get(), project.path.c_str(), 0) > 0 && reopened->nwpt == 0;
    }
    // The track file is asked for again on each query, so the count reflects what is stored at
    // that moment.
    int64_t stored(const char *sql) { return varelto::test::query_int(project.data_file(track()).get(), sql); }
    std::string track() { return project.dat_path(VEXA_DAT_TRACK); }

    Project project{1, 3};
    Context reopened;
    // Fatal gtest assertions cannot be used in a constructor, so the outcome is kept here and each
    // test has to check it first.
    bool ok = false;
};

// The context holds no points in memory while the file holds 300, so numbering from memory would
// start at 1 and collide with stored rows. The new point must become 301 for both input formats.
TEST(ControlFile, NewPointsJoinTheStoredTrack)
{
    ScratchDir dir;
    const std::string ctrl = write_text(dir, "in.ctrl", "G1\t2\t1\t2\t3\t1\n\t2\t10.5\t20.5\n");
    const std::string list = write_text(dir, "in.txt", "P1 10 20 30\n");
    for (const std::string &path : {ctrl, list}) {
        StoredTrack t;
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(vexa_load_ctrl(t.reopened.get(), path.c_str()), 1) << path;
        EXPECT_EQ(t.stored("select count(*) from wpoint"), 301) << path;
        // The control file brings one measurement, making 601; the point list brings none.
        EXPECT_EQ(t.stored("select count(*) from xpoint"), path == ctrl ? 601 : 600);
        EXPECT_EQ(t.stored("select id from wpoint where type=3"), 301);
        ASSERT_EQ(t.reopened->nctrl, 1);
        // wid ties the control record to its track point, so it must carry the number given in the
        // file.
        EXPECT_EQ(t.reopened->ctrl[0].wid, 301);
    }
}

// Every case must be refused with a message naming the line, leaving both the context and the
// project folder as they were.
TEST(ControlFile, AFaultyFileChangesNothing)
{
    ScratchDir dir;
    const std::string binary("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // The extension in name matters: the .ctrl cases are read as control files and the .txt cases
    // as point lists, each with its own messages.
    struct Case {
        const char *what;
        const char *name;
        std::string text;
        const char *says;
    } cases[] = {
        {"0-byte control file", "a.ctrl", "", "line 1: no control point"},
        {"text as a control file", "b.ctrl", "Dear customer,\nyour order\n", "line 1: not a control point"},
        {"binary as a control file", "c.ctrl", binary, "line 1: not a control point"},
        {"unknown type", "d.ctrl", "G\t7\t1\t2\t3\t0\n", "line 1: unknown control type"},
        {"coordinate not finite", "e.ctrl", "G\t2\t1\tnan\t3\t0\n", "line 1: coordinates that are not finite"},
        {"infinite height", "f.ctrl", "G\t2\t1\t2\tinf\t0\n", "line 1: coordinates that are not finite"},
        {"unknown photo", "g.ctrl", "G\t2\t1\t2\t3\t2\n\t1\t5\t5\n\t4\t5\t5\n", "line 3: measurement of an unknown photo id"},
        {"position not finite", "h.ctrl", "G\t2\t1\t2\t3\t1\n\t1\t-nan\t5\n", "line 2: image position that is not finite"},
        {"cut inside the measurements", "i.ctrl", "G\t2\t1\t2\t3\t3\n\t1\t5\t5\n", "line 2: the file ends inside"},
        {"a huge measurement count", "j.ctrl", "G\t2\t1\t2\t3\t2147483647\n\t1\t5\t5\n", "line 2: the file ends inside"},
        {"0-byte point list", "a.txt", "", "line 1: no point"},
        {"text as a point list", "b.txt", "Dear customer,\nyour order\n", "line 2: no point"},
        {"binary as a point list", "c.txt", binary, "line 3: binary data"},
        {"point not finite", "d.txt", "P1 1 2 3\nP2 1 inf 3\n", "line 2: coordinates that are not finite"},
    };
    for (const Case &c : cases) {
        StoredTrack t;
        ASSERT_TRUE(t.ok);
        // Taken after the track is set up and before the load, so any difference found later comes
        // from the load.
        const auto files = varelto::test::folder_bytes(t.project.dir.path().string());
        // The input goes into a separate folder; inside the project it would itself change the
        // comparison.
        const std::string path = write_text(dir, c.name, c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_load_ctrl(t.reopened.get(), path.c_str()), 0) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("vexa_load_ctrl: " + path + " " + c.says), std::string::npos) << c.what << ": " << err;
        // Comparing inside EXPECT_TRUE keeps gtest from printing the contents of whole files on a
        // failure.
        EXPECT_TRUE(varelto::test::folder_bytes(t.project.dir.path().string()) == files) << c.what;
        EXPECT_EQ(t.reopened->nctrl, 0) << c.what;
        EXPECT_EQ(t.stored("select count(*) from wpoint"), 300) << c.what;
    }
}

// A list without measurements yields control of type 2. The line with two numbers is passed over,
// and P2 shows commas and semicolons accepted as separators.
TEST(ControlFile, PlainListsAreStoredAsPlaneAndHeightControl)
{
    ScratchDir dir;
    Project p(1, 2);
    ASSERT_TRUE(p.ok);
    // Upper-case .CTRL is not a control file.
    const std::string path = write_text(dir, "pts.CTRL", "P1 10 20 30 1 2 3\nshort 1 2\nP2,11;21 31\n");
    ASSERT_EQ(vexa_load_ctrl(p.ctx.get(), path.c_str()), 1);
    ASSERT_EQ(p.ctx->nctrl, 2);
    EXPECT_EQ(p.ctx->ctrl[1].type, 2);
    EXPECT_EQ(p.ctx->ctrl[1].z, 31);
    auto db = p.data_file(p.dat_path(VEXA_DAT_TRACK));
    // The type of the track row, 3, is a different field from the type of the control record, 2.
    EXPECT_EQ(varelto::test::query_int(db.get(), "select count(*) from wpoint where type=3"), 2);
}

// The first call stores what it can find; the second fails halfway and must take back what it had
// already inserted.
TEST(TrackRows, InsertWptsIsOneTransaction)
{
    Project p(1, 2);
    ASSERT_TRUE(p.ok);
    // Two measurements for a and one for b account for the three xpoint rows expected below.
    const int a = p.ctx.add_point({1, 2}), b = p.ctx.add_point({2});
    const int ids[] = {a, 999, b};
    EXPECT_EQ(vexa_save_insert_wpts(p.ctx.get(), 3, ids), 1);  // 999 names no point: skipped
    auto db = p.data_file(p.dat_path(VEXA_DAT_TRACK));
    EXPECT_EQ(varelto::test::query_int(db.get(), "select count(*) from wpoint"), 2);
    EXPECT_EQ(varelto::test::query_int(db.get(), "select count(*) from xpoint"), 3);

    // A duplicate id fails the call and nothing of it stays.
    const int c = p.ctx.add_point({1});
    // The new point c comes first, so its rows are inserted before a fails as a duplicate.
    // Unchanged counts then prove a rollback and not merely an early stop.
    const int again[] = {c, a};
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_save_insert_wpts(p.ctx.get(), 2, again), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(varelto::test::query_int(db.get(), "select count(*) from wpoint"), 2);
    EXPECT_EQ(varelto::test::query_int(db.get(), "select count(*) from xpoint"), 3);
    // A count of 1 with a null id list is refused.
    EXPECT_EQ(vexa_save_insert_wpts(p.ctx.get(), 1, nullptr), 0);
}

// Overlap is checked on plain squares, the height estimate on a short flight line, and the
// footprint on a photo whose result can be worked out by hand.
TEST(Footprints, OverlapPhotoAreaAndGroundHeight)
{
    const double square[8] = {0, 0, 10, 0, 10, 10, 0, 10};
    const double shifted[8] = {5, 5, 15, 5, 15, 15, 5, 15};
    const double apart[8] = {20, 0, 30, 0, 30, 10, 20, 10};
    EXPECT_NEAR(vexa_cal_overlap(square, square), 100, 1e-9);
    // The common part is 5 x 5 = 25 out of an area of 100.
    EXPECT_NEAR(vexa_cal_overlap(square, shifted), 25, 1e-9);
    EXPECT_EQ(vexa_cal_overlap(square, apart), 0);

    Context ctx;
    ctx->ncam = 1;
    ctx->cam = static_cast<cam_t *>(safe_calloc(1, sizeof(cam_t)));
    ctx->cam[0].id = 1;
    cam_param_t &nominal = ctx->cam[0].nominal;
    nominal.width = 1000, nominal.height = 750, nominal.fx = nominal.fy = 1000;
    // The height 900 leads to the estimate 580. A mean would be pulled to 134.25, while the median
    // stays among the other three.
    const double zs[] = {300, 310, 305, 900, 302};  // one photo far off
    for (int i = 0; i < 5; ++i) {
        pht_t *p = vexa_get_pht(ctx.get(), ctx.add_photo());
        p->icam = 1;
        p->width = 1000;
        p->height = 750;
        p->pos.xs = 30.0 * i;
        p->pos.zs = zs[i];
    }
    // A starting value that differs from the expected -10, so a call that changes nothing fails
    // the test.
    ctx->poscfg.groundheight = -1;
    vexa_predict_ground_height(ctx.get());
    // Estimates zs - 8 * 30 * 1000 / 750 = zs - 320: -10, -15, 580, -18; median -10.
    EXPECT_NEAR(ctx->poscfg.groundheight, -10, 1e-9);

    // A nadir photo 100 m above the plane sees a 100 x 75 m footprint
    // (corner pixels at w - 1, h - 1).
    ctx->poscfg.groundheight = 200;
    // Zeroed because the prediction treats a corner at (0, 0) as not found.
    double quad[8] = {};
    vexa_predict_photo_area(ctx.get(), 1, quad);
    const double hx = 50, hy = 37.5, px = 0.1;  // metres per pixel
    // Image rows run downwards, so row 0 has positive y. The last column lies at (999 - 500) * 0.1
    // = 49.9, which is hx - px.
    const double expected[8] = {-hx, hy, hx - px, hy, hx - px, -hy + px, -hx, -hy + px};
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(quad[k], expected[k], 1e-6) << k;
    // A plane above the camera: untouched.
    ctx->poscfg.groundheight = 400;
    double none[8] = {};
    vexa_predict_photo_area(ctx.get(), 1, none);
    for (double v : none) EXPECT_EQ(v, 0);

    // The truncating comparison calls close values equal.
    const double x = 1.0, y = 1.9, z = 3.0;
    // 1.0 - 1.9 = -0.9 is truncated to 0, while 1.0 - 3.0 = -2 keeps its sign.
    EXPECT_EQ(varelto::orientation::db_comp(&x, &y), 0);
    EXPECT_LT(varelto::orientation::db_comp(&x, &z), 0);
}

// Footprints of block-small photos that share edges with each other: their
// true overlap, where walking the two outlines lost its way and gave 0.
TEST(Footprints, OverlapOfFootprintsSharingAnEdge)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::truth::Block block;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(varelto::test::shared_data_dir() / "block-small", block, error)) << error;
    const auto corners = varelto::truth::footprint(block, 0, 0.0);
    ASSERT_EQ(corners.size(), 4u);
    double a[8];
    for (int k = 0; k < 4; ++k) a[2 * k] = corners[size_t(k)][0], a[2 * k + 1] = corners[size_t(k)][1];
    // b: a's half on its edge 0-1 (m03, m12 the midpoints of edges 0-3 and
    // 1-2); c: from those midpoints beyond edge 2-3 along the lines of the
    // side edges, sharing half of each; d: beside a across its edge 2-3.
    auto at = [](const double *q, int k) { return std::array<double, 2>{q[2 * k], q[2 * k + 1]}; };
    auto put = [](double *q, int k, std::array<double, 2> v) { q[2 * k] = v[0], q[2 * k + 1] = v[1]; };
    auto mid = [](std::array<double, 2> u, std::array<double, 2> v) {
        return std::array<double, 2>{(u[0] + v[0]) / 2, (u[1] + v[1]) / 2};
    };
    // Reflects from through to, giving the point equally far on the other side: from 0 through 10
    // leads to 20.
    auto beyond = [](std::array<double, 2> from, std::array<double, 2> to) {
        return std::array<double, 2>{2 * to[0] - from[0], 2 * to[1] - from[1]};
    };
    // The shoelace formula is computed here so that the expected value does not depend on the
    // library's own polygon area. fabs makes it independent of the direction in which the corners
    // run.
    auto area = [](const double *q) {
        double s = 0;
        for (int k = 0; k < 4; ++k) s += q[2 * k] * q[2 * ((k + 1) % 4) + 1] - q[2 * ((k + 1) % 4)] * q[2 * k + 1];
        return std::fabs(s) / 2;
    };
    const auto m03 = mid(at(a, 0), at(a, 3)), m12 = mid(at(a, 1), at(a, 2));
    double b[8], c[8], d[8], far_half[8];
    put(b, 0, at(a, 0)), put(b, 1, at(a, 1)), put(b, 2, m12), put(b, 3, m03);
    // The half of a next to edge 2-3, which is the part that a and c have in common.
    put(far_half, 0, m03), put(far_half, 1, m12), put(far_half, 2, at(a, 2)), put(far_half, 3, at(a, 3));
    put(c, 0, m03), put(c, 1, m12), put(c, 2, beyond(m12, at(a, 2))), put(c, 3, beyond(m03, at(a, 3)));
    put(d, 0, at(a, 3)), put(d, 1, at(a, 2)), put(d, 2, beyond(at(a, 1), at(a, 2))),
        put(d, 3, beyond(at(a, 0), at(a, 3)));
    // b covers half of a but lies wholly inside it, and the percentage refers to the smaller area,
    // so the result is 100 and not 50.
    EXPECT_NEAR(vexa_cal_overlap(a, b), 100.0, 1e-9);
    EXPECT_NEAR(vexa_cal_overlap(b, a), 100.0, 1e-9);
    const double shared = area(far_half) / std::min(area(a), area(c)) * 100.0;
    // Makes sure the expected overlap is substantial, since the comparisons below would mean
    // little if it were near zero.
    EXPECT_GT(shared, 40.0);
    // The tolerance is scaled by the expected value, making it a relative one.
    EXPECT_NEAR(vexa_cal_overlap(a, c), shared, 1e-9 * shared);
    EXPECT_NEAR(vexa_cal_overlap(c, a), shared, 1e-9 * shared);
    // a and d meet along one edge, which has no area.
    EXPECT_EQ(vexa_cal_overlap(a, d), 0.0);
    // With identical outlines every edge coincides, the extreme case of shared edges.
    EXPECT_NEAR(vexa_cal_overlap(a, a), 100.0, 1e-9);
}

}  // namespace
