// Image files and in-memory codecs, checked against independent readers:
// OpenCV's decoders, libtiff itself, and the command-line tools tiffinfo,
// gdalinfo and djpeg where they are installed.
#include "image_codecs.h"
#include "vexa/cameras.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include "test_support.h"

// POSIX leaves this declaration to the program; run_tool passes it on so that tools inherit the
// test's environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using varelto::test::ScratchDir;
using varelto::test::tool_available;
using varelto::test::tool_for_check;

// Owns a record for the length of a scope, so a failing ASSERT that leaves the test early still
// frees the pixels. Copying is deleted because two owners would free the same buffer.
struct Image {
    Mat m{};
    Image() = default;
    Image(int w, int h, int c, int d) { vexa_reset_image(&m, w, h, c, d); }
    ~Image() { vexa_free_image(&m); }
    Image(const Image &) = delete;
    std::vector<uint8_t> bytes() const { return {m.data, m.data + m.size}; }
};

// A smooth picture with some texture, so that JPEG keeps it close; 16-bit
// samples use the whole range.
void fill_pattern(Mat &m, int seed = 0)
{
    // The offset of a sample is its pixel index times this value plus the channel times the depth,
    // matching the record's interleaved layout.
    const int bytes_per_pixel = m.channels * m.depth;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x)
            for (int c = 0; c < m.channels; ++c) {
                // The amplitudes keep t between 0.5 - 0.47 = 0.03 and 0.97, so 8-bit samples run
                // from about 8 to 247. The channel number changes the frequencies and the seed
                // shifts the phase, so swapped channels do not go unnoticed.
                const double t = 0.5 + 0.35 * std::sin(x * 0.045 * (c + 1) + y * 0.031 + seed) +
                                 0.12 * std::cos(x * 0.21 - y * 0.17 * (c + 1));
                uint8_t *p = m.data + (size_t(y) * m.width + x) * bytes_per_pixel + c * m.depth;
                if (m.depth == 1) {
                    p[0] = uint8_t(std::lround(std::clamp(t, 0.0, 1.0) * 255));
                } else {
                    const uint16_t v = uint16_t(std::lround(std::clamp(t, 0.0, 1.0) * 65535)); // low byte first
                    p[0] = uint8_t(v & 0xFF);
                    p[1] = uint8_t(v >> 8);
                }
            }
}

// OpenCV's reading of a file or buffer, converted to the record's layout
// (RGB order, 8- or 16-bit samples in machine order).
std::vector<uint8_t> as_record_bytes(cv::Mat cvm)
{
    // OpenCV orders colour as blue, green, red, so planes 0 and 2 trade places. An alpha plane at
    // index 3 stays where it is, and 1- or 2-channel pictures pass through unchanged.
    if (cvm.channels() == 3) {
        std::vector<cv::Mat> planes;
        cv::split(cvm, planes);
        std::swap(planes[0], planes[2]);
        cv::merge(planes, cvm);
    } else if (cvm.channels() == 4) {
        std::vector<cv::Mat> planes;
        cv::split(cvm, planes);
        std::swap(planes[0], planes[2]);
        cv::merge(planes, cvm);
    }
    // The copy below reads one unbroken run of bytes, so a matrix with gaps between its rows is
    // cloned into a compact one first.
    cvm = cvm.isContinuous() ? cvm : cvm.clone();
    return {cvm.data, cvm.data + cvm.total() * cvm.elemSize()};
}

std::vector<uint8_t> opencv_read(const std::string &path)
{
    cv::Mat m = cv::imread(path, cv::IMREAD_UNCHANGED);
    // An unreadable file gives an empty vector, which then fails the comparison with decoded
    // pixels.
    if (m.empty()) return {};
    return as_record_bytes(m);
}

// Peak signal-to-noise ratio in decibels over raw bytes. Different sizes or empty input score 0,
// so a minimum check fails, and identical input scores 99 in place of a division by zero. Being
// off by one in every byte gives 10 * log10(65025), about 48.
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += double(a[i] - b[i]) * (a[i] - b[i]);
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// A file that cannot be opened reads as empty.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Runs a program (found on PATH) with an argument vector; exit status and
// standard output, or status -1 when it cannot be started.
struct ToolResult {
    int status = -1;
    std::string out;
};

