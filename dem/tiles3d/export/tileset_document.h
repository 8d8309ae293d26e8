// The tileset document of the 3D Tiles export: the converter's root tile
// text with the root frame, under the tileset header.
#pragma once

#include <cstddef>
#include <string>

namespace varelto::tiles3d {

// Parses exactly length bytes of text as the root tile object, adds
// "transform" (the east-north-up frame at lon, lat, h, column by column),
// and writes {"asset", "geometricError" (the root's, else 1000), "root"}
// indented by two spaces to file (replaced). 1 when the file was written
// completely; 0 when it could not be opened or written, and 0 with the line
// "3D Tiles export failed to build tileset.json: <reason>" on the standard
// error stream when the text is not valid JSON or building the document
// fails (nothing written then).
int write_tileset_document(const char *text, std::size_t length, double lon, double lat, double h,
                           const std::string &file);

}  // namespace varelto::tiles3d
