// The project commands in the running program: opening (missing, unreadable,
// older formats), drops, creating a project from the wizard's answers,
// saving and the language choice; and the parts of project creation that
// need no window.
#include "commands/project_files.h"

#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <wx/config.h>
#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/radiobut.h>
#include <wx/treelist.h>
#include <wx/uiaction.h>

#include <vexa.h>

#include "frame/welcome/welcome_page.h"
#include "testing/main_frame.h"
#include "frame/vex_frame.h"
#include "shell/languages_dialog.h"
#include "shell/settings_store.h"
#include "shell/status_view.h"
#include "shell/vex_app.h"
#include "test_support.h"
#include "testing/gui_harness.h"
#include "testing/screen_pixels.h"

namespace {

using namespace varelto::gui_test;
namespace fs = std::filesystem;

// The engine gets this key through vexa_set_project_key, and the helpers below pass the same one
// to sqlite3_key. A test that looks into the database directly sets it before the project is
// written, since the file cannot be read with a different key.
constexpr const char *kKey = "project-commands-test";

// A context holding n photos of one camera, as the wizard leaves it.
void FillPhotos(vexa_t *ctx, int n, int width = 4000, int height = 3000, double fx = 0, int model = 0)
{
    // With the default fx of 0 the camera has no nominal focal length, which is the case in which
    // PrepareNewProjectCameras has to fill one in. A model other than 0 marks a fisheye camera in
    // the cases below.
    cam_t cam{};
    std::snprintf(cam.name, sizeof cam.name, "cam%dx%d", width, height);
    cam.nominal.width = width;
    cam.nominal.height = height;
    cam.nominal.fx = cam.nominal.fy = fx;
    cam.nominal.type = static_cast<uint8_t>(model);
    // The value the insert returns is what ties each photo to this camera, so the camera has to go
    // in before the photos.
    const int icam = vexa_insert_cam(ctx, &cam);
    for (int i = 0; i < n; ++i) {
        pht_t p{};
        // File names count from 1 while the photo array counts from 0: the photo at index 2 is
        // IMG_0003.JPG, which the reopen check of the creation test relies on.
        std::snprintf(p.path, sizeof p.path, "/photos/IMG_%04d.JPG", i + 1);
        p.width = width;
        p.height = height;
        p.icam = icam;
        vexa_insert_pht(ctx, &p);
    }
}

// Owns one engine context for the length of a scope. The destructor finalises the context before
// freeing its memory, and since it runs on every way out of the scope, an ASSERT that returns
// early releases the context too.
struct HeapContext {
    vexa_t *ctx = static_cast<vexa_t *>(safe_malloc(sizeof(vexa_t)));
    HeapContext() { vexa_init(ctx); }
    ~HeapContext()
    {
        vexa_final(ctx);
        safe_free(ctx);
    }
};

// The version the project database records (through the keyed connection).
int StoredVersion(const std::string &path, const char *sql = nullptr)
{
    // Runs the optional sql first and reads the version afterwards on the same connection, so one
    // call can change the database and report the result: with "update version set version=70;" it
    // returns 70. If opening, keying, preparing or stepping fails, the result stays -1.
    sqlite3 *db = nullptr;
    int version = -1;
    // The connection is writable because the caller's sql may update rows or create triggers. The
    // key has to be given before the first statement, as SQLite reads the file header with it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_key(db, kKey, static_cast<int>(std::strlen(kKey))) == SQLITE_OK) {
        // The outcome of the sql is not reported here; a caller that depends on it has to check
        // the returned version or the later behaviour of the database.
        if (sql) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "select version from version", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            version = sqlite3_column_int(st, 0);
        // Finalising comes before closing, because sqlite3_close refuses to close a connection
        // that still has open statements. A null statement, left by a failed prepare, is accepted.
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return version;
}

// The project's save record (generation, pending generation; -1 when it
// cannot be read, 0 without a record), through the keyed connection.
std::pair<int64_t, int64_t> SaveRecord(const std::string &path)
{
    // Opened read-only, so looking at the record cannot change what the next save or open finds.
    sqlite3 *db = nullptr;
    std::pair<int64_t, int64_t> record{-1, -1};
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_key(db, kKey, static_cast<int>(std::strlen(kKey))) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        // sqlite3_key does not itself check the key, so a wrong key, like a missing savegen table,
        // shows up as a failed prepare and leaves the record at {-1, -1}.
        if (sqlite3_prepare_v2(db, "select gen,pending from savegen", -1, &st, nullptr) == SQLITE_OK) {
            // From here on the table is known to be readable, so an empty one yields {0, 0} and is
            // told apart from the unreadable case.
            record = {0, 0};
            if (sqlite3_step(st) == SQLITE_ROW) record = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return record;
}

// Opens the project as the program does; true when the open said that the
// last save was interrupted and reconciled the project.
bool ReopenReconciles(const std::string &path)
{
    // Imports into a context of its own, leaving the running program's g_context alone. The import
    // is not a mere look: it settles an interrupted save in the file, so a second call on the same
    // project would find nothing more to reconcile.
    HeapContext h;
    testing::internal::CaptureStderr();
    // EXPECT rather than ASSERT, because the function returns a value and the stderr capture has
    // to be ended even when the import fails.
    EXPECT_GT(vexa_import(h.ctx, path.c_str(), 0), 0) << path;
    const std::string err = testing::internal::GetCapturedStderr();
    // The path is part of the text searched for, so it has to be spelled exactly as it was given
    // to vexa_import.
    return err.find("the last save of " + path + " was interrupted") != std::string::npos;
}

// Compares whole strings, so a path counts as listed only in the same spelling the program stored.
bool InRecentList(const wxString &path)
{
    for (const RecentProject &r : g_recentProjects)
        if (r.name == path) return true;
    return false;
}

// Each row builds a fresh context, runs PrepareNewProjectCameras and checks the focal length, the
// adjustment terms and the feature level. The rows sit in pairs around the limits: 500 photos
// leave k3, p1 and p2 off and 501 switch them on; a width of 6000 leaves the level alone and 6001
// sets it to 3.
TEST(NewProject, CamerasAdjustmentTermsAndLevel)
{
    struct Case {
        int photos, width, height;
        double fx;
        int model;
        double fxAfter;
        // The k1 column is also expected of k2, and p1 also of p2. A level of 0 means that the
        // level must stay as vexa_init left it, not that it becomes 0.
        int k1, k3, p1, level;
    } cases[] = {
        {3, 4000, 3000, 0, 0, 3500, 1, 0, 0, 0},     // no focal length: (w + h) / 2
        {3, 4001, 3000, 0, 0, 3500, 1, 0, 0, 0},     // integer halving
        {3, 4000, 3000, 4200, 0, 4200, 1, 0, 0, 0},  // a focal length stays
        {501, 4000, 3000, 4200, 0, 4200, 1, 1, 1, 0},
        {500, 4000, 3000, 4200, 0, 4200, 1, 0, 0, 0},
        {501, 4000, 3000, 4200, 1, 4200, 0, 0, 0, 0},  // fisheye only: k1..k3 untouched
        {3, 6001, 4000, 5000, 0, 5000, 1, 0, 0, 3},
        {3, 6000, 4000, 5000, 0, 5000, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.photos << " photos " << c.width << " fx " << c.fx << " model " << c.model);
        HeapContext h;
        FillPhotos(h.ctx, c.photos, c.width, c.height, c.fx, c.model);
        // The terms start out opposite to most expected results, so a value the function fails to
        // write is noticed. In the fisheye row k1 and k2 keep this 0, while k4 and p1 still have
        // to be cleared.
        h.ctx->sbacfg.k1 = h.ctx->sbacfg.k2 = 0;
        h.ctx->sbacfg.k4 = h.ctx->sbacfg.p1 = 1;
        const int levelBefore = h.ctx->featcfg.level;
        PrepareNewProjectCameras(h.ctx);
        // The comparison is exact: for a 4001x3000 camera 7001 / 2 has to give 3500, and 3500.5
        // would fail.
        EXPECT_EQ(h.ctx->cam[0].nominal.fx, c.fxAfter);
        EXPECT_EQ(h.ctx->cam[0].nominal.fy, c.fxAfter);
        const vexa_sbacfg_t &t = h.ctx->sbacfg;
        // The four terms are on/off flags, so a sum of 4 means that all of them are on.
        EXPECT_EQ(t.cx + t.cy + t.fx + t.fy, 4);
        EXPECT_EQ(t.k1, c.k1);
        EXPECT_EQ(t.k2, c.k1);
        EXPECT_EQ(t.k3, c.k3);
        EXPECT_EQ(t.p1, c.p1);
        EXPECT_EQ(t.p2, c.p1);
        EXPECT_EQ(t.k4, 0);
        EXPECT_EQ(h.ctx->featcfg.level, c.level ? c.level : levelBefore);
    }
}

// Checks which stages and products each process type asks for. Types 1 and 3 request the surface,
// terrain and orthophoto products; types 0 and 2 request none, although type 2 runs all six
// stages.
TEST(NewProject, AutomaticProcessingByProcessType)
{
    struct Case {
        int type;
        vexa_batch_param_t stages;
        int dsm, dtm, dom, kind;
    } cases[] = {
        {0, {1, 1, 1, 0, 0, 0}, 0, 0, 0, -7},
        {1, {1, 1, 1, 1, 0, 0}, 1, 1, 1, 4},
        {2, {1, 1, 1, 1, 1, 1}, 0, 0, 0, -7},
        {3, {1, 1, 1, 1, 1, 1}, 1, 1, 1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        NewProjectAnswers answers;
        answers.processType = c.type;
        // The 9s are values no expected row contains, so a stage that PlanAutomaticProcessing
        // leaves unwritten makes the comparison fail.
        vexa_batch_param_t batch{9, 9, 9, 9, 9, 9};
        prd_job_t products{};
        // A marker that must survive for types 0 and 2, where the product kind is not to be
        // touched; types 1 and 3 replace it with 4.
        products.kind = -7;
        // Preset to 1 so that the check for 0 below proves the planning clears it for each type.
        products.do_contour = 1;
        PlanAutomaticProcessing(answers, batch, products);
        EXPECT_EQ(std::memcmp(&batch, &c.stages, sizeof batch), 0);
        EXPECT_EQ(products.do_dsm, c.dsm);
        EXPECT_EQ(products.do_dem, c.dtm);
        EXPECT_EQ(products.do_dom, c.dom);
        EXPECT_EQ(products.do_contour, 0);
        EXPECT_EQ(products.kind, c.kind);
        EXPECT_EQ(products.dsm_source, 1);
        EXPECT_EQ(products.dom_source, 0);
    }
}

// Covers the path built from folder and name, then applies two sets of answers to one context, so
// the second has to overwrite what the first left behind.
TEST(NewProject, AnswersAndProjectPath)
{
    NewProjectAnswers answers;
    answers.folder = "/data/jobs";
    answers.name = "site";
    EXPECT_EQ(NewProjectPath(answers), "/data/jobs/site.qva");
    // An empty name, "..", or a name with a slash or backslash gives an empty path instead of one
    // that leads out of the chosen folder.
    for (const char *bad : {"", "a/b", "..", "x\\y"}) {
        answers.name = bad;
        EXPECT_EQ(NewProjectPath(answers), "") << bad;
    }
    HeapContext h;
    answers.projectType = 0;
    answers.heightCorrection = 3;
    answers.correction = "12.5";
    answers.projString = "+proj=utm +zone=32 +datum=WGS84";
    // GPU choice 0 is stored as -1, and a later choice of 2 as 1: the stored number is one less
    // than the answer.
    answers.defaultGpu = 0;
    // Cluster mode selects edition 2; switching it off in the second round has to bring the
    // edition back to 1.
    answers.clusterMode = true;
    ApplyProjectAnswers(h.ctx, answers);
    EXPECT_EQ(h.ctx->type, 0);
    EXPECT_EQ(h.ctx->projcfg.useegm, 3);
    EXPECT_EQ(h.ctx->projcfg.egmdelta, 12.5);
    EXPECT_STREQ(h.ctx->projcfg.args, "+proj=utm +zone=32 +datum=WGS84");
    EXPECT_EQ(h.ctx->featcfg.bestgpu, -1);
    EXPECT_EQ(h.ctx->edition, 2);
    // Text that is no number counts as a correction of 0. As the context still holds 12.5 from the
    // first round, the 0 has to be written and not merely left.
    answers.correction = "north";
    answers.clusterMode = false;
    answers.defaultGpu = 2;
    ApplyProjectAnswers(h.ctx, answers);
    EXPECT_EQ(h.ctx->projcfg.egmdelta, 0);
    EXPECT_EQ(h.ctx->edition, 1);
    EXPECT_EQ(h.ctx->featcfg.bestgpu, 1);
}

// Every file and folder under `dir` with the bytes of the files.
std::map<std::string, std::string> TreeBytes(const fs::path &dir)
{
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        // Indexing the map creates the entry before the file check, so folders appear with empty
        // contents and a leftover empty folder makes two trees differ. Keys are relative and
        // sorted, so the order in which the directory is walked does not matter.
        std::string &bytes = out[fs::relative(e.path(), dir).string()];
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

// Each case prepares an obstacle, or none, and lets WriteNewProjectFiles run. A failure must leave
// the folder as it was, down to the bytes; a success must leave a finished save that a later open
// need not reconcile.
TEST(NewProject, FilesAreOneSaveAndAFailureLeavesNothing)
{
    // Set before the files are written, because SaveRecord below opens the database with kKey.
    vexa_set_project_key(kKey);
    enum Setup { kNothing, kFolderWithTrackFolder, kFileForFolder, kProjectFile };
    struct Case {
        const char *name;
        Setup setup;
        bool written;
    } cases[] = {
        {"written", kNothing, true},
        // The tie-point writer fails on a folder where its file goes: the
        // project file goes, the folder that was there stays.
        {"tie points not written", kFolderWithTrackFolder, false},
        {"a file where the project folder goes", kFileForFolder, false},
        {"a project file of the name", kProjectFile, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        varelto::test::ScratchDir dir;
        const std::string path = dir.file("site.qva");
        // The data files of site.qva live in the folder "site" beside it. A directory named
        // track.qvb in there takes the place of the tie-point file, so the failure comes only
        // after the project file has been written.
        if (c.setup == kFolderWithTrackFolder) fs::create_directories(dir.path() / "site" / "track.qvb");
        if (c.setup == kFileForFolder) std::ofstream(dir.path() / "site") << "notes";
        if (c.setup == kProjectFile) std::ofstream(path) << "somebody's file";
        // Taken after the obstacle is in place and before the call, so the comparison covers
        // exactly what the call did.
        const auto before = TreeBytes(dir.path());
        HeapContext h;
        FillPhotos(h.ctx, 3, 4000, 3000, 3500);
        int steps = 0;
        // An empty result means success; otherwise it is the text of the failure. The callback
        // counts the progress steps, of which a complete run makes three.
        const wxString failure = WriteNewProjectFiles(h.ctx, wxString::FromUTF8(path), [&] { ++steps; });
        EXPECT_EQ(failure.empty(), c.written) << failure;
        if (!c.written) {
            // Everything as it was: nothing left, nothing overwritten.
            EXPECT_TRUE(TreeBytes(dir.path()) == before);
            EXPECT_EQ(fs::exists(path), c.setup == kProjectFile);
            EXPECT_EQ(fs::is_directory(dir.path() / "site" / "track.qvb"), c.setup == kFolderWithTrackFolder);
            continue;
        }
        EXPECT_EQ(steps, 3);
        // A generation above 0 shows that the writing was recorded as a save, and a pending
        // generation of 0 that the save was also ended.
        const auto [generation, pending] = SaveRecord(path);
        EXPECT_GT(generation, 0);
        EXPECT_EQ(pending, 0);
        EXPECT_FALSE(ReopenReconciles(path));
    }
}

// ---- In the running program ---------------------------------------------------

// Writes a project of `photos` photos with the engine and returns its path.
std::string WriteProject(const fs::path &dir, const char *name, int photos)
{
    // The context is gone when the function returns, so the running program later opens the
    // project from the file alone.
    HeapContext h;
    FillPhotos(h.ctx, photos, 4000, 3000, 3500);
    const std::string path = (dir / name).string();
    EXPECT_EQ(vexa_export(h.ctx, path.c_str()), 1);
    return path;
}

// An action whose progress dialogs run the event loop: the runner would start
// the next steps inside it, so they wait until the action has returned.
StepRunner &DoWhole(StepRunner &steps, const std::string &name, std::function<void()> action)
{
    // The flag is shared because both steps run after this function has returned. An ASSERT that
    // fails inside the action leaves only the action, so the flag is still set and the scenario
    // goes on instead of waiting for it.
    auto done = std::make_shared<bool>(false);
    return steps
        .Do(name,
            [action, done] {
                action();
                *done = true;
            })
        .WaitFor(name + " returned", [done] { return *done; });
}

// Waits until job `code` has run and the context is idle again.
void WaitJobEnded(StepRunner &steps, const char *name, int code)
{
    steps.WaitFor(
        name,
        [code] {
            // Both conditions are needed. An idle context alone would also match the moment before
            // the job starts, and the job type alone would match while it is still running.
            vexa_prog_t prog{};
            vexa_get_prog(g_context, &prog);
            return prog.type == code && !vexa_thread_finish(g_context);
        },
        60);
}

// Opens three files in turn: one that is missing, one of random bytes, and a valid project marked
// as format 70. The first two must leave the program without a project; the third must open and be
// upgraded in the file.
TEST(ProjectCommands, OpeningMissingUnreadableAndOlderProjects)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &answers) {
        vexa_set_project_key(kKey);
        // The steps run after this lambda's locals are out of scope, so the folder is held by a
        // shared pointer, and the last step captures it to keep it until the end.
        auto dir = std::make_shared<varelto::test::ScratchDir>();
        const std::string missing = dir->file("gone.qva");
        const std::string noise = dir->file("noise.qva");
        {
            // A fixed seed gives the same bytes on each run. The inner block closes the stream, so
            // the whole file is on disk before it is opened.
            std::mt19937 rng(5);
            std::ofstream out(noise, std::ios::binary);
            for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(rng()));
        }
        const std::string old = WriteProject(dir->path(), "old.qva", 3);
        // Only the recorded number is lowered; the tables stay as the current engine wrote them.
        // The returned 70 confirms that the update took effect.
        ASSERT_EQ(StoredVersion(old, "update version set version=70;"), 70);

        answers.AnswerMessage("The project file does not exist:\n" + wxString::FromUTF8(missing), wxID_OK);
        answers.AnswerMessage("Open project failed.", wxID_OK);
        steps.Do("missing", [missing] { EXPECT_FALSE(g_mainFrame->OpenProject(wxString::FromUTF8(missing))); })
            .Do("random bytes",
                [noise] {
                    EXPECT_FALSE(g_mainFrame->OpenProject(wxString::FromUTF8(noise)));
                    // A failed open must not leave half a project behind: the title stays plain,
                    // the context has no path and the recent list does not gain the file.
                    EXPECT_EQ(g_mainFrame->GetTitle(), "Varelto Lite");
                    EXPECT_EQ(g_context->path[0], '\0');
                    EXPECT_FALSE(InRecentList(wxString::FromUTF8(noise)));
                });
        DoWhole(steps, "format 70",
                [old] {
                    const wxString path = wxString::FromUTF8(old);
                    EXPECT_TRUE(g_mainFrame->OpenProject(path));
                    EXPECT_EQ(g_mainFrame->GetTitle(), "Varelto Lite[" + path + "]");
                    EXPECT_EQ(g_context->npht, 3);
                    EXPECT_TRUE(InRecentList(path));
                    // ASSERT guards the next line, which would otherwise follow a null pointer.
                    ASSERT_NE(g_mainFrame->GetThumbnails(), nullptr);
                    EXPECT_EQ(g_mainFrame->GetThumbnails()->GetImageCount(), 3);
                });
        WaitJobEnded(steps, "loading job ended", VEXA_JOB_RELOAD);
        // Read through a separate connection and not from g_context, so it proves that the new
        // format number reached the file.
        steps.Do("upgraded", [old, dir] { EXPECT_EQ(StoredVersion(old), 78); });
    });
}

// Drops two files, then a text file, then one project file. The extension is in capitals in the
// accepted case, so the check of the name must not depend on case.
TEST(ProjectCommands, DroppedFiles)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &answers) {
        auto dir = std::make_shared<varelto::test::ScratchDir>();
        const std::string upper = WriteProject(dir->path(), "A.QVA", 2);
        const std::string text = dir->file("a.txt");
        std::ofstream(text) << "notes";
        answers.AnswerMessage("Please drop one Varelto project file (*.qva).", wxID_OK);
        steps.Do("drops",
                 [upper, text, &answers] {
                     ProjectFileDropTarget target(g_mainFrame);
                     // The same valid project twice: what gets this drop refused is the number of
                     // files, not their kind.
                     wxArrayString two;
                     two.Add(wxString::FromUTF8(upper));
                     two.Add(wxString::FromUTF8(upper));
                     EXPECT_FALSE(target.OnDropFiles(0, 0, two));
                     wxArrayString txt;
                     txt.Add(wxString::FromUTF8(text));
                     EXPECT_FALSE(target.OnDropFiles(0, 0, txt));
                     // Counted after both refused drops: the box has shown once for the two of
                     // them.
                     EXPECT_EQ(answers.CountMessages("Please drop one Varelto project file (*.qva)."), 1);
                     wxArrayString one;
                     one.Add(wxString::FromUTF8(upper));
                     // The drop is accepted at once but the project is opened later from the event
                     // loop, so the path is still empty here and the next step waits for it. The
                     // drop target is a local of this step and gone by then.
                     EXPECT_TRUE(target.OnDropFiles(0, 0, one));
                     // Opened once the drop has returned.
                     EXPECT_EQ(g_context->path[0], '\0');
                 })
            .WaitFor("opened", [upper] { return wxString::FromUTF8(g_context->path) == wxString::FromUTF8(upper); });
        WaitJobEnded(steps, "loading job ended", VEXA_JOB_RELOAD);
        steps.Do("photos", [dir] { EXPECT_EQ(g_context->npht, 2); });
    });
}

