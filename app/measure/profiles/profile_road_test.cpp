// The profile tool driven as a user drives it. Without a project: the
// dialog's OK chain and vertex buttons, the chart in a memory canvas. On a
// copy of block-small's orthophoto project (dense points and DSM): Product
// -> "Profile", the dialog, the line handed over as the 3D view's line
// drawing hands it, generation with its progress, the result window (hover,
// wheel, exports), "Edit / regenerate" onto GCP01-GCP04, the store read back
// and judged against dsm.tif; the overlay, the pick, "Outdated", "Show /
// hide", a cancelled and a failing generation, Delete.

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/notebook.h>
#include <wx/progdlg.h>
#include <wx/textctrl.h>
#include <wx/treelist.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dem.h>
#include <vexa.h>

#include "chain.h"
#include "frame/frame_services.h"
#include "frame/view_flags.h"
#include "measure/profiles/create_profile_dialog.h"
#include "measure/profiles/profile_chart.h"
#include "measure/profiles/profile_overlay.h"
#include "measure/profiles/profile_panel.h"
#include "shell/grid/dark_grid.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/memory_canvas.h"
#include "truth/truth.h"
#include "view/canvas/model_view.h"
#include "view/scene/frame_scene.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;
namespace truth = varelto::truth;

TEST(ProfileDialog, OkChainVertexButtonsAndTheChartsGap)
{
    ExpectScenarioStep([] {
        vexa_profile::Product fresh;
        fresh.name = "P";
        const wxString values = "Enter a name, a positive interval and width, and a finite offset.";
        const wxString unavailable = "The selected source is unavailable. Load or generate it first.";
        const struct {
            const char *name;
            int choice;
            const char *interval, *width, *offset;
            bool cloud, dsm;
            wxString message;
        } cases[] = {
            {"   ", 0, "1", "1", "0", true, true, values},     {"A", 0, "0", "1", "0", true, true, values},
            {"A", 0, "1", "-1", "0", true, true, values},     {"A", 0, "1", "1", "inf", true, true, values},
            {"A", 0, "1", "1", "abc", true, true, values},    {"A", 0, "nan", "1", "0", true, true, values},
            {"  A ", 0, "0.5", "2", "-2", true, true, ""},     {"A", 2, "1", "1", "0", false, true, unavailable},
            {"A", 1, "1", "1", "0", false, true, ""},          {"A", 0, "1", "1", "0", false, true, unavailable},
        };
        for (const auto &c : cases) {
            CreateProfileDialog d(nullptr, fresh, c.cloud, c.dsm);
            EXPECT_EQ(d.GetTitle(), "Create profile");
            EXPECT_EQ(d.vertexGrid, nullptr);
            EXPECT_EQ(static_cast<wxButton *>(d.FindWindow(wxID_OK))->GetLabel(), "Draw transect");
            d.nameField->SetValue(c.name);
            d.sourceChoice->SetSelection(c.choice);
            d.intervalField->SetValue(c.interval);
            d.widthField->SetValue(c.width);
            d.offsetField->SetValue(c.offset);
            bool plain = true;
            EXPECT_EQ(d.CheckInput(&plain), c.message) << c.name << c.interval << c.width << c.offset;
            EXPECT_FALSE(plain);
            if (c.message.empty()) {
                EXPECT_EQ(d.GetProduct().sources, c.choice + 1);
                if (std::string(c.name) == "  A ") {
                    EXPECT_EQ(d.GetProduct().name, "  A");
                    EXPECT_EQ(d.GetProduct().offset, -2);
                    EXPECT_EQ(d.GetProduct().interval, 0.5);
                }
            }
        }

        vexa_profile::Product drawn = fresh;
        drawn.id = 3;
        drawn.vertices = {{0, 0, 0}, {10, 0, 1}};
        const struct {
            int row, column;
            const char *text;
            wxString message;
        } cells[] = {
            {1, 1, "abc", "Invalid transect coordinates."},
            {1, 0, "0", "Consecutive vertices must have different XY positions."},
            {1, 2, "7", ""},
        };
        for (const auto &c : cells) {
            CreateProfileDialog d(nullptr, drawn, true, true);
            EXPECT_EQ(d.GetTitle(), "Edit profile");
            ASSERT_NE(d.vertexGrid, nullptr);
            EXPECT_EQ(static_cast<wxButton *>(d.FindWindow(wxID_OK))->GetLabel(), "Generate");
            d.vertexGrid->SetCellValue(c.row, c.column, c.text);
            bool plain = false;
            EXPECT_EQ(d.CheckInput(&plain), c.message) << c.text;
            EXPECT_TRUE(plain || c.message.empty());
        }
        CreateProfileDialog d(nullptr, drawn, true, true);
        wxCommandEvent none;
        for (int i = 0; i < 300; ++i) d.OnAddVertex(none);
        EXPECT_EQ(d.vertexGrid->GetNumberRows(), 256);
        for (int i = 0; i < 300; ++i) d.OnRemoveVertex(none);
        EXPECT_EQ(d.vertexGrid->GetNumberRows(), 2);

        // The chart: cloud stations 0..10 with 5 invalid; no curve pixel
        // between the neighbours of the gap.
        vexa_profile::Product p;
        p.vertices = {{0, 0, 0}, {10, 0, 0}};
        for (int i = 0; i <= 10; ++i) {
            vexa_profile::Sample s;
            s.station = i, s.x = i, s.z = 5 + (i % 2), s.source = 1, s.valid = i != 5;
            p.samples.push_back(s);
        }
        auto *frame = new wxFrame(nullptr, wxID_ANY, "chart");
        auto *chart = new ProfileChart(frame, p);
        const wxSize size(800, 500);
        MemoryCanvas canvas(size);
        chart->Draw(canvas.dc, size);
        const wxImage image = canvas.Image();
        const int left = chart->FromDIP(75), w = size.x - chart->FromDIP(100);
        const auto column = [&](double station) {
            return left + static_cast<int>((station - chart->viewRange.x0) / (chart->viewRange.x1 - chart->viewRange.x0) * w);
        };
        const auto curvePixels = [&](int x0, int x1) {
            int n = 0;
            for (int x = x0; x <= x1; ++x)
                for (int y = 0; y < size.y; ++y)
                    n += image.GetRed(x, y) == 91 && image.GetGreen(x, y) == 157 && image.GetBlue(x, y) == 249;
            return n;
        };
        EXPECT_GT(curvePixels(column(1) + 3, column(3) - 3), 20);
        EXPECT_EQ(curvePixels(column(4) + 3, column(6) - 3), 0);
        frame->Destroy();
    });
}

