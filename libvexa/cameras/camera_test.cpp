// Camera records of the context, the two camera files and the catalogue.
#include "vexa/cameras.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using varelto::test::ScratchDir;

// Checks camera insertion and removal in a context, import and export of both camera file formats,
// and lookup in the catalogue and its ring. Context tests own a vexa_t through a smart pointer
// that finalises it before freeing the memory. File tests write into a scratch folder, read back,
// and plant recognisable values in the record to see what an import changed or left alone. The
// ring is shared by the whole process, so the test that fills it must also push out the entry that
// hides a catalogue row.
struct CameraContextDeleter {
    void operator()(vexa_t *ctx) const
    {
        vexa_final(ctx);
        std::free(ctx);
    }
};
using CameraContext = std::unique_ptr<vexa_t, CameraContextDeleter>;

CameraContext make_context()
{
    auto *ctx = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    return CameraContext(ctx);
}

// The width of 4000 is a marker: later checks look for it to see that a record survived a removal
// or a refused import.
cam_t named(const char *name)
{
    cam_t c{};
    std::snprintf(c.name, sizeof c.name, "%s", name);
    c.nominal.width = 4000;
    return c;
}

// A new id is the largest one present plus 1, so ids depend on what is still stored and not on how
// many were ever given.
TEST(CameraStore, InsertByNameRemoveAndReuseIds)
{
    CameraContext ctx = make_context();
    cam_t a = named("A"), b = named("B"), again = named("A");
    EXPECT_EQ(vexa_insert_cam(ctx.get(), &a), 1);
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(vexa_insert_cam(ctx.get(), &b), 2);
    // A marker id: when the name is already known, the call returns the stored camera's id and
    // must not write to the caller's record.
    again.id = 77;
    EXPECT_EQ(vexa_insert_cam(ctx.get(), &again), 1); // same name: the existing camera
    EXPECT_EQ(again.id, 77);
    EXPECT_EQ(ctx->ncam, 2);
    cam_t dup = named("A");
    EXPECT_EQ(vexa_insert_cam_direct(ctx.get(), &dup), 3); // no name check
    ASSERT_EQ(ctx->ncam, 3);

    EXPECT_EQ(vexa_remove_cam(ctx.get(), 2), 1);
    EXPECT_EQ(vexa_remove_cam(ctx.get(), 2), 0);
    ASSERT_EQ(ctx->ncam, 2);
    EXPECT_EQ(ctx->cam[0].id, 1);
    EXPECT_EQ(ctx->cam[1].id, 3); // order kept
    // Camera 3 moved down one place when camera 2 went; its width shows that the whole record
    // moved, not just the id.
    EXPECT_EQ(vexa_get_cam(ctx.get(), 3)->nominal.width, 4000);

    EXPECT_EQ(vexa_remove_cam(ctx.get(), 3), 1); // the largest id is given again
    cam_t c = named("C");
    // Only id 1 is left, so the next is 1 + 1 = 2.
    EXPECT_EQ(vexa_insert_cam(ctx.get(), &c), 2);
}

// k4 and type are set although neither file format carries them, which lets a test tell a kept
// value from an imported one. The focal length of about 3667 px times the 0.0024 mm pixel is about
// 8.8 mm.
cam_param_t sample_params()
{
    cam_param_t p{};
    p.width = 5472;
    p.height = 3648;
    p.fx = 3666.666666;
    p.fy = 3668.25;
    p.px = 0.0024;
    p.cx = 12.5;
    p.cy = -7.25;
    p.k1 = -0.1123456789;
    p.k2 = 0.0234567;
    p.k3 = -0.00123;
    p.p1 = 0.000456;
    p.p2 = -0.000321;
    p.k4 = 0.5;
    p.type = 1;
    return p;
}