// The status text of the project tree's first row starting with `prefix`.
wxString TreeRowStatus(const wxString &prefix)
{
    wxTreeListCtrl *tree = g_mainFrame->projectTree;
    // GetNextItem walks the tree depth first, so nested rows are searched as well and the first
    // match wins. "no row" differs from any count, so a missing row is not taken for a status of
    // 0.
    for (wxTreeListItem item = tree->GetFirstItem(); item.IsOk(); item = tree->GetNextItem(item))
        if (tree->GetItemText(item, 0).StartsWith(prefix)) return tree->GetItemText(item, 1);
    return "no row";
}

// The open shows what the project file holds; the tie points come with the
// loading job, and its notice refreshes the tree.
TEST(ProjectCommands, LoadingJobRefreshesTheProjectTree)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &) {
        auto dir = std::make_shared<varelto::test::ScratchDir>();
        const std::string path = dir->file("tied.qva");
        {
            // The project is written in an inner scope, so this context is finalised before the
            // program opens the file.
            HeapContext h;
            FillPhotos(h.ctx, 2, 4000, 3000, 3500);
            h.ctx->type = 2;
            // One of the two photos is marked, which is the "1" expected later in the "Calibrated
            // position" row.
            h.ctx->pht[0].scale = 1;  // placed by an orientation
            wpt_t point{};
            point.type = 5;
            point.coord = 1;
            point.x = 10, point.y = 20, point.z = 30;
            ASSERT_GT(vexa_insert_wpt(h.ctx, &point), 0);
            ASSERT_EQ(vexa_export(h.ctx, path.c_str()), 1);
            // vexa_export_wpt takes no path, so it follows the vexa_export that wrote this context
            // to its project file.
            ASSERT_EQ(vexa_export_wpt(h.ctx), 1);
        }
        DoWhole(steps, "open", [path] {
            // The row is read within the same step, right after OpenProject returns. It shows "0"
            // although the file holds one point, which proves that the later "1" comes from the
            // loading job.
            ASSERT_TRUE(g_mainFrame->OpenProject(wxString::FromUTF8(path)));
            // Shown before the loading job has told anything.
            EXPECT_EQ(TreeRowStatus("Sparse point"), "0");
        });
        steps.WaitFor("tree refreshed by the loading job's notice", [] { return TreeRowStatus("Sparse point") == "1"; });
        steps.Do("loaded", [dir] {
            EXPECT_EQ(g_context->nwpt, 1);
            EXPECT_EQ(TreeRowStatus("Calibrated position"), "1");
        });
    });
}