// gcp.txt: name -> E, N, h.
std::map<std::string, std::array<double, 3>> ControlPoints()
{
    std::map<std::string, std::array<double, 3>> out;
    std::ifstream in(varelto::test::shared_data_dir() / "block-small" / "gcp.txt");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::string name;
        std::array<double, 3> p{};
        if (s >> name >> p[0] >> p[1] >> p[2]) out[name] = p;
    }
    return out;
}

ProfilePanel &Panel() { return *Frame().profileList; }

std::vector<vexa_profile::Product> Stored()
{
    std::vector<vexa_profile::Product> out;
    std::string error;
    EXPECT_TRUE(vexa_profile::Load(Panel().storePath, g_context->data_key, out, error)) << error;
    return out;
}

// The window position (origin lower left) of a project point in the 3D view.
osg::Vec3d WindowOf(double x, double y, double z)
{
    osg::Camera *camera = MainScene()->viewer->getCamera();
    const osg::Matrixd m =
        camera->getViewMatrix() * camera->getProjectionMatrix() * camera->getViewport()->computeWindowMatrix();
    return ToOverlayCoordinates(osg::Vec3d(x, y, z)) * m;
}

// Runs a Python script file with arguments; true when it printed "ok".
bool PythonSays(const std::string &script, const std::vector<std::string> &args, std::string *out)
{
    std::string command = "/usr/bin/python3 '" + script + "'";
    for (const std::string &a : args) command += " '" + a + "'";
    std::string text;
    if (FILE *pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, pipe)) text += buf;
        pclose(pipe);
    }
    *out = text;
    return text.rfind("ok", 0) == 0;
}

