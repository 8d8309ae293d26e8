// The dark chrome on screen: the sampler frame's ribbon, docked panes and
// notebook tabs, looked at as pixels under the test's X server.
#include <gtest/gtest.h>

#include <wx/aui/auibook.h>
#include <wx/panel.h>
#include <wx/uiaction.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/gallery.h>
#include <wx/ribbon/page.h>

#include "frame/vex_frame.h"
#include "shell/art/art_vexa.h"
#include "shell/palette.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"
#include "testing/screen_pixels.h"
#include "testing/theme_sampler.h"

namespace {

using namespace varelto::gui_test;
namespace pal = varelto::palette;

// Opens the sampler frame, drives it with simulated mouse and key input, and checks it by counting
// palette colours in screenshots or by the page index the pop-up list returns. Each test hands a
// chain of steps to ExpectScenario. OpenSampler must come first because later steps reach the
// frame through a shared pointer, and the last step destroys the frame and clears that pointer.
Rgb ToShotRgb(pal::Rgb c)
{
    return Rgb{c.r, c.g, c.b};
}

// The rectangle is in screen coordinates, as ScreenClientRect gives it, because the shot is taken
// of the screen and not of one window.
int Count(const ScreenShot &shot, const wxRect &r, pal::Rgb colour)
{
    return shot.Count(r.x, r.y, r.width, r.height, ToShotRgb(colour));
}

// The step lambdas capture nothing, so they share the frame through this pointer. It is valid from
// the opening step to the closing one.
ThemeSamplerFrame *g_sampler = nullptr;

StepRunner &OpenSampler(StepRunner &steps)
{
    return steps
        .Do("open the sampler frame",
            [] {
                g_sampler = new ThemeSamplerFrame(g_mainFrame);
                g_sampler->Show();
                // Pixels are read from the screen, so a window lying on top would be counted
                // instead of the sampler.
                g_sampler->Raise();
            })
        .WaitFor("shown", [] { return g_sampler->IsShownOnScreen(); });
}

TEST(ChromeTheme, SamplerFrameWearsThePalette)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        OpenSampler(steps)
            .Pause(500)
            .Do("look at it at rest",
                [] {
                    ThemeSamplerFrame *f = g_sampler;
                    const ScreenShot shot = ScreenShot::Grab();
                    shot.Save("chrome_theme_rest");

                    // Ribbon: page and tab row on the theme's background; the
                    // active tab in the active colour; labels in the text colour.
                    const wxRect ribbon = ScreenClientRect(f->ribbon);
                    // The thresholds are floors rather than exact counts, since text, icons and
                    // borders cover part of the surface. A ribbon of 900 by 120 needs more than
                    // 36000 background pixels.
                    EXPECT_GT(Count(shot, ribbon, pal::kBackground), ribbon.width * ribbon.height / 3);
                    const wxRect tabRow(ribbon.x, ribbon.y, ribbon.width / 2, 24);
                    EXPECT_GT(Count(shot, tabRow, pal::kActive), 200) << "the active tab";
                    EXPECT_GT(Count(shot, ribbon, pal::kText), 30) << "labels";
                    // The comparison is strict, so a single line across the full width is not
                    // enough to pass.
                    EXPECT_GT(Count(shot, ribbon, pal::kBorder), ribbon.width) << "page and panel borders";
                    // Nothing hovered: no button border yet.
                    EXPECT_EQ(Count(shot, ScreenClientRect(f->largeButtons), pal::kAccent), 0);

                    // The gallery's three buttons sit in its right-hand strip.
                    const wxRect gallery = ScreenClientRect(f->gallery);
                    // GetRight is the last column inside the rectangle. For a gallery at x 100 and
                    // 200 wide it is 299, so the strip covers 285 to 297 and leaves out the two
                    // outermost columns. The top and bottom rows are left out too.
                    const wxRect strip(gallery.GetRight() - 14, gallery.y + 1, 13, gallery.height - 2);
                    // Background over half of the strip or more would mean that the buttons are
                    // not painted there.
                    EXPECT_LT(Count(shot, strip, pal::kBackground), strip.width * strip.height / 2);

                    // Docked panes and notebook: background between them, the
                    // active tab's accent line.
                    const wxRect dock = ScreenClientRect(f->dock);
                    EXPECT_GT(Count(shot, dock, pal::kBackground), dock.width * dock.height / 3);
                    const wxRect tabs = ScreenClientRect(f->notebook);
                    EXPECT_GT(Count(shot, wxRect(tabs.x, tabs.y, tabs.width, f->FromDIP(34)), pal::kAccent), 40);
                })
            .Do("hover a large button",
                [] {
                    wxRibbonButtonBar *bar = g_sampler->largeButtons;
                    // Relative to the button bar; the next line converts the point to the screen
                    // coordinates that the simulated mouse uses.
                    const wxRect open = bar->GetItemRect(ThemeSamplerFrame::kOpen);
                    const wxPoint at = bar->ClientToScreen(open.GetTopLeft() + wxPoint(open.width / 2, 20));
                    // Two moves: the bar sees motion inside it, not only an entry.
                    MouseMove(at - wxPoint(3, 3));
                    MouseMove(at);
                })
            .WaitFor("hovered", [] { return g_sampler->largeButtons->GetHoveredItem() != nullptr; })
            .Pause(300)
            .Do("look at the hovered button",
                [] {
                    ThemeSamplerFrame *f = g_sampler;
                    const ScreenShot shot = ScreenShot::Grab();
                    shot.Save("chrome_theme_hover");
                    const wxRect bar = ScreenClientRect(f->largeButtons);
                    EXPECT_GT(Count(shot, bar, pal::kActive), 300) << "hover fill";
                    // The check at rest found no accent pixels in this bar, so those counted here
                    // come from hovering.
                    EXPECT_GT(Count(shot, bar, pal::kAccent), 60) << "hover border";
                })
            .Do("close", [] {
                g_sampler->Destroy();
                g_sampler = nullptr;
            });
    });
}