// Basic answers for a UTM project without a height correction. They do not set autoStart, so a
// test that wants the batch to run sets it together with the process type.
NewProjectAnswers Answers(const std::string &folder, const char *name)
{
    NewProjectAnswers a;
    a.projectType = 2;
    a.folder = wxString::FromUTF8(folder);
    a.name = name;
    a.correction = "0";
    a.projString = "+proj=utm +zone=32 +datum=WGS84 +units=m +no_defs";
    return a;
}

wxImageList *Thumbnails(int n)
{
    auto *list = new wxImageList(160, 120, true, n);
    for (int i = 0; i < n; ++i) {
        wxImage image(160, 120);
        // Each picture gets a red value of its own: 0, 40 and 80 for three photos. The value fits
        // a byte up to index 6 (240) and would wrap from index 7 on.
        image.SetRGB(wxRect(0, 0, 160, 120), static_cast<unsigned char>(40 * i), 90, 160);
        list->Add(wxBitmap(image));
    }
    return list;
}

// Goes through one failed creation, one that succeeds and starts the batch, and one refused
// because the file exists, then reads the result back with a fresh context. The order matters, as
// the later steps work with what the earlier ones left.
TEST(ProjectCommands, CreateProjectWritesReopensAndStartsTheBatch)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &answers) {
        auto dir = std::make_shared<varelto::test::ScratchDir>();
        // A plain file stands where the project's folder should be, so creating site.qva below it
        // fails whatever the permissions, even for root.
        const std::string blocked = dir->file("plain-file");
        std::ofstream(blocked) << "x";
        const std::string badPath = blocked + "/site.qva";
        answers.AnswerMessage("The project file cannot be written:\n" + wxString::FromUTF8(badPath), wxID_OK);
        answers.AnswerMessage("A project file of this name exists already:\n" +
                                  wxString::FromUTF8(dir->file("site.qva")),
                              wxID_OK);
        DoWhole(steps, "unwritable folder",
                 [blocked, badPath] {
                     // Filled once for the whole test: the next creation adds no photos of its
                     // own, so the failed attempt has to leave these three in the context.
                     FillPhotos(g_context, 3, 4000, 3000, 0);
                     EXPECT_FALSE(g_mainFrame->CreateProject(Answers(blocked, "site"), Thumbnails(3)));
                     EXPECT_FALSE(InRecentList(wxString::FromUTF8(badPath)));
                     // The failed creation must not have started a job, or the next creation would
                     // meet a busy context.
                     EXPECT_FALSE(vexa_thread_finish(g_context));
                     EXPECT_EQ(g_context->path[0], '\0');
                 });
        DoWhole(steps, "create with automatic triangulation",
                [dir] {
                    NewProjectAnswers a = Answers(dir->path().string(), "site");
                    a.autoStart = true;
                    a.processType = 0;
                    const wxString path = wxString::FromUTF8(dir->file("site.qva"));
                    ASSERT_TRUE(g_mainFrame->CreateProject(a, Thumbnails(3)));
                    EXPECT_EQ(g_mainFrame->GetTitle(), "Varelto Lite[" + path + "]");
                    EXPECT_TRUE(InRecentList(path));
                    // The photos came without a focal length, so this is the prepared value: (4000
                    // + 3000) / 2 = 3500.
                    EXPECT_EQ(g_context->cam[0].nominal.fx, 3500);
                    const vexa_batch_param_t &b = g_mainFrame->batchParams;
                    // Process type 0 asks for features, matching and orientation only, so the
                    // other three stages stay 0.
                    EXPECT_EQ(std::vector<int>({b.features, b.matching, b.orientation, b.dense, b.tin, b.tex}),
                              std::vector<int>({1, 1, 1, 0, 0, 0}));
                    EXPECT_TRUE(fs::exists(dir->file("site.qva")));
                });
        // The photos are no images: the batch fails, and says so.
        answers.AnswerMessage("Processing failed during Orientation.", wxID_OK);
        WaitJobEnded(steps, "batch ended", VEXA_JOB_BATCH);
        steps.WaitFor("told", [&answers] { return answers.CountMessages("Processing failed during Orientation.") == 1; });
        DoWhole(steps, "never written over",
                 [dir] {
                     // An unchanged modification time shows that the refused creation did not even
                     // rewrite the file with the same contents.
                     const auto before = fs::last_write_time(dir->file("site.qva"));
                     EXPECT_FALSE(g_mainFrame->CreateProject(Answers(dir->path().string(), "site"), nullptr));
                     EXPECT_EQ(fs::last_write_time(dir->file("site.qva")), before);
                 });
        steps.Do("reopen", [dir] {
                HeapContext h;
                // The import returns the project's format number on success, so this checks both
                // that the file opens and that it was written as format 78 or newer.
                ASSERT_GE(vexa_import(h.ctx, dir->file("site.qva").c_str(), 0), 78);
                ASSERT_EQ(h.ctx->npht, 3);
                EXPECT_STREQ(h.ctx->pht[2].path, "/photos/IMG_0003.JPG");
                ASSERT_EQ(h.ctx->ncam, 1);
                EXPECT_EQ(h.ctx->cam[0].nominal.fx, 3500);
                EXPECT_EQ(h.ctx->cam[0].nominal.width, 4000);
                for (int i = 0; i < 3; ++i) {
                    const wxString thumb = ThumbnailPath(h.ctx, i);
                    ASSERT_TRUE(wxFileExists(thumb)) << thumb;
                    // The thumbnails must exist in any case; their format and size are checked
                    // only when tool_for_check accepts the identify tool.
                    if (varelto::test::tool_for_check("identify")) {
                        const std::string cmd = "identify -format '%m %wx%h' '" + thumb.ToStdString() + "'";
                        FILE *p = popen(cmd.c_str(), "r");
                        // Zeroed, so if the tool cannot be started or prints nothing, the
                        // comparison below sees an empty string and fails rather than reading
                        // stale bytes.
                        char buf[64] = {};
                        if (p) {
                            if (!std::fgets(buf, sizeof buf, p)) buf[0] = 0;
                            pclose(p);
                        }
                        EXPECT_STREQ(buf, "JPEG 160x120");
                    }
                }
            });
    });
}