TEST(ProfileRoad, RibbonDrawGenerateEditExportAndTheList)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOrtho, dir.path() / "a");
    ASSERT_FALSE(project.empty());
    const auto gcp = ControlPoints();
    ASSERT_EQ(gcp.count("GCP01") + gcp.count("GCP04"), 2u);
    const std::array<double, 3> a = gcp.at("GCP01"), b = gcp.at("GCP04");
    const fs::path out = dir.path() / "exports";
    fs::create_directories(out);
    const std::string dirText = out.string();

    const ChildResult result = RunWithGeoids([&](StepRunner &steps, DialogAnswers &answers) {
        auto log = std::make_shared<ChainNotices>();
        OpenChainProject(steps, answers, log, project);
        ShowRibbonPage(steps, kCmdProfile)
            .OpenModal("Product > Profile", [] { ClickRibbonButton(kCmdProfile); })
            .WaitFor("the profile dialog", [] { return FindShown<CreateProfileDialog>() != nullptr; })
            .Do("Profile 1 with both sources", [] {
                CreateProfileDialog *d = FindShown<CreateProfileDialog>();
                EXPECT_EQ(d->GetTitle(), "Create profile");
                EXPECT_EQ(d->nameField->GetValue(), "Profile 1");
                const double cell = Frame().dsm.cell;
                ASSERT_GT(cell, 0);
                double interval = 0, width = 0;
                EXPECT_TRUE(d->intervalField->GetValue().ToCDouble(&interval));
                EXPECT_TRUE(d->widthField->GetValue().ToCDouble(&width));
                EXPECT_NEAR(interval, cell, 1e-5 * cell);
                EXPECT_NEAR(width, 3 * cell, 3e-5 * cell);
                d->sourceChoice->SetSelection(2);
                d->Update();
                ScreenShot::Grab().Save("profile-01-create");
                Click(ScreenCentre(d->FindWindow(wxID_OK)));
            })
            .WaitModalReturned()
            .Do("the transect drawn as the 3D view hands it over", [a, b] {
                EXPECT_EQ(Panel().templateProduct.sources, 3);
                EXPECT_TRUE(viewFlags[3]);
                EXPECT_TRUE(viewFlags[6]);
                // Two vertices a little inside the control points' segment.
                SetMainProfileDraftLine({{a[0] + 1, a[1] + 1, a[2]}});
                SetMainProfileDraftLine({{a[0] + 1, a[1] + 1, a[2]}, {b[0] - 1, b[1] - 1, b[2]}});
                RequestMainRender();
                ScreenShot::Grab().Save("profile-02-draft");
            })
            .OpenModal("Enter: generate", [a, b] {
                CreateMainProfileFromLine({{a[0] + 1, a[1] + 1, a[2]}, {b[0] - 1, b[1] - 1, b[2]}});
            })
            .WaitFor("the result window", [] {
                wxDialog *d = FindShown<wxDialog>();
                return d && d->GetTitle() == "Profile 1";
            }, 120)
            .Pause(300)
            .Do("hover a station, wheel, reset", [] {
                wxDialog *d = FindShown<wxDialog>();
                ScreenShot::Grab().Save("profile-03-result");
                ProfileChart *chart = nullptr;
                for (wxWindow *w : static_cast<wxNotebook *>(d->GetChildren()[0])->GetChildren())
                    if (!chart) chart = dynamic_cast<ProfileChart *>(w);
                ASSERT_NE(chart, nullptr);
                const wxRect r = ScreenClientRect(chart);
                MouseMove(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
                MouseMove(wxPoint(r.x + r.width / 2 + 1, r.y + r.height / 2));
                Pump(300);
                EXPECT_TRUE(chart->GetToolTipText().StartsWith("Station: ")) << chart->GetToolTipText();
                ASSERT_NE(Panel().OverlayNodes(), nullptr);
                EXPECT_NE(Panel().OverlayNodes()->markerNode, nullptr);
                const ChartRange full = chart->viewRange;
                for (int i = 0; i < 3; ++i) {
                    WheelNotch(true);
                    Pump(100);
                }
                EXPECT_NEAR(chart->viewRange.x1 - chart->viewRange.x0, 0.512 * (full.x1 - full.x0),
                            1e-9 * (full.x1 - full.x0));
                ScreenShot::Grab().Save("profile-04-zoomed");
            })
            .Do("exports", [&answers, dirText, d = static_cast<wxDialog *>(nullptr)]() mutable {
                d = FindShown<wxDialog>();
                // What the readers compare the files with: the shown profile's
                // samples in full precision and the chart's client size.
                {
                    std::ofstream stored(dirText + "/stored.txt");
                    char line[256];
                    for (const vexa_profile::Sample &s : Panel().profiles[0].samples) {
                        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g,%.17g,%d,%d\n", s.station, s.x, s.y,
                                      s.z, s.lateral, s.source, int(s.valid));
                        stored << line;
                    }
                    ProfileChart *chart = nullptr;
                    for (wxWindow *w : static_cast<wxNotebook *>(d->GetChildren()[0])->GetChildren())
                        if (!chart) chart = dynamic_cast<ProfileChart *>(w);
                    ASSERT_NE(chart, nullptr);
                    const vexa_profile::Product &p = Panel().profiles[0];
                    std::snprintf(line, sizeof line, "%d %d %.17g %.17g %.17g\n", chart->GetClientSize().x,
                                  chart->GetClientSize().y, p.interval, p.width, p.offset);
                    std::ofstream(dirText + "/chart_size.txt") << line;
                }
                const auto press = [&](const char *label, const std::string &file) {
                    answers.AnswerFile(wxString::FromUTF8(dirText + "/" + file));
                    for (wxWindow *w : d->GetChildren())
                        if (auto *button = dynamic_cast<wxButton *>(w))
                            if (button->GetLabel() == label) Click(ScreenCentre(button));
                    Pump(300);
                };
                press("Save PNG", "chart");  // the extension is added
                press("Export CSV", "stations.csv");
                press("Export cloud points", "cloud.csv");
                press("Export DXF section", "section.dxf");
                press("Export DXF 3D", "solid.dxf");
                for (wxWindow *w : d->GetChildren())
                    if (auto *button = dynamic_cast<wxButton *>(w))
                        if (button->GetLabel() == "Reset view") Click(ScreenCentre(button));
            })
            .Do("close", [] { Click(ScreenCentre(FindShown<wxDialog>()->FindWindow(wxID_CLOSE))); })
            .WaitModalReturned()
            .Do("one row, stored", [] {
                EXPECT_EQ(Panel().profiles.size(), 1u);
                EXPECT_EQ(Panel().grid->GetNumberRows(), 1);
                EXPECT_EQ(Stored().size(), 1u);
            })
            .OpenModal("Edit / regenerate", [] { EditMainSelectedProfile(); })
            .WaitFor("the edit dialog", [] { return FindShown<CreateProfileDialog>() != nullptr; })
            .Do("interval 1, width 3, GCP01 and GCP04", [a, b] {
                CreateProfileDialog *d = FindShown<CreateProfileDialog>();
                EXPECT_EQ(d->GetTitle(), "Edit profile");
                d->intervalField->SetValue("1");
                d->widthField->SetValue("3");
                DarkGrid *g = d->vertexGrid;
                ASSERT_NE(g, nullptr);
                for (int c = 0; c < 3; ++c) {
                    g->SetCellValue(0, c, wxString::FromCDouble(a[static_cast<size_t>(c)], 4));
                    g->SetCellValue(1, c, wxString::FromCDouble(b[static_cast<size_t>(c)], 4));
                }
                d->Update();
                ScreenShot::Grab().Save("profile-05-edit");
                Click(ScreenCentre(d->FindWindow(wxID_OK)));
            })
            .WaitFor("the regenerated result", [] {
                wxDialog *d = FindShown<wxDialog>();
                return d && d->GetTitle() == "Profile 1" && !dynamic_cast<CreateProfileDialog *>(d);
            }, 120)
            .Do("close it", [] { Click(ScreenCentre(FindShown<wxDialog>()->FindWindow(wxID_CLOSE))); })
            .WaitModalReturned()
            .Do("the store against the generator and dsm.tif", [a, b] {
                const std::vector<vexa_profile::Product> stored = Stored();
                ASSERT_EQ(stored.size(), 1u);
                ASSERT_EQ(Panel().profiles.size(), 1u);
                const vexa_profile::Product &p = stored[0];
                EXPECT_EQ(p.id, 1);
                ASSERT_EQ(p.vertices.size(), 2u);
                EXPECT_EQ(p.vertices[0].x, a[0]);
                EXPECT_EQ(p.vertices[1].y, b[1]);
                EXPECT_EQ(p.interval, 1);
                EXPECT_EQ(p.width, 3);
                EXPECT_EQ(p.stamp.rfind("5:", 0), 0u);
                EXPECT_NE(p.stamp.find("|9:"), std::string::npos);
                EXPECT_EQ(p.stamp.back(), '|');
                vexa_profile::Product again = p;
                std::string error;
                ASSERT_TRUE(vexa_profile::Generate(g_context, &Frame().dsm, again, {}, error)) << error;
                ASSERT_EQ(again.samples.size(), p.samples.size());
                bool same = true;
                for (size_t i = 0; i < p.samples.size(); ++i) {
                    const vexa_profile::Sample &s = p.samples[i], &t = again.samples[i];
                    same = same && s.station == t.station && s.x == t.x && s.y == t.y && s.z == t.z &&
                           s.lateral == t.lateral && s.source == t.source && s.valid == t.valid;
                }
                EXPECT_TRUE(same);
                const double plan = std::hypot(b[0] - a[0], b[1] - a[1]);
                int dsmStations = 0, cloudStations = 0;
                for (const vexa_profile::Sample &s : p.samples) {
                    if (s.source == 0) continue;
                    (s.source == 2 ? dsmStations : cloudStations)++;
                    const double t = s.station / plan;
                    EXPECT_NEAR(s.x, a[0] + t * (b[0] - a[0]), 1e-6);
                    EXPECT_NEAR(s.y, a[1] + t * (b[1] - a[1]), 1e-6);
                    EXPECT_TRUE(s.station == plan || std::fabs(s.station - std::round(s.station)) < 1e-9) << s.station;
                }
                EXPECT_EQ(dsmStations, cloudStations);
                EXPECT_EQ(dsmStations, static_cast<int>(std::floor(plan)) + 1 + (std::floor(plan) < plan));
                EXPECT_EQ(Panel().grid->GetCellValue(0, 5), wxString::Format("%.3f", plan));
                const vexa_profile::Statistics s2 = vexa_profile::Summarize(p, 2);
                ASSERT_TRUE(s2.has_ends);
                EXPECT_EQ(Panel().grid->GetCellValue(0, 8), wxString::Format("%.3f", s2.dz));

                // Against the true surface: the cloud's stations no worse than
                // 1.2 x its own corridor points, the DSM stations as the note says.
                truth::Raster dsm;
                std::string why;
                ASSERT_TRUE(truth::read_raster(varelto::test::shared_data_dir() / "block-small" / "dsm.tif", dsm, why)) << why;
                double cloud2 = 0, corridor2 = 0, dsm2 = 0;
                int nc = 0, nk = 0, nd = 0, within = 0;
                for (const vexa_profile::Sample &s : p.samples) {
                    double h = 0;
                    if (!s.valid || !truth::raster_height(dsm, s.x, s.y, h)) continue;
                    const double e = (s.z - h) * (s.z - h);
                    if (s.source == 0) corridor2 += e, ++nk;
                    if (s.source == 1) cloud2 += e, ++nc;
                    if (s.source == 2) dsm2 += e, ++nd, within += std::fabs(s.z - h) <= 0.5;
                }
                ASSERT_GT(nc, 10);
                ASSERT_GT(nk, 10);
                ASSERT_GT(nd, 10);
                const double cloudRmse = std::sqrt(cloud2 / nc), corridorRmse = std::sqrt(corridor2 / nk),
                             dsmRmse = std::sqrt(dsm2 / nd);
                std::printf("profile vs dsm.tif: cloud stations RMSE %.3f m (%d), corridor points %.3f m (%d), "
                            "DSM stations %.3f m (%d), DSM within 0.5 m %.1f%%\n",
                            cloudRmse, nc, corridorRmse, nk, dsmRmse, nd, 100.0 * within / nd);
                EXPECT_LE(cloudRmse, 1.2 * corridorRmse);
            })
            .Do("the selected line on top of the model", [] {
                Panel().profilesShown = true;
                Panel().grid->SetGridCursor(0, 0);
                Panel().UpdateOverlay();
                Frame().PopulateProjectTree();
            })
            .Pause(500)
            .Do("its colour on the screen, a click on it picks it", [] {
                RequestMainRender();
                const vexa_profile::Product &p = Panel().profiles[0];
                const osg::Vec3d w0 = WindowOf(p.vertices[0].x, p.vertices[0].y, p.vertices[0].z);
                const osg::Vec3d w1 = WindowOf(p.vertices[1].x, p.vertices[1].y, p.vertices[1].z);
                const wxRect view = ScreenClientRect(Frame().modelView);
                const ScreenShot shot = ScreenShot::Grab();
                shot.Save("profile-06-overlay");
                EXPECT_GT(shot.Count(view.x, view.y, view.width, view.height, Rgb{255, 191, 64}), 20);
                Panel().grid->ClearSelection();
                Panel().grid->SetGridCursor(0, 1);
                EXPECT_TRUE(PickMainProfile((w0.x() + w1.x()) / 2, (w0.y() + w1.y()) / 2 + 3));
                EXPECT_EQ(Panel().GetSelectedIndex(), 0);
                EXPECT_FALSE(PickMainProfile((w0.x() + w1.x()) / 2 + 300, (w0.y() + w1.y()) / 2 + 300));
            })
            .Do("a touched DSM file makes the row outdated", [] {
                char path[VEXA_DAT_PATH_MAX];
                vexa_get_dat_path(g_context, VEXA_DAT_DSM, path);
                const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_EQ(utimensat(AT_FDCWD, path, now, 0), 0) << path;
                Frame().PopulateProjectTree();
                EXPECT_EQ(Panel().grid->GetCellValue(0, 10), "Outdated");
            })
            .Do("Show / hide with the layer unchecked checks it", [] {
                Panel().profilesShown = false;
                Frame().PopulateProjectTree();
                Panel().ToggleVisible(0);
                EXPECT_TRUE(Panel().profilesShown);
                EXPECT_TRUE(Panel().profiles[0].visible);
                wxTreeListCtrl *tree = Frame().projectTree;
                bool checked = false;
                for (wxTreeListItem item = tree->GetFirstItem(); item.IsOk(); item = tree->GetNextItem(item))
                    if (tree->GetItemText(item, 0) == "Profiles (1)")
                        checked = tree->GetCheckedState(item) == wxCHK_CHECKED;
                EXPECT_TRUE(checked);
                EXPECT_EQ(Panel().grid->GetCellValue(0, 10), "Outdated");
            })
            .Do("a cancelled generation changes nothing and says nothing", [&answers] {
                const auto before = Stored();
                Panel().generator = [](vexa_t *, dsm_t *, vexa_profile::Product &, const std::function<bool(int)> &report,
                                       std::string &error) {
                    // All done at once, then slow to end: the dialog stays at 99.
                    for (int i = 0; i < 600; ++i) {
                        if (!report(100)) {
                            error = "Profile generation cancelled.";
                            return false;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    return true;
                };
                wxTimer cancel;
                auto shown = std::make_shared<int>(-1);
                cancel.Bind(wxEVT_TIMER, [shown](wxTimerEvent &) {
                    if (auto *progress = FindShown<wxGenericProgressDialog>()) {
                        *shown = progress->GetValue();
                        if (wxWindow *button = progress->FindWindow(wxID_CANCEL)) Click(ScreenCentre(button));
                    }
                });
                cancel.Start(700);
                const size_t seen = answers.SeenDialogs().size();
                Panel().Generate(Panel().profiles[0]);
                cancel.Stop();
                EXPECT_EQ(*shown, 99);
                EXPECT_EQ(answers.SeenDialogs().size(), seen);
                EXPECT_EQ(Stored().size(), before.size());
                EXPECT_EQ(Stored()[0].samples.size(), before[0].samples.size());
                EXPECT_EQ(Panel().profiles.size(), 1u);
            })
            .Do("a failing generation shows its text", [&answers] {
                // A store or generator text is a message, never a format.
                Panel().generator = [](vexa_t *, dsm_t *, vexa_profile::Product &, const std::function<bool(int)> &,
                                       std::string &error) {
                    error = "Broken %s %n source";
                    return false;
                };
                answers.AnswerMessage("Broken %s %n source", wxID_OK);
                Panel().Generate(Panel().profiles[0]);
                EXPECT_EQ(answers.CountMessages("Broken %s %n source"), 1);
                Panel().generator = vexa_profile::Generate;
            })
            .Do("a failed delete keeps the row and the stored profile", [&answers, dirText] {
                const std::string store = Panel().storePath;
                Panel().storePath = dirText;  // a folder: the store cannot open it
                answers.AnswerMessage("Delete the selected profile?", wxID_YES);
                answers.AnswerMessage("unable to open database file", wxID_OK);
                Panel().grid->SetGridCursor(0, 0);
                DeleteMainSelectedProfile();
                Panel().storePath = store;
                EXPECT_EQ(answers.CountMessages("unable to open database file"), 1);
                EXPECT_EQ(Panel().grid->GetNumberRows(), 1);
                EXPECT_EQ(Stored().size(), 1u);
            })
            .Do("Delete, Yes", [&answers] {
                answers.AnswerMessage("Delete the selected profile?", wxID_YES);
                Panel().grid->SetGridCursor(0, 0);
                DeleteMainSelectedProfile();
                EXPECT_TRUE(Stored().empty());
                EXPECT_EQ(Panel().grid->GetNumberRows(), 0);
            });
        QuitApp(answers);
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();

    // The exports as their readers see them, against the shown profile.
    const std::string checks = R"PY(
import csv, sys
import ezdxf
from ezdxf import recover
from PIL import Image
out = sys.argv[1]
fields = open(out + "/chart_size.txt").read().split()
w, h = int(fields[0]), int(fields[1])
interval, width, offset = (float(v) for v in fields[2:5])
assert Image.open(out + "/chart.png").size == (w, h), (Image.open(out + "/chart.png").size, w, h)
stored = [r for r in csv.reader(open(out + "/stored.txt"))]
def same(text, value):
    return text == "" if value is None else float(text) == float("%.15g" % value)
for name, wanted in (("stations.csv", [r for r in stored if r[5] != "0"]), ("cloud.csv", [r for r in stored if r[5] == "0"])):
    rows = list(csv.reader(open(out + "/" + name)))
    head = rows[0]
    assert head[0].startswith("# interval=") and head[3] == "coordinates=project", head
    assert same(head[0][11:], interval) and same(head[1][6:], width) and same(head[2][7:], offset), head
    assert rows[1] == ["station", "x", "y", "z", "lateral", "source", "valid"]
    assert len(rows) - 2 == len(wanted), (name, len(rows) - 2, len(wanted))
    for got, s in zip(rows[2:], wanted):
        valid = s[6] == "1"
        values = [float(s[0]), float(s[1]), float(s[2]), float(s[3]) if valid else None, float(s[4])]
        assert all(same(g, v) for g, v in zip(got[:5], values)), (got, s)
        assert got[5] == s[5] and got[6] == s[6], (got, s)
for name, section in (("section.dxf", True), ("solid.dxf", False)):
    doc, auditor = recover.readfile(out + "/" + name)
    assert not auditor.has_errors, auditor.errors
    lines = [e for e in doc.modelspace() if e.dxftype() == "LINE"]
    wanted = []
    for source, layer in (("1", "CLOUD"), ("2", "DSM")):
        run = [r for r in stored if r[5] == source]
        for a, b in zip(run, run[1:]):
            if a[6] == "1" and b[6] == "1":
                pa = (float(a[0]), float(a[3]), 0.0) if section else (float(a[1]), float(a[2]), float(a[3]))
                pb = (float(b[0]), float(b[3]), 0.0) if section else (float(b[1]), float(b[2]), float(b[3]))
                wanted.append((layer, pa, pb))
    assert len(lines) == len(wanted), (name, len(lines), len(wanted))
    for e, (layer, pa, pb) in zip(lines, wanted):
        assert e.dxf.layer == layer
        assert all(abs(u - v) <= 1e-9 * max(1, abs(v)) for u, v in zip(tuple(e.dxf.start) + tuple(e.dxf.end), pa + pb)), (e.dxf.start, pa)
print("ok", len(stored))
)PY";
    std::ofstream(out / "checks.py") << checks;
    std::string said;
    EXPECT_TRUE(PythonSays((out / "checks.py").string(), {out.string()}, &said))
        << said;
}

}  // namespace
