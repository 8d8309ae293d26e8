/*
 * Builds the two small dialogs of the spectral view and runs the palette commands that open them.
 * A command first needs a current layer and the tool settings, then fills the dialog from them,
 * shows it modally and writes the settings back when OK is pressed. The magic stick command then
 * starts a drawing tool that awaits input on the view, while the range command computes its mask
 * at once and shows it. The tool settings outlast the dialogs, which live on the stack for a
 * single run.
 */
#include "view/spectral/spectral_dialogs.h"

#include <cmath>
#include <cstdlib>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "frame/frame_services.h"
#include "frame/view_flags.h"
#include "shell/dark_caption.h"
#include "shell/theme/number_field.h"
#include "shell/vex_app.h"
#include "view/tools/tool_modes.h"

namespace {

const wxColour kDialogBackground(64, 64, 64);
const wxColour kLabelColour(192, 192, 192);

struct SpectralIds {
    wxWindowID magicSlider = wxWindow::NewControlId();
    wxWindowID magicField = wxWindow::NewControlId();
    wxWindowID rangeMin = wxWindow::NewControlId();
    wxWindowID rangeMax = wxWindow::NewControlId();
};

// The ids are reserved at the first call rather than during static initialisation, and later
// dialogs reuse the same ones.
const SpectralIds &Ids()
{
    static const SpectralIds ids;
    return ids;
}

// Frame, background and caption shared by both dialogs.
DarkCaption *BeginDialog(wxDialog *dialog, wxWindow *parent, wxWindowID id, const wxPoint &pos)
{
    // Second half of wxWidgets' two-step creation: the dialog must exist as a window before the
    // caption or another child can be made in it. Style 0 asks for no system title bar, so the
    // DarkCaption takes its place.
    dialog->Create(parent, id, wxEmptyString, pos, wxDefaultSize, 0);
    dialog->SetBackgroundColour(kDialogBackground);
    auto *caption = new DarkCaption(dialog);
    caption->SetMinSize(wxSize(-1, DarkCaption::kHeight));
    return caption;
}

wxStaticText *Label(wxWindow *parent, const wxString &text)
{
    auto *label = new wxStaticText(parent, wxID_ANY, text);
    label->SetForegroundColour(kLabelColour);
    return label;
}

// Has to come last in a constructor, because the dialog's size is computed from what the sizer
// holds at that moment.
void FinishDialog(wxDialog *dialog, wxFlexGridSizer *top, DarkCaption *caption, const wxString &title)
{
    auto *buttons = new wxStdDialogButtonSizer;
    buttons->AddButton(new wxButton(dialog, wxID_OK, _("OK")));
    buttons->AddButton(new wxButton(dialog, wxID_CANCEL, _("Cancel")));
    // Puts the added buttons into the platform's order; without it they are not laid out.
    buttons->Realize();
    top->Add(buttons, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
    dialog->SetSizer(top);
    // Fits the dialog to its contents and makes that its minimum size. Centre below relies on this
    // size and overrides the position given to the constructor.
    top->SetSizeHints(dialog);
    caption->SetTitle(title);
    dialog->Centre();
}

// Returns null outside spectral mode, without a workspace, or when the layer index is out of
// range, so callers need a single check. The layer remains the workspace's.
ndvi_layer_t *CurrentLayer()
{
    ndvi_t *workspace = MainBandWorkspace();
    if (!workspace || !spectralMode) return nullptr;
    const int index = MainSpectralLayer();
    if (index < 0 || index >= workspace->nlayer) return nullptr;
    return workspace->layers[index];
}

}  // namespace

// The table is empty: the handlers are attached with Bind in the constructor.
wxBEGIN_EVENT_TABLE(SpectralMagicDialog, wxDialog)
wxEND_EVENT_TABLE()

SpectralMagicDialog::SpectralMagicDialog(wxWindow *parent, wxWindowID id, const wxPoint &pos)
{
    caption = BeginDialog(this, parent, id, pos);
    auto *top = new wxFlexGridSizer(0, 1, 0, 0);
    top->AddGrowableCol(0);
    top->Add(caption, 0, wxEXPAND);
    auto *row = new wxFlexGridSizer(0, 3, 0, 0);
    label = Label(this, _("Thresh"));
    label->SetName("ID_STATICTEXT1");
    slider = new wxSlider(this, Ids().magicSlider, 0, 0, 255, wxDefaultPosition, wxSize(FromDIP(300), -1), 0,
                          wxDefaultValidator, "ID_SLIDER1");
    slider->SetForegroundColour(kLabelColour);
    field = new wxTextCtrl(this, Ids().magicField, "0", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                           "ID_TEXTCTRL1");
    row->Add(label, 0, wxALL | wxALIGN_CENTER, 5);
    row->Add(slider, 0, wxALL | wxALIGN_CENTER, 10);
    row->Add(field, 0, wxALL | wxALIGN_CENTER, 5);
    top->Add(row, 0, wxALL | wxALIGN_CENTER, 5);
    line = new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "ID_STATICLINE1");
    top->Add(line, 0, wxALL | wxEXPAND, 5);
    VexaDialogs::AttachNumberValidator(field, Finite);
    // Both events lead to the same handler. If they arrive for one movement, the second merely
    // writes the same number again.
    slider->Bind(wxEVT_SCROLL_CHANGED, [this](wxScrollEvent &e) { OnSliderChanged(e); });
    slider->Bind(wxEVT_SLIDER, [this](wxCommandEvent &e) { OnSliderChanged(e); });
    field->Bind(wxEVT_TEXT, &SpectralMagicDialog::OnTextChanged, this);
    FinishDialog(this, top, caption, _("Spectral magic stick"));
}

