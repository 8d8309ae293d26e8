// The profile tool driven as a user drives it. Without a project: the
// dialog's OK chain and vertex buttons, the chart in a memory canvas. On a
// copy of block-small's orthophoto project (dense points and DSM): Product
// -> "Profile", the dialog's fields typed, two clicks on the DSM in the 3D
// view and Enter, generation with its progress, the result window (hover,
// wheel, exports), the row's "Edit / regenerate" onto GCP01-GCP04 typed
// into the vertex grid, the store read back and judged against dsm.tif; the
// overlay, a click on its line, "Outdated" through the tree's check box, the
// row's "Show / hide", a generation from the view's "Edit profile" cancelled
// in its progress dialog, a failing one from the row's menu, Delete.

#include <gtest/gtest.h>

#include <wx/aui/auibook.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/notebook.h>
#include <wx/progdlg.h>
#include <wx/textctrl.h>
#include <wx/treelist.h>
#include <wx/uiaction.h>

#include <osgDB/DatabasePager>
#include <osgViewer/Viewer>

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
#include "testing/click_until.h"
#include "testing/context_menu.h"
#include "testing/grid_cells.h"
#include "testing/memory_canvas.h"
#include "testing/tie_point_targets.h"
#include "testing/tree_check_box.h"
#include "truth/truth.h"
#include "view/canvas/model_view.h"
#include "view/measure/distance_pick.h"
#include "view/scene/frame_scene.h"
#include "view/selection/scene_selection.h"
#include "view/tools/tool_modes.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;
namespace truth = varelto::truth;

// Nothing is run modally here: the dialogs are constructed, their fields set from code and
// CheckInput called directly, so a message comes back as a return value instead of a box on the
// screen.
TEST(ProfileDialog, OkChainVertexButtonsAndTheChartsGap)
{
    ExpectScenarioStep([] {
        vexa_profile::Product fresh;
        fresh.name = "P";
        const wxString values = "Enter a name, a positive interval and width, and a finite offset.";
        const wxString unavailable = "The selected source is unavailable. Load or generate it first.";
        // In the table, choice is the index in the source list, while cloud and dsm tell the
        // dialog which sources exist. With the cloud absent, choices 0 and 2 are refused because
        // both need it, but choice 1 passes on the DSM alone. The offset may be negative, as the
        // accepted -2 shows, whereas the width may not.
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
            // Set to the opposite of the expected result, so the check below proves that
            // CheckInput wrote it. The second half of this test starts from false for the same
            // reason.
            bool plain = true;
            EXPECT_EQ(d.CheckInput(&plain), c.message) << c.name << c.interval << c.width << c.offset;
            EXPECT_FALSE(plain);
            if (c.message.empty()) {
                // The list index maps to the source bits by adding one: 0 gives 1, 1 gives 2, and
                // 2 gives 3, which is both bits together.
                EXPECT_EQ(d.GetProduct().sources, c.choice + 1);
                // Blanks are cut from the end of the name but kept at its start, so "  A " becomes
                // "  A". The first case, three blanks, has nothing left and is refused.
                if (std::string(c.name) == "  A ") {
                    EXPECT_EQ(d.GetProduct().name, "  A");
                    EXPECT_EQ(d.GetProduct().offset, -2);
                    EXPECT_EQ(d.GetProduct().interval, 0.5);
                }
            }
        }

        vexa_profile::Product drawn = fresh;
        // An id and a drawn line turn the same dialog into its edit form, with another title,
        // another OK label and the vertex grid that a new profile does not have.
        drawn.id = 3;
        drawn.vertices = {{0, 0, 0}, {10, 0, 1}};
        // Each row changes one cell of the line from (0, 0, 0) to (10, 0, 1). Putting 0 into row
        // 1, column 0 moves the second vertex to (0, 0, 1): it still differs in height, but the XY
        // position repeats and is refused. Changing just the height to 7 is accepted.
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
            // A refused vertex must set the flag; for the accepted cell its value does not matter.
            EXPECT_TRUE(plain || c.message.empty());
        }
        CreateProfileDialog d(nullptr, drawn, true, true);
        wxCommandEvent none;
        // Far more presses than there is room for, to reach both limits. From 2 rows, 300
        // additions would give 302 but stop at 256; 300 removals would go below zero but stop at
        // 2, the fewest vertices that make a line.
        for (int i = 0; i < 300; ++i) d.OnAddVertex(none);
        EXPECT_EQ(d.vertexGrid->GetNumberRows(), 256);
        for (int i = 0; i < 300; ++i) d.OnRemoveVertex(none);
        EXPECT_EQ(d.vertexGrid->GetNumberRows(), 2);

        // The chart: cloud stations 0..10 with 5 invalid; no curve pixel
        // between the neighbours of the gap.
        vexa_profile::Product p;
        p.vertices = {{0, 0, 0}, {10, 0, 0}};
        // Heights alternate between 5 and 6, so the curve has a slope in each interval. Station 5
        // keeps a plausible height and is marked invalid, which means that the flag alone has to
        // open the gap.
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
        // These margins repeat the chart's own plot area and must change together with it. At 100
        // % scaling the plot starts at pixel 75 and is 700 pixels wide; with a range of 0 to 10,
        // station 4 would fall on 75 + 280 = 355.
        const int left = chart->FromDIP(75), w = size.x - chart->FromDIP(100);
        const auto column = [&](double station) {
            return left + static_cast<int>((station - chart->viewRange.x0) / (chart->viewRange.x1 - chart->viewRange.x0) * w);
        };
        // Counts exact matches of the cloud curve's colour over the full height of the columns x0
        // to x1. Blended edge pixels are not counted, so the limits below are set well under the
        // number of pixels the curve covers.
        const auto curvePixels = [&](int x0, int x1) {
            int n = 0;
            for (int x = x0; x <= x1; ++x)
                for (int y = 0; y < size.y; ++y)
                    n += image.GetRed(x, y) == 91 && image.GetGreen(x, y) == 157 && image.GetBlue(x, y) == 249;
            return n;
        };
        // The unbroken stretch is checked first, since a blank chart would also have no curve
        // pixels in the gap. The inset of 3 pixels on both sides keeps the line ends at the
        // neighbouring stations out of the count.
        EXPECT_GT(curvePixels(column(1) + 3, column(3) - 3), 20);
        EXPECT_EQ(curvePixels(column(4) + 3, column(6) - 3), 0);
        frame->Destroy();
    });
}

