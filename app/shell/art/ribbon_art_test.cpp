// Ribbon art: the scheme-derived palette, the settings interface, sizes and
// the drawing of tabs, buttons, tools and galleries into memory bitmaps.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/ribbon/bar.h>
#include <wx/ribbon/buttonbar.h>
#include <wx/ribbon/gallery.h>
#include <wx/ribbon/page.h>
#include <wx/ribbon/panel.h>
#include <wx/ribbon/toolbar.h>

#include "frame/vex_frame.h"
#include "shell/art/art_vexa.h"
#include "shell/vex_app.h"
#include "testing/gui_harness.h"
#include "testing/memory_canvas.h"

namespace {

using namespace varelto::gui_test;

using Rgba = std::tuple<bool, int, int, int, int>;

// Turns a colour into a tuple that can be compared and printed. The leading flag keeps an unset
// colour apart from opaque black, and the channels of an unset colour are not read.
Rgba Of(const wxColour &c)
{
    return c.IsOk() ? Rgba{true, c.Red(), c.Green(), c.Blue(), c.Alpha()} : Rgba{false, 0, 0, 0, 0};
}

// Every colour setting the provider answers, by identifier (refused ones as unset).
std::map<int, Rgba> Snapshot(const wxRibbonArtProvider &art)
{
    std::map<int, Rgba> all;
    // A refused id is kept as an entry too, so two snapshots hold the same ids and the after.at
    // lookup in the settings test cannot miss one.
    for (int id = 0; id <= 115; ++id) all[id] = Of(art.GetColour(id));
    return all;
}

// Asks for exact equality, so a grey that is off by one in a channel counts as tinted.
bool Neutral(const wxColour &c)
{
    return c.Red() == c.Green() && c.Green() == c.Blue();
}

// A plain sum from 0 to 765, without weighting the channels; enough to tell which of two surfaces
// is lighter.
int Luminance(const wxColour &c)
{
    return c.Red() + c.Green() + c.Blue();
}

using Canvas = MemoryCanvas;

wxColour ImagePixel(const wxImage &image, int x, int y)
{
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

// A label of exactly `width` pixels in the dc's font, or empty.
wxString LabelOfWidth(wxDC &dc, int width)
{
    // Tries up to 11 of each of three letters, 1728 mixes, and takes the first that fits. The dc
    // must carry the right font already, and the caller has to check for an empty answer, which
    // means that no mix matched.
    for (int a = 0; a < 12; ++a)
        for (int b = 0; b < 12; ++b)
            for (int c = 0; c < 12; ++c) {
                const wxString label = wxString('m', a) + wxString('i', b) + wxString('e', c);
                if (!label.empty() && dc.GetTextExtent(label).x == width) return label;
            }
    return wxString();
}

// Checks the palette in three ways: exact values for the default scheme, labels lighter than the
// page surfaces, and which source colour an id follows when the scheme changes.
TEST(RibbonArt, SchemeDerivesDarkNeutralSurfacesAndLightLabels)
{
    ExpectScenarioStep([] {
        wxRibbonVexaArtProvider art;
        wxColour primary, secondary, tertiary;
        art.GetColourScheme(&primary, &secondary, &tertiary);
        EXPECT_EQ(Of(primary), Of(wxColour(64, 64, 64)));
        EXPECT_EQ(Of(secondary), Of(wxColour(0, 48, 48)));
        EXPECT_EQ(Of(tertiary), Of(wxColour(255, 255, 255)));
        // Null pointers are allowed for parts the caller does not want.
        art.GetColourScheme(nullptr, nullptr, nullptr);

        // Grey primary 64: luminance 0.53 - 0.3 cos(pi 64/255) = 0.3185, then
        // darkened by each rule's amount.
        const struct {
            int id;
            double luminance;
        } grey[] = {{45, 0.8085}, {85, 0.2685}, {83, 0.1985}, {82, 0.3985}, {50, 0.2485}, {69, 0.6685}};
        // Luminance is a fraction of 255: 0.2685 expects 68.5 and 0.8085 expects 206.2. The
        // tolerance of 1 takes up the rounding to whole channels.
        for (const auto &g : grey) {
            const wxColour c = art.GetColour(g.id);
            EXPECT_TRUE(Neutral(c)) << g.id;
            EXPECT_NEAR(c.Red(), g.luminance * 255.0, 1.0) << g.id;
        }
        for (const int page : {83, 84, 85, 86, 87, 88, 89, 90})
            EXPECT_GT(Luminance(art.GetColour(45)), Luminance(art.GetColour(page))) << page;
        EXPECT_FALSE(Neutral(art.GetColour(19))) << "the teal secondary colours hovered buttons";

        const struct {
            wxColour primary, secondary;
            bool primaryNeutral, secondaryNeutral;
        } schemes[] = {
            {wxColour(64, 64, 64), wxColour(128, 128, 128), true, true},
            {wxColour(200, 200, 200), wxColour(0, 48, 48), true, false},
            {wxColour(40, 60, 120), wxColour(10, 10, 10), false, true},
        };
        // The second and third schemes have one grey and one tinted source, in opposite places, so
        // an id that follows the wrong source fails in them. The first, grey in both, shows that
        // no tint creeps in from elsewhere.
        for (const auto &s : schemes) {
            art.SetColourScheme(s.primary, s.secondary, *wxWHITE);
            for (const int id : {45, 48, 58, 85, 86, 28, 31, 43, 93, 50, 67, 82, 61, 91})
                EXPECT_EQ(Neutral(art.GetColour(id)), s.primaryNeutral) << "primary rule " << id;
            for (const int id : {55, 19, 24, 32, 36, 38, 16, 21, 44})
                EXPECT_EQ(Neutral(art.GetColour(id)), s.secondaryNeutral) << "secondary rule " << id;
            // These ids share the colour of another one, so they are compared afresh under each
            // scheme.
            EXPECT_EQ(Of(art.GetColour(15)), Of(art.GetColour(45)));
            EXPECT_EQ(Of(art.GetColour(73)), Of(art.GetColour(45)));
            EXPECT_EQ(Of(art.GetColour(72)), Of(art.GetColour(69)));
        }
    });
}

TEST(RibbonArt, SettingsAcceptTheirIdentifiersOnly)
{
    ExpectScenarioStep([] {
        wxRibbonVexaArtProvider art;
        const wxColour c(12, 34, 56);

        art.SetColour(35, c);
        EXPECT_EQ(Of(art.GetColour(35)), Of(c));
        art.SetFlags(wxRIBBON_BAR_FLOW_VERTICAL);
        EXPECT_EQ(Of(art.GetColour(35)), Of(c)) << "reloading the glyphs keeps the colour";
        art.SetFlags(0);
        EXPECT_EQ(Of(art.GetColour(35)), Of(c));

        // 57 is accepted and ignored, 94 (a tool background) and 110 refused;
        // 38 touches only its own brush; 50 and 51 share one.
        const struct {
            int id;
            // The ids whose colour may differ afterwards, in rising order, because the diff walks
            // a map sorted by id.
            std::vector<int> changed;
        } table[] = {{57, {}}, {56, {}}, {94, {}}, {46, {}}, {110, {}}, {38, {38}}, {51, {50, 51}}, {92, {91, 92}}};
        // Each row takes a fresh snapshot, since the earlier rows leave their changes in the same
        // provider. Comparing the whole range also catches a setter that touches a neighbour.
        for (const auto &t : table) {
            const auto before = Snapshot(art);
            art.SetColour(t.id, c);
            const auto after = Snapshot(art);
            std::vector<int> changed;
            for (const auto &[id, value] : before)
                if (after.at(id) != value) changed.push_back(id);
            EXPECT_EQ(changed, t.changed) << "SetColour(" << t.id << ")";
        }
        // Tells an ignored id from a refused one: 57 answers opaque black, 94 an unset colour.
        EXPECT_EQ(Of(art.GetColour(57)), Of(wxColour(0, 0, 0, 255)));
        EXPECT_FALSE(art.GetColour(94).IsOk());

        // 12 is a font id, as the lines below show, and no metric, so it reads as 0.
        EXPECT_EQ(art.GetMetric(12), 0);
        art.SetMetric(-1, 9);
        art.SetMetric(7, 9);
        EXPECT_EQ(art.GetMetric(7), 9);
        EXPECT_FALSE(art.GetFont(11).IsOk());
        const wxFont big = wxFont(wxFontInfo(20));
        art.SetFont(13, big);
        EXPECT_EQ(art.GetFont(13).GetPointSize(), 20);
        EXPECT_EQ(art.GetFont(12).GetPointSize(), wxNORMAL_FONT->GetPointSize());

        // Vertical flow moves a pixel of page border from top and bottom to the sides.
        auto borders = [&] {
            return std::vector<int>{art.GetMetric(1), art.GetMetric(2), art.GetMetric(3), art.GetMetric(4)};
        };
        EXPECT_EQ(borders(), (std::vector<int>{2, 1, 2, 3}));
        art.SetFlags(wxRIBBON_BAR_FLOW_VERTICAL | wxRIBBON_BAR_SHOW_PAGE_LABELS);
        EXPECT_EQ(borders(), (std::vector<int>{3, 0, 3, 2}));
        // Sets vertical flow a second time with the labels flag dropped. If each call moved the
        // borders, they would read {4, -1, 4, 1} here.
        art.SetFlags(wxRIBBON_BAR_FLOW_VERTICAL);
        EXPECT_EQ(borders(), (std::vector<int>{3, 0, 3, 2})) << "only a change of flow moves them";
        art.SetFlags(0);
        EXPECT_EQ(borders(), (std::vector<int>{2, 1, 2, 3}));
        EXPECT_EQ(art.GetFlags(), 0);
    });
}

TEST(RibbonArt, TabWidthsRowHeightAndBarButtonAreas)
{
    ExpectScenarioStep([] {
        wxRibbonVexaArtProvider art;
        art.SetFlags(wxRIBBON_BAR_SHOW_PAGE_LABELS);
        Canvas canvas(wxSize(10, 10));
        canvas.dc.SetFont(art.GetFont(14));
        // A label of known width lets the table hold plain numbers whatever font the machine
        // supplies. The font has to be set first, or the label would be measured in another one.
        const wxString label = LabelOfWidth(canvas.dc, 40);
        ASSERT_FALSE(label.empty());
        wxBitmap icon(16, 16);
        const struct {
            long flags;
            bool bitmap;
            int ideal, begin, must, minimum;
        } table[] = {
            {wxRIBBON_BAR_SHOW_PAGE_LABELS, false, 70, 60, 50, 25},
            {wxRIBBON_BAR_SHOW_PAGE_LABELS, true, 74, 64, 54, 27},
            {wxRIBBON_BAR_SHOW_PAGE_LABELS | wxRIBBON_BAR_SHOW_PAGE_ICONS, true, 90, 80, 70, 43},
            {wxRIBBON_BAR_SHOW_PAGE_ICONS, true, 46, 36, 26, 16},
            {0, true, 30, 20, 10, 0},
        };
        // The three wider figures are the content plus 30, 20 and 10. The label alone is 40, so
        // 70, 60 and 50; a bitmap beside labels adds 4 and shown icons 16 more, which gives 90, 80
        // and 70. With neither flag the content is 0.
        for (const auto &t : table) {
            art.SetFlags(t.flags);
            // Starting at -1 shows up an output that was not written.
            int ideal = -1, begin = -1, must = -1, minimum = -1;
            art.GetBarTabWidth(canvas.dc, nullptr, label, t.bitmap ? icon : wxNullBitmap, &ideal, &begin, &must,
                               &minimum);
            EXPECT_EQ(std::vector<int>({ideal, begin, must, minimum}),
                      std::vector<int>({t.ideal, t.begin, t.must, t.minimum}))
                << "flags " << t.flags << " bitmap " << t.bitmap;
        }
        int ideal = -1;
        // The last row left the flags at 0, so the ideal width is the bare 30. The other outputs
        // may be null.
        art.GetBarTabWidth(canvas.dc, nullptr, label, wxNullBitmap, &ideal, nullptr, nullptr, nullptr);
        EXPECT_EQ(ideal, 30);

        // Tab row: 2 pixels with one page unless tabs are always shown.
        wxRibbonPageTabInfoArray one, two;
        // Default entries do here: it is the number of tabs that these checks vary.
        one.Add(wxRibbonPageTabInfo());
        two.Add(wxRibbonPageTabInfo());
        two.Add(wxRibbonPageTabInfo());
        const long mainWindow = wxRIBBON_BAR_DEFAULT_STYLE;
        art.SetFlags(mainWindow);
        EXPECT_EQ(art.GetTabCtrlHeight(canvas.dc, nullptr, one), 2);
        canvas.dc.SetFont(art.GetFont(14));
        // The height of this sample in font 14 plus 10 pixels, measured here because it varies
        // with the machine's font.
        const int text = canvas.dc.GetTextExtent("ABCDEFXj").y + 10;
        EXPECT_EQ(art.GetTabCtrlHeight(canvas.dc, nullptr, two), text);
        art.SetFlags(mainWindow | wxRIBBON_BAR_ALWAYS_SHOW_TABS);
        EXPECT_EQ(art.GetTabCtrlHeight(canvas.dc, nullptr, one), text);

        // The first button asked for sits at the right edge, the other left of it.
        const wxRect bar(0, 0, 500, 120);
        // The provider remembers which button came first, so each order needs its own object. With
        // 20 pixel buttons and gaps of 2, the places are 500 - 22 = 478 and 478 - 22 = 456. Asking
        // for help again must not move it.
        wxRibbonVexaArtProvider helpFirst;
        EXPECT_EQ(helpFirst.GetRibbonHelpButtonArea(bar), wxRect(478, 2, 20, 20));
        EXPECT_EQ(helpFirst.GetBarToggleButtonArea(bar), wxRect(456, 2, 20, 20));
        EXPECT_EQ(helpFirst.GetRibbonHelpButtonArea(bar), wxRect(478, 2, 20, 20));
        wxRibbonVexaArtProvider toggleFirst;
        EXPECT_EQ(toggleFirst.GetBarToggleButtonArea(bar), wxRect(478, 2, 20, 20));
        EXPECT_EQ(toggleFirst.GetRibbonHelpButtonArea(bar), wxRect(456, 2, 20, 20));
    });
}

TEST(RibbonArt, ButtonSizesAndRegions)
{
    ExpectScenarioStep([] {
        wxRibbonVexaArtProvider art;
        Canvas canvas(wxSize(10, 10));
        const wxSize small(16, 16), large(32, 32);
        // Runs one size query and returns the button size with its two click regions. The
        // rectangles start at -1 so that a region left unwritten does not pass for an empty one.
        auto size = [&](wxRibbonButtonKind kind, wxRibbonButtonBarButtonState cls, const wxString &label,
                        int minText = 0) {
            wxSize button;
            wxRect normal(-1, -1, -1, -1), dropdown(-1, -1, -1, -1);
            EXPECT_TRUE(art.GetButtonBarButtonSize(canvas.dc, nullptr, kind, cls, label, minText, large, small,
                                                   &button, &normal, &dropdown));
            return std::make_tuple(button, normal, dropdown);
        };
        const auto S = wxRIBBON_BUTTONBAR_BUTTON_SMALL, M = wxRIBBON_BUTTONBAR_BUTTON_MEDIUM,
                   L = wxRIBBON_BUTTONBAR_BUTTON_LARGE;
        // Small buttons add 6 to the 16 pixel icon's width and 4 to its height, giving 22 x 20; a
        // drop-down arrow adds 8 to the width. A normal or toggle button has an empty drop-down
        // region, and a pure drop-down has an empty normal one.
        EXPECT_EQ(size(wxRIBBON_BUTTON_NORMAL, S, ""), std::make_tuple(wxSize(22, 20), wxRect(0, 0, 22, 20), wxRect()));
        EXPECT_EQ(size(wxRIBBON_BUTTON_TOGGLE, S, ""), std::make_tuple(wxSize(22, 20), wxRect(0, 0, 22, 20), wxRect()));
        EXPECT_EQ(size(wxRIBBON_BUTTON_HYBRID, S, ""),
                  std::make_tuple(wxSize(30, 20), wxRect(0, 0, 22, 20), wxRect(22, 0, 8, 20)));
        EXPECT_EQ(size(wxRIBBON_BUTTON_DROPDOWN, S, ""),
                  std::make_tuple(wxSize(30, 20), wxRect(), wxRect(0, 0, 30, 20)));

        canvas.dc.SetFont(art.GetFont(13));
        const int t = canvas.dc.GetTextExtent("Orient").x;
        EXPECT_EQ(size(wxRIBBON_BUTTON_HYBRID, M, "Orient"),
                  std::make_tuple(wxSize(30 + t, 20), wxRect(0, 0, 22 + t, 20), wxRect(22 + t, 0, 8, 20)));
        // A minimum text width above the real one takes its place: 22 + (t + 10) + 8 = 40 + t.
        EXPECT_EQ(size(wxRIBBON_BUTTON_DROPDOWN, M, "Orient", t + 10),
                  std::make_tuple(wxSize(40 + t, 20), wxRect(), wxRect(0, 0, 40 + t, 20)));
        EXPECT_EQ(art.GetButtonBarButtonTextWidth(canvas.dc, "Orient", wxRIBBON_BUTTON_NORMAL, M), t);
        EXPECT_EQ(art.GetButtonBarButtonTextWidth(canvas.dc, "Orient", wxRIBBON_BUTTON_NORMAL, S), 0);

        // Large: two label lines always reserved; a break narrows the button.
        const auto [oneLine, n1, d1] = size(wxRIBBON_BUTTON_NORMAL, L, "Mesh");
        // Long enough to be worth breaking at a space. The width must then be below the unbroken
        // text plus 6 of padding, and the height the same as for one word.
        const auto [twoLines, n2, d2] = size(wxRIBBON_BUTTON_NORMAL, L, "Dense point cloud generation");
        EXPECT_EQ(oneLine.y, twoLines.y);
        EXPECT_LT(twoLines.x, canvas.dc.GetTextExtent("Dense point cloud generation").x + 6);
        EXPECT_EQ(twoLines.x - 6, art.GetButtonBarButtonTextWidth(canvas.dc, "Dense point cloud generation",
                                                                  wxRIBBON_BUTTON_NORMAL, L));
        const int line = canvas.dc.GetTextExtent("Mesh").y;
        // The lower region holds the two label lines and 2 pixels more; the upper takes the rest.
        // They meet without gap or overlap, so no row of the button is left out.
        const auto [hybrid, hn, hd] = size(wxRIBBON_BUTTON_HYBRID, L, "Mesh");
        EXPECT_EQ(hn, wxRect(0, 0, hybrid.x, hybrid.y - 2 - 2 * line));
        EXPECT_EQ(hd, wxRect(0, hn.height, hybrid.x, hybrid.y - hn.height));
        // A bigger label font makes bigger buttons.
        art.SetFont(13, wxFont(wxFontInfo(24)));
        // Compares with the 22 + t that such a medium button needs under the former font.
        EXPECT_GT(std::get<0>(size(wxRIBBON_BUTTON_NORMAL, M, "Orient")).x, 22 + t);
    });
}

// Records the gallery buttons' rectangles as the gallery hands them out.
class RecordingArt : public wxRibbonVexaArtProvider {
public:
    // Grows with each button drawn until a test clears it.
    std::vector<wxRect> buttons;

protected:
    void DrawGalleryButton(wxDC &dc, wxRect rect, wxRibbonGalleryButtonState state, wxBitmap *bitmaps) override
    {
        buttons.push_back(rect);
        // The base still draws, so recording leaves the picture as it was.
        wxRibbonVexaArtProvider::DrawGalleryButton(dc, rect, state, bitmaps);
    }
};

// A small live ribbon for tests that need real windows. The frame owns the other windows, so the
// pointers hold until the destructor destroys it.
struct SmallRibbon {
    wxFrame *frame;
    wxRibbonBar *bar;
    wxRibbonPage *page;
    wxRibbonPanel *panel;
    wxRibbonGallery *gallery;
    wxRibbonGalleryItem *first, *second;

    explicit SmallRibbon(wxRibbonArtProvider *art)
    {
        frame = new wxFrame(g_mainFrame, wxID_ANY, "ribbon", wxPoint(0, 0), wxSize(600, 200));
        bar = new wxRibbonBar(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxRIBBON_BAR_DEFAULT_STYLE);
        // The bar takes ownership of the provider: the tests make it with new, do not delete it,
        // and must not use it once the ribbon is gone.
        bar->SetArtProvider(art);
        page = new wxRibbonPage(bar, wxID_ANY, "Home");
        panel = new wxRibbonPanel(page, wxID_ANY, "Styles");
        gallery = new wxRibbonGallery(panel);
        wxBitmap swatch(24, 24);
        first = gallery->Append(swatch, 1);
        second = gallery->Append(swatch, 2);
        // Comes after the panel and gallery exist, because the layout is worked out from them.
        bar->Realize();
        frame->Show();
    }
    ~SmallRibbon() { frame->Destroy(); }
};

TEST(RibbonArt, GalleryButtonsAndItems)
{
    ExpectScenarioStep([] {
        auto *art = new RecordingArt;
        SmallRibbon ribbon(art);
        wxRibbonArtProvider *used = ribbon.bar->GetArtProvider();
        ASSERT_EQ(used, art);

        Canvas canvas(wxSize(100, 100));
        // Drops anything recorded while the ribbon was being set up.
        art->buttons.clear();
        art->DrawGalleryBackground(canvas.dc, ribbon.gallery, wxRect(0, 0, 100, 45));
        // Three buttons share the 45 pixel side in steps of 15, and the last is a pixel shorter.
        // They sit against the right edge at 100 - 15 = 85; in vertical flow the same row lies
        // along the bottom.
        EXPECT_EQ(art->buttons, (std::vector<wxRect>{{85, 0, 15, 15}, {85, 15, 15, 15}, {85, 30, 15, 14}}));

        art->SetFlags(art->GetFlags() | wxRIBBON_BAR_FLOW_VERTICAL);
        art->buttons.clear();
        art->DrawGalleryBackground(canvas.dc, ribbon.gallery, wxRect(0, 0, 45, 100));
        EXPECT_EQ(art->buttons, (std::vector<wxRect>{{0, 85, 15, 15}, {15, 85, 15, 15}, {30, 85, 14, 15}}));
        art->SetFlags(art->GetFlags() & ~wxRIBBON_BAR_FLOW_VERTICAL);

        // A selected item gets the active colours, any other item nothing.
        const wxColour activeTop(200, 10, 10), hoverTop(10, 200, 10);
        // Two clearly different colours, so an item painted as hovered instead of selected would
        // show.
        art->SetColour(38, activeTop);
        art->SetColour(34, hoverTop);
        ribbon.gallery->SetSelection(ribbon.first);
        ASSERT_EQ(ribbon.gallery->GetSelection(), ribbon.first);
        // Two cells of 30 side by side: the second, not selected, must stay black.
        Canvas items(wxSize(60, 30));
        art->DrawGalleryItemBackground(items.dc, ribbon.gallery, wxRect(0, 0, 30, 30), ribbon.first);
        art->DrawGalleryItemBackground(items.dc, ribbon.gallery, wxRect(30, 0, 30, 30), ribbon.second);
        const wxImage image = items.Image();
        EXPECT_EQ(Of(ImagePixel(image, 5, 3)), Of(activeTop));
        EXPECT_EQ(Of(ImagePixel(image, 0, 0)), Of(*wxBLACK)) << "frame corners stay out";
        EXPECT_EQ(Of(ImagePixel(image, 10, 0)), Of(art->GetColour(44)));
        for (const wxPoint p : {wxPoint(30, 0), wxPoint(35, 3), wxPoint(45, 15), wxPoint(59, 29)})
            EXPECT_EQ(Of(ImagePixel(image, p.x, p.y)), Of(*wxBLACK)) << p.x << "," << p.y;

        // Outside any page the partial page background is plain white.
        Canvas loose(wxSize(20, 20));
        // The frame has no ribbon page among its parents, which is what brings on the fallback.
        art->DrawButtonBarBackground(loose.dc, ribbon.frame, wxRect(0, 0, 20, 20));
        EXPECT_EQ(Of(ImagePixel(loose.Image(), 10, 10)), Of(*wxWHITE));
    });
}

// Paints a little of everything the provider draws without a window of its own.
wxImage PaintSample(wxRibbonArtProvider &art, const SmallRibbon &ribbon)
{
    // The picture is meant to depend on the provider's settings and the ribbon alone, so two
    // providers with equal settings should give equal pixels and the clone test can compare them
    // byte by byte.
    Canvas c(wxSize(420, 160));
    wxDC &dc = c.dc;
    art.DrawTabCtrlBackground(dc, ribbon.bar, wxRect(0, 0, 420, 30));
    wxRibbonPageTabInfo tab;  // the toolkit leaves its flags unset
    tab.page = ribbon.page;
    tab.rect = wxRect(5, 2, 80, 28);
    tab.active = true;
    tab.hovered = tab.highlight = false;
    art.DrawTab(dc, ribbon.bar, tab);
    tab.rect.x = 90;
    tab.active = false;
    tab.hovered = true;
    art.DrawTab(dc, ribbon.bar, tab);
    tab.rect.x = 175;
    tab.hovered = false;
    tab.highlight = true;
    art.DrawTab(dc, ribbon.bar, tab);
    // Drops any clip that DrawTab left on the dc; otherwise the rest of the sample could be cut to
    // the last tab.
    dc.DestroyClippingRegion();
    art.DrawTabSeparator(dc, ribbon.bar, wxRect(260, 2, 6, 28), 0.7);
    art.DrawPageBackground(dc, ribbon.bar, wxRect(0, 30, 420, 130));
    // The low two bits pick the direction and also the place: styles 0, 5, 10 and 3 land at x 300,
    // 325, 350 and 375.
    for (long style : {0L, 1L | 4L, 2L | 8L, 3L})
        art.DrawScrollButton(dc, ribbon.bar, wxRect(300 + 25 * int(style & 3), 5, 20, 20), style);
    wxBitmap icon(32, 32), iconSmall(16, 16);
    const long states[] = {wxRIBBON_BUTTONBAR_BUTTON_LARGE | wxRIBBON_BUTTONBAR_BUTTON_NORMAL_HOVERED,
                           wxRIBBON_BUTTONBAR_BUTTON_LARGE | wxRIBBON_BUTTONBAR_BUTTON_DROPDOWN_ACTIVE,
                           wxRIBBON_BUTTONBAR_BUTTON_MEDIUM | wxRIBBON_BUTTONBAR_BUTTON_NORMAL_HOVERED,
                           wxRIBBON_BUTTONBAR_BUTTON_MEDIUM | wxRIBBON_BUTTONBAR_BUTTON_DISABLED};
    int x = 5;
    for (const long state : states) {
        art.DrawButtonBarButton(dc, ribbon.bar, wxRect(x, 40, 70, 66), wxRIBBON_BUTTON_HYBRID, state,
                                "Dense point cloud", icon, iconSmall);
        x += 75;
    }
    art.DrawToolGroupBackground(dc, ribbon.bar, wxRect(5, 110, 80, 24));
    art.DrawTool(dc, ribbon.bar, wxRect(6, 111, 30, 22), iconSmall, wxRIBBON_BUTTON_HYBRID,
                 wxRIBBON_TOOLBAR_TOOL_FIRST | wxRIBBON_TOOLBAR_TOOL_DROPDOWN_HOVERED);
    art.DrawTool(dc, ribbon.bar, wxRect(36, 111, 30, 22), iconSmall, wxRIBBON_BUTTON_TOGGLE,
                 wxRIBBON_TOOLBAR_TOOL_LAST | wxRIBBON_TOOLBAR_TOOL_TOGGLED);
    art.DrawGalleryBackground(dc, ribbon.gallery, wxRect(100, 110, 120, 45));
    art.DrawPanelBackground(dc, ribbon.panel, wxRect(230, 40, 90, 110));
    art.DrawMinimisedPanel(dc, ribbon.panel, wxRect(330, 40, 80, 110), icon);
    return c.Image();
}

TEST(RibbonArt, CloneDrawsLikeItsOriginal)
{
    ExpectScenarioStep([] {
        auto *art = new wxRibbonVexaArtProvider;
        SmallRibbon ribbon(art);
        // Alters a setting of each kind, scheme, single colour, metric, font and flags, so that a
        // clone which forgot one is caught.
        art->SetColourScheme(wxColour(40, 60, 120), wxColour(120, 40, 20), *wxWHITE);
        art->SetColour(35, wxColour(250, 200, 0));
        art->SetMetric(7, 9);
        art->SetFont(14, wxFont(wxFontInfo(13).Bold()));
        art->SetFlags(art->GetFlags() | wxRIBBON_BAR_SHOW_PAGE_ICONS);
        // Painted before the clone exists, so the clone cannot have influenced it.
        const wxImage original = PaintSample(*art, ribbon);

        std::unique_ptr<wxRibbonArtProvider> clone(art->Clone());
        EXPECT_EQ(clone->GetMetric(7), 9);
        EXPECT_EQ(clone->GetFlags(), art->GetFlags());
        EXPECT_EQ(Snapshot(*clone), Snapshot(*art));
        const wxImage copy = PaintSample(*clone, ribbon);
        // Sizes must agree first, since memcmp reads the length of one image from both.
        ASSERT_EQ(copy.GetSize(), original.GetSize());
        EXPECT_EQ(0, memcmp(copy.GetData(), original.GetData(), size_t(copy.GetWidth()) * copy.GetHeight() * 3));

        // A default provider has to paint something else; otherwise the match above would hold
        // even if the sample ignored the settings.
        wxRibbonVexaArtProvider fresh;
        const wxImage other = PaintSample(fresh, ribbon);
        EXPECT_NE(0, memcmp(other.GetData(), original.GetData(), size_t(copy.GetWidth()) * copy.GetHeight() * 3))
            << "the sample shows the scheme";
    });
}

TEST(RibbonArt, ButtonStatesAndSeparatorCache)
{
    ExpectScenarioStep([] {
        wxRibbonVexaArtProvider art;
        const wxColour hover(0, 120, 0), active(150, 0, 0);
        // Giving the four ids of a state one colour flattens any gradient, so a single pixel tells
        // which state was drawn.
        for (const int id : {17, 18, 19, 20}) art.SetColour(id, hover);
        for (const int id : {22, 23, 24, 25}) art.SetColour(id, active);
        wxBitmap large(32, 32), small(16, 16);
        {
            // A new bitmap's contents are undefined; filling it black makes the icon match an
            // unpainted canvas.
            wxMemoryDC dc(large);
            dc.SetBackground(*wxBLACK_BRUSH);
            dc.Clear();
        }

        // A toggled toggle button looks pressed; pressed again (both active
        // bits) it looks released.
        const long largeClass = wxRIBBON_BUTTONBAR_BUTTON_LARGE;
        const struct {
            wxRibbonButtonKind kind;
            long state;
            wxColour body;
        } table[] = {
            {wxRIBBON_BUTTON_TOGGLE, largeClass | wxRIBBON_BUTTONBAR_BUTTON_TOGGLED, active},
            {wxRIBBON_BUTTON_TOGGLE,
             largeClass | wxRIBBON_BUTTONBAR_BUTTON_TOGGLED | wxRIBBON_BUTTONBAR_BUTTON_NORMAL_HOVERED |
                 wxRIBBON_BUTTONBAR_BUTTON_ACTIVE_MASK,
             hover},
            {wxRIBBON_BUTTON_TOGGLE, largeClass | wxRIBBON_BUTTONBAR_BUTTON_NORMAL_HOVERED, hover},
            {wxRIBBON_BUTTON_NORMAL, largeClass | wxRIBBON_BUTTONBAR_BUTTON_NORMAL_ACTIVE, active},
            {wxRIBBON_BUTTON_NORMAL, largeClass, *wxBLACK},
        };
        for (const auto &t : table) {
            Canvas c(wxSize(80, 80));
            art.DrawButtonBarButton(c.dc, nullptr, wxRect(0, 0, 60, 70), t.kind, t.state, "", large, small);
            // (3, 60) lies inside the outline and below the 32 pixel icon, and the empty label
            // leaves it free of text.
            EXPECT_EQ(Of(ImagePixel(c.Image(), 3, 60)), Of(t.body)) << "state " << t.state;
        }

        // A large hybrid hovered on its lower part: hover colours only below the divider.
        Canvas hybrid(wxSize(80, 80));
        art.DrawButtonBarButton(hybrid.dc, nullptr, wxRect(0, 0, 60, 70), wxRIBBON_BUTTON_HYBRID,
                                largeClass | wxRIBBON_BUTTONBAR_BUTTON_DROPDOWN_HOVERED, "", large, small);
        const wxImage h = hybrid.Image();
        EXPECT_EQ(Of(ImagePixel(h, 30, 20)), Of(*wxBLACK));
        EXPECT_EQ(Of(ImagePixel(h, 10, 36)), Of(art.GetColour(16))) << "the divider at the icon's foot";
        EXPECT_EQ(Of(ImagePixel(h, 30, 50)), Of(hover));

        // A small button: background and outline only.
        Canvas smallButton(wxSize(40, 30));
        // 22 x 20 is the small size expected in the size test. The label and icons passed in must
        // leave no mark, as the sample at (11, 10) in the middle shows.
        art.DrawButtonBarButton(smallButton.dc, nullptr, wxRect(0, 0, 22, 20), wxRIBBON_BUTTON_NORMAL,
                                wxRIBBON_BUTTONBAR_BUTTON_SMALL | wxRIBBON_BUTTONBAR_BUTTON_NORMAL_HOVERED, "Label",
                                large, small);
        const wxImage s = smallButton.Image();
        EXPECT_EQ(Of(ImagePixel(s, 11, 10)), Of(hover));
        EXPECT_EQ(Of(ImagePixel(s, 10, 0)), Of(art.GetColour(16)));
        EXPECT_EQ(Of(ImagePixel(s, 0, 0)), Of(*wxBLACK)) << "cut corner";

        // The separator: nothing at visibility 0, 1.5 drawn as 1, redrawn after
        // the row background changes.
        Canvas sep(wxSize(30, 20));
        art.DrawTabSeparator(sep.dc, nullptr, wxRect(0, 0, 6, 20), 0.0);
        EXPECT_EQ(Of(ImagePixel(sep.Image(), 0, 5)), Of(*wxBLACK));
        art.DrawTabSeparator(sep.dc, nullptr, wxRect(0, 0, 6, 20), 1.5);
        // Asks again at another place with the same full visibility, so a stored bitmap may serve
        // here. Both copies must show colour 48 three pixels in.
        art.DrawTabSeparator(sep.dc, nullptr, wxRect(10, 0, 6, 20), 1.0);
        const wxImage drawn = sep.Image();
        EXPECT_EQ(Of(ImagePixel(drawn, 3, 0)), Of(art.GetColour(48)));
        EXPECT_EQ(Of(ImagePixel(drawn, 13, 0)), Of(art.GetColour(48)));
        EXPECT_EQ(Of(ImagePixel(drawn, 0, 5)), Of(art.GetColour(50)));
        // A stored separator would still carry the old colour 50, so this change has to make the
        // provider discard it.
        art.SetColour(50, wxColour(255, 0, 255));
        art.DrawTabSeparator(sep.dc, nullptr, wxRect(20, 0, 6, 20), 1.0);
        EXPECT_EQ(Of(ImagePixel(sep.Image(), 20, 5)), Of(wxColour(255, 0, 255)));
    });
}

bool Reddish(const wxImage &image, int x, int y)
{
    // Loose limits, because smoothed text blends the red label with what lies behind it.
    return image.GetRed(x, y) > 100 && image.GetGreen(x, y) < 60 && image.GetBlue(x, y) < 60;
}

// Columns holding label pixels, leftmost and rightmost; -1 without any.
std::pair<int, int> LabelColumns(const wxImage &image)
{
    int left = -1, right = -1;
    // Goes column by column, so the first hit is the leftmost and the last one the rightmost.
    for (int x = 0; x < image.GetWidth(); ++x)
        for (int y = 0; y < image.GetHeight(); ++y)
            if (Reddish(image, x, y)) {
                if (left < 0) left = x;
                right = x;
            }
    return {left, right};
}

TEST(RibbonArt, TabsPagesAndScrollButtons)
{
    ExpectScenarioStep([] {
        auto *art = new wxRibbonVexaArtProvider;
        SmallRibbon ribbon(art);
        art->SetFlags(wxRIBBON_BAR_SHOW_PAGE_LABELS);
        // The parts get colours of their own, and the label's is the one that passes Reddish: the
        // next reddest, edge, has red 90 and green 90.
        const wxColour active(0, 0, 200), label(255, 0, 0), top(0, 90, 0), lower(0, 160, 0), edge(90, 90, 0),
            border(0, 200, 200);
        for (int id : {58, 59}) art->SetColour(id, active);
        art->SetColour(45, label);
        for (int id : {83, 84}) art->SetColour(id, top);
        for (int id : {85, 86}) art->SetColour(id, lower);
        art->SetColour(50, edge);
        art->SetColour(82, border);

        // Tabs: nothing at 2 pixels high, background and outline from 3.
        wxRibbonPageTabInfo tab;
        tab.page = ribbon.page;
        tab.active = true;
        tab.hovered = tab.highlight = false;
        // Keeps text off the sampled pixel.
        ribbon.page->SetLabel(wxEmptyString);
        for (const int height : {2, 3}) {
            Canvas c(wxSize(40, 10));
            tab.rect = wxRect(0, 0, 40, height);
            art->DrawTab(c.dc, ribbon.bar, tab);
            EXPECT_EQ(Of(ImagePixel(c.Image(), 20, 2)), Of(height == 2 ? *wxBLACK : active)) << height;
        }

        // A label that fits is centred one pixel right of centre; a longer one
        // starts at the text area's left edge and is clipped to it.
        tab.active = false;
        const struct {
            const char *label;
            int width;
            bool fits;
        } labels[] = {{"DEM", 100, true}, {"Orthophoto mosaic of the block", 40, false}};
        for (const auto &l : labels) {
            ribbon.page->SetLabel(l.label);
            Canvas c(wxSize(l.width + 20, 30));
            // 10 pixels are left free on both sides, so text running out of the tab would be seen.
            tab.rect = wxRect(10, 0, l.width, 30);
            art->DrawTab(c.dc, ribbon.bar, tab);
            c.dc.DestroyClippingRegion();
            const auto [left, right] = LabelColumns(c.Image());
            ASSERT_GE(left, 0) << l.label;
            c.dc.SetFont(art->GetFont(14));
            const int tw = c.dc.GetTextExtent(l.label).x;
            // The text area starts 3 pixels into the tab, at 13, and is 5 narrower than the tab.
            // In the 100 pixel tab a label 31 wide would start at 13 + (95 - 31) / 2 + 1 = 46.
            const int area = l.width - 5;
            const int expected = l.fits ? 13 + (area - tw) / 2 + 1 : 13;
            // Letters need not fill their advance width and smoothing thins their edges, hence 2
            // pixels of slack.
            EXPECT_NEAR(left, expected, 2) << l.label;
            EXPECT_LT(right, 13 + area) << l.label;
        }

        // Page: side and bottom edges in the tab row colour, a top fifth and
        // the rest below, the border line inside the edges.
        Canvas page(wxSize(100, 52));
        // With 52 rows, y 5 is well inside the top fifth and y 30 well below it.
        art->DrawPageBackground(page.dc, ribbon.bar, wxRect(0, 0, 100, 52));
        const wxImage p = page.Image();
        const struct {
            int x, y;
            wxColour colour;
        } pagePixels[] = {{0, 20, edge}, {99, 20, edge}, {50, 51, edge}, {50, 5, top},
                          {50, 30, lower}, {1, 20, border}, {50, 50, border}};
        for (const auto &px : pagePixels)
            EXPECT_EQ(Of(ImagePixel(p, px.x, px.y)), Of(px.colour)) << px.x << "," << px.y;

        // Scroll buttons: the top band is half an up button, a fifth of a left one.
        const struct {
            long style;
            int bandEnd;  // first row below the top band
        } buttons[] = {{wxRIBBON_SCROLL_BTN_UP, 10}, {wxRIBBON_SCROLL_BTN_LEFT, 4}};
        // Samples the rows on either side of the change of band: 20 / 2 = 10 for up and 20 / 5 = 4
        // for left.
        for (const auto &b : buttons) {
            Canvas c(wxSize(20, 20));
            art->DrawScrollButton(c.dc, ribbon.bar, wxRect(0, 0, 20, 20), b.style);
            const wxImage image = c.Image();
            EXPECT_EQ(Of(ImagePixel(image, 3, b.bandEnd - 1)), Of(top)) << b.style;
            EXPECT_EQ(Of(ImagePixel(image, 3, b.bandEnd)), Of(lower)) << b.style;
            EXPECT_EQ(Of(ImagePixel(image, 10, 0)), Of(border)) << b.style;
        }
    });
}

}  // namespace
