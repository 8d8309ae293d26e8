// What the profile list shows of a profile: the source names, the primary
// statistics (the DSM's when the profile samples it, else the cloud's) and
// the eleven cells of its row.
#pragma once

#include <array>
#include <string>

#include <wx/string.h>

#include <vexa.h>

// 1 "Dense point cloud", 2 "DSM", anything else "Dense point cloud + DSM";
// translated.
wxString ProfileSourceName(int source);

// The source whose statistics lead: 2 when sources has the DSM bit, else 1.
int PrimarySource(int sources);

// "Outdated" when the stamp differs from the current signature, else
// "Incomplete" below a primary coverage of 0.999999, else "Ready".
wxString ProfileStatus(const vexa_profile::Product &product, const std::string &signature);

constexpr int kProfileColumns = 11;
// ID, name, source, interval, width, projection length, cloud length, DSM
// length, height difference, coverage, status.
std::array<wxString, kProfileColumns> ProfileRowCells(const vexa_profile::Product &product,
                                                       const std::string &signature);
