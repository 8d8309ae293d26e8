// Painting the dark chrome next to the toolkit's own arts, in the same run:
// the sampler frame's ribbon page, its pane chrome and its notebook tabs, each
// painted into a memory bitmap through every drawing operation the window
// would call. Run by scripts/bench_chrome.sh under an X server; prints each
// ratio (ours / the toolkit's) and the machine's load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/aui/auibook.h>
#include <wx/aui/dockart.h>
#include <wx/aui/tabart.h>
#include <wx/dcmemory.h>
#include <wx/init.h>
#include <wx/panel.h>
#include <wx/ribbon/art.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/gallery.h>
#include <wx/ribbon/page.h>
#include <wx/ribbon/toolbar.h>

#include "shell/art/art_vexa.h"
#include "shell/art/dockart_vexa.h"
#include "testing/theme_sampler.h"

namespace {

using varelto::gui_test::ThemeSamplerFrame;

// Times three painting routines, running each against the program's art and a stock wxWidgets art.
// The routines take the real windows, sizes and captions from one sampler frame through this
// pointer, so main must create, show and lay out the frame before a benchmark runs. Run supplies
// the memory DC and the timed loop, while the reporter collects times as the usual table is
// printed. The ratios can be printed only after the benchmarks have run.
ThemeSamplerFrame *g_frame = nullptr;

// Adds up positions from the window towards the ancestor, whose own position is left out, so the
// result is in the ancestor's coordinates. A control at (5, 3) in a panel at (10, 2) in a page at
// (0, 24) gives (15, 29). The ancestor must be in the parent chain; otherwise the sum runs on
// through the top-level window.
wxRect RectIn(wxWindow *window, wxWindow *ancestor)
{
    wxPoint at = window->GetPosition();
    for (wxWindow *w = window->GetParent(); w && w != ancestor; w = w->GetParent()) at += w->GetPosition();
    return wxRect(at, window->GetSize());
}

// The tab row and the active page with its panels and their controls.
void PaintRibbonPage(wxDC &dc, wxRibbonArtProvider &art)
{
    wxRibbonBar *bar = g_frame->ribbon;
    const wxSize size = bar->GetSize();
    const int tabHeight = 24;
    art.DrawTabCtrlBackground(dc, bar, wxRect(0, 0, size.x, tabHeight));
    for (size_t i = 0; i < bar->GetPageCount(); ++i) {
        wxRibbonPageTabInfo tab;
        tab.page = bar->GetPage(i);
        // Tabs are spaced 90 apart and are 86 wide, leaving a gap of 4 pixels: the first starts at
        // x 10, the second at 100. They start at y 2 and end with the 24-pixel row.
        tab.rect = wxRect(10 + int(i) * 90, 2, 86, tabHeight - 2);
        tab.active = i == 0;
        tab.hovered = tab.highlight = false;  // the toolkit leaves them unset
        art.DrawTab(dc, bar, tab);
        // Clipping regions on a DC intersect, so one left set by an art's DrawTab would cut off
        // the tabs after it.
        dc.DestroyClippingRegion();
    }
    art.DrawTabSeparator(dc, bar, wxRect(190, 2, 6, tabHeight - 2), 0.6);
    art.DrawToggleButton(dc, bar, art.GetBarToggleButtonArea(wxRect(size)), wxRIBBON_BAR_PINNED);
    art.DrawHelpButton(dc, bar, art.GetRibbonHelpButtonArea(wxRect(size)));
    dc.DestroyClippingRegion();

    wxRibbonPage *page = g_frame->home;
    art.DrawPageBackground(dc, page, wxRect(page->GetPosition(), page->GetSize()));
    for (wxWindow *child : page->GetChildren()) {
        auto *panel = dynamic_cast<wxRibbonPanel *>(child);
        // A page can have children that are not panels, such as its scroll buttons; the cast gives
        // null for those.
        if (!panel) continue;
        art.DrawPanelBackground(dc, panel, RectIn(panel, bar));
    }
    const long large = wxRIBBON_BUTTONBAR_BUTTON_LARGE, medium = wxRIBBON_BUTTONBAR_BUTTON_MEDIUM;
    const long hovered = large | wxRIBBON_BUTTONBAR_BUTTON_NORMAL_HOVERED;
    // The same icon serves as large and small bitmap. Fetching it is part of the timed work for
    // both arts, and such shared cost pulls the ratio towards 1.
    const wxBitmap icon = wxArtProvider::GetBitmap(wxART_FILE_OPEN, wxART_TOOLBAR, wxSize(32, 32));
    for (wxRibbonButtonBar *buttons : {g_frame->largeButtons, g_frame->mediumButtons}) {
        art.DrawButtonBarBackground(dc, buttons, RectIn(buttons, bar));
        for (size_t i = 0; i < buttons->GetButtonCount(); ++i) {
            wxRibbonButtonBarButtonBase *item = buttons->GetItem(i);
            const int id = buttons->GetItemId(item);
            wxRect r = buttons->GetItemRect(id);
            // GetItemRect is relative to the button bar, while the bitmap stands for the whole
            // ribbon, hence the shift.
            r.Offset(RectIn(buttons, bar).GetTopLeft());
            // Only the first large button is hovered, so one pass covers the hovered, plain large
            // and medium states. The second button of each bar is a hybrid, which brings in the
            // drop-down part.
            const long state = buttons == g_frame->largeButtons ? (i == 0 ? hovered : large) : medium;
            art.DrawButtonBarButton(dc, buttons, r, i == 1 ? wxRIBBON_BUTTON_HYBRID : wxRIBBON_BUTTON_NORMAL, state,
                                    "Orient photos", icon, icon);
        }
    }
    const wxRect tools = RectIn(g_frame->tools, bar);
    art.DrawToolBarBackground(dc, g_frame->tools, tools);
    art.DrawToolGroupBackground(dc, g_frame->tools, wxRect(tools.x, tools.y, 60, 24));
    for (int i = 0; i < 3; ++i)
        art.DrawTool(dc, g_frame->tools, wxRect(tools.x + 1 + 20 * i, tools.y + 1, 20, 22), icon,
                     wxRIBBON_BUTTON_NORMAL, (i == 0 ? wxRIBBON_TOOLBAR_TOOL_FIRST : 0) | (i == 2 ? 2 : 0));
    art.DrawGalleryBackground(dc, g_frame->gallery, RectIn(g_frame->gallery, bar));
}

void PaintPanes(wxDC &dc, wxAuiDockArt &art)
{
    wxAuiPaneInfo &left = g_frame->panes.GetPane("photos");
    wxAuiPaneInfo &bottom = g_frame->panes.GetPane("log");
    wxWindow *dock = g_frame->dock;
    art.DrawBackground(dc, dock, wxHORIZONTAL, wxRect(dock->GetSize()));
    // GetPane returns a reference to the manager's own record, so this flag would outlast the
    // call. It is cleared right after the caption; otherwise the later operations on this pane
    // would see it as active too.
    left.state |= wxAuiPaneInfo::optionActive;
    art.DrawCaption(dc, dock, "Photos", wxRect(0, 0, 240, 28), left);
    left.state &= ~wxAuiPaneInfo::optionActive;
    art.DrawCaption(dc, dock, "Log", wxRect(0, 300, 800, 28), bottom);
    art.DrawPaneButton(dc, dock, wxAUI_BUTTON_CLOSE, wxAUI_BUTTON_STATE_HOVER, wxRect(220, 6, 16, 16), left);
    art.DrawPaneButton(dc, dock, wxAUI_BUTTON_CLOSE, wxAUI_BUTTON_STATE_NORMAL, wxRect(780, 306, 16, 16), bottom);
    art.DrawBorder(dc, dock, wxRect(0, 0, 240, 300), left);
    art.DrawBorder(dc, dock, wxRect(0, 300, 800, 120), bottom);
    // The sashes are painted last because the horizontal one, at y 294 to 299, lies over the lower
    // edge of the left pane's 300-pixel border.
    art.DrawSash(dc, dock, wxVERTICAL, wxRect(240, 0, 6, 300));
    art.DrawSash(dc, dock, wxHORIZONTAL, wxRect(0, 294, 800, 6));
}

void PaintTabs(wxDC &dc, wxAuiTabArt &art)
{
    wxAuiNotebook *notebook = g_frame->notebook;
    // Sizing comes before drawing, since an art may work out its tab width from the row's size and
    // the page count.
    art.SetSizingInfo(wxSize(800, 34), notebook->GetPageCount(), notebook);
    art.DrawBackground(dc, notebook, wxRect(0, 0, 800, 34));
    int x = 0;
    for (size_t i = 0; i < notebook->GetPageCount(); ++i) {
        wxAuiNotebookPage page;
        page.window = notebook->GetPage(i);
        page.caption = notebook->GetPageText(i);
        page.active = i == 0;
        wxRect tab, button;
        int extent = 0;
        art.DrawTab(dc, notebook, page, wxRect(x, 0, 1000, 34), i == 0 ? wxAUI_BUTTON_STATE_NORMAL
                                                                         : wxAUI_BUTTON_STATE_HIDDEN,
                    &tab, &button, &extent);
        // The art decides how far to advance: extents of 100 and 100 put the third tab at x 200.
        // The two arts may therefore cover different widths with the same captions.
        x += extent;
    }
    wxRect out;
    art.DrawButton(dc, notebook, wxRect(780, 0, 20, 34), wxAUI_BUTTON_WINDOWLIST, wxAUI_BUTTON_STATE_NORMAL, wxRIGHT,
                   &out);
    art.DrawBorder(dc, notebook, wxRect(0, 0, 800, 400));
}

template <class Art, class Paint>
void Run(benchmark::State &state, Art &art, Paint paint, const wxSize &size)
{
    // Creating the bitmap and selecting it into the DC stay outside the loop and are not timed.
    // The bitmap is declared first so that it outlives the DC drawing on it. Iterations paint over
    // each other without clearing.
    wxBitmap bitmap(size, 24);
    wxMemoryDC dc(bitmap);
    for (auto _ : state) {
        paint(dc, art);
        // Makes the compiler treat memory as changed, so that it can't drop writes whose results
        // are not read.
        benchmark::ClobberMemory();
    }
}

// Records each run's time per iteration (the median of the repetitions when
// there are several), then prints ours over the toolkit's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // The run name carries no aggregate suffix, so a median and its single repetitions
            // share one key, such as "ribbon_page/ours".
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name != "median") continue;
                seconds_[name] = run.GetAdjustedRealTime();
                // Marks the value as final: a single repetition reported later under this name no
                // longer replaces it.
                medians_.insert(name);
            } else if (run.iterations > 0 && !medians_.count(name)) {
                // Without a median, the last repetition reported is the one kept. Runs with no
                // iterations are left out, as they have no time to compare.
                seconds_[name] = run.GetAdjustedRealTime();
            }
        }
        // The base class still prints the normal table; leaving this out would silence it.
        ConsoleReporter::ReportRuns(runs);
    }
    // Call this after the benchmarks have run. A ratio above 1 means the program's art is slower:
    // 300 against 200 prints 1.50. If the load file can't be read, the three strings stay empty
    // and the line is printed without figures.
    void PrintRatios() const
    {
        std::ifstream load("/proc/loadavg");
        std::string one, five, fifteen;
        load >> one >> five >> fifteen;
        std::printf("\nload average: %s %s %s\n", one.c_str(), five.c_str(), fifteen.c_str());
        for (const char *what : {"ribbon_page", "pane_chrome", "notebook_tabs"}) {
            const auto ours = seconds_.find(std::string(what) + "/ours");
            const auto peer = seconds_.find(std::string(what) + "/toolkit");
            // A benchmark filter may have left out one half of a pair; that pair is then skipped.
            if (ours == seconds_.end() || peer == seconds_.end()) continue;
            std::printf("%-14s ours / toolkit = %.2f\n", what, ours->second / peer->second);
        }
    }

