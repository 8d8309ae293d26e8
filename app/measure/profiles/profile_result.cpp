/*
 * Shows the modal result window of the profile in the list's cursor row, with a text summary below
 * its two pages. ShowResult passes the panel's own list element by reference to the chart, the
 * station list, the summary and the export buttons. Hovering the chart runs back through the
 * panel, which puts a marker into the 3D overlay. That marker is taken out once the modal loop has
 * ended.
 */
#include "measure/profiles/profile_result.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/intl.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "frame/frame_services.h"
#include "measure/profiles/create_profile_dialog.h"
#include "measure/profiles/profile_chart.h"
#include "measure/profiles/profile_export.h"
#include "measure/profiles/profile_overlay.h"
#include "measure/profiles/profile_panel.h"
#include "measure/profiles/profile_rows.h"
#include "measure/profiles/sample_list.h"
#include "shell/grid/dark_grid.h"
#include "shell/theme/vexa_dialogs.h"

wxString ProfileSummaryText(const vexa_profile::Product &product)
{
    wxString text;
    const auto number = [](double v) { return wxString::Format("%.3f", v); };
    // The sources are bits, so 3 gives four lines, 2 gives the second source's two lines alone,
    // and 0 leaves the text empty.
    for (const int s : {1, 2}) {
        if (!(product.sources & s)) continue;
        const vexa_profile::Statistics st = vexa_profile::Summarize(product, s);
        text += ProfileSourceName(s) + ": " + _("Projection length") + " " + number(st.length) + "   " +
                _("Profile length") + " " + number(st.surface_length) + "   " + _("Coverage") +
                wxString::Format(" %.1f%%", st.coverage * 100.0) + "\n";
        // The range and the ends have separate flags, so the height difference can read N/A beside
        // a numeric lowest and highest elevation.
        text += _("Min elevation") + ": " + (st.has_range ? number(st.zmin) : _("N/A")) + "   " + _("Max elevation") +
                ": " + (st.has_range ? number(st.zmax) : _("N/A")) + "   " + _("Height difference") + ": " +
                (st.has_ends ? number(st.dz) : _("N/A")) + "\n";
    }
    return text;
}

void ProfilePanel::ShowResult()
{
    const int r = grid->GetGridCursorRow();
    if (r < 0 || r >= static_cast<int>(profiles.size())) return;
    // A reference into the vector: the list must not grow, shrink or be reassigned while the
    // window is open, because the export buttons read the profile through it.
    const vexa_profile::Product &product = profiles[static_cast<size_t>(r)];

    wxWindow *parent = MainWindow();
    wxDialog dialog(parent, wxID_ANY, wxString::FromUTF8(product.name), wxDefaultPosition,
                    (parent ? parent : this)->FromDIP(wxSize(950, 620)), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    const int border = dialog.FromDIP(12);
    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *book = new wxNotebook(&dialog, wxID_ANY);
    auto *chart = new ProfileChart(book, product);
    chart->hoverCallback = [this](const vexa_profile::Sample &s) { ShowSampleMarker(s); };
    book->AddPage(chart, _("Profile"));
    book->AddPage(new SampleList(book, product), _("Samples"));
    top->Add(book, 1, wxALL | wxEXPAND, border);
    top->Add(new wxStaticText(&dialog, wxID_ANY, ProfileSummaryText(product)), 0, wxLEFT | wxRIGHT, border);

    auto *row = new wxBoxSizer(wxHORIZONTAL);
    const auto addButton = [&](const wxString &label, std::function<void()> action) {
        auto *button = new wxButton(&dialog, wxID_ANY, label);
        button->Bind(wxEVT_BUTTON, [action](wxCommandEvent &) { action(); });
        row->Add(button, 0, wxRIGHT, dialog.FromDIP(6));
    };
    wxDialog *dlg = &dialog;
    addButton(_("Reset view"), [chart] { chart->ResetView(); });
    addButton(_("Export CSV"), [dlg, &product] { ExportProfile(dlg, ProfileExport::kCsv, product); });
    addButton(_("Export DXF section"), [dlg, &product] { ExportProfile(dlg, ProfileExport::kDxfSection, product); });
    addButton(_("Export DXF 3D"), [dlg, &product] { ExportProfile(dlg, ProfileExport::kDxf3d, product); });
    addButton(_("Export cloud points"), [dlg, &product] { ExportProfile(dlg, ProfileExport::kCloudPoints, product); });
    addButton(_("Save PNG"), [dlg, chart] { SaveChartImage(dlg, chart); });
    top->Add(row, 0, wxALL, border);
    if (wxSizer *buttons = dialog.CreateSeparatedButtonSizer(wxCLOSE)) top->Add(buttons, 0, wxALL | wxEXPAND, border);
    dialog.Bind(wxEVT_BUTTON, [dlg](wxCommandEvent &) { dlg->EndModal(wxID_CLOSE); }, wxID_CLOSE);
    dialog.SetSizer(top);
    VexaDialogs::Apply(&dialog);
    WidenButtonsToLabels(&dialog);
    dialog.CentreOnParent(wxBOTH);
    dialog.ShowModal();
    // The overlay is null before its first update, and there is no marker node until one was
    // created, so each pointer is tested before the marker is detached. The render request makes
    // its removal visible.
    if (overlay_ && overlay_->overlayGroup && overlay_->markerNode) {
        overlay_->overlayGroup->removeChild(overlay_->markerNode.get());
        RequestMainRender();
    }
}
