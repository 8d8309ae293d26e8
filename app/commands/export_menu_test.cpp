// Project > File > Export driven as a user drives it, on a copy of
// block-small's oriented chain project opened with "Open" (before that the
// drop-down offers no menu): the camera positions row writes the
// BlocksExchange document, the bundle file and the PATB set by the extension
// of the chosen path; each file is read back with an independent tool
// (xmllint, Python's XML parser, GDAL). A folder that cannot be written to is
// reported as a failure.
#include <algorithm>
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
#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "testing/chain_session.h"
#include "testing/orientation_judges.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;
namespace chain = varelto::test::chain;
namespace judge = varelto::dem::test;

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
    const char *camera = ExportMenuRows().front().wildcard;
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
                EXPECT_EQ(log->entries, (std::vector<wxString>{"Export DOM", "Export camera position", "File exchange"}));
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

}  // namespace
