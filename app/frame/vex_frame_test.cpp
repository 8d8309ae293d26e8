// The main window as the user meets it: ribbon, panes, notebooks, the canvas
// cleared by the idle loop, the status view, the manual layout, pane closing
// and the dark theme of ribbon, tabs and sashes.
#include "frame/vex_frame.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/grid.h>
#include <wx/aui/auibook.h>
#include <wx/dataview.h>
#include <wx/dcmemory.h>
#include <wx/progdlg.h>
#include <wx/treelist.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/page.h>
#include <wx/ribbon/panel.h>

#include "frame/ribbon/ribbon_table.h"
#include "frame/theme/frame_theme.h"
#include "frame/view_flags.h"
#include "shell/art/art_vexa.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"
#include "view/canvas/model_view.h"

namespace {

using namespace varelto::gui_test;

// Flat record of the ribbon: panels and buttons of successive pages run on in one list, so a
// comparison checks their order across the whole bar but not on which page an entry sits.
struct RibbonShape {
    std::vector<wxString> pages, panels;
    std::vector<wxWindowID> buttons;
    // Flags counted over the whole bar; their labels do not enter `panels`.
    int logos = 0;
};

// Walks pages, then the panels of a page, then the button bars inside a panel. Entries are
// appended in child order, so the result follows the order in which the windows were created under
// their parents.
RibbonShape ReadRibbon(wxRibbonBar *bar)
{
    RibbonShape shape;
    for (size_t i = 0; i < bar->GetPageCount(); ++i) {
        wxRibbonPage *page = bar->GetPage(static_cast<int>(i));
        shape.pages.push_back(page->GetLabel());
        for (wxWindow *child : page->GetChildren()) {
            // Tested before the panel cast, so a flag that is also a ribbon panel counts as a logo
            // and its label stays out of `panels`.
            if (dynamic_cast<wxRibbonFlag *>(child)) {
                ++shape.logos;
                continue;
            }
            auto *panel = dynamic_cast<wxRibbonPanel *>(child);
            // A page may have children that are neither flag nor panel; they carry no buttons of
            // interest and are passed over.
            if (!panel) continue;
            shape.panels.push_back(panel->GetLabel());
            for (wxWindow *inner : panel->GetChildren())
                if (auto *buttons = dynamic_cast<wxRibbonButtonBar *>(inner))
                    for (size_t b = 0; b < buttons->GetButtonCount(); ++b)
                        shape.buttons.push_back(buttons->GetItemId(buttons->GetItem(b)));
        }
    }
    return shape;
}

// Tab labels by page index, so a test can compare both the set of pages and their order; an empty
// notebook gives an empty list.
std::vector<wxString> PageTexts(wxAuiNotebook *notebook)
{
    std::vector<wxString> texts;
    for (size_t i = 0; i < notebook->GetPageCount(); ++i) texts.push_back(notebook->GetPageText(i));
    return texts;
}

// Depth first, the window itself before its children. Appends to `out` without clearing it, so the
// caller passes an empty list.
void CollectWindows(wxWindow *window, std::vector<wxWindow *> &out)
{
    out.push_back(window);
    for (wxWindow *child : window->GetChildren()) CollectWindows(child, out);
}

// Rectangles the manager gave the shown panes in its last layout, keyed by pane name. Hidden panes
// are left out, so comparing two of these maps also notices a pane that appeared or vanished in
// between.
std::map<std::string, wxRect> PaneRects()
{
    std::map<std::string, wxRect> rects;
    wxAuiPaneInfoArray &panes = Frame().auiManager.GetAllPanes();
    for (size_t i = 0; i < panes.GetCount(); ++i)
        if (panes[i].IsShown()) rects[panes[i].name.ToStdString()] = panes[i].rect;
    return rects;
}

// Sends the pane-close event as the pane's close button does; true when vetoed.
bool ClosePane(wxWindow *window)
{
    // A reference, not a copy: the event gets the address of the manager's own record, so a
    // handler that changes the pane changes the real one.
    wxAuiPaneInfo &pane = Frame().auiManager.GetPane(window);
    wxAuiManagerEvent event(wxEVT_AUI_PANE_CLOSE);
    event.SetManager(&Frame().auiManager);
    event.SetPane(&pane);
    // Handlers run before this returns, which is why the veto can be read on the next line. The
    // call itself does not hide the pane; it yields the handlers' answer and whatever they did.
    Frame().auiManager.ProcessEvent(event);
    return event.GetVeto();
}

// Checks the window's structure first, then pixels on the screen, then the idle rendering. The
// pixel checks need painted windows and the rendering checks need the model page in front, so the
// steps depend on their order.
TEST(MainWindow, StartShowsRibbonPanesPagesCanvasAndStatus)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("ribbon, panes and pages", [] {
            VexFrame &f = Frame();
            const RibbonShape ribbon = ReadRibbon(f.ribbonBar);
            EXPECT_EQ(ribbon.pages, (std::vector<wxString>{"Project", "Process", "Product"}));
            EXPECT_EQ(ribbon.panels, (std::vector<wxString>{"File", "Config", "Info", "Calibrate", "Reconstruction",
                                                            "Georeference", "Grid", "Vector"}));
            EXPECT_EQ(ribbon.logos, 3);
            // The expected ids come from the ribbon table, each command number translated to its
            // window id. The table's row order must therefore match the order of the buttons on
            // the bar.
            std::vector<wxWindowID> expected;
            for (const RibbonButtonSpec &button : RibbonButtons())
                expected.push_back(FrameIds().ribbonButton[button.command]);
            EXPECT_EQ(ribbon.buttons, expected);
            // The comparison with the table would still pass if a row vanished from the table and
            // the bar alike; the fixed number catches that.
            EXPECT_EQ(ribbon.buttons.size(), 34u);
            EXPECT_TRUE(f.ribbonBar->ArePanelsShown());

            for (const char *name : {"Navigation", "Details", "Content"})
                EXPECT_TRUE(f.auiManager.GetPane(name).IsShown()) << name;
            for (const char *name : {"PointMeasurement", "PileMeasurement", "MultiViewMeasurement", "Multispectral"})
                EXPECT_FALSE(f.auiManager.GetPane(name).IsShown()) << name;
            EXPECT_EQ(PageTexts(f.projectNotebook), (std::vector<wxString>{"Project", "Thumb", "Property"}));
            EXPECT_EQ(PageTexts(f.objectNotebook), (std::vector<wxString>{"Photo", "Reference", "Point", "Line",
                                                                          "PolyLine", "Surface", "Pile", "Profiles"}));
            EXPECT_EQ(PageTexts(f.centreNotebook), (std::vector<wxString>{"Model", "Image", "Welcome"}));
            // Index 2 is "Welcome" in the list just checked, so the 3D canvas is not in front at
            // the start.
            EXPECT_EQ(f.centreNotebook->GetSelection(), 2);
            EXPECT_EQ(f.GetTitle(), "Varelto Lite");

            const wxSize client = f.GetClientSize();
            const int status = f.FromDIP(34);
            // The two rectangles share the client area without gap or overlap. With a client of
            // 1200 x 760 at 100 % scaling the status view starts at 726 and is 34 high, and
            // ribbonPanel takes rows 0 to 725, not just the ribbon's height.
            EXPECT_EQ(f.statusView->GetRect(), wxRect(0, client.y - status, client.x, status));
            EXPECT_EQ(f.ribbonPanel->GetRect(), wxRect(0, 0, client.x, client.y - status));

            std::vector<wxWindow *> windows;
            CollectWindows(&f, windows);
            for (wxWindow *w : windows) {
                // A grid keeps its drop target on its cell window, which is listed too.
                if (dynamic_cast<wxGrid *>(w)) continue;
                EXPECT_NE(w->GetDropTarget(), nullptr) << w->GetClassInfo()->GetClassName();
            }
        });
        // The grab reads the real screen, so the pause gives the windows time to paint first.
        steps.Pause(300).Do("screenshot; panel labels under the buttons", [] {
            const ScreenShot shot = ScreenShot::Grab();
            shot.Save("main-window-start");
            wxRibbonPage *page = Frame().ribbonBar->GetPage(0);
            for (wxWindow *child : page->GetChildren()) {
                auto *panel = dynamic_cast<wxRibbonPanel *>(child);
                // A flag passes the panel cast too, but has no label band to measure and is
                // skipped.
                if (!panel || dynamic_cast<wxRibbonFlag *>(child)) continue;
                SCOPED_TRACE(panel->GetLabel().utf8_string());
                const int text = panel->GetTextExtent(panel->GetLabel()).y;
                // The strip at the panel's foot where its label is drawn. For a panel 90 high and
                // text 15 high it starts at 71 and is 17 high, which leaves the last two rows out.
                const wxRect band(0, panel->GetSize().y - text - 4, panel->GetSize().x, text + 2);
                // GetBottom is the last row inside the rectangle, so a button bar may touch the
                // first row of the band but not reach further into the label.
                for (wxWindow *inner : panel->GetChildren()) EXPECT_LE(inner->GetRect().GetBottom(), band.y);
                // Light text on the dark band.
                const wxPoint at = panel->ClientToScreen(band.GetPosition());
                int light = 0;
                for (int y = at.y; y < at.y + band.height; ++y)
                    for (int x = at.x; x < at.x + band.width; ++x) {
                        const Rgb c = shot.At(x, y);
                        // A pixel is light when its channels sum to more than 450, an average
                        // above 150. The band colour (39, 46, 56) sums to 141 and does not count.
                        if (c.r + c.g + c.b > 3 * 150) ++light;
                    }
                // A low threshold on purpose of the measure: it proves that some text is drawn
                // without depending on font or smoothing.
                EXPECT_GT(light, 10);
            }
        });
        // Brings the canvas to the front; the frame count awaited next rises while this page is
        // shown.
        steps.Do("show the model page", [] { Frame().centreNotebook->SetSelection(0); });
        steps.WaitFor("idle frames", [] { return Frame().modelView->FrameCount() >= 3; });
        steps.Do("canvas cleared", [] {
            // Reads the colour from the canvas's last frame rather than from a screen grab, so
            // windows lying over the canvas do not affect it.
            const wxColour pixel = Frame().modelView->LastFramePixel();
            EXPECT_EQ(pixel, wxColour(18, 22, 28)) << pixel.GetAsString(wxC2S_CSS_SYNTAX);
        });
        steps.Pause(200).Do("screenshot of the model page", [] { ScreenShot::Grab().Save("main-window-model"); });
        // Left alone, the model page keeps rendering from the idle loop, but
        // no faster than the display refreshes: the harness polls its steps
        // every 2 ms, so an unpaced loop would render far more often.
        struct Count {
            long frames = 0;
            std::chrono::steady_clock::time_point start;
        };
        // Shared and captured by value: both steps work on the same record, and it lives as long
        // as either of them does.
        auto count = std::make_shared<Count>();
        steps.Do("count idle frames", [count] {
            count->frames = Frame().modelView->FrameCount();
            count->start = std::chrono::steady_clock::now();
        });
        steps.Pause(1000).Do("idle frames kept coming, at most at the display's rate", [count] {
            // The time really passed, since a pause can last longer than asked; the upper bound
            // would otherwise be too tight on a slow machine.
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - count->start).count();
            const long frames = Frame().modelView->FrameCount() - count->frames;
            const double rate = Frame().modelView->FrameRate();
            std::printf("idle frames: %ld in %.3f s at %.1f Hz\n", frames, seconds, rate);
            EXPECT_GE(frames, 5);
            // The 2 allows for frames at either edge of the interval. For 1.05 s at 60 Hz the
            // limit is 63 + 2 = 65, while a frame at each 2 ms poll would give about 500.
            EXPECT_LE(frames, static_cast<long>(seconds * rate) + 2);
        });
    });
}