void SpectralMagicDialog::OnSliderChanged(wxCommandEvent &)
{
    // ChangeValue sends no text event, so the field does not call back into OnTextChanged.
    field->ChangeValue(wxString::Format("%d", slider->GetValue()));
}

void SpectralMagicDialog::OnTextChanged(wxCommandEvent &)
{
    long value = 0;
    // Text that is not a whole number, such as an empty field or a lone minus sign, counts as 0.
    // It moves the slider but leaves the text alone, so typing can go on.
    if (!field->GetValue().ToLong(&value)) value = 0;
    if (value < 0) {
        slider->SetValue(0);
        field->ChangeValue("0");
    } else if (value > slider->GetMax()) {
        // With a maximum of 255, typing 300 sets both controls to 255. The caret is put back at
        // the end because replacing the text moves it.
        slider->SetValue(slider->GetMax());
        field->ChangeValue(wxString::Format("%d", slider->GetMax()));
        field->SetInsertionPointEnd();
    } else {
        slider->SetValue(static_cast<int>(value));
    }
}

wxBEGIN_EVENT_TABLE(SpectralRangeDialog, wxDialog)
wxEND_EVENT_TABLE()

SpectralRangeDialog::SpectralRangeDialog(wxWindow *parent, wxWindowID id, const wxPoint &pos)
{
    caption = BeginDialog(this, parent, id, pos);
    auto *top = new wxFlexGridSizer(0, 1, 0, 0);
    top->AddGrowableCol(0);
    top->Add(caption, 0, wxEXPAND);
    auto *grid = new wxFlexGridSizer(0, 2, 0, 0);
    minLabel = Label(this, _("Min value"));
    minLabel->SetName("ID_STATICTEXT1");
    maxLabel = Label(this, _("Max value"));
    maxLabel->SetName("ID_STATICTEXT2");
    // Starting texts, replaced by RunRangeCommand with the stored range before the dialog is
    // shown.
    minField = new wxTextCtrl(this, Ids().rangeMin, "0", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                              "ID_TEXTCTRL1");
    maxField = new wxTextCtrl(this, Ids().rangeMax, "255", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                              "ID_TEXTCTRL2");
    grid->Add(minLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    grid->Add(minField, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    grid->Add(maxLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    grid->Add(maxField, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    top->Add(grid, 0, wxALL | wxALIGN_CENTER, 5);
    line = new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "ID_STATICLINE1");
    top->Add(line, 0, wxALL | wxEXPAND, 5);
    FinishDialog(this, top, caption, _("Spectral range segment"));
}

// ---- Palette commands ----------------------------------------------------------

void RunMagicCommand()
{
    const ndvi_layer_t *layer = CurrentLayer();
    SpectralToolSettings *tools = MainSpectralTools();
    if (!layer || !tools) return;
    SpectralMagicDialog dialog(MainWindow(), wxID_ANY);
    // Rounded up so that the slider's whole steps cover the layer's full span: values from -1 to
    // 0.6 span 1.6 and give a range of 0 to 2. A negative span is raised to 0 below.
    const int range = static_cast<int>(std::ceil(double(layer->max) - layer->min));
    dialog.slider->SetRange(0, std::max(range, 0));
    // The last threshold is shown if it lies below the layer's range. Otherwise both controls keep
    // the 0 from the constructor.
    if (range > tools->magicThreshold) {
        dialog.slider->SetValue(static_cast<int>(tools->magicThreshold));
        dialog.field->ChangeValue(wxString::Format("%.0f", tools->magicThreshold));
    }
    if (dialog.ShowModal() != wxID_OK) return;
    // Taken from the slider, which holds a whole number within the range whatever the field says.
    // Cancel returns earlier and leaves the old threshold.
    tools->magicThreshold = static_cast<float>(dialog.slider->GetValue());
    BeginMainDrawing(kToolMagicStick);
}

void RunRangeCommand()
{
    ndvi_layer_t *layer = CurrentLayer();
    SpectralToolSettings *tools = MainSpectralTools();
    if (!layer || !tools) return;
    SpectralRangeDialog dialog(MainWindow(), wxID_ANY);
    // ChangeValue fills the fields without sending text events.
    dialog.minField->ChangeValue(wxString::Format("%.2f", tools->rangeMin));
    dialog.maxField->ChangeValue(wxString::Format("%.2f", tools->rangeMax));
    if (dialog.ShowModal() != wxID_OK) return;
    double low = 0, high = 0;
    // A field that holds no number keeps the value it showed.
    if (dialog.minField->GetValue().ToCDouble(&low)) tools->rangeMin = static_cast<float>(low);
    if (dialog.maxField->GetValue().ToCDouble(&high)) tools->rangeMax = static_cast<float>(high);
    // The mask is computed from the stored settings, so it has to follow both assignments, and it
    // must be finished before it is shown.
    ndvi_mask_rangesegment(MainBandWorkspace(), layer, tools->rangeMin, tools->rangeMax);
    ShowMainSpectralMask();
}