private:
    // Real time per iteration in the run's time unit, nanoseconds by default. Both halves of a
    // pair use the same unit, so it cancels out in the ratio.
    std::map<std::string, double> seconds_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char **argv)
{
    // Takes the benchmark options out of argc and argv before wxWidgets parses what is left.
    benchmark::Initialize(&argc, argv);
    wxSetAssertHandler(nullptr);  // as in the program
    // The instance must be set before wxEntryStart, which uses an existing application object
    // instead of creating one. wxEntryCleanup deletes it.
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    g_frame = new ThemeSamplerFrame(nullptr);
    g_frame->Show();
    // Handles the pending size and layout events, so that the sizes read below and the control
    // rectangles read while painting are the settled ones.
    wxTheApp->Yield(true);

    wxRibbonVexaArtProvider ribbonOurs;
    wxRibbonMSWArtProvider ribbonToolkit;
    // These arts are not attached to the ribbon bar, so they must be given its style flags by hand
    // for both to draw the same configuration.
    ribbonOurs.SetFlags(g_frame->ribbon->GetWindowStyleFlag());
    ribbonToolkit.SetFlags(g_frame->ribbon->GetWindowStyleFlag());
    wxAuiVexaDockArt paneOurs;
    wxAuiDefaultDockArt paneToolkit;
    VexaTabArtProvider tabsOurs;
    wxAuiGenericTabArt tabsToolkit;
    const wxSize ribbonSize = g_frame->ribbon->GetSize(), dockSize(800, 420), tabSize(800, 400);

    // The lambdas hold references to main's locals, so the benchmarks must run before main
    // returns. PrintRatios looks these names up by their exact spelling; a renamed one would lose
    // its ratio.
    benchmark::RegisterBenchmark("ribbon_page/ours", [&](benchmark::State &s) {
        Run(s, ribbonOurs, PaintRibbonPage, ribbonSize);
    });
    benchmark::RegisterBenchmark("ribbon_page/toolkit", [&](benchmark::State &s) {
        Run(s, ribbonToolkit, PaintRibbonPage, ribbonSize);
    });
    benchmark::RegisterBenchmark("pane_chrome/ours", [&](benchmark::State &s) { Run(s, paneOurs, PaintPanes, dockSize); });
    benchmark::RegisterBenchmark("pane_chrome/toolkit", [&](benchmark::State &s) {
        Run(s, paneToolkit, PaintPanes, dockSize);
    });
    benchmark::RegisterBenchmark("notebook_tabs/ours", [&](benchmark::State &s) { Run(s, tabsOurs, PaintTabs, tabSize); });
    benchmark::RegisterBenchmark("notebook_tabs/toolkit", [&](benchmark::State &s) {
        Run(s, tabsToolkit, PaintTabs, tabSize);
    });

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();

    g_frame->Destroy();
    // Destroy only queues a top-level window for deletion, so events are handled once more before
    // the toolkit shuts down.
    wxTheApp->Yield(true);
    wxEntryCleanup();
    return 0;
}