// Each step builds on the layout the one before it left: the window is squeezed and restored, the
// ribbon folded and unfolded, and the close rules come last because they show further panes.
TEST(MainWindow, ManualLayoutRibbonTogglePaneCloseRules)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Do("a client shorter than the status view", [] {
            VexFrame &f = Frame();
            // The handler of the frame's size lays the two parts out by hand.
            f.SetClientSize(f.GetClientSize().x, f.FromDIP(20));
            // Sent directly, so the layout handler runs even if the system does not report the new
            // size by itself.
            wxSizeEvent size(f.GetSize(), f.GetId());
            size.SetEventObject(&f);
            f.ProcessWindowEvent(size);
        });
        // 20 DIP of client less 34 for the status view would be -14; the upper part must end at
        // zero height instead of a negative one.
        steps.WaitFor("laid out", [] { return Frame().ribbonPanel->GetSize().y == 0; });
        steps.Do("status at the top", [] {
            // The status view stays at row 0 with its full height and is cut off at the bottom,
            // rather than moving above the window's top edge.
            EXPECT_EQ(Frame().statusView->GetPosition().y, 0);
            EXPECT_EQ(Frame().statusView->GetSize().y, Frame().FromDIP(34));
            Frame().Maximize();
            Frame().SetClientSize(Frame().FromDIP(wxSize(1200, 760)));
        });
        // The folding steps compare with rectangles taken from here on, so the squeezed layout
        // must be gone before they start.
        steps.WaitFor("restored", [] { return Frame().ribbonPanel->GetSize().y > Frame().FromDIP(300); });

        // Static so that lambdas without captures can pass the values from one step to the next;
        // both are filled in the folding step before they are read.
        static std::map<std::string, wxRect> before;
        static wxRect dockBefore;
        steps.Pause(200).Do("ribbon folded", [] {
            VexFrame &f = Frame();
            before = PaneRects();
            dockBefore = f.dockPanel->GetRect();
            f.ribbonBar->ShowPanels(false);
            // The event is sent by hand after the change of state, so the frame lays itself out as
            // it does after the user's toggle.
            wxRibbonBarEvent toggled(wxEVT_RIBBONBAR_TOGGLED, f.ribbonBar->GetId());
            toggled.SetEventObject(f.ribbonBar);
            f.ribbonBar->ProcessWindowEvent(toggled);
        });
        steps.Pause(200).Do("folded: the docked panes keep their sizes, the content takes the height", [] {
            VexFrame &f = Frame();
            EXPECT_EQ(f.dockPanel->GetPosition().y, f.ribbonBar->GetMinSize().y);
            // Height the folded ribbon gave up. If the docking area started at 120 and now starts
            // at 30, this is 90; the next check wants the top 90 higher and the height 90 larger,
            // so its lower edge stays put.
            const int grown = dockBefore.y - f.dockPanel->GetPosition().y;
            EXPECT_GT(grown, 0);
            EXPECT_EQ(f.dockPanel->GetRect(), wxRect(dockBefore.x, dockBefore.y - grown, dockBefore.width,
                                                     dockBefore.height + grown));
            // The left column spans the docking area's height, the bottom
            // row keeps its height and moves down with the area's end.
            std::map<std::string, wxRect> expected = before;
            // Pane rectangles count from the docking area's top, which itself moved up.
            // "Navigation" and "Content" keep their y and grow; "Details" gets a larger y but
            // stays at the same place on the screen.
            expected["Navigation"].height += grown;
            expected["Details"].y += grown;
            expected["Content"].height += grown;
            EXPECT_EQ(PaneRects(), expected);
            // Unfolded the same way, state first and event second, for the comparison in the next
            // step.
            f.ribbonBar->ShowPanels(true);
            wxRibbonBarEvent toggled(wxEVT_RIBBONBAR_TOGGLED, f.ribbonBar->GetId());
            toggled.SetEventObject(f.ribbonBar);
            f.ribbonBar->ProcessWindowEvent(toggled);
        });
        steps.Pause(200).Do("unfolded: every pane where it was", [] {
            // Exact equality with the first measurement, so even a pixel of drift over one fold
            // and unfold fails.
            EXPECT_EQ(Frame().dockPanel->GetRect(), dockBefore);
            EXPECT_EQ(PaneRects(), before);
        });

        steps.Do("pane close rules", [] {
            VexFrame &f = Frame();
            f.auiManager.GetPane(f.ndviPanel).Show();
            f.auiManager.GetPane(f.measurePanel).Show();
            // Show only marks the panes; Update performs the layout that makes them visible.
            f.auiManager.Update();
            // The multispectral pane's close is vetoed with no job running, and again below with
            // one.
            EXPECT_TRUE(ClosePane(f.ndviPanel));
            g_context->thread = reinterpret_cast<thread_t *>(1);
            EXPECT_TRUE(ClosePane(f.ndviPanel));
            // Cleared before anything else runs, since other code would take the job as still
            // running and could follow the pointer.
            g_context->thread = nullptr;
            // Neither close attempt may have switched the mode on.
            EXPECT_FALSE(spectralMode);
            EXPECT_FALSE(ClosePane(f.measurePanel));

            // An open multi-view measurement ends with its pane.
            f.multiViewMeasure = new meas2d_t{};
            // The frame owns the measurement once it is assigned, so the test does not delete it;
            // the handler must reset the pointer while letting the close go ahead.
            EXPECT_FALSE(ClosePane(f.neiborImagePanel));
            EXPECT_EQ(f.multiViewMeasure, nullptr);
        });
    });
}

