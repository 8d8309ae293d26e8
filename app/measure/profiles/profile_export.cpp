/*
 * Turns a finished profile or its chart into a file the user picks. Both entry points take the
 * path from ChooseFile first and stop silently when it is empty, so a cancel shows nothing while a
 * failed write gives one message. The text of an export is complete in memory before its file is
 * opened.
 */
#include "measure/profiles/profile_export.h"

#include <algorithm>
#include <cstdio>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include "measure/profiles/profile_chart.h"
#include "measure/profiles/profile_texts.h"

std::string ProfileExportText(ProfileExport variant, const vexa_profile::Product &product)
{
    switch (variant) {
    case ProfileExport::kCsv: return ProfileCsvText(product, false);
    case ProfileExport::kCloudPoints: return ProfileCsvText(product, true);
    case ProfileExport::kDxfSection: return ProfileDxfText(product, true);
    case ProfileExport::kDxf3d: return ProfileDxfText(product, false);
    }
    return std::string();
}

wxString WithDefaultExtension(const wxString &path, const wxString &extension)
{
    // Any extension counts, not only the wanted one: "a.txt" stays as it is, while "a" with ".csv"
    // becomes "a.csv".
    return wxFileName(path).HasExt() ? path : path + extension;
}

bool WriteExportFile(const wxString &path, const std::string &text)
{
    std::FILE *file = std::fopen(path.utf8_str(), "wb");
    if (!file) return false;
    const size_t written = std::fwrite(text.data(), 1, text.size(), file);
    // The close comes before the sizes are compared, so the handle is released after a short write
    // too; bytes still buffered can fail to reach the disk only here.
    const bool closed = std::fclose(file) == 0;
    return written == text.size() && closed;
}

namespace {

// The chosen path, its extension added; empty when the user cancelled.
wxString ChooseFile(wxWindow *parent, const wxString &title, const wxString &name, const wxString &filter,
                    const wxString &extension)
{
    wxFileDialog dialog(parent, title, wxEmptyString, name, filter, wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return wxString();
    return WithDefaultExtension(dialog.GetPath(), extension);
}

void ReportFailure() { wxMessageBox(_("Export failed.")); }

}  // namespace

void ExportProfile(wxWindow *parent, ProfileExport variant, const vexa_profile::Product &product)
{
    const bool csv = variant == ProfileExport::kCsv || variant == ProfileExport::kCloudPoints;
    const wxString path = csv ? ChooseFile(parent, _("Export profile"), "profile.csv", _("CSV (*.csv)|*.csv"), ".csv")
                              : ChooseFile(parent, _("Export profile"), "profile.dxf", _("DXF (*.dxf)|*.dxf"), ".dxf");
    if (path.empty()) return;
    if (!WriteExportFile(path, ProfileExportText(variant, product))) ReportFailure();
}

void SaveChartImage(wxWindow *parent, ProfileChart *chart)
{
    if (!chart) return;
    const wxString path = ChooseFile(parent, _("Save PNG"), "profile.png", _("PNG (*.png)|*.png"), ".png");
    if (path.empty()) return;
    const wxSize size = chart->GetClientSize();
    // A window without a client area still gives a bitmap of 1 by 1 pixel, since one of zero size
    // is not valid.
    wxBitmap bitmap(std::max(size.x, 1), std::max(size.y, 1));
    {
        wxMemoryDC dc(bitmap);
        chart->Draw(dc, bitmap.GetSize());
        // The bitmap has to leave the DC before SaveFile reads it.
        dc.SelectObject(wxNullBitmap);
    }
    if (!bitmap.SaveFile(path, wxBITMAP_TYPE_PNG)) ReportFailure();
}
