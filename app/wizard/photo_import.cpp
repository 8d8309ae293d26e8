// The wizard's photo page: adding photos by file and by folder, deleting and
// clearing them, and the import of their metadata and thumbnails on a
// thread of its own while a progress dialog blocks the wizard.
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <wx/dir.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/imaglist.h>
#include <wx/dirdlg.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/stattext.h>
#include <wx/thread.h>
#include <wx/treelist.h>

#include "shell/resources.h"
#include "shell/vex_app.h"
#include "wizard/create_project_dialog.h"

namespace {

// Both constants also set the cell size of the image list, so each bitmap put in that list has to
// be exactly 160 x 120.
constexpr int kThumbWidth = 160;
constexpr int kThumbHeight = 120;

enum { kImportStep = 1, kImportEnd = 2 };

// A 160 x 120 thumbnail from the embedded preview, else from the whole image
// (never for DNG files, and only when the metadata gave a size).
bool LoadThumbnail(const char *path, exif_t &record, wxImage &image)
{
    // A preview that is missing or does not decode is no failure yet: control falls through to the
    // whole image below.
    if (record.thumb && record.thumb_size > 0) {
        wxLogNull quiet;
        wxMemoryInputStream stream(record.thumb, static_cast<size_t>(record.thumb_size));
        wxImage decoded;
        if (decoded.LoadFile(stream, wxString::FromUTF8(record.thumb_mime)) && decoded.IsOk()) {
            if (decoded.GetWidth() != kThumbWidth || decoded.GetHeight() != kThumbHeight)
                decoded.Rescale(kThumbWidth, kThumbHeight, wxIMAGE_QUALITY_NORMAL);
            image = decoded;
            return true;
        }
    }
    // Returning false leaves the image invalid, and FinishMetadataImport then keeps the
    // placeholder for that photo.
    if (record.width == 0 || record.height == 0) return false;
    const size_t n = std::strlen(path);
    // The length test comes first so that path + n - 4 cannot point before the start of a short
    // path.
    if (n >= 4 && (std::strcmp(path + n - 4, ".dng") == 0 || std::strcmp(path + n - 4, ".DNG") == 0)) return false;
    Mat mat;
    vexa_init_image(&mat);
    if (!vexa_load_image(&mat, path)) {
        vexa_free_image(&mat);
        return false;
    }
    // The pixels start uninitialised, as vexa_get_image_color is to fill the whole buffer. The &&
    // below keeps GetData from being used when the allocation failed.
    wxImage full(mat.width, mat.height, false);
    const bool ok = full.IsOk() && vexa_get_image_color(&mat, full.GetData());
    // The size of the decoded pixels replaces the one from the metadata, and ImportPhotoMetadata
    // then copies it into the photo.
    record.width = mat.width;
    record.height = mat.height;
    vexa_free_image(&mat);
    if (!ok) return false;
    image = full.Scale(kThumbWidth, kThumbHeight, wxIMAGE_QUALITY_NORMAL);
    return image.IsOk();
}

// Carries the two counts from the import thread to the GUI thread as the event object of a
// kImportStep event. An event does not own its object, so OnThreadEvent deletes it.
class ProgObject : public wxObject {
public:
    ProgObject(int done, int total) : done(done), total(total) {}
    ~ProgObject() override = default;
    int done;
    int total;
};

}  // namespace

// The comparison is made on an upper-case copy, so "a.Jpg" passes, while "a.jpeg" and "a.tiff" do
// not.
bool IsPhotoFile(const wxString &path)
{
    const wxString upper = path.Upper();
    return upper.EndsWith(".JPG") || upper.EndsWith(".PNG") || upper.EndsWith(".TIF") || upper.EndsWith(".DNG");
}