// Starts the tool with its standard output on a pipe, reads the pipe to its end and then collects
// the exit status. The arguments go straight to the program without a shell, so paths need no
// quoting.
ToolResult run_tool(const std::vector<std::string> &args)
{
    ToolResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added. Standard output becomes the write
    // end of the pipe, and error output is discarded so that it cannot mix with the parsed text.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char *> argv;
    // The pointers refer into the caller's strings, which outlive the spawn call. The list must
    // end with a null pointer, hence the extra element.
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its copy of the write end; as long as it stayed open, the read loop
    // below would never see the end of the output.
    close(fds[1]);
    // No child exists when the spawn fails, so there is nothing to wait for and the status stays
    // -1.
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    // Waiting comes after the output is drained. In the other order, a tool that filled the pipe
    // would block while the test waited for it to exit.
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool killed by a signal has no exit code and reports -1, the same as one that never
    // started.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// ---------------------------------------------------------------------------
// Round trips through every writer, read back by us and by OpenCV.

TEST(ImageFiles, JpegRoundTripMatchesOpenCvAndDjpeg)
{
    ScratchDir dir;
    // Both layouts that the JPEG writer accepts. Neither 321 nor 203 is a multiple of 8, so the
    // right and bottom edges end in partly filled blocks.
    for (int channels : {1, 3}) {
        Image img(321, 203, channels, 1);
        fill_pattern(img.m);
        const std::string path = dir.file("photo" + std::to_string(channels) + ".jpg");
        ASSERT_EQ(vexa_save_image(&img.m, path.c_str()), 1);
        Image back;
        ASSERT_EQ(vexa_load_image(&back.m, path.c_str()), 1);
        EXPECT_EQ(back.m.width, 321);
        EXPECT_EQ(back.m.height, 203);
        EXPECT_EQ(back.m.channels, channels);
        EXPECT_EQ(back.m.depth, 1);
        EXPECT_GT(psnr(back.bytes(), img.bytes()), 30.0); // quality 90
        // The same decoding as OpenCV's reader of the same file, exactly.
        EXPECT_EQ(back.bytes(), opencv_read(path));
        // A third decoder, used where it is installed. Its output is a short text header followed
        // by raw samples, so the header is compared first and the rest must equal our pixels byte
        // for byte.
        if (tool_for_check("djpeg")) {
            const auto r = run_tool({"djpeg", "-pnm", path});
            ASSERT_EQ(r.status, 0);
            const std::string header = (channels == 1 ? "P5\n" : "P6\n") + std::string("321 203\n255\n");
            ASSERT_EQ(r.out.compare(0, header.size(), header), 0);
            EXPECT_EQ(std::vector<uint8_t>(r.out.begin() + header.size(), r.out.end()), back.bytes());
        }
    }
}

// Covers the eight combinations of depth and channel count that png_writable admits. The same file
// name is reused, so each save also replaces an existing file.
TEST(ImageFiles, PngRoundTripsAreExactForEveryLayout)
{
    ScratchDir dir;
    for (int depth : {1, 2})
        for (int channels : {1, 2, 3, 4}) {
            Image img(97, 61, channels, depth);
            fill_pattern(img.m, channels);
            const std::string path = dir.file("img.png");
            ASSERT_EQ(vexa_save_image(&img.m, path.c_str()), 1);
            // Two-channel files are left out of the OpenCV comparison and are checked through our
            // own decoders below.
            if (channels != 2) {
                // OpenCV reads 16-bit PNGs into machine-order samples: the file
                // holds the record's values, not byte-swapped ones.
                EXPECT_EQ(opencv_read(path), img.bytes()) << channels << "x" << depth;
            }
            Image back;
            if (depth == 1) {
                ASSERT_EQ(vexa_load_image(&back.m, path.c_str()), 1);
                EXPECT_EQ(back.bytes(), img.bytes()) << channels;
            } else {
                // The file decoder refuses 16-bit PNGs; the texture decoder keeps
                // them, high byte first.
                EXPECT_EQ(vexa_load_image(&back.m, path.c_str()), 0);
                const auto bytes = read_file(path);
                int w = 0, h = 0;
                uint8_t *pixels = nullptr;
                ASSERT_EQ(vexa_load_tex(bytes.data(), int(bytes.size()), 0, &w, &h, &pixels), 1);
                ASSERT_EQ(w, 97);
                // Steps one 2-byte sample at a time. The record holds the low byte first and the
                // texture decoder the high byte first, so the two bytes of every sample must
                // appear exchanged.
                for (int i = 0; i < img.m.size; i += 2) {
                    ASSERT_EQ(pixels[i], img.m.data[i + 1]);
                    ASSERT_EQ(pixels[i + 1], img.m.data[i]);
                }
                std::free(pixels);
            }
        }
}

// Writes a palette PNG (optionally with transparency) with libpng.
void write_palette_png(const std::string &path, bool transparency)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, 4, 2, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Three entries, so the pixel indices below may be 0, 1 or 2.
    png_color palette[3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    png_set_PLTE(png, info, palette, 3);
    // One alpha value per palette entry: red is opaque, green is half transparent and blue is
    // fully transparent.
    png_byte alpha[3] = {255, 128, 0};
    if (transparency) png_set_tRNS(png, info, alpha, 3, nullptr);
    png_write_info(png, info);
    // Pixel (1, 0) has index 1, so it must decode to green, with alpha 128 when transparency is
    // written. The test below checks that pixel.
    png_byte rows[2][4] = {{0, 1, 2, 0}, {2, 2, 1, 0}};
    for (auto &r : rows) png_write_row(png, r);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// A palette file must come back as real colour: three channels, or four once the palette carries
// transparency.
TEST(ImageFiles, PalettePngExpandsToColour)
{
    ScratchDir dir;
    for (bool trns : {false, true}) {
        const std::string path = dir.file(trns ? "pal_t.png" : "pal.png");
        write_palette_png(path, trns);
        Image img;
        ASSERT_EQ(vexa_load_image(&img.m, path.c_str()), 1);
        ASSERT_EQ(img.m.channels, trns ? 4 : 3);
        EXPECT_EQ(img.bytes(), opencv_read(path));
        const uint8_t *p = img.m.data + img.m.channels * 1; // pixel (1,0): green
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 255);
        if (trns) {
            EXPECT_EQ(p[3], 128);
        }
        // Starts zeroed, so the null data pointer at the end shows that reading a header allocates
        // no pixels. The header reports the stored channel, while the decoder above reports the
        // expanded ones.
        Mat header{};
        ASSERT_EQ(vexa_load_image_header(&header, path.c_str()), 1);
        EXPECT_EQ(header.channels, 1); // a palette image counts one stored channel
        EXPECT_EQ(header.width, 4);
        EXPECT_EQ(header.data, nullptr);
    }
}

// TIFF written by vexa_save_image: read back by us and by OpenCV (libtiff).
TEST(ImageFiles, TiffRoundTripsForEveryLayout)
{
    ScratchDir dir;
    for (int depth : {1, 2})
        for (int channels : {1, 2, 3, 4}) {
            // The seed is the channel count, so the picture differs between layouts and a file
            // left over from the previous pass could not satisfy the checks.
            Image img(67, 45, channels, depth);
            fill_pattern(img.m, channels);
            const std::string path = dir.file("img.tif");
            ASSERT_EQ(vexa_save_image(&img.m, path.c_str()), 1);
            Image back;
            ASSERT_EQ(vexa_load_image(&back.m, path.c_str()), 1);
            ASSERT_EQ(back.m.width, 67);
            ASSERT_EQ(back.m.height, 45);
            ASSERT_EQ(back.m.channels, channels);
            ASSERT_EQ(back.m.depth, depth);
            if (depth == 2) {
                EXPECT_EQ(back.bytes(), img.bytes()); // Deflate: lossless
            } else {
                EXPECT_GT(psnr(back.bytes(), img.bytes()), 28.0); // JPEG inside TIFF
            }
            // OpenCV reads 8-bit TIFFs through libtiff's RGBA interface, which
            // premultiplies alpha: compare the layouts without alpha there.
            if (channels == 1 || channels == 3 || (channels == 4 && depth == 2)) {
                EXPECT_EQ(opencv_read(path), back.bytes()) << channels << "x" << depth;
            }
        }
}

// Holds a tool's output and answers whether a phrase occurs in it.
struct TiffInfo {
    std::string text;
    bool has(const std::string &s) const { return text.find(s) != std::string::npos; }
};

// Asks outside programs whether the tags are right, which a round trip through our own reader
// could not show. Either tool alone is enough to run the test.
TEST(ImageFiles, SavedTiffsReadRightInTiffinfoAndGdal)
{
    const bool tiffinfo = tool_available("tiffinfo"), gdalinfo = tool_available("gdalinfo");
    VARELTO_REQUIRE(tiffinfo || gdalinfo, "neither tiffinfo nor gdalinfo is installed");
    ScratchDir dir;
    // One case per channel count, with both depths represented. The extra text is expected where
    // the last channel is alpha.
    struct Case {
        int channels, depth;
        const char *photometric;
        const char *extra;
    } cases[] = {{1, 1, "min-is-black", nullptr},
                 {2, 2, "min-is-black", "Extra Samples: 1<unassoc-alpha>"},
                 {3, 2, "RGB color", nullptr},
                 {4, 1, "RGB color", "Extra Samples: 1<unassoc-alpha>"}};
    for (const auto &c : cases) {
        Image img(150, 40, c.channels, c.depth);
        // Known extremes per band: 0 at the first pixel, a maximum at the last.
        fill_pattern(img.m);
        const std::string path = dir.file("g" + std::to_string(c.channels) + ".tif");
        ASSERT_EQ(vexa_save_image(&img.m, path.c_str()), 1);
        if (tiffinfo) {
            const auto r = run_tool({"tiffinfo", path});
            ASSERT_EQ(r.status, 0);
            TiffInfo info{r.out};
            EXPECT_TRUE(info.has("Image Width: 150 Image Length: 40")) << r.out;
            EXPECT_TRUE(info.has("Bits/Sample: " + std::to_string(8 * c.depth))) << r.out;
            EXPECT_TRUE(info.has("Samples/Pixel: " + std::to_string(c.channels))) << r.out;
            EXPECT_TRUE(info.has(std::string("Photometric Interpretation: ") + c.photometric)) << r.out;
            if (c.extra) {
                EXPECT_TRUE(info.has(c.extra)) << r.out;
            }
            // The depth alone picks the compression of a saved file: JPEG for 1-byte samples and
            // Deflate for 2-byte ones.
            EXPECT_TRUE(info.has(c.depth == 1 ? "Compression Scheme: JPEG" : "Compression Scheme: AdobeDeflate"));
        }
        if (gdalinfo) {
            const auto r = run_tool({"gdalinfo", "-stats", "-nomd", path});
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("Size is 150, 40"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Band " + std::to_string(c.channels)), std::string::npos);
            // Finding band n but no band n + 1 pins the number of bands exactly.
            EXPECT_EQ(r.out.find("Band " + std::to_string(c.channels + 1)), std::string::npos);
            if (c.channels == 2 || c.channels == 4) {
                EXPECT_NE(r.out.find("ColorInterp=Alpha"), std::string::npos) << r.out;
            }
            if (c.depth == 2) {
                // Lossless: GDAL's statistics of band 1 equal the record's.
                uint16_t lo = 65535, hi = 0;
                // Walks the first channel of all 6000 pixels; the stride of channels * 2 bytes
                // skips the other samples, and the value is put together low byte first.
                for (int i = 0; i < 150 * 40; ++i) {
                    const uint8_t *p = img.m.data + size_t(i) * c.channels * 2;
                    const uint16_t v = uint16_t(p[0] | (p[1] << 8));
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                // Bands are listed in order, so the first match belongs to band 1.
                const size_t at = r.out.find("Minimum=");
                ASSERT_NE(at, std::string::npos) << r.out;
                double min = -1, max = -1;
                ASSERT_EQ(std::sscanf(r.out.c_str() + at, "Minimum=%lf, Maximum=%lf", &min, &max), 2);
                EXPECT_EQ(min, lo);
                EXPECT_EQ(max, hi);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// TIFF orientation.

// Where does the stored pixel (c, r) of a W x H file appear in the upright
// picture, per the TIFF definition of the orientation tag ("the 0th row
// represents the visual ..., the 0th column represents the visual ...").
void visual_position(int orientation, int c, int r, int W, int H, int &x, int &y)
{
    // W and H are the stored sides. For 5 to 8 rows and columns trade places, so the upright
    // picture is H wide and W high. Stored as 4 x 3 with orientation 6, pixel (0, 0) lands at x =
    // 3 - 1 - 0 = 2, y = 0, the top right corner of a 3 x 4 picture.
    switch (orientation) {
    case 1: x = c; y = r; break;                 // top, left
    case 2: x = W - 1 - c; y = r; break;         // top, right
    case 3: x = W - 1 - c; y = H - 1 - r; break; // bottom, right
    case 4: x = c; y = H - 1 - r; break;         // bottom, left
    case 5: x = r; y = c; break;                 // left, top
    case 6: x = H - 1 - r; y = c; break;         // right, top
    case 7: x = H - 1 - r; y = W - 1 - c; break; // right, bottom
    case 8: x = r; y = W - 1 - c; break;         // left, bottom
    }
}

// Writes the stored form of `upright` for an orientation, uncompressed.
void write_oriented_tiff(const std::string &path, const Mat &upright, int orientation)
{
    // Orientations 5 to 8 store the picture with its sides exchanged, so an upright 13 x 7 picture
    // becomes a 7 x 13 file.
    const bool swapped = orientation >= 5;
    const int W = swapped ? upright.height : upright.width;
    const int H = swapped ? upright.width : upright.height;
    const int px = upright.channels;
    std::vector<uint8_t> stored(size_t(W) * H * px);
    // Fills each stored pixel from the upright place where it must appear. This applies the
    // mapping backwards and needs no separate inverse table that could disagree with it.
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            int x, y;
            visual_position(orientation, c, r, W, H, x, y);
            std::memcpy(&stored[(size_t(r) * W + c) * px], upright.data + (size_t(y) * upright.width + x) * px, px);
        }
    TIFF *t = TIFFOpen(path.c_str(), "w");
    // A failed ASSERT leaves only this helper, not the test that called it, so the loading checks
    // in the caller still run.
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, px);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, px == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
    for (int r = 0; r < H; ++r) TIFFWriteScanline(t, &stored[size_t(r) * W * px], r, 0);
    TIFFClose(t);
}

// Expected positions come from visual_position, which is written independently of the library's
// own undo step. The unequal sides 13 and 7 expose a missing exchange of width and height.
TEST(TiffOrientation, AllEightOrientationsLoadUpright)
{
    ScratchDir dir;
    const bool magick = tool_for_check("convert");
    Image upright(13, 7, 3, 1);
    for (int i = 0; i < upright.m.size; ++i) upright.m.data[i] = uint8_t(i * 7 + i / 3);
    Image grey(13, 7, 1, 1);
    // Since 11 is odd, the 91 samples all differ modulo 256, so a pixel that ends up in the wrong
    // place cannot go unnoticed.
    for (int i = 0; i < grey.m.size; ++i) grey.m.data[i] = uint8_t(i * 11);
    for (int o = 1; o <= 8; ++o) {
        const std::string path = dir.file("o" + std::to_string(o) + ".tif");
        write_oriented_tiff(path, upright.m, o);
        Image back;
        ASSERT_EQ(vexa_load_image(&back.m, path.c_str()), 1) << o;
        EXPECT_EQ(back.m.width, 13) << o;
        EXPECT_EQ(back.m.height, 7) << o;
        EXPECT_EQ(back.bytes(), upright.bytes()) << "orientation " << o;

        // ImageMagick's auto-orientation of the same grey file agrees.
        const std::string gpath = dir.file("g" + std::to_string(o) + ".tif");
        write_oriented_tiff(gpath, grey.m, o);
        Image gback;
        ASSERT_EQ(vexa_load_image(&gback.m, gpath.c_str()), 1);
        EXPECT_EQ(gback.bytes(), grey.bytes()) << "orientation " << o;
        // Guards against an error shared by the test's table and the library: another program
        // turns the same file upright and must arrive at the same grey samples.
        if (magick) {
            const std::string pgm = dir.file("g" + std::to_string(o) + ".pgm");
            ASSERT_EQ(run_tool({"convert", gpath, "-auto-orient", pgm}).status, 0);
            const auto bytes = read_file(pgm);
            // The header gives the upright size, so a picture left rotated would already fail here
            // with 7 and 13.
            const std::string header = "P5\n13 7\n255\n";
            ASSERT_GE(bytes.size(), header.size());
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + header.size()), header) << o;
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + header.size(), bytes.end()), grey.bytes()) << o;
        }
    }
}

// Repeats the quarter turn on 12 million pixels, where the small pictures of the previous test say
// little about index arithmetic over large offsets.
TEST(TiffOrientation, LargeRotatedPhotoSwapsItsSides)
{
    ScratchDir dir;
    Image upright(3000, 4000, 1, 1);
    // The value depends on both coordinates, in steps of 10 columns and 16 rows, so a mirrored or
    // transposed result differs.
    for (int y = 0; y < 4000; ++y)
        for (int x = 0; x < 3000; ++x) upright.m.data[size_t(y) * 3000 + x] = uint8_t((x / 10) ^ (y / 16));
    const std::string path = dir.file("rot6.tif");
    write_oriented_tiff(path, upright.m, 6); // stored 4000 x 3000
    Image back;
    ASSERT_EQ(vexa_load_image(&back.m, path.c_str()), 1);
    EXPECT_EQ(back.m.width, 3000);
    EXPECT_EQ(back.m.height, 4000);
    EXPECT_TRUE(back.bytes() == upright.bytes());
}

// ---------------------------------------------------------------------------
// Names, fallbacks and refusals.

TEST(ImageFiles, ExtensionsAndFallbackOrder)
{
    ScratchDir dir;
    Image img(40, 30, 3, 1);
    fill_pattern(img.m);
    const std::string jpg = dir.file("a.jpg"), tif = dir.file("a.tif"), png = dir.file("a.png");
    // Valid files of three formats, copied under misleading names below; the content stays good,
    // so the name alone decides the outcome.
    ASSERT_EQ(vexa_save_image(&img.m, jpg.c_str()), 1);
    ASSERT_EQ(vexa_save_image(&img.m, tif.c_str()), 1);
    ASSERT_EQ(vexa_save_image(&img.m, png.c_str()), 1);
    // Mixed case and four-letter names are unknown: the fallback order finds them.
    fs::copy_file(jpg, dir.file("b.Jpg"));
    fs::copy_file(tif, dir.file("b.tiff"));
    fs::copy_file(png, dir.file("noext"));
    for (const char *name : {"b.Jpg", "b.tiff", "noext"}) {
        Image back;
        EXPECT_EQ(vexa_load_image(&back.m, dir.file(name).c_str()), 1) << name;
        EXPECT_EQ(back.m.width, 40) << name;
    }
    // A known extension uses that decoder only.
    fs::copy_file(png, dir.file("png_named.jpg"));
    // The bytes are a valid PNG, but the .jpg name commits the loader to the JPEG decoder and no
    // fallback follows.
    Image wrong;
    EXPECT_EQ(vexa_load_image(&wrong.m, dir.file("png_named.jpg").c_str()), 0);

    // Starts at -1 so that values written by the probe can be told from untouched ones.
    int w = -1, h = -1;
    EXPECT_EQ(vexa_probe_image_size(jpg.c_str(), &w, &h), 1);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 30);
    EXPECT_EQ(vexa_probe_image_size(png.c_str(), &w, &h), 1);
    EXPECT_EQ(w, 40);
    // The width and height still hold 40 and 30 from the earlier probes, so the zeros checked next
    // show that a failed probe clears its outputs.
    EXPECT_EQ(vexa_probe_image_size(tif.c_str(), &w, &h), 0); // TIFFs are not probed
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);

    // Refusals: unknown extension, a layout the format cannot hold. Nothing is created.
    EXPECT_EQ(vexa_save_image(&img.m, dir.file("x.bmp").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir.file("x.bmp")));
    // Four channels are fine for PNG but not for JPEG, and the refusal comes before any output
    // file is opened.
    Image four(8, 8, 4, 1);
    fill_pattern(four.m);
    EXPECT_EQ(vexa_save_image(&four.m, dir.file("x.jpg").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir.file("x.jpg")));
    // Five channels exceed what the PNG writer takes, which makes this a dependable way to have a
    // save refused.
    Image five(8, 8, 5, 1);
    fill_pattern(five.m);
    // A failed write leaves an existing file of that name as it was.
    const auto before = read_file(png);
    EXPECT_EQ(vexa_save_image(&five.m, png.c_str()), 0);
    EXPECT_EQ(read_file(png), before);
    // Here the layout is acceptable and the failure comes from the destination, whose folder does
    // not exist.
    EXPECT_EQ(vexa_save_image(&img.m, dir.file("no/such/folder/x.png").c_str()), 0);
    // No stray temporary files.
    for (const auto &e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().string().find(".part-"), std::string::npos) << e.path();
}

