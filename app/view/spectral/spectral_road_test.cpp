// The spectral view's road, driven as a user drives it on an open copy of
// block-small's orthophoto project: "Spectral" saves the camera and shows
// the six spectral tools; a layer (gre - red) / (gre + red) made in the pane
// from the orthophoto's channels at 0.2 m is drawn in grey; the palette's
// Range and Magic with the magic stick's clicks (Ctrl adds) mark the mask,
// drawn white over darkened grey; a polygon bounds the mask at the clicks'
// map points; leaving after a resize puts the camera back with its
// projection fitted to the new size. The dialog's threshold held within its
// slider's range.
#include "view/spectral/spectral_road_test.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <osg/Matrixd>
#include <osgViewer/Viewer>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/slider.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <dem.h>
#include <vexa.h>

#include "dialogs/band_maps/ndvi_layer_dialog.h"
#include "dialogs/band_maps/ndvi_layer_res_dialog.h"
#include "dialogs/band_maps/ndvi_panel.h"
#include "dialogs/band_maps/ndvi_source_dialog.h"
#include "frame/view_flags.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/context_menu.h"
#include "testing/gui_harness.h"
#include "testing/main_frame.h"
#include "testing/screen_pixels.h"
#include "view/canvas/model_view.h"
#include "view/manipulators/ortho_manipulator.h"
#include "view/palette/model_tool_panel.h"
#include "view/scene/frame_scene.h"
#include "view/spectral/spectral_dialogs.h"
#include "view/spectral/spectral_image.h"
#include "view/spectral/spectral_scene.h"
#include "view/tools/tool_modes.h"

