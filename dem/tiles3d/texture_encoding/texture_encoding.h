// The image of one tile texture as the bytes of an embedded glTF image: JPEG,
// or KTX2 (Basis Universal ETC1S) when the converter's KTX2 option is on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace osg {
class Image;
class Texture;
}

namespace varelto::tiles3d {

// Encodes image 0 of the texture into out and names its MIME type
// ("image/ktx2" or "image/jpeg"). RGB, RGBA and BGRA images of unsigned
// bytes are converted; a texture without an image, another pixel format or a
// failed KTX2 encoding gives a JPEG (a 256 x 256 white one when there are no
// pixels). Always true.
bool encode_texture(const osg::Texture *texture, std::vector<uint8_t> &out, std::string &mime_type, bool ktx2);

// The image's pixels as packed rows of unsigned bytes: RGBA (4 x width bytes
// a row, alpha 255 for RGB) for the KTX2 encoder, RGB (3 x width) for the
// JPEG writer. Empty for no image, an empty image or a pixel format other
// than GL_RGB, GL_RGBA and GL_BGRA. Rows are read at the image's row step.
std::vector<uint8_t> ktx2_source_pixels(const osg::Image *image);
std::vector<uint8_t> jpeg_source_pixels(const osg::Image *image);

// Encodes packed RGBA rows (4 x width bytes each) as a KTX2 file: ETC1S,
// quality 128, mipmaps with wrap addressing, linear colour space, no Y flip,
// no Zstandard supercompression. The encoder is the program named by the
// environment variable BASISU_EXECUTABLE ("basisu" on the search path when
// unset), run without a shell on files in a private temporary folder. False
// for no pixels, a width or height below 1, or a failed run.
bool encode_ktx2(const std::vector<uint8_t> &rgba, int width, int height, std::vector<uint8_t> &out);

}  // namespace varelto::tiles3d
