// Export DOM, Elevation and the DOM edit driven as a user drives them, on a
// copy of block-small's orthophoto chain project opened with "Open"; what
// they write is compared with the products library's own run on another
// copy and read back with GDAL. The same program start then takes the
// spectral view's road (view/spectral/spectral_road_test.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <osg/Matrixd>
#include <osgDB/DatabasePager>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/scrolwin.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "chain.h"
#include "commands/export_menu.h"
#include "dialogs/dom_edit_dialog.h"
#include "dialogs/dom_export_dialog.h"
#include "dialogs/elevation_point_dialog.h"
#include "dialogs/elevation_request.h"
#include "frame/frame_services.h"
#include "frame/view_flags.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "testing/click_until.h"
#include "testing/chain_session.h"
#include "testing/context_menu.h"
#include "testing/rekeyed_project.h"
#include "testing/scene_steps.h"
#include "testing/orientation_judges.h"
#include "testing/ortho_step_project.h"
#include "testing/stored_products.h"
#include "view/canvas/model_view.h"
#include "view/scene/frame_scene.h"
#include "view/spectral/spectral_road_test.h"
#include "view/tools/tool_modes.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;
namespace judge = varelto::dem::test;

// Reads in binary mode, so the comparison is byte for byte. A missing file gives an empty string,
// the same as an empty file, so callers check for emptiness before they compare two results.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Even-odd test of a point against a contour.
bool Inside(const std::vector<GroundPoint> &c, double x, double y)
{
    // Counts the edges crossed by a ray from the point towards larger x. In a square from 0 to 10
    // the point (5, 5) crosses the edge at x = 10 but not the one at x = 0: one toggle, so inside.
    bool in = false;
    // j starts at the last point, so the closing edge is tested as well. The strict comparison on
    // both ends counts a vertex at the ray's height for one side only and passes over horizontal
    // edges, so the division by their height difference never sees zero.
    for (size_t i = 0, j = c.size() - 1; i < c.size(); j = i++)
        if ((c[i].y > y) != (c[j].y > y) && x < (c[j].x - c[i].x) * (y - c[i].y) / (c[j].y - c[i].y) + c[i].x)
            in = !in;
    return in;
}

// Opens a modal dialog through an action and waits until it shows.
template <class Dialog>
StepRunner &OpenDialog(StepRunner &steps, const std::string &name, StepRunner::Action action)
{
    // The action stays inside the dialog's modal loop until the dialog ends, so callers close the
    // dialog first and then add a WaitModalReturned.
    return steps.OpenModal(name, std::move(action)).WaitFor(name + " shown", [] {
        return FindShown<Dialog>() != nullptr;
    });
}

// A button of the shown dialog of type Dialog that ends it: clicked again
// until the dialog has gone.
template <class Dialog>
StepRunner &ClickClosing(StepRunner &steps, const std::string &name, std::function<wxWindow *(Dialog *)> button)
{
    // The end is judged by the dialog's absence, not by the click having been sent, so a click
    // that had no effect is made again.
    return ClickWindowUntil(
        steps, name,
        [button]() -> wxWindow * {
            // Looked up again at each try: a pointer kept from an earlier try could belong to a
            // dialog that has ended since. Null tells the caller there is nothing to click.
            Dialog *d = FindShown<Dialog>();
            return d ? button(d) : nullptr;
        },
        [] { return FindShown<Dialog>() == nullptr; });
}

// Clicks a window of the shown dialog.
void ClickIn(wxWindow *w)
{
    // A fatal assertion returns from this function alone. A null window is therefore recorded as a
    // failure and not clicked, while the calling step goes on.
    ASSERT_NE(w, nullptr);
    Click(ScreenCentre(w));
}

// The key the project is written under, so that the sqlite3 shell reads what
// the program stores.
constexpr const char *kProjectKey = "region-commands-test";

// Asks the sqlite3 shell and not the running program, so the answer is what is in the file. The
// columns come back joined by bars, for example 0|10.0004|2.0.
std::string StoredElevationSettings(const std::string &project)
{
    return varelto::test::sqlite3_cipher_value(project, kProjectKey,
                                               "select data_source, common_dist, feature_dist from elecfg;");
}

FrameScene &Scene() { return *Frame().scene; }
ModelView &View() { return *Frame().modelView; }

// View x projection x window matrix of the main camera as it is now.
osg::Matrixd WindowMatrix()
{
    // OSG multiplies row vectors from the left, so the transform applied first stands first. The
    // inverse takes a window point with a depth from 0 (near plane) to 1 (far plane) back to the
    // map.
    const osg::Camera *camera = Scene().viewer->getCamera();
    return camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
}

// The canvas point (y down) as the view's window point (y up).
osg::Vec2d WindowPoint(const wxPoint &canvas)
{
    // On a canvas 800 pixels high, y = 200 from the top becomes 600 from the bottom.
    return osg::Vec2d(canvas.x, View().GetClientSize().y - canvas.y);
}


// Mode 13 from the dialog's Select, four clicks at canvas fractions,
// "Finish" from the context menu: the dialog comes back from the event queue;
// two WaitModalReturned follow once it is closed.
// `clicked` gets the window points.
StepRunner &DrawElevationRegion(StepRunner &steps, const std::shared_ptr<MenuLog> &menus,
                                const std::shared_ptr<std::vector<osg::Vec2d>> &clicked)
{
    // The tool mode is set after the dialog has closed on Select; clicks made before that would
    // not become vertices of the region.
    steps.WaitFor("mode 13", [] { return View().toolMode == kToolElevation; })
        .Do("four clicks", [clicked] {
            // The same vector serves the drawing in the 2D view and later the one in 3D, so the
            // points of the earlier drawing have to go.
            clicked->clear();
            // Fractions keep the shape inside the canvas whatever its size. On 1000 x 800 the
            // first click falls at (420, 352), which is window point (420, 448).
            const wxSize size = View().GetClientSize();
            for (const auto &[fx, fy] : {std::pair{0.42, 0.44}, std::pair{0.58, 0.46}, std::pair{0.56, 0.6},
                                         std::pair{0.44, 0.57}}) {
                // Rounded to whole pixels once, and the same point is both clicked and recorded.
                // Recording the unrounded fraction would put the expected map point up to a pixel
                // away.
                const wxPoint at(static_cast<int>(fx * size.x), static_cast<int>(fy * size.y));
                Click(View().ClientToScreen(at));
                clicked->push_back(WindowPoint(at));
            }
        })
        .WaitFor("four vertices", [] { return View().toolVertices.size() == 4; });
    // The dialog may open inside the menu's actions: they return once it
    // has closed (the caller's two WaitModalReturned).
    return ChooseFromContextMenu(steps, menus, [] { return ScreenCentre(&View()); }, _("Finish"))
        .WaitFor("the dialog again", [] { return FindShown<ElevationPointDialog>() != nullptr; })
        .Pause(500);
}