TEST(ImageFiles, PgmHoldsHighBytesOfSixteenBitSamples)
{
    ScratchDir dir;
    Image img(3, 2, 1, 2);
    // Chosen to tell the high byte from rounding and from the low byte: 0x00FF must give 0x00 and
    // 0x8081 must give 0x80.
    const uint16_t values[6] = {0x1234, 0xFF00, 0x00FF, 0x8081, 0, 0xFFFF};
    for (int i = 0; i < 6; ++i) {
        img.m.data[2 * i] = uint8_t(values[i] & 0xFF);
        img.m.data[2 * i + 1] = uint8_t(values[i] >> 8);
    }
    const std::string path = dir.file("a.pgm");
    ASSERT_EQ(vexa_save_image(&img.m, path.c_str()), 1);
    const auto bytes = read_file(path);
    // The length 6 is passed explicitly because the expected samples contain zero bytes, at which
    // a plain C string would end.
    const std::string expect = std::string("P5\n3\n2\n255\n") + std::string("\x12\xFF\x00\x80\x00\xFF", 6);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expect);
    cv::Mat cvm = cv::imread(path, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(cvm.empty());
    EXPECT_EQ(cvm.cols, 3);
    // Row 1, column 1 is the fifth sample, whose value is 0.
    EXPECT_EQ(cvm.at<uint8_t>(1, 1), 0x00);

    Image rgb(3, 2, 3, 1);
    EXPECT_EQ(vexa_save_image(&rgb.m, dir.file("rgb.pgm").c_str()), 0); // PGM is grey only
}