// Starts at a value that neither expectation accepts, so a list that never returned can't pass as
// a choice or as a dismissal.
int g_choice = -100;
// Set by the menu-open handler and reset before each showing. Without the reset, the second wait
// would succeed at once on the first showing's value.
bool g_listShown = false;

// The notebook's page list as the tab control hands it to the art.
wxAuiNotebookPageArray PagesOf(wxAuiNotebook *notebook)
{
    wxAuiNotebookPageArray pages;
    for (size_t i = 0; i < notebook->GetPageCount(); ++i) {
        wxAuiNotebookPage page;
        page.window = notebook->GetPage(i);
        page.caption = notebook->GetPageText(i);
        // GetSelection gives -1 when no page is selected; no entry is then marked active.
        page.active = int(i) == notebook->GetSelection();
        pages.Add(page);
    }
    return pages;
}

// The keys go to whatever has the keyboard, so the list must already be open. In a menu with
// nothing highlighted, the first Down lands on the first entry; three of them and Return choose
// index 2.
void Keys(std::initializer_list<int> keys)
{
    wxUIActionSimulator input;
    for (int key : keys) input.Char(key);
}

TEST(ChromeTheme, PageListChoosesAPageOrNothing)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        // ShowDropDown returns only once the menu has closed, so g_choice is written after the key
        // steps have run. That is why it is started through OpenModal, which lets the following
        // steps go on meanwhile.
        auto popup = [] {
            g_listShown = false;
            VexaTabArtProvider art;
            g_choice = art.ShowDropDown(g_sampler->notebook, PagesOf(g_sampler->notebook), 0);
        };
        OpenSampler(steps)
            .Do("watch the page list",
                [] {
                    // Bound to the notebook because the list is popped up on that window. One
                    // binding serves both showings and ends with the frame.
                    g_sampler->notebook->Bind(wxEVT_MENU_OPEN, [](wxMenuEvent &event) {
                        g_listShown = true;
                        event.Skip();
                    });
                })
            .Do("pointer over the tabs", [] { MouseMove(ScreenCentre(g_sampler->notebook)); })
            .OpenModal("show the page list", popup)
            .WaitFor("list shown", [] { return g_listShown; })
            .Do("choose the third page", [] { Keys({WXK_DOWN, WXK_DOWN, WXK_DOWN, WXK_RETURN}); })
            .WaitModalReturned()
            .Do("chosen", [] { EXPECT_EQ(g_choice, 2); })
            .OpenModal("show the page list again", popup)
            .WaitFor("list shown again", [] { return g_listShown; })
            .Do("dismiss it", [] { Keys({WXK_ESCAPE}); })
            .WaitModalReturned()
            .Do("nothing chosen", [] {
                // The first showing left 2 here, so -1 can only come from the dismissed second
                // one.
                EXPECT_EQ(g_choice, -1);
                g_sampler->Destroy();
                g_sampler = nullptr;
            });
    });
}

}  // namespace
