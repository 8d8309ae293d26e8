// The result window's exports: the stations or the corridor points as CSV,
// the curves as a DXF section or in 3D, the chart as PNG. Each asks for a
// file; the file chooser's extension is added when the chosen name has none.
#pragma once

#include <string>

#include <wx/string.h>

#include <vexa.h>

class ProfileChart;
class wxWindow;

enum class ProfileExport { kCsv, kDxfSection, kDxf3d, kCloudPoints };

// The text of a variant (profile_texts.h).
std::string ProfileExportText(ProfileExport variant, const vexa_profile::Product &product);
// The path with `extension` (".csv") appended when its file name has none.
wxString WithDefaultExtension(const wxString &path, const wxString &extension);
// Writes the bytes; false when the file does not open, takes fewer bytes or
// does not close.
bool WriteExportFile(const wxString &path, const std::string &text);

void ExportProfile(wxWindow *parent, ProfileExport variant, const vexa_profile::Product &product);
void SaveChartImage(wxWindow *parent, ProfileChart *chart);
