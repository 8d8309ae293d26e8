// The glTF library as every source of the converter includes it: images are
// neither decoded nor encoded by it (the converter embeds encoded bytes), so
// its own image codecs stay out. Include only from sources.
#pragma once

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>
