// Feature files and the matching-graph file: round trips through the stores,
// the reading rules on hand-written files, and the checks on import.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/damaged_table.h"
#include "core/testing/project_test_util.h"
#include "exchange_text.h"
#include "features/matching/pair_matching.h"
#include "features/testing/feature_project.h"
#include "vexa/cameras.h"

namespace varelto {
namespace {

using varelto::test::SearchProject;

// Binary mode keeps CRLF and zero bytes as they are on disk. A file that cannot be opened yields
// an empty string, so a missing file and an empty one look alike here.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before the next call reads it; embedded zero bytes are written too.
void spit(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Reads a photo's features back from the store and not from the photo record, so a test sees what
// was really saved. id is the photo's number, counted from 1.
std::vector<fpt_t> stored_features(vexa_t *ctx, int id)
{
    fpt_t *array = nullptr;
    int capacity = 0;
    vexa_begin_import_fpt(ctx);
    const int n = vexa_import_fpt_ext(ctx, id, &capacity, &array);
    vexa_end_import_fpt(ctx);
    // A negative result counts as no features. The copy is made before the array is released, so
    // the caller has nothing to free.
    std::vector<fpt_t> out(array, array + std::max(n, 0));
    safe_free(array);
    return out;
}

// The counterpart for matches. pos is the 0-based place in the context's pair list, not a photo
// number, so it shifts when an import replaces the list.
std::vector<mpt_t> stored_matches(vexa_t *ctx, int pos)
{
    mpt_t *array = nullptr;
    int capacity = 0;
    vexa_begin_import_match(ctx);
    const int n = vexa_import_match(ctx, pos, &array, &capacity);
    vexa_end_import_match(ctx);
    std::vector<mpt_t> out(array, array + std::max(n, 0));
    safe_free(array);
    return out;
}

// n features at random positions inside w x h with random descriptors.
std::vector<fpt_t> random_features(int n, int w, int h, std::mt19937 &rng)
{
    // The caller's generator moves on with each call: successive calls differ, while the same seed
    // and the same sequence of calls repeat the same features.
    std::uniform_real_distribution<double> x(0, w), y(0, h);
    std::vector<fpt_t> out(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        out[k].id = k + 1;
        out[k].u = x(rng);
        out[k].v = y(rng);
        for (auto &d : out[k].desc) d = static_cast<uint8_t>(rng());
        out[k].red = static_cast<uint8_t>(rng());
    }
    return out;
}

// Photos 1, 2 and 3 hold 300, 0 and 40 features, so the round trip covers a full, an empty and a
// small list. The test exports, spoils photo 1's store, imports, and finally sets a store against
// its photo's count.
TEST(FeatureExchange, ExportThenImportIsTheIdentity)
{
    std::mt19937 rng(5);
    SearchProject project(SearchProject::GivenFeatures{},
                          {random_features(300, 1000, 750, rng), {}, random_features(40, 1000, 750, rng)}, 1000, 750);
    ASSERT_TRUE(project.ok);
    vexa_t *ctx = project.ctx.get();
    const std::string folder = project.dir.file("feat");
    std::filesystem::create_directory(folder);
    // Taken from the store rather than from the generator, so that the later comparison is between
    // two reads of the same kind.
    const std::vector<fpt_t> before = stored_features(ctx, 1);

    vexa_export_features(ctx, folder.c_str());
    // Header, one line per feature with a space before its end; a photo
    // without features gets the header alone.
    const std::string text = slurp(folder + "/001.jpg.txt");
    // The header is exactly 8 characters with its line end, which is why the first feature line
    // starts at offset 8 below.
    ASSERT_EQ(text.substr(0, 8), "300 128\n");
    const std::string first = text.substr(8, text.find('\n', 8) - 8);
    char expect[64];
    // Positions have one decimal, the two values after them are constants, and the descriptor
    // follows as whole numbers.
    std::snprintf(expect, sizeof expect, "%.1f %.1f 1.0 0.0 %d ", before[0].u, before[0].v, before[0].desc[0]);
    EXPECT_EQ(first.substr(0, std::strlen(expect)), expect);
    EXPECT_EQ(first.back(), ' ');
    EXPECT_EQ(slurp(folder + "/002.jpg.txt"), "0 128\n");

    // Photo 1's store is overwritten, then the files come back.
    std::vector<fpt_t> other = random_features(10, 1000, 750, rng);
    vexa_begin_export_fpt(ctx);
    // Ten unrelated features replace the 300, so the import cannot pass by leaving the store
    // alone. The photo borrows the vector for the write and must let go of it again, because the
    // vector owns the memory.
    ctx->pht[0].fpt = other.data();
    ctx->pht[0].nf = ctx->pht[0].fcap = 10;
    ASSERT_EQ(vexa_export_fpt(ctx, 1), 1);
    ctx->pht[0].fpt = nullptr;
    ctx->pht[0].fcap = 0;
    vexa_end_export_fpt(ctx);
    ASSERT_EQ(stored_features(ctx, 1).size(), 10u);
    vexa_import_features(ctx, folder.c_str());
    const std::vector<fpt_t> after = stored_features(ctx, 1);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(ctx->pht[0].nf, 300);
    for (size_t k = 0; k < after.size(); ++k) {
        EXPECT_EQ(after[k].id, static_cast<int>(k) + 1);
        // One decimal in the file allows an error of up to 0.05 per coordinate, while descriptors
        // must agree byte for byte.
        EXPECT_NEAR(after[k].u, before[k].u, 0.05);
        EXPECT_NEAR(after[k].v, before[k].v, 0.05);
        EXPECT_EQ(std::memcmp(after[k].desc, before[k].desc, 128), 0) << k;
    }
    EXPECT_EQ(stored_features(ctx, 3).size(), 40u);
    EXPECT_TRUE(stored_features(ctx, 2).empty());

    // The photo table carries the counts.
    varelto::test::Context reread;
    // A second context loads the project from disk, so these counts come from the saved table and
    // not from the memory of the context that did the import.
    ASSERT_GT(vexa_import(reread.get(), project.path.c_str(), 0), 0);
    EXPECT_EQ(reread->pht[0].nf, 300);
    EXPECT_EQ(reread->pht[2].nf, 40);

    // A photo that has features but whose store gives none back (here its
    // store emptied behind the photo table's count): its earlier file stays
    // rather than being replaced by an empty one.
    const std::string third = slurp(folder + "/003.jpg.txt");
    ASSERT_EQ(third.substr(0, 7), "40 128\n");
    vexa_begin_export_fpt(ctx);
    // Writing with a count of 0 empties photo 3's store. The count in memory then goes back to 40,
    // which makes the contradiction that the export has to notice.
    ctx->pht[2].nf = 0;
    ASSERT_EQ(vexa_export_fpt(ctx, 3), 1);
    vexa_end_export_fpt(ctx);
    ctx->pht[2].nf = 40;
    testing::internal::CaptureStderr();
    vexa_export_features(ctx, folder.c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("photo 3 cannot be read"), std::string::npos);
    EXPECT_EQ(slurp(folder + "/003.jpg.txt"), third);
    // Photo 2 has a count of 0 as well, so its empty store contradicts nothing and a header alone
    // is the right file for it.
    EXPECT_EQ(slurp(folder + "/002.jpg.txt"), "0 128\n");
}

// Runs one table of file texts through the import. Photo 1 has a readable image and photo 2 has
// none, and both get the same text. An accepted text must replace the features, and a refused one
// must leave every byte of the project folder as it was.
TEST(FeatureExchange, ReadingRulesAndColours)
{
    varelto::test::ScratchDir dir;
    // A 30 x 25 RGB image whose pixel (x, y) is (x, y, x + y).
    Mat image{};
    ASSERT_EQ(vexa_reset_image(&image, 30, 25, 3, 1), 1);
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 30; ++x) {
            // Rows are packed without padding: pixel (11, 20) starts at byte (20 * 30 + 11) * 3 =
            // 1833. The largest sum is 29 + 24 = 53, so no sample wraps and each pixel can be
            // recognised by its colour.
            uint8_t *p = image.data + (y * 30 + x) * 3;
            p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = static_cast<uint8_t>(x + y);
        }
    const std::string png = dir.file("IMG_7.png");
    // PNG is lossless, so the colours looked up later are exactly the ones painted here.
    ASSERT_EQ(vexa_save_image(&image, png.c_str()), 1);
    vexa_free_image(&image);

    varelto::test::Context ctx;
    ctx.add_photo(png.c_str());
    ctx.add_photo("/nowhere/IMG_8.png");  // no image: no colour
    ctx.add_photo("IMG_9.png");           // no folder in the path: no file
    const std::string project = dir.file("p.qva");
    ASSERT_EQ(vexa_export(ctx.get(), project.c_str()), 1);
    const std::string folder = dir.file("feat");
    std::filesystem::create_directory(folder);

    // A feature line at (u, v) whose descriptor byte k is (3k + first) % 256.
    const auto feature = [](const char *uv, int first = 1) {
        std::string line = std::string(uv) + " 1.0 0.0";
        // The remainder keeps each value within a byte: with first = 1 the values run 1, 4, 7 and
        // so on up to 253 at k = 84, then start again at 0 for k = 85.
        for (int k = 0; k < 128; ++k) line += " " + std::to_string((3 * k + first) % 256);
        return line + " ";
    };
    const auto zeros = [](int n) {
        std::string z;
        for (int k = 0; k < n; ++k) z += " 0";
        return z;
    };
    const std::string plain = feature("10.6 20.4"), second = feature("3 4", 7);
    // This line is wrong twice: it has only three descriptor values, and one of them is 300. Its
    // case expects the message about 300, so the range of a value has to be judged before the
    // missing ones are counted.
    const std::string short_line = "10.6 20.4 1.0 0.0 1 2 300";
    // One file text with its expected outcome. The texts with zero bytes are built with an
    // explicit length, 16 or 6, because a plain literal would end at the first zero. A refused
    // case gives the words that must directly follow the file name in the message.
    struct Case {
        const char *what;
        std::string text;
        int nf;               // -1: the stored features stay
        const char *reason;   // of a refused file
    } cases[] = {
        {"the plain line", "1 128\n" + plain + "\n", 1, nullptr},
        {"two lines, CRLF ends", "2 128\r\n" + plain + "\r\n" + second + "\r\n", 2, nullptr},
        {"a header without a length, empty lines after the features", "1\n" + plain + "\n\n\r\n", 1, nullptr},
        {"the last line without its end", "1 128\n" + plain, 1, nullptr},
        {"an empty list replaces the features", "0 128\n", 0, nullptr},
        {"a 0-byte file", "", -1, "is empty"},
        {"an unreadable header", "features 128\n" + plain + "\n", -1, "line 1 has no valid feature count"},
        {"a negative count", "-4 128\n", -1, "line 1 has no valid feature count"},
        {"a count above what a photo holds", "99999999999 128\n" + plain + "\n", -1, "line 1 has no valid"},
        {"descriptors of another length", "1 64\n" + plain + "\n", -1, "line 1 announces descriptors other than 128"},
        {"binary data", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), -1, "line 1 has no valid feature count"},
        {"cut short", "3 128\n" + plain + "\n" + second + "\n", -1, "announces 3 features and ends after 2"},
        {"a huge count", "2147483647 128\n" + plain + "\n", -1, "announces 2147483647 features and ends after 1"},
        {"a cut line", "1 128\n" + plain.substr(0, 200) + "\n", -1, "line 2 holds "},
        {"too few values", "1 128\n10.6 20.4 1.0 0.0 1 2 3\n", -1, "line 2 holds 3 of the 128 descriptor values"},
        {"the old modulo line", "1 128\n" + short_line + "\n", -1, "line 2 has descriptor value 300 outside 0..255"},
        {"a value above 255", "1 128\n1 1 1.0 0.0 256" + zeros(127) + "\n", -1, "line 2 has descriptor value 256 outside 0..255"},
        {"a negative value", "1 128\n1 1 1.0 0.0" + zeros(127) + " -1\n", -1, "line 2 has descriptor value -1 outside 0..255"},
        {"a coordinate that is not finite", "1 128\n" + feature("nan 4") + "\n", -1, "line 2 has a coordinate that is not finite"},
        {"an infinite coordinate", "1 128\n" + feature("4 -inf") + "\n", -1, "line 2 has a coordinate that is not finite"},
        {"more values than 128", "1 128\n" + plain + " 9\n", -1, "line 2 holds more than 128 descriptor values"},
        {"lines past the count", "1 128\n" + plain + "\n7 7 1 0 9\n", -1, "line 3 lies past the 1 features"},
        {"binary data in a line", "1 128\n" + std::string("1 2\0 3", 6) + "\n", -1, "line 2 holds binary data"},
    };
    for (const Case &c : cases) {
        // Photo 1 holds two features before each case.
        ctx->pht[0].nf = 0;
        {
            // Accepted cases may also end with two features, so the count alone does not tell old
            // from new; the checks for 10.6 and 20.4 further down do that, as these two have only
            // their ids set.
            std::vector<fpt_t> two(2);
            two[0].id = 1, two[1].id = 2;
            vexa_begin_export_fpt(ctx.get());
            ctx->pht[0].fpt = two.data();
            ctx->pht[0].nf = ctx->pht[0].fcap = 2;
            ASSERT_EQ(vexa_export_fpt(ctx.get(), 1), 1);
            ctx->pht[0].fpt = nullptr;
            ctx->pht[0].fcap = 0;
            vexa_end_export_fpt(ctx.get());
            // The photo table is saved as well, so that a context reading the project again finds
            // the count of 2 that a refused import must preserve.
            ASSERT_EQ(vexa_export_photo(ctx.get()), 1);
        }
        spit(folder + "/IMG_7.png.txt", c.text);
        spit(folder + "/IMG_8.png.txt", c.text);
        // Taken after both input files are written, so that any difference afterwards is the work
        // of the import.
        const auto files = varelto::test::folder_bytes(dir.path().string());
        testing::internal::CaptureStderr();
        vexa_import_features(ctx.get(), folder.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        const std::vector<fpt_t> f = stored_features(ctx.get(), 1);
        // A refused file leaves the two earlier features, and an accepted one leaves the count
        // from the table, which can be 0.
        const int expect = c.nf < 0 ? 2 : c.nf;
        ASSERT_EQ(static_cast<int>(f.size()), expect) << c.what;
        EXPECT_EQ(ctx->pht[0].nf, expect) << c.what;
        if (c.nf < 0) {
            // Refused: one line per photo naming the file, the reason and the
            // photo; every stored file as it was, the counts as well.
            EXPECT_NE(err.find(folder + "/IMG_7.png.txt " + c.reason), std::string::npos) << c.what << "\n" << err;
            EXPECT_NE(err.find("; photo 1 (IMG_7.png) keeps its features\n"), std::string::npos) << err;
            EXPECT_NE(err.find("; photo 2 (IMG_8.png) keeps its features\n"), std::string::npos) << err;
            EXPECT_TRUE(varelto::test::folder_bytes(dir.path().string()) == files) << c.what;
            // The count in memory was checked above; this reads the saved one from disk.
            varelto::test::Context reread;
            ASSERT_GT(vexa_import(reread.get(), project.c_str(), 0), 0);
            EXPECT_EQ(reread->pht[0].nf, 2) << c.what;
            continue;
        }
        EXPECT_EQ(err.find("keeps its features"), std::string::npos) << c.what << "\n" << err;
        // An accepted empty list has no first feature to look at.
        if (c.nf < 1) continue;
        EXPECT_EQ(f[0].id, 1);
        // The position keeps its decimals while the colour lookup rounds to the nearest pixel:
        // 10.6 goes up to column 11 and 20.4 down to row 20. Cutting the decimals off would give
        // column 10 and a red of 10. Blue is painted as the sum, 11 + 20 = 31.
        EXPECT_DOUBLE_EQ(f[0].u, 10.6) << c.what;
        EXPECT_DOUBLE_EQ(f[0].v, 20.4) << c.what;
        EXPECT_EQ(f[0].desc[0], 1);
        EXPECT_EQ(f[0].desc[1], 4);
        EXPECT_EQ(f[0].desc[127], 126);  // 382 % 256, written as such
        // Pixel (11, 20).
        EXPECT_EQ(f[0].red, 11) << c.what;
        EXPECT_EQ(f[0].green, 20);
        EXPECT_EQ(f[0].blue, 31);
        if (c.nf == 2) {
            EXPECT_EQ(f[1].id, 2);
            EXPECT_EQ(f[1].red, 3);
            EXPECT_EQ(f[1].green, 4);
            EXPECT_EQ(f[1].desc[0], 7);
        }
        // An image that cannot be read is no reason to refuse the file: the features arrive with
        // all three colour values at 0.
        const std::vector<fpt_t> without_image = stored_features(ctx.get(), 2);
        ASSERT_EQ(static_cast<int>(without_image.size()), c.nf);
        EXPECT_EQ(without_image[0].red + without_image[0].green + without_image[0].blue, 0);
    }
}

// A project that has no feature store yet: an import whose files are all
// refused, or that finds none, creates nothing, in either layout.
TEST(FeatureExchange, RefusedImportCreatesNoStore)
{
    // Edition 2 is the layout that keeps data in a folder with a file per pair, and edition 1 the
    // single-file one. The edition is set before the project is first written.
    for (int edition : {1, 2}) {
        SCOPED_TRACE(edition);
        varelto::test::ScratchDir dir;
        varelto::test::Context ctx;
        ctx->edition = edition;
        ctx.add_photo(dir.file("IMG_1.png").c_str());
        ASSERT_EQ(vexa_export(ctx.get(), dir.file("p.qva").c_str()), 1);
        const std::string folder = dir.file("feat");
        std::filesystem::create_directory(folder);
        const auto files = varelto::test::folder_bytes(dir.path().string());
        vexa_import_features(ctx.get(), folder.c_str());  // no file for the photo
        EXPECT_TRUE(varelto::test::folder_bytes(dir.path().string()) == files);
        // The header announces three features and none follow, so the file is refused as cut
        // short.
        spit(folder + "/IMG_1.png.txt", "3 128\n");
        // A second snapshot is needed because the text file just written is itself new in the
        // folder.
        const auto with_file = varelto::test::folder_bytes(dir.path().string());
        testing::internal::CaptureStderr();
        vexa_import_features(ctx.get(), folder.c_str());
        EXPECT_NE(testing::internal::GetCapturedStderr().find("keeps its features"), std::string::npos);
        EXPECT_TRUE(varelto::test::folder_bytes(dir.path().string()) == with_file);
        EXPECT_EQ(ctx->pht[0].nf, 0);
    }
}

// Calls the colour lookup directly on images of a single pixel, so that only the sample layout
// varies between the cases.
TEST(FeatureExchange, ColourOfOtherSampleLayouts)
{
    // One channel is repeated for all three colours. With two channels, blue takes the first
    // again, so {10, 20} reads as 10, 20, 10. A fourth channel is ignored. Of 16-bit samples the
    // high byte is used: the bytes 0x34 0x12 are 0x1234 on a little-endian machine and give 0x12.
    struct Case {
        int channels, depth;
        std::vector<uint8_t> pixel;  // the sample bytes of pixel (0, 0)
        uint8_t red, green, blue;
    } cases[] = {
        {1, 1, {90}, 90, 90, 90},
        {2, 1, {10, 20}, 10, 20, 10},
        {4, 1, {1, 2, 3, 4}, 1, 2, 3},
        {3, 2, {0x34, 0x12, 0x78, 0x56, 0xbc, 0x9a}, 0x12, 0x56, 0x9a},  // high bytes of native 16-bit samples
    };
    for (const Case &c : cases) {
        Mat m{};
        ASSERT_EQ(vexa_reset_image(&m, 1, 1, c.channels, c.depth), 1);
        std::memcpy(m.data, c.pixel.data(), c.pixel.size());
        fpt_t f{};
        f.u = -3;  // clamped into the image
        // The row lies past the bottom edge while the column lies before the left one, so both
        // ends of the clamping are exercised. Without it either value would address memory outside
        // the pixel.
        f.v = 7.9;
        feature_text_colour(m, f);
        EXPECT_EQ(f.red, c.red) << c.channels << "x" << c.depth;
        EXPECT_EQ(f.green, c.green);
        EXPECT_EQ(f.blue, c.blue);
        vexa_free_image(&m);
    }
}

// Three photos of 1000 x 800 with 120 features each; pair (1, 2) has 60
// matches along horizontal epipolar lines (rectified views) and 20 outliers,
// pair (2, 3) has 12 matches, pair (1, 3) is listed without matches.
struct GraphProject {
    // Must stay the first member: members are initialised in declaration order, and both ctx and
    // graph are derived from it. ctx is a borrowed pointer that is valid only as long as project
    // lives.
    SearchProject project;
    vexa_t *ctx;
    std::string graph;