TEST(CameraFile, ExportImportRoundTripOfCalibratedBlock)
{
    ScratchDir dir;
    cam_t cam = named("DJI FC6310 8.8mm");
    cam.calib = sample_params();
    const std::string path = dir.file("camera.cam");
    // Flag 1 selects the calib block. The nominal block holds only a width of 4000, so reading
    // 5472 back proves which one was written.
    ASSERT_EQ(vexa_export_cam(path.c_str(), &cam, 1), 1);

    cam_t back{};
    back.nominal.k4 = 0.25; // not in the file: kept
    back.nominal.type = 1;
    ASSERT_EQ(vexa_import_cam(path.c_str(), &back), 1);
    EXPECT_STREQ(back.name, "DJI FC6310 8.8mm");
    // Import fills nominal and then copies it whole to calib, so both blocks must agree, down to
    // the k4 of 0.25 that came from the record and not from the file.
    for (const cam_param_t *p : {&back.nominal, &back.calib}) {
        EXPECT_EQ(p->width, 5472);
        EXPECT_EQ(p->height, 3648);
        EXPECT_NEAR(p->fx, cam.calib.fx, 1e-9);
        EXPECT_NEAR(p->fy, cam.calib.fy, 1e-9);
        EXPECT_NEAR(p->px, 0.0024, 1e-12);
        EXPECT_NEAR(p->cx, 12.5, 1e-12);
        EXPECT_NEAR(p->cy, -7.25, 1e-12);
        // The coefficients are written with 32 decimals, enough to get the same double back; the
        // focal lengths have 12, hence the tolerance above.
        EXPECT_DOUBLE_EQ(p->k1, cam.calib.k1);
        EXPECT_DOUBLE_EQ(p->k3, cam.calib.k3);
        EXPECT_DOUBLE_EQ(p->p2, cam.calib.p2);
        EXPECT_EQ(p->k4, 0.25);
        EXPECT_EQ(p->type, 1);
    }
    EXPECT_EQ(vexa_import_cam(dir.file("missing.cam").c_str(), &back), 0);
    EXPECT_EQ(vexa_export_cam(dir.file("no/folder/x.cam").c_str(), &cam, 0), 0);
}

// Binary mode keeps the line ends as given, so the "\r\n" case reaches the parser unchanged on
// every platform.
void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(CameraFile, UnitsAreConvertedToNormalisedPixels)
{
    ScratchDir dir;
    struct Case {
        const char *text;
        // Expected nominal values. In the pixel case f = 1000, so k1 is 1e-7 * 1000^2 = 0.1 and p1
        // is 1e-5 * 1000 = 0.01. Its unit line comes last, which works because conversion waits
        // until the whole file is read.
        double fx, k1, p1, cx;
    } cases[] = {
        // Millimetres: f = 8.8 mm over 0.0022 mm pixels is 4000 px; k1 * f^2.
        {"unit:0\nfx:8.8\nfy:8.8\npx:0.0022\nk1:0.001\np1:0.01\ncx:0.011\n", 4000, 0.001 * 8.8 * 8.8, 0.088, 5},
        // Pixels: only the coefficients scale.
        {"fx:1000\nfy:1000\nk1:1e-7\np1:1e-5\nunit:1\n", 1000, 0.1, 0.01, 0},
        // No unit line: normalised, taken as they stand. CRLF line ends too.
        {"fx:1000\r\nfy:1000\r\nk1:0.05\r\n", 1000, 0.05, 0, 0},
    };
    for (const auto &c : cases) {
        const std::string path = dir.file("u.cam");
        write_text(path, std::string("#Brelvanto Camera Parameter File\n") + c.text);
        cam_t cam{};
        ASSERT_EQ(vexa_import_cam(path.c_str(), &cam), 1) << c.text;
        EXPECT_NEAR(cam.nominal.fx, c.fx, 1e-9) << c.text;
        EXPECT_NEAR(cam.nominal.k1, c.k1, 1e-12) << c.text;
        EXPECT_NEAR(cam.nominal.p1, c.p1, 1e-12) << c.text;
        EXPECT_NEAR(cam.nominal.cx, c.cx, 1e-9) << c.text;
        // An import also replaces the calibrated block.
        EXPECT_EQ(cam.calib.fx, cam.nominal.fx);
    }
    // Millimetres without a pixel size cannot convert: refused, record kept.
    write_text(dir.file("bad.cam"), "unit:0\nfx:8.8\nfy:8.8\n");
    cam_t cam = named("kept");
    EXPECT_EQ(vexa_import_cam(dir.file("bad.cam").c_str(), &cam), 0);
    EXPECT_STREQ(cam.name, "kept");
    // The 8.8 was parsed into a copy that the refusal threw away.
    EXPECT_EQ(cam.nominal.fx, 0);
    // Over-long names are cut to 67 characters.
    write_text(dir.file("long.cam"), "name:" + std::string(200, 'x') + "\n");
    // A name line alone is a valid file: a focal length of 0 is refused only if the file itself
    // gives it.
    ASSERT_EQ(vexa_import_cam(dir.file("long.cam").c_str(), &cam), 1);
    // 67 characters and the terminator fill the 68 bytes of the parser's name buffer.
    EXPECT_EQ(std::strlen(cam.name), 67u);
}

