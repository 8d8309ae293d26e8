// The layout of the new-project wizard: six pages (project, photos, cameras,
// POS, coordinate reference, processing), every control, and the handlers
// that CreateProjectDialogImp gives them.
#pragma once

#include <vector>

#include <wx/wizard.h>

// The members below are pointers and the handlers take references, so these names are enough here.
// Code that calls a control has to include that control's own header.
class wxButton;
class wxCheckBox;
class wxChoice;
class wxRadioBox;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;
class wxTreeListCtrl;
class wxTreeListEvent;

// Abstract base: the handlers are pure virtual, so an object can exist only as a derived class
// that overrides them all. The control fields are public, and outside code such as the road test
// fills and clicks them directly, so renaming one reaches beyond the wizard.
class CreateProjectDialog : public wxWizard {
public:
    CreateProjectDialog(wxWindow *parent, wxWindowID id, const wxString &title, const wxBitmap &bitmap,
                        const wxPoint &pos, long style);
    ~CreateProjectDialog() override;

    // The values count from 0, which makes kPageCount 6. A new page has to go before kPageCount,
    // or the count falls short.
    enum Page { kProjectPage, kPhotoPage, kCameraPage, kPosPage, kCoordinatePage, kProcessingPage, kPageCount };

    // Plain pointers: emptying this vector destroys no page, because a wx window is deleted by its
    // parent.
    std::vector<wxWizardPageSimple *> pages;

    // Project page.
    wxRadioBox *projectTypeBox = nullptr;
    wxTextCtrl *projectNameField = nullptr;
    wxTextCtrl *projectFolderField = nullptr;
    wxButton *folderButton = nullptr;
    // Photo page.
    wxTreeListCtrl *photoList = nullptr;
    wxButton *addPhotoButton = nullptr;
    wxButton *addDirButton = nullptr;
    wxButton *videoButton = nullptr;
    wxButton *deletePhotoButton = nullptr;
    wxButton *clearPhotosButton = nullptr;
    wxStaticBitmap *preview = nullptr;
    wxStaticText *photoCountLabel = nullptr;
    // Camera page.
    wxChoice *cameraModeChoice = nullptr;
    wxTreeListCtrl *cameraList = nullptr;
    wxButton *cameraFromExifButton = nullptr;
    wxButton *cameraFromFileButton = nullptr;
    wxButton *cameraEditButton = nullptr;
    // POS page.
    wxTreeListCtrl *posList = nullptr;
    wxButton *posFromExifButton = nullptr;
    wxButton *posFromFileButton = nullptr;
    wxButton *posClearButton = nullptr;
    // Coordinate page.
    wxChoice *datumChoice = nullptr;
    wxChoice *systemChoice = nullptr;
    wxCheckBox *sevenCheck = nullptr;
    // Indexes 0 to 2 are the translation, 3 to 5 the rotation and 6 the scale; the empty braces
    // start all seven as null.
    wxTextCtrl *sevenFields[7] = {};  // translation X, Y, Z; rotation X, Y, Z; scale
    wxChoice *geoidChoice = nullptr;
    wxTextCtrl *heightField = nullptr;
    // Processing page.
    wxChoice *processTypeChoice = nullptr;
    wxChoice *gpuChoice = nullptr;
    wxCheckBox *autoStartCheck = nullptr;
    wxChoice *processModeChoice = nullptr;
    wxTextCtrl *serverAddressField = nullptr;
    wxTextCtrl *serverPortField = nullptr;

protected:
    // While this class's own constructor or destructor runs, the derived part does not exist and a
    // virtual call would land on a pure function. No event may be dispatched to these handlers
    // during that time.
    virtual void OnInitDialog(wxInitDialogEvent &event) = 0;
    virtual void OnWizardPageChanged(wxWizardEvent &event) = 0;
    virtual void OnChooseProjectDir(wxCommandEvent &event) = 0;
    virtual void OnPhotoSelected(wxTreeListEvent &event) = 0;
    virtual void OnAddPhoto(wxCommandEvent &event) = 0;
    virtual void OnAddDir(wxCommandEvent &event) = 0;
    virtual void OnVideoCapture(wxCommandEvent &event) = 0;
    virtual void OnDeletePhoto(wxCommandEvent &event) = 0;
    virtual void OnClearPhotos(wxCommandEvent &event) = 0;
    virtual void OnCameraActivated(wxTreeListEvent &event) = 0;
    virtual void OnCameraModeChoice(wxCommandEvent &event) = 0;
    virtual void OnCameraFromExif(wxCommandEvent &event) = 0;
    virtual void OnCameraFromFile(wxCommandEvent &event) = 0;
    virtual void OnCameraEdit(wxCommandEvent &event) = 0;
    virtual void OnPosFromExif(wxCommandEvent &event) = 0;
    virtual void OnPosFromFile(wxCommandEvent &event) = 0;
    virtual void OnPosClear(wxCommandEvent &event) = 0;
    virtual void OnDatumChoice(wxCommandEvent &event) = 0;

private:
    void Connect();
    void Disconnect();
    // Non-virtual itself, it makes the virtual call when the event arrives, so the derived class's
    // override is what runs.
    void ForwardInit(wxInitDialogEvent &e) { OnInitDialog(e); }
    void ForwardPageChanged(wxWizardEvent &e) { OnWizardPageChanged(e); }
};
