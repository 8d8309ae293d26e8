// Image metadata: the shared photo block checked against exiftool, JPEG
// fixtures tagged with the exiv2 program, and the header-only reading of
// large JPEGs.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image_metadata.h"
#include "runtime/net/scheduled_download.h"
#include "test_support.h"
#include "vexa/cameras.h"

namespace {

using varelto::test::ScratchDir;
namespace fs = std::filesystem;

// Owns one record for a test: zeroed at the start, so that set_thumb finds a null pointer, and its
// malloc'ed preview is freed at the end, also when an ASSERT leaves the test early.
struct Record {
    exif_t r{};
    ~Record() { std::free(r.thumb); }
};

// Runs a program by argument vector; its standard output as text, or
// nullopt-like empty with ok false.
bool run(const std::vector<std::string> &argv, const ScratchDir &dir, std::string *out = nullptr)
{
    const std::string out_file = dir.file("tool.out"), err_file = dir.file("tool.err");
    const int rc = varelto::run_program(argv, nullptr, out_file.c_str(), err_file.c_str(), {});
    // The output is read before the exit code is looked at, so the caller gets it from a failed
    // run too.
    if (out) {
        std::ifstream in(out_file);
        *out = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    if (rc != 0) {
        std::ifstream in(err_file);
        // Adds the program's error output to the test failure but does not stop the test; callers
        // decide with ASSERT_TRUE or EXPECT_TRUE on the result.
        ADD_FAILURE() << argv[0] << " failed (" << rc << "): " << in.rdbuf();
    }
    return rc == 0;
}

// Returns void because GoogleTest's ASSERT macros need that. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void write_jpeg(const std::string &path, int w, int h, bool noise = false)
{
    Mat m{};
    ASSERT_EQ(vexa_reset_image(&m, w, h, 3, 1), 1);
    uint32_t s = 12345;
    for (int k = 0; k < m.size; ++k) {
        // A linear congruential generator with a fixed seed, so the noise is the same in each run;
        // unsigned arithmetic makes the overflow well defined. The top byte is used because the
        // low bits of such a generator repeat quickly. Noise compresses badly, which is how the
        // large-file test gets its size; the ramp stays small.
        s = s * 1103515245u + 12345u;
        m.data[k] = noise ? uint8_t(s >> 24) : uint8_t(k % 200);
    }
    ASSERT_EQ(vexa_save_image(&m, path.c_str()), 1);
    vexa_free_image(&m);
}

TEST(ImageMetadata, SharedBlockAgreesWithExiftool)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_TOOL("exiftool");
    ScratchDir dir;
    const fs::path images = varelto::test::shared_data_dir() / "block-small" / "images";
    std::string table;
    // With -n exiftool prints plain numbers instead of formatted text, and with -T one
    // tab-separated line per file. The columns follow the order of the arguments, so the indices 0
    // to 15 used below depend on it.
    ASSERT_TRUE(run({"exiftool", "-n", "-T", "-FileName", "-Make", "-Model", "-FocalLength",
                     "-FocalLengthIn35mmFormat", "-FocalPlaneXResolution", "-FocalPlaneYResolution",
                     "-FocalPlaneResolutionUnit", "-ExifImageWidth", "-ExifImageHeight", "-GPSLatitude",
                     "-GPSLongitude", "-GPSAltitude", "-GimbalPitchDegree", "-GimbalRollDegree",
                     "-GimbalYawDegree", images.string()},
                    dir, &table));
    std::istringstream lines(table);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
        // One cell for each requested tag; a shift in the columns would otherwise compare the
        // wrong values.
        ASSERT_EQ(f.size(), 16u) << line;
        // exiftool prints "-" for a missing tag, on which stod throws, so a photo lacking one of
        // the numeric tags fails the test instead of being compared as 0.
        auto num = [&](int k) { return std::stod(f[k]); };
        Record rec;
        ASSERT_EQ(exif_extract_v2((images / f[0]).c_str(), &rec.r), 1) << f[0];
        const exif_t &r = rec.r;
        SCOPED_TRACE(f[0]);
        EXPECT_STREQ(r.make, f[1].c_str());
        EXPECT_STREQ(r.model, f[2].c_str());
        EXPECT_FLOAT_EQ(r.focal, float(num(3)));
        EXPECT_FLOAT_EQ(r.focal35, float(num(4)));
        EXPECT_EQ(r.width, int(num(8)));
        EXPECT_EQ(r.height, int(num(9)));
        // Sensor size from the focal-plane resolution (unit 3: per cm); ours
        // comes from the 35 mm equivalent, which these files agree with.
        ASSERT_EQ(num(7), 3.0);
        // Pixels divided by pixels per centimetre, times 10, gives mm. This checks the 35 mm
        // branch of the reader against an independent source.
        EXPECT_NEAR(r.sensor_w, 10.0 / num(5) * num(8), 1e-3);
        EXPECT_NEAR(r.sensor_h, 10.0 / num(6) * num(9), 1e-3);
        EXPECT_NEAR(r.lat, num(10), 2e-6);
        EXPECT_NEAR(r.lon, num(11), 2e-6);
        EXPECT_NEAR(r.alt, num(12), 1e-4);
        // The record counts pitch from straight down: a gimbal at -90 degrees is expected as 0,
        // one at the horizon as 90.
        EXPECT_NEAR(r.pitch, num(13) + 90.0, 1e-5);
        EXPECT_NEAR(r.roll, num(14), 1e-5);
        EXPECT_NEAR(r.yaw, num(15), 1e-5);
        EXPECT_EQ(r.bits, 8u);
        EXPECT_EQ(r.channels, 3u);
        EXPECT_EQ(r.dewarp_flag, 1);
        ++checked;
    }
    // Guards against an empty or shortened table, with which the loop would pass without having
    // compared the whole block.
    EXPECT_EQ(checked, 28);
}

