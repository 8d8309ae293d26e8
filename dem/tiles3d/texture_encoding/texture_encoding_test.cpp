/*
 * Tests the pixel conversions and both encoders on small images built in memory. Conversions are
 * compared byte for byte, whereas JPEG results are decoded again with stb_image and compared as
 * pixels within a tolerance, since the format is lossy. The KTX2 test needs a real encoder
 * program, which it names to the code through BASISU_EXECUTABLE, and has the same program describe
 * the file it wrote.
 */
#include <gtest/gtest.h>
#include <osg/Image>
#include <osg/Texture2D>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "test_support.h"
#include "tiles3d/texture_encoding/texture_encoding.h"

namespace tiles3d = varelto::tiles3d;
namespace fs = std::filesystem;

namespace {

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif

// rows must include the padding that packing adds and must not exceed the allocated size, because
// the copy isn't checked: 3 RGB pixels with a packing of 4 take 12 bytes a row. With empty rows
// the pixels keep whatever the allocation holds.
osg::ref_ptr<osg::Image> TextureImage(int w, int h, GLenum format, int packing, const std::vector<uint8_t> &rows)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(w, h, 1, format, GL_UNSIGNED_BYTE, packing);
    if (!rows.empty()) std::copy(rows.begin(), rows.end(), image->data());
    return image;
}

// An empty rgb means that the bytes could not be decoded.
struct DecodedJpeg {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

DecodedJpeg DecodeJpeg(const std::vector<uint8_t> &bytes)
{
    DecodedJpeg d;
    int n = 0;
    // The last argument asks for 3 channels whatever the file holds, so the size 3 x w x h below
    // is right; n receives the file's own channel count. A failure returns null, which
    // stbi_image_free accepts.
    unsigned char *px = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &d.w, &d.h, &n, 3);
    if (px) d.rgb.assign(px, px + 3 * d.w * d.h);
    stbi_image_free(px);
    return d;
}

// Sets BASISU_EXECUTABLE for one scope.
class BasisuSetting {
public:
    explicit BasisuSetting(const std::string &value)
    {
        // The old value is copied before setenv runs, since that call may invalidate the pointer
        // from getenv.
        if (const char *old = std::getenv("BASISU_EXECUTABLE")) old_ = old, had_ = true;
        setenv("BASISU_EXECUTABLE", value.c_str(), 1);
    }
    ~BasisuSetting()
    {
        if (had_)
            setenv("BASISU_EXECUTABLE", old_.c_str(), 1);
        else
            unsetenv("BASISU_EXECUTABLE");
    }

private:
    std::string old_;
    // Tells a variable that was set to empty text from one that was not set, which the destructor
    // has to unset again.
    bool had_ = false;
};

}  // namespace