// Takes the file-permission override from this (child) process, so that a
// read-only file is read-only even for root.
void DropPermissionOverride()
{
    // The header names the calling thread (pid 0). Version 3 of the interface splits the
    // capability sets over two 32-bit words, hence the array of two; the three capabilities
    // dropped here have numbers below 32 and so sit in the first word.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // If the sets cannot be read, the process keeps its rights and the caller goes on.
    if (syscall(SYS_capget, &header, data) != 0) return;
    const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    // Only the effective set is reduced. For an ordinary user these bits are already clear, and
    // the call changes nothing.
    data[0].effective &= ~drop;
    syscall(SYS_capset, &header, data);
}

// Presses Ctrl+S three times: for a save that works, one that fails halfway, and one on a
// read-only file. After each of the first two, the save record and a reopen show whether the
// project was left finished or marked as interrupted.
TEST(ProjectCommands, SaveByKeyboardAndReadOnlyProject)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &answers) {
        vexa_set_project_key(kKey);
        auto dir = std::make_shared<varelto::test::ScratchDir>();
        const std::string path = WriteProject(dir->path(), "keep.qva", 2);
        answers.AnswerMessage("Save complete!", wxID_OK);
        for (int k = 0; k < 2; ++k)  // a writer failing inside the save, then a read-only file
            answers.AnswerMessage(
                "Save failed: the project database could not be written:\n" + wxString::FromUTF8(path), wxID_OK);
        DoWhole(steps, "open", [path] { ASSERT_TRUE(g_mainFrame->OpenProject(wxString::FromUTF8(path))); });
        WaitJobEnded(steps, "loaded", VEXA_JOB_RELOAD);
        // Filled by the step that presses the keys and read by a later one, so it has to outlive
        // both.
        auto before = std::make_shared<int64_t>(0);
        // Simulated keys go to whichever window has the focus, so the main window is focused and
        // given a moment before the first Ctrl+S.
        steps.Do("focus", FocusMainWindow)
            .Pause(300)
            .Do("Ctrl+S",
                [path, before] {
                    *before = SaveRecord(path).first;
                    wxUIActionSimulator().Char('s', wxMOD_CONTROL);
                })
            .WaitFor("saved", [&answers] { return answers.CountMessages("Save complete!") == 1; })
            .Do("recorded as one save",
                [path, before] {
                    const auto [generation, pending] = SaveRecord(path);
                    // Compared with the generation read just before the key press, since writing
                    // the project has already recorded saves of its own.
                    EXPECT_GT(generation, *before);
                    EXPECT_EQ(pending, 0);
                    EXPECT_FALSE(ReopenReconciles(path));
                })
            .Do("Ctrl+S while the tables refuse a row",
                [path] {
                    // A writer that fails after the save began: the project
                    // keeps the mark of the save.
                    StoredVersion(path, "create trigger refuse before insert on version begin "
                                        "select raise(abort, 'refused'); end;");
                    wxUIActionSimulator().Char('s', wxMOD_CONTROL);
                })
            .WaitFor("failed",
                     [&answers, path] {
                         return answers.CountMessages("Save failed: the project database could not be written:\n" +
                                                      wxString::FromUTF8(path)) == 1;
                     })
            .Do("reconciled on reopen",
                [path] {
                    // The trigger goes first, so that it cannot refuse rows when the project is
                    // written again.
                    StoredVersion(path, "drop trigger refuse;");
                    // The refused save has left its pending mark. Reopening reports the
                    // interruption and clears the mark, which the third check confirms; the order
                    // of these three lines is therefore fixed.
                    EXPECT_NE(SaveRecord(path).second, 0);
                    EXPECT_TRUE(ReopenReconciles(path));
                    EXPECT_EQ(SaveRecord(path).second, 0);
                })
            .Do("Ctrl+S on a read-only file",
                [path] {
                    // The override is dropped before the modes change. The process owns the file
                    // and folder, so it can still change their modes, here and when they are
                    // restored. The folder loses write permission too, so no journal or
                    // replacement file can be created beside the project.
                    DropPermissionOverride();
                    ::chmod(path.c_str(), 0444);
                    ::chmod(fs::path(path).parent_path().c_str(), 0555);
                    wxUIActionSimulator().Char('s', wxMOD_CONTROL);
                })
            .WaitFor("refused", [&answers, path] {
                // Both failures show the same text, so the second is recognised by a count of 2.
                return answers.CountMessages("Save failed: the project database could not be written:\n" +
                                             wxString::FromUTF8(path)) == 2;
            })
            .Do("restore", [path, dir] {
                ::chmod(fs::path(path).parent_path().c_str(), 0755);
                ::chmod(path.c_str(), 0644);
            });
    });
}

