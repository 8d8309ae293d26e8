// Project > File > Export: the rows' file types against the export table,
// then every row driven as a user drives it through the drop-down on copies
// of block-small's orthophoto, texture and TIN chain projects and on a
// project of two textured tiles, each opened with "Open", every file read
// back with an independent tool.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/uiaction.h>

#include "chain.h"
#include "commands/command_dispatch.h"
#include "commands/export_menu.h"
#include "commands/model_export.h"
#include "core/testing/project_fixture.h"
#include "core/testing/store_fixture.h"
#include "densestore/testing/densestore_fixture.h"
#include "test_support.h"
#include "frame/frame_services.h"
#include "frame/view_flags.h"
#include "shell/vex_app.h"
#include "testing/chain_session.h"
#include "testing/export_judges.h"
#include "testing/measured_seed.h"
#include "view/scene/frame_scene.h"
#include "view/scene/scene_layer_manager.h"
#include "vexa/densestore.h"
#include "vexa/tinstore.h"
#include "testing/orientation_judges.h"
#include "testing/textured_tile.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;
namespace judge = varelto::dem::test;

// The drop-down's items, in their order.
const std::vector<wxString> kMenuTexts = {
    "Export point",   "Export dense point", "Export model", "Export measure point",   "Export line",
    "Export polyline", "Export curve",      "Export surface", "Export pile",          "Export DSM",
    "Export DTM",     "Export DOM",         "Export Contour", "Export camera position", "File exchange"};

// The rows of the drop-down and their file types against the export table:
// one request per type of the wildcard, each offered by the table.
TEST(ExportMenu, RowsMatchTheirWildcardAndTheTable)
{
    ASSERT_FALSE(ExportMenuRows().empty());
    for (const ExportMenuRow &row : ExportMenuRows()) {
        const std::string wildcard = row.wildcard;
        const size_t bars = static_cast<size_t>(std::count(wildcard.begin(), wildcard.end(), '|'));
        EXPECT_EQ(bars + 1, 2 * row.types.size()) << row.text;
        for (const auto &[data, format] : row.types) {
            bool offered = false;
            for (const ExportRow &r : ExportTable()) offered |= r.data == data && r.format == format;
            EXPECT_TRUE(offered) << row.text;
        }
    }
    const char *camera = ExportMenuRows().back().wildcard;
    ASSERT_STREQ(ExportMenuRows().back().text, "Export camera position");
    struct Case {
        const char *path;
        int chooser, want;
    } cases[] = {
        {"/a/b.txt", 2, 0}, {"/a/b.PATB", 0, 1}, {"/a/b.Xml", 0, 2}, {"/a/b", 1, 1},
        {"/a/b.tif", 2, 2}, {"/a.xml/b", 0, 0},  {"/a/.xml", 1, 1},
    };
    for (const Case &c : cases) EXPECT_EQ(ExportFileType(camera, c.path, c.chooser), c.want) << c.path;
}

// "Export DOM" picks its writer by the path's ending, letter case as typed.
TEST(ExportMenu, DomExportDispatch)
{
    struct Case {
        const char *path;
        bool offered;
        ExportFormat format;
    } cases[] = {
        {"a.jpg", true, ExportFormat::Jpeg}, {"a.JPG", true, ExportFormat::Jpeg}, {"a.tif", true, ExportFormat::Tiff},
        {"a.TIF", true, ExportFormat::Tiff}, {"a.Tif", false, {}},                 {"a.tiff", false, {}},
        {"", false, {}},                     {"a.png", false, {}},                 {"jpg", false, {}},
    };
    for (const Case &c : cases) {
        ExportFormat format = ExportFormat::Pdf;
        EXPECT_EQ(DomExportFormat(c.path, &format), c.offered) << c.path;
        if (c.offered) EXPECT_EQ(format, c.format) << c.path;
    }
}

// The drop-down's menus as they open, with their entries.
struct MenuLog {
    int opened = 0;
    std::vector<wxString> entries;
};

// Records every menu the Export drop-down opens, from the main window's start.
std::shared_ptr<MenuLog> WatchExportMenus(StepRunner &steps)
{
    auto menus = std::make_shared<MenuLog>();
    steps.WaitForMainWindow().Do("watch the drop-down", [menus] {
        wxRibbonPage *page = nullptr;
        RibbonBarOf(kCmdExport, &page)->Bind(wxEVT_MENU_OPEN, [menus](wxMenuEvent &event) {
            if (wxMenu *menu = event.GetMenu(); menu && event.IsPopup()) {
                menus->entries.clear();
                for (wxMenuItem *item : menu->GetMenuItems()) menus->entries.push_back(item->GetItemLabelText());
                ++menus->opened;
            }
            event.Skip();
        });
    });
    return menus;
}

