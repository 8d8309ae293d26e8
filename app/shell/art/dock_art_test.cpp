// Dock art: its settings and defaults, glyph colours, caption gradient and
// gripper dots.
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/settings.h>

#include "shell/art/dockart_vexa.h"
#include "testing/gui_harness.h"

namespace {

using namespace varelto::gui_test;

// Runs a paint callback on a black 24-bit bitmap of w by h and returns the pixels. Whatever the
// callback leaves alone stays black, so a test can read black as not drawn, as the border check
// does.
wxImage Draw(int w, int h, const std::function<void(wxDC &)> &paint)
{
    wxBitmap bitmap(w, h, 24);
    {
        // The memory DC lives in its own block so that it lets go of the bitmap before
        // ConvertToImage reads it.
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
        paint(dc);
    }
    return bitmap.ConvertToImage();
}

wxColour At(const wxImage &image, int x, int y)
{
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

TEST(DockArt, SettingsAndDefaults)
{
    ExpectScenarioStep([] {
        wxAuiVexaDockArt art;
        const struct {
            int id, value;
        } metrics[] = {{wxAUI_DOCKART_SASH_SIZE, 4},        {wxAUI_DOCKART_CAPTION_SIZE, 17},
                       {wxAUI_DOCKART_GRIPPER_SIZE, 9},     {wxAUI_DOCKART_PANE_BORDER_SIZE, 1},
                       {wxAUI_DOCKART_PANE_BUTTON_SIZE, 14}, {wxAUI_DOCKART_GRADIENT_TYPE, 1}};
        for (const auto &m : metrics) EXPECT_EQ(art.GetMetric(m.id), m.value) << m.id;
        const wxColour b(192, 192, 192);
        // Mirrors how the constructor derives its greys: the base 192 is darkened first and
        // inverted after, so lightness 75 gives 144 and then 111.
        auto inv = [](const wxColour &c) { return wxColour(255 - c.Red(), 255 - c.Green(), 255 - c.Blue()); };
        const struct {
            int id;
            wxColour colour;
        } colours[] = {
            {wxAUI_DOCKART_BACKGROUND_COLOUR, wxColour(63, 63, 63)},
            {wxAUI_DOCKART_SASH_COLOUR, wxColour(63, 63, 63)},
            {wxAUI_DOCKART_GRIPPER_COLOUR, wxColour(63, 63, 63)},
            {wxAUI_DOCKART_INACTIVE_CAPTION_COLOUR, inv(b.ChangeLightness(85))},
            {wxAUI_DOCKART_INACTIVE_CAPTION_GRADIENT_COLOUR, inv(b.ChangeLightness(97))},
            {wxAUI_DOCKART_BORDER_COLOUR, inv(b.ChangeLightness(75))},
            {wxAUI_DOCKART_INACTIVE_CAPTION_TEXT_COLOUR, *wxWHITE},
            {wxAUI_DOCKART_ACTIVE_CAPTION_COLOUR, inv(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT))},
        };
        for (const auto &c : colours) EXPECT_EQ(art.GetColour(c.id), c.colour) << c.id;
        EXPECT_EQ(art.GetFont(wxAUI_DOCKART_CAPTION_FONT).GetPointSize(), 8);
        EXPECT_FALSE(art.GetFont(wxAUI_DOCKART_SASH_SIZE).IsOk());

        // Set and read back; an unlisted id changes nothing.
        art.SetMetric(wxAUI_DOCKART_CAPTION_SIZE, 28);
        EXPECT_EQ(art.GetMetric(wxAUI_DOCKART_CAPTION_SIZE), 28);
        art.SetMetric(99, 5);
        EXPECT_EQ(art.GetMetric(99), 0);
        const wxColour before = art.GetColour(wxAUI_DOCKART_BACKGROUND_COLOUR);
        // An unknown id runs into the default branch of SetColour, which stores nothing but still
        // goes on to rebuild the glyphs. The loop and the background check show that no colour
        // moved.
        art.SetColour(99, *wxRED);
        EXPECT_FALSE(art.GetColour(99).IsOk());
        for (int id = wxAUI_DOCKART_BACKGROUND_COLOUR; id <= wxAUI_DOCKART_GRIPPER_COLOUR; ++id)
            EXPECT_NE(art.GetColour(id), *wxRED) << id;
        EXPECT_EQ(art.GetColour(wxAUI_DOCKART_BACKGROUND_COLOUR), before);

        // Clone hands over a new object, so the test owns it. The caption size 28 set above must
        // travel with it, not the default 17.
        std::unique_ptr<wxAuiDockArt> copy(art.Clone());
        EXPECT_EQ(copy->GetMetric(wxAUI_DOCKART_CAPTION_SIZE), 28);
    });
}

TEST(DockArt, GlyphsTakeTheCaptionTextColour)
{
    ExpectScenarioStep([] {
        wxAuiVexaDockArt art;
        const wxColour light(224, 230, 239);
        // SetColour rebuilds the glyph bitmaps at once, so PaneGlyph answers in the new text
        // colours without a further call.
        art.SetColour(wxAUI_DOCKART_ACTIVE_CAPTION_TEXT_COLOUR, light);
        art.SetColour(wxAUI_DOCKART_INACTIVE_CAPTION_TEXT_COLOUR, light);
        for (const int button : {wxAUI_BUTTON_CLOSE, wxAUI_BUTTON_PIN, wxAUI_BUTTON_MAXIMIZE_RESTORE})
            for (const bool maximized : {false, true})
                for (const bool active : {false, true}) {
                    const wxImage glyph = art.PaneGlyph(button, maximized, active).ConvertToImage();
                    int drawn = 0;
                    for (int y = 0; y < 16; ++y)
                        for (int x = 0; x < 16; ++x) {
                            // Transparent pixels lie outside the glyph and are skipped. The
                            // remaining ones must match exactly, so a blended edge would fail.
                            if (glyph.IsTransparent(x, y)) continue;
                            ++drawn;
                            EXPECT_EQ(At(glyph, x, y), light) << button << " at " << x << "," << y;
                        }
                    // Without this count a glyph that came out wholly transparent would pass the
                    // loop above.
                    EXPECT_GT(drawn, 0) << button;
                }
    });
}

TEST(DockArt, GradientEndsExactlyAndGripperDots)
{
    ExpectScenarioStep([] {
        // Red and blue rise while green falls, so the integer steps are tried with both signs. Row
        // 10 comes out as (52, 104, 150), clear of both ends.
        const wxColour start(10, 200, 40), end(91, 17, 249);
        const wxImage rows = Draw(8, 20, [&](wxDC &dc) {
            wxAuiVexaDockArt::DrawCaptionGradient(dc, wxRect(0, 0, 8, 20), start, end, wxAUI_GRADIENT_VERTICAL);
        });
        EXPECT_EQ(At(rows, 3, 0), start);
        EXPECT_EQ(At(rows, 3, 19), end);
        EXPECT_NE(At(rows, 3, 10), start);
        EXPECT_NE(At(rows, 3, 10), end);

        wxAuiVexaDockArt art;
        const wxColour gripper(100, 100, 100);
        art.SetColour(wxAUI_DOCKART_GRIPPER_COLOUR, gripper);
        wxAuiPaneInfo side;
        // A default pane has no top gripper, so the dot groups run down the left side from y 5 in
        // steps of 4. The limit is height - 5: 7 in 12 pixels stops before 9, and 9 in 14 pixels
        // lets the second group in.
        const wxImage dots = Draw(10, 12, [&](wxDC &dc) { art.DrawGripper(dc, nullptr, wxRect(0, 0, 10, 12), side); });
        EXPECT_EQ(At(dots, 3, 5), gripper.ChangeLightness(40));
        EXPECT_EQ(At(dots, 4, 5), gripper.ChangeLightness(60));
        EXPECT_EQ(At(dots, 3, 9), gripper) << "no second group in 12 pixels";
        const wxImage tall = Draw(10, 14, [&](wxDC &dc) { art.DrawGripper(dc, nullptr, wxRect(0, 0, 10, 14), side); });
        EXPECT_EQ(At(tall, 3, 9), gripper.ChangeLightness(40)) << "a second group at 9 in 14 pixels";

        // Border size 0 draws nothing; 1 draws one outline.
        wxAuiPaneInfo pane;
        for (const int border : {0, 1}) {
            art.SetMetric(wxAUI_DOCKART_PANE_BORDER_SIZE, border);
            const wxImage b = Draw(20, 20, [&](wxDC &dc) { art.DrawBorder(dc, nullptr, wxRect(0, 0, 20, 20), pane); });
            // The pixel lies on the outline's left edge and must be black exactly when no border
            // is asked for. The default border grey of 111 keeps the two cases apart.
            EXPECT_EQ(At(b, 0, 10) == *wxBLACK, border == 0) << border;
        }
    });
}

}  // namespace