TEST(CameraFile, ImpossibleValuesAreRefusedWithALine)
{
    ScratchDir dir;
    const char *cam_files[] = {
        "fx:nan\nfy:1000\n",
        "width:-5\nfx:1000\nfy:1000\n",
        "height:0\nfx:1000\nfy:1000\n",
        "fx:0\nfy:1000\n",
        "fx:1000\nfy:-1000\n",
        "fx:1000\nfy:1000\nk1:inf\n",
        "unit:0\nfx:8.8\nfy:8.8\npx:-0.002\n",
        "unit:0\nfx:8.8\nfy:8.8\npx:1e-310\n",  // an infinite focal length in pixels
        "",                                       // no line at all
        "\x01\x02 no camera here\n<<<>>>\n",      // no camera parameter line
    };
    for (const char *text : cam_files) {
        write_text(dir.file("bad.cam"), text);
        cam_t cam = named("kept");
        cam.nominal.fx = 5;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_import_cam(dir.file("bad.cam").c_str(), &cam), 0) << text;
        const std::string err = testing::internal::GetCapturedStderr();
        // Only the start of the message is compared, as the wording after it differs between the
        // refusals.
        EXPECT_NE(err.find("vexa_import_cam: camera file"), std::string::npos) << text << err;
        EXPECT_EQ(cam.nominal.fx, 5) << text;
        EXPECT_EQ(cam.nominal.width, 4000) << text;
    }
    // The values run x0, y0, F, fx, fy, pixel size, then the coefficients. The first text passes
    // the sign checks, but 4 / 1e-310 overflows to infinity and is caught after conversion; the
    // last fails there too, through an infinite k1.
    const char *sba_files[] = {
        "1\n\t1\t2\t3\t4\t5\t1e-310\t0\t0\t0\t0\t0\t0\n",
        "1\n\t1\t2\tnan\t4\t5\t0.004\t0\t0\t0\t0\t0\t0\n",
        "1\n\t1\t2\t3\t-4\t5\t0.004\t0\t0\t0\t0\t0\t0\n",
        "1\n\t1\t2\t3\t4\t5\t0.004\tinf\t0\t0\t0\t0\t0\n",
    };
    for (const char *text : sba_files) {
        write_text(dir.file("bad.scbacmr"), text);
        cam_t cam = named("kept");
        cam.nominal.fx = 5;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_import_sbacmr(dir.file("bad.scbacmr").c_str(), &cam), 0) << text;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("vexa_import_sbacmr: camera file"), std::string::npos) << text << err;
        EXPECT_EQ(cam.nominal.fx, 5) << text;
    }
}

