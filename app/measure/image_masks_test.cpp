// "All mask" on a small synthetic project with photos of two sizes: every
// other photo gets a mask file of its own size, the shown photo none.
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include <vexa.h>

#include "measure/image_masks.h"
#include "test_support.h"

namespace image_masks_test {

namespace fs = std::filesystem;

TEST(ImageMasks, AllMaskGivesEachPhotoItsOwnSize)
{
    // A console application object: the program's own needs a display.
    if (!wxAppConsole::GetInstance()) wxAppConsole::SetInstance(new wxAppConsole);
    wxInitializer init;
    ASSERT_TRUE(init.IsOk());
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    varelto::test::ScratchDir dir;
    vexa_t *ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
    vexa_init(ctx);
    const std::string project = (dir.path() / "synthetic.qva").string();
    fs::create_directories(dir.path() / "synthetic");  // the project's data folder
    std::snprintf(ctx->path, sizeof ctx->path, "%s", project.c_str());
    const struct {
        const char *name;
        int w, h;
    } photos[] = {{"shown.jpg", 40, 30}, {"same.jpg", 40, 30}, {"small.jpg", 20, 10}, {"large.jpg", 80, 90}};
    int ids[4] = {};
    for (int i = 0; i < 4; ++i) {
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "%s", (dir.path() / photos[i].name).string().c_str());
        p.width = photos[i].w;
        p.height = photos[i].h;
        ids[i] = vexa_insert_pht(ctx, &p);
        ASSERT_GT(ids[i], 0);
    }
    // The shown photo's mask: its left half white.
    wxImage mask(40, 30, true);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 20; ++x) mask.SetRGB(x, y, 255, 255, 255);
    int steps = 0;
    EXPECT_EQ(WriteMaskToOtherPhotos(ctx, mask, ids[0], [&] { ++steps; }), 3);
    EXPECT_EQ(steps, 4);
    const auto maskOf = [&](int id) {
        char path[1024] = {0};
        vexa_get_mask_path(ctx, id, path);
        return std::string(path);
    };
    EXPECT_FALSE(fs::exists(maskOf(ids[0]))) << "none for the shown photo";
    for (int i = 1; i < 4; ++i) {
        wxImage written(wxString::FromUTF8(maskOf(ids[i])), wxBITMAP_TYPE_PNG);
        ASSERT_TRUE(written.IsOk()) << photos[i].name;
        EXPECT_EQ(written.GetSize(), wxSize(photos[i].w, photos[i].h)) << photos[i].name;
        // Nearest neighbour keeps the left half white, the right half black.
        EXPECT_EQ(written.GetRed(0, 0), 255);
        EXPECT_EQ(written.GetRed(photos[i].w / 2 - 1, photos[i].h - 1), 255);
        EXPECT_EQ(written.GetRed(photos[i].w / 2, 0), 0);
        EXPECT_EQ(written.GetRed(photos[i].w - 1, photos[i].h / 2), 0);
    }
    // No mask: nothing written.
    EXPECT_EQ(WriteMaskToOtherPhotos(ctx, wxImage(), ids[0], nullptr), 0);
    vexa_final(ctx);
    safe_free(ctx);
}

}  // namespace image_masks_test