// A project with tie points on two photos; its track file's path.
std::string WriteTiedProject(const fs::path &dir, const char *name, std::string &track)
{
    // Writes a project whose tie-point file is large enough to be cut, and returns that file's
    // path through `track`. None of the photos gets any features, which matters to the test of an
    // interrupted save.
    HeapContext h;
    FillPhotos(h.ctx, 2, 4000, 3000, 3500);
    h.ctx->type = 2;
    const std::string path = (dir / name).string();
    EXPECT_EQ(vexa_export(h.ctx, path.c_str()), 1);
    // 400 points seen on two photos each make 800 observations, the two numbers the
    // interrupted-save message has to report.
    for (int i = 0; i < 400; ++i) {
        wpt_t point{};
        point.type = 5;
        point.x = i;
        const int id = vexa_insert_wpt(h.ctx, &point);
        // Photo numbers in an observation count from 1, unlike the indexes of the photo array.
        for (int photo = 1; photo <= 2; ++photo) {
            xpt_t x{};
            x.id = i;
            x.iphoto = photo;
            x.u = 10.0 + i;
            EXPECT_EQ(vexa_add_xpt2wpt(vexa_get_wpt(h.ctx, id), &x), 1);
        }
    }
    EXPECT_EQ(vexa_export_wpt(h.ctx), 1);
    char buf[VEXA_DAT_PATH_MAX] = {};
    vexa_get_dat_path(h.ctx, VEXA_DAT_TRACK, buf);
    track = buf;
    return path;
}

