/*
 * Builds the wizard's window and routes its events, leaving the behaviour to a derived class. The
 * constructor creates the pages, fills them one block at a time, sets the default choices, chains
 * the pages and binds the events last, when the controls exist. Controls are kept in members so
 * that the derived class can read and fill them, but their parent windows own them. Events end in
 * virtual handlers that CreateProjectDialogImp overrides. Several choices are read by position
 * elsewhere, so the order of their entries is part of the contract.
 */
#include "wizard/create_project_layout.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/radiobox.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treelist.h>

namespace {

// The parent window owns the new text, so the caller only has to place it in a sizer.
wxStaticText *Label(wxWindow *parent, const wxString &text) { return new wxStaticText(parent, wxID_ANY, text); }

// Adds a button below those already in the column. wxEXPAND stretches it across the column, so the
// buttons of one column end up equally wide; a minWidth of -1 leaves the natural width as the
// minimum.
wxButton *ColumnButton(wxWindow *parent, wxSizer *column, const wxString &label, int minWidth = -1)
{
    auto *button = new wxButton(parent, wxID_ANY, label);
    if (minWidth > 0) button->SetMinSize(wxSize(minWidth, -1));
    column->Add(button, 0, wxEXPAND | wxBOTTOM, 5);
    return button;
}

}  // namespace