// Sash colours depend on where the mouse is, so the pointer is parked far away for the normal
// colours and moved into the docking area for the hovered ones.
TEST(MainWindow, ThemeOfTabsRibbonAndSashes)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        steps.Pause(300).Do("tabs and ribbon", [] {
            VexFrame &f = Frame();
            for (wxAuiNotebook *nb : {f.projectNotebook, f.objectNotebook, f.centreNotebook}) {
                EXPECT_EQ(nb->GetTabCtrlHeight(), f.FromDIP(34));
                EXPECT_NE(dynamic_cast<VexaTabArtProvider *>(nb->GetArtProvider()), nullptr);
            }
            const ScreenShot shot = ScreenShot::Grab();
            // The active tab of the centre notebook is underlined in the highlight.
            const wxRect centre = ScreenClientRect(f.centreNotebook);
            // Looks only at the top 34 DIP, the tab strip, so the highlight colour elsewhere on
            // the page cannot satisfy the check.
            EXPECT_GT(shot.Count(centre.x, centre.y, centre.width, f.FromDIP(34), Rgb{91, 157, 249}), 20);
            // The ribbon page: left of the logo panel, under the tabs.
            const wxRect ribbon = ScreenClientRect(f.ribbonBar);
            const wxRect page = ScreenClientRect(f.ribbonBar->GetPage(0));
            // Text, icons and panels cover part of the page, so a third of its area in the
            // background colour is enough.
            EXPECT_GT(shot.Count(page.x, page.y, page.width, page.height, Rgb{30, 35, 43}),
                      page.width * page.height / 3)
                << ribbon.x;
        });
        // Far from every sash: normal colours.
        steps.Do("pointer away", [] { MouseMove(wxPoint(1900, 1070)); });
        steps.Pause(200).Do("sashes", [] {
            VexFrame &f = Frame();
            wxAuiDockArt *art = f.auiManager.GetArtProvider();
            // ASSERT leaves the step here if the art is of another type, since the checks below
            // are about this art's look.
            ASSERT_NE(dynamic_cast<VexaTheme::PanelDockArt *>(art), nullptr);
            EXPECT_EQ(art->GetMetric(wxAUI_DOCKART_SASH_SIZE), f.FromDIP(6));
            EXPECT_EQ(art->GetMetric(wxAUI_DOCKART_CAPTION_SIZE), f.FromDIP(28));
            EXPECT_EQ(art->GetMetric(wxAUI_DOCKART_PANE_BORDER_SIZE), 0);

            // Draws one sash on a white 64 x 64 bitmap and returns the colour of one pixel. White
            // matches none of the expected colours, so a spot left unpainted fails. The
            // orientation passed is the same in all calls; the rectangle's shape decides the
            // direction.
            const auto draw = [&](const wxRect &rect, const wxPoint &sample) -> std::string {
                wxBitmap bitmap(64, 64, 24);
                wxMemoryDC dc(bitmap);
                dc.SetBackground(*wxWHITE_BRUSH);
                dc.Clear();
                art->DrawSash(dc, f.dockPanel, wxHORIZONTAL, rect);
                // The bitmap must be released from the DC before it is converted to an image.
                dc.SelectObject(wxNullBitmap);
                const wxImage image = bitmap.ConvertToImage();
                return wxColour(image.GetRed(sample.x, sample.y), image.GetGreen(sample.x, sample.y),
                                image.GetBlue(sample.x, sample.y))
                    .GetAsString(wxC2S_CSS_SYNTAX)
                    .ToStdString();
            };
            const std::string grip = "rgb(80, 94, 112)", line = "rgb(57, 67, 80)", background = "rgb(30, 35, 43)";
            // A square rectangle is a horizontal sash: grip along the middle row.
            EXPECT_EQ(draw(wxRect(0, 0, 40, 40), wxPoint(20 - f.FromDIP(10), 20)), grip);
            // Ten DIP above the middle row, outside the thin grip, the sash shows just its
            // background.
            EXPECT_EQ(draw(wxRect(0, 0, 40, 40), wxPoint(20, 20 - f.FromDIP(10))), background);
            // A tall one is vertical.
            EXPECT_EQ(draw(wxRect(10, 0, 6, 60), wxPoint(13, 30 - f.FromDIP(10))), grip);
            // On a sash 60 high at 100 % scaling a centred grip of 24 covers about rows 18 to 42,
            // so row 58 shows the line.
            EXPECT_EQ(draw(wxRect(10, 0, 6, 60), wxPoint(13, 58)), line);
            // A sash under 24 DIP: the grip reaches both ends.
            const int w = f.FromDIP(16);
            // First and last column of a sash 16 DIP wide: the grip is clipped to the sash and
            // leaves no line at either end.
            EXPECT_EQ(draw(wxRect(0, 0, w, 6), wxPoint(0, 3)), grip);
            EXPECT_EQ(draw(wxRect(0, 0, w, 6), wxPoint(w - 1, 3)), grip);
            // Beyond 24 DIP the ends show the line.
            EXPECT_EQ(draw(wxRect(0, 0, 60, 6), wxPoint(1, 3)), line);
        });
        steps.Do("enter the docking area", [] {
            VexFrame &f = Frame();
            const wxRect dock = ScreenClientRect(f.dockPanel);
            MouseMove(wxPoint(dock.x + 30, dock.y + 30));
        });
        steps.Pause(200).Do("hovered sash", [] {
            VexFrame &f = Frame();
            wxAuiDockArt *art = f.auiManager.GetArtProvider();
            // The position is read back and converted to the docking panel's coordinates, the ones
            // the sash rectangle is given in.
            const wxPoint inside = f.dockPanel->ScreenToClient(wxGetMousePosition());
            wxBitmap bitmap(64, 64, 24);
            wxMemoryDC dc(bitmap);
            // The sash under the pointer, drawn where the bitmap holds it.
            const wxRect sash(inside.x - 20, inside.y - 3, 40, 6);
            // Shifts the sash's corner to the bitmap's origin. With the pointer at (30, 30) the
            // sash starts at (10, 27), and the pointer's own spot lands on bitmap pixel (20, 3),
            // the one sampled first.
            dc.SetDeviceOrigin(-sash.x, -sash.y);
            art->DrawSash(dc, f.dockPanel, wxHORIZONTAL, sash);
            dc.SelectObject(wxNullBitmap);
            const wxImage image = bitmap.ConvertToImage();
            EXPECT_EQ(wxColour(image.GetRed(20, 3), image.GetGreen(20, 3), image.GetBlue(20, 3)),
                      wxColour(152, 168, 187));
            // Column 1 lies outside the centred grip, so this is the line's hovered colour,
            // whereas the sample before it is the grip's.
            EXPECT_EQ(wxColour(image.GetRed(1, 3), image.GetGreen(1, 3), image.GetBlue(1, 3)),
                      wxColour(104, 120, 142));
        });
    });
}

