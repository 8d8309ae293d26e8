// Mask files: their paths, creation from a polygon, inversion and removal.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "vexa/cameras.h"

namespace {

using varelto::test::Context;
using varelto::test::ScratchDir;
namespace fs = std::filesystem;

// Checks the mask functions against real files in a scratch folder. MaskProject supplies a project
// path, the naming mode and photo records without saving a project or creating source images,
// since the mask functions exercised here take just the path and size from the records. The tests
// then go from path naming through polygon filling to inversion and deletion, reading results back
// from disk.
struct MaskProject {
    ScratchDir dir;
    Context ctx;
    explicit MaskProject(int pathuseid = 0)
    {
        const std::string project = dir.file("site.qva");
        std::strcpy(ctx->path, project.c_str());
        ctx->pathuseid = pathuseid;
        std::filesystem::create_directory(dir.file("site"));  // the project folder
    }
    int photo(const char *path, int w = 12, int h = 9)
    {
        pht_t p{};
        std::strcpy(p.path, path);
        p.width = w, p.height = h;
        return vexa_insert_pht(ctx.get(), &p);
    }
    std::string mask(int id)
    {
        char buf[1024];
        vexa_get_mask_path(ctx.get(), id, buf);
        return buf;
    }
};

// Opened in binary mode so the comparison is byte for byte. A file that cannot be opened yields an
// empty string.
std::string bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MaskPath, NamedByImageOrById)
{
    MaskProject by_name;
    const int a = by_name.photo("/data/one/IMG_7.JPG"), b = by_name.photo("/data/two/IMG_7.JPG");
    EXPECT_EQ(by_name.mask(a), by_name.dir.file("site/mask/IMG_7_mask.png"));
    // Both photos have the base name IMG_7, so in this mode they share one mask file.
    EXPECT_EQ(by_name.mask(b), by_name.mask(a));
    // Merely asking for the path creates the mask folder.
    EXPECT_TRUE(fs::is_directory(by_name.dir.file("site/mask")));
    EXPECT_EQ(by_name.mask(99), "");

    // Named by id, photos of one file name keep masks of their own.
    MaskProject by_id(1);
    const int c = by_id.photo("/data/one/IMG_7.JPG"), d = by_id.photo("/data/two/IMG_7.JPG");
    // Ids start at 1 in a new project, so the two photos become items 1 and 2.
    EXPECT_EQ(by_id.mask(c), by_id.dir.file("site/mask/1_mask.png"));
    EXPECT_EQ(by_id.mask(d), by_id.dir.file("site/mask/2_mask.png"));

    Context empty;
    // Starts non-empty so that the check proves the buffer is cleared when no path can be formed.
    char buf[1024] = "x";
    vexa_get_mask_path(empty.get(), 1, buf);
    EXPECT_STREQ(buf, "");
}

TEST(MaskFile, PolygonInsideIsWhiteAndTheBoundaryBlack)
{
    MaskProject pr;
    const int id = pr.photo("/data/p.jpg", 12, 9);
    // Vertices on the border pixels: the outer ring of pixels lies on the
    // boundary and stays black.
    const double whole[8] = {0, 0, 11, 0, 11, 8, 0, 8};
    ASSERT_EQ(vexa_gen_mask(pr.ctx.get(), id, 4, whole), 1);
    Mat m{};
    ASSERT_EQ(vexa_load_image(&m, pr.mask(id).c_str()), 1);
    ASSERT_EQ(m.width, 12);
    ASSERT_EQ(m.height, 9);
    ASSERT_EQ(m.channels, 3);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) {
            // White is expected for x from 1 to 10 and y from 1 to 7, 70 pixels in all.
            const bool inside = x > 0 && x < 11 && y > 0 && y < 8;
            const uint8_t *px = m.data + (y * 12 + x) * 3;
            ASSERT_EQ(px[0], inside ? 255 : 0) << x << "," << y;
            ASSERT_EQ(px[2], px[0]);
        }
    vexa_free_image(&m);
    // An unknown photo id has no size to draw a mask with, so nothing is generated.
    EXPECT_EQ(vexa_gen_mask(pr.ctx.get(), 77, 4, whole), 0);
}

TEST(MaskFile, ReverseTwiceRestoresAndResetDeletes)
{
    MaskProject pr;
    const int id = pr.photo("/data/p.jpg", 12, 9);
    EXPECT_EQ(vexa_reverse_mask(pr.ctx.get(), id), 0);  // no file yet
    // The first vertex is (1, 1), which leaves pixel (0, 0) outside, while (4, 3) lies well within
    // the triangle.
    const double tri[6] = {1, 1, 10, 2, 3, 7};
    ASSERT_EQ(vexa_gen_mask(pr.ctx.get(), id, 3, tri), 1);
    const std::string path = pr.mask(id), first = bytes_of(path);

    ASSERT_EQ(vexa_reverse_mask(pr.ctx.get(), id), 1);
    Mat m{};
    ASSERT_EQ(vexa_load_image(&m, path.c_str()), 1);
    EXPECT_EQ(m.data[0], 255);                      // (0, 0) was outside
    // Row 3, column 4 of a 12-pixel-wide RGB image starts at byte (3 * 12 + 4) * 3 = 120.
    EXPECT_EQ(m.data[(3 * 12 + 4) * 3], 0);         // (4, 3) was inside
    vexa_free_image(&m);
    ASSERT_EQ(vexa_reverse_mask(pr.ctx.get(), id), 1);
    // Inverting twice gives 255 - (255 - v) = v, so saving the same pixels again must reproduce
    // the same file.
    EXPECT_EQ(bytes_of(path), first);

    // A grey mask made elsewhere is inverted as it is.
    Mat grey{};
    ASSERT_EQ(vexa_reset_image(&grey, 5, 4, 1, 1), 1);
    std::memset(grey.data, 200, size_t(grey.size));
    // Written over the photo's own mask, so the next call picks it up by path.
    ASSERT_EQ(vexa_save_image(&grey, path.c_str()), 1);
    vexa_free_image(&grey);
    ASSERT_EQ(vexa_reverse_mask(pr.ctx.get(), id), 1);
    ASSERT_EQ(vexa_load_image(&grey, path.c_str()), 1);
    EXPECT_EQ(grey.channels, 1);
    // 255 - 200 = 55; index 19 is the last of the 5 x 4 samples, which shows that the inversion
    // reaches the end.
    EXPECT_EQ(grey.data[19], 55);
    vexa_free_image(&grey);

    EXPECT_EQ(vexa_reset_mask(pr.ctx.get(), id), 1);
    EXPECT_FALSE(fs::exists(path));
    // The file is already gone, so a second deletion reports 0, as does the unknown id below.
    EXPECT_EQ(vexa_reset_mask(pr.ctx.get(), id), 0);
    EXPECT_EQ(vexa_reset_mask(pr.ctx.get(), 42), 0);
}

}  // namespace