// Fixture for photos whose tags are known exactly: a generated JPEG is written first and then
// tagged in place by the exiv2 program, so the reader is tested on tags it did not write itself.
class TaggedJpeg : public ::testing::Test {
protected:
    void SetUp() override
    {
        VARELTO_REQUIRE_TOOL("exiv2");
    }
    // Writes a JPEG and tags it with exiv2 modify commands.
    std::string tagged(const std::string &name, const std::vector<std::string> &commands, int w = 16, int h = 12,
                       bool noise = false)
    {
        const std::string path = dir.file(name);
        write_jpeg(path, w, h, noise);
        std::vector<std::string> argv{"exiv2"};
        // Each command is one argument of its own, and the spaces within it need no quoting
        // because run takes an argument vector.
        for (const auto &c : commands) argv.push_back("-M" + c);
        argv.push_back(path);
        // EXPECT instead of ASSERT, since this helper returns a value and ASSERT needs a void
        // function.
        EXPECT_TRUE(run(argv, dir));
        return path;
    }
    // GoogleTest builds a new fixture object for each test, so the tests do not share this member.
    ScratchDir dir;
};

TEST_F(TaggedJpeg, DroneGpsAndFocal)
{
    // The "reg" command has to come before the XMP tags that use its prefix. The tagged size of
    // 5472 x 3648 differs on purpose from the 16 x 12 pixels of the image: the test can tell that
    // the size comes from the tags.
    const std::string path = tagged(
        "drone.jpg",
        {"set Exif.Image.Make DJI", "set Exif.Image.Model FC6310", "set Exif.Photo.FocalLength 88/10",
         "set Exif.Photo.FocalLengthIn35mmFilm 24", "set Exif.Photo.PixelXDimension 5472",
         "set Exif.Photo.PixelYDimension 3648", "set Exif.GPSInfo.GPSLatitude 30/1 15/1 0/1",
         "set Exif.GPSInfo.GPSLatitudeRef S", "set Exif.GPSInfo.GPSLongitude 120/1 30/1 36/1",
         "set Exif.GPSInfo.GPSLongitudeRef W", "set Exif.GPSInfo.GPSAltitude 125/10",
         "set Exif.GPSInfo.GPSAltitudeRef 1", "set Exif.GPSInfo.GPSDOP 15/10",
         "reg drone-dji http://www.dji.com/drone-dji/1.0/", "set Xmp.drone-dji.GimbalPitchDegree -90.0",
         "set Xmp.drone-dji.GimbalYawDegree +45.5", "set Xmp.drone-dji.GimbalRollDegree 0.5",
         "set Xmp.drone-dji.DewarpData 2018-08-22;3678.0,3677.5,10.5,-8.25,-0.27,0.11,0.0003,-0.0002,-0.027",
         "set Xmp.drone-dji.DewarpFlag 0"});
    // An embedded EXIF thumbnail, inserted from <name>-thumb.jpg.
    write_jpeg(dir.file("drone-thumb.jpg"), 8, 6);
    // Has to run after the photo was tagged and the thumbnail file written, as it changes the
    // photo in place and takes the thumbnail from the scratch directory.
    ASSERT_TRUE(run({"exiv2", "-i", "t", path}, dir));

    Record rec;
    ASSERT_EQ(exif_extract_v2(path.c_str(), &rec.r), 1);
    const exif_t &r = rec.r;
    EXPECT_STREQ(r.make, "DJI");
    EXPECT_STREQ(r.model, "FC6310");
    // 30 degrees and 15 minutes are 30.25, negative because of the reference S.
    EXPECT_FLOAT_EQ(r.lat, -30.25f);
    EXPECT_NEAR(r.lon, -(120 + 30 / 60.0 + 36 / 3600.0), 1e-5);
    // 125/10 is 12.5, and altitude reference 1 turns it negative.
    EXPECT_FLOAT_EQ(r.alt, -12.5f);  // below sea level
    EXPECT_FLOAT_EQ(r.dop, 1.5f);
    EXPECT_EQ(r.width, 5472);
    EXPECT_EQ(r.height, 3648);
    // Diagonal 8.8 x 43.2666 / 24 = 15.864 mm in the ratio of the sides.
    EXPECT_NEAR(r.sensor_w, 13.20, 0.005);
    // The same scale holds for both sides: 15.864 mm over a diagonal of about 6576.5 pixels, times
    // 3648, gives 8.80.
    EXPECT_NEAR(r.sensor_h, 8.80, 0.005);
    // Gimbal pitch -90 plus 90, the same shift as in the comparison with exiftool.
    EXPECT_FLOAT_EQ(r.pitch, 0.0f);
    EXPECT_FLOAT_EQ(r.yaw, 45.5f);
    EXPECT_FLOAT_EQ(r.roll, 0.5f);
    // The reader presets 1 whenever EXIF is present, so 0 shows that the XMP tag overrides the
    // default.
    EXPECT_EQ(r.dewarp_flag, 0);
    // The nine numbers after the semicolon of DewarpData in their order; the date in front of it
    // must not end up among them.
    const float dewarp[9] = {3678.0f, 3677.5f, 10.5f, -8.25f, -0.27f, 0.11f, 0.0003f, -0.0002f, -0.027f};
    for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(r.dewarp[k], dewarp[k]) << k;
    // The thumbnail has to come back at the exact length of the inserted file, and the two bytes
    // checked below are the JPEG start marker.
    EXPECT_EQ(r.thumb_size, int(fs::file_size(dir.file("drone-thumb.jpg"))));
    ASSERT_NE(r.thumb, nullptr);
    EXPECT_EQ(r.thumb[0], 0xFF);
    EXPECT_EQ(r.thumb[1], 0xD8);
    EXPECT_STREQ(r.thumb_mime, "image/jpeg");
}

