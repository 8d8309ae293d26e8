// The wizard's rules that need no window: camera lookup and assignment,
// camera units, the PROJ text and the photos' box, the input checks of the
// video and POS dialogs and of Finish, and the choice of a CUDA device.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vexa.h>

#include "commands/project_files.h"
#include "core/testing/store_fixture.h"
#include "dialogs/cuda_devices.h"
#include "dialogs/projection_text.h"
#include "test_support.h"
#include "wizard/camera_assignment.h"
#include "wizard/camera_lookup.h"
#include "wizard/camera_units.h"
#include "wizard/create_project_dialog.h"
#include "wizard/cut_video_dialog.h"
#include "wizard/load_pos_dialog.h"

namespace {

using varelto::test::Context;
using varelto::test::ScratchDir;

// Feeds the wizard's free functions input built by hand, such as photo metadata, a project context
// or files in a scratch folder, and compares the record, text or problem that comes back.
// Questions to the user and metadata lookups are passed in as callbacks, so a test can script the
// answers and count the calls. The input checks run over tables whose rows mostly spoil one field
// of an input that otherwise passes. In the camera tests later steps build on earlier ones:
// remembered pixel sizes, question counts and the context's cameras carry over, so the order of
// the statements matters there.
exif_t Exif(const char *make, const char *model, float focal, int width, int height, float sensorWidth = 0)
{
    exif_t e{};
    std::snprintf(e.make, sizeof e.make, "%s", make);
    std::snprintf(e.model, sizeof e.model, "%s", model);
    e.focal = focal;
    e.width = width;
    e.height = height;
    e.sensor_w = sensorWidth;
    // The height follows from square pixels: 8.8 wide at 4000 x 3000 gives 6.6. The max keeps a
    // width of 0 from dividing by zero.
    e.sensor_h = sensorWidth * height / std::max(width, 1);
    // With 1 the dewarp array is not used; the embedded-calibration case below sets 0 to have it
    // read.
    e.dewarp_flag = 1;
    return e;
}

// A pixel-size question that answers from a list and counts the questions.
struct ScriptedAnswers {
    // An empty optional stands for a cancelled question.
    std::vector<std::optional<wxString>> answers;
    int asked = 0;
    // The callable holds a pointer to this object, so the object must outlive it, and the count
    // runs on across several calls of question().
    PixelSizeQuestion question()
    {
        return [this](const wxString &) -> std::optional<wxString> {
            const size_t i = static_cast<size_t>(asked++);
            // Past the end of the list the answer is a cancel, so an unexpected question reads
            // nothing out of range and still shows up in asked.
            return i < answers.size() ? answers[i] : std::nullopt;
        };
    }
};

TEST(CameraLookup, SourcesOfTheCameraInTheirOrder)
{
    // Shared by all the lookups of this test, so the single count at the end covers every one of
    // them.
    ScriptedAnswers none;
    // The photo's own sensor size: no catalogue, no question.
    const cam_t own = CameraLookup(Exif("ABC Corp", "ABC", 8.8f, 4000, 3000, 8.8f), {}, none.question());
    // The name is the model, the focal length with one decimal and the image size; the make is
    // left out.
    EXPECT_STREQ(own.name, "ABC_8.8mm_4000X3000");
    // Sensor width over image width: 8.8 / 4000 = 0.0022 mm. The focal length in pixels is then
    // 8.8 / 0.0022 = 4000.
    EXPECT_NEAR(own.nominal.px, 0.0022, 1e-9);
    EXPECT_NEAR(own.nominal.fx, 4000, 1e-3);
    EXPECT_EQ(own.nominal.width, 4000);
    // A bytewise comparison: the calibrated parameters start as an exact copy of the nominal ones.
    EXPECT_EQ(0, std::memcmp(&own.nominal, &own.calib, sizeof own.calib));

    // Embedded calibration: pixels straight from the dewarp data, signs of
    // cy and p2 turned, no pixel size and no question.
    exif_t dewarped = Exif("DJI", "FC6310", 8.8f, 5472, 3648);
    dewarped.dewarp_flag = 0;
    // The order is fx, fy, cx, cy, two radial terms, two tangential terms and k3; the checks below
    // pin the positions of fx, fy, cx, cy, p2 and k3.
    const float d[9] = {3700, 3701, 5, 7, 0.1f, 0.2f, 0.003f, 0.004f, 0.5f};
    std::memcpy(dewarped.dewarp, d, sizeof d);
    const cam_t embedded = CameraLookup(dewarped, {}, none.question());
    EXPECT_EQ(embedded.nominal.fx, 3700);
    EXPECT_EQ(embedded.nominal.fy, 3701);
    EXPECT_EQ(embedded.nominal.cx, 5);
    EXPECT_EQ(embedded.nominal.cy, -7);
    EXPECT_FLOAT_EQ(embedded.nominal.p2, -0.004f);
    EXPECT_FLOAT_EQ(embedded.nominal.k3, 0.5f);
    EXPECT_EQ(embedded.nominal.px, 0);

    // Unreadable metadata: the all-zero record.
    const cam_t zero = CameraLookup(exif_t{}, {}, none.question());
    // An empty model and zero sizes still go through the usual name pattern, so the name is not
    // empty.
    EXPECT_STREQ(zero.name, "_0.0mm_0X0");
    EXPECT_EQ(zero.nominal.width, 0);
    EXPECT_EQ(zero.nominal.fx, 0);
    EXPECT_EQ(zero.nominal.px, 0);

    // Fisheye: model 1 with the four coefficients, whatever the dewarp data.
    exif_t fish = dewarped;
    // The copy still carries the dewarp data and its flag of 0, so this case also shows that the
    // fisheye type takes precedence.
    std::snprintf(fish.model_type, sizeof fish.model_type, "fisheye");
    const float coef[4] = {0.01f, -0.02f, 0.003f, -0.0004f};
    std::memcpy(fish.fisheye_coef, coef, sizeof coef);
    const cam_t fisheye = CameraLookup(fish, {}, none.question());
    EXPECT_EQ(fisheye.nominal.type, 1);
    EXPECT_FLOAT_EQ(fisheye.nominal.k1, 0.01f);
    EXPECT_FLOAT_EQ(fisheye.nominal.k4, -0.0004f);
    EXPECT_EQ(fisheye.calib.type, 1);
    EXPECT_EQ(none.asked, 0);
}

TEST(CameraLookup, AnUnknownCameraIsAskedOnceUntilThePixelSizeIsPositive)
{
    // The last answer carries its unit: the text is accepted with the mm suffix and read as 0.002.
    ScriptedAnswers user{{wxString("abc"), wxString("-1"), wxString("0"), wxString("0.002mm")}};
    const cam_t first = CameraLookup(Exif("Nobody", "Unlisted-7", 5.0f, 3000, 2000), {}, user.question());
    EXPECT_EQ(user.asked, 4);  // three answers that are no positive size asked again
    EXPECT_NEAR(first.nominal.px, 0.002, 1e-12);
    // 5.0 mm / 0.002 mm = 2500 pixels.
    EXPECT_NEAR(first.nominal.fx, 2500, 1e-6);
    // A second size of the same make and model: from the recent cameras.
    const cam_t second = CameraLookup(Exif("Nobody", "Unlisted-7", 5.0f, 1500, 1000), {}, user.question());
    // The script is used up after four answers, so a fifth question would count here and also
    // return a cancel.
    EXPECT_EQ(user.asked, 4);
    EXPECT_NEAR(second.nominal.px, 0.002, 1e-9);
    EXPECT_STREQ(second.name, "Unlisted-7_5.0mm_1500X1000");

    // Cancelled: the default size, registered nowhere, so asked again.
    ScriptedAnswers cancel{{std::nullopt, std::nullopt}};
    // A different model from the one above, since the size remembered for that one would answer
    // without a question.
    const cam_t cancelled = CameraLookup(Exif("Nobody", "Unlisted-8", 4.0f, 100, 100), {}, cancel.question());
    EXPECT_DOUBLE_EQ(cancelled.nominal.px, kDefaultPixelSize);
    EXPECT_TRUE(std::isfinite(cancelled.nominal.fx));
    CameraLookup(Exif("Nobody", "Unlisted-8", 4.0f, 100, 100), {}, cancel.question());
    EXPECT_EQ(cancel.asked, 2);
}

// Ten photos of one drone in one folder, with a key longer than 40 bytes.
struct TenPhotos {
    Context ctx;
    std::vector<cam_t> records;
    std::vector<exif_t> metadata;
    // The part before the first underscore is exactly 40 bytes, so a cut at 40 drops the whole
    // "_8.8mm_1X1".
    const std::string key = "A-very-long-camera-model-name-of-fifty-b_8.8mm_1X1";  // 50 bytes
    TenPhotos()
    {
        for (int i = 0; i < 10; ++i) {
            ctx.add_photo(("/data/f1/IMG_" + std::to_string(i + 1) + ".JPG").c_str());
            cam_t c{};
            std::snprintf(c.name, sizeof c.name, "%s", key.c_str());
            c.nominal.width = 4000;
            // A different focal length in each record shows later which record a camera was made
            // from.
            c.nominal.fx = c.nominal.fy = 4000 + i;
            records.push_back(c);
        }
        metadata.resize(10);
    }
    void assign(int mode)
    {
        // The lookup returns an empty camera, so a record replaced by it would fail the name and
        // focal length checks. With ten records for ten photos the given records are used.
        AssignCameras(ctx.get(), records, metadata, mode, [](const exif_t &) { return cam_t{}; });
    }
};

TEST(AssignCameras, ModesNamesAndIds)
{
    TenPhotos t;
    // All ten photos lie in one folder, which is what makes a single camera the automatic choice.
    EXPECT_EQ(AutomaticCameraMode(t.ctx.get()), kOneCameraForAll);
    t.assign(kOneCameraForAll);
    // An assertion rather than an expectation, because the next lines index the camera array by
    // this count.
    ASSERT_EQ(t.ctx->ncam, 1);
    EXPECT_EQ(t.ctx->cam[0].name, t.key);
    EXPECT_EQ(t.ctx->cam[0].id, 1);
    // icam holds the camera's id, which starts at 1, and not its index in the array.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(t.ctx->pht[i].icam, 1);

    t.assign(kOneCameraPerImage);
    ASSERT_EQ(t.ctx->ncam, 10);
    for (int i = 0; i < 10; ++i) {
        // Only the per-image name cuts the key, to 40 bytes, before the suffix; the photo at index
        // 9 gets "_image_10".
        EXPECT_EQ(t.ctx->cam[i].name, t.key.substr(0, 40) + "_image_" + std::to_string(i + 1));
        EXPECT_EQ(t.ctx->cam[i].id, i + 1);  // ids start at 1 again
        EXPECT_EQ(t.ctx->pht[i].icam, i + 1);
        EXPECT_EQ(t.ctx->cam[i].nominal.fx, 4000 + i);
    }

    t.assign(kOneCameraPerFolder);
    ASSERT_EQ(t.ctx->ncam, 1);
    // The folder mode keeps all 50 bytes of the key and appends the last folder's name.
    EXPECT_EQ(std::string(t.ctx->cam[0].name), t.key + "_f1");

    // An edit lasts until the next assignment.
    t.assign(kOneCameraForAll);
    t.ctx->cam[0].nominal.fx = 1;
    t.assign(kOneCameraPerImage);
    t.assign(kOneCameraForAll);
    // Cameras are rebuilt from the records, which the edit did not touch, so the first record's
    // 4000 is back.
    EXPECT_EQ(t.ctx->cam[0].nominal.fx, 4000);

    // Folders differing in letter case are one folder; another is a second.
    Context two;
    for (const char *path : {"/data/F1/a.JPG", "/data/f1/b.JPG", "/other/f1/c.JPG"}) two.add_photo(path);
    std::vector<cam_t> records(3);
    for (cam_t &c : records) std::snprintf(c.name, sizeof c.name, "K");
    EXPECT_EQ(AutomaticCameraMode(two.get()), kOneCameraPerFolder);
    // The metadata may be empty here because there is a record for each of the three photos.
    AssignCameras(two.get(), records, {}, kOneCameraPerFolder, [](const exif_t &) { return cam_t{}; });
    ASSERT_EQ(two->ncam, 2);
    // The name takes the spelling of the folder's first photo, F1, although the second photo's
    // path says f1.
    EXPECT_STREQ(two->cam[0].name, "K_F1");
    // Folders are told apart by their whole path: /other/f1 gets its own camera although its last
    // part matches the first folder's.
    EXPECT_STREQ(two->cam[1].name, "K_f1");
    EXPECT_EQ(two->pht[1].icam, two->pht[0].icam);

    // Fewer records than photos: every record is looked up again.
    std::vector<cam_t> few;
    int lookups = 0;
    AssignCameras(two.get(), few, std::vector<exif_t>(3), kOneCameraForAll, [&](const exif_t &) {
        ++lookups;
        return cam_t{};
    });
    EXPECT_EQ(lookups, 3);
    // The caller's vector is filled in place, so a later assignment can use the records without
    // looking them up again.
    EXPECT_EQ(few.size(), 3u);
}

TEST(AssignCameras, CameraFilesByTheChosenFilter)
{
    ScratchDir dir;
    cam_t pinhole{};
    pinhole.nominal = {1000, 800, 1200, 1200, 0.004, 1.5, -2.5, 0, 0, 0.1, 0, 0, 0, 0};
    const std::string camFile = dir.file("c.cam"), sbaFile = dir.file("c.scbacmr");
    ASSERT_TRUE(vexa_export_cam(camFile.c_str(), &pinhole, 0));
    ASSERT_TRUE(vexa_export_sbacmr(sbaFile.c_str(), &pinhole, 0));

    // Every value that is checked below differs from the pinhole's, so it is plain whether a field
    // was read from the file or kept.
    cam_param_t fisheye{4000, 3000, 2000, 2000, 0.002, 0, 0, 0, 0, 0.01, 0.02, 0.03, 0.5, 1};
    cam_param_t fromCam = fisheye;
    // Filter 0 replaces the model as well: type goes from 1 to 0 and k4 from 0.5 to 0, so no
    // fisheye term survives.
    ASSERT_TRUE(ReadCameraFile(camFile, 0, fromCam));
    EXPECT_EQ(fromCam.type, 0);
    EXPECT_EQ(fromCam.k4, 0);
    EXPECT_EQ(fromCam.width, 1000);
    EXPECT_NEAR(fromCam.fx, 1200, 1e-6);

    cam_param_t fromSba = fisheye;
    // Filter 1 overwrites only part of the record: k1 becomes the file's 0.1, while type, k4 and
    // the width of 4000 stay as they were.
    ASSERT_TRUE(ReadCameraFile(sbaFile, 1, fromSba));
    EXPECT_EQ(fromSba.type, 1);
    EXPECT_EQ(fromSba.k4, 0.5);
    EXPECT_EQ(fromSba.width, 4000);
    EXPECT_NEAR(fromSba.k1, 0.1, 1e-6);

    cam_param_t untouched = fisheye;
    EXPECT_FALSE(ReadCameraFile(dir.file("missing.cam"), 0, untouched));
    // A failed read must leave the record untouched to the last byte, so a caller can go on using
    // it.
    EXPECT_EQ(0, std::memcmp(&untouched, &fisheye, sizeof fisheye));
}

TEST(CameraUnits, ShownAndTypedValues)
{
    cam_param_t c{};
    c.fx = c.fy = 4000;
    c.px = 0.0022;
    c.k1 = 0.7744;
    // Pixels times pixel size: 4000 * 0.0022 = 8.8 mm.
    EXPECT_EQ(CameraFieldText(c, kFieldFx, kUnitMm), "8.800000");
    EXPECT_EQ(CameraFieldText(c, kFieldFx, kUnitPixel), "4000.000000");
    // A unit of -1 shows the same text as pixels.
    EXPECT_EQ(CameraFieldText(c, kFieldFx, -1), "4000.000000");
    // In mm, k1 is divided by the square of the focal length in mm: 0.7744 / 8.8^2 = 0.7744 /
    // 77.44 = 0.01.
    EXPECT_EQ(CameraFieldText(c, kFieldK1, kUnitMm), "1.000000E-02");
    EXPECT_EQ(CameraFieldText(c, kFieldK1, kUnitNormal), "7.744000E-01");
    EXPECT_EQ(CameraFieldText(c, kFieldPixel, kUnitMm), "0.002200");

    cam_param_t typed = c;
    ASSERT_TRUE(StoreCameraField(typed, kFieldFx, kUnitMm, 8.8));
    EXPECT_NEAR(typed.fx, 4000, 1e-9);
    typed = c;
    ASSERT_TRUE(StoreCameraField(typed, kFieldK1, kUnitMm, 0.01));
    EXPECT_NEAR(typed.k1, 0.7744, 1e-12);
    ASSERT_TRUE(StoreCameraField(typed, kFieldK4, kUnitMm, 1e-8));
    // The power grows with the order of the term: k1 takes the square of the focal length, k4 its
    // eighth power, here about 0.36.
    EXPECT_NEAR(typed.k4, 1e-8 * std::pow(8.8, 8), 1e-9);
    ASSERT_TRUE(StoreCameraField(typed, kFieldP2, kUnitPixel, 1e-4));
    // In pixels a tangential term scales with the focal length once: 1e-4 * 4000 = 0.4.
    EXPECT_NEAR(typed.p2, 0.4, 1e-12);
    ASSERT_TRUE(StoreCameraField(typed, kFieldK2, kUnitNormal, 0.5));
    EXPECT_EQ(typed.k2, 0.5);

    // A pixel size of 0 stores nothing instead of an infinite focal length.
    cam_param_t noPixel = c;
    noPixel.px = 0;
    EXPECT_FALSE(StoreCameraField(noPixel, kFieldFx, kUnitMm, 8.8));
    EXPECT_EQ(noPixel.fx, 4000);
    // An infinite value is refused as well.
    EXPECT_FALSE(StoreCameraField(noPixel, kFieldK1, kUnitMm, HUGE_VAL));
}

TEST(ProjectionText, SevenParametersAndThePhotoBox)
{
    const char *utm = "+proj=utm +zone=32 +datum=WGS84 +units=m +no_defs";
    SevenParameters shift;
    // Seven different values, so that a swapped pair would show in the text.
    for (int i = 0; i < 7; ++i) shift.value[i] = i + 1;
    EXPECT_EQ(ComposeProjString(utm, false, shift), utm);
    // The shift goes in before +no_defs, which stays last; the space that stood before it remains,
    // hence the two spaces in the expected text.
    EXPECT_EQ(ComposeProjString(utm, true, shift),
              "+proj=utm +zone=32 +datum=WGS84 +units=m  +towgs84=1.000000,2.000000,3.000000,4.000000,5.000000,"
              "6.000000,7.000000 +no_defs");
    // A text without +no_defs gets one, and a shift of zeros is still written out.
    EXPECT_EQ(ComposeProjString("+proj=tmerc +k=1", true, SevenParameters{}),
              "+proj=tmerc +k=1 +towgs84=0.000000,0.000000,0.000000,0.000000,0.000000,0.000000,0.000000 +no_defs");
    SevenParameters huge;
    // Each value prints as 308 characters, 301 digits and ".000000", so seven of them pass 1023 by
    // far. The result is then empty and not a cut text.
    for (double &v : huge.value) v = 1e300;
    EXPECT_EQ(ComposeProjString(utm, true, huge), "") << "longer than the project's 1023 characters";

    struct Case {
        const char *what;
        // West, south, east, north, in degrees.
        float box[4];
        int count;
        int datum;
    };
    // The limits 70 and 0 are themselves outside. The empty box has its edges reversed, so it
    // meets all four bounds (181 > 70, 90 > 0, -181 < 140, -90 < 60) and gets the same datum as a
    // box inside. With only three datums nothing is preselected, hence -1.
    const Case cases[] = {
        {"inside 70..140 / 0..60", {100, 20, 120, 40}, 16, 2},
        {"one photo at longitude 141", {100, 20, 141, 40}, 16, 3},
        {"on longitude 70: outside", {70, 20, 120, 40}, 16, 3},
        {"on latitude 0: outside", {100, 0, 120, 40}, 16, 3},
        {"Switzerland", {6.6f, 46.5f, 6.7f, 46.7f}, 16, 3},
        {"no placed photo: the empty box", {181, 90, -181, -90}, 16, 2},
        {"three datums", {100, 20, 120, 40}, 3, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(PreselectedDatum(c.count, c.box), c.datum) << c.what;

    Context ctx;
    // Latitude first, then longitude; the box has them the other way round, so box[0] comes from
    // ys and box[1] from xs.
    const double places[][2] = {{46.5, 6.6}, {0, 0}, {46.7, 6.7}};
    for (const auto &p : places) {
        const int id = ctx.add_photo();
        vexa_get_pht(ctx.get(), id)->raw.xs = p[0];
        vexa_get_pht(ctx.get(), id)->raw.ys = p[1];
    }
    float box[4];
    // With true the photo at 0, 0 counts as not placed and is skipped; otherwise both minima would
    // be 0.
    PhotoBound(ctx.get(), true, box);
    EXPECT_FLOAT_EQ(box[0], 6.6f);
    EXPECT_FLOAT_EQ(box[1], 46.5f);
    EXPECT_FLOAT_EQ(box[3], 46.7f);
    PhotoBound(ctx.get(), false, box);  // a photo at 0, 0 counts on a datum change
    EXPECT_FLOAT_EQ(box[0], 0);
    EXPECT_FLOAT_EQ(box[1], 0);
    EXPECT_FLOAT_EQ(box[2], 6.7f);
}

TEST(CutVideoDialog, ChecksInTheirOrder)
{
    ScratchDir dir;
    const std::string video = dir.file("v.mp4");
    std::ofstream(video) << "x";
    const std::string track = dir.file("t.SRT");
    std::ofstream(track) << "x";
    const std::string locked = dir.file("locked");
    // Readable but without write permission, for the check that the folder can be written.
    mkdir(locked.c_str(), 0555);
    const bool root = access(locked.c_str(), W_OK) == 0;  // root writes anywhere
    const wxString folder = dir.path().string();
    struct Case {
        CutVideoInput input;
        int check;  // 0: passes
        int focus;
    };
    const wxString v = video, t = track;
    // The start must lie below the end, so 10 to 10 is refused, and an unreadable end time also
    // puts the focus on the start field. The last row passes with blanks around its paths, so they
    // are trimmed before the files are looked up.
    std::vector<Case> cases = {
        {{"", "", folder, "0", "10", "1.0"}, 1, kVideoField},
        {{v + "x", "", folder, "0", "10", "1.0"}, 1, kVideoField},
        {{v, "", "  ", "0", "10", "1.0"}, 2, kFolderField},
        {{v, "", folder + "/none", "0", "10", "1.0"}, 3, kFolderField},
        {{v, t + "x", folder, "0", "10", "1.0"}, 5, kPositionField},
        {{v, "", folder, "-1", "10", "1.0"}, 6, kStartField},
        {{v, "", folder, "10", "10", "1.0"}, 6, kStartField},
        {{v, "", folder, "0", "abc", "1.0"}, 6, kStartField},
        {{v, "", folder, "0", "10", "0"}, 7, kIntervalField},
        {{v, "", folder, "0", "10", "-1"}, 7, kIntervalField},
        {{v, "", folder, "0", "10", "abc"}, 7, kIntervalField},
        {{" " + v + " ", " " + t, folder + " ", "0", "10.5", "2.5"}, 0, 0},
    };
    // Only added for an ordinary user, as root would pass the check and the row would fail.
    if (!root) cases.push_back({{v, "", wxString(locked), "0", "10", "1.0"}, 4, kFolderField});
    for (const Case &c : cases) {
        const auto problem = CheckCutVideoInput(c.input);
        if (c.check == 0) {
            // The message is read only when the expectation fails, and then problem holds a value.
            EXPECT_FALSE(problem) << problem->message;
            continue;
        }
        ASSERT_TRUE(problem) << "check " << c.check;
        EXPECT_EQ(problem->check, c.check);
        EXPECT_EQ(problem->focus, c.focus) << "check " << c.check;
    }
    const auto interval = CheckCutVideoInput({v, "", folder, "0", "10", "0"});
    EXPECT_EQ(interval->message, "The cutting interval must be a number greater than zero.");
    EXPECT_EQ(interval->title, "Invalid cutting interval");
    const auto range = CheckCutVideoInput({v, "", folder, "-1", "10", "1"});
    EXPECT_EQ(range->title, "Invalid time range");
}

TEST(LoadPosDialog, ChecksOfOk)
{
    ScratchDir dir;
    const std::string file = dir.file("pos.txt");
    std::ofstream(file) << "1 46.6 6.65 750\n";
    struct Case {
        const char *what;
        wxString path, direction, incline;
        bool inclineEnabled;
        std::optional<int> focus;
    };
    const wxString f = file;
    // The first row has a bad direction too and must still report the path, which shows that the
    // path is checked first. 1e999 is beyond the range of a double. Angles are not limited to one
    // turn, so 400 passes.
    const Case cases[] = {
        {"empty path", "", "abc", "0", true, kPosPathField},
        {"a folder", wxString(dir.path().string()), "90", "0", true, kPosPathField},
        {"letters", f, "abc", "0", true, kPosDirectionField},
        {"too large", f, "1e999", "0", true, kPosDirectionField},
        {"nothing", f, "", "0", true, kPosDirectionField},
        {"incline after direction", f, "90", "x", true, kPosInclineField},
        {"a disabled incline passes", f, "90", "x", false, std::nullopt},
        {"beyond a full turn, negative", f, "400", "-30", true, std::nullopt},
    };
    for (const Case &c : cases) {
        const auto problem = CheckPosInput(c.path, true, c.direction, c.inclineEnabled, c.incline);
        if (!c.focus) {
            EXPECT_FALSE(problem) << c.what;
            continue;
        }
        ASSERT_TRUE(problem) << c.what;
        EXPECT_EQ(problem->focus, *c.focus) << c.what;
        // Both angle fields share one message; only the focus tells them apart.
        EXPECT_EQ(problem->message, *c.focus == kPosPathField ? "Choose an existing position file."
                                                               : "Enter a valid angle in degrees.");
    }
}

TEST(NewProject, FinishRefusals)
{
    ScratchDir dir;
    const wxString folder = dir.path().string();
    // The project file is the name plus .qva in the folder, so this file makes the name "taken"
    // unavailable.
    std::ofstream(dir.file("taken.qva")) << "x";
    const std::string locked = dir.file("locked");
    mkdir(locked.c_str(), 0555);
    const bool root = access(locked.c_str(), W_OK) == 0;
    struct Case {
        const char *what;
        wxString name, folder;
        bool cluster;
        wxString address, port;
        bool refused;
    };
    // Address and port count only in cluster mode: "fine" passes with both empty. Ports 0 and
    // 65536 lie just outside the valid range of 1 to 65535.
    std::vector<Case> cases = {
        {"empty fields", "", "", false, "", "", true},
        {"empty name", "", folder, false, "", "", true},
        {"a separator in the name", "a/b", folder, false, "", "", true},
        {"no folder", "p", folder + "/none", false, "", "", true},
        {"an existing project", "taken", folder, false, "", "", true},
        {"fine", "p", folder, false, "", "", false},
        {"cluster without address", "p", folder, true, "", "3000", true},
        {"cluster on the any-address", "p", folder, true, "0.0.0.0", "3000", true},
        {"cluster port 0", "p", folder, true, "10.0.0.5", "0", true},
        {"cluster port 65536", "p", folder, true, "10.0.0.5", "65536", true},
        {"cluster port text", "p", folder, true, "10.0.0.5", "http", true},
        {"cluster", "p", folder, true, "10.0.0.5", "3001", false},
    };
    if (!root) cases.push_back({"a folder not writable", "p", wxString(locked), false, "", "", true});
    for (const Case &c : cases) {
        NewProjectAnswers a;
        a.name = c.name;
        a.folder = c.folder;
        a.clusterMode = c.cluster;
        a.serverAddress = c.address;
        a.serverPort = c.port;
        // Compares only whether there is a problem, not which one, so each row needs a single
        // reason to be refused or the label would mislead.
        EXPECT_EQ(FinishProblem(a).has_value(), c.refused) << c.what;
    }
    NewProjectAnswers a;
    a.name = "x";
    a.folder = folder;
    EXPECT_EQ(NewProjectPath(a), folder + "/x.qva");
}

TEST(CudaDevices, TheAutomaticChoice)
{
    // A pointer that is neither null nor usable, to show that the query itself resets it when it
    // finds nothing.
    GpuDeviceInfo *list = reinterpret_cast<GpuDeviceInfo *>(0x1);
    EXPECT_EQ(QueryCudaDevices(&list), 0);  // no device on the machines here
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(SelectCudaDevice(nullptr, 0, -1), -1);
    GpuDeviceInfo two[3] = {};
    // The choice goes by the product of the two numbers: 20 * 1500 = 30 * 1000 = 30000, against 10
    // * 100 = 1000 for the last device.
    two[0] = {"first", 20, 1500, 0, 0};
    two[1] = {"second", 30, 1000, 0, 1};
    two[2] = {"slow", 10, 100, 0, 2};
    EXPECT_EQ(SelectCudaDevice(two, 3, -1), 0) << "equal products: the first";
    // The result is an index into the array passed in: "second" is at 0 here although its last
    // field is 1.
    EXPECT_EQ(SelectCudaDevice(two + 1, 2, -1), 0);
    EXPECT_EQ(SelectCudaDevice(two, 3, 2), 2) << "a preferred device is taken as it is";
    GpuDeviceInfo idle[2] = {};
    // Products of 0 still yield the first device; -1 is the answer for an empty list.
    EXPECT_EQ(SelectCudaDevice(idle, 2, -1), 0);
}

}  // namespace
