// The photo view on a copy of block-small's oriented chain project with a
// scale bar GCP01-GCP02, driven as a user drives it: GCP01 opened from the
// "Reference" list and one of its photos chosen shows that photo centred on
// the pin at 4 window pixels per photo pixel (the screen against the photo
// decoded by PIL), the scale bar in yellow; "Show point" draws the tie points;
// a held busy marker hides them, disables the menu and refuses the pick; a
// tie point picked, deleted and another opened with "Edit"; a mask drawn
// (against PIL's polygon), blended, reversed twice, copied to all photos,
// reset; a two-vertex polygon makes no mask; two quick loads end on the
// second photo.

#include <gtest/gtest.h>

#include <wx/aui/auibook.h>
#include <wx/grid.h>
#include <wx/propgrid/propgrid.h>
#include <wx/uiaction.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <vexa.h>

#include "chain.h"
#include "frame/frame_services.h"
#include "measure/image_view.h"
#include "measure/measure_panel.h"
#include "measure/object_lists.h"
#include "shell/grid/dark_grid.h"
#include "sqlite3_cipher/sqlite3_cipher.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/click_until.h"
#include "testing/context_menu.h"
#include "testing/grid_cells.h"
#include "testing/measured_seed.h"
#include "testing/rekeyed_project.h"
#include "testing/screen_pixels.h"
#include "truth/truth.h"
#include "view/selection/scene_selection.h"

namespace image_view_road_test {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;

// A scenario runs in a child process, so a failure inside it reaches this test just through the
// way the child ended. Anything but a normal exit with status 0 fails here, including a child that
// a step ends on purpose with _Exit(1).
void Expect(const ChildResult &result) { EXPECT_TRUE(result.exited && result.status == 0) << result.Describe(); }

// Looked up through Frame() at each call, so the step lambdas below need not capture a window
// pointer and can be written before the window they ask for is in use.
ImageView *View() { return Frame().imageView; }
MeasurePanel *Measure() { return Frame().measure; }
WPointPanel *Reference() { return Frame().wpointList; }

// Reads the project's track file from disk with the open session's key, so a check through this
// function sees what was stored and not what the context holds in memory. The key is passed with
// the size of its whole array, zero bytes included. Numbers come back as text, hence the printf in
// the queries and the atof around them.
std::string TrackValue(const std::string &sql)
{
    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(g_context, VEXA_DAT_TRACK, path);
    return varelto::test::sqlite3_cipher_value(path, std::string_view(g_context->data_key, sizeof g_context->data_key),
                                               sql);
}

// A file that cannot be opened gives an empty string instead of an error, which is why the count
// of mask copies below also asks for a size above zero.
std::string FileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The buffer starts zeroed, so it is a terminated string even if the call leaves it untouched. The
// path alone says nothing about whether the mask exists; callers ask the file system for that.
std::string MaskPath(int photoId)
{
    char path[1024] = {0};
    vexa_get_mask_path(g_context, photoId, path);
    return path;
}

// The screen point of a photo position in the view.
wxPoint ScreenOf(double x, double y)
{
    // The mapping ends on a whole window pixel, so the point returned is near the photo position
    // but rarely on it. Tests that need the exact position take the pixel back through
    // ScreenToClient and ToPhotoX or ToPhotoY.
    const ImageViewGeometry &g = View()->Geometry();
    return View()->ClientToScreen(wxPoint(g.WindowPixelX(x), g.WindowPixelY(y)));
}

// A pixel of the 1-pixel scale-bar line, drawn with antialiasing: far more
// red and green than blue.
bool Yellowish(const Rgb &c) { return c.r - c.b > 100 && c.g - c.b > 100; }

// A point of the view away from its centre (where the pin is after a load).
wxPoint Aside() { return ScreenCentre(View()) + wxPoint(-150, 120); }

// The independent reader: PIL decodes the photo and the mask and draws the
// reference polygon.
const char *const kCheckScript = R"PY(
import json, math, sys
from PIL import Image, ImageDraw
cfg = json.load(open(sys.argv[1]))
if cfg["mode"] == "view":
    shot = Image.open(cfg["shot"]).convert("RGB").load()
    photo = Image.open(cfg["photo"]).convert("RGB")
    W, H = photo.size
    pp = photo.load()
    mp = Image.open(cfg["mask"]).convert("RGB").load() if cfg.get("mask") else None
    x0, y0, w, h = cfg["rect"]
    sx, sy, ox, oy = cfg["geometry"]
    def near_line(X, Y):
        for a, b, c, d in cfg.get("lines", []):
            L = math.hypot(c - a, d - b) or 1
            t = max(0, min(1, ((X - a) * (c - a) + (Y - b) * (d - b)) / (L * L)))
            if math.hypot(X - a - t * (c - a), Y - b - t * (d - b)) <= 3: return True
        return False
    total = good = 0
    for Y in range(0, h, 2):
        for X in range(0, w, 2):
            if any(a <= X < a + c and b <= Y < b + d for a, b, c, d in cfg["exclude"]): continue
            x = X / sx - ox; y = Y / sy - oy
            if not (0 <= x <= W - 1 and 0 <= y <= H - 1): continue
            if near_line(X, Y): continue
            px, py = int(math.floor(x + 0.5)), int(math.floor(y + 0.5))
            p = pp[px, py]
            if mp:
                m = mp[px, py]
                p = tuple(int(0.3 * m[i] + 0.7 * p[i]) for i in range(3))
            s = shot[x0 + X, y0 + Y]
            total += 1
            if max(abs(s[i] - p[i]) for i in range(3)) <= 2: good += 1
    print(total, good)
else:
    mask = Image.open(cfg["mask"])
    W, H = mask.size
    ref = Image.new("L", (W, H), 0)
    v = [tuple(p) for p in cfg["vertices"]]
    ImageDraw.Draw(ref).polygon(v, fill=255)
    rp = ref.load(); mp = mask.convert("RGB").load()
    edges = list(zip(v, v[1:] + v[:1]))
    def near_outline(x, y):
        for (a, b), (c, d) in edges:
            L = math.hypot(c - a, d - b) or 1
            t = max(0, min(1, ((x - a) * (c - a) + (y - b) * (d - b)) / (L * L)))
            if math.hypot(x - a - t * (c - a), y - b - t * (d - b)) <= 1: return True
        return False
    total = bad = inside = 0
    for y in range(H):
        for x in range(W):
            m = mp[x, y]
            if m[0] != m[1] or m[1] != m[2] or m[0] not in (0, 255):
                bad += 1; continue
            if rp[x, y] == 255 and m[0] == 255: inside += 1
            if (m[0] == 255) == (rp[x, y] == 255): continue
            if near_outline(x, y): continue
            bad += 1
    print(mask.mode, W, H, inside, bad)
)PY";

