// The status view of the main window: label, progress line, button,
// coordinate text, and the grip that resizes the window.
#include "shell/status_view.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <wx/button.h>

#include "frame/vex_frame.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;

// The tests find the progress line by counting pixels of exactly this colour.
const Rgb kAccent{91, 157, 249};

// Reads g_mainFrame at each call, so it may be used only inside steps that run while the main
// window exists.
StatusView *View() { return g_mainFrame->GetStatusView(); }

// Accent pixels in a screen rectangle (physical pixels = logical × scale).
int AccentPixels(const ScreenShot &shot, const wxRect &r, int scale = 1)
{
    return shot.Count(r.x * scale, r.y * scale, r.width * scale, r.height * scale, kAccent);
}

// Adapts a builder that needs no dialog answers to RunScenario, and fails the test unless the run
// exits with status 0.
void StatusScenario(const std::function<void(StepRunner &)> &build)
{
    const auto result = RunScenario([&build](StepRunner &steps, DialogAnswers &) { build(steps); });
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

TEST(StatusView, LabelLineButtonAndCoordinates)
{
    StatusScenario([](StepRunner &steps) {
        steps.Do("labels", [] {
            // The rows cover clamping at both ends, an ordinary value and an empty message. The
            // last row keeps its fraction of 0.5 although label and button are gone.
            const struct {
                int percent;
                const char *message;
                const char *label;
                double progress;
            } cases[] = {{150, "x", "x   100%", 1.0}, {-5, "x", "x   0%", 0.0}, {33, "Matching", "Matching   33%", 0.33},
                         {50, "", "", 0.5}};
            for (const auto &c : cases) {
                View()->SetProgress(c.percent, c.message);
                EXPECT_EQ(View()->ShownLabel(), c.label) << c.percent;
                EXPECT_DOUBLE_EQ(View()->GetProgress(), c.progress) << c.percent;
                // The button follows the message alone, not the percentage.
                EXPECT_EQ(View()->GetCancelButton()->IsShown(), *c.message != '\0') << c.percent;
            }
            // The table ended with an empty message, so a busy state is set again for the pixel
            // check that follows.
            View()->SetProgress(33, "Matching");
        });
        // The line under the message: width × fraction, 2 pixels, accent colour.
        steps.WaitFor("progress line", [] {
            const wxRect view = ScreenClientRect(View());
            const wxRect m = View()->GetMessageRect();
            // Cuts off the fraction just as the painting code does, so the pixel counts can be
            // compared exactly. A message area 500 wide gives a line of 165 pixels.
            const int width = static_cast<int>(m.width * 0.33);
            const ScreenShot shot = ScreenShot::Grab();
            // The message rectangle is relative to the view, so the view's screen origin is added.
            const wxRect line(view.x + m.x, view.y + view.height - 2, width, 2);
            // The first count shows that the line is completely filled, the second that no accent
            // pixel lies elsewhere in the view. For a width of 165 both must be 330.
            return AccentPixels(shot, line) == width * 2 && AccentPixels(shot, view) == width * 2;
        });
        steps.Do("screenshot busy", [] {
            ScreenShot::Grab().Save("status_view_busy");
            EXPECT_EQ(View()->GetCancelButton()->GetLabel(), "Cancel");
            // The button sits right of the message, 4 pixels from top and bottom.
            const wxRect b = View()->GetCancelButton()->GetRect();
            EXPECT_EQ(b.y, 4);
            EXPECT_EQ(b.height, View()->GetClientSize().y - 8);
            // GetRight is the last pixel inside the rectangle, so with the gap of 12 the button
            // really starts 13 after it.
            EXPECT_GE(b.x, View()->GetMessageRect().GetRight() + 12);
            // Prepares the next wait: a high percentage with no message.
            View()->SetProgress(80, "");
        });
        // An empty message hides the line although the fraction is 0.8.
        steps.WaitFor("no line when idle", [] {
            // Polled, because the repaint follows only after the step that emptied the message.
            return AccentPixels(ScreenShot::Grab(), ScreenClientRect(View())) == 0 &&
                   !View()->GetCancelButton()->IsShown();
        });
        steps.Do("coordinates", [] {
            // Builds 292 characters, meant to be far wider than the space allowed, so that both
            // the cap and the shortening come into play.
            wxString text = "X: ";
            for (int i = 0; i < 40; ++i) text << "1234.5 ";
            text << "Z: 99.125";
            View()->SetCoordinateText(text);
            const int cw = View()->GetClientSize().x;
            const wxRect c = View()->GetCoordinateRect();
            EXPECT_EQ(c.width, (3 * cw) / 5) << "capped at three fifths";
            // The rectangle must end exactly where the grip zone begins; the 1 is added because
            // GetRight is inclusive.
            EXPECT_EQ(c.GetRight() + 1, cw - View()->GripZone());
            const wxString shown = View()->ShownCoordinateText();
            // Shortening happens in the middle, so the start of the text and its last value must
            // both survive.
            EXPECT_TRUE(shown.StartsWith("X: 1234.5")) << shown;
            EXPECT_TRUE(shown.EndsWith("Z: 99.125")) << shown;
            EXPECT_NE(shown.Find("..."), wxNOT_FOUND) << shown;
            // A short text has to come back unshortened and shrink the rectangle below the cap,
            // which shows that the layout is redone for each text.
            View()->SetCoordinateText("X: 1.0 Y: 2.0");
            EXPECT_EQ(View()->ShownCoordinateText(), "X: 1.0 Y: 2.0");
            EXPECT_LT(View()->GetCoordinateRect().width, (3 * cw) / 5);
        });
    });
}

TEST(StatusView, GripResizesTheWindow)
{
    StatusScenario([](StepRunner &steps) {
        // Start size and press point are shared between steps, since each step is a separate
        // lambda run after this builder has filled the queue.
        auto start = std::make_shared<wxSize>();
        auto grip = std::make_shared<wxPoint>();
        steps.Do("press in the grip",
                 [start, grip] {
                     *start = g_mainFrame->GetSize();
                     const wxRect view = ScreenClientRect(View());
                     *grip = wxPoint(view.GetRight() - 8, view.y + view.height / 2);
                     // The pointer must be in place before the button goes down, because the view
                     // decides at the press whether a drag begins.
                     MouseMove(*grip);
                     MouseDown();
                 })
            .WaitFor("dragging", [] { return View()->IsDragging(); })
            .Do("drag (+30, +20)", [grip] { MouseMove(*grip + wxPoint(30, 20)); })
            .WaitFor("grown", [start] { return g_mainFrame->GetSize() == *start + wxSize(30, 20); })
            .Do("release", [] { MouseUp(); })
            .WaitFor("released", [] { return !View()->IsDragging(); })
            .Pause(200)
            .Do("exactly", [start] { EXPECT_EQ(g_mainFrame->GetSize(), *start + wxSize(30, 20)); })
            // A press outside the grip zone drags nothing.
            .Do("press left of the grip",
                [] {
                    const wxRect view = ScreenClientRect(View());
                    // The grip zone starts 22 pixels before the view's width and GetRight is the
                    // width minus 1, so this point lies 5 pixels left of the zone.
                    MouseMove(wxPoint(view.GetRight() - View()->GripZone() - 4, view.y + view.height / 2));
                    MouseDown();
                })
            .Pause(200)
            .Do("no drag", [] {
                EXPECT_FALSE(View()->IsDragging());
                // Releases the button even though nothing was dragged, so that the next press
                // starts from a clean state.
                MouseUp();
            });
        // Losing the capture mid-drag stops the resizing.
        steps.Do("press in the grip again",
                 [start, grip] {
                     *start = g_mainFrame->GetSize();
                     // The first drag made the window larger and moved its corner, so the size and
                     // the grip point are measured again.
                     const wxRect view = ScreenClientRect(View());
                     *grip = wxPoint(view.GetRight() - 8, view.y + view.height / 2);
                     MouseMove(*grip);
                     MouseDown();
                 })
            .WaitFor("dragging", [] { return View()->IsDragging(); })
            .Do("the capture is lost", [] { LoseMouseCapture(); })
            .WaitFor("drag stopped", [] { return !View()->IsDragging(); })
            .Do("move", [grip] { MouseMove(*grip + wxPoint(25, 15)); })
            .Pause(300)
            .Do("size unchanged", [start] {
                // The move by (25, 15) came after the capture was lost, so it must not have
                // changed the size.
                EXPECT_EQ(g_mainFrame->GetSize(), *start);
                // The simulated button is still down, as losing the capture does not release it.
                MouseUp();
            });
    });
}

TEST(StatusView, DoubleScaleDoublesSizes)
{
    const auto result = RunInChild([] {
        // GTK reads the scale when it starts up, so the variable is set before RunApp and in a
        // child, which leaves the other tests at their own scale.
        setenv("GDK_SCALE", "2", 1);
        // Declared before the steps and alive until RunApp returns, because the quit step holds a
        // reference to it.
        DialogAnswers answers;
        StepRunner steps;
        steps.WaitForMainWindow()
            .Do("fit the screen",
                [] {
                    // At double scale this takes 1600 by 900 physical pixels. With the window at
                    // the origin, the whole status bar can be captured if the screen is at least
                    // that large.
                    g_mainFrame->SetSize(0, 0, 800, 450);
                    View()->SetProgress(50, "Dense matching");
                })
            .WaitFor("placed", [] { return g_mainFrame->GetScreenPosition() == wxPoint(0, 0); })
            .WaitFor("line 4 pixels high",
                     [] {
                         const wxRect view = ScreenClientRect(View());
                         const wxRect m = View()->GetMessageRect();
                         // The painter cuts to whole logical pixels before the toolkit scales, so
                         // the cast comes before the doubling. A message area 501 wide gives 250
                         // and then 500, not 501.
                         const int width = 2 * static_cast<int>(m.width * 0.5);
                         const ScreenShot shot = ScreenShot::Grab();
                         // Physical pixels: everything doubles.
                         const int bottom = 2 * (view.y + view.height);
                         // As at normal scale, the line must be full and the only accent colour in
                         // the view, now 4 physical pixels high.
                         return shot.Count(2 * (view.x + m.x), bottom - 4, width, 4, kAccent) == width * 4 &&
                                shot.Count(2 * view.x, 2 * view.y, 2 * view.width, 2 * view.height, kAccent) ==
                                    width * 4;
                     })
            .Do("grip", [] {
                const ScreenShot shot = ScreenShot::Grab();
                shot.Save("status_view_scale2");
                const wxRect view = ScreenClientRect(View());
                EXPECT_EQ(View()->GripZone(), 22) << "in the window's own (logical) pixels";
                // The outermost grip line starts 13 logical = 26 physical
                // pixels left of the right edge, 8 physical above the bottom.
                const Rgb line{57, 67, 80};
                // Both edges are converted to physical pixels, the unit in which the screenshot is
                // addressed.
                const int right = 2 * (view.x + view.width), bottom = 2 * (view.y + view.height);
                int found = 0;
                // Searches a square of 5 by 5 pixels around the expected end point, since the
                // exact pixels a scaled diagonal covers may vary a little. One match is enough.
                for (int dx = 24; dx <= 28; ++dx)
                    for (int dy = 6; dy <= 10; ++dy)
                        if (shot.At(right - dx, bottom - dy) == line) ++found;
                EXPECT_GT(found, 0) << "grip line near (right - 26, bottom - 8)";
            })
            .Do("quit", [&answers] { QuitApp(answers); });
        return RunApp({}, steps);
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

}  // namespace
