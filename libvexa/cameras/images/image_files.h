// Loading an image file by its extension, as vexa_load_image does, for the
// engine's own readers that need more than the flat call gives.
#pragma once

#include "mat_record.h"

namespace varelto::images {

// vexa_load_image's decoding; with keep_16bit_png a 16-bit PNG is read into
// 2-byte samples in the records' order (low byte first) where the flat call
// refuses it, as a 16-bit TIFF is read.
int load_image_file(Mat *image, const char *path, bool keep_16bit_png);

}  // namespace varelto::images