// Runs the script on a JSON configuration; its printed line.
std::string RunCheck(const std::string &json)
{
    // The process id keeps parallel runs apart. Within one process the directory and its two files
    // are reused, and each call overwrites the files of the call before, so the checks have to run
    // one after another.
    const fs::path dir = fs::temp_directory_path() / ("image_view_road_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete on disk before the interpreter is started.
    std::ofstream(dir / "check.py") << kCheckScript;
    std::ofstream(dir / "check.json") << json;
    const std::string command = "/usr/bin/python3 " + (dir / "check.py").string() + " " + (dir / "check.json").string();
    std::string out;
    // The pipe carries only the script's standard output. Both branches of the script print once,
    // as their last statement, so a script that fails on the way returns nothing here, and the
    // callers see it because their result variables keep their starting values.
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

// The fraction of the view's photo pixels within 2 levels of PIL's photo
// (blended with the mask when given) at the inverse mapping, outside the
// rectangles and lines (window coordinates).
double ViewAgreement(const std::string &shot, const std::string &photo, const std::string &mask,
                     const std::vector<wxRect> &exclude, const std::vector<std::array<int, 4>> &lines, int *total)
{
    // The script gets the view's place on the screen together with its mapping and inverts that
    // mapping itself: x = X / scale - offset. At scale 4 and offset -200, window pixel 400 is
    // photo position 300. It then rounds to the nearest photo pixel and compares colours.
    const wxRect rect = ScreenClientRect(View());
    const ImageViewGeometry &g = View()->Geometry();
    std::ostringstream j;
    // Seventeen significant digits let a double survive the trip through text unchanged; with the
    // default six, the offsets would shift the inverse mapping and the wrong photo pixels would be
    // compared.
    j.precision(17);
    j << "{\"mode\":\"view\",\"shot\":\"" << shot << "\",\"photo\":\"" << photo << "\",\"mask\":\"" << mask
      << "\",\"rect\":[" << rect.x << "," << rect.y << "," << rect.width << "," << rect.height << "],\"geometry\":["
      << g.scaleX << "," << g.scaleY << "," << g.offsetX << "," << g.offsetY << "],\"exclude\":[";
    // The comma goes before each element except the first, so an empty list becomes a valid empty
    // JSON array and the script simply excludes nothing.
    for (size_t i = 0; i < exclude.size(); ++i)
        j << (i ? "," : "") << "[" << exclude[i].x << "," << exclude[i].y << "," << exclude[i].width << ","
          << exclude[i].height << "]";
    j << "],\"lines\":[";
    for (size_t i = 0; i < lines.size(); ++i)
        j << (i ? "," : "") << "[" << lines[i][0] << "," << lines[i][1] << "," << lines[i][2] << "," << lines[i][3]
          << "]";
    j << "]}";
    // Both counts start at 0 and stay there when the script printed nothing. The function then
    // returns 0.0 without dividing, and the callers' lower bounds on the total and the fraction
    // both fail.
    int n = 0, good = 0;
    std::istringstream(RunCheck(j.str())) >> n >> good;
    *total = n;
    return n > 0 ? static_cast<double>(good) / n : 0.0;
}

// Filled while the project is seeded and then captured by reference in the steps, so it has to be
// complete before RunScenario starts and stay alive until it returns.
struct Seeded {
    // Point ids, with 0 for not found. gcp02 is the far end of the scale bar, whichever candidate
    // from GCP02 to GCP06 was the first to share a photo with GCP01.
    int gcp01 = 0, gcp02 = 0;
    int photo = 0;  // observes both
    std::string photoPath;
};

// The project is seeded first with no window open, then one long scenario drives the view. The
// steps lean on each other: the zoom goes 4, 0.5, 0.25, window positions sampled at 0.5 are
// clicked again later, and the mask drawn in one step is reversed, copied and removed by the next
// ones. Moving a step, or adding a pan or zoom between them, breaks the later positions.
TEST(ImageViewRoad, PhotoPinScaleBarPointsPickMasksAndQuickLoads)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::ScratchDir dir;
    // The test rekeys and changes the project, so it works on its own copy in the scratch
    // directory and leaves the shared chain step as it was for other tests.
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "a");
    ASSERT_FALSE(project.empty());
    DefaultProjectKeyAtExit keyAtExit;
    ASSERT_TRUE(RekeyProject(project, "image-view-key"));
    // A scale bar GCP01-GCP02, and a photo that observes both.
    Seeded seed;
    {
        // The braces around this part end the seed's life before the scenario opens the same
        // project, so two contexts do not hold it at once.
        MeasuredSeed s(project);
        ASSERT_TRUE(s.ok());
        vexa_t *ctx = s.context();
        // The control point list is searched by name, and wid leads from the list entry to the
        // world point that carries the observations. Without a match the id stays 0 and the
        // assertion below stops the test.
        for (int i = 0; i < ctx->nctrl; ++i)
            if (std::strcmp(ctx->ctrl[i].name, "GCP01") == 0) seed.gcp01 = ctx->ctrl[i].wid;
        ASSERT_GT(seed.gcp01, 0);
        wpt_t *a = vexa_get_wpt(ctx, seed.gcp01);
        ASSERT_NE(a, nullptr);
        // GCP01 and GCP02 share no photo in block-small: the bar goes to the
        // first control point after GCP01 that does.
        for (const char *name : {"GCP02", "GCP03", "GCP04", "GCP05", "GCP06"}) {
            // seed.photo doubles as the found flag: as soon as it is not 0, this loop and the one
            // inside it end, so the first shared photo wins and later candidates cannot replace
            // it.
            for (int i = 0; i < ctx->nctrl && !seed.photo; ++i) {
                if (std::strcmp(ctx->ctrl[i].name, name) != 0) continue;
                wpt_t *b = vexa_get_wpt(ctx, ctx->ctrl[i].wid);
                // Goes through the photos that observe GCP01 and asks whether the candidate has an
                // observation in the same one. A control point without a world point gives a null
                // b, and the loop is then skipped.
                for (int k = 0; b && k < a->nxpt && !seed.photo; ++k)
                    if (vexa_get_xpt(b, a->xpt[k].iphoto)) seed.photo = a->xpt[k].iphoto, seed.gcp02 = b->id;
            }
            // The loop over the names does not look at seed.photo itself, so it needs this exit to
            // stop at the first candidate that worked.
            if (seed.photo) break;
        }
        ASSERT_GT(seed.photo, 0);
        // The length of 10.0 is only there to make a valid bar; the checks below look at where the
        // line is drawn and not at its length.
        ASSERT_GT(vexa_insert_scale(ctx, seed.gcp01, seed.gcp02, 10.0), 0);
        // The scenario opens the project from its files, so a bar that existed only in this
        // context would be missing from the view.
        ASSERT_TRUE(vexa_export_scale(ctx));
        // Copied into a std::string because the photo record belongs to the context, which is gone
        // after this block, while the path is needed in the steps.
        seed.photoPath = vexa_get_pht(ctx, seed.photo)->path;
    }

    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            // What one step leaves for a later one lives in shared_ptr holders like these. Each
            // lambda captures the holder by value, so the state stays alive as long as a step
            // still refers to it and all steps see the same object.
            auto log = std::make_shared<ChainNotices>();
            auto menus = std::make_shared<MenuLog>();
            OpenChainProject(steps, answers, log, project);
            steps.Do("the Reference page", [menus] {
                     // Attached before the first right click, so that the log holds every menu
                     // this test opens on the view: how many were opened, and each entry's text
                     // and enabled state.
                     WatchMenus(View(), menus);
                     Frame().objectNotebook->SetSelection(
                         static_cast<size_t>(Frame().objectNotebook->GetPageIndex(Frame().wpointPanel)));
                 })
                .WaitFor("listed", [] { return Reference()->IsShownOnScreen() && Reference()->Grid()->GetNumberRows() > 0; });
            auto lastClick = std::make_shared<wxLongLong>(0);
            // The polling pattern used throughout: the goal is tested first, and only when it is
            // not reached is the click repeated, at most every 3 seconds. The time starts at 0, so
            // the first poll clicks at once. Testing first matters, because another double click
            // after success would open the point again.
            steps.WaitFor("GCP01 opened", [&seed, lastClick] {
                if (Frame().auiManager.GetPane(Frame().measurePanel).IsShown() &&
                    Measure()->Model().EditPoint().id == seed.gcp01)
                    return true;
                if (wxGetLocalTimeMillis() - *lastClick > 3000) {
                    *lastClick = wxGetLocalTimeMillis();
                    // The row is looked up by the name in column 2 at each attempt, so a list that
                    // was refilled or sorted between two attempts still gets the click on the
                    // right row.
                    DarkGrid *grid = Reference()->Grid();
                    DoubleClick(CellPoint(grid, RowOf(grid, 2, "GCP01"), 2));
                }
                return false;
            }, 60);
            // The photo row of the photo that also observes GCP02.
            auto rowClick = std::make_shared<wxLongLong>(0);
            steps.WaitFor("its photo in the view", [&seed, rowClick] {
                // A load may still be under way when the id already matches, so both are asked;
                // the pixel checks that follow need the finished picture.
                if (View()->IsShownOnScreen() && View()->LoadedPhotoId() == seed.photo && !View()->Loading()) return true;
                if (wxGetLocalTimeMillis() - *rowClick > 3000) {
                    *rowClick = wxGetLocalTimeMillis();
                    // A negative row means the photo is not in the panel's list yet. Nothing is
                    // clicked then, and the next attempt looks again 3 seconds later.
                    const int row = Measure()->Model().PhotoRowOf(seed.photo);
                    if (row >= 0) Click(CellPoint(Measure()->PhotoGrid(), row, 1));
                }
                return false;
            }, 60)
                .Pause(500)
                .Do("centred on the pin at zoom 4; the screen is PIL's photo; the scale bar yellow", [&seed] {
                    double x = 0, y = 0;
                    wxString label;
                    ASSERT_EQ(Frame().GetMeasureObject(seed.photo, &x, &y, &label), 1);
                    EXPECT_EQ(label, "GCP01");
                    const ImageViewGeometry &g = View()->Geometry();
                    EXPECT_EQ(g.scaleX, 4.0);
                    EXPECT_EQ(g.scaleY, 4.0);
                    // Centred means that the observed position maps to half the client size. For a
                    // client 800 wide, scale 4 and x = 300, the offset is 800 / 2 / 4 - 300 =
                    // -200, and (300 - 200) * 4 gives 400. The values are computed in doubles,
                    // hence the tight tolerance.
                    const wxSize client = View()->GetClientSize();
                    EXPECT_NEAR(g.ToWindowX(x), client.x * 0.5, 1e-9);
                    EXPECT_NEAR(g.ToWindowY(y), client.y * 0.5, 1e-9);
                    // Forces any outstanding repaint now; without it the screen could still show
                    // the state before the last change.
                    View()->Update();
                    const ScreenShot shot = ScreenShot::Grab();
                    // The script reads this picture back from the screenshot folder, so the name
                    // here and the one in the ViewAgreement call have to stay the same.
                    shot.Save("image_view_1_gcp01");
                    const int X = g.WindowPixelX(x), Y = g.WindowPixelY(y);
                    const xpt_t *o2 = vexa_get_xpt(vexa_get_wpt(g_context, seed.gcp02), seed.photo);
                    ASSERT_NE(o2, nullptr);
                    // The far end of the bar may lie well outside the window at this zoom. Its
                    // window coordinates are still usable, as the line's direction is all that is
                    // needed from them.
                    const int X2 = g.WindowPixelX(o2->u), Y2 = g.WindowPixelY(o2->v);
                    int total = 0;
                    // What is drawn over the photo would count as disagreement, so it is left out:
                    // a box of 68 by 68 around the mark, a strip to its right from X + 30 to X +
                    // 290, and a band of 3 pixels on each side of the bar. No mask is named, so
                    // the plain photo is the reference.
                    const double agree = ViewAgreement(ScreenshotFolder() + "/image_view_1_gcp01.png", seed.photoPath, "",
                                                       {wxRect(X - 34, Y - 52, 68, 68), wxRect(X + 30, Y - 34, 260, 50)},
                                                       {{X, Y, X2, Y2}}, &total);
                    std::printf("photo on screen: %.4f of %d pixels within 2 levels of PIL's\n", agree, total);
                    // A high fraction over few pixels would prove little. The script looks at
                    // every second pixel in both directions, so 50000 samples stand for about
                    // 200000 window pixels.
                    EXPECT_GT(total, 50000);
                    EXPECT_GE(agree, 0.99) << total;
                    // The bar towards GCP02: yellow along the line outside the pin.
                    const wxRect rect = ScreenClientRect(View());
                    int along = 0, yellow = 0;
                    // About 500 samples from the mark to the far end. On a short line several of
                    // them fall on the same pixel and each counts, which does not matter as only
                    // the share of hits is judged.
                    for (double t = 0; t <= 1; t += 0.002) {
                        const int px = static_cast<int>(X + t * (X2 - X)), py = static_cast<int>(Y + t * (Y2 - Y));
                        // Samples outside the client area are left out of the count, as other
                        // windows may be on the screen there.
                        if (px < 0 || py < 0 || px >= rect.width || py >= rect.height) continue;
                        // These two zones are a little larger than the boxes excluded above, for
                        // instance 40 instead of 34 pixels to the side, so that the edges of the
                        // pin and its label do not count as gaps in the bar.
                        if (std::abs(px - X) < 40 && py > Y - 55 && py < Y + 20) continue;
                        if (px > X + 28 && px < X + 300 && py > Y - 36 && py < Y + 20) continue;
                        ++along;
                        // A sample is truncated to whole pixels and may miss a line one pixel
                        // wide, so a yellow pixel anywhere in the 3 by 3 block around it is
                        // enough.
                        bool found = false;
                        for (int d = -1; d <= 1 && !found; ++d)
                            for (int e = -1; e <= 1 && !found; ++e)
                                found = Yellowish(shot.At(rect.x + px + d, rect.y + py + e));
                        yellow += found;
                    }
                    EXPECT_GT(along, 30);
                    // Leaves room for a few samples that the antialiasing makes too pale: of 200
                    // samples on the line, at least 196 have to be yellow.
                    EXPECT_GE(yellow, along * 0.98) << yellow << " of " << along;
                });

            // Drag (tool 0): a press 10 window pixels from the mark grabs it,
            // the release 200 pixels away moves the observation there.
            auto release = std::make_shared<wxPoint>();
            // The distances in this part are sums of both axes: 6 + 4 = 10 for the press and 120 +
            // 80 = 200 for the release. The mark's position is asked for again here and not taken
            // from the earlier step.
            steps.Do("press next to the pin", [&seed] {
                     double x = 0, y = 0;
                     wxString label;
                     ASSERT_EQ(Frame().GetMeasureObject(seed.photo, &x, &y, &label), 1);
                     MouseMove(ScreenOf(x, y) + wxPoint(6, 4));
                     Pump(100);
                     MouseDown();
                 })
                .WaitFor("grabbed", [] { return View()->ToolMode() == kToolDragMark; })
                .Do("drag 200 px and release", [release] {
                    // The drag starts from where the pointer really is. Four moves of (30, 20) end
                    // at (120, 80), the very point that is stored as the release position, so both
                    // have to change together.
                    const wxPoint from = wxGetMousePosition();
                    for (int k = 1; k <= 4; ++k) {
                        MouseMove(from + wxPoint(30 * k, 20 * k));
                        // Gives the view time to handle each move by itself, so the drag arrives
                        // as several motion events before the button goes up.
                        Pump(50);
                    }
                    *release = View()->ScreenToClient(from + wxPoint(120, 80));
                    MouseUp();
                })
                .WaitFor("released", [] { return View()->ToolMode() == kToolIdle; })
                .Do("the row holds the release point's inverse; the status bar the pointer's", [&seed, release] {
                    const int row = Measure()->Model().PhotoRowOf(seed.photo);
                    ASSERT_GE(row, 0);
                    // A row of the photo list is also the index into the point's observations, so
                    // PhotoRowOf gives both.
                    const xpt_t &o = Measure()->Model().EditPoint().xpt[row];
                    const ImageViewGeometry &g = View()->Geometry();
                    // The observation takes the position under the pointer. The offset of (6, 4)
                    // between the press and the mark is not carried along, so the expected value
                    // is simply the release pixel mapped back to the photo.
                    EXPECT_NEAR(o.u, g.ToPhotoX(release->x), 1e-9);
                    EXPECT_NEAR(o.v, g.ToPhotoY(release->y), 1e-9);
                    // Code 1 is a measured observation and code 0 a predicted one, as the second
                    // test shows. The change stays pending in the panel's model until Apply.
                    EXPECT_EQ(o.code, 1);
                    EXPECT_TRUE(Measure()->Model().Pending());
                    // The pointer leaves the mark by (7, 3), so the status text can only be right
                    // if it follows the pointer and not the observation.
                    MouseMove(View()->ClientToScreen(*release + wxPoint(7, 3)));
                    Pump(200);
                    const wxPoint at = View()->ScreenToClient(wxGetMousePosition());
                    EXPECT_EQ(Frame().GetStatusView()->ShownCoordinateText(),
                              wxString::Format("X: %.2f    Y: %.2f", g.ToPhotoX(at.x), g.ToPhotoY(at.y)));
                    ScreenShot::Grab().Save("image_view_1b_dragged");
                });
            ClickWindowUntil(steps, "Apply", [] { return Measure()->FindWindow("ID_BUTTON3"); },
                             [] { return !Measure()->Model().Pending(); })
                .Do("the track file holds the dragged observation", [&seed, release] {
                    // The release pixel is mapped with the geometry of now, which is valid only
                    // because the view was neither panned nor zoomed since the drag.
                    const ImageViewGeometry &g = View()->Geometry();
                    const std::string where = " from xpoint where iw=" + std::to_string(seed.gcp01) +
                                              " and iphoto=" + std::to_string(seed.photo) + ";";
                    // Printed with nine decimals, so the text loses far less than the tolerance of
                    // 1e-6 allows.
                    EXPECT_NEAR(std::atof(TrackValue("select printf('%.9f',u)" + where).c_str()), g.ToPhotoX(release->x), 1e-6);
                    EXPECT_NEAR(std::atof(TrackValue("select printf('%.9f',v)" + where).c_str()), g.ToPhotoY(release->y), 1e-6);
                });
            // "Mark": a click marks; a press and release one pixel apart pans.
            ChooseFromContextMenu(steps, menus, [] { return ScreenCentre(View()) + wxPoint(-150, -120); }, _("Mark"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("marking", [] { return View()->ToolMode() == kToolMark; })
                .Do("a one-pixel drag pans and marks nothing", [&seed] {
                    // A copy and not a reference, since the model's own record is what the click
                    // might change.
                    const xpt_t before = Measure()->Model().EditPoint().xpt[Measure()->Model().PhotoRowOf(seed.photo)];
                    const double offset = View()->Geometry().offsetX;
                    const wxPoint at = ScreenCentre(View()) + wxPoint(-100, 60);
                    MouseMove(at);
                    Pump(100);
                    MouseDown();
                    Pump(100);
                    MouseMove(at + wxPoint(1, 0));
                    Pump(100);
                    MouseUp();
                    Pump(200);
                    const xpt_t after = Measure()->Model().EditPoint().xpt[Measure()->Model().PhotoRowOf(seed.photo)];
                    EXPECT_EQ(after.u, before.u);
                    EXPECT_EQ(after.v, before.v);
                    // One window pixel at scale 4 is 1 / 4 = 0.25 photo pixel, and the offset is
                    // kept in photo pixels. Together with the unchanged observation this shows
                    // that even the smallest movement turns a press into a pan.
                    EXPECT_NEAR(View()->Geometry().offsetX, offset + 0.25, 1e-12);
                })
                .Do("a click marks there", [&seed] {
                    // Press and release on the same pixel this time, which is what makes it a
                    // mark. The expected position comes from the geometry after the pan above.
                    const wxPoint at = ScreenCentre(View()) + wxPoint(-90, 50);
                    Click(at);
                    Pump(200);
                    const wxPoint local = View()->ScreenToClient(at);
                    const xpt_t &o = Measure()->Model().EditPoint().xpt[Measure()->Model().PhotoRowOf(seed.photo)];
                    EXPECT_NEAR(o.u, View()->Geometry().ToPhotoX(local.x), 1e-9);
                    EXPECT_NEAR(o.v, View()->Geometry().ToPhotoY(local.y), 1e-9);
                    // Marking does not end the tool, so further clicks would mark again until
                    // another tool is chosen.
                    EXPECT_EQ(View()->ToolMode(), kToolMark);
                });
            ClickWindowUntil(steps, "Apply the mark", [] { return Measure()->FindWindow("ID_BUTTON3"); },
                             [] { return !Measure()->Model().Pending(); });

            // The whole photo in view: three notches out about the centre.
            steps.Do("pointer to the centre", [] { MouseMove(ScreenCentre(View())); })
                .Pause(200)
                .Do("three notches out", [] {
                    // Each notch halves the scale: 4, 2, 1, 0.5. The pointer was put on the centre
                    // first, because the zoom keeps the place under the pointer fixed.
                    for (int i = 0; i < 3; ++i) {
                        WheelNotch(false);
                        Pump(100);
                    }
                })
                .WaitFor("half size", [] { return View()->Geometry().scaleX == 0.5; });
            // "Show point": blue crosses at the tie points' observations.
            auto sample = std::make_shared<std::vector<std::pair<int, wxPoint>>>();
            // Choosing the entry does two things that the wait checks together: the points are
            // shown and the pick tool becomes active.
            ChooseFromContextMenu(steps, menus, [] { return ScreenCentre(View()) + wxPoint(-200, 150); }, _("Show point"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("pick mode", [] { return View()->ToolMode() == kToolPick && View()->ShowingPoints(); })
                .Pause(300)
                .Do("blue crosses at 20 sampled tie points in view", [&seed, sample] {
                    View()->Update();
                    const ScreenShot shot = ScreenShot::Grab();
                    shot.Save("image_view_2_points");
                    const wxRect rect = ScreenClientRect(View());
                    const ImageViewGeometry &g = View()->Geometry();
                    const pht_t *photo = vexa_get_pht(g_context, seed.photo);
                    // Candidates for the clicks below, each with its point id and its window
                    // position at scale 0.5. The positions hold only until the view is zoomed or
                    // panned again.
                    std::vector<std::pair<int, wxPoint>> isolated;
                    for (int i = 0; i < photo->nvis; ++i) {
                        wpt_t *w = vexa_get_wpt(g_context, photo->vis[i]);
                        const xpt_t *o = w ? vexa_get_xpt(w, seed.photo) : nullptr;
                        // A listed point may be gone or lack an observation here. The test of o
                        // comes first, and o is null whenever w is, so w can be read in the other
                        // two conditions.
                        if (!o || w->coord != 1 || w->type == 3) continue;
                        const int X = g.WindowPixelX(o->u), Y = g.WindowPixelY(o->v);
                        // Stays 20 pixels off the border, so that the whole cross and the clicks a
                        // few pixels beside it fall inside the view.
                        if (X < 20 || Y < 20 || X >= rect.width - 20 || Y >= rect.height - 20) continue;
                        // Keeps clear of the pin. The mark set at (-90, 50) from the centre at
                        // scale 4 is only about (-11, 6) away from it at scale 0.5, well inside
                        // this box of 240 by 160.
                        if (std::abs(X - rect.width / 2) < 120 && std::abs(Y - rect.height / 2) < 80) continue;
                        // No other observation within 25 photo pixels (the
                        // pick's reach at this zoom is 20).
                        bool alone = true;
                        // The neighbour test uses all observations of the photo, also those of
                        // points that were passed over as candidates, so that no other point
                        // competes for a click. The distance is the sum of both axes, and 25 photo
                        // pixels are 12.5 window pixels here.
                        for (int k = 0; k < photo->nvis && alone; ++k) {
                            if (k == i) continue;
                            wpt_t *v = vexa_get_wpt(g_context, photo->vis[k]);
                            const xpt_t *p = v ? vexa_get_xpt(v, seed.photo) : nullptr;
                            if (p && std::fabs(p->u - o->u) + std::fabs(p->v - o->v) < 25) alone = false;
                        }
                        if (alone) isolated.push_back({w->id, wxPoint(X, Y)});
                    }
                    if (isolated.size() < 22u) {
                        // The steps below need them.
                        ADD_FAILURE() << "only " << isolated.size() << " lone tie points in view";
                        // Later steps index into the sample, so going on would read past its end.
                        // _Exit does not flush the standard streams, so the failure text would be
                        // lost without this call; the status 1 then fails the test in the parent.
                        std::fflush(stdout);
                        std::_Exit(1);
                    }
                    int blue = 0;
                    // Spreads the 20 checks over the whole list. With 65 candidates the step is 3
                    // and the indices run from 0 to 57; 19 * step stays below the size for any
                    // list of 20 or more.
                    const size_t step = isolated.size() / 20;
                    for (size_t k = 0; k < 20; ++k) {
                        const wxPoint p = isolated[k * step].second;
                        // Looks 2 pixels to the right of and 2 pixels above the centre, so both
                        // arms of the cross have to be there. The colour must match exactly,
                        // unlike the antialiased bar.
                        blue += shot.At(rect.x + p.x + 2, rect.y + p.y) == Rgb{0, 0, 255} &&
                                shot.At(rect.x + p.x, rect.y + p.y - 2) == Rgb{0, 0, 255};
                    }
                    EXPECT_EQ(blue, 20);
                    *sample = isolated;
                });

            // A held busy marker: no crosses, the bar still drawn, the menu
            // greyed, the pick refused.
            steps.Do("hold the busy marker", [] {
                     // A thread pointer that is not null is what marks the context as busy. The
                     // value 1 points to no thread, so it has to be taken back before anything
                     // could use it as one.
                     g_context->thread = reinterpret_cast<thread_t *>(1);
                     // Starts from no selection, so that the later check for kSelectNone shows
                     // that the click was refused and does not just see an older state.
                     sceneSelection.Clear();
                     View()->Redraw();
                 })
                .Pause(300)
                .Do("no crosses, bar drawn", [sample] {
                    View()->Update();
                    const ScreenShot shot = ScreenShot::Grab();
                    shot.Save("image_view_3_busy");
                    const wxRect rect = ScreenClientRect(View());
                    int blue = 0;
                    // The window positions from the earlier step still apply, because the zoom did
                    // not change. One arm per cross is enough here, and the whole list is checked
                    // and not just 20.
                    for (const auto &[id, p] : *sample) blue += shot.At(rect.x + p.x + 2, rect.y + p.y) == Rgb{0, 0, 255};
                    EXPECT_EQ(blue, 0);
                    int yellow = 0;
                    // Scans the full client area instead of following the line, since the question
                    // is only whether the bar is still drawn.
                    for (int y = 0; y < rect.height; ++y)
                        for (int x = 0; x < rect.width; ++x) yellow += Yellowish(shot.At(rect.x + x, rect.y + y));
                    EXPECT_GT(yellow, 50);
                })
                .Do("a press near a tie point picks nothing", [sample] {
                    const wxPoint p = (*sample)[0].second;
                    // The same place as in the pick that succeeds later: 3 window pixels are 6
                    // photo pixels at scale 0.5, well within the reach of 20. Only the busy marker
                    // can therefore be the reason that nothing is picked.
                    Click(View()->ClientToScreen(p + wxPoint(3, 0)));
                })
                .Pause(300)
                .Do("refused", [] { EXPECT_EQ(sceneSelection.kind, kSelectNone); })
                .Do("before the busy menu", [menus] { menus->opened = 0; })
                .OpenModal("right click while busy", [sample] {
                    // A popup menu runs its own event loop, so this click does not return until
                    // the menu closes. That is why it is opened as a modal step and the following
                    // steps run while it is up.
                    RightClick(View()->ClientToScreen((*sample)[0].second + wxPoint(2, 0)));
                })
                .WaitFor("busy menu", [menus] { return menus->opened > 0; })
                .Pause(200)
                .Do("greyed", [menus] {
                    for (const auto &[text, enabled] : menus->entries) EXPECT_FALSE(enabled) << text;
                    // Also makes sure that the loop above had entries to look at; an empty log
                    // would pass it unnoticed.
                    EXPECT_EQ(menus->entries.size(), 9u);
                    // Closes the menu without choosing anything. Until that happens the step that
                    // opened it cannot return, and the wait after this one would not end.
                    wxUIActionSimulator().Char(WXK_ESCAPE);
                })
                .WaitModalReturned()
                .Do("release the busy marker", [] {
                    // Has to come before the picks below, which are refused as long as the marker
                    // is held.
                    g_context->thread = nullptr;
                    View()->Redraw();
                });

            // The pick: 3 window pixels from a lone tie point, from a grid
            // that shows no selection.
            auto picked = std::make_shared<int>(0);
            // Clears the selection and refreshes the grid, so that what the grid shows after the
            // click can only come from the pick.
            steps.Do("grid shows no selection", [] {
                     sceneSelection.Clear();
                     RefreshMainSelection();
                     EXPECT_EQ(Frame().propertyGrid->GetPropertyValueAsString("Type"), "None");
                 })
                .WaitFor("picked", [sample, picked] {
                *picked = (*sample)[0].first;
                // Tested before the click, so the round after a successful pick ends the wait and
                // does not click on the view once more.
                if (sceneSelection.kind == kSelectTiePoint && sceneSelection.objectId == *picked) return true;
                Click(View()->ClientToScreen((*sample)[0].second + wxPoint(3, 0)));
                // Lets the view handle the click before the next poll asks for the result.
                Pump(300);
                return false;
            })
                .Do("selected as kind 2", [picked] {
                    // Written as the plain number although the wait used the constant, so a change
                    // of the constant's value is noticed here.
                    EXPECT_EQ(sceneSelection.kind, 2);
                    EXPECT_EQ(sceneSelection.objectId, *picked);
                    // The property grid shows the picked point and its photos.
                    wxPropertyGrid *grid = Frame().propertyGrid;
                    EXPECT_EQ(grid->GetPropertyValueAsString("Type"), "Point");
                    EXPECT_EQ(grid->GetPropertyValueAsString("Count"), "1");
                    EXPECT_EQ(grid->GetPropertyValueAsString("ID"), wxString::Format("%d", *picked));
                    const wpt_t *point = vexa_get_wpt(g_context, *picked);
                    ASSERT_NE(point, nullptr);
                    wxString photos;
                    // Builds the expected text from the point's own observations in their order,
                    // separated by commas without spaces, for example 3,7,12.
                    for (int i = 0; i < point->nxpt; ++i)
                        photos += wxString::Format(i ? ",%d" : "%d", point->xpt[i].iphoto);
                    EXPECT_EQ(grid->GetPropertyValueAsString("Photos"), photos);
                    // The commas at both ends make the search match whole ids: photo 7 is found in
                    // 3,7,12 but not in 3,17,12.
                    EXPECT_NE(("," + photos + ",").Find(wxString::Format(",%d,", View()->PhotoId())), wxNOT_FOUND);
                    ScreenShot::Grab().Save("image_view_4_picked");
                });
            // The right click goes a few pixels beside the same lone point that was just picked,
            // so no other point is near enough to be deleted in its place.
            ChooseFromContextMenu(steps, menus, [sample] { return View()->ClientToScreen((*sample)[0].second + wxPoint(2, 1)); },
                                  _("Del"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("deleted", [picked] { return vexa_get_wpt(g_context, *picked) == nullptr; })
                .Do("gone from the track file", [picked] {
                    // Both tables are asked, the point itself and its observations, so a deletion
                    // that left observations behind without their point would be caught.
                    const std::string id = std::to_string(*picked);
                    EXPECT_EQ(TrackValue("select count(*) from wpoint where id=" + id + ";"), "0");
                    EXPECT_EQ(TrackValue("select count(*) from xpoint where iw=" + id + ";"), "0");
                });
            // Another entry of the sample, since the first one no longer exists. Its window
            // position is still right, as nothing has moved the view since it was recorded.
            ChooseFromContextMenu(steps, menus, [sample] { return View()->ClientToScreen((*sample)[5].second + wxPoint(1, 2)); },
                                  _("Edit"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("opened in the measurement panel",
                         [sample] { return Measure()->Model().EditPoint().id == (*sample)[5].first; })
                .Do("tool 0", [] { EXPECT_EQ(View()->ToolMode(), kToolIdle); });

            // Masks: the whole photo in view, five clicks (one beyond the
            // lower right corner), Finish.
            steps.WaitFor("still half size", [] { return View()->Geometry().scaleX == 0.5; })
                .Do("pointer to the centre again", [] { MouseMove(ScreenCentre(View())); })
                .Pause(200)
                .Do("one notch more: the whole photo in view", [] {
                    // From 0.5 to 0.25, where a photo of 1000 by 750 takes about 250 by 188 window
                    // pixels. This leaves room in the window for the click beyond the photo's
                    // corner.
                    WheelNotch(false);
                    Pump(100);
                })
                .WaitFor("quarter size", [] { return View()->Geometry().scaleX == 0.25; });
            ChooseFromContextMenu(steps, menus, [] { return ScreenCentre(View()); }, _("Draw mask"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("mask mode", [] { return View()->ToolMode() == kToolMask; });
            auto clicked = std::make_shared<std::vector<PhotoPoint>>();
            // Photo coordinates. The third vertex lies outside the photo of 1000 by 750 on
            // purpose, to see it clamped; the fractions keep the others off whole pixels.
            const double polygon[5][2] = {{200.3, 150.6}, {700.2, 120.1}, {1040, 800}, {480.7, 690.4}, {150.2, 520.9}};
            for (const auto &v : polygon) {
                const double x = v[0], y = v[1];
                // Each vertex gets its own step, with x and y captured by value because the loop's
                // variables are gone when the step runs later.
                steps.Do("vertex", [x, y, clicked] {
                    const size_t before = View()->Vertices().size();
                    const wxPoint at = ScreenOf(x, y);
                    Click(at);
                    const wxPoint local = View()->ScreenToClient(at);
                    const ImageViewGeometry &g = View()->Geometry();
                    // The expected vertex comes from the pixel that was really clicked. At scale
                    // 0.25 one window pixel covers 4 photo pixels, so the coordinates in the table
                    // can only be met roughly.
                    clicked->push_back(ClampMaskVertex(g.ToPhotoX(local.x), g.ToPhotoY(local.y), 1000, 750));
                    Pump(100);
                    EXPECT_EQ(View()->Vertices().size(), before + 1);
                }).Pause(100);
            }
            steps.Do("clamped vertices", [clicked] {
                // Checked as a requirement, since the loop below reads five entries from both
                // lists.
                ASSERT_EQ(View()->Vertices().size(), 5u);
                for (size_t i = 0; i < 5; ++i) {
                    EXPECT_DOUBLE_EQ(View()->Vertices()[i].x, (*clicked)[i].x);
                    EXPECT_DOUBLE_EQ(View()->Vertices()[i].y, (*clicked)[i].y);
                }
                // The expected values went through the same clamping function as the view's, so
                // they would agree even if it were wrong. These two lines pin it to numbers: 1040
                // becomes 999 and 800 becomes 749, the last pixel in each direction.
                EXPECT_EQ((*clicked)[2].x, 999);
                EXPECT_EQ((*clicked)[2].y, 749);
                MouseMove(ScreenOf(600, 400));
                Pump(200);
                ScreenShot::Grab().Save("image_view_5_polygon");
            });
            auto loads = std::make_shared<int>(0);
            // The photo shown does not change in the mask steps, so its id cannot tell a reload
            // from the old picture. The count of loads can, and it has to be noted before the menu
            // starts one.
            steps.Do("loads so far", [loads] { *loads = View()->LoadsTaken(); });
            ChooseFromContextMenu(steps, menus, [] { return ScreenOf(600, 400); }, _("Finish"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("mask written and blended", [&seed, loads] {
                    // All four are needed: a load taken after the noted count, none still running,
                    // the blending switched on and the file on disk. Any one alone could be true
                    // before the others.
                    return View()->LoadsTaken() > *loads && !View()->Loading() && View()->Blending() &&
                           fs::exists(MaskPath(seed.photo));
                })
                .Do("the mask is PIL's polygon; the view blends it", [&seed, clicked] {
                    EXPECT_EQ(View()->ToolMode(), kToolIdle);
                    std::ostringstream j;
                    j.precision(17);
                    j << "{\"mode\":\"mask\",\"mask\":\"" << MaskPath(seed.photo) << "\",\"vertices\":[";
                    for (size_t i = 0; i < clicked->size(); ++i)
                        j << (i ? "," : "") << "[" << (*clicked)[i].x << "," << (*clicked)[i].y << "]";
                    j << "]}";
                    // bad starts at -1, so a script that printed nothing fails the comparison with
                    // 0 instead of looking like a perfect mask.
                    std::istringstream out(RunCheck(j.str()));
                    std::string mode;
                    int w = 0, h = 0, inside = 0, bad = -1;
                    out >> mode >> w >> h >> inside >> bad;
                    EXPECT_EQ(mode, "RGB");
                    EXPECT_EQ(w, 1000);
                    EXPECT_EQ(h, 750);
                    // The five vertices enclose roughly 359000 of the 750000 pixels, so this bound
                    // leaves ample room and still rules out an almost empty overlap.
                    EXPECT_GT(inside, 100000);
                    std::printf("mask file %s %d x %d, %d pixels inside, %d off PIL's polygon\n", mode.c_str(), w, h, inside, bad);
                    // The script forgives differences within one pixel of the outline, where two
                    // polygon fillers may round differently. Elsewhere each pixel has to be pure
                    // black or white and agree with the reference.
                    EXPECT_EQ(bad, 0);
                    View()->Update();
                    ScreenShot::Grab().Save("image_view_6_masked");
                    double x = 0, y = 0;
                    wxString label;
                    std::vector<wxRect> exclude;
                    // Only when the point now open in the panel has a position in this photo is
                    // there a pin to leave out. After Edit that is the tie point and no longer
                    // GCP01.
                    if (Frame().GetMeasureObject(seed.photo, &x, &y, &label) == 1) {
                        const int X = View()->Geometry().WindowPixelX(x), Y = View()->Geometry().WindowPixelY(y);
                        exclude = {wxRect(X - 34, Y - 52, 68, 68), wxRect(X + 30, Y - 34, 260, 50)};
                    }
                    // The scale bar's line and tie-point crosses are drawn too.
                    const ImageViewGeometry &g = View()->Geometry();
                    std::vector<std::array<int, 4>> lines;
                    const xpt_t *a = vexa_get_xpt(vexa_get_wpt(g_context, seed.gcp01), seed.photo);
                    const xpt_t *b = vexa_get_xpt(vexa_get_wpt(g_context, seed.gcp02), seed.photo);
                    if (a && b) lines.push_back({g.WindowPixelX(a->u), g.WindowPixelY(a->v), g.WindowPixelX(b->u), g.WindowPixelY(b->v)});
                    const pht_t *photo = vexa_get_pht(g_context, seed.photo);
                    for (int i = 0; i < photo->nvis; ++i) {
                        wpt_t *w = vexa_get_wpt(g_context, photo->vis[i]);
                        const xpt_t *o = w ? vexa_get_xpt(w, seed.photo) : nullptr;
                        // A square of 9 by 9 pixels, 4 to each side of the observation, covers the
                        // cross. All observations are left out here, whether or not they are
                        // drawn.
                        if (o) exclude.push_back(wxRect(g.WindowPixelX(o->u) - 4, g.WindowPixelY(o->v) - 4, 9, 9));
                    }
                    int total = 0;
                    // With a mask named, the script expects 0.3 of the mask plus 0.7 of the photo,
                    // cut to a whole number. A photo value of 100 becomes 146 under white and 70
                    // under black.
                    const double agree = ViewAgreement(ScreenshotFolder() + "/image_view_6_masked.png", seed.photoPath,
                                                       MaskPath(seed.photo), exclude, lines, &total);
                    std::printf("masked photo on screen: %.4f of %d pixels within 2 levels of PIL's blend\n", agree, total);
                    // Much lower than the bound at zoom 4, because the whole photo now covers
                    // about 250 by 188 window pixels. Every second pixel in both directions gives
                    // about 11700 samples at most, before the exclusions.
                    EXPECT_GT(total, 10000);
                    EXPECT_GE(agree, 0.99) << total;
                });
            // Reverse twice: the same bytes.
            auto bytes = std::make_shared<std::string>();
            // Taken once before both reversals, as the reference for the file's content and for
            // the count of loads.
            steps.Do("the mask's bytes", [&seed, bytes, loads] {
                *bytes = FileBytes(MaskPath(seed.photo));
                *loads = View()->LoadsTaken();
            });
            // The wait asks for the starting count plus k, so the second round cannot be satisfied
            // by the reload that the first reversal caused.
            for (int k = 1; k <= 2; ++k) {
                ChooseFromContextMenu(steps, menus, [] { return Aside(); }, _("Reverse mask"))
                    .WaitModalReturned()
                    .WaitModalReturned()
                    .WaitFor("reloaded", [loads, k] { return View()->LoadsTaken() >= *loads + k && !View()->Loading(); });
            }
            // Comparing bytes and not pixels asks for more than the right picture: the file has to
            // be encoded the same way again.
            steps.Do("identical bytes", [&seed, bytes] { EXPECT_EQ(FileBytes(MaskPath(seed.photo)), *bytes); });
            // All mask: every other photo gets a copy; the shown one keeps its own.
            ChooseFromContextMenu(steps, menus, [] { return Aside(); }, _("All mask"))
                .WaitModalReturned()
                .WaitModalReturned()
                .Pause(500)
                .Do("27 files, none for the shown photo", [&seed, bytes] {
                    int written = 0;
                    for (int i = 0; i < g_context->npht; ++i) {
                        const int id = g_context->pht[i].id;
                        // The shown photo is left out of the count and checked by itself below,
                        // where its file must still hold the bytes from before the reversals.
                        if (id == seed.photo) continue;
                        const std::string path = MaskPath(id);
                        written += fs::exists(path) && FileBytes(path).size() > 0;
                    }
                    EXPECT_EQ(written, 27);
                    EXPECT_EQ(FileBytes(MaskPath(seed.photo)), *bytes);
                    // Opens one of the copies, the first photo that is not the shown one, to see
                    // that it is a readable PNG of the full photo size and not just a file with
                    // some content.
                    wxImage copy(wxString::FromUTF8(MaskPath(g_context->pht[0].id == seed.photo ? g_context->pht[1].id
                                                                                                  : g_context->pht[0].id)),
                                 wxBITMAP_TYPE_PNG);
                    EXPECT_EQ(copy.GetSize(), wxSize(1000, 750));
                });
            // Reset: the file goes and the photo shows unblended.
            steps.Do("loads", [loads] { *loads = View()->LoadsTaken(); });
            ChooseFromContextMenu(steps, menus, [] { return Aside(); }, _("Reset mask"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("reset", [loads] { return View()->LoadsTaken() > *loads && !View()->Loading(); })
                .Do("gone, unblended", [&seed] {
                    // Both sides are checked, the file and the view, since a view that went on
                    // blending a mask it had already loaded would not be noticed from the file
                    // alone.
                    EXPECT_FALSE(fs::exists(MaskPath(seed.photo)));
                    EXPECT_FALSE(View()->Blending());
                });
            // Two vertices and Finish: no mask.
            ChooseFromContextMenu(steps, menus, [] { return Aside(); }, _("Draw mask"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("mask mode again", [] { return View()->ToolMode() == kToolMask; })
                .Do("two vertices", [] {
                    // The two clicks lie 80 pixels apart, so they are two separate vertices, one
                    // short of the three that a polygon needs.
                    Click(Aside() + wxPoint(0, -200));
                    Pump(100);
                    Click(Aside() + wxPoint(80, -200));
                    Pump(100);
                    EXPECT_EQ(View()->Vertices().size(), 2u);
                });
            ChooseFromContextMenu(steps, menus, [] { return Aside() + wxPoint(40, 40); }, _("Finish"))
                .WaitModalReturned()
                .WaitModalReturned()
                .Pause(300)
                .Do("no file, idle", [&seed] {
                    // The reset step removed the earlier file, so a mask found here could only
                    // come from these two vertices. The vertices have to be gone too, or they
                    // would be part of the next polygon.
                    EXPECT_FALSE(fs::exists(MaskPath(seed.photo)));
                    EXPECT_EQ(View()->ToolMode(), kToolIdle);
                    EXPECT_TRUE(View()->Vertices().empty());
                });
            // Two quick loads end on the second photo.
            auto second = std::make_shared<int>(0);
            steps.Do("two quick loads", [&seed, second] {
                     std::vector<int> others;
                     // Collects positions in the photo array and not ids, because that is what
                     // ShowPhotoInMainImageView is given; the id is looked up separately for the
                     // comparison.
                     for (int i = 0; i < g_context->npht; ++i)
                         if (g_context->pht[i].id != seed.photo) others.push_back(i);
                     ASSERT_GE(others.size(), 2u);
                     const int a = others[0], b = others[1];
                     *second = g_context->pht[b].id;
                     // Both requests are made in one step with no event handling in between, so
                     // the second comes while the first may still be loading.
                     ShowPhotoInMainImageView(a);
                     ShowPhotoInMainImageView(b);
                 })
                .WaitFor("the second shown", [second] {
                    return View()->LoadedPhotoId() == *second && !View()->Loading();
                })
                .Pause(500)
                .Do("still the second", [second] {
                    // Asked again after the pause, so that a late result of the first load,
                    // arriving after the second was shown, would be seen. PhotoId and
                    // LoadedPhotoId have to agree on the second photo.
                    EXPECT_EQ(View()->PhotoId(), *second);
                    EXPECT_EQ(View()->LoadedPhotoId(), *second);
                    ScreenShot::Grab().Save("image_view_7_second");
                })
                .Do("a load, then the program ends at once", [&seed] {
                    // No wait follows, so the scenario ends while this load may still be running.
                    // The check is the child's exit: a crash on the way out fails Expect.
                    for (int i = 0; i < g_context->npht; ++i)
                        if (g_context->pht[i].id == seed.photo) ShowPhotoInMainImageView(i);
                });
        },
        {}, 600));
}


// Marking: CHK01 loses one measured photo (Delete, Apply), that photo's now
// predicted row shows the photo centred on the prediction; "Mark" and a
// click on the window pixel nearest the truth observation measure it within
// half a window pixel; Apply stores it and the point comes no further from
// its surveyed position than before, plus 0.2 GSD.
TEST(ImageViewRoad, MarkingACheckPointAtItsTruth)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const fs::path data = varelto::test::shared_data_dir() / "block-small";
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOriented, dir.path() / "b");
    ASSERT_FALSE(project.empty());
    DefaultProjectKeyAtExit keyAtExit;
    ASSERT_TRUE(RekeyProject(project, "image-view-mark-key"));
    // Coordinates by point name. Asserting the entry here lets the distance function below use
    // at() without meeting a missing key in the middle of a step.
    const auto surveyed = varelto::truth::read_surveyed(data / "check.txt");
    ASSERT_EQ(surveyed.count("CHK01"), 1u);
    double gsd = 0;
    std::string error;
    ASSERT_TRUE(varelto::truth::read_gsd(data, gsd, error)) << error;
    // gcp_observations.csv: CHK01's observation per photo file.
    std::map<std::string, std::pair<double, double>> truth;
    {
        std::ifstream in(data / "gcp_observations.csv");
        std::string line;
        // Drops the header line before the loop.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::stringstream row(line);
            std::string cell[5];
            // A plain split at commas into the first five fields: the name is field 0, the photo
            // file field 2 and the two image coordinates fields 3 and 4. Further fields are
            // ignored, and missing ones stay empty and read as 0.
            for (std::string &c : cell) std::getline(row, c, ',');
            if (cell[0] == "CHK01") truth[cell[2]] = {std::atof(cell[3].c_str()), std::atof(cell[4].c_str())};
        }
    }
    // The straight-line distance in three dimensions between a point and the surveyed CHK01. It
    // reads through the pointer without a test, so the point has to exist. The steps capture it by
    // reference, which works because it outlives RunScenario.
    const auto distance = [&](const wpt_t *w) {
        const auto &c = surveyed.at("CHK01");
        return std::sqrt((w->x - c[0]) * (w->x - c[0]) + (w->y - c[1]) * (w->y - c[1]) + (w->z - c[2]) * (w->z - c[2]));
    };

    Expect(RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            auto log = std::make_shared<ChainNotices>();
            auto menus = std::make_shared<MenuLog>();
            auto chk = std::make_shared<int>(0);
            auto dropped = std::make_shared<int>(0);
            auto before = std::make_shared<double>(0);
            auto target = std::make_shared<std::pair<double, double>>();
            OpenChainProject(steps, answers, log, project);
            steps.Do("the Reference page", [menus] {
                     WatchMenus(View(), menus);
                     Frame().objectNotebook->SetSelection(
                         static_cast<size_t>(Frame().objectNotebook->GetPageIndex(Frame().wpointPanel)));
                 })
                .WaitFor("listed", [] { return Reference()->IsShownOnScreen() && Reference()->Grid()->GetNumberRows() > 0; })
                .Do("CHK01's id", [chk] {
                    // The id is kept for later, because rows are found by name in this list while
                    // the model and the track file know the point by its id.
                    DarkGrid *grid = Reference()->Grid();
                    *chk = Reference()->RowId(RowOf(grid, 2, "CHK01"));
                    ASSERT_GT(*chk, 0);
                });
            auto lastClick = std::make_shared<wxLongLong>(0);
            steps.WaitFor("CHK01 opened", [chk, lastClick] {
                if (Frame().auiManager.GetPane(Frame().measurePanel).IsShown() && Measure()->Model().EditPoint().id == *chk)
                    return true;
                if (wxGetLocalTimeMillis() - *lastClick > 3000) {
                    *lastClick = wxGetLocalTimeMillis();
                    DarkGrid *grid = Reference()->Grid();
                    DoubleClick(CellPoint(grid, RowOf(grid, 2, "CHK01"), 2));
                }
                return false;
            }, 60);
            auto rowClick = std::make_shared<wxLongLong>(0);
            // The first row's photo is the one to be given up, and Delete acts on the selected
            // row, so the selection has to be in place before the button is clicked.
            steps.WaitFor("the first row selected", [rowClick] {
                if (Measure()->PhotoGrid()->GetFirstSelectedRow() == 0) return true;
                if (wxGetLocalTimeMillis() - *rowClick > 3000) {
                    *rowClick = wxGetLocalTimeMillis();
                    Click(CellPoint(Measure()->PhotoGrid(), 0, 1));
                }
                return false;
            })
                .Do("its photo", [dropped] {
                    // The row has to be a measured one, otherwise there would be nothing to
                    // delete. Its photo id is kept because the row may stand elsewhere after the
                    // point is opened again.
                    ASSERT_EQ(Measure()->Model().EditPoint().xpt[0].code, 1);
                    *dropped = Measure()->Model().EditPoint().xpt[0].iphoto;
                });
            // The pending flag is the sign that Delete took effect; in the same way its clearing
            // shows that the Apply after it went through.
            ClickWindowUntil(steps, "Delete", [] { return Measure()->FindWindow("ID_BUTTON2"); },
                             [] { return Measure()->Model().Pending(); });
            ClickWindowUntil(steps, "Apply", [] { return Measure()->FindWindow("ID_BUTTON3"); },
                             [] { return !Measure()->Model().Pending(); })
                .Do("a predicted row now; the distance before", [chk, dropped, before] {
                    // Deleting does not remove the photo from the list: the row is still there,
                    // now with code 0, a prediction instead of a measurement.
                    const int row = Measure()->Model().PhotoRowOf(*dropped);
                    ASSERT_GE(row, 0);
                    EXPECT_EQ(Measure()->Model().EditPoint().xpt[row].code, 0);
                    const wpt_t *w = vexa_get_wpt(g_context, *chk);
                    ASSERT_NE(w, nullptr);
                    *before = 0;
                });
            // Taken after the deletion was applied, so this is the point's position without the
            // given-up photo, and the later comparison shows what the new mark alone changed.
            steps.Do("the distance before the mark", [chk, before, &distance] {
                *before = distance(vexa_get_wpt(g_context, *chk));
            });
            // CHK01 reopened from its list: another point first, then CHK01
            // again, its deleted photo now a predicted row.
            for (const char *name : {"GCP01", "CHK01"}) {
                // Made anew for each name, so the first poll of each wait clicks at once and does
                // not wait out the time of the one before.
                auto reopen = std::make_shared<wxLongLong>(0);
                steps.WaitFor(std::string(name) + " opened from the list", [name, reopen] {
                    DarkGrid *grid = Reference()->Grid();
                    // The id is looked up from the name at each poll, so the same wait works for
                    // both points.
                    const int id = Reference()->RowId(RowOf(grid, 2, name));
                    if (Frame().auiManager.GetPane(Frame().measurePanel).IsShown() &&
                        Measure()->Model().EditPoint().id == id)
                        return true;
                    if (wxGetLocalTimeMillis() - *reopen > 3000) {
                        *reopen = wxGetLocalTimeMillis();
                        DoubleClick(CellPoint(grid, RowOf(grid, 2, name), 2));
                    }
                    return false;
                }, 60);
            }
            steps.Do("reopened: the deleted photo predicted", [dropped] {
                // Found again through the photo id, as the order of the rows after opening the
                // point anew is not taken for granted.
                const int row = Measure()->Model().PhotoRowOf(*dropped);
                ASSERT_GE(row, 0);
                EXPECT_EQ(Measure()->Model().EditPoint().xpt[row].code, 0);
            });
            // Selecting the row before the deletion showed that photo: another
            // one first, so that the predicted row's loads it again.
            auto other = std::make_shared<wxLongLong>(0);
            steps.WaitFor("another photo shown", [dropped, other] {
                if (View()->LoadedPhotoId() != *dropped && !View()->Loading()) return true;
                if (wxGetLocalTimeMillis() - *other > 3000) {
                    *other = wxGetLocalTimeMillis();
                    // Row 1 if the given-up photo is in row 0, otherwise row 0, so the click goes
                    // to a different photo in either case.
                    Click(CellPoint(Measure()->PhotoGrid(), Measure()->Model().PhotoRowOf(*dropped) == 0 ? 1 : 0, 1));
                }
                return false;
            }, 60);
            auto shown = std::make_shared<wxLongLong>(0);
            steps.WaitFor("the predicted row's photo centred on the prediction", [dropped, shown] {
                if (View()->IsShownOnScreen() && View()->LoadedPhotoId() == *dropped && !View()->Loading()) return true;
                if (wxGetLocalTimeMillis() - *shown > 3000) {
                    *shown = wxGetLocalTimeMillis();
                    // Clicking the predicted row has to show the photo just as a measured row
                    // does; here the centre comes from the prediction.
                    Click(CellPoint(Measure()->PhotoGrid(), Measure()->Model().PhotoRowOf(*dropped), 1));
                }
                return false;
            }, 60)
                .Pause(300)
                .Do("centred at zoom 4", [dropped, target, &truth] {
                    double x = 0, y = 0;
                    wxString label;
                    ASSERT_EQ(Frame().GetMeasureObject(*dropped, &x, &y, &label), 1);
                    EXPECT_EQ(label, "CHK01");
                    const ImageViewGeometry &g = View()->Geometry();
                    EXPECT_EQ(g.scaleX, 4.0);
                    const wxSize client = View()->GetClientSize();
                    EXPECT_NEAR(g.ToWindowX(x), client.x * 0.5, 1e-9);
                    EXPECT_NEAR(g.ToWindowY(y), client.y * 0.5, 1e-9);
                    // The truth table is keyed by the bare file name, so the directory is cut from
                    // the stored path.
                    const std::string file = fs::path(vexa_get_pht(g_context, *dropped)->path).filename().string();
                    // The target set next is the truth less 0.5 on both axes, which brings it to
                    // the pixel convention of u and v: an entry of 512.5 in the file is expected
                    // at 512.
                    ASSERT_EQ(truth.count(file), 1u) << file;
                    *target = {truth.at(file).first - 0.5, truth.at(file).second - 0.5};
                    ScreenShot::Grab().Save("image_view_8_predicted");
                });
            ChooseFromContextMenu(steps, menus, [] { return ScreenCentre(View()) + wxPoint(-150, 120); }, _("Mark"))
                .WaitModalReturned()
                .WaitModalReturned()
                .WaitFor("marking", [] { return View()->ToolMode() == kToolMark; })
                .Do("a click on the window pixel nearest the truth", [target] {
                    const ImageViewGeometry &g = View()->Geometry();
                    // Rounding to the nearest window pixel is off by at most half a pixel, which
                    // at scale 4 is 0.5 / 4 = 0.125 photo pixel. A target at 403.4 is clicked at
                    // 403 and misses by 0.1.
                    const wxPoint at(static_cast<int>(std::lround(g.ToWindowX(target->first))),
                                     static_cast<int>(std::lround(g.ToWindowY(target->second))));
                    Click(View()->ClientToScreen(at));
                })
                .WaitFor("measured", [dropped] {
                    // The row may be missing while the model changes, so its index is tested
                    // before it is used.
                    const int row = Measure()->Model().PhotoRowOf(*dropped);
                    return row >= 0 && Measure()->Model().EditPoint().xpt[row].code == 1;
                })
                .Do("within half a window pixel of the truth, green", [dropped, target] {
                    const int row = Measure()->Model().PhotoRowOf(*dropped);
                    const xpt_t &o = Measure()->Model().EditPoint().xpt[row];
                    // Exactly the rounding limit of the click above, so there is no room for a
                    // further shift of the mark.
                    EXPECT_LE(std::fabs(o.u - target->first), 0.125);
                    EXPECT_LE(std::fabs(o.v - target->second), 0.125);
                    EXPECT_EQ(Measure()->PhotoGrid()->GetCellTextColour(row, 3), *wxGREEN);
                    ScreenShot::Grab().Save("image_view_9_marked");
                });
            ClickWindowUntil(steps, "Apply the mark", [] { return Measure()->FindWindow("ID_BUTTON3"); },
                             [] { return !Measure()->Model().Pending(); })
                .Do("stored; no further from check.txt than before plus 0.2 GSD", [chk, dropped, target, before, gsd, &distance] {
                    const std::string where = " from xpoint where iw=" + std::to_string(*chk) +
                                              " and iphoto=" + std::to_string(*dropped) + ";";
                    // The same limit again for the stored value, with 1e-6 added for what the text
                    // form with nine decimals loses.
                    EXPECT_NEAR(std::atof(TrackValue("select printf('%.9f',u)" + where).c_str()), target->first, 0.125 + 1e-6);
                    EXPECT_NEAR(std::atof(TrackValue("select printf('%.9f',v)" + where).c_str()), target->second, 0.125 + 1e-6);
                    // Read from the context after Apply, so it is the position computed with the
                    // new mark included.
                    const double after = distance(vexa_get_wpt(g_context, *chk));
                    std::printf("CHK01 from check.txt: before the mark %.4f m, after %.4f m (GSD %.4f m)\n", *before, after, gsd);
                    // A correct extra observation need not bring the point closer, since all the
                    // others have their share in the position. A small loss is therefore accepted:
                    // with a GSD of 0.05 m it is 0.01 m.
                    EXPECT_LE(after, *before + 0.2 * gsd);
                });
        },
        {}, 600));
}

}  // namespace image_view_road_test