// Opens the Export drop-down with the pointer, keeps the open menu as a
// screenshot and chooses `label` with the keys; the chooser and the message
// box are answered by `answers`, whose count of `message` must rise.
void ExportWithTheMenu(StepRunner &steps, DialogAnswers &answers, const std::shared_ptr<MenuLog> &log,
                       const wxString &label, const std::string &path, const wxString &message,
                       const std::string &screenshot)
{
    answers.AnswerFile(wxString::FromUTF8(path));
    answers.AnswerMessage(message, wxID_OK);
    auto before = std::make_shared<int>(0);
    auto shown = std::make_shared<int>(0);
    ShowRibbonPage(steps, kCmdExport)
        .Do("before the menu", [log, before, &answers, message, shown] {
            *before = log->opened;
            *shown = answers.CountMessages(message);
        })
        .OpenModal("Export drop-down",
                   [log, before] {
                       // The click returns when the menu has closed; a lost
                       // click opens none.
                       for (int i = 0; i < 5 && log->opened == *before; ++i) {
                           ClickRibbonButton(kCmdExport);
                           if (log->opened == *before) Pump(500);
                       }
                   })
        .WaitFor("the menu", [log, before] { return log->opened > *before; })
        .Pause(screenshot.empty() ? 100 : 300)
        .Do("its rows",
            [log, screenshot] {
                EXPECT_EQ(log->entries, kMenuTexts);
                if (!screenshot.empty()) ScreenShot::Grab().Save(screenshot);
            })
        .OpenModal("choose " + label.ToStdString(),
                   [log, label] {
                       int downs = 0;
                       for (const wxString &entry : log->entries) {
                           ++downs;
                           if (entry == label) break;
                       }
                       wxUIActionSimulator input;
                       for (int i = 0; i < downs; ++i) input.Char(WXK_DOWN);
                       input.Char(WXK_RETURN);
                   })
        .WaitFor("the outcome", [&answers, message, shown] { return answers.CountMessages(message) > *shown; }, 300)
        .WaitModalReturned()
        .WaitModalReturned();
}

// One export through the drop-down: the row, the file, the outcome expected.
struct MenuExport {
    const char *row;
    std::string path;
    const char *outcome;
};

// The exports one after the other, the screen with the first one's open
// menu kept as `screenshot` (when not empty).
void ExportAll(StepRunner &steps, DialogAnswers &answers, const std::shared_ptr<MenuLog> &menus,
               const std::vector<MenuExport> &exports, const std::string &screenshot = "")
{
    for (const MenuExport &e : exports)
        ExportWithTheMenu(steps, answers, menus, e.row, e.path, e.outcome, &e == &exports.front() ? screenshot : "");
}

// What the project stores, read through the engine in a context of its own.
struct StoredCounts {
    int tiePoints = 0;       // with coordinates
    long densePoints = 0;
    long tinLevel0 = 0;      // TIN triangles of level 0, all tiles
    long texLevel0 = 0;      // textured triangles of level 0, all tiles
    int texturedTiles = 0;   // tiles with textured triangles
    int objects[8] = {};     // lines, polylines, curves, surfaces, piles, point objects at 2..7
};

StoredCounts CountStored(const std::string &project)
{
    StoredCounts c;
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    if (vexa_import(ctx, project.c_str(), 0) <= 0) return c;
    vexa_import_wpt(ctx);
    vexa_import_geo(ctx);
    vexa_import_tile(ctx);
    for (int i = 0; i < ctx->nwpt; ++i) c.tiePoints += ctx->wpt[i].coord == 1;
    c.objects[2] = ctx->nline, c.objects[3] = ctx->npline, c.objects[4] = ctx->ncurve;
    c.objects[5] = ctx->nsurface, c.objects[6] = ctx->npile, c.objects[7] = ctx->npoint;
    vexa_begin_import_dpt(ctx);
    for (int t = 0; t < ctx->ntile; ++t) c.densePoints += vexa_dpt_count(ctx, t);
    vexa_end_import_dpt(ctx);
    vexa_begin_import_tin(ctx);
    for (int t = 0; t < ctx->ntile; ++t) {
        if (vexa_tin_count(ctx, t) < 1 || vexa_import_tin(ctx, t) != 1) continue;
        for (int i = 0; i < ctx->tile[t].ntri; ++i) c.tinLevel0 += ctx->tile[t].tri[i].level == 0;
        vexa_free_tin(ctx, t);
    }
    vexa_end_import_tin(ctx);
    vexa_begin_import_tex(ctx);
    for (int t = 0; t < ctx->ntile; ++t) {
        if (vexa_tex_count(ctx, t) < 1 || vexa_import_tex(ctx, t) != 1) continue;
        long n = 0;
        for (int i = 0; i < ctx->tile[t].ntextri; ++i) n += ctx->tile[t].textri[i].level == 0;
        c.texLevel0 += n;
        c.texturedTiles += n > 0;
        vexa_free_tex(ctx, t);
    }
    vexa_end_import_tex(ctx);
    return c;
}