// Textures that give no pixels become the 256 x 256 white JPEG, with KTX2 on
// or off: no image, a luminance image, an image of width 0.
TEST(Tiles3dTextureEncoding, WhitePlaceholder)
{
    // The cases fail at different points: a new osg::Image has no pixel data and stops at
    // source_image, while the luminance image passes there and yields no pixels for its format.
    struct Case {
        const char *name;
        osg::ref_ptr<osg::Image> image;
        bool ktx2;
    } cases[] = {
        {"no image", nullptr, false},
        {"luminance", TextureImage(4, 4, GL_LUMINANCE, 1, std::vector<uint8_t>(16, 7)), false},
        {"luminance ktx2", TextureImage(4, 4, GL_LUMINANCE, 1, std::vector<uint8_t>(16, 7)), true},
        {"width 0 ktx2", new osg::Image, true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D;
        if (c.image) texture->setImage(c.image.get());
        std::vector<uint8_t> out;
        std::string mime;
        ASSERT_TRUE(tiles3d::encode_texture(texture.get(), out, mime, c.ktx2));
        EXPECT_EQ(mime, "image/jpeg");
        const DecodedJpeg d = DecodeJpeg(out);
        ASSERT_EQ(d.w, 256);
        ASSERT_EQ(d.h, 256);
        // The minimum over all channels lets a single dark pixel fail the test. One step below 255
        // is allowed for the lossy encoding.
        int darkest = 255;
        for (uint8_t v : d.rgb) darkest = std::min<int>(darkest, v);
        EXPECT_GE(darkest, 254);
    }
    std::vector<uint8_t> out;
    std::string mime;
    // A null texture must end in the same placeholder as a texture without an image.
    EXPECT_TRUE(tiles3d::encode_texture(nullptr, out, mime, false));
    EXPECT_EQ(DecodeJpeg(out).w, 256);
}

// The pixel rows handed to the two encoders: RGB rows of 3 x width bytes
// for the JPEG, RGBA rows of 4 x width (alpha 255 from RGB, BGRA swapped)
// for KTX2, also when the image's rows are padded by its packing.
TEST(Tiles3dTextureEncoding, PixelConversions)
{
    // The values jump from 9 to 11 where the second row starts; all 18 differ, so a shifted or
    // swapped row can't go unnoticed.
    const std::vector<uint8_t> rgb3x2 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    osg::ref_ptr<osg::Image> rgb = TextureImage(3, 2, GL_RGB, 1, rgb3x2);
    EXPECT_EQ(tiles3d::jpeg_source_pixels(rgb.get()), rgb3x2);
    const std::vector<uint8_t> rgba3x2 = {1,  2,  3,  255, 4,  5,  6,  255, 7,  8,  9,  255,
                                          11, 12, 13, 255, 14, 15, 16, 255, 17, 18, 19, 255};
    EXPECT_EQ(tiles3d::ktx2_source_pixels(rgb.get()), rgba3x2);

    // Packing 4: each 9-byte row is followed by 3 bytes of padding.
    std::vector<uint8_t> padded = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
    osg::ref_ptr<osg::Image> rgb_packed = TextureImage(3, 2, GL_RGB, 4, padded);
    // Makes sure that the rows really are padded, 9 bytes rounded up to 12; without padding the
    // two checks below would only repeat the ones above.
    ASSERT_EQ(rgb_packed->getRowStepInBytes(), 12u);
    EXPECT_EQ(tiles3d::jpeg_source_pixels(rgb_packed.get()), rgb3x2);
    EXPECT_EQ(tiles3d::ktx2_source_pixels(rgb_packed.get()), rgba3x2);

    // Four different values make the order visible: 10 and 30 change places, and 40 is kept for
    // KTX2 and dropped for the JPEG.
    osg::ref_ptr<osg::Image> bgra = TextureImage(1, 1, GL_BGRA, 1, {10, 20, 30, 40});
    EXPECT_EQ(tiles3d::ktx2_source_pixels(bgra.get()), (std::vector<uint8_t>{30, 20, 10, 40}));
    EXPECT_EQ(tiles3d::jpeg_source_pixels(bgra.get()), (std::vector<uint8_t>{30, 20, 10}));
    osg::ref_ptr<osg::Image> rgba = TextureImage(1, 1, GL_RGBA, 1, {10, 20, 30, 40});
    EXPECT_EQ(tiles3d::ktx2_source_pixels(rgba.get()), (std::vector<uint8_t>{10, 20, 30, 40}));
    EXPECT_EQ(tiles3d::jpeg_source_pixels(rgba.get()), (std::vector<uint8_t>{10, 20, 30}));
    osg::ref_ptr<osg::Image> lum = TextureImage(2, 2, GL_LUMINANCE, 1, {1, 2, 3, 4});
    EXPECT_TRUE(tiles3d::ktx2_source_pixels(lum.get()).empty());
    EXPECT_TRUE(tiles3d::jpeg_source_pixels(lum.get()).empty());
}

// A JPEG of a smooth colour image comes back close to its pixels (quality 80).
TEST(Tiles3dTextureEncoding, JpegKeepsThePixels)
{
    // With this size no channel wraps around in its byte: x * 4 ends at 252 and y * 5 at 235. A
    // wrap would put a hard edge into the gradient, which JPEG keeps badly.
    const int w = 64, h = 48;
    std::vector<uint8_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px.insert(px.end(), {uint8_t(x * 4), uint8_t(y * 5), uint8_t(128), 255});
    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D(TextureImage(w, h, GL_RGBA, 1, px).get());
    std::vector<uint8_t> out;
    std::string mime;
    ASSERT_TRUE(tiles3d::encode_texture(texture.get(), out, mime, false));
    EXPECT_EQ(mime, "image/jpeg");
    const DecodedJpeg d = DecodeJpeg(out);
    ASSERT_EQ(d.w, w);
    ASSERT_EQ(d.h, h);
    double worst = 0;
    // The decoded image has 3 bytes a pixel and the source 4, hence the two strides: pixel 10
    // compares bytes 30 to 32 with bytes 40 to 42. Alpha is left out.
    for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(double(d.rgb[3 * i + c]) - px[4 * i + c]));
    // The limit applies to the worst single channel value, not to an average.
    EXPECT_LT(worst, 12.0);
}