// Reads the photos first to end - 1 of ctx in parallel. The caller must have sized metadata to at
// least end and must leave ctx->pht alone meanwhile: each iteration writes its own photo, record
// and thumbnail without a lock, which holds only while none of the arrays move.
void ImportPhotoMetadata(vexa_t *ctx, std::vector<exif_t> &metadata, int first, int end,
                         std::vector<wxImage> &thumbnails, const std::function<void(int, int)> &step)
{
    // Thumbnails count from the start of the range, not of the project: with first 10 and end 14
    // there are four, and photo 12 uses slot 2.
    thumbnails.assign(std::max(0, end - first), wxImage());
    int done = 0;
#pragma omp parallel for schedule(static)
    for (int i = first; i < end; ++i) {
        pht_t &photo = ctx->pht[i];
        exif_t record{};
        exif_extract_v2(photo.path, &record);
        LoadThumbnail(photo.path, record, thumbnails[i - first]);
        // If this load fails too, the size stays 0, which is the mark by which
        // RefuseUndecodedPhotos later drops the photo.
        if (record.width == 0 || record.height == 0) {
            // Without a size from the metadata, the image readers decide.
            Mat mat;
            vexa_init_image(&mat);
            if (vexa_load_image(&mat, photo.path)) {
                record.width = mat.width;
                record.height = mat.height;
            }
            vexa_free_image(&mat);
        }
        // The preview is not needed once the thumbnail is made.
        std::free(record.thumb);
        // The record is copied into metadata below, pointer included. Clearing it here makes the
        // later free calls on metadata_ harmless.
        record.thumb = nullptr;
        record.thumb_size = 0;
        // The camera is assigned later, in FinishMetadataImport, once the import is over and one
        // thread works alone.
        photo.icam = 0;
        photo.width = record.width;
        photo.height = record.height;
        photo.channels = static_cast<int>(record.channels);
        // Bits become bytes: 8 gives 1 and 16 gives 2.
        photo.type = static_cast<int>(record.bits / 8);
        // A latitude of exactly 0 counts as no position, and so does a value that is not finite.
        // Later steps rely on this by testing raw.xs against 0.
        if (record.lat != 0 && std::isfinite(record.lat) && std::isfinite(record.lon)) {
            photo.raw.xs = record.lat;
            photo.raw.ys = record.lon;
            photo.raw.zs = record.alt;
            photo.raw.phi = record.roll;
            photo.raw.omega = record.pitch;
            photo.raw.kapa = record.yaw;
        }
        if (std::strcmp(record.model_type, "fisheye") == 0) {
            std::snprintf(photo.b1, sizeof photo.b1, "%s", record.band);
            photo.b2[0] = photo.b3[0] = '\0';
        }
        metadata[i] = record;
#pragma omp critical(wizard_import_progress)
        {
            // The count is shared by all threads, so it is raised inside the critical section.
            ++done;
            // Only thread 0, the one that called this function, reports, so step runs on the
            // caller's thread. The reported counts may skip values and need not reach the total:
            // with 100 photos on 4 threads, thread 0 makes just 25 reports.
            if (omp_get_thread_num() == 0 && step) step(done, end - first);
        }
    }
}

// Runs the import off the GUI thread and talks back through queued events only. Being detached, it
// deletes itself when Entry returns, so nobody may wait for it or keep its pointer after a
// successful Run. The range is copied from the wizard in the constructor, so importFirst_ and
// importEnd_ must be set before that.
class LoadExifThread : public wxThread {
public:
    explicit LoadExifThread(CreateProjectDialogImp *wizard)
        : wxThread(wxTHREAD_DETACHED), wizard_(wizard), first_(wizard->importFirst_), end_(wizard->importEnd_)
    {
    }
    ~LoadExifThread() override = default;

protected:
    ExitCode Entry() override
    {
        CreateProjectDialogImp *w = wizard_;
        ImportPhotoMetadata(g_context, w->metadata_, first_, end_, w->importedThumbnails_, [w](int done, int total) {
            auto *event = new wxThreadEvent(wxEVT_THREAD, kImportStep);
            event->SetEventObject(new ProgObject(done, total));
            wxQueueEvent(w, event);
        });
        // Queued after ImportPhotoMetadata has returned, hence behind all the step events, so the
        // wizard finishes only when the arrays are no longer being written.
        wxQueueEvent(w, new wxThreadEvent(wxEVT_THREAD, kImportEnd));
        return nullptr;
    }

private:
    CreateProjectDialogImp *wizard_;
    int first_;
    int end_;
};

// Adds to photoPaths_ only; InsertNewPhotos brings the project up to date with it. Duplicates are
// found by exact, case-sensitive comparison, also within the given list, since photoPaths_ grows
// during the loop. Returns how many paths were added.
int CreateProjectDialogImp::AppendPhotoPaths(const wxArrayString &paths)
{
    int added = 0;
    wxArrayString refused;
    for (const wxString &path : paths) {
        if (photoPaths_.Index(path, true) != wxNOT_FOUND) continue;
        // The length is counted in UTF-8 bytes, not characters, and >= leaves room for the
        // terminating zero.
        if (path.utf8_str().length() >= sizeof(pht_t::path)) {
            refused.Add(path);
            continue;
        }
        photoPaths_.Add(path);
        ++added;
    }
    if (!refused.empty())
        wxMessageBox(_("These photos were left out: their paths are too long for the project.\n") +
                         wxJoin(refused, '\n', '\0'),
                     _("Add photo"), wxOK | wxICON_WARNING, this);
    return added;
}