long TextLines(const std::string &file, char skip = 0)
{
    std::ifstream in(file);
    long n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty() && line[0] != skip;
    return n;
}

// ezdxf's summary: the audit's errors and the entities per type over all
// layers ("POLYLINE/4" counted as "POLYLINE").
struct DxfCounts {
    bool ok = false;
    int audit = -1;
    std::map<std::string, long> types;
    std::string text;
};
DxfCounts ReadDxf(const judge::ToolRun &r)
{
    DxfCounts d;
    d.ok = r.ok, d.text = r.out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "audit") words >> d.audit;
        if (first == "audit" || first == "version") continue;
        for (std::string w; words >> w;) {
            const size_t colon = w.rfind(':');
            std::string type = w.substr(0, colon);
            type = type.substr(0, type.find('/'));
            d.types[type] += std::atol(w.c_str() + colon + 1);
        }
    }
    return d;
}

// assimp's reading of a model ("assimp info"): its faces, when it read
// without error.
long AssimpFaces(const judge::ToolRun &r)
{
    long faces = -1;
    if (!r.ok || r.out.find("Importing file ...") == std::string::npos || r.out.find("OK") == std::string::npos)
        return faces;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) std::sscanf(line.c_str(), "Faces: %ld", &faces);
    return faces;
}

// Several checking commands at once, each in a shell of its own: the
// outputs (standard output and error together) and exit codes in order.
std::vector<judge::ToolRun> RunTogether(const std::vector<std::string> &commands, const fs::path &scratch)
{
    const fs::path dir = scratch / "runs";
    fs::create_directories(dir);
    std::string script;
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string out = judge::shell_quote((dir / std::to_string(i)).string());
        script += "(" + commands[i] + ") > " + out + ".out 2>&1; echo $? > " + out + ".rc &\n";
    }
    script += "wait\n";
    const std::string file = (dir / "run.sh").string();
    std::ofstream(file) << script;
    judge::run_tool("bash " + judge::shell_quote(file));
    std::vector<judge::ToolRun> runs(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string base = (dir / std::to_string(i)).string();
        std::ifstream out(base + ".out"), rc(base + ".rc");
        std::stringstream text;
        text << out.rdbuf();
        runs[i].out = text.str();
        int code = -1;
        runs[i].ok = (rc >> code) && code == 0;
    }
    return runs;
}

// The terrain model and the contour lines the product job would make,
// stored in a copied project through the products library: the terrain
// filtered from the copy's surface model, the lines traced on the surface
// model every `interval` metres. The stored lines and their points.
struct StoredContours {
    bool ok = false;
    long lines = 0, points = 0;
};
StoredContours AddTerrainAndContours(const std::string &project, double interval)
{
    StoredContours c;
    varelto::test::Context context;
    vexa_t *ctx = context.get();
    if (vexa_import(ctx, project.c_str(), 0) <= 0) return c;
    dsm_t dsm{}, dem{};
    contour_block_t block{}, back{};
    prd_job_t job{};
    job.ctx = ctx, job.dsm = &dsm, job.dem = &dem;
    // The ground found on a coarse grid with small windows: the terrain
    // keeps the surface model's cells either way.
    double cell = 0, slope = 0, distance = 0;
    int window = 0;
    vexa_get_filter_param(&cell, &slope, &distance, &window);
    vexa_set_filter_param(4.0, slope, distance, 17);
    const bool filtered = vexa_import_dsm(ctx, &dsm) > 0 && vexa_filter_dem(ctx, &job) == 1;
    vexa_set_filter_param(cell, slope, distance, window);
    c.ok = filtered &&
           vexa_gen_contour(ctx, interval, &dsm, &block, 0, 0) == dsm.nx * dsm.ny &&
           vexa_import_contour(ctx, &back) == dsm.nx * dsm.ny && vexa_begin_import_contour(ctx) == 1;
    for (int t = 0; c.ok && t < back.nx * back.ny; ++t) {
        contour_tile_t &tile = back.tiles[t];
        if (vexa_import_contour_tile(ctx, &tile) != 1) continue;
        for (int l = 0; l < tile.nlevel; ++l)
            for (int i = 0; i < tile.levels[l].nitem; ++i) {
                c.lines += tile.levels[l].items[i].npoint > 0;
                c.points += tile.levels[l].items[i].npoint;
            }
        vexa_free_contour_tile(&tile);
    }
    vexa_end_import_contour(ctx);
    vexa_free_contour(&back);
    vexa_free_contour(&block);
    vexa_free_dsm(&dem);
    vexa_free_dsm(&dsm);
    return c;
}

