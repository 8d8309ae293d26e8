// The project's coordinate reference as the wizard's coordinate page and the
// datum panel compose it: the box the photos' positions cover, the datum to
// preselect for it, and the PROJ definition with an optional seven-parameter
// shift.
#pragma once

#include <string>

#include <vexa.h>

// Box of the photos' imported geographic positions: smallest longitude,
// smallest latitude, largest longitude, largest latitude (raw y is the
// longitude, raw x the latitude). With skipUnplaced the box starts empty
// (181, 90, -181, -90) and photos at exactly 0, 0 are left out; without it
// the box starts at the first photo and takes every photo. Positions that
// are not finite never count.
void PhotoBound(const vexa_t *ctx, bool skipUnplaced, float box[4]);

// The datum to preselect for a box: -1 with fewer than four datums, index 2
// when the box lies strictly inside longitude 70..140 and latitude 0..60,
// else index 3.
int PreselectedDatum(int datumCount, const float box[4]);

// The seven parameters of a local datum shift: translations X, Y, Z
// (metres), rotations X, Y, Z, scale (ppm).
struct SevenParameters {
    double value[7] = {};
};

// The PROJ definition of a projected system, with the shift when `local`:
// the definition cut at its first "+no_defs", then
// " +towgs84=%f,%f,%f,%f,%f,%f,%f" and " +no_defs". Always "." decimals.
// Empty when the result would not fit the project's 1023 characters.
std::string ComposeProjString(const char *definition, bool local, const SevenParameters &shift);

// The leading decimal number of a text ("8.8mm" -> 8.8), 0 when it does not
// start with one; "." is the decimal point whatever the locale.
double LeadingNumber(const char *text);