// KTX2 through the installed encoder: an ETC1S/BasisLZ file with the full
// mip chain; a missing encoder falls back to the JPEG.
TEST(Tiles3dTextureEncoding, Ktx2ThroughTheEncoder)
{
    const std::string basisu = varelto::test::deps_setting("BASISU_EXECUTABLE");
    if (basisu.empty() || !fs::exists(basisu)) {
        // FAIL returns from the test, so a CI run reports the missing encoder as an error and
        // doesn't reach the skip, which would be easy to overlook.
        if (varelto::test::ci_run()) FAIL() << "no installed basisu (deps.env)";
        GTEST_SKIP() << "no installed basisu";
    }
    const int w = 64, h = 32;
    std::vector<uint8_t> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px.insert(px.end(), {uint8_t(x * 4), uint8_t(y * 8), uint8_t(90), 255});
    osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D(TextureImage(w, h, GL_RGBA, 1, px).get());
    std::vector<uint8_t> out;
    std::string mime;
    {
        // The inner scope puts the old setting back right after the encoding, before another one
        // is made further down.
        BasisuSetting setting(basisu);
        ASSERT_TRUE(tiles3d::encode_texture(texture.get(), out, mime, true));
    }
    ASSERT_EQ(mime, "image/ktx2");
    const uint8_t identifier[12] = {0xAB, 'K', 'T', 'X', ' ', '2', '0', 0xBB, '\r', '\n', 0x1A, '\n'};
    // The length is checked first because std::equal reads 12 bytes from out without looking at
    // its end.
    ASSERT_GE(out.size(), 12u);
    EXPECT_TRUE(std::equal(identifier, identifier + 12, out.begin()));

    // The process id keeps test processes that run at the same time from writing the same file.
    const fs::path file = fs::temp_directory_path() / ("varelto_ktx2_test_" + std::to_string(getpid()) + ".ktx2");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(out.data()), out.size());
    std::string info;
    // Unlike run_program this goes through a shell, hence the quotes around both paths. Error
    // output is merged in so that it shows in the failure messages.
    if (FILE *p = popen(("'" + basisu + "' -info '" + file.string() + "' 2>&1").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) info.append(buf, n);
        pclose(p);
    }
    fs::remove(file);
    EXPECT_NE(info.find("Mipmap Levels: 7"), std::string::npos) << info;  // floor(log2 64) + 1
    EXPECT_NE(info.find("Supercompression Format: ETC1S"), std::string::npos) << info;
    EXPECT_NE(info.find("Supercompression Scheme: BASISLZ"), std::string::npos) << info;

    // No program can be started from this path, so encode_ktx2 gives false and encode_texture goes
    // on to the JPEG. The width checked below shows that it holds the real image and not the 256 x
    // 256 placeholder.
    BasisuSetting missing("/nonexistent/basisu");
    ASSERT_TRUE(tiles3d::encode_texture(texture.get(), out, mime, true));
    EXPECT_EQ(mime, "image/jpeg");
    EXPECT_EQ(DecodeJpeg(out).w, w);
    // The single byte shows that a refused call leaves its output alone. Both calls return before
    // a program is started, the first for width 0 and the second for lack of pixels.
    std::vector<uint8_t> untouched = {1};
    EXPECT_FALSE(tiles3d::encode_ktx2(px, 0, h, untouched));
    EXPECT_FALSE(tiles3d::encode_ktx2({}, w, h, untouched));
    EXPECT_EQ(untouched, std::vector<uint8_t>{1});
}