// gcp.txt: name -> E, N, h.
std::map<std::string, std::array<double, 3>> ControlPoints()
{
    // Lines that do not hold a name and three numbers are passed over, and a repeated name keeps
    // its last position. A file that cannot be opened gives an empty map, which the caller notices
    // by counting the names it needs.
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

// Looked up through the frame on each call rather than kept, so it may be used only inside steps,
// when the frame and its profile list exist.
ProfilePanel &Panel() { return *Frame().profileList; }

// Reads the store from disk instead of the panel's list, so the steps can tell what was saved from
// what is merely shown. A failed load is reported here but still returns, which is why callers
// test the size before they index the result.
std::vector<vexa_profile::Product> Stored()
{
    std::vector<vexa_profile::Product> out;
    std::string error;
    EXPECT_TRUE(vexa_profile::Load(Panel().storePath, g_context->data_key, out, error)) << error;
    return out;
}

// Where the 3D view's canvas shows a project point (x right, y down), the
// DSM shown flat taken into account.
osg::Vec2d CanvasOf(const osg::Vec3d &p) { return ModelCanvasOf(ToOverlayCoordinates(p)); }

// Types `text` into a cell of the shown profile dialog's vertex grid as a
// user does (click, F2, select all, type, Enter), again every three seconds
// until the cell holds it.
std::function<bool()> TypeIntoCell(int row, int col, const wxString &text)
{
    // Shared, because the returned function may be copied and its copies must agree on the time of
    // the last attempt. Starting at zero makes the first poll type at once.
    auto last = std::make_shared<wxLongLong>(0);
    return [row, col, text, last] {
        // The dialog is dereferenced without a test: a step that waits for it has to come before
        // this one.
        DarkGrid *g = FindShown<CreateProfileDialog>()->vertexGrid;
        // The text counts only after the editor has closed. While it is open the value is not yet
        // committed, and the Enter may still be on its way.
        if (!g->IsCellEditControlShown() && g->GetCellValue(row, col) == text) return true;
        // Polls between two attempts just look at the cell, which gives the posted keys time to
        // arrive before the typing is repeated.
        if (wxGetLocalTimeMillis() - *last > 3000) {
            *last = wxGetLocalTimeMillis();
            Click(CellPoint(g, row, col));
            Pump(100);
            wxUIActionSimulator keys;
            // The click may already have opened the editor, so F2 is sent only when it has not.
            if (!g->IsCellEditControlShown()) keys.Char(WXK_F2);
            Pump(50);
            // Selecting the old content makes the typed text replace it rather than extend it.
            keys.Char('a', wxMOD_CONTROL);
            TypeKeys(text.utf8_str());
            keys.Char(WXK_RETURN);
            Pump(50);
        }
        return false;
    };
}

// TypeInto with `n` times the open project's DSM cell, written when the
// step runs with nine decimals, so never as the field shows it already.
std::function<bool()> TypeCellSize(std::function<wxTextCtrl *()> field, int n)
{
    // Holds the typing step, which is built at the first poll and not when the steps are listed,
    // because the cell size is known only with the project open. Later polls reuse the same
    // function and so keep its state. A cell of 0.05 and n = 3 type 0.150000000.
    auto typing = std::make_shared<std::function<bool()>>();
    return [field, n, typing] {
        if (!*typing) *typing = TypeInto(field, wxString::Format("%.9f", n * Frame().dsm.cell));
        return (*typing)();
    };
}

// The source chosen in the shown profile dialog as a user does with keys:
// a click on the name, Tab to the choice, Down until the entry; again every
// three seconds until the choice shows it.
std::function<bool()> ChooseSource(int index)
{
    auto last = std::make_shared<wxLongLong>(0);
    return [index, last] {
        CreateProfileDialog *d = FindShown<CreateProfileDialog>();
        if (d->sourceChoice->GetSelection() == index) return true;
        if (wxGetLocalTimeMillis() - *last > 3000) {
            *last = wxGetLocalTimeMillis();
            // The click puts the focus on a known control, from which one Tab reaches the source
            // list.
            Click(ScreenCentre(d->nameField));
            Pump(100);
            wxUIActionSimulator keys;
            keys.Char(WXK_TAB);
            Pump(100);
            // Presses Down once per missing entry: from 0 to 2 that is two presses. It moves
            // downwards only, so a choice that already stands beyond the wanted entry gets no key.
            for (int i = d->sourceChoice->GetSelection(); i < index; ++i) keys.Char(WXK_DOWN);
            Pump(100);
        }
        return false;
    };
}

// The first profile row of the list on the screen.
wxPoint RowPoint() { return CellPoint(Panel().grid, 0, 2); }

// The middle of the first profile's line in the 3D view, on the screen.
wxPoint LineMiddle()
{
    // Averages the two ends after projecting them, so the result is the middle as seen on the
    // canvas: (100, 40) and (300, 80) give (200, 60). It needs a first profile with two vertices
    // and is evaluated anew when called, as it depends on the current camera.
    const vexa_profile::Product &p = Panel().profiles[0];
    const osg::Vec2d w0 = CanvasOf(osg::Vec3d(p.vertices[0].x, p.vertices[0].y, p.vertices[0].z));
    const osg::Vec2d w1 = CanvasOf(osg::Vec3d(p.vertices[1].x, p.vertices[1].y, p.vertices[1].z));
    return ModelScreenOf((w0 + w1) * 0.5);
}

// The "Profiles" layer's check box clicked; done when the flag shows `on`.
StepRunner &ClickProfilesBox(StepRunner &steps, bool on)
{
    // A click toggles the box whatever its state, so the layer must be in the opposite state
    // before the call. The wait reads the panel's flag and not the box itself, which shows that
    // the click went through to the profiles.
    const std::string name = on ? "check Profiles in the tree" : "uncheck Profiles in the tree";
    return steps.Do(name, [] { Click(CheckBoxOf(FindRow("Profiles"))); })
        .WaitFor(name + ": done", [on] { return Panel().profilesShown == on; }, 30);
}

// Runs a Python script file with arguments; true when it printed "ok".
bool PythonSays(const std::string &script, const std::vector<std::string> &args, std::string *out)
{
    // Error output is joined to the normal output, so a Python traceback ends up in the text that
    // the caller prints on failure.
    std::string command = "/usr/bin/python3 '" + script + "'";
    for (const std::string &a : args) command += " '" + a + "'";
    std::string text;
    if (FILE *pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, pipe)) text += buf;
        pclose(pipe);
    }
    *out = text;
    // The text has to begin with "ok", not merely contain it. The script prints that word after
    // its last assertion, so a failed assertion, or a pipe that did not open, gives false.
    return text.rfind("ok", 0) == 0;
}