TEST_F(TaggedJpeg, MultispectralFisheyeAndFocalPlane)
{
    // No 35 mm equivalent is set here, which sends the reader to the focal-plane branch for the
    // sensor size.
    const std::string path = tagged(
        "sequoia.jpg",
        {"set Exif.Image.Make Parrot", "set Exif.Image.Model Sequoia", "set Exif.Photo.FocalLength 4/1",
         "set Exif.Photo.PixelXDimension 4000", "set Exif.Photo.PixelYDimension 3000",
         "set Exif.Photo.FocalPlaneXResolution 2000/1", "set Exif.Photo.FocalPlaneYResolution 2000/1",
         "set Exif.Photo.FocalPlaneResolutionUnit 2", "reg Camera http://pix4d.com/camera/1.0/",
         "set Xmp.Camera.ModelType fisheye", "set Xmp.Camera.Pitch 5", "set Xmp.Camera.Roll -2.5",
         "set Xmp.Camera.Yaw 170", "set Xmp.Camera.FisheyePolynomial 0.0,1.0,0.25,-0.5",
         "set Xmp.Camera.BandName Green"});
    Record rec;
    ASSERT_EQ(exif_extract_v2(path.c_str(), &rec.r), 1);
    const exif_t &r = rec.r;
    // The tag itself says only Sequoia; the suffix comes from the model type in XMP, which shows
    // that it was read before the name was extended.
    EXPECT_STREQ(r.model, "Sequoia-fisheye");
    EXPECT_STREQ(r.model_type, "fisheye");
    EXPECT_STREQ(r.band, "Green");
    // Pitch from the Camera namespace changes its sign, while roll and yaw are taken as they
    // stand.
    EXPECT_FLOAT_EQ(r.pitch, -5.0f);
    EXPECT_FLOAT_EQ(r.roll, -2.5f);
    EXPECT_FLOAT_EQ(r.yaw, 170.0f);
    const float poly[4] = {0.0f, 1.0f, 0.25f, -0.5f};
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(r.fisheye_coef[k], poly[k]);
    // 25.4 / 2000 per pixel (unit 2: inch).
    EXPECT_FLOAT_EQ(r.sensor_w, 50.8f);
    // 3000 pixels x 0.0127 mm; the width above is 4000 x 0.0127 = 50.8.
    EXPECT_FLOAT_EQ(r.sensor_h, 38.1f);
    EXPECT_FLOAT_EQ(r.pixel_w, 0.0127f);
    EXPECT_FLOAT_EQ(r.pixel_h, 0.0127f);
    // No thumbnail was inserted, so the pointer stays null as the Record set it.
    EXPECT_EQ(r.thumb, nullptr);
}

