// Notebook tab art: sizing, shortened captions, glyph buttons, borders and
// the pop-up command catcher.
#include <gtest/gtest.h>
#include <wx/aui/framemanager.h>
#include <wx/aui/dockart.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/panel.h>

#include "frame/vex_frame.h"
#include "shell/art/art_vexa.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"
#include "testing/memory_canvas.h"

namespace {

using namespace varelto::gui_test;

struct TabCanvas : MemoryCanvas {
    TabCanvas() : MemoryCanvas(wxSize(60, 40)) {}
};

// The checks below read pure black as "nothing drawn here", so they count on a canvas that starts
// black and on drawing colours with at least one channel above zero.
bool Black(const wxImage &image, int x, int y)
{
    return image.GetRed(x, y) == 0 && image.GetGreen(x, y) == 0 && image.GetBlue(x, y) == 0;
}

// The rows show which limit wins. An even share of 900 pixels is 75 for 12 tabs, below the floor
// of 100, and 450 for 2 tabs, above the ceiling of 220. With 300 pixels and 2 tabs the result is
// (300 - 4) / 2 = 148; the two button flags take 32 pixels more, giving 132. Half the usable width
// beats the floor, so 150 pixels and 3 tabs give (150 - 4) / 2 = 73. Zero tabs must give the
// floor.
TEST(TabArt, FixedWidthFromControlWidthAndTabCount)
{
    const struct {
        int width;
        size_t tabs;
        unsigned flags;
        int expected;
    } table[] = {
        {900, 12, 0, 100},
        {900, 2, 0, 220},
        {300, 2, 0, 148},
        {300, 2, wxAUI_NB_CLOSE_BUTTON | wxAUI_NB_WINDOWLIST_BUTTON, 132},
        {300, 0, 0, 100},
        {150, 3, 0, 73},
    };
    ExpectScenarioStep([&] {
        for (const auto &t : table) {
            VexaTabArtProvider art;
            art.SetFlags(t.flags);
            art.SetSizingInfo(wxSize(t.width, 30), t.tabs);
            EXPECT_EQ(art.FixedTabWidth(), t.expected) << t.width << " px, " << t.tabs << " tabs, flags " << t.flags;
        }
    });
}

TEST(TabArt, CaptionsAndGlyphButtons)
{
    ExpectScenarioStep([] {
        TabCanvas c;
        c.dc.SetFont(*wxNORMAL_FONT);
        const wxString longCaption = "Orthophoto mosaic of the northern block";
        // The width is measured through the device context, so the extent check below has to use
        // the same one with the same font.
        const wxString shortened = VexaTabArtProvider::ShortenCaption(c.dc, longCaption, 80);
        EXPECT_TRUE(shortened.EndsWith("...")) << shortened;
        EXPECT_LE(c.dc.GetTextExtent(shortened).x, 80);
        EXPECT_TRUE(longCaption.StartsWith(shortened.Left(shortened.length() - 3)));
        // A limit narrower than the dots themselves still gives the dots, not an empty string.
        EXPECT_EQ(VexaTabArtProvider::ShortenCaption(c.dc, longCaption, 3), "...");
        EXPECT_EQ(VexaTabArtProvider::ShortenCaption(c.dc, "DEM", 200), "DEM");

        // Hover: a 15 x 15 backdrop outlined at (10, 10); pressed: moved by (1, 1).
        const unsigned char empty[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        // With every bit set the glyph adds no pixels, so the checks see only the backdrop.
        const wxBitmap glyph = GlyphBitmapFromBits(empty, 16, 16, *wxBLACK);
        VexaTabArtProvider::DrawStateButton(c.dc, wxPoint(1, 1), wxRect(10, 10, 16, 16), glyph, *wxWHITE,
                                            wxAUI_BUTTON_STATE_HOVER);
        wxImage hovered = c.Image();
        EXPECT_FALSE(Black(hovered, 10, 10));
        // The backdrop starts at 10 and is 15 wide, so 10 + 15 - 1 = 24 is its last column and
        // row, and 25 stays untouched.
        EXPECT_FALSE(Black(hovered, 24, 24));
        EXPECT_TRUE(Black(hovered, 25, 24));
        EXPECT_TRUE(Black(hovered, 24, 25));

        // The hover backdrop on the first canvas already covers (10, 10), which must be black
        // here, hence a new canvas.
        TabCanvas p;
        VexaTabArtProvider::DrawStateButton(p.dc, wxPoint(1, 1), wxRect(10, 10, 16, 16), glyph, *wxWHITE,
                                            wxAUI_BUTTON_STATE_PRESSED);
        wxImage pressed = p.Image();
        EXPECT_TRUE(Black(pressed, 10, 10));
        EXPECT_FALSE(Black(pressed, 11, 11));
        EXPECT_FALSE(Black(pressed, 25, 25));

        TabCanvas n;
        VexaTabArtProvider::DrawStateButton(n.dc, wxPoint(1, 1), wxRect(10, 10, 16, 16), glyph, *wxWHITE,
                                            wxAUI_BUTTON_STATE_NORMAL);
        EXPECT_TRUE(Black(n.Image(), 10, 10)) << "no backdrop when resting";

        // The close glyph: a cross, its centre drawn, its corner transparent.
        const unsigned char closeBits[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7, 0xf3, 0xcf,
                                             0xf9, 0x9f, 0xfc, 0x3f, 0xfe, 0x3f, 0xfe, 0x9f, 0xfc, 0xcf, 0xf9,
                                             0xe7, 0xf3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        const wxImage cross = GlyphBitmapFromBits(closeBits, 16, 16, *wxRED).ConvertToImage();
        EXPECT_TRUE(cross.IsTransparent(0, 0));
        EXPECT_FALSE(cross.IsTransparent(7, 7));
        EXPECT_EQ(cross.GetRed(7, 7), 255);
    });
}

TEST(TabArt, PaneBorderSizeZeroDrawsNoNotebookBorder)
{
    ExpectScenarioStep([] {
        auto *frame = new wxFrame(g_mainFrame, wxID_ANY, "panes");
        wxAuiManager manager(frame);
        auto *pane = new wxPanel(frame);
        manager.AddPane(pane, wxAuiPaneInfo().CenterPane());
        manager.Update();
        VexaTabArtProvider art;
        for (const int border : {1, 0}) {
            manager.GetArtProvider()->SetMetric(wxAUI_DOCKART_PANE_BORDER_SIZE, border);
            EXPECT_EQ(art.GetBorderWidth(pane), border);
            // A fresh canvas for each pass, or the border drawn with size 1 would still be there
            // when size 0 is checked.
            TabCanvas c;
            art.DrawBorder(c.dc, pane, wxRect(5, 5, 40, 20));
            EXPECT_EQ(Black(c.Image(), 5, 5), border == 0) << border;
        }
        // The metric is 0 by now, so the 1 is the fallback for a null window and not a left-over
        // setting.
        EXPECT_EQ(art.GetBorderWidth(nullptr), 1);
        // The manager has to let go of the frame before the frame is destroyed. The pane needs no
        // delete, as its parent frame destroys it.
        manager.UnInit();
        frame->Destroy();
    });
}

TEST(TabArt, CommandCatcherRecordsMenuChoices)
{
    wxAuiCommandCapture capture;
    EXPECT_EQ(capture.GetCommandId(), 0);
    wxCommandEvent menu(wxEVT_MENU, 1002);
    EXPECT_TRUE(capture.ProcessEvent(menu));
    EXPECT_EQ(capture.GetCommandId(), 1002);
    wxCommandEvent button(wxEVT_BUTTON, 7);
    EXPECT_FALSE(capture.ProcessEvent(button));
    EXPECT_EQ(capture.GetCommandId(), 1002);
}

}  // namespace
