/*
 * Checks finished atlas pages against the scene they were made from and stops at the first fault,
 * with one line on stderr. Pages are taken in order: size against pixel count, then coordinates,
 * then faces with their corner indices. A per-face mark shared by the pages catches duplicates,
 * and what stays unmarked after the last page is reported as missing.
 */
#include <cmath>
#include <cstdio>

#include "mesh/texture_atlas/texture_atlas.h"

namespace varelto::mvs {

bool validate_texture_atlases(const TextureScene &scene, const std::vector<TextureAtlas> &atlases)
{
    const size_t F = scene.faces.size();
    std::vector<uint8_t> covered(F, 0);
    size_t covered_count = 0;
    for (size_t p = 0; p < atlases.size(); ++p) {
        const TextureAtlas &a = atlases[p];
        // The sides must be positive before they are cast to size_t, where a negative side would
        // turn huge. A 4 x 4 page needs 4 * 4 * 3 = 48 bytes.
        if (a.width <= 0 || a.height <= 0 ||
            a.pixels.size() != static_cast<size_t>(a.width) * static_cast<size_t>(a.height) * 3) {
            std::fprintf(stderr, "[Tessio atlas validate] invalid page=%zu size=%dx%d rgb=%zu\n", p, a.width, a.height,
                         a.pixels.size());
            return false;
        }
        for (size_t i = 0; i < a.texcoords.size(); ++i) {
            const float u = a.texcoords[i][0], v = a.texcoords[i][1];
            // NaN compares false with everything, so the range tests alone would let it through.
            if (!std::isfinite(u) || !std::isfinite(v) || u < 0 || u > 1 || v < 0 || v > 1) {
                std::fprintf(stderr, "[Tessio atlas validate] invalid uv page=%zu index=%zu uv=(%.9g,%.9g)\n", p, i,
                             static_cast<double>(u), static_cast<double>(v));
                return false;
            }
        }
        for (const AtlasFace &f : a.faces) {
            // This must come before the lookup in `covered`, which the face number indexes.
            if (f.face < 0 || static_cast<size_t>(f.face) >= F) {
                std::fprintf(stderr, "[Tessio atlas validate] invalid face page=%zu source=%d count=%zu\n", p, f.face,
                             F);
                return false;
            }
            if (covered[static_cast<size_t>(f.face)]) {
                std::fprintf(stderr, "[Tessio atlas validate] duplicate face page=%zu source=%d\n", p, f.face);
                return false;
            }
            covered[static_cast<size_t>(f.face)] = 1;
            ++covered_count;
            for (int c = 0; c < 3; ++c)
                if (f.corner[c] < 0 || static_cast<size_t>(f.corner[c]) >= a.texcoords.size()) {
                    std::fprintf(stderr,
                                 "[Tessio atlas validate] invalid texcoord page=%zu source=%d corner=%d index=%d "
                                 "count=%zu\n",
                                 p, f.face, c, f.corner[c], a.texcoords.size());
                    return false;
                }
        }
    }
    // With 5 faces and 0, 2 and 4 covered, this stops at face 1 and prints covered=3; face 3 goes
    // unnamed.
    for (size_t f = 0; f < F; ++f)
        if (!covered[f]) {
            std::fprintf(stderr, "[Tessio atlas validate] missing face=%zu covered=%zu total=%zu pages=%zu\n", f,
                         covered_count, F, atlases.size());
            return false;
        }
    return true;
}

}  // namespace varelto::mvs
