// Project > File > Export driven as a user drives it, on a copy of
// block-small's oriented chain project opened with "Open" (before that the
// drop-down offers no menu): the camera positions row writes the
// BlocksExchange document, the bundle file and the PATB set by the extension
// of the chosen path; each file is read back with an independent tool
// (xmllint, Python's XML parser, GDAL). A folder that cannot be written to is
// reported as a failure.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <filesystem>
#include <fstream>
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
#include "core/testing/store_fixture.h"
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
        .Pause(300)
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

TEST(ExportMenu, CameraPositionsAsBlocksExchangeBundleAndPatb)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::ScratchDir scratch;
    const std::string project = CopyChainProject(chain::kOriented, scratch.path() / "p");
    ASSERT_FALSE(project.empty());
    const fs::path out = scratch.path() / "out";
    fs::create_directories(out);
    const std::string xml = (out / "block.xml").string();
    const std::string bundle = (out / "block.txt").string();
    const std::string patb = (out / "block.patb").string();
    // No one, not even the superuser, creates files there.
    const std::string unwritable = "/proc/varelto-export-block.xml";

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
                .Pause(1000)
                .Do("no menu", [menus, pressed] {
                    EXPECT_EQ(*pressed, 0);
                    EXPECT_EQ(menus->opened, 0);
                });
            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
            const wxString row = "Export camera position";
            ExportWithTheMenu(steps, answers, menus, row, xml, "Export completes!", "export_menu_camera_position");
            ExportWithTheMenu(steps, answers, menus, row, bundle, "Export completes!", "");
            ExportWithTheMenu(steps, answers, menus, row, patb, "Export completes!", "");
            ExportWithTheMenu(steps, answers, menus, row, unwritable, "Export failed!", "");
            steps.Do("each outcome once", [&answers] {
                EXPECT_EQ(answers.CountMessages("Export completes!"), 3);
                EXPECT_EQ(answers.CountMessages("Export failed!"), 1);
            });
        },
        {}, 600);
    ASSERT_TRUE(result.exited && result.status == 0) << result.Describe();
    EXPECT_FALSE(fs::exists(unwritable));

    // BlocksExchange: well formed, one photo record per photo.
    const auto lint = judge::xmllint_check(xml);
    EXPECT_TRUE(lint.ok && lint.out.empty()) << lint.out;
    const auto summary = judge::blocks_exchange_summary(xml, scratch.path().string());
    ASSERT_TRUE(summary.ok) << summary.out;
    EXPECT_EQ(judge::summary_records(summary.out, "photo").size(), 28u);

    // Bundle: the camera count in its heading, one line per camera.
    std::ifstream in(bundle);
    std::string first;
    ASSERT_TRUE(std::getline(in, first));
    EXPECT_EQ(first, "# Cameras (28)");
    int rows = 0;
    for (std::string line; std::getline(in, line);) rows += !line.empty() && line[0] != '#';
    EXPECT_EQ(rows, 28);

    // PATB: the orientation, adjustment and image-coordinate files of the
    // chosen path and the undistorted photos beside it, each opened by GDAL.
    for (const char *ext : {".ori", ".adj", ".im"}) EXPECT_TRUE(fs::exists(patb + ext)) << ext;
    const std::string script = (scratch.path() / "open_tifs.py").string();
    std::ofstream(script) << "import sys, glob\n"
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
    const auto tifs = judge::run_tool(judge::system_python() + " " + judge::shell_quote(script) + " " +
                                      judge::shell_quote((out / "undist").string()));
    EXPECT_TRUE(tifs.ok) << tifs.out;
    EXPECT_EQ(tifs.out, "28\n");
    int files = 0;
    for (const auto &entry : fs::directory_iterator(out / "undist")) files += entry.path().extension() == ".tif";
    EXPECT_EQ(files, 28);
}

// One export through the drop-down: the row, the file, the outcome expected.
struct MenuExport {
    const char *row;
    std::string path;
    const char *outcome;
};

