// The rows of the POS list: the columns by the kind of positions, one row of
// cells per photo, and which metadata positions a photo may take.
#pragma once

#include <string>
#include <vector>

#include <vexa.h>

// The column headings (untranslated) and widths: projected positions
// (possys 1) as X, Y, Z, anything else as latitude, longitude, altitude;
// then the three angles.
struct PosColumn {
    const char *heading;
    int width;
};
std::vector<PosColumn> PosListColumns(int possys);

// The file name of a photo path: what follows its last slash or backslash,
// the whole path when it has neither.
std::string PhotoFileName(const char *path);

// One row: the id, the file name and, while the project uses positions, the
// raw position (two values with six decimals, then height and the three
// angles with three); without positions the six cells are empty.
std::vector<std::string> PosRowCells(const pht_t &photo, int usepos);

// A photo's metadata position is taken only from a finite latitude and
// longitude that are not both 0 (0/0 is what a camera without a fix writes).
bool UsableMetadataPosition(double latitude, double longitude);