void CreateProjectDialogImp::OnAddPhoto(wxCommandEvent &)
{
    // GTK's filters are case-sensitive: both spellings are listed.
    wxFileDialog dialog(this, _("Choose image file"), wxEmptyString, wxEmptyString,
                        _("JPEG File(*.jpg)|*.jpg;*.JPG|TIFF File(*.tif)|*.tif;*.TIF|PNG File(*.png)|*.png;*.PNG|DNG "
                          "File(*.dng)|*.dng;*.DNG"),
                        wxFD_OPEN | wxFD_MULTIPLE);
    if (dialog.ShowModal() != wxID_OK) return;
    wxArrayString paths;
    dialog.GetPaths(paths);
    AppendPhotoPaths(paths);
    // The number added need not be checked here, as InsertNewPhotos returns at once when there is
    // nothing new.
    InsertNewPhotos();
}

void CreateProjectDialogImp::OnAddDir(wxCommandEvent &)
{
    wxDirDialog dialog(this, _("Choose directory to open"), wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString folder = dialog.GetPath();
    // Without wxDIR_DIRS the listing stays in the chosen folder; the flag is added below when the
    // user wants the subfolders.
    int flags = wxDIR_FILES | wxDIR_HIDDEN;
    {
        wxDir dir(folder);
        if (dir.IsOpened() && dir.HasSubDirs()) {
            const int answer = wxMessageBox(
                _("Whether to include sub directories? Press YES to include, NO for current direcory."), _("Options"),
                wxYES_NO | wxNO_DEFAULT, this);
            if (answer != wxNO) flags |= wxDIR_DIRS;
        }
    }
    wxArrayString listed;
    wxDir::GetAllFiles(folder, &listed, wxEmptyString, flags);
    listed.Sort();  // the file system's order is no order: by path
    wxArrayString accepted;
    for (const wxString &path : listed)
        if (!wxFileName::DirExists(path) && IsPhotoFile(path)) accepted.Add(path);
    if (accepted.empty()) {
        wxMessageBox(_("No photos (JPG, PNG, TIF or DNG files) were found in:\n") + folder, _("Add dir"),
                     wxOK | wxICON_WARNING, this);
        return;
    }
    if (AppendPhotoPaths(accepted) == 0) {
        wxMessageBox(_("The photos in this folder have been added already:\n") + folder, _("Add dir"),
                     wxOK | wxICON_INFORMATION, this);
        return;
    }
    InsertNewPhotos();
}

// photoPaths_ runs ahead of the project: with 10 photos and 13 paths, the paths 10 to 12 are new.
// The photos of the context, photoPaths_, metadata_ and thumbnails_ share one index, and this
// method extends them together before the import starts.
void CreateProjectDialogImp::InsertNewPhotos()
{
    const int n = g_context->npht;
    const int m = static_cast<int>(photoPaths_.size());
    if (m <= n) return;
    cameraMode_ = -1;
    // A new list is made with room for m images, and the old bitmaps are copied first, in order,
    // so they keep their indexes.
    auto *list = new wxImageList(kThumbWidth, kThumbHeight, true, m);
    if (thumbnails_) {
        for (int i = 0; i < thumbnails_->GetImageCount(); ++i) list->Add(thumbnails_->GetBitmap(i));
        thumbnails_->RemoveAll();
        delete thumbnails_;
    }
    thumbnails_ = list;
    wxBitmap placeholder;
    {
        wxLogNull quiet;
        placeholder.LoadFile(varelto::app::ResourceFile("icons/thumb.png"), wxBITMAP_TYPE_PNG);
    }
    // A placeholder that is missing or of another size is replaced by a blank or scaled one, since
    // it must fit the list's cells.
    if (!placeholder.IsOk() || placeholder.GetWidth() != kThumbWidth || placeholder.GetHeight() != kThumbHeight) {
        wxImage blank(kThumbWidth, kThumbHeight);
        if (placeholder.IsOk()) blank = placeholder.ConvertToImage().Scale(kThumbWidth, kThumbHeight);
        placeholder = wxBitmap(blank);
    }
    int inserted = n;
    for (int i = n; i < m; ++i) {
        pht_t photo{};
        std::snprintf(photo.path, sizeof photo.path, "%s", photoPaths_[i].utf8_str().data());
        if (vexa_insert_pht(g_context, &photo) == 0) break;  // the photo array cannot grow
        thumbnails_->Add(placeholder);
        ++inserted;
    }
    // Paths that found no place are cut off to keep the indexes equal: if the insertion fails at
    // 12 of 13, inserted is 12 and one path goes.
    if (inserted < m) photoPaths_.resize(inserted);
    // The records must exist before the thread starts, because the import writes to metadata[i]
    // and never grows the vector.
    metadata_.resize(inserted, exif_t{});
    ShowPhotoCount();
    StartMetadataImport(n, inserted);
}

void CreateProjectDialogImp::ShowPhotoCount()
{
    photoCountLabel->SetLabel(_("Photo number: ") + wxString::Format("%d", g_context->npht));
}

// Returns while the import is still running; the rest of the work waits for the kImportEnd event,
// which leads to FinishMetadataImport. The range is stored first because both the thread's
// constructor and that method read it.
void CreateProjectDialogImp::StartMetadataImport(int first, int end)
{
    importFirst_ = first;
    importEnd_ = end;
    // The maximum is at least 1, even for an empty range, which occurs when not one photo could be
    // inserted.
    progress_ = new wxProgressDialog(_("Progress"), "Importing images...", std::max(1, end - first), this,
                                     wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    progress_->Show();
    auto *thread = new LoadExifThread(this);
    if (thread->Run() != wxTHREAD_NO_ERROR) {
        // A detached thread deletes itself only after it has run, so one that failed to start is
        // deleted by hand.
        delete thread;
        progress_->Destroy();
        progress_ = nullptr;
        wxMessageBox(_("The import could not start a thread of its own: the photos are read now, which may take a "
                       "while."),
                     _("Progress"), wxOK | wxICON_WARNING, this);
        // The same import on the GUI thread, without progress reports. No end event will come, so
        // the finish is called directly.
        ImportPhotoMetadata(g_context, metadata_, first, end, importedThumbnails_, {});
        FinishMetadataImport();
    }
}

void CreateProjectDialogImp::OnThreadEvent(wxThreadEvent &event)
{
    if (event.GetId() == kImportStep) {
        auto *prog = dynamic_cast<ProgObject *>(event.GetEventObject());
        const int done = prog ? prog->done : 0;
        delete prog;
        // The count is clamped because Update must not be given a value above the dialog's range.
        if (progress_) progress_->Update(std::min(done, progress_->GetRange()), wxEmptyString);
    } else if (event.GetId() == kImportEnd) {
        FinishMetadataImport();
    }
}

// Completes the import on the GUI thread. The order matters: thumbnails and pending positions are
// addressed by the indexes the import used, so both are applied before RefuseUndecodedPhotos
// removes photos and shifts those behind them. Cameras and list rows come last, for the photos
// that stay.
void CreateProjectDialogImp::FinishMetadataImport()
{
    if (progress_) {
        progress_->Destroy();
        progress_ = nullptr;
    }
    // Bitmaps are made here, on the GUI thread.
    for (size_t k = 0; k < importedThumbnails_.size(); ++k)
        if (importedThumbnails_[k].IsOk())
            thumbnails_->Replace(importFirst_ + static_cast<int>(k), wxBitmap(importedThumbnails_[k]));
    importedThumbnails_.clear();
    // Track positions of video frames: applied after the import, so that a
    // frame's own position (when its image carries one) is kept.
    for (const auto &[index, position] : pendingPositions_) {
        if (index >= g_context->npht) continue;
        pht_t &photo = g_context->pht[index];
        // The photo's own position wins only if it was stored in raw.xs and its record has a
        // latitude.
        if (photo.raw.xs != 0 && index < static_cast<int>(metadata_.size()) && metadata_[index].lat != 0) continue;
        photo.raw.xs = position[0];
        photo.raw.ys = position[1];
        photo.raw.zs = position[2];
        photo.raw.phi = photo.raw.omega = photo.raw.kapa = 0;
    }
    pendingPositions_.clear();
    RefuseUndecodedPhotos();
    // importEnd_ may have shrunk by now: for a range of 10 to 13 with one photo refused it is 12,
    // and so is the number of records.
    cameraRecords_.resize(importEnd_, cam_t{});
    for (int i = importFirst_; i < importEnd_; ++i) {
        cameraRecords_[i] = Lookup(metadata_[i]);
        // A copy is passed to the library, so the entry in cameraRecords_ stays as Lookup returned
        // it.
        cam_t cam = cameraRecords_[i];
        g_context->pht[i].icam = vexa_insert_cam(g_context, &cam);
        if (g_context->pht[i].raw.xs != 0) {
            g_context->poscfg.usepos = 1;
            g_context->poscfg.possys = 0;
            // These settings are for the whole project, so the last positioned photo with a dop
            // above 0 decides.
            if (metadata_[i].dop > 0) g_context->sbacfg.gpsh = g_context->sbacfg.gpsv = metadata_[i].dop;
        }
        // The first column holds the index plus one, and OnDeletePhoto reads it back to find the
        // photo.
        const wxTreeListItem item = photoList->AppendItem(photoList->GetRootItem(), wxString::Format("%d", i + 1));
        photoList->SetItemText(item, 1, photoPaths_[i]);
    }
}

void CreateProjectDialogImp::RefuseUndecodedPhotos()
{
    // A photo whose size no reader could find cannot be processed: it leaves
    // the project before the user goes on, with a list of the files.
    wxArrayString refused;
    // Going downwards, a removal shifts only photos already checked. Inserting each path at the
    // front brings the list back to ascending order. cameraRecords_ needs no removal, as it has
    // not been extended for this range yet.
    for (int i = importEnd_ - 1; i >= importFirst_; --i) {
        const pht_t &photo = g_context->pht[i];
        if (photo.width > 0 && photo.height > 0) continue;
        refused.Insert(photoPaths_[i], 0);
        vexa_remove_pht(g_context, photo.id);
        if (thumbnails_ && i < thumbnails_->GetImageCount()) thumbnails_->Remove(i);
        if (i < static_cast<int>(metadata_.size())) {
            std::free(metadata_[i].thumb);
            metadata_.erase(metadata_.begin() + i);
        }
        photoPaths_.RemoveAt(i);
        --importEnd_;
    }
    if (refused.empty()) return;
    ShowPhotoCount();
    const wxString text = wxString::Format(_("These files could not be read as images and were not added (%d):"),
                                           static_cast<int>(refused.size())) +
                          "\n" + wxJoin(refused, '\n', '\0');
    // Told once the photo list shows what was added.
    CallAfter([this, text] { wxMessageBox(text, _("Add photo"), wxOK | wxICON_WARNING, this); });
}

cam_t CreateProjectDialogImp::Lookup(const exif_t &exif) const { return CameraLookup(exif, {}, pixelSizeQuestion); }

void CreateProjectDialogImp::OnDeletePhoto(wxCommandEvent &)
{
    wxTreeListItems selected;
    if (photoList->GetSelections(selected) == 0) return;
    if (wxMessageBox(_("Confrim to delete!"), _("Delete"), wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION, this) != wxYES)
        return;
    std::vector<std::pair<long, wxTreeListItem>> rows;
    for (const wxTreeListItem &item : selected) {
        long k = 0;
        if (photoList->GetItemText(item, 0).ToLong(&k)) rows.emplace_back(k - 1, item);
    }
    // Highest index first, so that a removal does not move the photos still to be deleted: for
    // rows 2 and 5, index 4 goes before index 1.
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &[k, item] : rows) {
        if (k < 0 || k >= g_context->npht) continue;
        vexa_remove_pht(g_context, g_context->pht[k].id);
        if (thumbnails_ && k < thumbnails_->GetImageCount()) thumbnails_->Remove(static_cast<int>(k));
        if (k < static_cast<long>(metadata_.size())) {
            std::free(metadata_[k].thumb);
            metadata_.erase(metadata_.begin() + k);
        }
        if (k < static_cast<long>(cameraRecords_.size())) cameraRecords_.erase(cameraRecords_.begin() + k);
        photoPaths_.RemoveAt(k);
        photoList->DeleteItem(item);
        cameraMode_ = -1;
    }
    // The rows are numbered anew without gaps, since the next deletion takes each number minus one
    // as the index.
    int index = 1;
    for (wxTreeListItem item = photoList->GetFirstItem(); item.IsOk(); item = photoList->GetNextItem(item))
        photoList->SetItemText(item, 0, wxString::Format("%d", index++));
    ShowPhotoCount();
}

// Unlike deleting single photos, clearing also removes the cameras from the project. The image
// list itself is kept, only emptied, and InsertNewPhotos replaces it on the next addition.
void CreateProjectDialogImp::OnClearPhotos(wxCommandEvent &)
{
    if (wxMessageBox(_("Confrim to clear!"), _("Clear"), wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION, this) != wxYES)
        return;
    for (int i = g_context->npht - 1; i >= 0; --i) vexa_remove_pht(g_context, g_context->pht[i].id);
    for (int i = g_context->ncam - 1; i >= 0; --i) vexa_remove_cam(g_context, g_context->cam[i].id);
    if (thumbnails_) thumbnails_->RemoveAll();
    for (exif_t &e : metadata_) std::free(e.thumb);
    metadata_.clear();
    cameraRecords_.clear();
    photoPaths_.clear();
    photoList->DeleteAllItems();
    cameraMode_ = -1;
    ShowPhotoCount();
}