void ExportAll(StepRunner &steps, DialogAnswers &answers, const std::shared_ptr<MenuLog> &menus,
               const std::vector<MenuExport> &exports)
{
    for (const MenuExport &e : exports) ExportWithTheMenu(steps, answers, menus, e.row, e.path, e.outcome, "");
    steps.Do("each outcome as expected", [&answers, exports] {
        int completes = 0, failed = 0;
        for (const MenuExport &e : exports) (std::string(e.outcome) == "Export completes!" ? completes : failed)++;
        EXPECT_EQ(answers.CountMessages("Export completes!"), completes);
        EXPECT_EQ(answers.CountMessages("Export failed!"), failed);
    });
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

// assimp's reading of a model: its faces, when it read without error.
long AssimpFaces(const std::string &file, std::string *said)
{
    const auto r = judge::run_tool("assimp info " + judge::shell_quote(file));
    *said = r.out;
    if (!r.ok || r.out.find("Importing file ...") == std::string::npos || r.out.find("OK") == std::string::npos) return -1;
    long faces = -1;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) std::sscanf(line.c_str(), "Faces: %ld", &faces);
    return faces;
}

// Tie points, dense points, measured objects of every kind and the
// elevation rasters, each row through the drop-down with every file type it
// offers, on a copy of the orthophoto step with measured objects added:
// every file read back by its format's own reader with the count the
// project stores. A product the project lacks (DTM, contours) and a folder
// nobody may write to fail.
TEST(ExportMenu, PointsObjectsAndRastersByFileType)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::ScratchDir scratch;
    const std::string project = CopyChainProject(chain::kOrtho, scratch.path() / "p");
    ASSERT_FALSE(project.empty());
    {
        MeasuredSeed seed(project);
        ASSERT_TRUE(seed.ok());
        const fs::path observations = varelto::test::shared_data_dir() / "block-small" / "gcp_observations.csv";
        const SeedObject objects[] = {{1, {"GCP01", "GCP02"}, "L1"},
                                      {1, {"GCP02", "GCP03"}, "L2"},
                                      {2, {"GCP01", "GCP02", "GCP03", "GCP04"}, "P1"},
                                      {4, {"GCP01", "GCP02", "GCP03"}, "S1"},
                                      {5, {"GCP01", "GCP02", "GCP03", "GCP04"}, "H1"},
                                      {6, {"GCP05"}, "M1"},
                                      {6, {"GCP06"}, "M2"}};
        for (const SeedObject &o : objects) ASSERT_GT(seed.Add(observations, o), 0) << o.name;
    }
    const StoredCounts stored = CountStored(project);
    ASSERT_GT(stored.tiePoints, 0);
    ASSERT_GT(stored.densePoints, 0);
    const fs::path out = scratch.path() / "out";
    fs::create_directories(out);
    const auto file = [&out](const char *name) { return (out / name).string(); };
    const std::vector<MenuExport> exports = {
        {"Export point", file("tie.txt"), "Export completes!"},
        {"Export point", file("tie.xyz"), "Export completes!"},
        {"Export point", file("tie.las"), "Export completes!"},
        {"Export point", file("tie.dxf"), "Export completes!"},
        {"Export dense point", file("dense.xyz"), "Export completes!"},
        {"Export dense point", file("dense.las"), "Export completes!"},
        {"Export measure point", file("points.dxf"), "Export completes!"},
        {"Export measure point", file("points.txt"), "Export completes!"},
        {"Export line", file("lines.dxf"), "Export completes!"},
        {"Export line", file("lines.txt"), "Export completes!"},
        {"Export polyline", file("polylines.dxf"), "Export completes!"},
        {"Export curve", file("curves.dxf"), "Export completes!"},
        {"Export surface", file("surfaces.dxf"), "Export completes!"},
        {"Export pile", file("piles.dxf"), "Export completes!"},
        {"Export DSM", file("dsm.tif"), "Export completes!"},
        {"Export DTM", file("dtm.tif"), "Export failed!"},
        {"Export Contour", file("contours.dxf"), "Export failed!"},
        {"Export DSM", "/proc/varelto-export-dsm.tif", "Export failed!"},
    };
    const ChildResult result = RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            const auto menus = WatchExportMenus(steps);
            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
            ExportAll(steps, answers, menus, exports);
        },
        {}, 900);
    ASSERT_TRUE(result.exited && result.status == 0) << result.Describe();
    for (const char *missing : {"dtm.tif", "contours.dxf"}) EXPECT_FALSE(fs::exists(out / missing)) << missing;
    EXPECT_FALSE(fs::exists("/proc/varelto-export-dsm.tif"));

    // Points as text, XYZ, LAS (loaders.gl's reader) and DXF (ezdxf).
    EXPECT_EQ(TextLines(file("tie.txt")), stored.tiePoints);
    EXPECT_EQ(TextLines(file("tie.xyz")), stored.tiePoints);
    EXPECT_EQ(TextLines(file("dense.xyz")), stored.densePoints);
    for (const auto &[las, want] : {std::pair{file("tie.las"), long(stored.tiePoints)}, {file("dense.las"), stored.densePoints}}) {
        const auto r = judge::loaders_gl_las(las, scratch.path().string(), 0);
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_NE(r.out.find("\"count\":" + std::to_string(want) + ","), std::string::npos) << las << ": " << r.out;
    }
    // Each DXF read strictly with no audit error, one entity per stored
    // object of the row's kind.
    struct DxfCase {
        const char *name, *type;
        long want;
    } dxf[] = {
        {"tie.dxf", "POINT", stored.tiePoints},      {"points.dxf", "POINT", stored.objects[7]},
        {"lines.dxf", "LINE", stored.objects[2]},    {"polylines.dxf", "POLYLINE", stored.objects[3]},
        {"curves.dxf", "POLYLINE", stored.objects[4]}, {"surfaces.dxf", "POLYLINE", stored.objects[5]},
        {"piles.dxf", "POLYLINE", stored.objects[6]},
    };
    EXPECT_EQ(stored.objects[2], 2);
    EXPECT_EQ(stored.objects[7], 2);
    std::vector<std::string> drawings;
    for (const DxfCase &c : dxf) drawings.push_back(file(c.name));
    const std::vector<judge::ToolRun> read = judge::ezdxf_summaries(drawings, scratch.path().string());
    for (size_t i = 0; i < std::size(dxf); ++i) {
        const DxfCase &c = dxf[i];
        const DxfCounts d = ReadDxf(read[i]);
        ASSERT_TRUE(d.ok) << c.name << ": " << d.text;
        EXPECT_EQ(d.audit, 0) << c.name << ": " << d.text;
        const auto it = d.types.find(c.type);
        EXPECT_EQ(it == d.types.end() ? 0 : it->second, c.want) << c.name << ": " << d.text;
    }
    // Objects as text: a heading per line object, a line per point object.
    EXPECT_EQ(TextLines(file("lines.txt")) - TextLines(file("lines.txt"), '['), stored.objects[2]);
    EXPECT_EQ(TextLines(file("points.txt")), stored.objects[7]);

    // The DSM: GDAL reads a georeferenced raster without complaint.
    const auto info = judge::run_tool("gdalinfo " + judge::shell_quote(file("dsm.tif")));
    EXPECT_TRUE(info.ok) << info.out;
    EXPECT_EQ(info.out.find("ERROR"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Origin = ("), std::string::npos) << info.out;
}

// The textured model through "Export model" on a copy of the texture step:
// scene-graph tiles (read by osgconv), OBJ as one file (No) and one per tile
// (Yes), 3DS and PLY (assimp), and 3D Tiles placed at the tiling origin,
// refused with its own message once the project has no coordinate system.
// Then, in the same run and while the textured tiles may still be paging,
// "Open" of a copy of the TIN step, whose textured layer is empty: its PLY
// holds the TIN layer's tiles at their finest level, each once, whatever the
// view has paged in.
TEST(ExportMenu, ModelByFileTypeAndPlyOfTheTin)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTex);
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTin);
    varelto::test::ScratchDir scratch;
    const std::string project = CopyChainProject(chain::kTex, scratch.path() / "p");
    ASSERT_FALSE(project.empty());
    const StoredCounts stored = CountStored(project);
    ASSERT_GT(stored.texturedTiles, 0);
    const std::string tinProject = CopyChainProject(chain::kTin, scratch.path() / "tin");
    ASSERT_FALSE(tinProject.empty());
    const StoredCounts tin = CountStored(tinProject);
    ASSERT_GT(tin.tinLevel0, 0);
    ASSERT_EQ(tin.texLevel0, 0);
    const std::string tinPly = (scratch.path() / "tin.ply").string();
    const fs::path out = scratch.path() / "out";
    for (const char *dir : {"osgb", "obj", "tiles"}) fs::create_directories(out / dir);
    const auto file = [&out](const char *name) { return (out / name).string(); };
    constexpr double kEgmDelta = 12.5;
    // The tiling origin and the coordinate system the export saw, kept by
    // the program's process.
    const std::string seen = (scratch.path() / "origin.txt").string();
    const ChildResult result = RunScenario(
        [&](StepRunner &steps, DialogAnswers &answers) {
            const auto menus = WatchExportMenus(steps);
            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);
            ExportAll(steps, answers, menus,
                      {{"Export model", file("osgb/model.osgb"), "Export completes!"},
                       {"Export model", file("model.3ds"), "Export completes!"}});
            answers.AnswerMessage("Generate obj by tiles or not?", wxID_NO);
            ExportWithTheMenu(steps, answers, menus, "Export model", file("model.obj"), "Export completes!", "");
            answers.AnswerMessage("Generate obj by tiles or not?", wxID_YES);
            ExportWithTheMenu(steps, answers, menus, "Export model", file("obj/tile.obj"), "Export completes!", "");
            // A constant height correction: the origin's height goes to PROJ
            // less the constant.
            steps.Do("the project's coordinate system", [seen] {
                ASSERT_NE(g_context->projcfg.args[0], 0);
                g_context->projcfg.useegm = 3;
                g_context->projcfg.egmdelta = kEgmDelta;
                std::ofstream out(seen);
                out.precision(17);
                out << g_context->minx << " " << g_context->miny << " " << g_context->minz << "\n"
                    << g_context->projcfg.args << "\n";
            });
            ExportWithTheMenu(steps, answers, menus, "Export model", file("tiles/model.3dtiles"), "Export completes!", "");
            steps.Do("no coordinate system", [] { g_context->projcfg.args[0] = 0; });
            const wxString refusal = "3D Tiles export requires a georeferenced project coordinate system.";
            ExportWithTheMenu(steps, answers, menus, "Export model", file("none.3dtiles"), refusal, "");
            // The textured model's display on, as the project tree's box
            // turns it on: PLY writes the shown mesh. Last: no other export
            // reads the view's layers.
            steps.Do("show the textured model", [] {
                viewFlags[5] = true;
                Frame().ReloadScene(false);
            });
            steps.WaitFor("the textured tiles in the scene", [] {
                FrameScene *scene = MainScene();
                return scene && scene->layerGroups[kLayerTex]->getNumChildren() > 0;
            });
            ExportWithTheMenu(steps, answers, menus, "Export model", file("model.ply"), "Export completes!", "");
            steps.Do("only the refusal", [&answers, refusal] {
                EXPECT_EQ(answers.CountMessages(refusal), 1);
                EXPECT_EQ(answers.CountMessages("Export completes!"), 6);
                EXPECT_EQ(answers.CountMessages("Export failed!"), 0);
                EXPECT_EQ(answers.CountMessages("Generate obj by tiles or not?"), 2);
            });
            // The TIN step opened over the shown textured model: its TIN
            // shown, as the project tree's box turns it on.
            OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), tinProject);
            steps.Do("show the TIN", [] {
                viewFlags[4] = true;
                Frame().ReloadScene(false);
            });
            steps.WaitFor("the TIN's tiles in the scene", [] {
                FrameScene *scene = MainScene();
                return scene && scene->layerGroups[kLayerTin]->getNumChildren() > 0;
            });
            ExportWithTheMenu(steps, answers, menus, "Export model", tinPly, "Export completes!", "");
        },
        {}, 900);
    ASSERT_TRUE(result.exited && result.status == 0) << result.Describe();

    // Scene-graph tiles: osgconv reads the root and every tile it names
    // without a warning; one tile folder per textured tile.
    for (const char *root : {"osgb/model.osgb"}) {
        const auto r = judge::run_tool("OSG_NOTIFY_LEVEL=WARN osgconv " + judge::shell_quote(file(root)) + " " +
                                       judge::shell_quote((scratch.path() / "back.osgt").string()));
        EXPECT_TRUE(r.ok && r.out.empty()) << root << ": " << r.out;
        int folders = 0;
        for (const auto &e : fs::directory_iterator(fs::path(file(root)).parent_path())) folders += e.is_directory();
        EXPECT_EQ(folders, stored.texturedTiles) << root;
    }
    // OBJ, 3DS and PLY: assimp reads each with the finest level's triangles.
    for (const char *model : {"model.obj", "model.3ds", "model.ply"}) {
        std::string said;
        EXPECT_EQ(AssimpFaces(file(model), &said), stored.texLevel0) << model << ": " << said;
    }
    int objs = 0;
    long faces = 0;
    for (const auto &e : fs::directory_iterator(out / "obj")) {
        if (e.path().extension() != ".obj") continue;
        ++objs;
        std::string said;
        const long f = AssimpFaces(e.path().string(), &said);
        EXPECT_GT(f, 0) << e.path() << ": " << said;
        faces += f;
    }
    EXPECT_EQ(objs, stored.texturedTiles);
    EXPECT_EQ(faces, stored.texLevel0);

    // 3D Tiles: the root's earth-centred translation is PROJ's of the
    // tiling origin (its height less the constant); nothing without a
    // coordinate system.
    EXPECT_FALSE(fs::exists(out / "none.3dtiles"));
    const fs::path tileset = out / "tiles" / "model.3dtiles" / "tileset.json";
    const auto t = judge::run_tool(judge::system_python() +
                                   " -c \"import json,sys; print(*json.load(open(sys.argv[1]))['root']['transform'][12:15])\" " +
                                   judge::shell_quote(tileset.string()));
    ASSERT_TRUE(t.ok) << t.out;
    double got[3] = {0, 0, 0};
    ASSERT_EQ(std::sscanf(t.out.c_str(), "%lf %lf %lf", &got[0], &got[1], &got[2]), 3) << t.out;
    std::ifstream in(seen);
    double origin[3] = {0, 0, 0};
    std::string args;
    ASSERT_TRUE(in >> origin[0] >> origin[1] >> origin[2]);
    in >> std::ws;
    ASSERT_TRUE(std::getline(in, args));
    char point[200];
    std::snprintf(point, sizeof point, "%.4f %.4f %.4f", origin[0], origin[1], origin[2] - kEgmDelta);
    const auto proj = judge::run_tool("echo " + std::string(point) + " | gdaltransform -s_srs " +
                                      judge::shell_quote(args) + " -t_srs EPSG:4978");
    double want[3] = {0, 0, 0};
    ASSERT_EQ(std::sscanf(proj.out.c_str(), "%lf %lf %lf", &want[0], &want[1], &want[2]), 3) << proj.out;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-3) << i;

    std::string said;
    EXPECT_EQ(AssimpFaces(tinPly, &said), tin.tinLevel0) << said;
}

}  // namespace