// The request's one contour as map points.
std::vector<osg::Vec2d> RequestRegion()
{
    // Stays empty when there is no request or when it has any number of contours but one, so the
    // callers' check against the number of clicks fails instead of reading a wrong contour.
    std::vector<osg::Vec2d> points;
    const elevation_point_t *r = MainElevationRequest();
    if (!r || r->scope.ncontour != 1) return points;
    const clip_contour_t &c = r->scope.contours[0];
    // The contour stores its coordinates as x, y pairs in one array, so point k starts at index 2
    // * k.
    for (int k = 0; k < c.npoint; ++k) points.emplace_back(c.points[2 * k], c.points[2 * k + 1]);
    return points;
}

// One screen pixel per orthophoto pixel or finer: wheel notches towards the
// map's detail, about the view's centre.
void ZoomToPixels(double cell)
{
    // The length on the ground of a step of one window pixel, both ends taken on the near plane.
    // It is measured afresh at each call because every wheel notch changes the matrices.
    const auto groundPerPixel = [] {
        const osg::Matrixd back = osg::Matrixd::inverse(WindowMatrix());
        return ((osg::Vec3d(1, 0, 0) * back) - (osg::Vec3d(0, 0, 0) * back)).length();
    };
    MouseMove(ScreenCentre(&View()));
    // The direction that zooms in is found by trying. If a notch made the pixel cover more ground
    // than before, the next one turns the other way.
    bool away = true;
    // Ends as soon as a pixel covers no more than one orthophoto cell, and after 40 notches at the
    // latest. Reaching that limit is not reported as a failure here.
    for (int k = 0; k < 40 && groundPerPixel() > cell; ++k) {
        const double before = groundPerPixel();
        WheelNotch(away);
        // The notch has to be handled by the event loop before the scale is read again, otherwise
        // the same scale would be measured twice and the direction would not be judged.
        Pump(150);
        Frame().RequestRender();
        if (groundPerPixel() > before) away = !away;
    }
}

