/*
 * Carries a project through upgrade, creation and reporting on top of the engine context. For a
 * new project, the answers give a path and the context's settings, the cameras then get starting
 * values, and the tables are written as a single save that is undone on disk if it fails.
 * Thumbnails and the plan for automatic processing are separate steps. Failures come back as
 * false, a count or text for the user, and no function here opens a dialog.
 */
#include "commands/project_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/imaglist.h>

bool UpgradeProjectTables(vexa_t *ctx, int version)
{
    bool ok = true;
    // The writer stands left of `&&`, so it runs even when an earlier one failed. With the
    // operands swapped, one failure would skip all later tables.
    auto run = [&](int (*writer)(vexa_t *)) { ok = writer(ctx) != 0 && ok; };
    // One branch at most is taken, so an older format repeats the writers of the newer ones.
    // Version 39 writes pos, elecfg and geo here, then photo and para below because 39 < 76.
    if (version < 38) {
        run(vexa_export_sba);
        run(vexa_export_pos);
        run(vexa_export_elecfg);
        run(vexa_export_geo);
    } else if (version < 40) {
        run(vexa_export_pos);
        run(vexa_export_elecfg);
        run(vexa_export_geo);
    } else if (version < 62) {
        run(vexa_export_elecfg);
        run(vexa_export_geo);
    } else if (version == 62) {
        run(vexa_export_geo);
    }
    if (version < 76) {
        run(vexa_export_photo);
        run(vexa_export_para);
    }
    if (version < VEXA_PROJECT_VERSION) run(vexa_export_version);
    return ok;
}

wxString UnreadDataFilesText(vexa_t *ctx)
{
    wxString text;
    char path[VEXA_DAT_PATH_MAX] = {}, what[VEXA_DAT_PATH_MAX] = {};
    // The engine is asked for index 0, 1, 2 ... until it answers something other than 1, which
    // ends the list.
    for (int i = 0; vexa_get_unread_file(ctx, i, path, what, sizeof path) == 1; ++i)
        text += "\n" + wxString::FromUTF8(path) + ": " + wxString::FromUTF8(what);
    // Each entry was added with a leading newline, so the first character is dropped.
    return text.empty() ? text : text.Mid(1);
}

wxString OpenFindingsText(vexa_t *ctx, const wxString &reconciledEarlier)
{
    wxString text;
    char line[2048] = {};
    wxString reconciled = reconciledEarlier;
    // A line from the context itself replaces the one handed in; the earlier line shows only when
    // the context has none.
    if (vexa_open_reconciled(ctx, line, sizeof line) == 1) reconciled = wxString::FromUTF8(line);
    if (!reconciled.empty())
        text = _("The last save of this project was interrupted. The project was reconciled with what is stored:") +
               "\n" + reconciled;
    const wxString unread = UnreadDataFilesText(ctx);
    if (!unread.empty()) {
        if (!text.empty()) text += "\n\n";
        text += _("These data files of the project could not be read; what they held is lost from the project:") +
                "\n" + unread + "\n" +
                _("They are kept as they are: no save replaces them until you allow it when saving.");
    }
    return text;
}

wxString NewProjectPath(const NewProjectAnswers &answers)
{
    // "." and ".." hold no separator but name directories, so they are refused too. The empty
    // result is what WriteNewProjectFiles turns into its message about the name.
    if (answers.name.empty() || answers.name.find_first_of("/\\") != wxString::npos || answers.name == "." ||
        answers.name == "..")
        return wxEmptyString;
    wxFileName file(answers.folder, answers.name + ".qva");
    return file.GetFullPath();
}

void ApplyProjectAnswers(vexa_t *ctx, const NewProjectAnswers &answers)
{
    ctx->type = answers.projectType;
    ctx->projcfg.useegm = answers.heightCorrection;
    double delta = 0;
    // ToCDouble expects a decimal point whatever the user's locale. Empty text, trailing letters,
    // infinity and NaN all give a correction of 0.
    ctx->projcfg.egmdelta = answers.correction.ToCDouble(&delta) && std::isfinite(delta) ? delta : 0.0;
    std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "%s", answers.projString.c_str());
    // The list's first entry is the automatic choice, so index 0 is stored as -1 and index 1 as
    // GPU 0.
    ctx->featcfg.bestgpu = answers.defaultGpu - 1;
    ctx->edition = answers.clusterMode ? 2 : 1;
}

void PrepareNewProjectCameras(vexa_t *ctx)
{
    int pinholeCameras = 0;
    int widest = 0;
    for (int i = 0; i < ctx->ncam; ++i) {
        cam_param_t &nominal = ctx->cam[i].nominal;
        // One missing focal length replaces both, with the mean of the image sides in pixels: 6000
        // by 4000 gives 5000.
        if (nominal.fx == 0 || nominal.fy == 0) nominal.fx = nominal.fy = (nominal.width + nominal.height) / 2;
        if (nominal.type == 0) ++pinholeCameras;
        widest = std::max(widest, nominal.width);
    }
    vexa_sbacfg_t &terms = ctx->sbacfg;
    // The focal and principal point terms are freed for every project. Distortion terms need at
    // least one camera of type 0: k1 and k2 at once, p1, p2 and k3 only from 501 photos on. k4
    // stays fixed.
    terms.cx = terms.cy = terms.fx = terms.fy = 1;
    terms.k3 = terms.k4 = terms.p1 = terms.p2 = 0;
    if (pinholeCameras > 0) {
        terms.k1 = terms.k2 = 1;
        if (ctx->npht > 500) terms.p1 = terms.p2 = terms.k3 = 1;
    }
    if (widest > 6000) ctx->featcfg.level = 3;
}

