// The photo list's row: identifier, file name, the orientation in use
// (adjusted once the orientation has handled the photo, else the POS set in
// a project that uses POS, else nothing) and the rms.
#pragma once

#include <array>

#include <wx/string.h>

#include <vexa.h>

constexpr double kDegreesPerRadian = 57.29577951308232;

// Columns "ID", "Name", "Xs", "Ys", "Zs", "Phi", "Omega", "Kapa", "Rms".
using PhotoRow = std::array<wxString, 9>;

PhotoRow PhotoRowTexts(const pht_t &photo, bool usePos);