// After Apply: the re-read tiles paged in. At 100 pixels of the canvas inside
// the edited rectangle where the edited orthophoto is smooth (every sample of
// the pixel's 3 x 3 neighbourhood within 5 of its own), those the edit
// changed most, the screenshot equals the edited tile as the products library
// reads it within 3; a fifth of them at least must have changed, or an old
// tile on the screen would pass.
void ShowEditedTiles(StepRunner &steps, const std::string &project,
                     const std::shared_ptr<std::vector<uint8_t>> &original,
                     const std::shared_ptr<std::vector<osg::Vec2d>> &corners)
{
    // Adds its steps behind the edit. The pager must be idle first, since until then the canvas
    // may still show tiles from before the edit.
    steps
        .WaitFor("pager idle after the edit", [] { return MainPagerIdle(); }, 120)
        .Pause(500)
        .Do("the screen against the edited tiles", [project, original, corners] {
            // The screen first: reading the tiles shows a progress box.
            const wxRect rect = ScreenClientRect(&View());
            const ScreenShot shot = ScreenShot::Grab(rect.x, rect.y, rect.width, rect.height);
            ASSERT_TRUE(shot.ok());
            shot.Save("dom_edit_reimported");
            double cell = 0;
            const std::vector<uint8_t> edited = StoredOrtho(project, &cell);
            // Both byte arrays are addressed with the same offsets below, so they must have the
            // same layout; a different size would make those reads run wrong.
            ASSERT_EQ(edited.size(), original->size());
            const dom_t &dom = *MainProductRecords().dom;
            const osg::Matrixd back = osg::Matrixd::inverse(WindowMatrix());
            const int h = View().GetClientSize().y;
            // The bounds start inverted, so the first corner replaces all four of them.
            double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
            for (const osg::Vec2d &c : *corners)
                x0 = std::min(x0, c.x()), x1 = std::max(x1, c.x()), y0 = std::min(y0, c.y()), y1 = std::max(y1, c.y());
            // Where each tile's pixels start in the stored bytes.
            std::vector<size_t> offsets;
            size_t at = 0;
            for (int t = 0; t < dom.nx * dom.ny; ++t) {
                offsets.push_back(at);
                const dom_tile_t &tile = dom.tiles[t];
                // The addressing below relies on three colour samples of one byte each, so a tile
                // of another kind stops the step before any sample is read.
                ASSERT_EQ(tile.channels, 3);
                ASSERT_EQ(tile.type, 1);
                // A tile takes seven bytes per pixel: the three colour bytes of all its pixels
                // come first, then four more per pixel that are stepped over here. A 256 x 256
                // tile moves the offset by 458752.
                at += size_t(tile.nx) * tile.ny * (3 + 4);
            }
            // One compared pixel. change is the largest channel difference between the original
            // and the edited tile, worst the largest between the screen and the edited tile, and
            // what is the text shown if it is the first miss.
            struct Compared {
                int change = 0, worst = 0;
                std::string what;
            };
            std::vector<Compared> smooth;
            // Every window pixel 4 inside the rectangle's edge.
            for (int wy = int(y0) + 4; wy < y1 - 4; ++wy) {
                for (int wx = int(x0) + 4; wx < x1 - 4; ++wx) {
                    // Through the pixel's centre, at depth 0. In the plan view a point on the near
                    // plane has the same x and y as the ground below it, so no height is needed.
                    const osg::Vec3d p = osg::Vec3d(wx + 0.5, wy + 0.5, 0) * back;
                    int t = -1, c = 0, r = 0;
                    // The loop stops once t is set, so c and r still belong to the tile that was
                    // found. If no tile takes the point, t stays -1 and the pixel is left out.
                    for (int k = 0; k < dom.nx * dom.ny && t < 0; ++k) {
                        const dom_tile_t &tile = dom.tiles[k];
                        c = static_cast<int>(std::floor((p.x() - tile.x0) / tile.cell));
                        r = static_cast<int>(std::floor((p.y() - tile.y0) / tile.cell));
                        // The outermost rows and columns are excluded so that the 3 x 3
                        // neighbourhood stays within one tile. In a tile 256 wide, columns 1 to
                        // 254 qualify.
                        if (c >= 1 && r >= 1 && c < tile.nx - 1 && r < tile.ny - 1) t = k;
                    }
                    if (t < 0) continue;
                    const int nx = dom.tiles[t].nx;
                    // Rows follow each other without padding. In a tile 256 wide, column 10 of row
                    // 2 and channel 1 lies (2 * 256 + 10) * 3 + 1 = 1567 bytes after the tile's
                    // start.
                    const auto sample = [&](const std::vector<uint8_t> &bytes, int cc, int rr, int ch) {
                        return int(bytes[offsets[t] + (size_t(rr) * nx + cc) * 3 + ch]);
                    };
                    // A pixel that is 0 in all three channels does not take part in the
                    // comparison. The loops that follow can only turn flat off, and they end at
                    // the first neighbour that differs too much.
                    bool flat = sample(edited, c, r, 0) + sample(edited, c, r, 1) + sample(edited, c, r, 2) > 0;
                    for (int dr = -1; dr <= 1 && flat; ++dr)
                        for (int dc = -1; dc <= 1 && flat; ++dc)
                            for (int ch = 0; ch < 3 && flat; ++ch)
                                flat = std::abs(sample(edited, c + dc, r + dr, ch) - sample(edited, c, r, ch)) <= 5;
                    if (!flat) continue;
                    // Window rows count from the bottom and screen rows from the top. With a
                    // canvas 800 high, window row 0 is screen row 799 below the canvas's upper
                    // edge.
                    const Rgb screen = shot.At(rect.x + wx, rect.y + (h - 1 - wy));
                    const int got[3] = {screen.r, screen.g, screen.b};
                    Compared m;
                    for (int ch = 0; ch < 3; ++ch) {
                        m.worst = std::max(m.worst, std::abs(got[ch] - sample(edited, c, r, ch)));
                        m.change = std::max(m.change, std::abs(sample(*original, c, r, ch) - sample(edited, c, r, ch)));
                    }
                    m.what = "window (" + std::to_string(wx) + ", " + std::to_string(wy) + ") screen " +
                             ToString(screen) + " tile " + std::to_string(sample(edited, c, r, 0)) + "," +
                             std::to_string(sample(edited, c, r, 1)) + "," + std::to_string(sample(edited, c, r, 2));
                    smooth.push_back(m);
                }
            }
            // The 100 the edit changed most.
            std::stable_sort(smooth.begin(), smooth.end(),
                             [](const Compared &a, const Compared &b) { return a.change > b.change; });
            // Fewer than 100 smooth pixels are kept as they are; the check of the size further
            // down then fails.
            if (smooth.size() > 100) smooth.resize(100);
            int changed = 0, differing = 0, worst = 0;
            std::string firstMiss;
            for (const Compared &m : smooth) {
                // The limit for a change is the same 3 that is allowed on the screen. A pixel
                // counted here would therefore show up as a difference if the old tile were still
                // displayed.
                changed += m.change > 3;
                worst = std::max(worst, m.worst);
                // The count goes up only for a miss, and its value before the increment tells
                // whether this is the first. The list is sorted, so the text kept is the miss with
                // the largest change.
                if (m.worst > 3 && differing++ == 0) firstMiss = m.what;
            }
            std::printf("edited area: %zu smooth pixels compared, %d changed by the edit, %d off by more than 3, "
                        "largest difference %d\n",
                        smooth.size(), changed, differing, worst);
            EXPECT_EQ(smooth.size(), 100u);
            EXPECT_EQ(differing, 0) << firstMiss;
            EXPECT_GE(changed, 20);
        });
}

// A thumbnail's centre on the screen.
wxPoint ThumbnailCentre(DomEditDialog *d, int k)
{
    // The frame lies in the list's whole content. The scroll position is taken off before the
    // change to screen coordinates, otherwise a scrolled list would be clicked at the wrong
    // thumbnail.
    const ThumbnailFrame f = ThumbnailFrameAt(k);
    return d->candidateList->ClientToScreen(
        d->candidateList->CalcScrolledPosition(wxPoint((f.x0 + f.x1) / 2, (f.y0 + f.y1) / 2)));
}

