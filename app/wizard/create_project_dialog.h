// The new-project wizard: photos, their metadata and thumbnails, cameras,
// positions, the coordinate reference and the processing choices, all kept
// directly in the program's engine context while the wizard is open. The
// main window writes the project from Answers() after Finish.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include <wx/arrstr.h>
#include <wx/image.h>

#include <vexa.h>

#include "commands/project_files.h"
#include "dialogs/datum_controls.h"
#include "wizard/camera_lookup.h"
#include "wizard/create_project_layout.h"

class wxImageList;
class wxProgressDialog;
class wxThreadEvent;

// Why Finish is refused: the project name, folder and file, and in cluster
// mode the server address and port; nothing when the answers can be used.
std::optional<wxString> FinishProblem(const NewProjectAnswers &answers);
// What is wrong with the first page's name and folder (a part of the
// checks at Finish); none when the project can be created there.
std::optional<wxString> ProjectPageProblem(const NewProjectAnswers &answers);

// Whether a file name is one of the photo kinds (.jpg, .png, .tif, .dng in
// any letter case).
bool IsPhotoFile(const wxString &path);

// The photo metadata and thumbnails of photos [first, end) of the context
// (the thumbnails 160 x 120, invalid where none could be made); step(done,
// total) reports progress from OpenMP's thread 0. Safe off the GUI thread.
void ImportPhotoMetadata(vexa_t *ctx, std::vector<exif_t> &metadata, int first, int end,
                         std::vector<wxImage> &thumbnails, const std::function<void(int, int)> &step);

class CreateProjectDialogImp : public CreateProjectDialog {
public:
    CreateProjectDialogImp(wxWindow *parent, wxWindowID id, const wxString &title, const wxBitmap &bitmap,
                           const wxPoint &pos, long style);
    ~CreateProjectDialogImp() override;

    // The answers the main window builds the project from.
    NewProjectAnswers Answers() const;
    // The thumbnails, handed over: the wizard no longer owns them.
    wxImageList *TakeThumbnails();

    // Adds the paths beyond the context's photos as new photos and starts
    // their import.
    void InsertNewPhotos();
    void AssignCameras(int mode);
    void RefreshCameraList();
    void RefreshPosList();
    void SelectByPhotoBound();
    const char *GetProjString();

    // The pixel-size question of the camera lookup (tests answer it).
    PixelSizeQuestion pixelSizeQuestion;

    const wxArrayString &PhotoPaths() const { return photoPaths_; }
    wxImageList *Thumbnails() const { return thumbnails_; }
    const std::vector<exif_t> &Metadata() const { return metadata_; }
    const std::vector<cam_t> &CameraRecords() const { return cameraRecords_; }
    int CameraMode() const { return cameraMode_; }
    bool Importing() const { return progress_ != nullptr; }

protected:
    void OnInitDialog(wxInitDialogEvent &event) override;
    void OnWizardPageChanged(wxWizardEvent &event) override;
    void OnChooseProjectDir(wxCommandEvent &event) override;
    void OnPhotoSelected(wxTreeListEvent &event) override;
    void OnAddPhoto(wxCommandEvent &event) override;
    void OnAddDir(wxCommandEvent &event) override;
    void OnVideoCapture(wxCommandEvent &event) override;
    void OnDeletePhoto(wxCommandEvent &event) override;
    void OnClearPhotos(wxCommandEvent &event) override;
    void OnCameraActivated(wxTreeListEvent &event) override;
    void OnCameraModeChoice(wxCommandEvent &event) override;
    void OnCameraFromExif(wxCommandEvent &event) override;
    void OnCameraFromFile(wxCommandEvent &event) override;
    void OnCameraEdit(wxCommandEvent &event) override;
    void OnPosFromExif(wxCommandEvent &event) override;
    void OnPosFromFile(wxCommandEvent &event) override;
    void OnPosClear(wxCommandEvent &event) override;
    void OnDatumChoice(wxCommandEvent &event) override;

private:
    friend class LoadExifThread;

    void OnWizardPageChanging(wxWizardEvent &event);
    void OnThreadEvent(wxThreadEvent &event);
    // Appends paths not yet listed; paths too long for a photo record are
    // refused by name. The number appended.
    int AppendPhotoPaths(const wxArrayString &paths);
    void StartMetadataImport(int first, int end);
    void FinishMetadataImport();
    // Drops the photos just imported that no image reader could decode and
    // tells the user which.
    void RefuseUndecodedPhotos();
    void ShowPhotoCount();
    void EditCamera(int index, bool checks);
    int SelectedCameraIndex() const;
    cam_t Lookup(const exif_t &exif) const;

    wxArrayString photoPaths_;
    wxImageList *thumbnails_ = nullptr;
    std::vector<exif_t> metadata_;
    std::vector<cam_t> cameraRecords_;
    int cameraMode_ = -1;
    wxProgressDialog *progress_ = nullptr;
    int importFirst_ = 0;
    int importEnd_ = 0;
    std::vector<wxImage> importedThumbnails_;  // filled by the import, made bitmaps at its end
    // Track positions of new video frames, applied when their import ends.
    std::vector<std::pair<int, std::array<double, 3>>> pendingPositions_;
    DatumControls datumControls_;
    char projString_[1024] = {};
};