CreateProjectDialog::CreateProjectDialog(wxWindow *parent, wxWindowID id, const wxString &title,
                                         const wxBitmap &bitmap, const wxPoint &pos, long style)
    : wxWizard(parent, id, title, bitmap, pos, style)
{
    // The same 800 and 700 serve as lower bounds when OnInitDialog sizes the dialog from the
    // display.
    SetMinSize(wxSize(800, 700));
    SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWFRAME));
    SetBackgroundColour(wxColour(128, 128, 128));
    // Pages are pushed in the order of their constants, which lets the blocks below and the page
    // handlers use pages[kPhotoPage] and the like.
    for (int i = 0; i < kPageCount; ++i) {
        auto *page = new wxWizardPageSimple(this);
        // Only the width is fixed; -1 leaves the height to the page's sizer.
        page->SetMinSize(wxSize(600, -1));
        pages.push_back(page);
    }

    // Project page.
    {
        wxWizardPageSimple *p = pages[kProjectPage];
        auto *top = new wxBoxSizer(wxVERTICAL);
        // The order counts: Answers and the processing page take entry 0 for calibration and the
        // other for reconstruction.
        const wxString types[] = {_("Camera calibration"), _("3D Reconstruction")};
        // One column with wxRA_SPECIFY_COLS stacks the two entries vertically.
        projectTypeBox = new wxRadioBox(p, wxID_ANY, _("Project type"), wxDefaultPosition, wxDefaultSize, 2, types, 1,
                                        wxRA_SPECIFY_COLS);
        projectTypeBox->SetMinSize(wxSize(600, -1));
        top->Add(projectTypeBox, 0, wxEXPAND | wxALL, 5);
        auto *box = new wxStaticBoxSizer(wxVERTICAL, p, _("Project file path"));
        // Three columns: label, field and button. Only the field column grows with the window.
        auto *grid = new wxFlexGridSizer(3, 5, 5);
        grid->AddGrowableCol(1);
        // Controls inside a static box take the box itself as parent, not the page, as wxWidgets
        // advises.
        grid->Add(Label(box->GetStaticBox(), _("Project name")), 0, wxALIGN_CENTER_VERTICAL);
        projectNameField = new wxTextCtrl(box->GetStaticBox(), wxID_ANY);
        projectNameField->SetMinSize(wxSize(400, -1));
        grid->Add(projectNameField, 1, wxEXPAND);
        // The name row has no button. This empty cell fills its third column, so the next label
        // starts a new row.
        grid->AddSpacer(0);
        grid->Add(Label(box->GetStaticBox(), _("Project direction")), 0, wxALIGN_CENTER_VERTICAL);
        projectFolderField = new wxTextCtrl(box->GetStaticBox(), wxID_ANY);
        projectFolderField->SetMinSize(wxSize(400, -1));
        grid->Add(projectFolderField, 1, wxEXPAND);
        folderButton = new wxButton(box->GetStaticBox(), wxID_ANY, "...", wxDefaultPosition, wxDefaultSize,
                                    wxBU_EXACTFIT);
        grid->Add(folderButton);
        box->Add(grid, 0, wxEXPAND | wxALL, 5);
        top->Add(box, 0, wxEXPAND | wxALL, 5);
        // From here on the page owns the sizer and the sizers nested in it.
        p->SetSizer(top);
    }

    // Photo page.
    {
        wxWizardPageSimple *p = pages[kPhotoPage];
        auto *top = new wxBoxSizer(wxHORIZONTAL);
        // Several photos can be selected at once; the preview then shows the first of them. The
        // columns are added in OnInitDialog.
        photoList = new wxTreeListCtrl(p, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTL_MULTIPLE);
        photoList->SetMinSize(wxSize(400, 300));
        // The list has proportion 1 and the button column 0, so the list takes all the spare
        // width.
        top->Add(photoList, 1, wxEXPAND | wxALL, 5);
        auto *column = new wxBoxSizer(wxVERTICAL);
        addPhotoButton = ColumnButton(p, column, _("Add photo"), 150);
        addDirButton = ColumnButton(p, column, _("Add dir"), 150);
        videoButton = ColumnButton(p, column, _("Videp Capture"), 150);
        deletePhotoButton = ColumnButton(p, column, _("Delete"), 150);
        clearPhotosButton = ColumnButton(p, column, _("Clear"), 150);
        // Starts empty; OnPhotoSelected sets the bitmap. The imported thumbnails are 160 x 120 and
        // fit in 200 x 150.
        preview = new wxStaticBitmap(p, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxSize(200, 150));
        preview->SetMinSize(wxSize(200, 150));
        column->Add(preview, 0, wxTOP | wxBOTTOM, 5);
        photoCountLabel = Label(p, _("Num photo:  0"));
        column->Add(photoCountLabel, 0, wxEXPAND);
        top->Add(column, 0, wxALL, 5);
        p->SetSizer(top);
    }

    // Camera page.
    {
        wxWizardPageSimple *p = pages[kCameraPage];
        auto *top = new wxBoxSizer(wxVERTICAL);
        // The position of an entry is the mode number handed to AssignCameras, so entries must not
        // be reordered on their own.
        const wxString modes[] = {_("One camera for all images"), _("One camera per image"),
                                  _("One camera per folder")};
        cameraModeChoice = new wxChoice(p, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, modes);
        cameraModeChoice->SetMinSize(wxSize(400, -1));
        top->Add(cameraModeChoice, 0, wxALL, 5);
        auto *row = new wxBoxSizer(wxHORIZONTAL);
        // Single selection, as the page's edit works on one camera at a time.
        cameraList = new wxTreeListCtrl(p, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTL_SINGLE);
        cameraList->SetMinSize(wxSize(400, 300));
        row->Add(cameraList, 1, wxEXPAND | wxALL, 5);
        auto *column = new wxBoxSizer(wxVERTICAL);
        cameraFromExifButton = ColumnButton(p, column, _("From exif"));
        cameraFromFileButton = ColumnButton(p, column, _("From file"));
        cameraEditButton = ColumnButton(p, column, _("Edit"));
        row->Add(column, 0, wxALL, 5);
        // The row takes the height that the mode choice above it leaves over.
        top->Add(row, 1, wxEXPAND);
        p->SetSizer(top);
    }

    // POS page.
    {
        wxWizardPageSimple *p = pages[kPosPage];
        auto *row = new wxBoxSizer(wxHORIZONTAL);
        // Created without columns; OnInitDialog adds them in the order RefreshPosList fills them.
        posList = new wxTreeListCtrl(p, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTL_SINGLE);
        posList->SetMinSize(wxSize(400, 300));
        row->Add(posList, 1, wxEXPAND | wxALL, 5);
        auto *column = new wxBoxSizer(wxVERTICAL);
        posFromExifButton = ColumnButton(p, column, _("From exif"));
        posFromFileButton = ColumnButton(p, column, _("From file"));
        posClearButton = ColumnButton(p, column, _("Clear"));
        row->Add(column, 0, wxALL, 5);
        // This page has nothing above or below the row, so the row itself is the page's sizer.
        p->SetSizer(row);
    }

    // Coordinate page.
    {
        wxWizardPageSimple *p = pages[kCoordinatePage];
        auto *top = new wxBoxSizer(wxVERTICAL);
        auto *crs = new wxStaticBoxSizer(wxVERTICAL, p, _("Coordinte reference system"));
        wxWindow *cb = crs->GetStaticBox();
        auto *grid = new wxFlexGridSizer(2, 5, 5);
        grid->AddGrowableCol(1);
        grid->Add(Label(cb, _("Datum")), 0, wxALIGN_CENTER_VERTICAL);
        // Both choices on this page's first box start without entries; the derived constructor
        // hands them to datumControls_.
        datumChoice = new wxChoice(cb, wxID_ANY);
        datumChoice->SetMinSize(wxSize(500, -1));
        grid->Add(datumChoice, 1, wxEXPAND);
        grid->Add(Label(cb, _("Projection system")), 0, wxALIGN_CENTER_VERTICAL);
        systemChoice = new wxChoice(cb, wxID_ANY);
        systemChoice->SetMinSize(wxSize(500, -1));
        grid->Add(systemChoice, 1, wxEXPAND);
        crs->Add(grid, 0, wxEXPAND | wxALL, 5);
        top->Add(crs, 0, wxEXPAND | wxALL, 5);

        auto *shift = new wxStaticBoxSizer(wxVERTICAL, p, _("Transformation"));
        wxWindow *sb = shift->GetStaticBox();
        // Four columns: a label and up to three values.
        auto *seven = new wxFlexGridSizer(4, 5, 5);
        seven->Add(Label(sb, _("Use seven parameter")), 0, wxALIGN_CENTER_VERTICAL);
        sevenCheck = new wxCheckBox(sb, wxID_ANY, wxEmptyString);
        seven->Add(sevenCheck);
        // The check box fills only two of the four cells, and the two spacers complete its row.
        seven->AddSpacer(0);
        seven->AddSpacer(0);
        const wxString rows[] = {_("Translation(m)"), _("Rotation(s)"), _("Scale(ppm)")};
        // Counts the fields across the rows: translation takes 0 to 2, rotation 3 to 5 and scale
        // 6, seven in all.
        int field = 0;
        for (int r = 0; r < 3; ++r) {
            seven->Add(Label(sb, rows[r]), 0, wxALIGN_CENTER_VERTICAL);
            for (int k = 0; k < 3; ++k) {
                // Scale is a single number, so the other two cells of its row stay empty and use
                // up no field.
                if (r == 2 && k > 0) {
                    seven->AddSpacer(0);
                    continue;
                }
                sevenFields[field] = new wxTextCtrl(sb, wxID_ANY);
                // The index moves on only after the new field has been placed.
                seven->Add(sevenFields[field++], 1, wxEXPAND);
            }
        }
        shift->Add(seven, 0, wxEXPAND | wxALL, 5);
        top->Add(shift, 0, wxEXPAND | wxALL, 5);

        auto *height = new wxStaticBoxSizer(wxVERTICAL, p, _("Height correction"));
        wxWindow *hb = height->GetStaticBox();
        auto *row = new wxFlexGridSizer(3, 5, 5);
        row->Add(Label(hb, _("Correction")), 0, wxALIGN_CENTER_VERTICAL);
        // Answers reports the position as heightCorrection, so the order is fixed: the custom
        // entry is 3.
        const wxString models[] = {"egm84-15", "egm96-15", "egm2008-5", _("custom")};
        geoidChoice = new wxChoice(hb, wxID_ANY, wxDefaultPosition, wxDefaultSize, 4, models);
        geoidChoice->SetMinSize(wxSize(200, -1));
        row->Add(geoidChoice);
        // Answers passes this on as text, exactly as typed.
        heightField = new wxTextCtrl(hb, wxID_ANY, "0");
        row->Add(heightField);
        height->Add(row, 0, wxEXPAND | wxALL, 5);
        top->Add(height, 0, wxEXPAND | wxALL, 5);
        p->SetSizer(top);
    }

    // Processing page.
    {
        wxWizardPageSimple *p = pages[kProcessingPage];
        auto *top = new wxBoxSizer(wxVERTICAL);
        auto *typeBox = new wxStaticBoxSizer(wxVERTICAL, p, _("Process type"));
        wxWindow *tb = typeBox->GetStaticBox();
        auto *grid = new wxFlexGridSizer(2, 5, 5);
        grid->Add(Label(tb, _("Process type")), 0, wxALIGN_CENTER_VERTICAL);
        // Answers reports the position as processType; entry 0 is also the one the wizard selects
        // each time a reconstruction project reaches this page.
        const wxString types[] = {_("Aerial triangulation"), _("Ortho mapping"), _("Model reconstruction"),
                                  _("Process all")};
        processTypeChoice = new wxChoice(tb, wxID_ANY, wxDefaultPosition, wxDefaultSize, 4, types);
        processTypeChoice->SetMinSize(wxSize(200, -1));
        grid->Add(processTypeChoice);
        grid->Add(Label(tb, _("Default GPU")), 0, wxALIGN_CENTER_VERTICAL);
        // Stays empty until OnInitDialog has queried the devices and added the automatic entry and
        // their names.
        gpuChoice = new wxChoice(tb, wxID_ANY);
        gpuChoice->SetMinSize(wxSize(200, -1));
        grid->Add(gpuChoice);
        grid->Add(Label(tb, _("Auto start")), 0, wxALIGN_CENTER_VERTICAL);
        // The grid's label column carries the text, so the check box has none of its own.
        autoStartCheck = new wxCheckBox(tb, wxID_ANY, wxEmptyString);
        grid->Add(autoStartCheck);
        typeBox->Add(grid, 0, wxEXPAND | wxALL, 5);
        top->Add(typeBox, 0, wxEXPAND | wxALL, 5);

        auto *modeBox = new wxStaticBoxSizer(wxVERTICAL, p, _("Process mode"));
        wxWindow *mb = modeBox->GetStaticBox();
        auto *mode = new wxFlexGridSizer(2, 5, 5);
        mode->Add(Label(mb, _("Process mode")), 0, wxALIGN_CENTER_VERTICAL);
        // Entry 1 turns on clusterMode in Answers, and with it the server checks at Finish.
        const wxString modes[] = {_("Local mode"), _("Cluster mode")};
        processModeChoice = new wxChoice(mb, wxID_ANY, wxDefaultPosition, wxDefaultSize, 2, modes);
        processModeChoice->SetMinSize(wxSize(200, -1));
        mode->Add(processModeChoice);
        mode->Add(Label(mb, _("Server address")), 0, wxALIGN_CENTER_VERTICAL);
        // The address and port are filled from the program's host name whenever the page is
        // entered, which replaces text typed on an earlier visit.
        serverAddressField = new wxTextCtrl(mb, wxID_ANY);
        serverAddressField->SetMinSize(wxSize(200, -1));
        mode->Add(serverAddressField);
        mode->Add(Label(mb, _("Server port")), 0, wxALIGN_CENTER_VERTICAL);
        serverPortField = new wxTextCtrl(mb, wxID_ANY);
        serverPortField->SetMinSize(wxSize(200, -1));
        mode->Add(serverPortField);
        modeBox->Add(mode, 0, wxEXPAND | wxALL, 5);
        top->Add(modeBox, 0, wxEXPAND | wxALL, 5);
        p->SetSizer(top);
    }

    // New projects start as 3D reconstruction. Setting a selection in code sends no event, so
    // these defaults trigger no handler.
    projectTypeBox->SetSelection(1);
    cameraModeChoice->SetSelection(0);
    processTypeChoice->SetSelection(0);
    processModeChoice->SetSelection(0);
    // The custom entry, which goes with the height of 0 set below.
    geoidChoice->SetSelection(3);
    heightField->ChangeValue("0");

    // Links each page with the one before it; for three pages that would be 0-1 and 1-2. The first
    // page gets no predecessor and the last no successor, which is how the wizard knows where to
    // show Finish.
    for (size_t i = 1; i < pages.size(); ++i) wxWizardPageSimple::Chain(pages[i - 1], pages[i]);
    Centre(wxBOTH);
    // Must come after the page blocks, as it uses the control pointers they set.
    Connect();
}

