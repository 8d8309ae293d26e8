// The tool palette over the 3D view, driven with the mouse: its buttons and
// their layout, the active tool's highlight on screen, a press released on
// another button, the display button with and without a surface model.
#include "view/palette/model_tool_panel.h"

#include <gtest/gtest.h>
#include <wx/aui/auibook.h>
#include <wx/frame.h>

#include "frame/vex_frame.h"
#include "frame/view_flags.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"
#include "view/canvas/model_view.h"
#include "view/tools/tool_modes.h"

namespace {

using namespace varelto::gui_test;

ModelToolPanel &Palette() { return *Frame().toolPanel; }

// The centre in screen coordinates, the space in which the simulated mouse moves.
wxPoint ButtonCentre(int i)
{
    const wxRect r = Palette().Rects()[i];
    return Palette().ClientToScreen(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
}

// Allows each channel to differ by 3, so a red of 46 still matches 43 but 47 does not.
bool Near(const Rgb &c, int r, int g, int b) { return std::abs(c.r - r) <= 3 && std::abs(c.g - g) <= 3 && std::abs(c.b - b) <= 3; }

// The steps share one main window and build on each other: the TIN shown first provides the
// eleventh button, and the later steps start from the tool and point size that the earlier ones
// left.
TEST(ToolPalette, ButtonsHighlightAndClicks)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("a TIN shown, the model page", [] {
                // The flag is set before the tree is filled again, and the next step expects the
                // palette to have followed with its display button.
                viewFlags[4] = true;
                Frame().PopulateProjectTree();
                Frame().centreNotebook->SetSelection(0);
            })
            .WaitFor("the palette on screen", [] { return Palette().IsShownOnScreen(); })
            .Pause(300)
            .Do("eleven buttons in two columns at the view's top right, Select active", [] {
                ModelToolPanel &p = Palette();
                ASSERT_EQ(p.Buttons().size(), 11u);
                EXPECT_EQ(p.Columns(), 2);
                // In two columns button 10 is in column 0 of the sixth row, right below button 0.
                EXPECT_EQ(p.Rects()[10].x, p.Rects()[0].x);
                EXPECT_EQ(p.Rects()[1].y, p.Rects()[0].y);
                EXPECT_GT(p.Rects()[2].y, p.Rects()[0].y);
                EXPECT_EQ(p.Buttons()[1].tooltip, "Measure distance (M)");
                EXPECT_EQ(p.Buttons()[10].tooltip, "Tin");
                const wxSize view = Frame().modelView->GetClientSize();
                EXPECT_EQ(p.GetPosition().x + p.GetSize().x, view.x - p.FromDIP(12));
                EXPECT_EQ(p.GetPosition().y, p.FromDIP(12));
                EXPECT_EQ(p.Active(), 0);
                for (const auto &b : p.Buttons()) EXPECT_TRUE(b.icon.IsOk()) << b.tooltip;
                const wxRect r = p.Rects()[10];
                EXPECT_EQ(p.GetMenuAnchor(), wxPoint(r.x, r.y + r.height - 1));
                // On screen: Select filled and outlined, Reset plain.
                p.Update();
                const ScreenShot shot = ScreenShot::Grab();
                shot.Save("tool-palette");
                const wxRect s = p.Rects()[0];
                const wxPoint at = p.ClientToScreen(s.GetPosition());
                // Three pixels in from the left edge is past the one-pixel outline and short of
                // the icon, which starts (36 - 24) / 2 = 6 DIP in, so this pixel shows the bare
                // fill.
                EXPECT_TRUE(Near(shot.At(at.x + 3, at.y + s.height / 2), 43, 77, 119))
                    << ToString(shot.At(at.x + 3, at.y + s.height / 2));
                // The leftmost pixel column, at half height and so away from the rounded corners,
                // is the outline itself.
                EXPECT_TRUE(Near(shot.At(at.x, at.y + s.height / 2), 91, 157, 249))
                    << ToString(shot.At(at.x, at.y + s.height / 2));
                const wxPoint reset = p.ClientToScreen(p.Rects()[5].GetPosition());
                EXPECT_TRUE(Near(shot.At(reset.x + 3, reset.y + s.height / 2), 30, 35, 43))
                    << ToString(shot.At(reset.x + 3, reset.y + s.height / 2));
            })
            .Do("press on Reduce points, release on Enlarge points", [] {
                // The press captures the mouse on button 9 and the release finds button 8. An
                // unchanged point size in the next step shows that neither command ran.
                MouseMove(ButtonCentre(9));
                MouseDown();
                MouseMove(ButtonCentre(8));
                MouseUp();
            })
            .Pause(400)
            .Do("nothing ran", [] { EXPECT_EQ(Frame().pointSize, 2.0f); })
            .Do("click Enlarge points", [] { Click(ButtonCentre(8)); })
            .WaitFor("bigger points", [] { return Frame().pointSize == 3.0f; })
            .Do("click Measure distance", [] { Click(ButtonCentre(1)); })
            .WaitFor("distance measuring highlighted", [] {
                // Checks both ends of the click: the command changed the view's mode, and the
                // palette took its highlight from it.
                return Frame().modelView->toolMode == kToolDistance && Palette().Active() == 1;
            })
            .Do("the point tool: none highlighted", [] {
                // No click happens here, so the highlight has to follow the view's own change of
                // mode. This mode has no button in PaletteButtonOfMode, which gives -1.
                Frame().modelView->SetToolMode(kToolPoint);
                EXPECT_EQ(Palette().Active(), -1);
                Frame().modelView->SetSelectMode();
                EXPECT_EQ(Palette().Active(), 0);
            })
            .Do("no surface model shown: ten buttons, the menu below the panel", [] {
                // Without button 10 GetMenuAnchor has no rectangle to use and falls back to the
                // panel's lower-left corner.
                viewFlags[4] = false;
                Frame().PopulateProjectTree();
                EXPECT_EQ(Palette().Buttons().size(), 10u);
                EXPECT_EQ(Palette().GetMenuAnchor(), wxPoint(0, Palette().GetClientSize().y));
            })
            .Do("in a view under 280 DIP high: four columns", [] {
                auto *frame = new wxFrame(nullptr, wxID_ANY, "short");
                // A plain panel serves as parent: the palette needs only its size, here 200 DIP
                // high, for the layout.
                auto *host = new wxPanel(frame, wxID_ANY, wxDefaultPosition, frame->FromDIP(wxSize(500, 200)));
                frame->SetClientSize(host->GetSize());
                auto *p = new ModelToolPanel(host, wxID_ANY);
                EXPECT_EQ(p->Columns(), 4);
                ASSERT_EQ(p->Rects().size(), 11u);
                // Button 3 ends the first row and button 4 starts the second, one step of 36 + 4
                // DIP lower.
                EXPECT_EQ(p->Rects()[4].y, p->Rects()[3].y + p->FromDIP(40));
                // 8 / 4 and 10 / 4 are both 2, so these buttons share the third row.
                EXPECT_EQ(p->Rects()[10].y, p->Rects()[8].y);
                // Destroying the frame also destroys its children, the host and the palette.
                frame->Destroy();
            });
    });
}

TEST(ToolPalette, PointSizeIcons)
{
    ExpectScenarioStep([] {
        for (const bool enlarge : {true, false}) {
            const wxImage image = CreatePointSizeIcon(enlarge).ConvertToImage();
            ASSERT_EQ(image.GetWidth(), 32);
            // The biggest dot at its place, the corners transparent, the plus
            // sign's upright only on the enlarge icon.
            const wxPoint big = enlarge ? wxPoint(17, 10) : wxPoint(5, 10);
            EXPECT_FALSE(image.IsTransparent(big.x, big.y)) << enlarge;
            EXPECT_TRUE(image.IsTransparent(0, 0)) << enlarge;
            EXPECT_FALSE(image.IsTransparent(26, 24)) << enlarge;
            // At y 21 the pixel lies above the three-pixel-thick bar around y 24 but inside the
            // upright from 20 to 28, so only the plus sign covers it.
            EXPECT_EQ(image.IsTransparent(26, 21), !enlarge) << enlarge;
        }
    });
}

}  // namespace