TEST(CameraFile, SbaRoundTripKeepsAllButK3)
{
    ScratchDir dir;
    cam_t cam = named("sba");
    cam.nominal = sample_params();
    const std::string path = dir.file("camera.scbacmr");
    ASSERT_EQ(vexa_export_sbacmr(path.c_str(), &cam, 0), 1);
    std::ifstream in(path);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first, "1");
    // One tab before each value: six lengths, four coefficients and three zeros.
    EXPECT_EQ(std::count(second.begin(), second.end(), '\t'), 13);
    EXPECT_NE(second.find("E-0"), std::string::npos);
    // The tail is 8 + 8 + 6 = 22 characters, tabs included.
    EXPECT_EQ(second.substr(second.size() - 22), "\t0.00000\t0.00000\t00000");

    cam_t back = named("other");
    back.nominal.width = 17;
    ASSERT_EQ(vexa_import_sbacmr(path.c_str(), &back), 1);
    const cam_param_t &p = back.nominal, &q = cam.nominal;
    // Rounding to six decimals is off by at most 5e-7 mm, which over a 0.0024 mm pixel is about
    // 0.0002 px.
    EXPECT_NEAR(p.fx, q.fx, 1e-2); // six decimals of millimetres
    EXPECT_NEAR(p.fy, q.fy, 1e-2);
    EXPECT_NEAR(p.cx, q.cx, 1e-2);
    EXPECT_NEAR(p.cy, q.cy, 1e-2);
    EXPECT_NEAR(p.px, q.px, 1e-6);
    // Relative tolerances, because the coefficients are written in exponent form and keep the same
    // number of digits whatever their size.
    EXPECT_NEAR(p.k1, q.k1, 1e-6 * std::abs(q.k1));
    EXPECT_NEAR(p.k2, q.k2, 1e-5 * std::abs(q.k2));
    EXPECT_NEAR(p.p1, q.p1, 1e-5 * std::abs(q.p1));
    EXPECT_NEAR(p.p2, q.p2, 1e-5 * std::abs(q.p2));
    EXPECT_EQ(p.k3, 0);
    // The format has no image size or name, so the record's own must remain.
    EXPECT_EQ(p.width, 17);
    EXPECT_STREQ(back.name, "other");

    // A camera count of 0 is refused; the later file claims one camera but holds three of the
    // twelve values the reader needs.
    write_text(dir.file("zero.scbacmr"), "0\n\t1\t2\t3\n");
    cam_t kept = named("kept");
    kept.nominal.fx = 5;
    EXPECT_EQ(vexa_import_sbacmr(dir.file("zero.scbacmr").c_str(), &kept), 0);
    EXPECT_EQ(kept.nominal.fx, 5);
    write_text(dir.file("short.scbacmr"), "1\n\t1\t2\t3\n");
    EXPECT_EQ(vexa_import_sbacmr(dir.file("short.scbacmr").c_str(), &kept), 0);
    EXPECT_EQ(kept.nominal.fx, 5);
}