// ---------------------------------------------------------------------------
// Damaged and hostile files: clear failures, never a crash.

TEST(ImageFiles, TruncatedAndCorruptFilesFail)
{
    ScratchDir dir;
    Image img(200, 150, 3, 1);
    fill_pattern(img.m);
    for (const char *ext : {".jpg", ".png", ".tif"}) {
        const std::string good = dir.file(std::string("good") + ext);
        ASSERT_EQ(vexa_save_image(&img.m, good.c_str()), 1);
        const auto bytes = read_file(good);
        // The shares range from an empty file to one that lacks only its last twentieth, so cuts
        // fall in the header as well as deep in the pixel data.
        for (double keep : {0.0, 0.01, 0.3, 0.6, 0.95}) {
            const std::string cut = dir.file(std::string("cut") + ext);
            write_file(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + size_t(keep * bytes.size())));
            Image back;
            EXPECT_EQ(vexa_load_image(&back.m, cut.c_str()), 0) << ext << " cut at " << keep;
            // The memory decoders refuse the same bytes.
            const int kind = std::string(ext) == ".png" ? 0 : std::string(ext) == ".jpg" ? 1 : 2;
            // Read back from disk so that both paths see the same bytes. At a share of 0 the
            // length is 0, which vexa_load_tex refuses before any decoder runs.
            auto part = read_file(cut);
            int w, h;
            uint8_t *pixels = nullptr;
            EXPECT_EQ(vexa_load_tex(part.data(), int(part.size()), kind, &w, &h, &pixels), 0) << ext << keep;
            // The pointer must still be null: a failed load hands over no buffer, so the caller
            // has nothing to free.
            EXPECT_EQ(pixels, nullptr);
        }
    }
    // Garbage under every name, and a missing file.
    std::vector<uint8_t> junk(5000);
    // A fixed multiplicative pattern, so the junk is the same on each run and a failure can be
    // repeated.
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 2654435761u >> 13);
    // The first four names reach one decoder each, while .dat is unknown and sends the same bytes
    // through all four in turn.
    for (const char *name : {"junk.jpg", "junk.png", "junk.tif", "junk.dng", "junk.dat"}) {
        write_file(dir.file(name), junk);
        Image back;
        EXPECT_EQ(vexa_load_image(&back.m, dir.file(name).c_str()), 0) << name;
    }
    Image none;
    EXPECT_EQ(vexa_load_image(&none.m, dir.file("missing.jpg").c_str()), 0);
}

