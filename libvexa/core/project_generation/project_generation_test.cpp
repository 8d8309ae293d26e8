// New projects from image folders: block-small against its recorded
// positions, the reopened project, the refusal to write over a project, and
// the cameras derived from retagged copies of one photo.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/generated_block.h"
#include "runtime/net/scheduled_download.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/store.h"

namespace {

namespace fs = std::filesystem;
using varelto::test::Context;
using varelto::test::GeneratedBlock;

// Reads in binary mode so that the comparison sees the exact bytes; a file that cannot be opened
// gives an empty string.
std::string generated_file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool valid_utf8(const char *s)
{
    for (const auto *p = reinterpret_cast<const unsigned char *>(s); *p;) {
        // The top bits of the lead byte give the sequence length: 0xC3 shifted right by 5 is 6, so
        // two bytes. A stray continuation byte matches no pattern and gives 0.
        const int n = *p < 0x80 ? 1 : (*p >> 5) == 6 ? 2 : (*p >> 4) == 14 ? 3 : (*p >> 3) == 30 ? 4 : 0;
        if (n == 0) return false;
        // A sequence cut off by the end of the string fails at the terminating zero, which is no
        // continuation byte, so the loop does not read past it.
        for (int k = 1; k < n; ++k)
            if ((p[k] & 0xC0) != 0x80) return false;
        p += n;
    }
    return true;
}

TEST(ProjectGeneration, BlockSmallGivesOneCameraItsPositionsAndReopens)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    GeneratedBlock block;
    ASSERT_EQ(block.names.size(), 28u);
    Context ctx;
    ASSERT_EQ(block.generate(ctx.get(), "block"), 28);

    ASSERT_EQ(ctx->ncam, 1);
    EXPECT_STREQ(ctx->cam[0].name, "SB-10_8.8mm_1000X750");
    // The focal length in pixels is the one in mm divided by the pixel size: 8.8 mm over 693.4 px
    // means about 0.0127 mm per pixel. The tolerance is one thousandth of the value.
    EXPECT_NEAR(ctx->cam[0].nominal.fx, 693.4, 0.6934);
    EXPECT_EQ(ctx->cam[0].nominal.fy, ctx->cam[0].nominal.fx);
    EXPECT_EQ(ctx->cam[0].calib.fx, ctx->cam[0].nominal.fx);
    EXPECT_EQ(ctx->type, 2);
    EXPECT_EQ(ctx->edition, 2);
    EXPECT_EQ(ctx->poscfg.usepos, 1);
    EXPECT_EQ(ctx->poscfg.possys, 0);
    EXPECT_STREQ(ctx->projcfg.args, varelto::test::kUtm32);

    std::map<std::string, std::array<double, 3>> projected, geographic;
    std::string error;
    ASSERT_TRUE(varelto::truth::read_positions(block.data / "pos_projected_opk.txt", projected, error)) << error;
    ASSERT_TRUE(varelto::truth::read_positions(block.data / "pos.txt", geographic, error)) << error;
    // Shared by the generated and the reopened context. A failed ASSERT leaves only this lambda,
    // and the test goes on after the call.
    auto check_photos = [&](vexa_t *c, const char *what) {
        ASSERT_EQ(c->npht, 28) << what;
        for (int i = 0; i < 28; ++i) {
            const pht_t &p = c->pht[i];
            const std::string &name = block.names[size_t(i)];
            EXPECT_EQ(p.id, i + 1) << what;
            EXPECT_EQ(std::string(p.path), block.dir + name) << what;
            EXPECT_EQ(p.width, 1000);
            EXPECT_EQ(p.height, 750);
            EXPECT_EQ(p.icam, c->cam[0].id);
            // A name absent from the position file would be added here by operator[] as zeros and
            // compared against those.
            EXPECT_NEAR(p.pos.xs, projected[name][0], 0.5) << what << ' ' << name;
            EXPECT_NEAR(p.pos.ys, projected[name][1], 0.5) << what << ' ' << name;
            // EXIF altitudes are above the geoid; the grid brings them to the ellipsoid.
            EXPECT_NEAR(p.pos.zs, geographic[name][2], 0.5) << what << ' ' << name;
        }
    };
    check_photos(ctx.get(), "generated");

    // The folder layout: every data-kind folder beside the project file.
    for (int kind = 0; kind < VEXA_DAT_KINDS; ++kind) {
        char buf[VEXA_DAT_PATH_MAX];
        vexa_get_dat_path(ctx.get(), kind, buf);
        const std::string path = buf;
        // A path ending in a slash names a folder; for other kinds nothing is checked.
        if (!path.empty() && path.back() == '/') {
            EXPECT_TRUE(fs::is_directory(path)) << path;
        }
    }
    EXPECT_TRUE(fs::is_directory(block.dir + "block/thumb"));