// The tiling origin and coordinate system of the textured tile's project.
constexpr double kTileOrigin[3] = {500040.0, 4649720.0, 210.0};
constexpr const char *kUtm = "+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs";
constexpr double kEgmDelta = 12.5;

// A project of two tiles side by side, each holding a textured square
// (dem/testing's textured tile), at UTM coordinates, its coordinate system
// and a constant height correction stored with it; its file, empty when it
// could not be written.
std::string TexturedTileProject(varelto::test::Project &p)
{
    vexa_t *ctx = p.ctx.get();
    constexpr double kEdge = 20.0;
    varelto::test::lay_grid(ctx, 2, 1, 1, kEdge, kTileOrigin[0], kTileOrigin[1], kTileOrigin[2]);
    std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "%s", kUtm);
    ctx->projcfg.useegm = 3;
    ctx->projcfg.egmdelta = kEgmDelta;
    if (!p.ok || vexa_export(ctx, p.path.c_str()) != 1 || vexa_export_tile(ctx) != 1) return {};
    for (int t = 0; t < 2; ++t) {
        judge::TexturedTile tile{ctx, t};
        const int m = tile.material(8, 8, [t](int x, int y) { return judge::Rgb{uint8_t(30 * x), uint8_t(30 * y), uint8_t(90 + 60 * t)}; });
        const double x0 = kTileOrigin[0] + t * kEdge + 2, y0 = kTileOrigin[1] + 2;
        tile.quad(x0, y0, x0 + 16, y0 + 16, kTileOrigin[2] + 5 + t, m,
                  [x0, y0](double x, double y) { return std::make_pair((x - x0) / 16, (y - y0) / 16); });
        tile.store();
    }
    return p.path;
}