// Unbinds while this object's own part is still whole, before the wizard base is torn down.
CreateProjectDialog::~CreateProjectDialog() { Disconnect(); }

void CreateProjectDialog::Connect()
{
    // Bound as methods, not lambdas, because Unbind has to be given the same function again and a
    // lambda could not be matched.
    Bind(wxEVT_INIT_DIALOG, &CreateProjectDialog::ForwardInit, this);
    Bind(wxEVT_WIZARD_PAGE_CHANGED, &CreateProjectDialog::ForwardPageChanged, this);
    // The lambdas call the handlers through this at the time of the event, so the overrides in the
    // derived class run.
    folderButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnChooseProjectDir(e); });
    photoList->Bind(wxEVT_TREELIST_SELECTION_CHANGED, [this](wxTreeListEvent &e) { OnPhotoSelected(e); });
    addPhotoButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnAddPhoto(e); });
    addDirButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnAddDir(e); });
    videoButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnVideoCapture(e); });
    deletePhotoButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnDeletePhoto(e); });
    clearPhotosButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnClearPhotos(e); });
    // Activation is a double click or Enter on a row, apart from merely selecting it.
    cameraList->Bind(wxEVT_TREELIST_ITEM_ACTIVATED, [this](wxTreeListEvent &e) { OnCameraActivated(e); });
    cameraModeChoice->Bind(wxEVT_CHOICE, [this](wxCommandEvent &e) { OnCameraModeChoice(e); });
    cameraFromExifButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnCameraFromExif(e); });
    cameraFromFileButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnCameraFromFile(e); });
    cameraEditButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnCameraEdit(e); });
    posFromExifButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnPosFromExif(e); });
    posFromFileButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnPosFromFile(e); });
    posClearButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &e) { OnPosClear(e); });
    datumChoice->Bind(wxEVT_CHOICE, [this](wxCommandEvent &e) { OnDatumChoice(e); });
}

void CreateProjectDialog::Disconnect()
{
    // Event type, method and object must equal those given to Bind in Connect, or nothing is
    // removed.
    Unbind(wxEVT_INIT_DIALOG, &CreateProjectDialog::ForwardInit, this);
    Unbind(wxEVT_WIZARD_PAGE_CHANGED, &CreateProjectDialog::ForwardPageChanged, this);
    // The controls' handlers go with the controls, which the wizard destroys
    // before its own members.
}
