// The caption bar driven by simulated input, on a frame as owner (the
// dialog theme leaves frames alone, so the caption stays visible).
#include "shell/dark_caption.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/weakref.h>

#include "testing/gui_harness.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;

// The pixel checks below compare against these exactly, with no tolerance. The bar and the resting
// close button share kBackground.
const Rgb kBackground{0x20, 0x20, 0x20};
const Rgb kHover{0xe3, 0x17, 0x0d};
const Rgb kPressed{0xff, 0x00, 0x00};
const Rgb kWhite{0xff, 0xff, 0xff};

// The weak reference turns null when the frame is destroyed, which is how the steps learn that it
// closed. The caption is a plain pointer to a child of that frame, so nothing may use it, or the
// points derived from it, once the frame is gone.
struct Owner {
    wxWeakRef<wxFrame> frame;
    DarkCaption *caption = nullptr;
    wxRect Caption() const { return ScreenClientRect(caption); }
    // Half-way down the 24-pixel bar and far left of the button, which starts at x 480 on the
    // 520-pixel frame.
    wxPoint TitlePoint() const { return Caption().GetTopLeft() + wxPoint(60, 12); }
    // Inside the button but beside the glyph: on a 520-pixel caption this is x 512, while the
    // glyph covers 492 to 509.
    wxPoint ClosePoint() const { return Caption().GetTopLeft() + wxPoint(Caption().width - 8, 4); }
};

// A picture of the close button as painted: every pixel of the 40-pixel
// button, the glyph white where its table says, the button colour elsewhere.
int CloseButtonMismatches(const ScreenShot &shot, const wxRect &caption, Rgb button)
{
    int wrong = 0;
    // The glyph starts 28 pixels from the right edge, leaving 12 pixels of button to its left and
    // 10 to its right. At a height of 24 it starts (24 - 18) / 2 = 3 pixels down.
    const int gx = caption.x + caption.width - 28, gy = caption.y + (caption.height - 18) / 2;
    for (int y = caption.y; y < caption.y + caption.height; ++y)
        for (int x = caption.x + caption.width - DarkCaption::kCloseWidth; x < caption.x + caption.width; ++x) {
            // The offsets run outside the glyph's 18 by 18 square, from -12 to 27 across, so the
            // check relies on CloseGlyphPixel answering false there.
            const bool glyph = DarkCaption::CloseGlyphPixel(x - gx, y - gy);
            if (shot.At(x, y) != (glyph ? kWhite : button)) ++wrong;
        }
    // Zero means that all 40 by 24 pixels match; a single wrong one fails the callers' test.
    return wrong;
}

