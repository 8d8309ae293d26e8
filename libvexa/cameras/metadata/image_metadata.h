// Internal pieces of the image-metadata reader, shared with its tests. The
// Exiv2 headers stay here and out of vexa.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "vexa/cameras.h"

namespace varelto::metadata {

// Files up to this size are read whole; of larger JPEGs only the segments
// before the image data.
inline constexpr size_t kHeadBytes = 524288;

// The offset of the JPEG start-of-scan marker found by walking the segment
// markers of `bytes` from offset 2, or 0 when the walk ends without it (not
// a JPEG, a marker outside the bytes, or a broken segment chain).
size_t jpeg_scan_offset(const uint8_t *bytes, size_t size);

// The bytes that go to the metadata parser: the whole file, or for a JPEG
// larger than kHeadBytes whose start of scan lies within its first kHeadBytes
// bytes, only the bytes before it. False when the file cannot be read.
bool read_metadata_bytes(const char *path, std::vector<uint8_t> &bytes);

// Copies text into a fixed field, cut to its size less one.
void copy_text(char *field, size_t size, const std::string &text);

// Applies the XMP positions, attitudes and camera fields to the record.
void apply_xmp(const Exiv2::XmpData &xmp, exif_t &record);

// Installs the process-wide Exiv2 set-up once (XMP toolkit, log filter).
void init_exiv2_once();

}  // namespace varelto::metadata
