// The logo panel at the right end of a ribbon page.
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/page.h>

#include "frame/vex_frame.h"
#include "shell/art/art_vexa.h"
#include "shell/resources.h"
#include "shell/vex_app.h"
#include "test_support.h"
#include "testing/gui_harness.h"

namespace {

using namespace varelto::gui_test;

// Red pixels of the panel painted at 300 x 90.
wxImage Paint(wxRibbonFlag *flag, bool minimised)
{
    wxBitmap bitmap(300, 90, 24);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
        // Calls the drawing routine directly with a fixed size, so the result does not hang on the
        // window being painted.
        flag->Render(dc, wxSize(300, 90), minimised);
    }
    return bitmap.ConvertToImage();
}

// An exact match with the logo's colour, so a scaled or blended edge would not count.
bool Red(const wxImage &image, int x, int y)
{
    return image.GetRed(x, y) == 255 && image.GetGreen(x, y) == 0 && image.GetBlue(x, y) == 0;
}

int CountRed(const wxImage &image)
{
    int n = 0;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x) n += Red(image, x, y);
    return n;
}

TEST(LogoPanel, DrawsTheLogoAtTheRightEdgeOnly)
{
    // One folder gets a logo and the other stays without, so both cases run in one scenario.
    varelto::test::ScratchDir withLogo, withoutLogo;
    ASSERT_TRUE(wxFileName::Mkdir(wxString(withLogo.path().string()) + "/icons"));
    const auto result = RunScenario([&](StepRunner &steps, DialogAnswers &) {
        steps.Do("paint", [&] {
            wxImage logo(120, 40);
            logo.SetRGB(wxRect(0, 0, 120, 40), 255, 0, 0);
            ASSERT_TRUE(logo.SaveFile(wxString(withLogo.path().string()) + "/icons/logo.png", wxBITMAP_TYPE_PNG));

            auto *frame = new wxFrame(g_mainFrame, wxID_ANY, "ribbon", wxPoint(0, 0), wxSize(600, 200));
            auto *bar = new wxRibbonBar(frame);
            auto *page = new wxRibbonPage(bar, wxID_ANY, "Home");
            // The folder is switched before each panel is made. The first panel must still draw
            // its logo after two further switches, so it has to take the logo on construction.
            varelto::app::SetResourceFolder(withLogo.path().string());
            auto *flag = new wxRibbonFlag(page);
            varelto::app::SetResourceFolder(withoutLogo.path().string());
            auto *bare = new wxRibbonFlag(page);
            varelto::app::SetResourceFolder(wxString());
            bar->Realize();
            flag->SetSize(300, 90);
            ASSERT_EQ(flag->GetClientSize(), wxSize(300, 90));
            // 300 - 120 - 10 puts x at 170, and (90 - 40) / 2 gives y 25. The logo then covers 170
            // to 289 across and 25 to 64 down, whose corners the samples below probe.
            EXPECT_EQ(wxRibbonFlag::LogoPosition(wxSize(300, 90), wxSize(120, 40)), wxPoint(170, 25));

            const wxImage drawn = Paint(flag, false);
            EXPECT_EQ(CountRed(drawn), 120 * 40);
            EXPECT_TRUE(Red(drawn, 170, 25));
            EXPECT_TRUE(Red(drawn, 289, 64));
            EXPECT_FALSE(Red(drawn, 169, 25));
            EXPECT_FALSE(Red(drawn, 170, 24));
            EXPECT_EQ(CountRed(Paint(flag, true)), 0) << "minimised: no logo";

            EXPECT_FALSE(bare->Logo().IsOk());
            bare->SetSize(300, 90);
            EXPECT_EQ(CountRed(Paint(bare, false)), 0);
            EXPECT_TRUE(bare->IsShown());
            EXPECT_TRUE(bare->Layout());
            // Takes the bar, the page and both panels with it.
            frame->Destroy();
        });
    });
    // An ASSERT inside the step leaves just its lambda, so the outcome of the run is checked here.
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

}  // namespace
