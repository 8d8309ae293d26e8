/*
 * Gathers the stages and products of a batch run in a modal dialog and turns them into a plan.
 * Stage boxes are plain state, read through Choice(), whereas product boxes act at click time:
 * each handler clears its flag in the shared request, opens a parameter dialog, and raises the
 * flag only after OK. The constructor must therefore choose the request and zero its flags before
 * a box can be clicked. PlanBatch touches no widgets and decides from the stage choice and those
 * flags alone.
 */
#include "dialogs/patch_process_dialog.h"

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/textctrl.h>

#include "dialogs/contour_config_dialog.h"
#include "dialogs/dense_config_dialog.h"
#include "dialogs/dom_config_dialog.h"
#include "dialogs/dsm_config_dialog.h"
#include "dialogs/filter_param_dialog.h"
#include "frame/frame_services.h"
#include "shell/dark_caption.h"
#include "shell/vex_app.h"

wxBEGIN_EVENT_TABLE(PatchProcessDialog, wxDialog)
wxEND_EVENT_TABLE()

BatchPlan PlanBatch(const BatchChoice &c, const prd_job_t &p)
{
    BatchPlan plan;
    vexa_batch_param_t &s = plan.stages;
    // One tick stands for three engine stages, which are always requested together.
    if (c.sparse) s.features = s.matching = s.orientation = 1;
    if (c.dense) s.dense = 1;
    if (c.tin) s.tin = 1;
    if (c.tex) s.tex = 1;
    // Stages and product flags are appended in ascending kind order, so dense with do_dsm gives
    // {0, 3}. The sparse stages add no entry.
    if (s.dense) plan.endDisplays.push_back(0);
    if (s.tin) plan.endDisplays.push_back(1);
    if (s.tex) plan.endDisplays.push_back(2);
    if (p.do_dsm) plan.endDisplays.push_back(3);
    if (p.do_dem) plan.endDisplays.push_back(4);
    if (p.do_dom) plan.endDisplays.push_back(5);
    if (p.do_contour) plan.endDisplays.push_back(6);
    // Stages take precedence over products. With dense and do_dsm both set, engineJob is
    // VEXA_JOB_BATCH and productKind stays -1; the product flags remain in the request.
    if (s.features || s.matching || s.orientation || s.dense || s.tin || s.tex) {
        plan.engineJob = VEXA_JOB_BATCH;
        // Only the sparse tick sets orientation, so a dense, TIN or texture run leaves this false.
        plan.resetOrientation = s.orientation != 0;
    } else if (p.do_dsm || p.do_dem || p.do_dom || p.do_contour) {
        // The same kind serves every combination of products; the request's flags tell which ones
        // are wanted.
        plan.productKind = 4;
    }
    return plan;
}

PatchProcessDialog::PatchProcessDialog(wxWindow *parent, wxWindowID id, const wxPoint &pos, const wxSize &size)
    : wxDialog(parent, id, _("Batch Process"), pos, size, 0)
{
    // Without a context both values keep their zero defaults.
    if (g_context) {
        denseLevel = g_context->featcfg.level;
        denseMinSupport = g_context->featcfg.minimg;
    }
    request = MainProductRequest();
    // Falling back to the member keeps the pointer non-null, so the click handlers write through
    // it unchecked.
    if (!request) request = &spare_;
    // All boxes start unticked, so flags left from earlier use must go or PlanBatch would count
    // products nobody ticked. Cancelling the dialog does not bring them back.
    request->do_dsm = request->do_dem = request->do_dom = request->do_contour = 0;

    auto *caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(-1, 32));
    // Takes the addresses of the member pointers so that it can create each box and store it in
    // one pass. The static box is the parent of its check boxes.
    const auto group = [&](const wxString &title, std::initializer_list<std::pair<wxCheckBox **, wxString>> boxes) {
        auto *sizer = new wxStaticBoxSizer(wxVERTICAL, this, title);
        for (const auto &[box, label] : boxes) {
            *box = new wxCheckBox(sizer->GetStaticBox(), wxID_ANY, label);
            sizer->Add(*box, 0, wxALL, 5);
        }
        return sizer;
    };
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(caption, 0, wxEXPAND);
    top->Add(group(_("Arial triangulation"), {{&sparseBox, _("Sparse point cloud")}, {&denseBox, _("Dense point cloud")}}),
             0, wxEXPAND | wxALL, 5);
    top->Add(group(_("3D Model"), {{&tinBox, _("TIN model")}, {&texBox, _("Textured model")}}), 0, wxEXPAND | wxALL, 5);
    top->Add(group(_("Product"), {{&dsmBox, _("Digital surface model(DSM)")},
                                  {&dtmBox, _("Digital terrain model(DTM)")},
                                  {&domBox, _("Digital ortho map(DOM)")},
                                  {&contourBox, _("Contour")}}),
             0, wxEXPAND | wxALL, 5);
    // Contour lines come with a later version.
    contourBox->Disable();
    contourBox->SetToolTip(_("Not available in this version."));
    top->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxSize(400, -1)), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    if (wxSizer *buttons = CreateStdDialogButtonSizer(wxOK | wxCANCEL)) top->Add(buttons, 0, wxEXPAND | wxALL, 5);
    SetSizer(top);
    // Fits the dialog to its contents; centring comes after it because it depends on the final
    // size.
    top->SetSizeHints(this);
    Centre(wxBOTH);

    // Sparse, TIN and texture have no parameters to ask for, so they get no handler. SetValue
    // sends no check box event, so a handler can untick its own box without being called again.
    denseBox->Bind(wxEVT_CHECKBOX, &PatchProcessDialog::OnDenseClick, this);
    dsmBox->Bind(wxEVT_CHECKBOX, &PatchProcessDialog::OnDsmClick, this);
    dtmBox->Bind(wxEVT_CHECKBOX, &PatchProcessDialog::OnDtmClick, this);
    domBox->Bind(wxEVT_CHECKBOX, &PatchProcessDialog::OnDomClick, this);
    contourBox->Bind(wxEVT_CHECKBOX, &PatchProcessDialog::OnContourClick, this);
}