// Runs in three parts. First the library works on its own copy and the project's stored settings
// are prepared; then the program is driven through all commands in a child run; last the files
// that run left are judged. What the child learns and the last part needs, such as the pixel
// polygon, travels through files in the out folder.
TEST(RegionCommands, ExportDomElevationDomEditAndTheSpectralView)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    varelto::test::ScratchDir scratch;
    const std::string project = CopyChainProject(chain::kOrtho, scratch.path() / "p");
    // The spectral view's bands come from another copy.
    const std::string bands = CopyChainProject(chain::kOrtho, scratch.path() / "bands");
    ASSERT_FALSE(project.empty() || bands.empty());
    const fs::path out = scratch.path() / "out";
    fs::create_directories(out);

    // The library's own runs on another copy.
    judge::OrthoStepProject ref;
    ASSERT_TRUE(ref.ok) << ref.error;
    const dom_t &dom = ref.dom;
    // Width and height of the whole tile grid in ground units. The boundaries are given as
    // fractions of it, so they follow the size of the orthophoto.
    const double W = dom.nx * DEM_TILE_SIZE * dom.cell, H = dom.ny * DEM_TILE_SIZE * dom.cell;
    // Two polylines as elevation boundaries.
    const std::vector<GroundPoint> first = {{dom.x0 + 0.30 * W, dom.y0 + 0.30 * H},
                                            {dom.x0 + 0.45 * W, dom.y0 + 0.30 * H},
                                            {dom.x0 + 0.45 * W, dom.y0 + 0.45 * H},
                                            {dom.x0 + 0.30 * W, dom.y0 + 0.45 * H}};
    // A triangle that has no area in common with the square: the square ends at 0.45 of the width
    // and this begins at 0.55. Points found in it can't have come from the first boundary.
    const std::vector<GroundPoint> second = {{dom.x0 + 0.55 * W, dom.y0 + 0.55 * H},
                                             {dom.x0 + 0.70 * W, dom.y0 + 0.60 * H},
                                             {dom.x0 + 0.60 * W, dom.y0 + 0.70 * H}};
    // dem stays zeroed and is passed as an empty record; only the DSM is imported.
    dsm_t dsm{}, dem{};
    ASSERT_GT(vexa_import_dsm(ref.ctx.get(), &dsm), 0);
    const std::string refPoints = (out / "ref_points.txt").string();
    {
        // The distances are those the dialog shows later, 10.00 and 2.00, and the boundaries come
        // in the order in which the polylines are inserted. Both matter because the two point
        // files are compared byte for byte.
        elevation_point_t r{};
        r.dsm = &dsm, r.dem = &dem, r.common_dist = 10.0, r.feature_dist = 2.0;
        SetElevationRegion(&r, first);
        // A plain struct copy, so it refers to the same contours as r.scope. The extended polygon
        // is assigned back to r.scope and freed once through it; freeing both would release the
        // same memory twice.
        clip_polygon_t both = r.scope;
        std::vector<double> xy;
        // The contour takes its points as one array of x, y pairs, so the triangle becomes six
        // numbers with a point count of 3.
        for (const GroundPoint &p : second) xy.push_back(p.x), xy.push_back(p.y);
        const clip_contour_t c{static_cast<int>(second.size()), xy.data(), 0};
        gpc_add_contour(&both, &c, 0);
        r.scope = both;
        std::snprintf(r.path, sizeof r.path, "%s", refPoints.c_str());
        ASSERT_EQ(vexa_extract_elevation_point(ref.ctx.get(), &r), 1);
        gpc_free_polygon(&r.scope);
    }
    // The request points to this record, so it can be freed only after the extraction.
    vexa_free_dsm(&dsm);

    // 4097.5 pixels wide, just over the limit of 4096, but only 10 high, so the width alone must
    // be enough for the refusal.
    const std::vector<GroundPoint> tooLarge = {{dom.x0, dom.y0}, {dom.x0 + 4097.5 * dom.cell, dom.y0},
                                               {dom.x0, dom.y0 + 10 * dom.cell}};

    // The stored elevation settings: the project written under a key the
    // shell knows, its row the defaults but the common distance 0.0004 off
    // what the dialog shows.
    ASSERT_TRUE(RekeyProject(project, kProjectKey));
    DefaultProjectKeyAtExit defaultKey;
    // The bands' copy too, read under the default key first.
    vexa_set_project_key(nullptr);
    ASSERT_TRUE(RekeyProject(bands, kProjectKey));
    // Old rows are deleted, so there is exactly one afterwards. 10.0004 appears as 10.00 in the
    // dialog; if OK wrote back the displayed text although nothing was changed, the row would turn
    // into 10.0 and the later comparison would notice.
    const auto tampered = varelto::test::sqlite3_cipher(
        project, kProjectKey,
        "create table if not exists elecfg (data_source,common_dist,feature_dist); delete from elecfg; "
        "insert into elecfg values(0, 10.0004, 2.0);");
    ASSERT_TRUE(tampered.ok()) << tampered.status << " " << tampered.err;
    const std::string storedBefore = StoredElevationSettings(project);
    // Shows that the key and the query work before the program starts. Without this, two failed
    // reads could later compare as equal.
    ASSERT_EQ(storedBefore, "0|10.0004|2.0");
    // Carries the number of candidates and the pixel polygon out of the child run, so that the
    // library can repeat the edit on the other copy.
    const std::string editFile = (out / "dom_edit.txt").string();

    const std::string tif = (out / "dom.tif").string();
    const std::string jpg = (out / "dom.jpg").string();
    const std::string points = (out / "points.txt").string();
    const std::string drawnPoints = (out / "drawn.txt").string();

    const ChildResult result = RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);

        // ---- Export DOM: the chooser given a name without extension.
        answers.AnswerFile(wxString::FromUTF8((out / "dom").string()));
        answers.AnswerMessage("Export completes!", wxID_OK);
        // Sends the menu event straight to the frame under the command's id, without opening the
        // menu. The call lasts as long as the export dialog does.
        const auto exportDom = [] {
            wxCommandEvent menu(wxEVT_MENU, ExportDomMenuId());
            Frame().ProcessWindowEvent(menu);
        };
        // The file chooser is a second modal dialog on top of the export dialog, so the first
        // WaitModalReturned belongs to the chooser. The path field must then hold the chosen name
        // with .tif added.
        OpenDialog<DomExportDialog>(steps, "Export DOM", exportDom)
            .OpenModal("its chooser", [] { ClickIn(FindShown<DomExportDialog>()->browseButton); })
            .WaitModalReturned()
            .WaitFor("the chosen path", [tif] {
                return FindShown<DomExportDialog>()->pathField->GetValue().utf8_string() == tif;
            });
        ShootAndConfirm<DomExportDialog>(steps, "dom_export_tif");
        // The export dialog closes before the result is known, so the message is what marks the
        // file as complete.
        steps.WaitModalReturned().WaitFor("the TIFF written", [&answers] {
            return answers.CountMessages("Export completes!") == 1;
        });
        answers.AnswerMessage("Export completes!", wxID_OK);
        OpenDialog<DomExportDialog>(steps, "Export DOM as JPEG", exportDom).Do("JPEG with white", [jpg] {
            DomExportDialog *d = FindShown<DomExportDialog>();
            d->pathField->SetFocus();
            // The old path is selected so that the typed one replaces it; its .jpg ending asks for
            // the other format.
            d->pathField->SelectAll();
            TypeKeys(jpg.c_str());
            // SetSelection sends no event, so the dialog has to read the choice when it is
            // confirmed. The script further down checks that empty areas came out white.
            d->backgroundChoice->SetSelection(1);
        });
        ShootAndConfirm<DomExportDialog>(steps, "dom_export_jpg");
        // The count runs over the whole session, so the second export is done when it reaches 2.
        steps.WaitModalReturned().WaitFor("the JPEG written", [&answers] {
            return answers.CountMessages("Export completes!") == 2;
        });

        // ---- Elevation with the two polylines as boundaries.
        steps.Do("two polylines", [first, second] {
            // A polyline refers to its points by id, so the points are inserted first and their
            // ids collected in drawing order.
            for (const auto *line : {&first, &second}) {
                std::vector<int> ids;
                for (const GroundPoint &p : *line) {
                    wpt_t w{};
                    w.x = p.x, w.y = p.y, w.coord = 1;
                    ids.push_back(vexa_insert_gpt(g_context, &w));
                }
                vexa_insert_pline(g_context, static_cast<int>(ids.size()), ids.data());
            }
        });
        answers.AnswerFile(wxString::FromUTF8((out / "points").string()));
        OpenDialog<ElevationPointDialog>(steps, "Elevation", [] { PressRibbonButton(kCmdElevation); })
            .Do("the stored distances", [] {
                ElevationPointDialog *d = FindShown<ElevationPointDialog>();
                // The fields show two decimals, so the stored 10.0004 reads 10.00 here.
                EXPECT_EQ(d->featureField->GetValue(), "2.00");
                EXPECT_EQ(d->commonField->GetValue(), "10.00");
                EXPECT_EQ(d->scopeList->GetItemCount(), 0);
            });
        OpenDialogBy<CheckPolygonDialog>(steps, "Polygon", [] {
            ElevationPointDialog *d = FindShown<ElevationPointDialog>();
            return d ? d->polygonButton : nullptr;
        });
        // The goal is the state of the list, items 0 and 1 both checked, and the button is clicked
        // until that holds. One click would be taken on trust otherwise.
        ClickWindowUntil(
            steps, "CheckAll, both checked", [] { return FindShown<CheckPolygonDialog>()->checkAllButton; },
            [] {
                std::vector<int> items;
                FindShown<CheckPolygonDialog>()->GetCheckedItems(items);
                return items == std::vector<int>{0, 1};
            });
        // Ok ends the inner dialog only. The Elevation dialog below it is still open and must now
        // list both polylines as boundaries.
        ClickClosing<CheckPolygonDialog>(steps, "Ok", [](CheckPolygonDialog *d) { return d->okButton; })
            .WaitModalReturned()
            .WaitFor("two boundaries", [] { return FindShown<ElevationPointDialog>()->scopeList->GetItemCount() == 2; })
            .OpenModal("the output file", [] { ClickIn(FindShown<ElevationPointDialog>()->browseButton); })
            .WaitModalReturned();
        ShootAndConfirm<ElevationPointDialog>(steps, "elevation_two_polylines");
        steps.WaitModalReturned().Do("request done, the stored row untouched", [project, storedBefore] {
            // OK has used up the request. The settings were not changed as far as the dialog shows
            // them, so the stored row must still have its 10.0004.
            EXPECT_EQ(MainElevationRequest(), nullptr);
            EXPECT_EQ(g_context->elecfg.feature_dist, 2.0);
            EXPECT_EQ(StoredElevationSettings(project), storedBefore);
        });

        // ---- The orthophoto's 2D view for the drawn regions.
        auto menus = std::make_shared<MenuLog>();
        // Has to come before the first right click, as the log is what the later steps use to
        // choose Finish from the context menu. Both drawings and the spectral steps share it.
        steps.Do("watch menus", [menus] { WatchMenus(&View(), menus); });
        ShowOnlyProducts(steps, {8});

        // Select, a drawn square, the dialog again with the typed values.
        OpenDialog<ElevationPointDialog>(steps, "Elevation again", [] { PressRibbonButton(kCmdElevation); })
            .Do("type 2.5 and 12, Select", [drawnPoints] {
                // Three values that differ from the stored ones. They have to survive the closing
                // on Select and be there again when the dialog comes back with the region.
                ElevationPointDialog *d = FindShown<ElevationPointDialog>();
                d->featureField->ChangeValue("2.5");
                d->commonField->ChangeValue("12");
                d->pathField->ChangeValue(wxString::FromUTF8(drawnPoints));
            });
        ClickClosing<ElevationPointDialog>(steps, "Select", [](ElevationPointDialog *d) { return d->selectButton; })
            .WaitModalReturned()
            .Do("the request kept", [] {
                // Unlike OK and Cancel, Select leaves the request pending, already holding the
                // typed value, because the drawn polygon is added to it.
                ASSERT_NE(MainElevationRequest(), nullptr);
                EXPECT_EQ(MainElevationRequest()->feature_dist, 2.5);
            })
            ;
        auto clicked = std::make_shared<std::vector<osg::Vec2d>>();
        DrawElevationRegion(steps, menus, clicked).Do("one contour, the map points of the clicks, the typed values",
                                                      [clicked] {
            ElevationPointDialog *d = FindShown<ElevationPointDialog>();
            EXPECT_EQ(d->scopeList->GetItemCount(), 1);
            EXPECT_EQ(d->featureField->GetValue(), "2.50");
            EXPECT_EQ(d->commonField->GetValue(), "12.00");
            // The plan view looks straight down: each click's point on the
            // near plane.
            const osg::Matrixd back = osg::Matrixd::inverse(WindowMatrix());
            // The points are compared one by one, so the contour must keep the order of the clicks
            // as well as their places.
            const std::vector<osg::Vec2d> region = RequestRegion();
            ASSERT_EQ(region.size(), clicked->size());
            for (size_t k = 0; k < region.size(); ++k) {
                const osg::Vec3d at = osg::Vec3d((*clicked)[k].x(), (*clicked)[k].y(), 0) * back;
                EXPECT_NEAR(region[k].x(), at.x(), 1e-6);
                EXPECT_NEAR(region[k].y(), at.y(), 1e-6);
            }
        });
        ShootAndConfirm<ElevationPointDialog>(steps, "elevation_drawn_square");
        steps.WaitFor("closed", [] { return FindShown<ElevationPointDialog>() == nullptr; })
            .WaitModalReturned()
            .WaitModalReturned()
            .Do("settings stored", [project] {
            // The counterpart to the run with the polylines: this time the distances did change,
            // so they must have reached both the open project and the stored row.
            EXPECT_EQ(MainElevationRequest(), nullptr);
            EXPECT_EQ(g_context->elecfg.common_dist, 12.0);
            EXPECT_EQ(StoredElevationSettings(project), "0|12.0|2.5");
        });

        // ---- DOM edit: too large, then the square.
        answers.AnswerMessage("Selected region is too large!", wxID_OK);
        // The refusal comes as a message and no dialog opens, so the call is expected to return by
        // itself once the message is answered.
        steps.OpenModal("too large", [tooLarge] { Frame().EditDomRegion(tooLarge); })
            .WaitModalReturned()
            .Do("refused", [&answers] { EXPECT_EQ(answers.CountMessages("Selected region is too large!"), 1); });
        // 'r' and a drag over the orthophoto, one screen pixel per its
        // pixel, around the view's centre.
        auto original = std::make_shared<std::vector<uint8_t>>();
        // Filled by the step that drags the rectangle and read by steps that run later, so it is
        // shared and not a local of one step.
        auto corners = std::make_shared<std::vector<osg::Vec2d>>();
        steps.Do("zoomed in", [cell = dom.cell] { ZoomToPixels(cell); })
            .Pause(300)
            .Do("the tiles before", [project, original] {
                // Must be read before Apply rewrites the tiles; afterwards there would be nothing
                // left to measure the change against.
                double cell = 0;
                *original = StoredOrtho(project, &cell);
                ASSERT_FALSE(original->empty());
            })
            .Do("'r'", [] {
                // Key presses go to the window that has the focus, so the view takes it before the
                // letter is sent.
                View().SetFocus();
                wxUIActionSimulator().Char('r');
            })
            .WaitFor("rectangle mode", [] { return View().toolMode == kToolRectangle; });
        OpenDialog<DomEditDialog>(steps, "DOM edit", [corners] {
            const wxSize size = View().GetClientSize();
            // A rectangle of 220 x 180 screen pixels. With a screen pixel no larger than an
            // orthophoto pixel, the region spans at most that many of them, far below the 4096
            // limit.
            const wxPoint a(size.x / 2 - 110, size.y / 2 - 90), b(size.x / 2 + 110, size.y / 2 + 90);
            // The rectangle's corners in the order the tool gives them.
            *corners = {WindowPoint(a), WindowPoint(wxPoint(a.x, b.y)), WindowPoint(b), WindowPoint(wxPoint(b.x, a.y))};
            MouseMove(View().ClientToScreen(a));
            MouseDown();
            // Moves in quarters so that the tool sees motion while the button is down. On a 1000 x
            // 800 canvas the drag starts at (390, 310), passes (445, 355) and ends at (610, 490).
            for (int k = 1; k <= 4; ++k) MouseMove(View().ClientToScreen(a + (b - a) * k / 4));
            MouseUp();
        })
            .Do("the corners' map points handed over", [corners, editFile] {
                // The view has not moved since the drag, so the matrix taken now is the one the
                // tool used for the corners.
                const osg::Matrixd back = osg::Matrixd::inverse(WindowMatrix());
                const std::vector<GroundPoint> &handed = View().handedRegion;
                ASSERT_EQ(handed.size(), 4u);
                std::vector<GroundPoint> expected;
                for (size_t k = 0; k < 4; ++k) {
                    const osg::Vec3d at = osg::Vec3d((*corners)[k].x(), (*corners)[k].y(), 0) * back;
                    EXPECT_NEAR(handed[k].x, at.x(), 1e-6);
                    EXPECT_NEAR(handed[k].y, at.y(), 1e-6);
                    expected.push_back({at.x(), at.y()});
                }
                DomEditDialog *d = FindShown<DomEditDialog>();
                // The expected pixels are worked out from this test's own map points and not from
                // those the view handed over, so the two ways are checked against each other.
                EXPECT_EQ(d->Vertices(), DomPixelPolygon(*MainProductRecords().dom, expected));
                // The pixel polygon and the candidates for the library's run
                // on the other copy.
                std::ofstream edit(editFile);
                // One line: the number of candidates, then the x, y pairs of the four vertices. It
                // is read back in the same order after the child run.
                edit << d->Frames().size();
                for (const int32_t v : d->Vertices()) edit << ' ' << v;
                edit << '\n';
            })
            .Do("thumbnails, Apply before a preview", [] {
                DomEditDialog *d = FindShown<DomEditDialog>();
                // The steps that follow use the second and third thumbnails, so at least three are
                // needed.
                ASSERT_GE(d->Frames().size(), 3u);
                ScreenShot::Grab().Save("dom_edit_candidates");
                ClickIn(d->FindWindow(wxID_OK));
            })
            .Pause(500)
            .Do("still open; double-click 2", [] {
                DomEditDialog *d = FindShown<DomEditDialog>();
                ASSERT_NE(d, nullptr);
                // -1 means that no candidate has been previewed yet. Apply must have left the
                // dialog open in this state; the pause before gave it time to close if it were
                // going to.
                EXPECT_EQ(d->Tried(), -1);
                DoubleClick(ThumbnailCentre(d, 1));
            })
            .WaitFor("candidate 2 previewed", [] { return FindShown<DomEditDialog>()->Tried() == 1; })
            .Do("click 3", [] { Click(ThumbnailCentre(FindShown<DomEditDialog>(), 2)); })
            .WaitFor("candidate 3 framed", [] { return FindShown<DomEditDialog>()->Selected() == 2; })
            .Pause(300)
            .Do("Apply", [] {
                DomEditDialog *d = FindShown<DomEditDialog>();
                // Paints what is still pending at once, so the screenshot shows the preview and
                // the new frame.
                d->Update();
                ScreenShot::Grab().Save("dom_edit_preview");
                // A single click moved the selection to candidate index 2 but previewed nothing,
                // so index 1 is still the tried one. That is the candidate Apply has to use, and
                // the library's run at the end uses the same.
                EXPECT_EQ(d->Tried(), 1);
            });
        ClickClosing<DomEditDialog>(steps, "Apply", [](DomEditDialog *d) { return d->FindWindow(wxID_OK); })
            .WaitModalReturned()
            .WaitFor("idle", [] { return ChainIdle(); });
        ShowEditedTiles(steps, project, original, corners);

        // ---- The elevation region in the 3D view lies on the plane at the
        // DSM's mid height.
        ShowOnlyProducts(steps, {2});
        OpenDialog<ElevationPointDialog>(steps, "Elevation in 3D", [] { PressRibbonButton(kCmdElevation); })
            .Pause(500);
        ClickClosing<ElevationPointDialog>(steps, "Select", [](ElevationPointDialog *d) { return d->selectButton; })
            .WaitModalReturned();
        DrawElevationRegion(steps, menus, clicked).Do("each vertex on its pixel's ray at the mid height", [clicked] {
            const dsm_t *dsm = MainProductRecords().dsm;
            // The middle height makes sense only if the range is in order, so a reversed one stops
            // the step here.
            ASSERT_TRUE(dsm && dsm->minh <= dsm->maxh);
            // Halfway between lowest and highest: 100 and 140 give 120. Converted to double first
            // so that the sum is not rounded to float.
            const double z = 0.5 * (double(dsm->minh) + double(dsm->maxh));
            const osg::Matrixd back = osg::Matrixd::inverse(WindowMatrix());
            const std::vector<osg::Vec2d> region = RequestRegion();
            ASSERT_EQ(region.size(), clicked->size());
            for (size_t k = 0; k < region.size(); ++k) {
                const osg::Vec3d near = osg::Vec3d((*clicked)[k].x(), (*clicked)[k].y(), 0) * back;
                const osg::Vec3d far = osg::Vec3d((*clicked)[k].x(), (*clicked)[k].y(), 1) * back;
                // The point of the ray at height z. With near at 500, far at 0 and z at 120 the
                // factor is (120 - 500) / (0 - 500) = 0.76. In a tilted view x and y change along
                // the ray, so the near point alone, enough in the plan view, would be wrong here.
                const osg::Vec3d on = near + (far - near) * ((z - near.z()) / (far.z() - near.z()));
                EXPECT_NEAR(region[k].x(), on.x(), 1e-6);
                EXPECT_NEAR(region[k].y(), on.y(), 1e-6);
            }
            ScreenShot::Grab().Save("elevation_region_3d");
        });
        // The dialog was reopened from the drawing, so two modal returns are due here as after the
        // drawn square. Cancel must then have dropped the request together with its region.
        ClickClosing<ElevationPointDialog>(steps, "Cancel", [](ElevationPointDialog *d) { return d->cancelButton; })
            .WaitModalReturned()
            .WaitModalReturned()
            .WaitFor("request dropped", [] { return MainElevationRequest() == nullptr; });

        // ---- The spectral view from the 3D view as it is now.
        AddSpectralRoad(steps, answers, menus, bands);
    });
    // Stops here if the child run failed, since the files judged below would be absent or
    // incomplete.
    ASSERT_TRUE(result.exited && result.status == 0) << result.Describe();

    // The TIFF: GDAL reads it without errors, in the fixture's frame, four
    // bands, its colours where it is opaque those of the fixture's dom.tif.
    const std::string fixture = (fs::path(project).parent_path() / "dom.tif").string();
    const std::string script = (scratch.path() / "dom_check.py").string();
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it runs. The expected size is the extent of the fixture's non-empty pixels rounded up
    // to whole tiles: 1000 columns give 1024. Colours are compared exactly where the TIFF is
    // opaque, but white in the JPEG passes from 235 up in over 99 percent of samples, because JPEG
    // is lossy.
    std::ofstream(script)
        << "import sys\n"
           "import numpy as np\n"
           "from osgeo import gdal, osr\n"
           "gdal.UseExceptions()\n"
           "t = gdal.Open(sys.argv[1]); f = gdal.Open(sys.argv[2]); j = gdal.Open(sys.argv[3])\n"
           "gt, gf = t.GetGeoTransform(), f.GetGeoTransform()\n"
           "print('info tif %s %dx%d fixture %s %dx%d' % (gt, t.RasterXSize, t.RasterYSize, gf, f.RasterXSize, f.RasterYSize))\n"
           "srs = osr.SpatialReference(wkt=t.GetProjection()); srs.AutoIdentifyEPSG()\n"
           "print('epsg', srs.GetAuthorityCode(None))\n"
           "print('bands', t.RasterCount)\n"
           "x0, y0, cell = float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])\n"
           "rgb = f.ReadAsArray()[:3]\n"
           "rows, cols = np.nonzero((rgb != 0).any(axis=0))\n"
           "east = int(round((gf[0] - x0) / cell)) + int(cols.max()) + 1\n"
           "north = int(round((gf[3] + gf[5] * f.RasterYSize - y0) / cell)) + f.RasterYSize - int(rows.min())\n"
           "W, H = -(-east // 256) * 256, -(-north // 256) * 256\n"
           "print('size', (t.RasterXSize, t.RasterYSize) == (W, H))\n"
           "print('geotransform', gt == (x0, cell, 0.0, y0 + H * cell, 0.0, -cell))\n"
           "print('cell', abs(gt[1] - gf[1]) < 1e-9 and abs(gt[5] - gf[5]) < 1e-9)\n"
           "dx = (gt[0] - gf[0]) / gf[1]; dy = (gt[3] - gf[3]) / gf[5]\n"
           "print('aligned', abs(dx - round(dx)) < 1e-6 and abs(dy - round(dy)) < 1e-6)\n"
           "dx, dy = int(round(dx)), int(round(dy))\n"
           "a = t.ReadAsArray(); b = f.ReadAsArray(dx, dy, t.RasterXSize, t.RasterYSize)\n"
           "op = a[3] == 255\n"
           "print('opaque', int(op.sum()) > 0, 'rgb_diff', int((a[:3, op] != b[:3, op]).sum()))\n"
           "gj = j.GetGeoTransform(); jx = (gj[0] - gf[0]) / gf[1]; jy = (gj[3] - gf[3]) / gf[5]\n"
           "print('jfw', abs(gj[1] - gf[1]) < 1e-9 and abs(jx - round(jx)) < 1e-6 and abs(jy - round(jy)) < 1e-6)\n"
           "c = j.ReadAsArray(); d = f.ReadAsArray(int(round(jx)), int(round(jy)), j.RasterXSize, j.RasterYSize)\n"
           "empty = (d == 0).all(axis=0)\n"
           "print('white', int(empty.sum()) > 0 and bool((c[:, empty] >= 235).mean() > 0.99))\n";
    // The error stream is merged into the output, so a complaint from GDAL is found even if the
    // tool ends with success.
    const auto info = judge::run_tool("gdalinfo " + judge::shell_quote(tif) + " 2>&1");
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.out.find("ERROR"), std::string::npos) << info.out;
    // The world file beside the JPEG, which gives the image its place on the ground.
    EXPECT_TRUE(fs::exists(out / "dom.jfw"));
    // The DOM's grid in the map: its origin, moved by the centre of a level
    // product plane.
    const bool level = dom.proj1 == 0 && dom.proj2 == 0 && dom.proj3 == 1 && dom.proj4 == 0 && dom.proj5 == 1 &&
                       dom.proj6 == 0;
    // 17 significant digits bring a double back unchanged. The script compares the geotransform
    // with these numbers for equality, so fewer digits could make a correct file fail.
    char grid[160];
    std::snprintf(grid, sizeof grid, " %.17g %.17g %.17g", dom.x0 + (level ? dom.proj7 : 0.0),
                  dom.y0 + (level ? dom.proj8 : 0.0), dom.cell);
    const auto check = judge::run_tool(judge::system_python() + " " + judge::shell_quote(script) + " " +
                                       judge::shell_quote(tif) + " " + judge::shell_quote(fixture) + " " +
                                       judge::shell_quote(jpg) + grid);
    ASSERT_TRUE(check.ok) << check.out;
    std::istringstream checked(check.out);
    std::string infoLine, rest;
    // The first line holds the sizes and frames of the files at hand. It is printed for the log
    // and kept out of the comparison, which needs fixed text.
    std::getline(checked, infoLine);
    std::printf("%s\n", infoLine.c_str());
    // With a zero character as the delimiter, getline takes all the remaining lines at once, line
    // breaks included.
    std::getline(checked, rest, '\0');
    EXPECT_EQ(rest, "epsg 32632\nbands 4\nsize True\ngeotransform True\ncell True\naligned True\n"
                    "opaque True rgb_diff 0\njfw True\nwhite True\n");

    // Elevation: the library's file on the other copy, byte for byte, every
    // point inside one of the boundaries; the drawn square's run too.
    const std::string written = ReadAll(points);
    // A missing file reads as an empty string, so without this check two missing files would pass
    // as equal.
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(written, ReadAll(refPoints));
    std::istringstream lines(written);
    int outside = 0, n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        double x = 0, y = 0, z = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf", &x, &y, &z), 3) << line;
        // Adds 1 for a point that lies in neither boundary; being in one of them is enough.
        outside += !Inside(first, x, y) && !Inside(second, x, y);
    }
    EXPECT_GT(n, 0);
    EXPECT_EQ(outside, 0);
    EXPECT_FALSE(ReadAll(drawnPoints).empty());
    {
        // Opened in a new context, so the distances come from the project file and not from values
        // the program still had in memory.
        varelto::test::Context reopened;
        ASSERT_GT(vexa_import(reopened.get(), project.c_str(), 0), 0);
        EXPECT_NEAR(reopened.get()->elecfg.common_dist, 12.0, 1e-9);
        EXPECT_NEAR(reopened.get()->elecfg.feature_dist, 2.5, 1e-9);
    }

    // The DOM edit: the tiles as the library's edit of the same pixel
    // polygon with candidate 1 left them on the other copy.
    {
        std::ifstream edit(editFile);
        size_t thumbnails = 0;
        ASSERT_TRUE(edit >> thumbnails);
        std::vector<int32_t> v;
        for (int32_t x = 0; edit >> x;) v.push_back(x);
        // Four vertices with two coordinates each. The library's call below is told 4 points and
        // reads that many pairs from the array.
        ASSERT_EQ(v.size(), 8u);
        dom_edit_t e{};
        vexa_get_dom_edit(ref.ctx.get(), &ref.dom, 4, v.data(), &e);
        EXPECT_EQ(size_t(e.ncand), thumbnails);
        // Candidate index 1, the one previewed with the double click, not the third thumbnail that
        // was selected last. This writes the reference tiles into the other copy.
        vexa_apply_dom_edit(ref.ctx.get(), &ref.dom, &e, 4, v.data(), 1);
        vexa_free_dom_edit(&e);
    }
    double cellA = 0, cellB = 0;
    const std::vector<uint8_t> edited = StoredOrtho(project, &cellA);
    // The order matters: the project was written under the test's own key and has to be read
    // before this reset, while the reference copy was never given that key and is read after it.
    vexa_set_project_key(nullptr);
    const std::vector<uint8_t> expected = StoredOrtho(ref.path, &cellB);
    // Two empty results would compare as equal, so the tiles must be there first.
    ASSERT_FALSE(edited.empty());
    EXPECT_TRUE(edited == expected);
}

}  // namespace