TEST_F(TaggedJpeg, LargeJpegIsReadFromItsHeaderSegments)
{
    const std::string path = tagged("large.jpg",
                                    {"set Exif.Image.Model Big", "set Exif.GPSInfo.GPSLatitude 10/1 30/1 0/1",
                                     "set Exif.GPSInfo.GPSLatitudeRef N"},
                                    1000, 750, true);
    const auto size = fs::file_size(path);
    // A precondition of the test: a file within the first block would be read whole and never
    // reach the marker walk.
    ASSERT_GT(size, varelto::metadata::kHeadBytes);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(varelto::metadata::read_metadata_bytes(path.c_str(), bytes));
    // Far below the first block as well, so the buffer was really cut at the scan and not just
    // limited to that block.
    EXPECT_LT(bytes.size(), 4096u);
    ASSERT_GE(bytes.size(), 4u);
    // The bytes end right before the start-of-scan marker.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length of the buffer is also the file offset of the first byte left out, so the marker
    // FF DA must stand right there.
    EXPECT_EQ(uint8_t(file[bytes.size()]), 0xFF);
    EXPECT_EQ(uint8_t(file[bytes.size() + 1]), 0xDA);

    // Parallel readers on one process-wide set-up.
    std::vector<std::thread> threads;
    std::vector<int> results(6, 0);
    std::vector<float> lats(6, 0.0f);
    // Each thread writes only its own elements of results and lats, so they need no lock. The
    // index is captured by value because the loop changes t while the threads run.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            Record rec;
            results[t] = exif_extract_v2(path.c_str(), &rec.r);
            lats[t] = rec.r.lat;
        });
    for (auto &t : threads) t.join();
    // Checked after the joins, when the threads no longer write. 10 degrees and 30 minutes make
    // 10.5, with N leaving the sign positive.
    for (int t = 0; t < 6; ++t) {
        EXPECT_EQ(results[t], 1);
        EXPECT_FLOAT_EQ(lats[t], 10.5f);
    }
}