// A file that cannot be opened reads as an empty string, so a comparison says something about
// existence only if the expected bytes are not empty.
std::string Bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The index in the dialogs seen of the first message box containing `text`;
// -1 when none showed.
int SeenAt(const DialogAnswers &answers, const wxString &text)
{
    // The list is in the order the dialogs appeared, so two results can be compared to tell which
    // box came first.
    const auto &seen = answers.SeenDialogs();
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i].kind == "message" && seen[i].message.Contains(text)) return static_cast<int>(i);
    return -1;
}

// A copy whose track file was cut short: the open names the file and what is
// lost before anything is saved; Ctrl+S asks before replacing it, and the
// file stays to the byte when the user keeps it, or is kept beside it under
// its suffix when the user allows replacing it.
TEST(ProjectCommands, DamagedTrackFileIsNamedAndKeptThroughSaves)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &answers) {
        vexa_set_project_key(kKey);
        auto dir = std::make_shared<varelto::test::ScratchDir>();
        auto track = std::make_shared<std::string>();
        const std::string path = WriteTiedProject(dir->path(), "cut.qva", *track);
        // Half the file is enough to make it unreadable as tie points. The bytes to compare with
        // are taken after the cut, since it is the damaged file that must be preserved.
        fs::resize_file(*track, fs::file_size(*track) / 2);
        const std::string bytes = Bytes(*track);
        const wxString lost = "These data files of the project could not be read";
        answers.AnswerMessage(lost, wxID_OK);
        // The same question comes up at both saves; the answers are queued in order, No for the
        // first and Yes for the second.
        answers.AnswerMessage("Replace them with what the project holds now?", wxID_NO);
        answers.AnswerMessage("Save complete!", wxID_OK);
        answers.AnswerMessage("Replace them with what the project holds now?", wxID_YES);
        answers.AnswerMessage("Save complete!", wxID_OK);
        DoWhole(steps, "open", [path] { ASSERT_TRUE(g_mainFrame->OpenProject(wxString::FromUTF8(path))); });
        steps.WaitFor("told what is lost", [&answers, lost] { return SeenAt(answers, lost) >= 0; })
            .Do("named",
                [&answers, lost, track] {
                    // The wait before this step has seen the message, so the index is not -1 here.
                    const wxString said = answers.SeenDialogs()[SeenAt(answers, lost)].message;
                    EXPECT_TRUE(said.Contains(wxString::FromUTF8(*track) + ": could not be read")) << said;
                    EXPECT_TRUE(said.Contains("the tie points and the sparse model")) << said;
                    EXPECT_EQ(g_context->nwpt, 0);
                    ScreenShot::Grab().Save("open_damaged_track");
                })
            .Do("focus", FocusMainWindow)
            .Pause(300)
            .Do("Ctrl+S, keeping the file", [] { wxUIActionSimulator().Char('s', wxMOD_CONTROL); })
            .WaitFor("saved", [&answers] { return answers.CountMessages("Save complete!") == 1; })
            .Do("kept to the byte",
                [&answers, lost, track, bytes] {
                    // Together the two comparisons prove the order lost, asked, saved. If the
                    // question had never shown, its index of -1 would already fail the first one.
                    EXPECT_LT(SeenAt(answers, lost), SeenAt(answers, "Replace them with"));
                    EXPECT_TRUE(SeenAt(answers, "Replace them with") < SeenAt(answers, "Save complete!"));
                    EXPECT_EQ(Bytes(*track), bytes);
                })
            .Do("Ctrl+S, replacing it", [] { wxUIActionSimulator().Char('s', wxMOD_CONTROL); })
            .WaitFor("saved again", [&answers] { return answers.CountMessages("Save complete!") == 2; })
            .Do("kept beside", [track, bytes, dir] {
                EXPECT_EQ(Bytes(*track + ".damaged"), bytes);
                // The project holds no tie points after the failed read, so no new track file
                // takes the old one's place.
                EXPECT_FALSE(fs::exists(*track));
                // The damaged file has been moved aside, so the engine no longer counts any file
                // as unread.
                EXPECT_EQ(vexa_unread_file_count(g_context), 0);
            });
    });
}