namespace varelto::gui_test {
namespace {

NdviPanel &Panel() { return *Frame().bandMaps; }
ndvi_t &Workspace() { return Frame().ndvi; }
const ndvi_layer_t &Layer() { return *Workspace().layers[0]; }

// The spectral palette: Rectangle, Polygon, Reset, Magic, Range, Histo.
enum PaletteButton { kRectangle, kPolygon, kReset, kMagic, kRange, kHisto };

// The button number indexes the palette's rectangles directly, so PaletteButton must keep the
// palette's order. The tooltip check after entering the mode confirms that order.
wxPoint PaletteButtonOnScreen(int button)
{
    ModelToolPanel *palette = Frame().toolPanel;
    const wxRect r = palette->Rects()[size_t(button)];
    return palette->ClientToScreen(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
}

// Canvas pixel (x right, y down) to map point and back.
osg::Matrixd WindowMatrix()
{
    // OSG multiplies row vectors from the left, so the matrices stand in the order they apply:
    // world to eye, eye to clip space, clip space to window pixels.
    const osg::Camera *camera = Frame().scene->viewer->getCamera();
    return camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
}
// OSG counts window rows upwards and wx counts them downwards; the conversions below use this
// height to turn y over.
int CanvasHeight() { return static_cast<int>(Frame().scene->viewer->getCamera()->getViewport()->height()); }
osg::Vec3d MapPointOf(double x, double y)
{
    // The window depth of 0 is arbitrary. Callers read x and y, which do not change with depth in
    // an orthographic view from straight above.
    return osg::Vec3d(x, CanvasHeight() - y, 0) * osg::Matrixd::inverse(WindowMatrix());
}
wxPoint ScreenOfMap(double mx, double my)
{
    // The inverse of MapPointOf, rounded to whole pixels, so a round trip can be off by up to half
    // a pixel in x and y.
    const osg::Vec3d w = osg::Vec3d(mx, my, 0) * WindowMatrix();
    return Frame().modelView->ClientToScreen(
        wxPoint(static_cast<int>(std::lround(w.x())), static_cast<int>(std::lround(CanvasHeight() - w.y()))));
}

// The layer's cell under a map point; false outside.
bool CellAt(const osg::Vec3d &at, int *col, int *row)
{
    const ndvi_layer_t &L = Layer();
    // Offsets counted in cells from the layer's origin: a point 0.5 m east of x0 with 0.2 m cells
    // gives 2.5, which is column 2.
    const double fc = (at.x() - L.x0) / L.cell, fr = (at.y() - L.y0) / L.cell;
    // The upper bounds are exclusive, so the truncated numbers are valid indices. The negated form
    // rejects NaN too, and the outputs stay unset when the point is outside.
    if (!(fc >= 0 && fc < L.width && fr >= 0 && fr < L.height)) return false;
    *col = int(fc), *row = int(fr);
    return true;
}

// Row 0 is the southern row. The indices are not checked, so callers must keep them inside the
// layer.
float Value(int col, int row) { return Layer().raster.data[size_t(row) * Layer().width + col]; }
bool Valid(int col, int row) { return !SpectralNoData(Layer(), Value(col, row)); }

// The canvas without the palette over it.
struct CanvasShot {
    ScreenShot shot;
    wxRect rect;
    // Takes canvas pixels and adds the canvas's screen corner for the shot. One channel is enough
    // because the pictures compared are grey, with equal red, green and blue.
    int Grey(int x, int y) const { return shot.At(rect.x + x, rect.y + y).g; }
};
CanvasShot GrabCanvas(const std::string &name)
{
    // The palette lies over the canvas and would be grabbed with it.
    Frame().toolPanel->Hide();
    Frame().RequestRender();
    // Paints what is pending at once; otherwise the grab could still show the earlier picture.
    Frame().modelView->Update();
    const wxRect r = ScreenClientRect(Frame().modelView);
    CanvasShot shot{ScreenShot::Grab(r.x, r.y, r.width, r.height), r};
    shot.shot.Save(name);
    // Later steps click the palette's buttons on screen, so it has to be visible again.
    Frame().toolPanel->Show();
    return shot;
}

// At 100 canvas pixels over smooth cells (the 3 x 3 cells around within
// one grey of the cell's), the grey shown against `expected` of the cell;
// the count within 2 levels.
int SmoothPixelsMatching(const CanvasShot &shot, const std::function<int(int, int)> &expected, int *sampled)
{
    // Works in two passes: it first gathers the pixels that lie over smooth cells, then compares a
    // fixed number of them. Near a sharp edge a small shift in sampling would change the grey, and
    // such pixels would say little about the colours.
    const ndvi_layer_t &L = Layer();
    std::vector<wxPoint> smooth;
    for (int y = 2; y < shot.rect.height - 2; y += 3)
        for (int x = 2; x < shot.rect.width - 2; x += 3) {
            int col = 0, row = 0;
            // Half a pixel is added to test the pixel's centre, the point whose colour the screen
            // shows.
            if (!CellAt(MapPointOf(x + 0.5, y + 0.5), &col, &row)) continue;
            // Leaves out the layer's outermost cells, since the 3 x 3 neighbourhood read below
            // would reach outside the raster.
            if (col < 1 || row < 1 || col >= L.width - 1 || row >= L.height - 1) continue;
            const int g = expected(col, row);
            // A neighbour without data also ends the smooth area, because it is drawn black
            // whatever its stored value.
            bool flat = Valid(col, row);
            for (int dr = -1; dr <= 1 && flat; ++dr)
                for (int dc = -1; dc <= 1 && flat; ++dc)
                    flat = Valid(col + dc, row + dr) && std::abs(expected(col + dc, row + dr) - g) <= 1;
            if (flat) smooth.emplace_back(x, y);
        }
    *sampled = 0;
    // With too few pixels nothing is sampled and both counts are 0. Whether that fails is up to
    // the caller, through the count it wants.
    if (smooth.size() < 100) return 0;
    int close = 0;
    for (size_t k = 0; k < 100; ++k) {
        // Spreads the samples evenly over the list: with 250 smooth pixels, k = 1 takes number 2
        // and k = 99 takes number 247.
        const wxPoint p = smooth[k * smooth.size() / 100];
        int col = 0, row = 0;
        CellAt(MapPointOf(p.x + 0.5, p.y + 0.5), &col, &row);
        ++*sampled;
        // The comparison adds 1 or 0. Two levels leave room for small differences of rendering and
        // filtering.
        close += std::abs(shot.Grey(p.x, p.y) - expected(col, row)) <= 2;
    }
    return close;
}

// The canvas grabbed as `name`; at its smooth pixels the grey against
// `expected`, printed under `what`; every one within 2 levels, and
// `wanted` of them sampled when that is above 0.
void ExpectCanvasGreys(const char *name, const char *what, const std::function<int(int, int)> &expected,
                       int wanted)
{
    const CanvasShot shot = GrabCanvas(name);
    int sampled = 0;
    const int close = SmoothPixelsMatching(shot, expected, &sampled);
    std::printf("%s: %d of %d smooth canvas pixels within 2 greys\n", what, close, sampled);
    // Without this check a canvas with too few smooth pixels would pass, as 0 of 0 samples match.
    if (wanted > 0) EXPECT_EQ(sampled, wanted);
    EXPECT_EQ(close, sampled);
}

// Has no case for cells without data; the smooth-pixel search keeps pixels over valid cells.
int LayerGrey(int col, int row) { return SpectralGrey(Value(col, row), Layer().min, Layer().max); }

int MaskGrey(int col, int row)
{
    // Repeats the factors of FillSpectralMaskImage instead of calling it, so a change of the
    // mask's shades has to be made in both places.
    const int g = LayerGrey(col, row);
    switch (Workspace().mask.data[size_t(row) * Layer().width + col]) {
    case 0:
        return int(g * 0.8);
    case 1:
        return 255;
    case 255:
        return int(g * 0.4);
    default:
        return 0;
    }
}

// The mask a magic-stick click should leave: from the cell (col, row), over
// 8-connected free cells within `tolerance` of its value.
std::vector<uint8_t> Grown(std::vector<uint8_t> mask, int col, int row, float tolerance)
{
    const ndvi_layer_t &L = Layer();
    // Neighbours are compared with this first value and not with the cell they were reached from,
    // so a gentle slope cannot carry the selection further and further from the seed.
    const float seed = Value(col, row);
    // A click on a cell that has no data, is already selected or lies outside the bound changes
    // nothing.
    if (!Valid(col, row) || mask[size_t(row) * L.width + col] != 0) return mask;
    std::vector<std::pair<int, int>> open{{col, row}};
    // A cell is marked when it is put on the list, not when it is taken off, so it enters the list
    // once and the loop ends.
    mask[size_t(row) * L.width + col] = 1;
    while (!open.empty()) {
        // Takes the newest cell first. The order does not affect the result, because acceptance
        // depends on the seed's value and the mark alone.
        const auto [c, r] = open.back();
        open.pop_back();
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
                const int cc = c + dc, rr = r + dr;
                if (cc < 0 || rr < 0 || cc >= L.width || rr >= L.height) continue;
                const size_t at = size_t(rr) * L.width + cc;
                // The limit is strict: with a tolerance of 1, a cell exactly 1 away stays free. A
                // NaN value fails the comparison, and the centre cell is skipped because it is
                // already marked.
                if (mask[at] == 0 && std::fabs(Value(cc, rr) - seed) < tolerance) {
                    mask[at] = 1;
                    open.emplace_back(cc, rr);
                }
            }
    }
    return mask;
}

std::vector<uint8_t> MaskNow()
{
    const ndvi_t &ws = Workspace();
    // No mask gives an empty vector. Otherwise the marks are copied, so a stored result does not
    // change when a later step edits the workspace.
    if (!ws.mask.data) return {};
    return std::vector<uint8_t>(ws.mask.data, ws.mask.data + size_t(ws.mask.width) * ws.mask.height);
}

// The mask with its selection dropped (the bound's marks kept).
std::vector<uint8_t> Unselected(std::vector<uint8_t> mask)
{
    // Gives the state that a click without Ctrl starts from, since such a click replaces the
    // selection but keeps the bound.
    std::replace(mask.begin(), mask.end(), uint8_t(1), uint8_t(0));
    return mask;
}

std::vector<bool> Selected(const std::vector<uint8_t> &mask)
{
    // Reduces the marks to selected or not, so a comparison ignores whether the other cells are
    // free or outside the bound.
    std::vector<bool> s(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) s[i] = mask[i] == 1;
    return s;
}

// Zooms in at the middle of the layer's valid cells until a canvas pixel
// shows at most about half a cell (one wheel notch a call).
bool ZoomedIn()
{
    // Before the map camera is in place the cast fails and the answer is false, so the waiting
    // step goes on asking.
    const auto *ortho = dynamic_cast<const OrthoManipulator *>(Frame().scene->viewer->getCameraManipulator());
    if (!ortho) return false;
    // With 0.2 m cells this is reached once twice the scale is at most 0.1 m. A cell then covers
    // several pixels, which the smooth-pixel search needs.
    if (2 * ortho->Scale() <= 0.5 * Layer().cell) return true;
    // The wheel turns where the pointer is, so a step before this one must have moved it over the
    // layer's valid cells.
    WheelNotch(true);
    return false;
}

// A canvas pixel (integer position, as the view's clicks take it) over a
// valid cell with `wanted` true of its value, near the canvas's middle.
bool PixelOverCell(const std::function<bool(float)> &wanted, wxPoint *pixel)
{
    const wxSize size = Frame().modelView->GetClientSize();
    // Walks outwards along the middle row, right and left in turn: on a canvas 800 wide it tries x
    // = 400, 402, 398, 404 and so on. The first match is the one nearest the middle.
    for (int d = 0; d < size.x / 2; d += 2)
        for (int sign : {1, -1}) {
            const int x = size.x / 2 + sign * d, y = size.y / 2;
            int c = 0, r = 0;
            // No half pixel is added here: the click is sent at this whole position, and the cell
            // tested must be the cell clicked.
            if (CellAt(MapPointOf(x, y), &c, &r) && Valid(c, r) && wanted(Value(c, r))) {
                *pixel = wxPoint(x, y);
                return true;
            }
        }
    return false;
}

long Count(const std::vector<uint8_t> &mask, uint8_t mark) { return std::count(mask.begin(), mask.end(), mark); }


// Queues the steps that open a palette dialog and wait until it is visible. The dialog is still
// open afterwards, so the caller must queue its confirmation and then WaitModalReturned.
template <class Dialog>
StepRunner &OpenFromPalette(StepRunner &steps, const std::string &name, int button)
{
    auto seen = std::make_shared<bool>(false);
    return steps.Do("before " + name, [seen] { *seen = false; })
        .OpenModal(name, [button] { Click(PaletteButtonOnScreen(button)); })
        .WaitFor(name + " shown", [] { return FindShown<Dialog>() != nullptr; });
}

// Source Add: band and channel chosen, the project chosen with "...".
void AddSource(StepRunner &steps, DialogAnswers &answers, int band, int channel, const std::string &project)
{
    // Two modal dialogs are nested here. The first WaitModalReturned belongs to the file choice,
    // the second to the source dialog that opened it. The steps run later and hold `answers` by
    // reference, so it has to outlive them.
    OpenDialogBy<NdviSourceDialog>(steps, "source Add", [] { return Panel().addSourceButton; })
        .Pause(300)
        .Do("band and channel",
            [band, channel, project, &answers] {
                NdviSourceDialog *d = FindShown<NdviSourceDialog>();
                d->bandChoice->SetSelection(band);
                d->channelChoice->SetSelection(channel);
                // The answer has to be ready before the browse button is clicked, because the file
                // choice takes it while that click is being handled.
                answers.AnswerFile(wxString::FromUTF8(project));
            })
        .OpenModal("browse", [] { Click(ScreenCentre(FindShown<NdviSourceDialog>()->FindWindow("ID_BUTTON1"))); })
        .WaitFor("path chosen",
                 [project] { return FindShown<NdviSourceDialog>()->pathField->GetValue() == wxString::FromUTF8(project); })
        .WaitModalReturned()
        .Do("confirm source", [] { ClickOk<NdviSourceDialog>(); })
        .WaitModalReturned();
}

// Carries measurements from one step to later ones: the camera before the mode, the last mask to
// compare with, the magic stick's seed and the polygon's clicks.
struct Road {
    osg::Matrixd projection, view, manipulator;
    double width = 0, height = 0;
    std::vector<uint8_t> mask;
    osg::Vec3d seed;
    wxPoint seedPixel;
    std::vector<osg::Vec3d> clicks;
};

}  // namespace

// Queues the road and drives nothing itself. The code inside the lambdas runs when the steps are
// played, in the order queued, and most stages need the state left by the one before: sources
// before the formula, a generated layer before the mask, a mask before the bound.
void AddSpectralRoad(StepRunner &steps, DialogAnswers &answers, const std::shared_ptr<MenuLog> &menus,
                     const std::string &bands)
{
    // Shared by the lambdas, which run after this function has returned and its locals are gone.
    auto road = std::make_shared<Road>();
    // The view before: the 3D camera as the user left it.
    steps.Do("Spectral", [road] {
             // Recorded before the button is pressed, because entering the mode changes the
             // camera. The last part of the road compares against these values.
             const osg::Camera *camera = Frame().scene->viewer->getCamera();
             road->projection = camera->getProjectionMatrix();
             road->view = camera->getViewMatrix();
             road->manipulator = Frame().scene->viewer->getCameraManipulator()->getMatrix();
             road->width = camera->getViewport()->width();
             road->height = camera->getViewport()->height();
             PressRibbonButton(kCmdSpectral);
         })
        .WaitFor("multispectral pane", [] { return spectralMode && Panel().IsShownOnScreen(); })
        .Pause(300)
        .Do("the view saved, six spectral tools", [] {
            ASSERT_NE(Frame().spectralSavedView, nullptr);
            const std::vector<ModelToolPanel::ToolButton> &b = Frame().toolPanel->Buttons();
            // Stops the step before the loop reads buttons that might not be there.
            ASSERT_EQ(b.size(), 6u);
            const char *tips[] = {"Rectangle", "Polygon", "Reset", "Magic", "Range", "Histo"};
            for (int i = 0; i < 6; ++i) EXPECT_EQ(b[size_t(i)].tooltip, tips[i]) << i;
            Frame().Update();
            ScreenShot::Grab().Save("spectral_entered");
        });
    // Both sources must exist before the layer is added, since the formula refers to them by name.
    AddSource(steps, answers, 0, 0, bands);  // red: channel 0
    AddSource(steps, answers, 1, 1, bands);  // gre: channel 1

    OpenDialogBy<NdviLayerDialog>(steps, "layer Add", [] { return Panel().addLayerButton; })
        .Pause(300)
        .Do("type the formula", [] { TypeInto(FindShown<NdviLayerDialog>()->formulaField, "(gre-red)/(gre+red)"); })
        .WaitFor("formula typed",
                 [] { return FindShown<NdviLayerDialog>()->formulaField->GetValue() == "(gre-red)/(gre+red)"; })
        .Do("confirm the layer", [] { ClickOk<NdviLayerDialog>(); })
        .WaitModalReturned()
        .WaitFor("one layer", [] { return Workspace().nlayer == 1; });
    // The layer has its formula but no raster yet. The resolution typed here becomes the cell size
    // that the zoom and the cell lookups work with.
    OpenDialogBy<NdviLayerResDialog>(steps, "Generate", [] { return Panel().generateButton; })
        .Pause(300)
        .Do("type 0.2 m", [] { TypeInto(FindShown<NdviLayerResDialog>()->resolutionField, "0.2"); })
        .WaitFor("0.2 typed", [] { return FindShown<NdviLayerResDialog>()->resolutionField->GetValue() == "0.2"; })
        .Do("generate", [] { ClickOk<NdviLayerResDialog>(); })
        .WaitModalReturned()
        .WaitFor("layer 20 drawn", [] {
            return Frame().ndviCurrentLayer == 0 && Frame().scene->layerGroups[20]->getNumChildren() == 1;
        })
        .Do("pointer over the valid cells", [] {
            // Averages the positions of the valid cells, looking at one in eight along both axes,
            // which is enough to aim the pointer for zooming.
            const ndvi_layer_t &L = Layer();
            double sx = 0, sy = 0;
            long n = 0;
            for (int r = 0; r < L.height; r += 8)
                for (int c = 0; c < L.width; c += 8)
                    if (Valid(c, r)) sx += c, sy += r, ++n;
            // The sums are divided by n next, so a layer without valid cells has to stop here.
            ASSERT_GT(n, 0);
            // The half turns a cell index into the cell's centre: a mean column of 100 with 0.2 m
            // cells lies 20.1 m east of x0.
            MouseMove(ScreenOfMap(L.x0 + (sx / n + 0.5) * L.cell, L.y0 + (sy / n + 0.5) * L.cell));
        })
        .WaitFor("zoomed in", ZoomedIn, 60)
        .Pause(500)
        .Do("the layer in grey", [] {
            const ndvi_layer_t &L = Layer();
            std::printf("layer: %d x %d cells of %.3f m, values %.4f..%.4f\n", L.width, L.height, L.cell,
                        L.min, L.max);
            // With equal bounds the whole layer would be drawn at grey 128, and the comparison
            // below would say nothing about the scaling.
            ASSERT_GT(L.max, L.min);
            ExpectCanvasGreys("spectral_layer", "layer", LayerGrey, 100);
        });

    // Range 0.1 .. 0.3.
    OpenFromPalette<SpectralRangeDialog>(steps, "Range", kRange)
        .Pause(300)
        .Do("shown values", [] {
            // The first opening shows the starting values; the dialog opened later must show the
            // range typed here.
            SpectralRangeDialog *d = FindShown<SpectralRangeDialog>();
            EXPECT_EQ(d->minField->GetValue(), "0.00");
            EXPECT_EQ(d->maxField->GetValue(), "255.00");
            TypeInto(d->minField, "0.1");
        })
        .Do("type max", [] { TypeInto(FindShown<SpectralRangeDialog>()->maxField, "0.3"); })
        .WaitFor("typed", [] { return FindShown<SpectralRangeDialog>()->maxField->GetValue() == "0.3"; })
        .Do("Range OK", [] {
            // Paints the typed numbers before the screen is grabbed.
            FindShown<SpectralRangeDialog>()->Update();
            ScreenShot::Grab().Save("spectral_range_dialog");
            ClickOk<SpectralRangeDialog>();
        })
        .WaitModalReturned()
        .Pause(500)
        .Do("cells in the range white, others darkened", [road] {
            const std::vector<uint8_t> mask = MaskNow();
            // Compares addresses: the mask must belong to this very layer, which also lets the
            // loop index it with the layer's width.
            ASSERT_EQ(Workspace().mask_layer, &Layer());
            long inRange = 0, wrong = 0;
            for (int r = 0; r < Layer().height; ++r)
                for (int c = 0; c < Layer().width; ++c) {
                    const float v = Value(c, r);
                    // Both ends belong to the range, so a cell of exactly 0.1f or 0.3f must be
                    // selected.
                    const bool in = Valid(c, r) && v >= 0.1f && v <= 0.3f;
                    inRange += in;
                    // Counts errors in both directions, cells missed and cells selected wrongly.
                    wrong += in != (mask[size_t(r) * Layer().width + c] == 1);
                }
            std::printf("range: %ld cells of 0.1..0.3 selected\n", inRange);
            // An empty selection would agree with an empty range and prove nothing.
            EXPECT_GT(inRange, 0);
            EXPECT_EQ(wrong, 0);
            road->mask = mask;
            ExpectCanvasGreys("spectral_range_mask", "mask", MaskGrey, 100);
        });

    // Magic: 300 held at the slider's maximum, ceil(max - min); then 1.
    OpenFromPalette<SpectralMagicDialog>(steps, "Magic", kMagic)
        .Pause(300)
        .Do("type 300", [] { TypeInto(FindShown<SpectralMagicDialog>()->field, "300"); })
        .Pause(300)
        .Do("slider at its maximum", [] {
            SpectralMagicDialog *d = FindShown<SpectralMagicDialog>();
            // A layer from -0.25 to 0.6 spans 0.85, which gives a maximum of 1. The formula stays
            // within -1..1 for channels that are not negative, so the maximum is at most 2 and the
            // typed 300 lies far above it.
            const int top = int(std::ceil(double(Layer().max) - Layer().min));
            EXPECT_EQ(d->slider->GetMax(), top);
            EXPECT_EQ(d->slider->GetValue(), top);
            // The field must follow the clamp, or it would show a number that is not the one in
            // force.
            EXPECT_EQ(d->field->GetValue(), wxString::Format("%d", top));
            d->Update();
            ScreenShot::Grab().Save("spectral_magic_dialog");
            // 1 is a valid position for this layer: its maximum is above its minimum, so the
            // rounded-up span is at least 1.
            TypeInto(d->field, "1");
        })
        .WaitFor("slider at 1", [] { return FindShown<SpectralMagicDialog>()->slider->GetValue() == 1; })
        .Do("Magic OK", [] { ClickOk<SpectralMagicDialog>(); })
        .WaitModalReturned()
        .Do("magic stick mode", [road] {
            // An exact comparison is fine here, as 1 has an exact float value.
            EXPECT_EQ(Frame().spectralTools.magicThreshold, 1.0f);
            EXPECT_EQ(Frame().modelView->toolMode, kToolMagicStick);
            // A valid cell outside the range near the canvas centre.
            ASSERT_TRUE(PixelOverCell([](float v) { return v < 0.05f || v > 0.35f; }, &road->seedPixel));
            // The map point identifies the cell when the result is checked; the pixel is kept as
            // well, because the Ctrl click goes to the same place.
            road->seed = MapPointOf(road->seedPixel.x, road->seedPixel.y);
            Click(Frame().modelView->ClientToScreen(road->seedPixel));
        })
        .WaitFor("back in mode 0", [] { return Frame().modelView->toolMode == kToolNone; })
        .Pause(300)
        .Do("a new selection grown from the cell", [road] {
            const std::vector<uint8_t> mask = MaskNow();
            int c = 0, r = 0;
            ASSERT_TRUE(CellAt(road->seed, &c, &r));
            // Clearing the selection from the result gives the mask that the click started from;
            // growing it again from the same cell must then give the result. Cells of the earlier
            // range stay selected only if the growth reaches them.
            const std::vector<uint8_t> want = Grown(Unselected(mask), c, r, 1.0f);
            std::printf("magic stick: %ld cells grown\n", Count(mask, 1));
            EXPECT_EQ(mask, want);
            GrabCanvas("spectral_magic_new");
        });

    // The range again, then a Ctrl click adds to it.
    OpenFromPalette<SpectralRangeDialog>(steps, "Range again", kRange)
        .Pause(300)
        .Do("the range kept", [] {
            SpectralRangeDialog *d = FindShown<SpectralRangeDialog>();
            // The dialog shows two decimals, so the typed 0.1 comes back as 0.10.
            EXPECT_EQ(d->minField->GetValue(), "0.10");
            EXPECT_EQ(d->maxField->GetValue(), "0.30");
            ClickOk<SpectralRangeDialog>();
        })
        .WaitModalReturned()
        .Do("the range's cells again", [road] {
            // Only the selected cells are compared, whatever marks the others carry.
            EXPECT_EQ(Selected(MaskNow()), Selected(road->mask));
            // The whole mask is stored again as the exact starting point for the Ctrl click, since
            // the comparison above looked at the selection alone.
            road->mask = MaskNow();
        });
    // The tool went back to mode 0 after its first click, so it has to be chosen again for the
    // second.
    OpenFromPalette<SpectralMagicDialog>(steps, "Magic again", kMagic)
        .Pause(300)
        .Do("Magic OK at 1", [] {
            // The threshold confirmed earlier is offered again, so OK is enough.
            EXPECT_EQ(FindShown<SpectralMagicDialog>()->slider->GetValue(), 1);
            ClickOk<SpectralMagicDialog>();
        })
        .WaitModalReturned()
        .Do("Ctrl click", [road] {
            ASSERT_EQ(Frame().modelView->toolMode, kToolMagicStick);
            wxUIActionSimulator keys;
            keys.KeyDown(WXK_CONTROL);
            // Lets the application handle the key press before the click arrives; otherwise the
            // click could be taken as one without Ctrl.
            Pump(100);
            Click(Frame().modelView->ClientToScreen(road->seedPixel));
            Pump(100);
            // Released after the click has been handled. A key left down would turn the clicks of
            // the following steps into Ctrl clicks.
            keys.KeyUp(WXK_CONTROL);
        })
        .WaitFor("mode 0 again", [] { return Frame().modelView->toolMode == kToolNone; })
        .Pause(300)
        .Do("added to the range's cells", [road] {
            int c = 0, r = 0;
            ASSERT_TRUE(CellAt(road->seed, &c, &r));
            // Grown from the mask as it stood, with nothing cleared. Cells already selected count
            // as walls, because the growth enters free cells alone; the seed was picked outside
            // the range, so it is free.
            const std::vector<uint8_t> want = Grown(road->mask, c, r, 1.0f);
            const std::vector<uint8_t> mask = MaskNow();
            std::printf("Ctrl click: %ld cells selected, %ld of them the range's\n", Count(mask, 1),
                        Count(road->mask, 1));
            // Rules out a click that did nothing, which would leave both counts equal.
            EXPECT_GT(Count(mask, 1), Count(road->mask, 1));
            EXPECT_EQ(mask, want);
            GrabCanvas("spectral_magic_added");
        });

    // A polygon of four clicks bounds the mask.
    steps.Do("Polygon", [] { Click(PaletteButtonOnScreen(kPolygon)); })
        .WaitFor("mode 3", [] { return Frame().modelView->toolMode == kToolPolygon; });
    for (int k = 0; k < 4; ++k) {
        steps.Do("vertex " + std::to_string(k), [road, k] {
                 const wxSize size = Frame().modelView->GetClientSize();
                 // The corners go round from top left over top right and bottom right to bottom
                 // left, as y grows downwards. On a canvas of 1000 x 500 they lie 200 pixels
                 // beside and 100 above or below the middle.
                 const int dx[4] = {-1, 1, 1, -1}, dy[4] = {-1, -1, 1, 1};
                 const int x = size.x / 2 + dx[k] * size.x / 5, y = size.y / 2 + dy[k] * size.y / 5;
                 // Taken before the click, with the camera the click will meet, for the later
                 // comparison with the bound.
                 road->clicks.push_back(MapPointOf(x, y));
                 Click(Frame().modelView->ClientToScreen(wxPoint(x, y)));
             })
            .WaitFor("vertex " + std::to_string(k) + " placed",
                     [k] { return Frame().modelView->toolVertices.size() == size_t(k + 1); });
    }
    // The menu is opened at the middle of the canvas, which lies inside the four corners. The
    // label passes through the translation because the menu's own text may be translated.
    ChooseFromContextMenu(steps, menus, [] { return ScreenCentre(Frame().modelView); }, _("Finish"))
        .WaitModalReturned()
        .WaitModalReturned()
        .WaitFor("bound set", [] { return Workspace().bound.ncontour == 1; })
        .Pause(300)
        .Do("the bound at the clicks' map points", [road] {
            const clip_contour_t &contour = Workspace().bound.contours[0];
            // Four points mean that the first one is not repeated at the end. The check also
            // protects the reads below, which take x and y from alternating places: point 2 is at
            // 4 and 5.
            ASSERT_EQ(contour.npoint, 4);
            double worst = 0;
            for (int k = 0; k < 4; ++k)
                worst = std::max({worst, std::abs(contour.points[2 * k] - road->clicks[size_t(k)].x()),
                                  std::abs(contour.points[2 * k + 1] - road->clicks[size_t(k)].y())});
            std::printf("polygon: bound within %.2e m of the clicks' map points\n", worst);
            EXPECT_LT(worst, 1e-6);
            // Some cells must lie outside the polygon, or the bound would not have reached the
            // mask.
            EXPECT_GT(Count(MaskNow(), 255), 0);
            EXPECT_EQ(Frame().modelView->toolMode, kToolSelect);
            // Passing 0 leaves the number of samples open; those that are taken still have to
            // match.
            ExpectCanvasGreys("spectral_polygon_bound", "bound mask", MaskGrey, 0);
        });

    // A resize, then out: the camera of before on the new size.
    steps.Do("resize", [] { ResizeWindowBy(&Frame(), -120, -80); })
        .Pause(800)
        .Do("Spectral again", [] { PressRibbonButton(kCmdSpectral); })
        .WaitFor("mode left", [] { return !spectralMode; })
        .Pause(500)
        .Do("the camera back, rescaled", [road] {
            const osg::Camera *camera = Frame().scene->viewer->getCamera();
            const wxSize size = Frame().modelView->GetClientSize();
            // Confirms that the window really changed its width, without which the rescaling would
            // not be put to the test.
            EXPECT_NE(size.x, int(road->width));
            // Built from the values recorded at the start, because the frame's own saved view is
            // gone once the mode is left.
            SavedViewState saved;
            saved.projectionMatrix = road->projection;
            saved.viewportWidth = road->width;
            saved.viewportHeight = road->height;
            const osg::Matrixd want = RescaledProjection(saved, size.x, size.y);
            const osg::Matrixd &got = camera->getProjectionMatrix();
            // The frames drawn since fit the near and far planes to
            // the scene: the terms of x and y are compared.
            double worst = 0;
            // Pairs of row and column. With row vectors, columns 0 and 1 produce x and y, while
            // the near and far planes act on column 2, which is left out.
            for (const auto &[i, j] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 0}, std::pair{1, 1},
                                       std::pair{2, 0}, std::pair{2, 1}, std::pair{3, 0}, std::pair{3, 1}})
                worst = std::max(worst, std::abs(got(i, j) - want(i, j)));
            std::printf("projection within %.2e of the saved one rescaled to %d x %d (was %.0f x %.0f)\n",
                        worst, size.x, size.y, road->width, road->height);
            EXPECT_LT(worst, 1e-12);
            // The view and the manipulator do not depend on the window's size, so they must come
            // back exactly, without a tolerance.
            EXPECT_TRUE(camera->getViewMatrix() == road->view);
            EXPECT_TRUE(Frame().scene->viewer->getCameraManipulator()->getMatrix() == road->manipulator);
            // A cleared pointer shows that the saved camera was used up, so entering the mode
            // again would save a new one.
            EXPECT_EQ(Frame().spectralSavedView, nullptr);
            EXPECT_EQ(Frame().toolPanel->Buttons().front().tooltip, "Select");
            Frame().Update();
            ScreenShot::Grab().Save("spectral_left");
        });

    // The dialog on its own: the slider's range 0..255 holds the number.
    steps.OpenModal("magic dialog", [] {
             // ShowModal blocks until the closing step at the end of the road, so the dialog on
             // the stack lives as long as the steps between need it.
             SpectralMagicDialog d(&Frame());
             d.ShowModal();
         })
        .WaitFor("dialog shown", [] { return FindShown<SpectralMagicDialog>() != nullptr; })
        .Pause(300)
        .Do("type 300", [] { TypeInto(FindShown<SpectralMagicDialog>()->field, "300"); })
        .WaitFor("300 held at 255", [] {
            // Waits for both controls, as the field is rewritten after the slider has been
            // clamped.
            SpectralMagicDialog *d = FindShown<SpectralMagicDialog>();
            return d->slider->GetValue() == 255 && d->field->GetValue() == "255";
        })
        .Do("type -5", [] { TypeInto(FindShown<SpectralMagicDialog>()->field, "-5"); })
        .WaitFor("negative held at 0", [] {
            // The slider stood at 255 from the step before, so reading 0 shows that the lower end
            // is held as well.
            SpectralMagicDialog *d = FindShown<SpectralMagicDialog>();
            return d->slider->GetValue() == 0 && d->field->GetValue() == "0";
        })
        .Do("close", [] { Click(ScreenCentre(FindShown<SpectralMagicDialog>()->FindWindow(wxID_CANCEL))); })
        .WaitModalReturned();
}

}  // namespace varelto::gui_test