// Rewrites the IHDR width/height of a PNG and fixes its CRC: the header then
// lies about the data that follows.
std::vector<uint8_t> png_with_header(std::vector<uint8_t> bytes, uint32_t w, uint32_t h)
{
    // Stores a 32-bit number with the high byte first, as PNG does: 128 becomes 00 00 00 80.
    auto put = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes[at + k] = uint8_t(v >> (24 - 8 * k));
    };
    // The 8-byte signature, the 4-byte chunk length and the 4-byte chunk type put the width at
    // offset 16 and the height at 20.
    put(16, w);
    put(20, h);
    // The checksum covers the chunk type and its 13 data bytes, 17 in all from offset 12, and is
    // stored right behind them at 29. Without this update the decoder could reject the file for
    // its checksum and the false size would go untested.
    const uint32_t crc = uint32_t(::crc32(0, bytes.data() + 12, 17));
    put(29, crc);
    return bytes;
}

TEST(ImageFiles, PngWithLyingHeaderFails)
{
    ScratchDir dir;
    Image img(64, 48, 3, 1);
    fill_pattern(img.m);
    const std::string good = dir.file("good.png");
    ASSERT_EQ(vexa_save_image(&img.m, good.c_str()), 1);
    const auto bytes = read_file(good);
    // The sizes fail for different reasons. The first two announce more pixels than the 64 x 48
    // data holds, 100000 x 100000 needs 30,000,000,000 bytes, 0x7FFFFFFF exceeds the permitted
    // side, and 3 x 2 announces fewer pixels than the data contains.
    struct Case {
        uint32_t w, h;
    } cases[] = {{128, 96}, {64, 4800}, {100000, 100000}, {0x7FFFFFFF, 1}, {3, 2}};
    for (const auto &c : cases) {
        const auto lying = png_with_header(bytes, c.w, c.h);
        const std::string path = dir.file("lying.png");
        write_file(path, lying);
        Image back;
        EXPECT_EQ(vexa_load_image(&back.m, path.c_str()), 0) << c.w << "x" << c.h;
        int w, h;
        uint8_t *pixels = nullptr;
        // The memory decoder gets the same altered bytes and must refuse them too.
        EXPECT_EQ(vexa_load_tex(lying.data(), int(lying.size()), 0, &w, &h, &pixels), 0);
    }
}