wxString WriteNewProjectFiles(vexa_t *ctx, const wxString &path, const std::function<void()> &advance)
{
    if (path.empty()) return _("The project name must not be empty or hold a path separator.");
    if (wxFileName::Exists(path)) return _("A project file of this name exists already:\n") + path;
    const wxScopedCharBuffer utf8 = path.utf8_str();
    // `>=` keeps room for the terminating zero in ctx->path.
    if (utf8.length() >= sizeof ctx->path) return _("The project path is too long:\n") + path;
    // A creation that fails leaves nothing: the project file (checked absent
    // above) with its journal, and whatever it made in the project folder
    // (the folder too when it made it). Nothing that was there before is
    // touched.
    namespace fs = std::filesystem;
    const wxFileName file(path);
    const fs::path folder = fs::path(wxFileName(file.GetPath(), file.GetName()).GetFullPath().utf8_string());
    std::error_code ec;
    // symlink_status does not follow links, so a link at this place counts as existing even when
    // its target is gone. It is then neither listed nor cleaned out on failure.
    const bool folderExisted = fs::exists(fs::symlink_status(folder, ec));
    // This snapshot has to be complete before the first writer runs, since anything missing from
    // it is taken as made by this creation.
    std::set<fs::path> before;
    if (folderExisted && fs::is_directory(fs::symlink_status(folder, ec)))
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            before.insert(it->path());
    auto failed = [&] {
        const std::string project(utf8.data());
        for (const char *suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(project + suffix, ec);
        if (!folderExisted) {
            fs::remove_all(folder, ec);
        } else if (fs::is_directory(fs::symlink_status(folder, ec))) {
            // Paths are gathered first and removed afterwards, so the directory walk is never
            // disturbed by its own deletions. A new directory is not entered, as remove_all takes
            // its contents along.
            std::vector<fs::path> made;
            for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (!before.count(it->path())) {
                    made.push_back(it->path());
                    if (it->is_directory(ec)) it.disable_recursion_pending();
                }
            for (const fs::path &p : made) fs::remove_all(p, ec);
        }
        return _("The project file cannot be written:\n") + path;
    };
    // The tables, the tie points, the measurements and the positions are one
    // save.
    std::snprintf(ctx->path, sizeof ctx->path, "%s", utf8.data());
    if (vexa_begin_save(ctx) != 1) return failed();
    // Once a step fails, `ok` skips the remaining writers and their advance() calls. A full run
    // advances three times, or four when positions are used.
    bool ok = vexa_export(ctx, utf8.data()) == 1;
    if (ok) advance();
    ok = ok && vexa_export_wpt(ctx) == 1;
    if (ok) advance();
    ok = ok && vexa_export_geo(ctx) == 1;
    if (ok) advance();
    if (ok && ctx->poscfg.usepos) {
        ok = vexa_cal_pos(ctx) == 1 && vexa_export_pos(ctx) == 1;
        if (ok) advance();
    }
    // vexa_end_save stands left of `&&` so that a begun save is ended after a failure too, with
    // `ok` telling it the outcome. failed() removes the files only after that.
    ok = vexa_end_save(ctx, ok) == 1 && ok;
    return ok ? wxString() : failed();
}

wxString ThumbnailPath(vexa_t *ctx, int photoIndex)
{
    if (photoIndex < 0 || photoIndex >= ctx->npht) return wxEmptyString;
    char buf[VEXA_DAT_PATH_MAX] = {};
    vexa_get_slt_path(ctx, ctx->pht[photoIndex].id, buf);
    return wxString::FromUTF8(buf);
}

int WriteThumbnails(vexa_t *ctx, wxImageList &thumbnails, const std::function<void()> &advance)
{
    int written = 0;
    // The shorter of the two counts keeps both the photo index and the image index valid.
    const int n = std::min(ctx->npht, thumbnails.GetImageCount());
    for (int i = 0; i < n; ++i) {
        if (i % 100 == 0) advance();
        const wxString path = ThumbnailPath(ctx, i);
        if (path.empty()) continue;
        // wxPATH_MKDIR_FULL creates missing parents and accepts a directory that exists.
        wxFileName::Mkdir(wxFileName(path).GetPath(), wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        const wxImage image = thumbnails.GetBitmap(i).ConvertToImage();
        // SaveFile needs wxImage's JPEG handler registered beforehand. An image that fails is left
        // out of the count and the loop goes on.
        if (image.IsOk() && image.SaveFile(path, wxBITMAP_TYPE_JPEG)) ++written;
    }
    return written;
}

void PlanAutomaticProcessing(const NewProjectAnswers &answers, vexa_batch_param_t &batch, prd_job_t &products)
{
    batch = vexa_batch_param_t{};
    products.do_dsm = products.do_dem = products.do_dom = products.do_contour = 0;
    products.dsm_source = 1;
    products.dom_source = 0;
    batch.features = batch.matching = batch.orientation = 1;
    // Types 1 to 3 all need the dense stage; type 3 adds both mesh and maps, while type 0 stops
    // after orientation. Contours stay off for all, and products.kind is set only for maps.
    const bool dense = answers.processType >= 1;
    const bool mesh = answers.processType == 2 || answers.processType == 3;
    const bool maps = answers.processType == 1 || answers.processType == 3;
    if (dense) batch.dense = 1;
    if (mesh) batch.tin = batch.tex = 1;
    if (maps) {
        products.kind = 4;
        products.do_dsm = products.do_dem = products.do_dom = 1;
    }
}