// An open after an interrupted save tells the user that the project was
// reconciled, and what was rolled back.
TEST(ProjectCommands, OpenAfterAnInterruptedSaveSaysSo)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &answers) {
        vexa_set_project_key(kKey);
        auto dir = std::make_shared<varelto::test::ScratchDir>();
        std::string track;
        const std::string path = WriteTiedProject(dir->path(), "stopped.qva", track);
        {
            // A save that began and never ended: its mark stays.
            HeapContext h;
            ASSERT_GT(vexa_import(h.ctx, path.c_str(), 0), 0);
            // The context is finalised right after this without ending the save, which leaves the
            // file as a program stopped in the middle of saving would.
            ASSERT_EQ(vexa_begin_save(h.ctx), 1);
        }
        const wxString said = "The last save of this project was interrupted.";
        // The box shows on the screen (screenshot) and is closed with OK.
        answers.ShowMessage(said, wxID_OK, "open_interrupted_save");
        DoWhole(steps, "open", [path] { ASSERT_TRUE(g_mainFrame->OpenProject(wxString::FromUTF8(path))); });
        // Waits for the message to have appeared, then for it to be closed, so its text is read
        // only once the dialog is finished.
        steps.WaitFor("told", [&answers, said] { return SeenAt(answers, said) >= 0; })
            .WaitFor("closed with OK", [&answers] { return !answers.ShowingMessage(); })
            .Do("what was rolled back", [&answers, said, path, dir] {
                const wxString text = answers.SeenDialogs()[SeenAt(answers, said)].message;
                EXPECT_TRUE(text.Contains("the last save of " + wxString::FromUTF8(path) + " was interrupted")) << text;
                // The photos store no features: the tie points on them go.
                EXPECT_TRUE(text.Contains("tie-point observations of removed features: 800")) << text;
                // Each of the 400 points loses both of its observations, so each is left without
                // any and is removed; the count of 0 below is the result in memory.
                EXPECT_TRUE(text.Contains("tie points left without any: 400")) << text;
                EXPECT_EQ(g_context->nwpt, 0);
            });
    });
}