TEST(ImageFiles, CmykJpegAndOneBitTiffAreRefused)
{
    ScratchDir dir;
    // CMYK JPEG written with libjpeg.
    const std::string cmyk = dir.file("cmyk.jpg");
    {
        FILE *f = std::fopen(cmyk.c_str(), "wb");
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        // The error handler has to be in place before the compressor is created, since creation
        // itself can report errors through it.
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        jpeg_stdio_dest(&c, f);
        c.image_width = 16;
        c.image_height = 8;
        // Four input components with a CMYK colour space, set before jpeg_set_defaults, which
        // derives the file's colour space from them.
        c.input_components = 4;
        c.in_color_space = JCS_CMYK;
        jpeg_set_defaults(&c);
        jpeg_start_compress(&c, TRUE);
        // One row of 16 pixels with 4 samples each, written again for all 8 lines.
        std::vector<uint8_t> row(16 * 4, 100);
        // The library advances next_scanline with each row written, which is what ends the loop.
        while (c.next_scanline < c.image_height) {
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::fclose(f);
    }
    Image back;
    EXPECT_EQ(vexa_load_image(&back.m, cmyk.c_str()), 0);

    // 1-bit TIFF: refused, record untouched.
    const std::string bilevel = dir.file("bw.tif");
    TIFF *t = TIFFOpen(bilevel.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // Sixteen pixels at one bit each fill exactly two bytes.
    uint8_t row[2] = {0xF0, 0x0F};
    for (int r = 0; r < 4; ++r) TIFFWriteScanline(t, row, r, 0);
    TIFFClose(t);
    // A record that already holds a picture, so the checks after the refused load can show that
    // its size and pixels survive.
    Image kept(5, 5, 3, 1);
    fill_pattern(kept.m);
    const auto before = kept.bytes();
    EXPECT_EQ(vexa_load_image(&kept.m, bilevel.c_str()), 0);
    EXPECT_EQ(kept.m.width, 5);
    EXPECT_EQ(kept.bytes(), before);
}

// ---------------------------------------------------------------------------
// In-memory textures.

TEST(Textures, RoundTripsOfEveryKind)
{
    Image img(123, 77, 3, 1);
    fill_pattern(img.m);
    // The kinds are 0 for PNG, 1 for JPEG and 2 for TIFF, the same numbers for saving and loading.
    for (int kind : {0, 1, 2}) {
        uint8_t *encoded = nullptr;
        const int n = vexa_save_tex(&encoded, kind, 123, 77, img.m.data);
        ASSERT_GT(n, 0) << kind;
        ASSERT_NE(encoded, nullptr);
        int w = 0, h = 0;
        uint8_t *pixels = nullptr;
        ASSERT_EQ(vexa_load_tex(encoded, n, kind, &w, &h, &pixels), 1) << kind;
        ASSERT_EQ(w, 123);
        ASSERT_EQ(h, 77);
        // Copied into a vector so that the comparisons do not depend on the raw buffer, which is
        // freed at the end of the pass.
        const std::vector<uint8_t> ours(pixels, pixels + 123 * 77 * 3);
        // OpenCV decodes the same bytes to the same pixels.
        cv::Mat cvm = cv::imdecode(cv::Mat(1, n, CV_8U, encoded), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(cvm.empty()) << kind;
        EXPECT_EQ(as_record_bytes(cvm), ours) << kind;
        if (kind == 1) {
            EXPECT_GT(psnr(ours, img.bytes()), 28.0) << kind;
        } else {
            EXPECT_EQ(ours, img.bytes()) << kind; // PNG and TIFF: lossless
        }
        if (kind == 2) {
            // Deflate inside, as libtiff itself reads the bytes.
            ScratchDir dir;
            const std::string path = dir.file("tex.tif");
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete before libtiff opens it.
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(encoded), n);
            TIFF *t = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(t, nullptr);
            // libtiff writes this tag through the pointer as a 16-bit value, so the variable must
            // have exactly that width.
            uint16_t compression = 0;
            TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
            TIFFClose(t);
            EXPECT_EQ(compression, COMPRESSION_ADOBE_DEFLATE);
        }
        // Both buffers came from the library and belong to the test, which releases them with
        // std::free.
        std::free(pixels);
        std::free(encoded);
    }
    // A marker that is not null and never dereferenced: after the unknown kind 3 is refused, the
    // null check shows that the output was reset.
    uint8_t *encoded = reinterpret_cast<uint8_t *>(1);
    EXPECT_EQ(vexa_save_tex(&encoded, 3, 123, 77, img.m.data), 0);
    EXPECT_EQ(encoded, nullptr);
    // The remaining refusals cover a missing output pointer, a zero width and missing pixels.
    EXPECT_EQ(vexa_save_tex(nullptr, 0, 123, 77, img.m.data), 0);
    EXPECT_EQ(vexa_save_tex(&encoded, 0, 0, 77, img.m.data), 0);
    EXPECT_EQ(vexa_save_tex(&encoded, 0, 10, 10, nullptr), 0);
    int w, h;
    uint8_t *pixels = nullptr;
    const uint8_t byte = 0;
    // One byte is a valid length, so it is the unknown kind that causes the refusal.
    EXPECT_EQ(vexa_load_tex(&byte, 1, 3, &w, &h, &pixels), 0);
}

TEST(Textures, PngSinkGrowsByDoublingAndShrinksToFit)
{
    varelto::images::PngMemorySink sink;
    std::vector<uint8_t> chunk(7000, 0x5A);
    // Nine chunks make 63,000 bytes and still fit the first 65,536. The tenth brings the total to
    // 70,000 and forces one doubling to 131,072.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(sink.append(chunk.data(), chunk.size()), nullptr);
    EXPECT_EQ(sink.capacity(), 65536);
    ASSERT_EQ(sink.append(chunk.data(), chunk.size()), nullptr); // 70,000 bytes
    EXPECT_EQ(sink.capacity(), 131072);
    EXPECT_EQ(sink.used(), 70000);
    // More than the texture limit is refused before anything is allocated.
    EXPECT_STREQ(sink.append(chunk.data(), size_t(INT32_MAX)), "Encoded PNG exceeds the texture size limit");
    int32_t length = 0;
    // The buffer now belongs to the test, and the sink goes back to a capacity of 0. The last used
    // byte is read to show that the content survived both the growth and the shrinking.
    uint8_t *buffer = sink.release(&length);
    EXPECT_EQ(length, 70000);
    EXPECT_EQ(buffer[69999], 0x5A);
    std::free(buffer);
    EXPECT_EQ(sink.capacity(), 0);
}

// ---------------------------------------------------------------------------
// RAW: a small Bayer DNG written with libtiff develops through LibRaw.

void write_synthetic_dng(const std::string &path, int w, int h)
{
    TIFF *t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // All rows go into a single strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(t, TIFFTAG_MAKE, "Varelto");
    TIFFSetField(t, TIFFTAG_MODEL, "Synthetic");
    // The colour filter repeats every 2 x 2 pixels, and the pattern below lists its cells row by
    // row with 0, 1 and 2 for red, green and blue.
    const uint16_t dim[2] = {2, 2};
    TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
    const uint8_t pattern[4] = {0, 1, 1, 2}; // RGGB
    TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, pattern);
    const uint8_t version[4] = {1, 4, 0, 0};
    TIFFSetField(t, TIFFTAG_DNGVERSION, version);
    TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, version);
    TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Varelto Synthetic");
    // With an identity matrix and equal neutral values, the file itself asks for no channel to be
    // scaled against another, so a grey scene should develop to about grey.
    const float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, matrix);
    const float neutral[3] = {1, 1, 1};
    TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    // Matches the full range of the 16-bit samples, so the values written below lie at roughly 31
    // percent of white.
    const uint32_t white = 65535;
    TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &white);
    std::vector<uint16_t> row(static_cast<size_t>(w));
    for (int r = 0; r < h; ++r) {
        // Values run from 20000 to 20700 in diagonal steps, almost flat, so interpolating the
        // missing colours introduces little tint.
        for (int c = 0; c < w; ++c) row[size_t(c)] = uint16_t(20000 + 100 * ((c + r) % 8));
        TIFFWriteScanline(t, row.data(), r, 0);
    }
    TIFFClose(t);
}