TEST(DarkCaption, MouseAndPainting)
{
    // The steps keep references to these locals, so RunApp has to finish before the lambda
    // returns.
    const auto result = RunInChild([] {
        DialogAnswers answers;
        Owner owner;
        auto closed = [&owner] { return !owner.frame; };
        StepRunner steps;
        steps.WaitForMainWindow()
            .Do("owner with caption",
                [&owner] {
                    // Without a border the client area starts at the frame's own corner, so the
                    // caption's top left is also the frame's position. The drag check at the end
                    // depends on that.
                    auto *frame = new wxFrame(nullptr, wxID_ANY, "Caption owner", wxPoint(300, 200), wxSize(520, 160),
                                              wxBORDER_NONE);
                    owner.frame = frame;
                    owner.caption = new DarkCaption(frame, wxID_ANY);
                    auto *sizer = new wxBoxSizer(wxVERTICAL);
                    // Proportion 0 keeps the caption at its own height while wxEXPAND gives it the
                    // frame's width; the spacer takes the rest.
                    sizer->Add(owner.caption, 0, wxEXPAND);
                    sizer->AddStretchSpacer();
                    frame->SetSizer(sizer);
                    frame->Show();
                    owner.caption->SetTitle("Caption title");
                    EXPECT_EQ(frame->GetTitle(), "Caption title");
                    // Parks the pointer outside the frame, which starts at (300, 200), so that the
                    // first painting is seen without hover.
                    MouseMove(wxPoint(5, 5));
                })
            .WaitFor("caption shown", [&owner] { return owner.caption->IsShownOnScreen(); })
            .Pause(300)
            .WaitFor("painted at rest",
                     [&owner] {
                         const ScreenShot shot = ScreenShot::Grab();
                         const wxRect c = owner.Caption();
                         // The sample at width - 70 lies 30 pixels left of the button, so it tests
                         // the bar itself.
                         return c.height == DarkCaption::kHeight && shot.At(c.x + c.width - 70, c.y + 3) == kBackground &&
                                CloseButtonMismatches(shot, c, kBackground) == 0;
                     })
            // A pointer that jumps onto the button may bring only the
            // crossing event; it lights the button as motion does.
            .Do("enter onto the close button",
                [&owner] {
                    DarkCaption *caption = owner.caption;
                    // Handed straight to the caption without moving the real pointer, so no motion
                    // event can set the hover state in its place.
                    wxMouseEvent enter(wxEVT_ENTER_WINDOW);
                    enter.SetEventObject(caption);
                    // Mouse events carry client coordinates, while ClosePoint is on the screen.
                    enter.SetPosition(caption->ScreenToClient(owner.ClosePoint()));
                    caption->ProcessWindowEvent(enter);
                    // 2 stands for the close button in both HoverState and PressedState; -1 stands
                    // for nothing.
                    EXPECT_EQ(caption->HoverState(), 2);
                    wxMouseEvent leave(wxEVT_LEAVE_WINDOW);
                    leave.SetEventObject(caption);
                    caption->ProcessWindowEvent(leave);
                    EXPECT_EQ(caption->HoverState(), -1);
                })
            .Do("hover the close button", [&owner] { MouseMove(owner.ClosePoint()); })
            // Two waits, so that a failure says whether the motion arrived
            // or only the painting lagged.
            .WaitFor("hover state", [&owner] { return owner.caption->HoverState() == 2; })
            .WaitFor("hover colour",
                     [&owner] { return CloseButtonMismatches(ScreenShot::Grab(), owner.Caption(), kHover) == 0; })
            .Do("screenshot", [] { ScreenShot::Grab().Save("dark_caption_hover"); })
            // Press on the close button, move off, release: stays open.
            .Do("press on close", [] { MouseDown(); })
            .WaitFor("pressed colour",
                     [&owner] {
                         // The pointer is still over the button here, so the pressed colour has to
                         // win over the hover colour.
                         return owner.caption->PressedState() == 2 &&
                                CloseButtonMismatches(ScreenShot::Grab(), owner.Caption(), kPressed) == 0;
                     })
            .Do("move off", [&owner] { MouseMove(owner.TitlePoint()); })
            .Do("release off the button", [] { MouseUp(); })
            .WaitFor("released", [&owner] { return owner.caption->PressedState() == -1; })
            .Pause(300)
            .Do("still open", [&owner] { EXPECT_TRUE(owner.frame) << "released off the button"; })
            // Press elsewhere, release over the close button: stays open.
            .Do("press on the title", [&owner] { MouseMove(owner.TitlePoint()); MouseDown(); })
            .WaitFor("dragging", [&owner] { return owner.caption->PressedState() == 3; })
            .Do("release", [] { MouseUp(); })
            .WaitFor("released", [&owner] { return owner.caption->PressedState() == -1; })
            .Pause(200)
            .Do("still open", [&owner] { EXPECT_TRUE(owner.frame) << "a press that began elsewhere"; });

        // A drag by (+40, +25) moves the owner by exactly that.
        auto start = std::make_shared<wxPoint>();
        // The position is known only when this step runs, so the later steps share it through the
        // pointer that each lambda copies.
        steps.Do("press for the drag",
                 [&owner, start] {
                     *start = owner.Caption().GetTopLeft();
                     // The pointer goes to the title point first, because the grab offset is taken
                     // at the press. The drag target is this same point, (60, 12), plus (40, 25).
                     MouseMove(owner.TitlePoint());
                     MouseDown();
                 })
            .WaitFor("dragging", [&owner] { return owner.caption->PressedState() == 3; })
            .Do("drag", [&owner, start] { MouseMove(*start + wxPoint(60 + 40, 12 + 25)); })
            .WaitFor("moved", [&owner, start] { return owner.Caption().GetTopLeft() == *start + wxPoint(40, 25); })
            .Do("drop", [] { MouseUp(); })
            .Pause(300)
            .Do("exactly", [&owner, start] {
                // Checked again after the release and a pause, so a jump on dropping would show.
                EXPECT_EQ(owner.Caption().GetTopLeft(), *start + wxPoint(40, 25));
                EXPECT_EQ(owner.frame->GetScreenPosition(), wxPoint(300 + 40, 200 + 25));
                ScreenShot::Grab().Save("dark_caption_moved");
            })
            // Press and release on the close button: the owner closes.
            .Do("click close", [&owner] { Click(owner.ClosePoint()); })
            .WaitFor("closed", closed)
            .Do("quit", [&answers] { QuitApp(answers); });
        return RunApp({}, steps);
    });
    // The child must have ended by itself and with status 0; either one alone is not enough.
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

}  // namespace