// Every row of the drop-down with every file type it offers, in one run of
// the program that opens four projects one after the other with "Open":
// - a copy of the orthophoto step with measured objects of every kind, a
//   terrain model and contour lines added through the engine and the
//   products library: the camera positions, tie and dense points, objects,
//   rasters and contours;
// - a copy of the texture step: the textured model as binary scene-graph
//   tiles, 3DS, OBJ as one file (No) and PLY of the shown model;
// - a copy of the TIN step, opened while the textured tiles may still be
//   paging and whose textured layer is empty: its PLY holds the TIN layer's
//   tiles at their finest level, each once, whatever the view has paged in;
// - a project of two textured tiles: scene-graph tiles as XML and JSON, OBJ
//   one per tile (Yes) and 3D Tiles placed at the tiling origin, refused
//   with its own message once the project has no coordinate system.
// Before the first "Open" the button is greyed and opens no menu; a folder
// nobody may write to fails. Every file is read back by its format's own
// reader (GDAL, xmllint, Python's XML and JSON parsers, loaders.gl's LAS
// reader, ezdxf, osgconv, assimp) with the count the project stores.
TEST(ExportMenu, EveryRowByFileType)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTex);
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTin);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::ScratchDir scratch;
    const std::string ortho = CopyChainProject(chain::kOrtho, scratch.path() / "ortho");
    ASSERT_FALSE(ortho.empty());
    {
        MeasuredSeed seed(ortho);
        ASSERT_TRUE(seed.ok());
        const fs::path observations = varelto::test::shared_data_dir() / "block-small" / "gcp_observations.csv";
        const SeedObject objects[] = {{1, {"GCP01", "GCP02"}, "L1"},
                                      {1, {"GCP02", "GCP03"}, "L2"},
                                      {2, {"GCP01", "GCP02", "GCP03", "GCP04"}, "P1"},
                                      {3, {"GCP01", "GCP03", "GCP04"}, "C1"},
                                      {3, {"GCP02", "GCP04", "GCP05", "GCP06"}, "C2"},
                                      {4, {"GCP01", "GCP02", "GCP03"}, "S1"},
                                      {5, {"GCP01", "GCP02", "GCP03", "GCP04"}, "H1"},
                                      {6, {"GCP05"}, "M1"},
                                      {6, {"GCP06"}, "M2"}};
        for (const SeedObject &o : objects) ASSERT_GT(seed.Add(observations, o), 0) << o.name;
    }
    const StoredContours contours = AddTerrainAndContours(ortho, 5.0);
    ASSERT_TRUE(contours.ok);
    ASSERT_GT(contours.lines, 0);
    const StoredCounts stored = CountStored(ortho);
    ASSERT_GT(stored.tiePoints, 0);
    ASSERT_GT(stored.densePoints, 0);
    ASSERT_EQ(stored.objects[2], 2);
    ASSERT_EQ(stored.objects[4], 2);
    ASSERT_EQ(stored.objects[7], 2);
    const std::string tex = CopyChainProject(chain::kTex, scratch.path() / "tex");
    ASSERT_FALSE(tex.empty());
    const StoredCounts textured = CountStored(tex);
    ASSERT_GT(textured.texturedTiles, 0);
    const std::string tin = CopyChainProject(chain::kTin, scratch.path() / "tin");
    ASSERT_FALSE(tin.empty());
    const StoredCounts tinStored = CountStored(tin);
    ASSERT_GT(tinStored.tinLevel0, 0);
    ASSERT_EQ(tinStored.texLevel0, 0);
    varelto::test::Project tileProject(1, 0);
    const std::string tiles = TexturedTileProject(tileProject);
    ASSERT_FALSE(tiles.empty());
    const StoredCounts twoTiles = CountStored(tiles);
    ASSERT_EQ(twoTiles.texturedTiles, 2);
    ASSERT_EQ(twoTiles.texLevel0, 4);

    const fs::path out = scratch.path() / "out";
    for (const char *dir : {"osgb", "osgx", "osgjs", "obj", "tiles"}) fs::create_directories(out / dir);
    const auto file = [&out](const char *name) { return (out / name).string(); };
    // No one, not even the superuser, creates files there.
    const std::string unwritable = "/proc/varelto-export-block.xml";
    const std::string unwritableDsm = "/proc/varelto-export-dsm.tif";
    const std::vector<MenuExport> orthoExports = {
        {"Export camera position", file("block.xml"), "Export completes!"},
        {"Export camera position", file("block.txt"), "Export completes!"},
        {"Export camera position", file("block.patb"), "Export completes!"},
        {"Export camera position", unwritable, "Export failed!"},
        {"Export point", file("tie.txt"), "Export completes!"},
        {"Export point", file("tie.xyz"), "Export completes!"},
        {"Export point", file("tie.las"), "Export completes!"},
        {"Export point", file("tie.dxf"), "Export completes!"},
        {"Export dense point", file("dense.txt"), "Export completes!"},
        {"Export dense point", file("dense.xyz"), "Export completes!"},
        {"Export dense point", file("dense.las"), "Export completes!"},
        {"Export dense point", file("dense.dxf"), "Export completes!"},
        {"Export measure point", file("points.dxf"), "Export completes!"},
        {"Export measure point", file("points.txt"), "Export completes!"},
        {"Export line", file("lines.dxf"), "Export completes!"},
        {"Export line", file("lines.txt"), "Export completes!"},
        {"Export polyline", file("polylines.dxf"), "Export completes!"},
        {"Export curve", file("curves.dxf"), "Export completes!"},
        {"Export curve", file("curves.txt"), "Export completes!"},
        {"Export surface", file("surfaces.dxf"), "Export completes!"},
        {"Export pile", file("piles.dxf"), "Export completes!"},
        {"Export DSM", file("dsm.tif"), "Export completes!"},
        {"Export DTM", file("dtm.tif"), "Export completes!"},
        {"Export Contour", file("contours.dxf"), "Export completes!"},
        {"Export Contour", file("contours.csv"), "Export completes!"},
        {"Export DSM", unwritableDsm, "Export failed!"},
    };
    const std::string tinPly = file("tin.ply");
    const wxString refusal = "3D Tiles export requires a georeferenced project coordinate system.";
    struct DxfCase {
        const char *name, *type;
        long want;
    } dxf[] = {
        {"tie.dxf", "POINT", stored.tiePoints},           {"dense.dxf", "POINT", stored.densePoints},
        {"points.dxf", "POINT", stored.objects[7]},       {"lines.dxf", "LINE", stored.objects[2]},
        {"polylines.dxf", "POLYLINE", stored.objects[3]}, {"curves.dxf", "POLYLINE", stored.objects[4]},
        {"surfaces.dxf", "POLYLINE", stored.objects[5]},  {"piles.dxf", "POLYLINE", stored.objects[6]},
        {"contours.dxf", "POLYLINE", contours.lines},
    };
    const std::pair<std::string, long> lasFiles[] = {{file("tie.las"), stored.tiePoints}, {file("dense.las"), stored.densePoints}};
    const std::string openTifs = (scratch.path() / "open_tifs.py").string();
    std::ofstream(openTifs) << "import sys, glob\n"
                               "from osgeo import gdal\n"
                               "gdal.UseExceptions()\n"
                               "n = 0\n"
                               "for f in sorted(glob.glob(sys.argv[1] + '/*.tif')):\n"
                               "    try:\n"
                               "        d = gdal.Open(f)\n"
                               "        n += d.RasterXSize > 0 and d.RasterYSize > 0\n"
                               "    except RuntimeError as e:\n"
                               "        print(f, e)\n"
                               "print(n)\n";
    // The orthophoto step's files are read, all at once, as soon as the
    // program has written them, while it goes on with the other projects.
    const fs::path written = scratch.path() / "ortho-written";
    std::atomic<bool> ended{false};
    struct OrthoReads {
        bool ran = false;
        std::vector<judge::ToolRun> drawn, together, las;
        judge::ToolRun blocks;
    };
    auto orthoReads = std::async(std::launch::async, [&] {
        OrthoReads r;
        while (!fs::exists(written)) {
            if (ended) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        r.ran = true;
        std::vector<std::string> drawings;
        for (const DxfCase &c : dxf) drawings.push_back(file(c.name));
        auto drawn = std::async(std::launch::async, [&] { return judge::ezdxf_summaries(drawings, scratch.path().string()); });
        std::vector<std::future<judge::ToolRun>> las;
        for (const auto &[f, want] : lasFiles)
            las.push_back(std::async(std::launch::async, [&, f = f] { return judge::loaders_gl_las(f, scratch.path().string(), 0); }));
        auto blocks = std::async(std::launch::async, [&] { return judge::blocks_exchange_summary(file("block.xml"), scratch.path().string()); });
        r.together = RunTogether({"gdalinfo " + judge::shell_quote(file("dsm.tif")), "gdalinfo " + judge::shell_quote(file("dtm.tif")),
                                  "xmllint --noout " + judge::shell_quote(file("block.xml")),
                                  judge::system_python() + " " + judge::shell_quote(openTifs) + " " +
                                      judge::shell_quote((out / "undist").string())},
                                 scratch.path() / "ortho-reads");
        for (auto &l : las) r.las.push_back(l.get());
        r.blocks = blocks.get();
        r.drawn = drawn.get();
        return r;
    });
    // The texture step's models are read, all at once, as soon as the
    // program has written them.
    const fs::path texWritten = scratch.path() / "tex-written";
    const std::vector<std::pair<std::string, long>> texModels = {
        {file("model.obj"), textured.texLevel0}, {file("model.3ds"), textured.texLevel0}, {file("model.ply"), textured.texLevel0}};
    std::vector<std::string> texCommands = {"OSG_NOTIFY_LEVEL=WARN osgconv " + judge::shell_quote(file("osgb/model.osgb")) +
                                            " " + judge::shell_quote(file("osgb.back.osgt"))};
    for (const auto &[m, want] : texModels) texCommands.push_back("assimp info " + judge::shell_quote(m));
    auto texReads = std::async(std::launch::async, [&] {
        while (!fs::exists(texWritten)) {
            if (ended) return std::vector<judge::ToolRun>{};
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return RunTogether(texCommands, scratch.path() / "tex-reads");
    });
    const ChildResult result = RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            const auto menus = WatchExportMenus(steps);
            // Without a project the button is greyed: a click raises no
            // drop-down and opens no menu.
            auto pressed = std::make_shared<int>(0);
            ShowRibbonPage(steps, kCmdExport)
                .Do("count the drop-down's clicks",
                    [pressed] {
                        Frame().Bind(
                            wxEVT_RIBBONBUTTONBAR_DROPDOWN_CLICKED,
                            [pressed](wxRibbonButtonBarEvent &event) {
                                ++*pressed;
                                event.Skip();
                            },
                            FrameIds().ribbonButton[kCmdExport]);
                    })
                .Do("Export without a project",
                    [] {
                        EXPECT_FALSE(RibbonCommandRefusal(kCmdExport, Frame().ShownRibbonState()).empty());
                        ClickRibbonButton(kCmdExport);
                    })
                .Pause(500)
                .Do("no menu", [menus, pressed] {
                    EXPECT_EQ(*pressed, 0);
                    EXPECT_EQ(menus->opened, 0);
                });

            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), ortho);
            ExportAll(steps, answers, menus, orthoExports, "export_menu_camera_position");
            steps.Do("the orthophoto step's files written", [written] { std::ofstream(written) << "1\n"; });

            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), tex);
            ExportAll(steps, answers, menus,
                      {{"Export model", file("osgb/model.osgb"), "Export completes!"},
                       {"Export model", file("model.3ds"), "Export completes!"}});
            answers.AnswerMessage("Generate obj by tiles or not?", wxID_NO);
            ExportWithTheMenu(steps, answers, menus, "Export model", file("model.obj"), "Export completes!", "");
            // The textured model's display on, as the project tree's box
            // turns it on: PLY writes the shown mesh.
            steps.Do("show the textured model", [] {
                viewFlags[5] = true;
                Frame().ReloadScene(false);
            });
            steps.WaitFor("the textured tiles in the scene", [] {
                FrameScene *scene = MainScene();
                return scene && scene->layerGroups[kLayerTex]->getNumChildren() > 0;
            });
            ExportWithTheMenu(steps, answers, menus, "Export model", file("model.ply"), "Export completes!", "");
            steps.Do("the texture step's files written", [texWritten] { std::ofstream(texWritten) << "1\n"; });

            // The TIN step opened over the shown textured model: its TIN
            // shown, as the project tree's box turns it on.
            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), tin);
            steps.Do("show the TIN", [] {
                viewFlags[4] = true;
                Frame().ReloadScene(false);
            });
            steps.WaitFor("the TIN's tiles in the scene", [] {
                FrameScene *scene = MainScene();
                return scene && scene->layerGroups[kLayerTin]->getNumChildren() > 0;
            });
            ExportWithTheMenu(steps, answers, menus, "Export model", tinPly, "Export completes!", "");

            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), tiles);
            ExportAll(steps, answers, menus,
                      {{"Export model", file("osgx/model.osgx"), "Export completes!"},
                       {"Export model", file("osgjs/model.osgjs"), "Export completes!"},
                       {"Export model", file("tiles/model.3dtiles"), "Export completes!"}});
            answers.AnswerMessage("Generate obj by tiles or not?", wxID_YES);
            ExportWithTheMenu(steps, answers, menus, "Export model", file("obj/tile.obj"), "Export completes!", "");
            steps.Do("no coordinate system", [] { g_context->projcfg.args[0] = 0; });
            ExportWithTheMenu(steps, answers, menus, "Export model", file("none.3dtiles"), refusal, "");
            steps.Do("each outcome as expected", [&answers, refusal] {
                EXPECT_EQ(answers.CountMessages("Export completes!"), 24 + 4 + 1 + 4);
                EXPECT_EQ(answers.CountMessages("Export failed!"), 2);
                EXPECT_EQ(answers.CountMessages(refusal), 1);
                EXPECT_EQ(answers.CountMessages("Generate obj by tiles or not?"), 2);
            });
        },
        {}, 900);
    ended = true;
    const OrthoReads orthoRead = orthoReads.get();
    const std::vector<judge::ToolRun> texRead = texReads.get();
    ASSERT_TRUE(result.exited && result.status == 0) << result.Describe();
    ASSERT_TRUE(orthoRead.ran);
    ASSERT_EQ(texRead.size(), texCommands.size());
    for (const std::string &f : {unwritable, unwritableDsm, file("none.3dtiles")}) EXPECT_FALSE(fs::exists(f)) << f;

    // The rasters: GDAL reads each georeferenced without complaint.
    for (int i : {0, 1}) {
        const judge::ToolRun &r = orthoRead.together[i];
        EXPECT_TRUE(r.ok) << r.out;
        EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Origin = ("), std::string::npos) << r.out;
    }
    // BlocksExchange: well formed, one photo record per photo.
    EXPECT_TRUE(orthoRead.together[2].ok && orthoRead.together[2].out.empty()) << orthoRead.together[2].out;
    const judge::ToolRun &summary = orthoRead.blocks;
    ASSERT_TRUE(summary.ok) << summary.out;
    EXPECT_EQ(judge::summary_records(summary.out, "photo").size(), 28u);
    // Bundle: the camera count in its heading, one line per camera.
    {
        std::ifstream in(file("block.txt"));
        std::string first;
        ASSERT_TRUE(std::getline(in, first));
        EXPECT_EQ(first, "# Cameras (28)");
        EXPECT_EQ(TextLines(file("block.txt"), '#'), 28);
    }
    // PATB: the orientation, adjustment and image-coordinate files of the
    // chosen path and the undistorted photos beside it, each opened by GDAL.
    for (const char *ext : {".ori", ".adj", ".im"}) EXPECT_TRUE(fs::exists(file("block.patb") + ext)) << ext;
    EXPECT_TRUE(orthoRead.together[3].ok) << orthoRead.together[3].out;
    EXPECT_EQ(orthoRead.together[3].out, "28\n");
    int photos = 0;
    for (const auto &entry : fs::directory_iterator(out / "undist")) photos += entry.path().extension() == ".tif";
    EXPECT_EQ(photos, 28);

    // Points as text, XYZ and LAS.
    for (const char *text : {"tie.txt", "tie.xyz"}) EXPECT_EQ(TextLines(file(text)), stored.tiePoints) << text;
    for (const char *text : {"dense.txt", "dense.xyz"}) EXPECT_EQ(TextLines(file(text)), stored.densePoints) << text;
    for (size_t i = 0; i < std::size(lasFiles); ++i) {
        const judge::ToolRun &r = orthoRead.las[i];
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_NE(r.out.find("\"count\":" + std::to_string(lasFiles[i].second) + ","), std::string::npos)
            << lasFiles[i].first << ": " << r.out;
    }
    // Each DXF read strictly with no audit error, one entity per stored
    // point, object or contour line of the row's kind.
    for (size_t i = 0; i < std::size(dxf); ++i) {
        const DxfCase &c = dxf[i];
        const DxfCounts d = ReadDxf(orthoRead.drawn[i]);
        ASSERT_TRUE(d.ok) << c.name << ": " << d.text;
        EXPECT_EQ(d.audit, 0) << c.name << ": " << d.text;
        const auto it = d.types.find(c.type);
        EXPECT_EQ(it == d.types.end() ? 0 : it->second, c.want) << c.name << ": " << d.text;
    }
    // Objects as text: a heading per line object, a line per point object;
    // contours a row per stored point.
    for (const auto &[text, want] : {std::pair{"lines.txt", stored.objects[2]}, {"curves.txt", stored.objects[4]}})
        EXPECT_EQ(TextLines(file(text)) - TextLines(file(text), '['), want) << text;
    EXPECT_EQ(TextLines(file("points.txt")), stored.objects[7]);
    EXPECT_EQ(TextLines(file("contours.csv")), contours.points);

    // The readers of the other files, all at once.
    std::vector<std::string> objs;
    for (const auto &e : fs::directory_iterator(out / "obj"))
        if (e.path().extension() == ".obj") objs.push_back(e.path().string());
    std::sort(objs.begin(), objs.end());
    char origin[200];
    std::snprintf(origin, sizeof origin, "%.4f %.4f %.4f", kTileOrigin[0], kTileOrigin[1], kTileOrigin[2] - kEgmDelta);
    std::vector<std::string> commands = {
        "OSG_NOTIFY_LEVEL=WARN osgconv " + judge::shell_quote(file("osgx/model.osgx")) + " " +
            judge::shell_quote(file("osgx.back.osgt")),
        judge::system_python() +
            " -c \"import json,glob,sys; fs=glob.glob(sys.argv[1]+'/**/*.osgjs',recursive=True); "
            "[json.load(open(f)) for f in fs]; print(len(fs))\" " +
            judge::shell_quote((out / "osgjs").string()),
        judge::system_python() +
            " -c \"import json,sys; print(*json.load(open(sys.argv[1]))['root']['transform'][12:15])\" " +
            judge::shell_quote(file("tiles/model.3dtiles/tileset.json")),
        "echo " + std::string(origin) + " | gdaltransform -s_srs " + judge::shell_quote(kUtm) + " -t_srs EPSG:4978",
        "assimp info " + judge::shell_quote(tinPly),
    };
    for (const std::string &m : objs) commands.push_back("assimp info " + judge::shell_quote(m));
    const std::vector<judge::ToolRun> read = RunTogether(commands, scratch.path() / "model-reads");

    // Scene-graph tiles: osgconv reads each root and every tile it names
    // without a warning, Python every JSON file; one tile folder per
    // textured tile.
    EXPECT_TRUE(texRead[0].ok && texRead[0].out.empty()) << texCommands[0] << ": " << texRead[0].out;
    EXPECT_TRUE(read[0].ok && read[0].out.empty()) << commands[0] << ": " << read[0].out;
    EXPECT_TRUE(read[1].ok) << read[1].out;
    EXPECT_GT(std::atoi(read[1].out.c_str()), twoTiles.texturedTiles) << read[1].out;
    for (const auto &[dir, want] : {std::pair{"osgb", textured.texturedTiles}, {"osgx", 2}, {"osgjs", 2}}) {
        int folders = 0;
        for (const auto &e : fs::directory_iterator(out / dir)) folders += e.is_directory();
        EXPECT_EQ(folders, want) << dir;
    }
    // OBJ, 3DS and PLY: assimp reads each with the finest level's triangles;
    // by tiles one OBJ per textured tile.
    for (size_t i = 0; i < texModels.size(); ++i)
        EXPECT_EQ(AssimpFaces(texRead[1 + i]), texModels[i].second) << texModels[i].first << ": " << texRead[1 + i].out;
    EXPECT_EQ(AssimpFaces(read[4]), tinStored.tinLevel0) << tinPly << ": " << read[4].out;
    ASSERT_EQ(objs.size(), 2u);
    for (size_t i = 0; i < objs.size(); ++i) EXPECT_EQ(AssimpFaces(read[5 + i]), 2) << objs[i] << ": " << read[5 + i].out;

    // 3D Tiles: the root's earth-centred translation is PROJ's of the
    // tiling origin, its height less the constant.
    double got[3] = {0, 0, 0}, expected[3] = {0, 0, 0};
    ASSERT_EQ(std::sscanf(read[2].out.c_str(), "%lf %lf %lf", &got[0], &got[1], &got[2]), 3) << read[2].out;
    ASSERT_EQ(std::sscanf(read[3].out.c_str(), "%lf %lf %lf", &expected[0], &expected[1], &expected[2]), 3)
        << read[3].out;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], 1e-3) << i;
}

}  // namespace