TEST(RawFiles, SyntheticDngDevelopsThroughLibRaw)
{
    ScratchDir dir;
    const std::string path = dir.file("synthetic.dng");
    write_synthetic_dng(path, 96, 64);
    int w = 0, h = 0;
    ASSERT_EQ(vexa_probe_image_size(path.c_str(), &w, &h), 1);
    // The developed size may be somewhat smaller than the stored 96 x 64, so only lower bounds are
    // set here; the decoded picture must then match the probed size exactly.
    EXPECT_GT(w, 80);
    EXPECT_GT(h, 50);
    Image img;
    ASSERT_EQ(vexa_load_image(&img.m, path.c_str()), 1);
    EXPECT_EQ(img.m.width, w);
    EXPECT_EQ(img.m.height, h);
    EXPECT_EQ(img.m.channels, 3);
    EXPECT_EQ(img.m.depth, 1);
    // A grey scene stays about grey.
    double sum[3] = {0, 0, 0};
    // Sums each channel over the whole picture, so single pixels at the edges hardly affect the
    // colour check.
    for (int i = 0; i < img.m.width * img.m.height; ++i)
        for (int c = 0; c < 3; ++c) sum[c] += img.m.data[i * 3 + c];
    const double mean = (sum[0] + sum[1] + sum[2]) / 3;
    // Rules out an all-black result and also protects the division in the next check.
    EXPECT_GT(mean, 0);
    // A channel may differ from the common mean by at most 20 percent, which leaves room for the
    // development steps but not for a lost or doubled channel.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(sum[c] / mean, 1.0, 0.2) << c;
    // The same file under an unknown name is found by the fallback order.
    fs::copy_file(path, dir.file("synthetic.raw"));
    Image again;
    EXPECT_EQ(vexa_load_image(&again.m, dir.file("synthetic.raw").c_str()), 1);

    // Truncated: a clean failure.
    auto bytes = read_file(path);
    // Keeps the first third of the file, so the pixel data cannot be complete.
    bytes.resize(bytes.size() / 3);
    write_file(dir.file("cut.dng"), bytes);
    Image cut;
    EXPECT_EQ(vexa_load_image(&cut.m, dir.file("cut.dng").c_str()), 0);
}