// Every row of the project tree fits the navigation pane as it opens; the
// ribbon's panel labels and a progress dialog wear the palette.
TEST(MainWindow, PanesFitTheirLabelsAndChromeWearsThePalette)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        // The pane is widened once, when the docking area first has room; measuring earlier would
        // see labels still cut.
        steps.WaitFor("navigation widened", [] { return Frame().navigationFitted; })
            .Pause(300)
            .Do("tree labels whole", [] {
                VexFrame &f = Frame();
                wxDataViewCtrl *view = f.projectTree->GetDataView();
                wxDataViewColumn *first = view->GetColumn(0);
                // The first column starts at x = 0, so its width is also its right edge, in the
                // same coordinates as the cell rectangles.
                const int right = first->GetWidth();
                int rows = 0;
                for (wxTreeListItem item = f.projectTree->GetFirstItem(); item.IsOk();
                     item = f.projectTree->GetNextItem(item)) {
                    const wxDataViewItem row(item.GetID());
                    // A row scrolled out of sight has an empty rectangle, whose x of 0 would make
                    // the label seem to fit.
                    view->EnsureVisible(row);
                    const wxRect cell = view->GetItemRect(row, first);
                    // The cell starts after its indentation; the text follows the
                    // box or icon.
                    const wxString text = f.projectTree->GetItemText(item, 0);
                    // 20 DIP stand for the box or icon before the text. A cell at 40 with text 90
                    // wide ends at 150 at 100 % scaling, and the column must be at least that
                    // wide.
                    const int end = cell.x + view->FromDIP(20) + view->GetTextExtent(text).x;
                    EXPECT_LE(end, right) << text << " cell at " << cell.x;
                    ++rows;
                }
                // Keeps the check from passing on an empty or half-filled tree, where the loop
                // would find little to complain about.
                EXPECT_GE(rows, 21);
                EXPECT_GE(f.projectNotebook->GetSize().x, f.FromDIP(200));
                ScreenShot::Grab().Save("main_window_panes_fit");
            })
            .Do("ribbon label band", [] {
                VexFrame &f = Frame();
                const ScreenShot shot = ScreenShot::Grab();
                const wxRect page = ScreenClientRect(f.ribbonBar->GetPage(0));
                const int band = f.FromDIP(24);
                const int y = page.y + page.height - band;
                // No pixel of this grey may remain in the page's lowest 24 DIP, while the
                // palette's band colour must fill more than one full row's worth of pixels.
                EXPECT_EQ(shot.Count(page.x, y, page.width, band, Rgb{68, 68, 68}), 0);
                EXPECT_GT(shot.Count(page.x, y, page.width, band, Rgb{39, 46, 56}), page.width);
            });
        // A shared slot for the dialog's pointer: null until the first step creates the dialog,
        // then read by the later steps, the last of which destroys it.
        auto progress = std::make_shared<wxProgressDialog *>(nullptr);
        // 40 of 100 keeps the dialog open for the screenshot; with wxPD_AUTO_HIDE it would
        // disappear on reaching the maximum.
        steps.Do("a progress dialog", [progress] {
                 *progress = new wxProgressDialog("Progress", "Working...", 100, g_mainFrame, wxPD_AUTO_HIDE);
                 (*progress)->Update(40);
             })
            .WaitFor("shown", [progress] { return (*progress)->IsShownOnScreen(); })
            .Pause(300)
            .Do("in the palette", [progress] {
                const ScreenShot shot = ScreenShot::Grab();
                const wxRect r = (*progress)->GetScreenRect();
                shot.Save("main_window_progress_dialog");
                // A single pixel of this grey anywhere in the dialog's rectangle fails, so the
                // check covers the gauge and borders as well as the background.
                EXPECT_EQ(shot.Count(r.x, r.y, r.width, r.height, Rgb{53, 53, 53}), 0);
                EXPECT_GT(shot.Count(r.x, r.y, r.width, r.height, Rgb{30, 35, 43}), r.width * r.height / 3);
                (*progress)->Destroy();
            });
    });
}

}  // namespace
