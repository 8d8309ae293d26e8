// The texts a profile is exported as: its stations or its corridor points as
// comma-separated values, its curves as DXF LINE entities on the layers
// "CLOUD" and "DSM". Numbers in the C locale with 15 significant digits,
// line ends a single line feed.
#pragma once

#include <string>

#include <vexa.h>

// The stations (cloudPoints false: samples of source 1 and 2) or the
// corridor points (true: source 0), after the header and column lines.
std::string ProfileCsvText(const vexa_profile::Product &product, bool cloudPoints);

// One LINE per pair of consecutive valid samples of source 1, then source 2:
// at (station, z, 0) for a section, at (x, y, z) otherwise. Only the ENTITIES
// section.
std::string ProfileDxfText(const vexa_profile::Product &product, bool section);