    // Seeded afresh inside, so each call returns identical features. The constructor builds its
    // matches from a second call, and a test compares stored coordinates with a third. The three
    // lists in the braces are generated from left to right, which the language guarantees.
    static std::vector<std::vector<fpt_t>> features()
    {
        std::mt19937 rng(11);
        std::vector<std::vector<fpt_t>> f{random_features(120, 1000, 800, rng), random_features(120, 1000, 800, rng),
                                          random_features(120, 1000, 800, rng)};
        // Features 0..59 of photo 2 lie on their partners' rows in photo 1.
        for (int k = 0; k < 60; ++k) {
            f[1][k].v = f[0][k].v;
            // The sideways shift varies between 50 to the left and 10 to the right, as it would
            // for points at different depths. Rows stay equal, and the clamp keeps the shifted
            // points inside the image width of 1000.
            f[1][k].u = std::clamp(f[0][k].u - 20 - 30 * std::sin(k), 0.0, 999.0);
        }
        return f;
    }

    // Builds the project in dependent steps: the camera and its id in the photos, the project
    // file, the stored matches, and last the pair list with counts that agree with them.
    explicit GraphProject(int edition = 1)
        : project(SearchProject::GivenFeatures{}, features(), 1000, 800, edition), ctx(project.ctx.get()),
          graph(project.dir.file("graph.txt"))
    {
        cam_t cam{};
        std::snprintf(cam.name, sizeof cam.name, "c");
        cam.nominal.width = cam.calib.width = 1000;
        cam.nominal.height = cam.calib.height = 800;
        // Nominal and calibrated values are the same, and everything not set here stays zero.
        cam.nominal.fx = cam.nominal.fy = cam.calib.fx = cam.calib.fy = 900;
        const int icam = vexa_insert_cam(ctx, &cam);
        for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].icam = icam;
        vexa_export(ctx, project.path.c_str());