// The function given to RunWithGeoids lists the steps; their bodies run later, one after the
// other. Values that pass from one step to another therefore live in shared pointers, and locals
// are captured by value. Files in the exports folder carry results to the checks after the run.
// The order matters throughout, since steps build on the profile, selection and layer state left
// by earlier ones.
TEST(ProfileRoad, RibbonDrawGenerateEditExportAndTheList)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOrtho);
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    varelto::test::ScratchDir dir;
    const std::string project = CopyChainProject(chain::kOrtho, dir.path() / "a");
    ASSERT_FALSE(project.empty());
    const auto gcp = ControlPoints();
    // Each count is 0 or 1, so the sum is 2 only when both points were read; the lookups below
    // would throw otherwise.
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
                // The defaults are read back from text rounded for display, so they are compared
                // with a relative tolerance: for a cell of 0.05 the interval may be off by 5e-7.
                EXPECT_NEAR(interval, cell, 1e-5 * cell);
                EXPECT_NEAR(width, 3 * cell, 3e-5 * cell);
            })
            .WaitFor("Dense point cloud + DSM chosen", ChooseSource(2), 30)
            // Typed over: the name first to another text (the default is
            // the same), the cell with more decimals than the field shows.
            .WaitFor("a name typed", TypeInto([] { return FindShown<CreateProfileDialog>()->nameField; }, "Transect"), 30)
            .WaitFor("Profile 1 typed", TypeInto([] { return FindShown<CreateProfileDialog>()->nameField; }, "Profile 1"), 30)
            .WaitFor("the cell typed", TypeCellSize([] { return FindShown<CreateProfileDialog>()->intervalField; }, 1), 30)
            .WaitFor("three cells typed", TypeCellSize([] { return FindShown<CreateProfileDialog>()->widthField; }, 3), 30)
            .Do("Draw transect", [] {
                CreateProfileDialog *d = FindShown<CreateProfileDialog>();
                // Paints pending changes at once, so the screenshot shows the typed values.
                d->Update();
                ScreenShot::Grab().Save("profile-01-create");
                Click(ScreenCentre(d->FindWindow(wxID_OK)));
            })
            .WaitModalReturned()
            .WaitFor("line picking over the loaded DSM", [] {
                // Loaded tiles are merged into the scene while frames are processed, so a frame is
                // requested on each poll. The pager is idle when it has no request in progress and
                // nothing waiting to be merged; a click before that could meet terrain that is
                // still changing.
                RequestMainRender();
                osgDB::DatabasePager *pager = MainScene()->viewer->getDatabasePager();
                return Frame().modelView->toolMode == kToolProfileLine &&
                       (!pager || (!pager->getRequestsInProgress() && pager->getDataToMergeListSize() == 0));
            }, 120)
            .Pause(300)
            .Do("the typed values in the template", [] {
                const vexa_profile::Product &t = Panel().templateProduct;
                EXPECT_EQ(t.name, "Profile 1");
                EXPECT_EQ(t.sources, 3);
                // The fields were typed with nine decimals, so rounding adds at most 5e-10 and the
                // typed value stays within 1e-9. The shorter default text would not be certain to
                // pass this.
                EXPECT_NEAR(t.interval, Frame().dsm.cell, 1e-9);
                EXPECT_NEAR(t.width, 3 * Frame().dsm.cell, 1e-9);
                EXPECT_TRUE(viewFlags[3]);
                EXPECT_TRUE(viewFlags[6]);
            });
        // Two vertices a little inside the control points' segment, at the
        // stored DSM's height there, clicked where the view shows them.
        auto targets = std::make_shared<std::array<osg::Vec3d, 2>>();
        auto clicked = std::make_shared<std::array<osg::Vec2d, 2>>();
        // Keeps the line as drawn, for the later comparison with the stored profile. By then the
        // window has been closed and the template is no longer relied on.
        auto picked = std::make_shared<std::vector<vexa_profile::Vertex>>();
        auto rowMenus = std::make_shared<MenuLog>();
        auto viewMenus = std::make_shared<MenuLog>();
        // The store and the boxes seen before a cancelled generation.
        struct Before {
            std::vector<vexa_profile::Product> store;
            size_t seen = 0;
        };
        auto before = std::make_shared<Before>();
        for (int k = 0; k < 2; ++k) {
            steps.Do("click vertex " + std::to_string(k + 1) + " on the DSM", [a, b, k, targets, clicked] {
                // The first vertex moves by +1 in both axes and the second by -1. The loop
                // variable is captured by value, because the loop has long ended when the step
                // runs.
                const double x = k == 0 ? a[0] + 1 : b[0] - 1, y = k == 0 ? a[1] + 1 : b[1] - 1;
                double h = 0;
                ASSERT_TRUE(SampleElevation(&Frame().dsm, x, y, h)) << x << " " << y;
                (*targets)[static_cast<size_t>(k)] = osg::Vec3d(x, y, h);
                (*clicked)[static_cast<size_t>(k)] = CanvasOf((*targets)[static_cast<size_t>(k)]);
                Click(ModelScreenOf((*clicked)[static_cast<size_t>(k)]));
            }).WaitFor("vertex " + std::to_string(k + 1) + " placed", [k] {
                // The next click waits until this one is recorded: the count must be 1 after the
                // first and 2 after the second, so neither click can be credited to the other.
                return Frame().modelView->pickedVertices.size() == static_cast<size_t>(k + 1);
            }, 30);
        }
        steps.Do("the draft where it was clicked", [clicked, picked] {
                RequestMainRender();
                ScreenShot::Grab().Save("profile-02-draft");
                const std::vector<vexa_profile::Vertex> &draft = Panel().templateProduct.vertices;
                ASSERT_EQ(draft.size(), 2u);
                *picked = draft;
                for (size_t k = 0; k < 2; ++k) {
                    const DistancePick &p = Frame().modelView->pickedVertices[k];
                    EXPECT_TRUE(p.layer == 3 || p.layer == 4) << p.layer;
                    // Compared exactly: the draft has to carry the picked position itself, not one
                    // sampled again at the same place.
                    EXPECT_EQ(draft[k].x, p.world[0]);
                    EXPECT_EQ(draft[k].z, p.world[2]);
                    // What the view draws under the click within the pick's
                    // tolerance: the DSM in its plane, or a dense point where
                    // the cloud is drawn, in project coordinates.
                    const osg::Vec3d world(p.world[0], p.world[1], p.world[2]);
                    // A layer 4 pick is drawn in the flattened DSM and is projected through the
                    // overlay coordinates. A layer 3 pick is a dense point and is projected where
                    // it lies. Using the wrong one would shift the point by the effect of its
                    // height.
                    const osg::Vec2d at = p.layer == 4 ? CanvasOf(world) : ModelCanvasOf(world);
                    // Six device-independent pixels plus 1.5 for rounding, which is 7.5 pixels at
                    // 100 % scaling.
                    EXPECT_LE((at - (*clicked)[k]).length(), Frame().modelView->FromDIP(6) + 1.5)
                        << "layer " << p.layer << " drawn at " << at.x() << " " << at.y() << ", in the plane at "
                        << CanvasOf(world).x() << " " << CanvasOf(world).y() << ", clicked " << (*clicked)[k].x()
                        << " " << (*clicked)[k].y();
                }
            })
            .OpenModal("Enter: generate", [] { wxUIActionSimulator().Char(WXK_RETURN); })
            .WaitFor("the result window", [] {
                wxDialog *d = FindShown<wxDialog>();
                return d && d->GetTitle() == "Profile 1";
            }, 120)
            .Pause(300)
            .Do("hover a station, wheel, reset", [] {
                wxDialog *d = FindShown<wxDialog>();
                ScreenShot::Grab().Save("profile-03-result");
                // The notebook is taken as the dialog's first child, which holds because
                // ShowResult creates it before the other controls. The chart is then found among
                // its pages by type.
                ProfileChart *chart = nullptr;
                for (wxWindow *w : static_cast<wxNotebook *>(d->GetChildren()[0])->GetChildren())
                    if (!chart) chart = dynamic_cast<ProfileChart *>(w);
                ASSERT_NE(chart, nullptr);
                const wxRect r = ScreenClientRect(chart);
                MouseMove(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
                // A second position one pixel away makes sure that the chart receives a motion
                // event even if the pointer already stood at the first.
                MouseMove(wxPoint(r.x + r.width / 2 + 1, r.y + r.height / 2));
                Pump(300);
                EXPECT_TRUE(chart->GetToolTipText().StartsWith("Station: ")) << chart->GetToolTipText();
                ASSERT_NE(Panel().OverlayNodes(), nullptr);
                // The marker exists only if the hover travelled from the chart through its
                // callback to the panel's overlay.
                EXPECT_NE(Panel().OverlayNodes()->markerNode, nullptr);
                // Taken before the wheel turns as the reference for the zoom. Each notch keeps 0.8
                // of the width, so three keep 0.8 x 0.8 x 0.8 = 0.512: a range 100 wide becomes
                // 80, then 64, then 51.2.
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
                // The window does not exist yet when the steps are listed, so the captured pointer
                // starts as null and is set here; the lambda is mutable for that reason.
                d = FindShown<wxDialog>();
                // What the readers compare the files with: the shown profile's
                // samples in full precision and the chart's client size.
                {
                    std::ofstream stored(dirText + "/stored.txt");
                    char line[256];
                    for (const vexa_profile::Sample &s : Panel().profiles[0].samples) {
                        // Seventeen significant digits bring a double back unchanged, so
                        // differences found later come from the exports and not from this
                        // reference file.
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
                // The answer is queued before the click, because the click opens a modal file
                // dialog that needs it at once. Buttons are found by label, so these texts must
                // match those in ShowResult. A label that matches no button writes no file, and
                // the script at the end fails on it.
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
            .Do("one row, stored with the clicked line", [picked] {
                EXPECT_EQ(Frame().modelView->toolMode, kToolSelect);
                EXPECT_EQ(Panel().profiles.size(), 1u);
                EXPECT_EQ(Panel().grid->GetNumberRows(), 1);
                // The profile in memory is compared with what a fresh read of the store returns.
                // Coordinates must survive the trip without any rounding, hence the exact
                // comparisons.
                const std::vector<vexa_profile::Product> stored = Stored();
                ASSERT_EQ(stored.size(), 1u);
                ASSERT_EQ(stored[0].vertices.size(), 2u);
                for (size_t k = 0; k < 2; ++k) {
                    EXPECT_EQ(stored[0].vertices[k].x, (*picked)[k].x);
                    EXPECT_EQ(stored[0].vertices[k].y, (*picked)[k].y);
                    EXPECT_EQ(stored[0].vertices[k].z, (*picked)[k].z);
                }
            })
            .Do("the menus watched, the Profiles page shown", [rowMenus, viewMenus] {
                // The logs have to be attached before the first context menu opens: the later
                // steps choose entries and compare the menus through them.
                WatchMenus(Panel().grid, rowMenus);
                WatchMenus(Frame().modelView, viewMenus);
                Frame().objectNotebook->SetSelection(
                    static_cast<size_t>(Frame().objectNotebook->GetPageIndex(Frame().profileList)));
                // The generated profile is the selection.
                EXPECT_EQ(sceneSelection.kind, kSelectProfile);
            });
        // "Edit / regenerate" from the row's menu.
        ChooseFromContextMenu(steps, rowMenus, RowPoint, _("Edit / regenerate"))
            .WaitFor("the edit dialog", [] { return FindShown<CreateProfileDialog>() != nullptr; })
            .Pause(300)
            .WaitFor("interval 1 typed", TypeInto([] { return FindShown<CreateProfileDialog>()->intervalField; }, "1"), 30)
            .WaitFor("width 3 typed", TypeInto([] { return FindShown<CreateProfileDialog>()->widthField; }, "3"), 30);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c) {
                // Four decimals are typed, and the stored vertices are later compared exactly with
                // the control points. That works for coordinates given with at most four decimals,
                // such as 12.3456; finer ones would be rounded here.
                const wxString text = wxString::FromCDouble((r == 0 ? a : b)[static_cast<size_t>(c)], 4);
                steps.WaitFor("vertex " + std::to_string(r + 1) + " cell " + std::to_string(c + 1) + " typed",
                              TypeIntoCell(r, c, text), 30);
            }
        steps.Do("interval 1, width 3, GCP01 and GCP04: Generate", [] {
                CreateProfileDialog *d = FindShown<CreateProfileDialog>();
                EXPECT_EQ(d->GetTitle(), "Edit profile");
                d->Update();
                ScreenShot::Grab().Save("profile-05-edit");
                // The edit dialog was opened from a menu and not by a new drawing, so OK leads
                // straight to generation and the line comes from the grid.
                Click(ScreenCentre(d->FindWindow(wxID_OK)));
            })
            .WaitFor("the regenerated result", [] {
                wxDialog *d = FindShown<wxDialog>();
                // The edit dialog is a wxDialog too, so its type is excluded besides testing the
                // title.
                return d && d->GetTitle() == "Profile 1" && !dynamic_cast<CreateProfileDialog *>(d);
            }, 120)
            .Do("close it", [] { Click(ScreenCentre(FindShown<wxDialog>()->FindWindow(wxID_CLOSE))); })
            .WaitModalReturned()
            .WaitModalReturned()
            .Do("the store against the generator and dsm.tif", [a, b] {
                const std::vector<vexa_profile::Product> stored = Stored();
                ASSERT_EQ(stored.size(), 1u);
                ASSERT_EQ(Panel().profiles.size(), 1u);
                const vexa_profile::Product &p = stored[0];
                // Regeneration must keep the id and replace the stored profile: there is still one
                // entry and it is still number 1.
                EXPECT_EQ(p.id, 1);
                ASSERT_EQ(p.vertices.size(), 2u);
                for (size_t c = 0; c < 3; ++c) {
                    EXPECT_EQ((&p.vertices[0].x)[c], a[c]);
                    EXPECT_EQ((&p.vertices[1].x)[c], b[c]);
                }
                EXPECT_EQ(p.interval, 1);
                EXPECT_EQ(p.width, 3);
                // The stamp is a run of entries closed by a bar, of the form 5:...|9:...|. With
                // both sources chosen both entries have to be there; their contents are left open
                // because they depend on the project's files.
                EXPECT_EQ(p.stamp.rfind("5:", 0), 0u);
                EXPECT_NE(p.stamp.find("|9:"), std::string::npos);
                EXPECT_EQ(p.stamp.back(), '|');
                // Generates once more from a copy of the stored profile, with an empty progress
                // function. All sample fields must match exactly, which shows both that generation
                // is repeatable and that the store loses no digits.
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
                    // Samples with source 0 are the points of the corridor around the line. They
                    // lie off the axis, so the checks of position and spacing do not apply to
                    // them.
                    if (s.source == 0) continue;
                    (s.source == 2 ? dsmStations : cloudStations)++;
                    // A station is a distance along the line in plan, so its share of the length
                    // gives its position: with a length of 40, station 10 has t = 0.25 and lies a
                    // quarter of the way from the first vertex to the second.
                    const double t = s.station / plan;
                    EXPECT_NEAR(s.x, a[0] + t * (b[0] - a[0]), 1e-6);
                    EXPECT_NEAR(s.y, a[1] + t * (b[1] - a[1]), 1e-6);
                    // With interval 1 a station is a whole number, except the last, which sits
                    // exactly at the line's end.
                    EXPECT_TRUE(s.station == plan || std::fabs(s.station - std::round(s.station)) < 1e-9) << s.station;
                }
                // Validity is not asked for in these counts: a station without data is still
                // stored, marked invalid, so both sources have the same number.
                EXPECT_EQ(dsmStations, cloudStations);
                // Stations run from 0 to the whole part of the length, plus one at the end if the
                // length is not whole. A length of 42.7 gives 42 + 1 + 1 = 44, a length of exactly
                // 42 gives 43.
                EXPECT_EQ(dsmStations, static_cast<int>(std::floor(plan)) + 1 + (std::floor(plan) < plan));
                EXPECT_EQ(Panel().grid->GetCellValue(0, 5), wxString::Format("%.3f", plan));
                const vexa_profile::Statistics s2 = vexa_profile::Summarize(p, 2);
                ASSERT_TRUE(s2.has_ends);
                // The row shows the height difference of the DSM although the profile has both
                // sources. It is defined only with valid ends, hence the assertion before it.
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
                    // Invalid samples, and positions where the reference raster gives no height,
                    // are left out of the sums and of the counts.
                    if (!s.valid || !truth::raster_height(dsm, s.x, s.y, h)) continue;
                    const double e = (s.z - h) * (s.z - h);
                    if (s.source == 0) corridor2 += e, ++nk;
                    if (s.source == 1) cloud2 += e, ++nc;
                    if (s.source == 2) dsm2 += e, ++nd, within += std::fabs(s.z - h) <= 0.5;
                }
                // More than ten samples of each kind keep the divisions below from meeting zero
                // and the averages from resting on a handful of points.
                ASSERT_GT(nc, 10);
                ASSERT_GT(nk, 10);
                ASSERT_GT(nd, 10);
                const double cloudRmse = std::sqrt(cloud2 / nc), corridorRmse = std::sqrt(corridor2 / nk),
                             dsmRmse = std::sqrt(dsm2 / nd);
                std::printf("profile vs dsm.tif: cloud stations RMSE %.3f m (%d), corridor points %.3f m (%d), "
                            "DSM stations %.3f m (%d), DSM within 0.5 m %.1f%%\n",
                            cloudRmse, nc, corridorRmse, nk, dsmRmse, nd, 100.0 * within / nd);
                // Measured against the corridor points from the same cloud, so the limit follows
                // the quality of the reconstruction: a corridor error of 0.100 m allows 0.120 m at
                // the stations. The DSM figures are printed but set no limit here.
                EXPECT_LE(cloudRmse, 1.2 * corridorRmse);
            })
            .Do("the selected row", [] { EXPECT_EQ(Panel().GetSelectedIndex(), 0); });
        // The pure green of a selected tie point's rays, counted in the view
        // before any is selected.
        auto green = std::make_shared<int>(0);
        ClickProfilesBox(steps, true)
            .Pause(500)
            .Do("the selected line on top of the model, a click on it selects its row", [green] {
                RequestMainRender();
                // Counting is confined to the 3D view's rectangle, so equal colours elsewhere in
                // the window do not add to it.
                const wxRect view = ScreenClientRect(Frame().modelView);
                const ScreenShot shot = ScreenShot::Grab();
                shot.Save("profile-06-overlay");
                EXPECT_GT(shot.Count(view.x, view.y, view.width, view.height, Rgb{255, 191, 64}), 20);
                *green = shot.Count(view.x, view.y, view.width, view.height, Rgb{0, 255, 0});
                const vexa_profile::Product &p = Panel().profiles[0];
                const osg::Vec2d w0 = CanvasOf(osg::Vec3d(p.vertices[0].x, p.vertices[0].y, p.vertices[0].z));
                const osg::Vec2d w1 = CanvasOf(osg::Vec3d(p.vertices[1].x, p.vertices[1].y, p.vertices[1].z));
                // The profile is still selected from its generation. Both the row and the scene
                // selection are cleared, so that the later click on the line has to restore them.
                Panel().grid->ClearSelection();
                sceneSelection.kind = kSelectNone;
                // First a click on the tie point nearest the line's middle but
                // clear of the line: that point is selected, its rays drawn.
                const osg::Vec2d mid = (w0 + w1) * 0.5;
                // Distance in canvas pixels to the line between the two projected ends. More than
                // 20 keeps the click on the tie point from picking the profile.
                const auto offLine = [&](const osg::Vec2d &q) {
                    return SegmentDistance(q.x(), q.y(), w0.x(), w0.y(), w1.x(), w1.y());
                };
                const TiePointTarget *near = nullptr;
                const std::vector<TiePointTarget> points = ShownTiePoints();
                for (const TiePointTarget &t : points)
                    if (offLine(t.canvas) > 20 && (!near || (t.canvas - mid).length() < (near->canvas - mid).length()))
                        near = &t;
                // Without a tie point clear of the line the step ends here, before a null target
                // is used.
                ASSERT_NE(near, nullptr);
                Click(ModelScreenOf(near->canvas));
            })
            .WaitFor("a tie point selected", [] {
                // Any kind that is neither empty nor a profile will do, since the click's target
                // was a tie point.
                return sceneSelection.kind != kSelectNone && sceneSelection.kind != kSelectProfile;
            }, 30)
            .Pause(300)
            .Do("then the line", [green] {
                RequestMainRender();
                const wxRect view = ScreenClientRect(Frame().modelView);
                // At least 50 green pixels above the count taken before the selection: the model
                // may hold some pure green itself, so the absolute number would prove nothing.
                EXPECT_GT(ScreenShot::Grab().Count(view.x, view.y, view.width, view.height, Rgb{0, 255, 0}), *green + 50);
                // The row must still be unselected here, otherwise the wait that follows would be
                // met without the click.
                EXPECT_FALSE(Panel().grid->IsInSelection(0, 0));
                const vexa_profile::Product &p = Panel().profiles[0];
                const osg::Vec2d w0 = CanvasOf(osg::Vec3d(p.vertices[0].x, p.vertices[0].y, p.vertices[0].z));
                const osg::Vec2d w1 = CanvasOf(osg::Vec3d(p.vertices[1].x, p.vertices[1].y, p.vertices[1].z));
                Click(ModelScreenOf((w0 + w1) * 0.5));
            })
            .WaitFor("its row selected", [] {
                // The scene selection holds the profile's id and not its row, and the list must
                // follow it.
                return sceneSelection.kind == kSelectProfile && sceneSelection.objectId == Panel().profiles[0].id &&
                       Panel().grid->IsInSelection(0, 0);
            }, 30)
            .Pause(300)
            .Do("the view did not move", [green] {
                // The click's release reached the manipulator: motion is no drag.
                const osg::Matrixd before = MainScene()->viewer->getCamera()->getViewMatrix();
                MouseMove(ScreenCentre(Frame().modelView) + wxPoint(25, 25));
                Pump(200);
                RequestMainRender();
                Pump(200);
                // The matrices are compared exactly: the smallest orbit or pan from the pointer's
                // move would show.
                EXPECT_TRUE(MainScene()->viewer->getCamera()->getViewMatrix() == before);
                // The tie point's highlight went with its selection.
                const wxRect view = ScreenClientRect(Frame().modelView);
                const ScreenShot shot = ScreenShot::Grab();
                shot.Save("profile-07-picked");
                EXPECT_LE(shot.Count(view.x, view.y, view.width, view.height, Rgb{0, 255, 0}), *green);
                EXPECT_GT(shot.Count(view.x, view.y, view.width, view.height, Rgb{255, 191, 64}), 20);
            });
        ClickProfilesBox(steps, false)
            .Do("touch the DSM data file", [] {
                // The row has to start as "Ready", or the change to "Outdated" below would prove
                // nothing.
                EXPECT_EQ(Panel().grid->GetCellValue(0, 10), "Ready");
                char path[VEXA_DAT_PATH_MAX];
                vexa_get_dat_path(g_context, VEXA_DAT_DSM, path);
                // Sets the access and modification times to now and leaves the content alone, so a
                // newer time is enough to make the profile outdated.
                const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
                // A short wait, so that the new time differs from the old one even where file
                // times advance in coarse ticks.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_EQ(utimensat(AT_FDCWD, path, now, 0), 0) << path;
            });
        ClickProfilesBox(steps, true)
            .WaitFor("the row outdated", [] { return Panel().grid->GetCellValue(0, 10) == "Outdated"; }, 10);
        ClickProfilesBox(steps, false);
        ChooseFromContextMenu(steps, rowMenus, RowPoint, _("Show / hide"))
            .WaitModalReturned()
            .WaitModalReturned()
            .Do("Show / hide with the layer unchecked checks it", [rowMenus] {
                EXPECT_EQ(rowMenus->entries,
                          (std::vector<std::pair<wxString, bool>>{{"Create profile", true}, {"Open chart", true},
                                                                  {"Edit / regenerate", true}, {"Show / hide", true},
                                                                  {"Delete", true}}));
                EXPECT_TRUE(Panel().profilesShown);
                // With the layer off, the command turns the layer on and leaves the row visible.
                // Flipping the row's own flag as well would keep the line hidden after the user
                // asked to see it.
                EXPECT_TRUE(Panel().profiles[0].visible);
                EXPECT_EQ(Frame().projectTree->GetCheckedState(FindRow("Profiles")), wxCHK_CHECKED);
                // Showing a profile does not generate it again, so its state has to stay as it
                // was.
                EXPECT_EQ(Panel().grid->GetCellValue(0, 10), "Outdated");
                ScreenShot::Grab().Save("profile-08-outdated");
            })
            .Do("a slow generator", [&answers, before] {
                before->store = Stored();
                // The number of boxes seen so far; the steps after the cancellation compare with
                // it, so earlier ones do not count.
                before->seen = answers.SeenDialogs().size();
                Panel().generator = [](vexa_t *, dsm_t *, vexa_profile::Product &, const std::function<bool(int)> &report,
                                       std::string &error) {
                    // All done at once, then slow to end: the dialog stays at 99.
                    for (int i = 0; i < 600; ++i) {
                        // The report's return value is the only way the generator learns of the
                        // cancellation. It then returns false with a text, as for a failure, and
                        // the later steps check that this text is not shown.
                        if (!report(100)) {
                            error = "Profile generation cancelled.";
                            return false;
                        }
                        // 600 rounds of 50 ms keep the generator busy for up to 30 seconds, enough
                        // to find the progress dialog and press Cancel, yet it still ends if
                        // nobody does.
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    return true;
                };
            });
        ChooseFromContextMenu(steps, viewMenus, LineMiddle, _("Edit profile"))
            .WaitFor("the edit dialog from the view", [] { return FindShown<CreateProfileDialog>() != nullptr; })
            .Pause(300)
            .Do("Generate", [viewMenus] {
                // The view's menu over a line is shorter than the row's. Entries are compared in
                // order and with their flags, so an added or disabled entry fails here.
                EXPECT_EQ(viewMenus->entries,
                          (std::vector<std::pair<wxString, bool>>{{"Edit profile", true}, {"Delete", true}}));
                CreateProfileDialog *d = FindShown<CreateProfileDialog>();
                EXPECT_EQ(d->GetTitle(), "Edit profile");
                Click(ScreenCentre(d->FindWindow(wxID_OK)));
            })
            .WaitFor("the progress at 99", [] {
                auto *progress = FindShown<wxGenericProgressDialog>();
                return progress && progress->GetValue() == 99;
            }, 60)
            .Do("Cancel", [] {
                ScreenShot::Grab().Save("profile-09-cancel");
                Click(ScreenCentre(FindShown<wxGenericProgressDialog>()->FindWindow(wxID_CANCEL)));
            })
            .WaitModalReturned()
            .WaitModalReturned()
            .Do("a cancelled generation changes nothing and says nothing", [&answers, before] {
                EXPECT_EQ(FindShown<wxGenericProgressDialog>(), nullptr);
                EXPECT_EQ(answers.SeenDialogs().size(), before->seen);
                const auto now = Stored();
                ASSERT_EQ(now.size(), before->store.size());
                // The edited product was a working copy: neither the stored samples nor the
                // interval may change when it is given up.
                EXPECT_EQ(now[0].samples.size(), before->store[0].samples.size());
                EXPECT_EQ(now[0].interval, before->store[0].interval);
                EXPECT_EQ(Panel().profiles.size(), 1u);
            })
            .Do("a failing generator", [&answers, before] {
                // The reference is taken again, so this failure is measured on its own and not
                // together with the cancelled run.
                before->store = Stored();
                before->seen = answers.SeenDialogs().size();
                Panel().generator = [](vexa_t *, dsm_t *, vexa_profile::Product &, const std::function<bool(int)> &,
                                       std::string &error) {
                    error = "Broken %s %n source";
                    return false;
                };
                // A generator's text is a message, never a format: shown
                // on the screen as it stands.
                answers.ShowMessage("Broken %s %n source", wxID_OK, "profile-10-failed");
            });
        ChooseFromContextMenu(steps, rowMenus, RowPoint, _("Edit / regenerate"))
            .WaitFor("the edit dialog for the failing generator", [] { return FindShown<CreateProfileDialog>() != nullptr; })
            .Pause(300);
        ClickWindowUntil(steps, "Generate with the failing generator", [] {
                // The dialog goes away once the click has worked, so null is returned then instead
                // of looking for a button in it. The click is repeated until the message has been
                // counted.
                CreateProfileDialog *d = FindShown<CreateProfileDialog>();
                return d ? d->FindWindow(wxID_OK) : nullptr;
            }, [&answers] { return answers.CountMessages("Broken %s %n source") == 1; })
            .WaitModalReturned()
            .WaitModalReturned()
            .Do("its text shown once, store and list unchanged", [&answers, before] {
                EXPECT_EQ(answers.CountMessages("Broken %s %n source"), 1);
                // Exactly one more box than before, the error message itself. The edit dialog
                // opened in between adds nothing, as the cancelled run has shown.
                EXPECT_EQ(answers.SeenDialogs().size(), before->seen + 1);
                const auto now = Stored();
                ASSERT_EQ(now.size(), 1u);
                EXPECT_EQ(now[0].samples.size(), before->store[0].samples.size());
                // The old stamp must remain with the old samples. A new stamp on them would
                // present the profile as up to date.
                EXPECT_EQ(now[0].stamp, before->store[0].stamp);
                EXPECT_EQ(Panel().profiles.size(), 1u);
                EXPECT_EQ(Panel().grid->GetNumberRows(), 1);
                EXPECT_EQ(Panel().profiles[0].samples.size(), before->store[0].samples.size());
                // The real generator goes back in, so the failing one does not outlast its step.
                Panel().generator = vexa_profile::Generate;
            })
            .Do("a failed delete keeps the row and the stored profile", [&answers, dirText] {
                // The path is kept and put back within this one step, because Stored reads through
                // the same member and would otherwise try to open the folder too.
                const std::string store = Panel().storePath;
                Panel().storePath = dirText;  // a folder: the store cannot open it
                // Both answers are queued in advance: the delete call blocks on its question and
                // then on the error box, and returns only after both.
                answers.AnswerMessage("Delete the selected profile?", wxID_YES);
                answers.AnswerMessage("unable to open database file", wxID_OK);
                Panel().grid->SetGridCursor(0, 0);
                DeleteMainSelectedProfile();
                Panel().storePath = store;
                EXPECT_EQ(answers.CountMessages("unable to open database file"), 1);
                EXPECT_EQ(Panel().grid->GetNumberRows(), 1);
                EXPECT_EQ(Stored().size(), 1u);
            })
            .Do("Delete in the 3D view, Yes", [&answers] {
                // The profile clicked in the view is still its selection.
                EXPECT_EQ(sceneSelection.kind, kSelectProfile);
                EXPECT_EQ(Frame().modelView->toolMode, kToolSelect);
                answers.AnswerMessage("Delete the selected profile?", wxID_YES);
                Panel().grid->SetGridCursor(0, 0);
                // Keys go to the focused window, so the view needs the focus for Delete to reach
                // it and not the list.
                Frame().modelView->SetFocus();
                wxUIActionSimulator().Char(WXK_DELETE);
            })
            .WaitFor("the store empty", [] { return Panel().grid->GetNumberRows() == 0; }, 30)
            .Do("no profile stored", [&answers] {
                // Two questions in all: one from the delete that failed and one from this one.
                EXPECT_EQ(answers.CountMessages("Delete the selected profile?"), 2);
                EXPECT_TRUE(Stored().empty());
            });
        // Has to be the last step listed, as the application ends with it and the run returns its
        // exit status.
        QuitApp(answers);
    });
    // A crash or an exit status other than zero fails here, whatever the steps reported before.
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
    // The temporary stream is destroyed at the end of this statement, so the script is written out
    // and closed before Python opens it.
    std::ofstream(out / "checks.py") << checks;
    std::string said;
    // The script compares numbers at 15 significant digits and expects an empty height for invalid
    // samples. In the DXF files it expects a line between two neighbouring stations only if both
    // are valid: with station 3 invalid among 1 to 5, the lines are 1-2 and 4-5. The section uses
    // station and height as its axes, the 3D file the project coordinates. The reference was saved
    // while the profile existed, so its later deletion does not matter.
    EXPECT_TRUE(PythonSays((out / "checks.py").string(), {out.string()}, &said))
        << said;
}

}  // namespace
