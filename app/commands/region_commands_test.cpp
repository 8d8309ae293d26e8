// Export DOM, Elevation and the DOM edit driven as a user drives them, on a
// copy of block-small's orthophoto chain project opened with "Open"; what
// they write is compared with the products library's own run on another
// copy and read back with GDAL.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/scrolwin.h>
#include <wx/textctrl.h>

#include "chain.h"
#include "commands/export_menu.h"
#include "dialogs/dom_edit_dialog.h"
#include "dialogs/dom_export_dialog.h"
#include "dialogs/elevation_point_dialog.h"
#include "dialogs/elevation_request.h"
#include "frame/frame_services.h"
#include "testing/chain_session.h"
#include "testing/orientation_judges.h"
#include "testing/ortho_step_project.h"
#include "testing/stored_products.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;
namespace judge = varelto::dem::test;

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
    bool in = false;
    for (size_t i = 0, j = c.size() - 1; i < c.size(); j = i++)
        if ((c[i].y > y) != (c[j].y > y) && x < (c[j].x - c[i].x) * (y - c[i].y) / (c[j].y - c[i].y) + c[i].x)
            in = !in;
    return in;
}

// Opens a modal dialog through an action and waits until it shows.
template <class Dialog>
StepRunner &OpenDialog(StepRunner &steps, const std::string &name, StepRunner::Action action)
{
    return steps.OpenModal(name, std::move(action)).WaitFor(name + " shown", [] {
        return FindShown<Dialog>() != nullptr;
    });
}

// Clicks a window of the shown dialog.
void ClickIn(wxWindow *w)
{
    ASSERT_NE(w, nullptr);
    Click(ScreenCentre(w));
}

// A thumbnail's centre on the screen.
wxPoint ThumbnailCentre(DomEditDialog *d, int k)
{
    const ThumbnailFrame f = ThumbnailFrameAt(k);
    return d->candidateList->ClientToScreen(
        d->candidateList->CalcScrolledPosition(wxPoint((f.x0 + f.x1) / 2, (f.y0 + f.y1) / 2)));
}