// ---------------------------------------------------------------------------
// Real photos of the shared small block.

TEST(RealPhotos, BlockSmallDecodesLikeOpenCv)
{
    // These photos live outside the source tree, so the test depends on the shared data being
    // present.
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const fs::path images = varelto::test::shared_data_dir() / "block-small" / "images";
    int count = 0;
    Image img; // one record reused for every photo
    for (const auto &e : fs::directory_iterator(images)) {
        if (e.path().extension() != ".JPG") continue;
        const std::string path = e.path().string();
        int w = 0, h = 0;
        // The size comes from the header alone and must agree with the full decode that follows.
        ASSERT_EQ(vexa_probe_image_size(path.c_str(), &w, &h), 1);
        ASSERT_EQ(vexa_load_image(&img.m, path.c_str()), 1) << path;
        EXPECT_EQ(img.m.width, w);
        EXPECT_EQ(img.m.height, h);
        EXPECT_EQ(img.m.channels, 3);
        // Comparing every pixel with OpenCV is limited to the first four photos met; the rest are
        // checked for size and channels.
        if (count < 4) {
            EXPECT_TRUE(img.bytes() == opencv_read(path)) << path;
        }
        ++count;
    }
    // Fixes the size of the data set, so an incomplete copy fails the test and cannot pass with
    // fewer photos.
    EXPECT_EQ(count, 28);
}

}  // namespace