// Drives the language dialog with real mouse clicks and checks that the choice reaches the
// settings file and that the restart message shows once.
TEST(ProjectCommands, LanguageChangeAsksForRestart)
{
    ExpectScenario([](StepRunner &steps, DialogAnswers &answers) {
        answers.AnswerMessage("Programm must be shut down after changing language!", wxID_OK);
        // The handler blocks while its dialog is open, so it is started through OpenModal and the
        // following steps run inside the dialog's event loop.
        steps.OpenModal("Language",
                        [] {
                            wxCommandEvent event;
                            g_mainFrame->OnLanguage(event);
                        })
            .WaitFor("shown", [] { return FindShown<LanguagesDialog>() != nullptr; })
            .Do("choose Chinese(CN)", [] { Click(ScreenCentre(FindShown<LanguagesDialog>()->Radio(1))); })
            .WaitFor("chosen", [] { return FindShown<LanguagesDialog>()->Selection() == 1; })
            .Do("OK", [] { Click(ScreenCentre(FindShown<LanguagesDialog>()->FindWindow(wxID_OK))); })
            .WaitModalReturned()
            .Do("stored", [&answers] {
                EXPECT_EQ(answers.CountMessages("Programm must be shut down after changing language!"), 1);
                // Reads the settings file itself instead of asking the configuration object, so a
                // choice held only in memory would not pass.
                std::ifstream in(varelto::app::UserStorePath().utf8_string());
                // The extra parentheses around the first argument keep this from being parsed as a
                // function declaration.
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_NE(text.find("LanguageCode=zh_CN"), std::string::npos) << text;
            });
    });
}

}  // namespace
