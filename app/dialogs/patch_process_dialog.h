// "Batch Process": the processing stages to run in a row (sparse and dense
// point clouds, TIN and textured model) and the products to derive
// afterwards (DSM, DTM, DOM, contours). Ticking a product opens its
// configuration dialog at once and writes the confirmed parameters into the
// main window's product request; the dense parameters stay in the dialog
// until the Batch command reads them.
#pragma once

#include <vector>

#include <wx/dialog.h>

#include <dem.h>
#include <vexa.h>

class wxCheckBox;

// The stage boxes as the Batch command reads them after OK.
struct BatchChoice {
    bool sparse = false, dense = false, tin = false, tex = false;
};
// What the Batch command does with them and the product request's flags.
struct BatchPlan {
    vexa_batch_param_t stages{};
    int engineJob = 0;      // VEXA_JOB_BATCH, or 0: no engine job
    int productKind = -1;   // 4: the product job starts at once; -1 none
    bool resetOrientation = false;
    // Product kinds whose display ends before the run, in order: 0 dense
    // points, 1 TIN, 2 textured model, 3 DSM, 4 DTM, 5 orthophoto, 6 contours.
    std::vector<int> endDisplays;
};
BatchPlan PlanBatch(const BatchChoice &choice, const prd_job_t &products);

class PatchProcessDialog : public wxDialog {
public:
    PatchProcessDialog(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition,
                       const wxSize &size = wxDefaultSize);
    ~PatchProcessDialog() override;

    BatchChoice Choice() const;

    wxCheckBox *sparseBox = nullptr;
    wxCheckBox *denseBox = nullptr;
    wxCheckBox *tinBox = nullptr;
    wxCheckBox *texBox = nullptr;
    wxCheckBox *dsmBox = nullptr;
    wxCheckBox *dtmBox = nullptr;
    wxCheckBox *domBox = nullptr;
    wxCheckBox *contourBox = nullptr;

    // The dense parameters: downsampling level and minimum supporting images.
    int denseLevel = 0;
    int denseMinSupport = 0;
    // The main window's product request that the product boxes write.
    prd_job_t *request = nullptr;

    void OnDenseClick(wxCommandEvent &event);
    void OnDsmClick(wxCommandEvent &event);
    void OnDtmClick(wxCommandEvent &event);
    void OnDomClick(wxCommandEvent &event);
    void OnContourClick(wxCommandEvent &event);

private:
    prd_job_t spare_{};  // written when there is no main window

    wxDECLARE_EVENT_TABLE();
};