TEST(CameraCatalogue, RowsOfTheCatalogue)
{
    struct Row {
        const char *make, *model;
        // Sensor sides in millimetres; w and h are the image sides in pixels.
        float sw, sh;
        int w, h;
    } rows[] = {{"Apple", "iPhone 4", 4.54f, 3.42f, 2592, 1936},
                {"Canon", "Canon EOS 20D", 22.5f, 15.0f, 3504, 2336},
                {"SONY", "ILCE-7RM4A", 35.7f, 23.8f, 9504, 6336},
                {"DJI", "FC6310", 13.2f, 8.8f, 5472, 3648},
                {"DJI", "FC6310S", 13.2f, 7.43f, 5472, 3078},
                {"DJI", "FC6520", 18.0f, 13.5f, 5280, 3956},
                {"DJI", "ZenmuseP1", 35.9f, 24.0f, 8192, 5460},
                {"DJI", "M3E", 17.3f, 13.0f, 5280, 3956},
                {"Hasselblad", "L1D-20c", 13.2f, 8.8f, 5472, 3648},
                {"Parrot", "Sequoia-fisheye", 4.8f, 3.6f, 1280, 960},
                {"senseFly", "S.O.D.A.", 13.2f, 8.8f, 5472, 3648}};
    for (const auto &r : rows) {
        // The comparison covers the whole text up to its terminator, so "FC6310" does not match
        // the row of "FC6310S".
        const camera_db_t *row = lookup_camera_database(r.make, r.model);
        ASSERT_NE(row, nullptr) << r.model;
        EXPECT_EQ(row->sensor_width, r.sw) << r.model;
        EXPECT_EQ(row->sensor_height, r.sh) << r.model;
        EXPECT_EQ(row->width, r.w) << r.model;
        EXPECT_EQ(row->height, r.h) << r.model;
    }
    EXPECT_EQ(lookup_camera_database("dji", "FC6310"), nullptr); // exact, case-sensitive
    EXPECT_EQ(lookup_camera_database("DJI", "fc6310"), nullptr);

    // Every row is plausible: terminated texts, a pixel pitch of 0.8 to 10 um,
    // the sensor's aspect close to the image's; no make/model twice.
    const camera_db_t *table = nullptr;
    const int n = get_camera_database(&table);
    ASSERT_GT(n, 100);
    for (int i = 0; i < n; ++i) {
        const camera_db_t &r = table[i];
        ASSERT_LT(std::strlen(r.make), 64u);
        ASSERT_LT(std::strlen(r.model), 64u);
        // Millimetres per pixel times 1000 gives micrometres: 13.2 / 5472 * 1000 is about 2.4 for
        // the FC6310.
        const double pitch = r.sensor_width / r.width * 1000;
        EXPECT_TRUE(pitch > 0.8 && pitch < 10) << r.model << " " << pitch;
        // The margin allows for rounded sensor sizes: the iPhone 4 row has 4.54 / 3.42 = 1.327
        // against 2592 / 1936 = 1.339.
        EXPECT_NEAR(double(r.sensor_width) / r.sensor_height, double(r.width) / r.height, 0.06) << r.model;
        for (int j = 0; j < i; ++j)
            EXPECT_FALSE(std::strcmp(r.make, table[j].make) == 0 && std::strcmp(r.model, table[j].model) == 0)
                << r.model;
    }
}

TEST(CameraCatalogue, RingForgetsItsOldestEntry)
{
    // The width repeats the number in the model name, so a lookup shows that it found the right
    // record and not just a matching text.
    auto row = [](int i) {
        camera_db_t r{};
        std::snprintf(r.make, sizeof r.make, "RingMake");
        std::snprintf(r.model, sizeof r.model, "Model %d", i);
        r.width = i;
        return r;
    };
    // One more than the ring holds: starting empty, the 17th entry lands in slot 0 over Model 1,
    // and the start moves on to slot 1.
    for (int i = 1; i <= 17; ++i) {
        const camera_db_t r = row(i);
        update_temp_camera(&r);
    }
    EXPECT_EQ(lookup_camera_database("RingMake", "Model 1"), nullptr);
    for (int i = 2; i <= 17; ++i) {
        const camera_db_t *found = lookup_camera_database("RingMake", ("Model " + std::to_string(i)).c_str());
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(found->width, i);
    }
    // The ring comes before the catalogue.
    camera_db_t own{};
    std::snprintf(own.make, sizeof own.make, "DJI");
    std::snprintf(own.model, sizeof own.model, "FC6310");
    // Differs from the catalogue's 5472, so the width tells which of the two stores answered.
    own.width = 1234;
    update_temp_camera(&own);
    EXPECT_EQ(lookup_camera_database("DJI", "FC6310")->width, 1234);
    // Push it out again so later lookups see the catalogue.
    for (int i = 18; i < 18 + 16; ++i) {
        const camera_db_t r = row(i);
        update_temp_camera(&r);
    }
    EXPECT_EQ(lookup_camera_database("DJI", "FC6310")->width, 5472);
}

}  // namespace