        const std::vector<std::vector<fpt_t>> f = features();
        std::vector<mpt_t> a, b;
        // Matches 0 to 59 join features on equal rows. Matches 60 to 79 join points drawn
        // independently of each other, and these are the outliers that a verifying import has to
        // drop.
        for (int k = 0; k < 80; ++k) a.push_back(sift_make_match(f[0][k], f[1][k]));
        // Takes features 100 to 111 of photo 2, so left and right numbers differ within each match
        // (101 with 1, and so on) and mixed-up sides would show.
        for (int k = 0; k < 12; ++k) b.push_back(sift_make_match(f[1][k + 100], f[2][k]));
        vexa_begin_export_match(ctx);
        vexa_export_match(ctx, 1, 2, 80, a.data());
        vexa_export_match(ctx, 2, 3, 12, b.data());
        vexa_end_export_match(ctx);
        // The last argument becomes f1: the export test finds 0.25 as the first matrix number of
        // this pair, and -1.5 for the pair of photos 2 and 3.
        project.add_pair(1, 2, 80, 0, 0.25);
        project.add_pair(1, 3, 0);
        project.add_pair(2, 3, 12, 0, -1.5);
        // Position 2 is the pair of photos 2 and 3. The value checks the precision of the text:
        // twelve decimals keep it as 0.000000100000, while six would turn it into zero.
        ctx->pair[2].f9 = 1e-7;
        vexa_export_pair(ctx);
    }
};

// The verified import takes the matrix and the matches as the file gives them, so all 80 matches
// of the first pair return, outliers included. The pair without matches is not in the file and
// therefore leaves the list.
TEST(MatchingGraphExchange, ExportThenVerifiedImportIsTheIdentity)
{
    GraphProject g;
    ASSERT_TRUE(g.project.ok);
    // The second pair with matches stands at position 2 here but at position 1 after the import,
    // because the empty pair between them goes.
    const std::vector<mpt_t> before12 = stored_matches(g.ctx, 0), before23 = stored_matches(g.ctx, 2);
    ASSERT_EQ(before12.size(), 80u);
    vexa_export_matching_graph(g.ctx, g.graph.c_str());

    const std::string text = slurp(g.graph);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "001.jpg 002.jpg 0.250000000000 0.000000000000 0.000000000000 0.000000000000 0.000000000000 "
              "0.000000000000 0.000000000000 0.000000000000 0.000000000000 \n");
    EXPECT_EQ(text.find("001.jpg 003.jpg"), std::string::npos);  // no stored matches
    // Two line ends in a row show that an empty line closes the first block before the next header
    // begins.
    EXPECT_NE(text.find("\n\n002.jpg 003.jpg -1.500000000000 "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    // The stored numbers count from 1, so the match of feature 1 with feature 1 appears as 0 0.
    EXPECT_NE(text.find("\n0 0\n1 1\n"), std::string::npos);  // 0-based positions

    vexa_import_matching_graph_verified(g.ctx, g.graph.c_str());
    ASSERT_EQ(g.ctx->npair, 2);
    EXPECT_EQ(g.ctx->pair[0].left, 1);
    EXPECT_EQ(g.ctx->pair[0].right, 2);
    EXPECT_EQ(g.ctx->pair[0].nfeat, 80);
    // 0.25 and -1.5 are exact in binary and in twelve decimals, so they can be compared for
    // equality; 1e-7 is not exact in binary and gets a tolerance.
    EXPECT_EQ(g.ctx->pair[0].f1, 0.25);
    EXPECT_EQ(g.ctx->pair[1].left, 2);
    EXPECT_EQ(g.ctx->pair[1].f1, -1.5);
    EXPECT_NEAR(g.ctx->pair[1].f9, 1e-7, 1e-12);
    const std::vector<mpt_t> after12 = stored_matches(g.ctx, 0), after23 = stored_matches(g.ctx, 1);
    ASSERT_EQ(after12.size(), 80u);
    ASSERT_EQ(after23.size(), 12u);
    // The file lists nothing but index pairs. Coordinates and colours that equal the old ones must
    // therefore have been filled in again from the stored features.
    for (size_t k = 0; k < after12.size(); ++k) {
        EXPECT_EQ(after12[k].left, before12[k].left);
        EXPECT_EQ(after12[k].right, before12[k].right);
        EXPECT_EQ(after12[k].u2, before12[k].u2);
        EXPECT_EQ(after12[k].red, before12[k].red);
    }
    EXPECT_EQ(after23[11].left, before23[11].left);

    // The pair table holds the new list.
    varelto::test::Context reread;
    ASSERT_GT(vexa_import(reread.get(), g.project.path.c_str(), 0), 0);
    EXPECT_EQ(reread->npair, 2);
}

// The plain import checks the matches itself rather than relying on the matrix in the file. The
// text appended to the export also covers shortened names, mixed line ends and a block whose
// photos stand in descending order.
TEST(MatchingGraphExchange, ImportVerifiesMatchesAndStoresReversedBlocksInPairOrder)
{
    GraphProject g;
    ASSERT_TRUE(g.project.ok);
    vexa_export_matching_graph(g.ctx, g.graph.c_str());
    // Names by their ending; a block of photos 3 and 1 in that order;
    // Windows line ends.
    spit(g.graph, slurp(g.graph) + "\r\n\r\n3.jpg 01.jpg\n0 0\r\n7 8\n\n");
    // Pair (3, 1) has no matches stored before.
    testing::internal::CaptureStderr();
    vexa_import_matching_graph(g.ctx, g.graph.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The list follows the order of blocks in the file, so the appended block comes last, at
    // position 2.
    ASSERT_EQ(g.ctx->npair, 3);
    // 60 of the 80 matches share rows: the 20 others go.
    EXPECT_EQ(g.ctx->pair[0].nfeat, 60);
    const std::vector<mpt_t> kept = stored_matches(g.ctx, 0);
    ASSERT_EQ(kept.size(), 60u);
    // Left numbers 1 to 60 in sequence show that precisely the 20 outliers went and that the rest
    // kept their order.
    for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(kept[k].left, static_cast<int>(k) + 1);
    EXPECT_NE(g.ctx->pair[0].h1, 0.0);
    // 12 matches (no more than 31 inliers possible) are kept as they are.
    EXPECT_EQ(g.ctx->pair[1].nfeat, 12);
    // "3.jpg" is the end of 003.jpg's path, "01.jpg" of 001.jpg's; the
    // block (3, 1) is stored as the pair (1, 3), each match's sides
    // exchanged with it.
    EXPECT_EQ(g.ctx->pair[2].left, 1);
    EXPECT_EQ(g.ctx->pair[2].right, 3);
    EXPECT_EQ(g.ctx->pair[2].nfeat, 2);
    const std::vector<mpt_t> reversed = stored_matches(g.ctx, 2);
    ASSERT_EQ(reversed.size(), 2u);
    EXPECT_EQ(reversed[1].left, 9);
    EXPECT_EQ(reversed[1].right, 8);
    const std::vector<std::vector<fpt_t>> f = GraphProject::features();
    // The coordinates must follow the exchange too: the left ones come from photo 1 and the right
    // ones from photo 3.
    EXPECT_EQ(reversed[1].u1, f[0][8].u);
    EXPECT_EQ(reversed[1].v2, f[2][7].v);

    varelto::test::Context reread;
    ASSERT_GT(vexa_import(reread.get(), g.project.path.c_str(), 0), 0);
    ASSERT_EQ(reread->npair, 3);
    EXPECT_EQ(reread->pair[2].left, 1);
    EXPECT_EQ(reread->pair[0].nfeat, 60);
}

// A verified block listed as (2, 1): stored as (1, 2) with its fundamental
// matrix transposed, so that it still holds for the stored order.
TEST(MatchingGraphExchange, VerifiedReversedBlockIsStoredTransposed)
{
    GraphProject g;
    ASSERT_TRUE(g.project.ok);
    // Nine different numbers make any misplaced matrix element visible, and so do the unequal
    // indices for the match sides.
    spit(g.graph, "002.jpg 001.jpg 1 2 3 4 5 6 7 8 9\n0 5\n3 4\n\n");
    testing::internal::CaptureStderr();
    vexa_import_matching_graph_verified(g.ctx, g.graph.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(g.ctx->npair, 1);
    const pair_t &p = g.ctx->pair[0];
    EXPECT_EQ(p.left, 1);
    EXPECT_EQ(p.right, 2);
    const double stored[9] = {p.f1, p.f2, p.f3, p.f4, p.f5, p.f6, p.f7, p.f8, p.f9};
    // The matrix is listed row by row, so exchanging the photos turns its first column 1, 4, 7
    // into the stored first row.
    const double transposed[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(stored[k], transposed[k]) << k;
    const std::vector<mpt_t> m = stored_matches(g.ctx, 0);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].left, 6);
    EXPECT_EQ(m[0].right, 1);
    EXPECT_EQ(m[1].left, 5);
    EXPECT_EQ(m[1].right, 4);
}

// Each case must be refused as a whole, even when valid blocks stand before the fault, so the
// entire file has to be checked before anything is stored. Afterwards the test turns to a missing
// file and to a damaged feature store.
TEST(MatchingGraphExchange, AFaultyFileChangesNothing)
{
    GraphProject g;
    ASSERT_TRUE(g.project.ok);
    vexa_export_matching_graph(g.ctx, g.graph.c_str());
    const std::string good = slurp(g.graph);
    // The leading blank lets this follow the two names of a header directly, and its line end
    // closes that header.
    const std::string nine = " 0 0 0 0 0 0 0 0 1\n";
    struct Case {
        const char *what;
        // Indices count from 0, so with 120 features 119 is the last valid one and 120 is refused.
        // The twenty-digit index is reported as 9223372036854775807, the largest signed 64-bit
        // value, and thus stays out of range instead of wrapping to a small number.
        std::string text;
        // Chooses the import. Only the verified one needs the nine matrix numbers, because it
        // stores them; the plain one accepts a header with names alone.
        bool verified;
        const char *reason;  // after the file name
    } cases[] = {
        {"a 0-byte file", "", false, "is empty; nothing imported"},
        {"text", "Dear customer,\nyour order\n\n", false, "line 2 is no match line"},
        {"names alone", "Dear customer,\n\n", false, "line 1 names an image that is not in the project: Dear"},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false, "line 3 holds binary data"},
        {"half cut inside a line", good.substr(0, good.find('\n', good.size() / 2) - 1), false,
         " is cut short (no line end)"},
        {"half cut at a line end", good.substr(0, good.find('\n', good.size() / 2) + 1), false,
         " without its empty line (cut short)"},
        {"a valid block, then a name not in the project", good + "001.jpg 9.jpg\n0 0\n\n", false,
         "names an image that is not in the project: 9.jpg"},
        {"the same image twice", "001.jpg 01.jpg\n0 0\n\n", false, "line 1 names the same image twice: 001.jpg 01.jpg"},
        {"a pair listed twice, reversed", good + "002.jpg 001.jpg\n1 1\n\n", false,
         "lists the pair 002.jpg 001.jpg a second time (first on line 1)"},
        {"a stray line", "001.jpg 002.jpg\n0 0\nnot a match\n\n", false, "line 3 is no match line"},
        {"a third index", "001.jpg 002.jpg\n0 0 0\n\n", false, "line 2 is no match line"},
        {"a header alone", "001.jpg\n0 0\n\n", false, "line 1 is no block header"},
        {"an index past the features", "\n\n001.jpg 002.jpg\n0 0\n120 1\n\n", false,
         "line 5 has feature indices 120/120 1/120 outside the stored features of 001.jpg 002.jpg"},
        {"a negative index", "001.jpg 002.jpg\n5 -1\n\n", false, "line 2 has feature indices 5/120 -1/120"},
        {"a huge index", "001.jpg 002.jpg\n99999999999999999999 0\n\n", false,
         "line 2 has feature indices 9223372036854775807/120"},
        {"a matrix that is not finite", "001.jpg 002.jpg 0 nan 0 0 0 0 0 0 1\n0 0\n\n", false,
         "line 1 holds a matrix value that is not finite"},
        {"an infinite matrix, verified", "001.jpg 002.jpg 0 0 inf 0 0 0 0 0 1\n0 0\n\n", true,
         "line 1 holds a matrix value that is not finite"},
        {"no matrix, verified", "001.jpg 002.jpg\n0 0\n\n", true, "line 1 has no fundamental matrix of nine numbers"},
        {"eight numbers, verified", "001.jpg 002.jpg 0 0 0 0 0 0 0 1\n0 0\n\n", true,
         "line 1 has no fundamental matrix of nine numbers"},
        {"a feature file", "2 128\n1 1 1 0 5 5\n", false, "line 2 is no match line"},
        {"blank lines only", "\n\r\n\n", false, "line 3 holds no block"},
        {"a valid verified block, then a cut one", "001.jpg 002.jpg" + nine + "0 0\n\n002.jpg 003.jpg" + nine + "1 1\n",
         true, "line 5 ends inside the block of line 4"},
    };
    for (const Case &c : cases) {
        spit(g.graph, c.text);
        // The snapshot includes the faulty text itself, which the import must not touch either.
        const auto files = varelto::test::folder_bytes(g.project.dir.path().string());
        testing::internal::CaptureStderr();
        if (c.verified)
            vexa_import_matching_graph_verified(g.ctx, g.graph.c_str());
        else
            vexa_import_matching_graph(g.ctx, g.graph.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string op = c.verified ? "vexa_import_matching_graph_verified: " : "vexa_import_matching_graph: ";
        // rfind with position 0 can match only at the start, so the message must begin with the
        // operation and the file name.
        EXPECT_EQ(err.rfind(op + g.graph + " ", 0), 0u) << c.what << "\n" << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << "\n" << err;
        // A single line end means a single message: the import reports one fault and stops.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(varelto::test::folder_bytes(g.project.dir.path().string()) == files) << c.what;
        // The pair list in memory must survive as well as the files, so that the context can go on
        // being used.
        ASSERT_EQ(g.ctx->npair, 3) << c.what;
        EXPECT_EQ(g.ctx->pair[0].nfeat, 80);
    }
    // One reread after all the cases is enough, since a change by any of them would still be
    // there.
    varelto::test::Context reread;
    ASSERT_GT(vexa_import(reread.get(), g.project.path.c_str(), 0), 0);
    ASSERT_EQ(reread->npair, 3);
    EXPECT_EQ(stored_matches(g.ctx, 0).size(), 80u);

    // A file that cannot be opened changes nothing either.
    testing::internal::CaptureStderr();
    vexa_import_matching_graph(g.ctx, g.project.dir.file("missing.txt").c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing.txt cannot be read; nothing imported"),
              std::string::npos);
    EXPECT_EQ(g.ctx->npair, 3);

    // Features that cannot be read refuse the import with the photo's name
    // rather than importing its matches as out of range.
    vexa_end_import_fpt(g.ctx);
    // The graph file is the sound export again, so the only reason left for a refusal is the
    // feature store.
    spit(g.graph, good);
    char feature_file[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(g.ctx, VEXA_DAT_FEAT, feature_file);
    varelto::test::damage_table_page(feature_file, "packed_chunk", [&] { return varelto::test::open_data(g.ctx, feature_file); });
    // The snapshot is taken with the damage in place; the import is expected neither to repair the
    // store nor to change it further.
    const auto files = varelto::test::folder_bytes(g.project.dir.path().string());
    testing::internal::CaptureStderr();
    vexa_import_matching_graph(g.ctx, g.graph.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(g.graph + " line 1 cannot be checked: the stored features of 001.jpg cannot be read; nothing imported"),
              std::string::npos)
        << err;
    EXPECT_TRUE(varelto::test::folder_bytes(g.project.dir.path().string()) == files);
    EXPECT_EQ(g.ctx->npair, 3);
}

// A sound file whose pairs cannot all be stored, in the folder layout, where
// each pair has a file of its own and the import stops at the first one it
// cannot write: the pair files written before it go back to what they held,
// a new pair's file goes, and the pair table keeps the previous list, as the
// single-file layout's transaction keeps everything.
TEST(MatchingGraphExchange, AFolderImportThatCannotStoreEveryPairChangesNothing)
{
    // Argument 2 selects the folder layout, in which no single transaction covers all the pair
    // files.
    GraphProject g(2);
    ASSERT_TRUE(g.project.ok);
    vexa_export_matching_graph(g.ctx, g.graph.c_str());
    // Pair (1, 3) is new, listed before the pair that fails.
    const std::string text = slurp(g.graph);
    // Finds the header of the last block, so that a block can be inserted right before it.
    const size_t second = text.find("002.jpg 003.jpg");
    ASSERT_NE(second, std::string::npos);
    // The order is deliberate. Photos 1 and 2 have a pair file that gets rewritten, photos 1 and 3
    // get a new one, and only then comes the pair that fails. Undoing the import thus has to
    // restore one file and remove another.
    spit(g.graph, text.substr(0, second) + "001.jpg 003.jpg\n0 0\n5 5\n\n" + text.substr(second));
    // Pair (2, 3)'s file holds something the store cannot open.
    char folder[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(g.ctx, VEXA_DAT_MAT, folder);
    // Each pair file is named after its two photo numbers. The folder path is joined without a
    // separator, so it has to end with one already.
    const std::string pair23 = std::string(folder) + "2_3.qvb";
    ASSERT_TRUE(std::filesystem::exists(pair23)) << pair23;
    // Kept so that the file can be put back for the second attempt.
    const std::string stored23 = slurp(pair23);
    spit(pair23, std::string(4096, 'x'));

    // The spoiled file is part of the snapshot, so it must be left as it is too.
    const auto files = varelto::test::folder_bytes(g.project.dir.path().string());
    testing::internal::CaptureStderr();
    vexa_import_matching_graph(g.ctx, g.graph.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("2_3.qvb"), std::string::npos) << err;
    EXPECT_NE(err.find("could not be stored; the previous pairs stay"), std::string::npos) << err;
    const auto after = varelto::test::folder_bytes(g.project.dir.path().string());
    EXPECT_TRUE(after == files);
    // The comparison above already decides the result; this loop names the files that are new or
    // changed when it fails.
    for (const auto &[name, bytes] : after)
        if (!files.count(name)) ADD_FAILURE() << "left behind: " << name;
        else if (files.at(name) != bytes) ADD_FAILURE() << "changed: " << name;
    ASSERT_EQ(g.ctx->npair, 3);
    // A count of 80 and not 60 shows that the first pair, whose filtered matches had already been
    // written, went back to its earlier state.
    EXPECT_EQ(g.ctx->pair[0].nfeat, 80);
    EXPECT_EQ(stored_matches(g.ctx, 0).size(), 80u);

    // With the pair's file sound again the same file imports.
    spit(pair23, stored23);
    testing::internal::CaptureStderr();
    // The second attempt starts from the same context, which shows that the failed one left it
    // usable.
    vexa_import_matching_graph(g.ctx, g.graph.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(g.ctx->npair, 3);
    EXPECT_EQ(g.ctx->pair[0].nfeat, 60);
    EXPECT_EQ(stored_matches(g.ctx, 0).size(), 60u);
    EXPECT_EQ(g.ctx->pair[1].right, 3);
    // The inserted block has just two matches, too few for the filtering, so both are stored; the
    // pair takes position 1 as in the file.
    EXPECT_EQ(stored_matches(g.ctx, 1).size(), 2u);
    // A successful import must not leave any file behind whose name contains this marker.
    for (const auto &[name, bytes] : varelto::test::folder_bytes(g.project.dir.path().string()))
        EXPECT_EQ(name.find(".before-import"), std::string::npos) << name;
}

}  // namespace
}  // namespace varelto