PatchProcessDialog::~PatchProcessDialog() = default;

BatchChoice PatchProcessDialog::Choice() const
{
    return {sparseBox->GetValue(), denseBox->GetValue(), tinBox->GetValue(), texBox->GetValue()};
}

void PatchProcessDialog::OnDenseClick(wxCommandEvent &)
{
    if (!denseBox->GetValue()) return;
    DenseConfigDialog dialog(this, denseLevel, denseMinSupport, g_context ? g_context->npht : 0);
    if (dialog.ShowModal() == wxID_OK) {
        denseLevel = dialog.GetDownsampling();
        denseMinSupport = dialog.GetMinSupportingImages();
    } else {
        // Cancel unticks the box but leaves the previously confirmed level and support untouched.
        denseBox->SetValue(false);
    }
}

void PatchProcessDialog::OnDsmClick(wxCommandEvent &)
{
    // Cleared before anything else, so unticking and cancelling both leave the product off without
    // further code.
    request->do_dsm = 0;
    if (!dsmBox->GetValue()) return;
    const double g = g_context ? vexa_get_ground_resolution(g_context) : 0.0;
    // A ticked dense box means this run uses the level confirmed here; otherwise the context's own
    // level applies.
    const int level = denseBox->GetValue() ? denseLevel : (g_context ? g_context->featcfg.level : 0);
    DSMConfigDialog dialog(this);
    dialog.Prefill(DsmPrefill(g, level, 256.0));
    if (dialog.ShowModal() != wxID_OK) {
        dsmBox->SetValue(false);
        return;
    }
    ApplyDsmFields(dialog.Fields(), *request);
    request->do_dsm = 1;
}

void PatchProcessDialog::OnDtmClick(wxCommandEvent &)
{
    request->do_dem = 0;
    if (!dtmBox->GetValue()) return;
    double cell = 0, slope = 0, distance = 0;
    int window = 0;
    // Supplies the current filter values as the starting texts. The confirmed ones go into the
    // request and are not written back from here.
    vexa_get_filter_param(&cell, &slope, &distance, &window);
    FilterParamDialog dialog(this);
    dialog.Prefill(FilterPrefill(cell, slope, distance, window));
    if (dialog.ShowModal() != wxID_OK) {
        dtmBox->SetValue(false);
        return;
    }
    const FilterValues v = ReadFilterTexts(dialog.Texts());
    request->filter_cell = v.cell;
    request->filter_slope = v.slope;
    request->filter_max_distance = v.distance;
    request->filter_max_window = v.window;
    request->do_dem = 1;
}

void PatchProcessDialog::OnDomClick(wxCommandEvent &)
{
    request->do_dom = 0;
    if (!domBox->GetValue()) return;
    DOMConfigDialog dialog(this);
    // ChangeValue, unlike SetValue, sends no text event while the field is being filled.
    dialog.groundField->ChangeValue(DomPrefill(g_context ? vexa_get_ground_resolution(g_context) : 0.0));
    if (dialog.ShowModal() != wxID_OK) {
        domBox->SetValue(false);
        return;
    }
    ApplyDomFields(dialog.Fields(), *request);
    request->do_dom = 1;
}

void PatchProcessDialog::OnContourClick(wxCommandEvent &)
{
    request->do_contour = 0;
    // User clicks do not get here while the constructor keeps the box disabled.
    if (!contourBox->GetValue()) return;
    ContourConfigDialog dialog(this);
    if (dialog.ShowModal() != wxID_OK) {
        contourBox->SetValue(false);
        return;
    }
    ApplyContourFields(dialog.Fields(), *request);
    request->do_contour = 1;
}