TEST(ImageMetadata, MarkerWalk)
{
    // SOI, APP1 of length 6, a standalone RST0, then SOS.
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 1, 2, 3, 4, 0xFF, 0xD0, 0xFF, 0xDA, 0x00, 0x08};
    // The walk goes from 2 over the APP1 segment to 2 + 2 + 6 = 10, then over the two bytes of
    // RST0 to 12. Exactly four bytes are left there, the fewest the loop accepts.
    EXPECT_EQ(varelto::metadata::jpeg_scan_offset(jpeg, sizeof jpeg), 12u);
    // A segment length running past the bytes, a non-marker, not a JPEG.
    const uint8_t runaway[] = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xF0, 0, 0, 0xFF, 0xDA, 0, 0};
    // The length 0xFFF0 moves the position to 4 + 65520 = 65524, past the 12 bytes. The FF DA that
    // follows in the data must not be found by searching.
    EXPECT_EQ(varelto::metadata::jpeg_scan_offset(runaway, sizeof runaway), 0u);
    const uint8_t broken[] = {0xFF, 0xD8, 0x12, 0x34, 0xFF, 0xDA, 0, 0};
    // The byte at offset 2 is not 0xFF, so the walk ends at once instead of looking for the next
    // marker.
    EXPECT_EQ(varelto::metadata::jpeg_scan_offset(broken, sizeof broken), 0u);
    const uint8_t png[] = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
    EXPECT_EQ(varelto::metadata::jpeg_scan_offset(png, sizeof png), 0u);
}

TEST(ImageMetadata, FilesWithoutMetadataLeaveTheRecordAlone)
{
    ScratchDir dir;
    write_jpeg(dir.file("plain.jpg"), 16, 12);
    Mat m{};
    ASSERT_EQ(vexa_reset_image(&m, 4, 4, 3, 1), 1);
    std::memset(m.data, 50, size_t(m.size));
    ASSERT_EQ(vexa_save_image(&m, dir.file("plain.png").c_str()), 1);
    vexa_free_image(&m);
    std::ofstream(dir.file("junk.jpg"), std::ios::binary) << "\xFF\xD8 not really a jpeg";
    // Different ways to end with 0: images saved without EXIF, a broken JPEG, and files that do
    // not open, the DNG name passing through LibRaw first.
    for (const char *name : {"plain.jpg", "plain.png", "junk.jpg", "missing.jpg", "missing.dng"}) {
        Record rec;
        // Values that differ from the reader's defaults of 8 bits and dewarp flag 1, so that
        // defaults written too early would show up.
        rec.r.bits = 77;
        rec.r.dewarp_flag = -3;
        std::strcpy(rec.r.make, "caller");
        EXPECT_EQ(exif_extract_v2(dir.file(name).c_str(), &rec.r), 0) << name;
        EXPECT_EQ(rec.r.bits, 77u) << name;
        EXPECT_EQ(rec.r.dewarp_flag, -3) << name;
        EXPECT_STREQ(rec.r.make, "caller") << name;
    }
}

}  // namespace