TEST(RegionCommands, ExportDomElevationAndDomEdit)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    varelto::test::ScratchDir scratch;
    const std::string project = CopyChainProject(chain::kOrtho, scratch.path() / "p");
    ASSERT_FALSE(project.empty());
    const fs::path out = scratch.path() / "out";
    fs::create_directories(out);

    // The library's own runs on another copy.
    judge::OrthoStepProject ref;
    ASSERT_TRUE(ref.ok) << ref.error;
    const dom_t &dom = ref.dom;
    const double W = dom.nx * DEM_TILE_SIZE * dom.cell, H = dom.ny * DEM_TILE_SIZE * dom.cell;
    // Two polylines as elevation boundaries, and a square drawn later.
    const std::vector<GroundPoint> first = {{dom.x0 + 0.30 * W, dom.y0 + 0.30 * H},
                                            {dom.x0 + 0.45 * W, dom.y0 + 0.30 * H},
                                            {dom.x0 + 0.45 * W, dom.y0 + 0.45 * H},
                                            {dom.x0 + 0.30 * W, dom.y0 + 0.45 * H}};
    const std::vector<GroundPoint> second = {{dom.x0 + 0.55 * W, dom.y0 + 0.55 * H},
                                             {dom.x0 + 0.70 * W, dom.y0 + 0.60 * H},
                                             {dom.x0 + 0.60 * W, dom.y0 + 0.70 * H}};
    const std::vector<GroundPoint> drawn = {{dom.x0 + 0.40 * W, dom.y0 + 0.50 * H},
                                            {dom.x0 + 0.50 * W, dom.y0 + 0.50 * H},
                                            {dom.x0 + 0.50 * W, dom.y0 + 0.60 * H},
                                            {dom.x0 + 0.40 * W, dom.y0 + 0.60 * H}};
    dsm_t dsm{}, dem{};
    ASSERT_GT(vexa_import_dsm(ref.ctx.get(), &dsm), 0);
    const std::string refPoints = (out / "ref_points.txt").string();
    {
        elevation_point_t r{};
        r.dsm = &dsm, r.dem = &dem, r.common_dist = 10.0, r.feature_dist = 2.0;
        SetElevationRegion(&r, first);
        clip_polygon_t both = r.scope;
        std::vector<double> xy;
        for (const GroundPoint &p : second) xy.push_back(p.x), xy.push_back(p.y);
        const clip_contour_t c{static_cast<int>(second.size()), xy.data(), 0};
        gpc_add_contour(&both, &c, 0);
        r.scope = both;
        std::snprintf(r.path, sizeof r.path, "%s", refPoints.c_str());
        ASSERT_EQ(vexa_extract_elevation_point(ref.ctx.get(), &r), 1);
        gpc_free_polygon(&r.scope);
    }
    vexa_free_dsm(&dsm);

    // The DOM edit's square: a region around the orthophoto's centre that
    // at least three photos cover.
    std::vector<GroundPoint> square;
    int candidates = 0;
    for (const double f : {0.5, 0.45, 0.55, 0.4, 0.6}) {
        const int c = static_cast<int>(f * dom.nx * DEM_TILE_SIZE), r = static_cast<int>(f * dom.ny * DEM_TILE_SIZE);
        const int32_t v[8] = {c - 60, r - 60, c + 60, r - 60, c + 60, r + 60, c - 60, r + 60};
        dom_edit_t e{};
        vexa_get_dom_edit(ref.ctx.get(), &ref.dom, 4, v, &e);
        candidates = e.ncand;
        if (candidates >= 3) {
            vexa_apply_dom_edit(ref.ctx.get(), &ref.dom, &e, 4, v, 1);
            for (int k = 0; k < 4; ++k)
                square.push_back({dom.x0 + (v[2 * k] + 0.5) * dom.cell, dom.y0 + (v[2 * k + 1] + 0.5) * dom.cell});
        }
        vexa_free_dom_edit(&e);
        if (!square.empty()) break;
    }
    ASSERT_EQ(square.size(), 4u) << "no region with three candidates";
    const std::vector<GroundPoint> tooLarge = {{dom.x0, dom.y0}, {dom.x0 + 4097.5 * dom.cell, dom.y0},
                                               {dom.x0, dom.y0 + 10 * dom.cell}};

    const std::string tif = (out / "dom.tif").string();
    const std::string jpg = (out / "dom.jpg").string();
    const std::string points = (out / "points.txt").string();
    const std::string drawnPoints = (out / "drawn.txt").string();

    const ChildResult result = RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        OpenChainProject(steps, answers, std::make_shared<ChainNotices>(), project);

        // ---- Export DOM: the chooser given a name without extension.
        answers.AnswerFile(wxString::FromUTF8((out / "dom").string()));
        answers.AnswerMessage("Export completes!", wxID_OK);
        const auto exportDom = [] {
            wxCommandEvent menu(wxEVT_MENU, ExportDomMenuId());
            Frame().ProcessWindowEvent(menu);
        };
        OpenDialog<DomExportDialog>(steps, "Export DOM", exportDom)
            .OpenModal("its chooser", [] { ClickIn(FindShown<DomExportDialog>()->browseButton); })
            .WaitModalReturned()
            .WaitFor("the chosen path", [tif] {
                return FindShown<DomExportDialog>()->pathField->GetValue().utf8_string() == tif;
            });
        ShootAndConfirm<DomExportDialog>(steps, "dom_export_tif");
        steps.WaitModalReturned().WaitFor("the TIFF written", [&answers] {
            return answers.CountMessages("Export completes!") == 1;
        });
        answers.AnswerMessage("Export completes!", wxID_OK);
        OpenDialog<DomExportDialog>(steps, "Export DOM as JPEG", exportDom).Do("JPEG with white", [jpg] {
            DomExportDialog *d = FindShown<DomExportDialog>();
            d->pathField->SetFocus();
            d->pathField->SelectAll();
            TypeKeys(jpg.c_str());
            d->backgroundChoice->SetSelection(1);
        });
        ShootAndConfirm<DomExportDialog>(steps, "dom_export_jpg");
        steps.WaitModalReturned().WaitFor("the JPEG written", [&answers] {
            return answers.CountMessages("Export completes!") == 2;
        });

        // ---- Elevation with the two polylines as boundaries.
        steps.Do("two polylines", [first, second] {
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
                EXPECT_EQ(d->featureField->GetValue(), "2.00");
                EXPECT_EQ(d->commonField->GetValue(), "10.00");
                EXPECT_EQ(d->scopeList->GetItemCount(), 0);
            });
        OpenDialog<CheckPolygonDialog>(steps, "Polygon", [] {
            ClickIn(FindShown<ElevationPointDialog>()->polygonButton);
        })
            .Do("CheckAll", [] { ClickIn(FindShown<CheckPolygonDialog>()->checkAllButton); })
            .WaitFor("both checked", [] {
                std::vector<int> items;
                FindShown<CheckPolygonDialog>()->GetCheckedItems(items);
                return items == std::vector<int>{0, 1};
            })
            .Do("Ok", [] { ClickIn(FindShown<CheckPolygonDialog>()->okButton); })
            .WaitModalReturned()
            .WaitFor("two boundaries", [] { return FindShown<ElevationPointDialog>()->scopeList->GetItemCount() == 2; })
            .OpenModal("the output file", [] { ClickIn(FindShown<ElevationPointDialog>()->browseButton); })
            .WaitModalReturned();
        ShootAndConfirm<ElevationPointDialog>(steps, "elevation_two_polylines");
        steps.WaitModalReturned().Do("request done", [] {
            EXPECT_EQ(MainElevationRequest(), nullptr);
            EXPECT_EQ(g_context->elecfg.feature_dist, 2.0);
        });

        // Select, a drawn square, the dialog again with the typed values.
        OpenDialog<ElevationPointDialog>(steps, "Elevation again", [] { PressRibbonButton(kCmdElevation); })
            .Do("type 2.5 and 12, Select", [drawnPoints] {
                ElevationPointDialog *d = FindShown<ElevationPointDialog>();
                d->featureField->ChangeValue("2.5");
                d->commonField->ChangeValue("12");
                d->pathField->ChangeValue(wxString::FromUTF8(drawnPoints));
                ClickIn(d->selectButton);
            })
            .WaitModalReturned()
            .Do("the request kept", [] {
                ASSERT_NE(MainElevationRequest(), nullptr);
                EXPECT_EQ(MainElevationRequest()->feature_dist, 2.5);
            })
            // The hand-over queues "Elevation"; its dialog opens from the
            // event loop.
            .OpenModal("the drawn square",
                       [drawn] {
                           Frame().SetElevationRegion(drawn);
                           Pump(1000);
                       })
            .WaitFor("reopened", [] { return FindShown<ElevationPointDialog>() != nullptr; })
            .Do("one contour and the typed values", [] {
                ElevationPointDialog *d = FindShown<ElevationPointDialog>();
                EXPECT_EQ(d->scopeList->GetItemCount(), 1);
                EXPECT_EQ(d->featureField->GetValue(), "2.50");
                EXPECT_EQ(d->commonField->GetValue(), "12.00");
            });
        ShootAndConfirm<ElevationPointDialog>(steps, "elevation_drawn_square");
        steps.WaitModalReturned().Do("settings stored", [] {
            EXPECT_EQ(MainElevationRequest(), nullptr);
            EXPECT_EQ(g_context->elecfg.common_dist, 12.0);
        });

        // ---- DOM edit: too large, then the square.
        answers.AnswerMessage("Selected region is too large!", wxID_OK);
        steps.OpenModal("too large", [tooLarge] { Frame().EditDomRegion(tooLarge); })
            .WaitModalReturned()
            .Do("refused", [&answers] { EXPECT_EQ(answers.CountMessages("Selected region is too large!"), 1); });
        OpenDialog<DomEditDialog>(steps, "DOM edit", [square] { Frame().EditDomRegion(square); })
            .Pause(500)
            .Do("thumbnails, Apply before a preview", [candidates] {
                DomEditDialog *d = FindShown<DomEditDialog>();
                EXPECT_EQ(static_cast<int>(d->Frames().size()), candidates);
                ScreenShot::Grab().Save("dom_edit_candidates");
                ClickIn(d->FindWindow(wxID_OK));
            })
            .Pause(500)
            .Do("still open; double-click 2", [] {
                DomEditDialog *d = FindShown<DomEditDialog>();
                ASSERT_NE(d, nullptr);
                EXPECT_EQ(d->Tried(), -1);
                DoubleClick(ThumbnailCentre(d, 1));
            })
            .WaitFor("candidate 2 previewed", [] { return FindShown<DomEditDialog>()->Tried() == 1; })
            .Do("click 3", [] { Click(ThumbnailCentre(FindShown<DomEditDialog>(), 2)); })
            .WaitFor("candidate 3 framed", [] { return FindShown<DomEditDialog>()->Selected() == 2; })
            .Pause(300)
            .Do("Apply", [] {
                DomEditDialog *d = FindShown<DomEditDialog>();
                d->Update();
                ScreenShot::Grab().Save("dom_edit_preview");
                EXPECT_EQ(d->Tried(), 1);
                ClickIn(d->FindWindow(wxID_OK));
            })
            .WaitModalReturned()
            .WaitFor("idle", [] { return ChainIdle(); });
    });
    ASSERT_TRUE(result.exited && result.status == 0) << result.Describe();

    // The TIFF: GDAL reads it without errors, in the fixture's frame, four
    // bands, its colours where it is opaque those of the fixture's dom.tif.
    const std::string fixture = (fs::path(project).parent_path() / "dom.tif").string();
    const std::string script = (scratch.path() / "dom_check.py").string();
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
    const auto info = judge::run_tool("gdalinfo " + judge::shell_quote(tif) + " 2>&1");
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.out.find("ERROR"), std::string::npos) << info.out;
    EXPECT_TRUE(fs::exists(out / "dom.jfw"));
    const auto check = judge::run_tool(judge::system_python() + " " + judge::shell_quote(script) + " " +
                                       judge::shell_quote(tif) + " " + judge::shell_quote(fixture) + " " +
                                       judge::shell_quote(jpg));
    ASSERT_TRUE(check.ok) << check.out;
    std::istringstream checked(check.out);
    std::string infoLine, rest;
    std::getline(checked, infoLine);
    std::printf("%s\n", infoLine.c_str());
    std::getline(checked, rest, '\0');
    EXPECT_EQ(rest, "epsg 32632\nbands 4\ncell True\naligned True\nopaque True rgb_diff 0\njfw True\nwhite True\n");

    // Elevation: the library's file on the other copy, byte for byte, every
    // point inside one of the boundaries; the drawn square's run too.
    const std::string written = ReadAll(points);
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(written, ReadAll(refPoints));
    std::istringstream lines(written);
    int outside = 0, n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        double x = 0, y = 0, z = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf", &x, &y, &z), 3) << line;
        outside += !Inside(first, x, y) && !Inside(second, x, y);
    }
    EXPECT_GT(n, 0);
    EXPECT_EQ(outside, 0);
    EXPECT_FALSE(ReadAll(drawnPoints).empty());
    {
        varelto::test::Context reopened;
        ASSERT_GT(vexa_import(reopened.get(), project.c_str(), 0), 0);
        EXPECT_NEAR(reopened.get()->elecfg.common_dist, 12.0, 1e-9);
        EXPECT_NEAR(reopened.get()->elecfg.feature_dist, 2.5, 1e-9);
    }

    // The DOM edit: the tiles as the library's edit with candidate 1 left
    // them on the other copy.
    double cellA = 0, cellB = 0;
    const std::vector<uint8_t> edited = StoredOrtho(project, &cellA);
    const std::vector<uint8_t> expected = StoredOrtho(ref.path, &cellB);
    ASSERT_FALSE(edited.empty());
    EXPECT_TRUE(edited == expected);
}

}  // namespace