    // A fresh context takes its values from the project file, so these checks cover what was
    // written and not what is still in memory.
    Context reopened;
    ASSERT_GT(vexa_import(reopened.get(), block.project("block").c_str(), 0), 0);
    EXPECT_EQ(reopened->edition, 2);
    EXPECT_EQ(reopened->poscfg.usepos, 1);
    EXPECT_STREQ(reopened->projcfg.args, varelto::test::kUtm32);
    ASSERT_EQ(reopened->ncam, 1);
    EXPECT_STREQ(reopened->cam[0].name, ctx->cam[0].name);
    EXPECT_NEAR(reopened->cam[0].nominal.fx, ctx->cam[0].nominal.fx, 1e-6);
    check_photos(reopened.get(), "reopened");

    // A second generation under the same name changes nothing.
    const std::string before = generated_file_bytes(block.project("block"));
    // The write time is kept as well as the bytes, since rewriting the file with equal content
    // would pass the byte comparison.
    const auto stamp = fs::last_write_time(block.project("block"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(block.generate(ctx.get(), "block", nullptr), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("not written over"), std::string::npos) << said;
    EXPECT_EQ(generated_file_bytes(block.project("block")), before);
    EXPECT_EQ(fs::last_write_time(block.project("block")), stamp);
    // The same context was passed to the refused call. The refusal comes before vexa_init, so its
    // photos and projection must still be there.
    EXPECT_EQ(ctx->npht, 28);
    EXPECT_STREQ(ctx->projcfg.args, varelto::test::kUtm32);
}

// Copies of one block-small photo, retagged with the exiv2 program.
class RetaggedPhotos : public ::testing::Test {
protected:
    void SetUp() override
    {
        VARELTO_REQUIRE_SHARED_DATA("block-small");
        VARELTO_REQUIRE_TOOL("exiv2");
        // The trailing slash is needed because vexa_generate_project joins the folder and the file
        // names without a separator.
        dir = scratch.path().string() + "/";
    }
    // Adds one retagged copy to the folder and to the list of names; with `strip` the commands are
    // ignored and the metadata is removed. The order of calls matters, because a name's position
    // in the list becomes its photo's index in the context.
    void photo(const std::string &name, const std::vector<std::string> &commands, bool strip = false)
    {
        fs::copy_file(varelto::test::shared_data_dir() / "block-small/images/IMG_0001.JPG", dir + name);
        std::vector<std::string> argv{"exiv2"};
        if (strip) {
            argv.push_back("rm");
        } else {
            // Each command is joined to its option in a single argument, spaces included.
            for (const auto &c : commands) argv.push_back("-M" + c);
        }
        argv.push_back(dir + name);
        ASSERT_EQ(varelto::run_program(argv, nullptr, nullptr, nullptr), 0) << name;
        names.push_back(name);
    }
    // Passes neither position files nor a projection, so positions can come only from the images
    // and the default projection applies when there are any.
    int generate(vexa_t *ctx, const char *project, const std::vector<std::string> &which)
    {
        // The pointers borrow from the strings in `which`, which must stay unchanged until the
        // call returns.
        std::vector<const char *> images;
        for (const auto &n : which) images.push_back(n.c_str());
        return vexa_generate_project(ctx, dir.c_str(), project, int(images.size()), images.data(), 0, nullptr, 0,
                                     nullptr, nullptr);
    }
    varelto::test::ScratchDir scratch;
    varelto::test::InstalledGeoids geoids;
    std::string dir;
    std::vector<std::string> names;
};

TEST_F(RetaggedPhotos, CamerasFromCatalogueFocalPlaneEquivalentFocalOrDefaults)
{
    const camera_db_t *table = nullptr;
    ASSERT_GT(get_camera_database(&table), 0);
    const camera_db_t &row = table[0];
    const std::string no_focal_plane = "del Exif.Photo.FocalPlaneXResolution";
    const std::string no_focal_plane_y = "del Exif.Photo.FocalPlaneYResolution";
    const std::string no_35mm = "del Exif.Photo.FocalLengthIn35mmFilm";
    std::string umlauts;
    for (int k = 0; k < 40; ++k) umlauts += "\xC3\x84";  // 80 bytes of 'Ä'

    // The twins get the same model, focal length and size, hence the same camera name, and must
    // share one camera. The other copies need distinct models to get cameras of their own.
    photo("twin1.jpg", {"set Exif.Image.Model Twin"});
    photo("twin2.jpg", {"set Exif.Image.Model Twin"});
    // The focal-plane resolution wins over the equivalent focal length.
    photo("both.jpg", {"set Exif.Image.Model Both", "set Exif.Photo.FocalPlaneXResolution 15759/10"});
    photo("equiv.jpg", {"set Exif.Image.Model Equiv", "set Exif.Photo.FocalLengthIn35mmFilm 48", no_focal_plane,
                        no_focal_plane_y});
    // With all three tags gone only the default pixel size is left: 8.8 / 0.00154 gives about 5714
    // px.
    photo("bare.jpg", {"set Exif.Image.Model Bare", no_focal_plane, no_focal_plane_y, no_35mm});
    photo("none.jpg", {}, true);
    photo("long.jpg", {"set Exif.Image.Model " + umlauts});
    photo("dewarp.jpg", {"set Exif.Image.Model Lens", "reg drone-dji http://www.dji.com/drone-dji/1.0/",
                         "set Xmp.drone-dji.DewarpData 2020-01-01;700.5,701.5,3.25,-2.5,-0.1,0.05,0.001,-0.002,0.01",
                         "set Xmp.drone-dji.DewarpFlag 0"});
    // Make and model of a catalogue row lead to the lookup, which takes precedence over the
    // focal-plane tags still in this copy.
    photo("table.jpg", {std::string("set Exif.Image.Make ") + row.make,
                        std::string("set Exif.Image.Model ") + row.model});

    Context ctx;
    ASSERT_EQ(generate(ctx.get(), "cams", names), int(names.size()));
    // Takes the zero-based index of a photo; icam holds a camera id, not an index, so it goes
    // through the lookup.
    auto camera_of = [&](int photo) { return vexa_get_cam(ctx.get(), ctx->pht[photo].icam); };
    for (int i = 0; i < ctx->npht; ++i) ASSERT_NE(camera_of(i), nullptr) << names[size_t(i)];
    EXPECT_EQ(ctx->ncam, int(names.size()) - 1);
    EXPECT_EQ(ctx->pht[0].icam, ctx->pht[1].icam);

    struct Case {
        int photo;
        const char *name;
        double fx;
    };
    // Repeats the scaling for images smaller than the catalogue's sensor: a row of 4000 x 3000
    // pixels would make each pixel of a 1000 x 750 image four times as large.
    const double table_pixel =
        double(row.sensor_width / float(row.width)) * std::min(row.width / 1000.0, row.height / 750.0);
    // Indices follow the order of the photo calls above. For the third photo, 1575.9 pixels per 10
    // mm give about 1387 px, twice the twins' value, so the changed resolution must have been
    // used. For the fourth, 1250 is the image diagonal in pixels and 43.2666 the full-frame
    // diagonal in mm. The stripped copy has an empty model, the default focal length and zero
    // size.
    const Case cases[] = {
        {0, "Twin_8.8mm_1000X750", 693.4},
        {2, "Both_8.8mm_1000X750", 8.8 * 1575.9 / 10},
        {3, "Equiv_8.8mm_1000X750", 1250.0 * 48 / 43.2666},
        {4, "Bare_8.8mm_1000X750", 8.8 / 0.00154},
        {5, "_3.6mm_0X0", 3.6 / 0.00154},
        {8, nullptr, 8.8 / table_pixel},
    };
    for (const Case &c : cases) {
        const cam_t *cam = camera_of(c.photo);
        // The catalogue camera has no expected name here, since its model depends on the first row
        // of the table.
        if (c.name) {
            EXPECT_STREQ(cam->name, c.name);
        }
        EXPECT_NEAR(cam->nominal.fx, c.fx, c.fx * 1e-3) << cam->name;
        EXPECT_EQ(cam->nominal.fy, cam->nominal.fx) << cam->name;
    }
    EXPECT_EQ(ctx->pht[5].width, 0);

    // Cut to the name field without splitting a character.
    const cam_t *cut = camera_of(6);
    // The characters take two bytes each: 33 of them fill 66 bytes, and a 67th byte would be half
    // of the next one.
    EXPECT_LE(std::strlen(cut->name), 67u);
    EXPECT_GE(std::strlen(cut->name), 66u);
    EXPECT_TRUE(valid_utf8(cut->name));
    EXPECT_EQ(umlauts.compare(0, std::strlen(cut->name), cut->name), 0);

    // Lens data of the image: y up, so cy and p2 change sign.
    const cam_param_t &lens = camera_of(7)->nominal;
    // The nine numbers after the date are fx, fy, cx, cy, k1, k2, p1, p2 and k3. With the flag at
    // 0 they replace the focal length derived from the pixel size.
    EXPECT_FLOAT_EQ(float(lens.fx), 700.5f);
    EXPECT_FLOAT_EQ(float(lens.fy), 701.5f);
    EXPECT_FLOAT_EQ(float(lens.cx), 3.25f);
    // The image says -2.5; cx and p1 keep their signs.
    EXPECT_FLOAT_EQ(float(lens.cy), 2.5f);
    EXPECT_FLOAT_EQ(float(lens.p1), 0.001f);
    EXPECT_FLOAT_EQ(float(lens.p2), 0.002f);
    EXPECT_FLOAT_EQ(float(lens.k3), 0.01f);

    // GPS in the photos and no projection given: the spherical Mercator.
    EXPECT_EQ(ctx->poscfg.usepos, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(ctx->projcfg.args).rfind("+proj=merc +lon_0=0 +k=1", 0), 0u) << ctx->projcfg.args;

    // Without GPS: no positions, no projection.
    Context plain;
    // A second project may share the folder because its name differs; the same name would be
    // refused.
    ASSERT_EQ(generate(plain.get(), "plain", {"none.jpg"}), 1);
    // The stripped image leaves the latitude at 0, which add_image takes as no position, so the
    // projection is not filled in either.
    EXPECT_EQ(plain->poscfg.usepos, 0);
    EXPECT_STREQ(plain->projcfg.args, "");
}

}  // namespace
