// One tile's textured mesh made ready for the model files: its finest level
// and its texture atlas (see model_tile.h).
#include "export/model/model_tile.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace varelto::dem {
namespace {

// tex_build_atlas loads each limit once at its start and raises anything below 1 to 1, so a change
// made during a build does not affect that atlas.
std::atomic<int> g_atlas_width{kAtlasWidth};
std::atomic<int> g_atlas_height{kAtlasMaxHeight};

// A material decoded as 8-bit RGB; empty when it does not decode.
struct Decoded {
    Mat image{};
    // This object owns the malloc'ed pixels. After a failed decode the pointer is still null,
    // which free accepts.
    ~Decoded() { std::free(image.data); }
};

// Takes only 8-bit images with one, three or four channels. On false, d is left as it was.
bool decode(const vexa_mat_t &m, Decoded &d)
{
    int w = 0, h = 0, channels = 0, bytes = 0;
    uint8_t *px = nullptr;
    if (!m.image || m.image_size <= 0 ||
        !vexa_load_tex_format(m.image, m.image_size, m.image_kind, &w, &h, &channels, &bytes, &px))
        return false;
    // The pixels do not belong to d yet, so each failing return from here on has to free them
    // itself.
    if (bytes != 1 || (channels != 1 && channels != 3 && channels != 4) || w < 1 || h < 1) {
        std::free(px);
        return false;
    }
    if (channels != 3) {  // grey or RGBA to RGB
        auto *rgb = static_cast<uint8_t *>(std::malloc(size_t(w) * h * 3));
        if (!rgb) {
            std::free(px);
            return false;
        }
        // Grey repeats its one sample three times; RGBA loses its fourth byte. Pixel 2 of an RGBA
        // image is read from bytes 8 to 10 and written to bytes 6 to 8.
        for (size_t i = 0; i < size_t(w) * h; ++i)
            for (int k = 0; k < 3; ++k) rgb[3 * i + k] = px[i * channels + (channels == 1 ? 0 : k)];
        std::free(px);
        px = rgb;
    }
    d.image = Mat{w, h, 3, 1, w * h * 3, w * h * 3, px};
    return true;
}

}  // namespace

void set_atlas_size(int width, int max_height)
{
    g_atlas_width = width;
    g_atlas_height = max_height;
}

std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    // "out/a.obj" gives "out", "/a.obj" gives "/" and a bare "a.obj" gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string strip_extension(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    // A dot in a folder name, as in "v1.2/model", or one that starts the file name, as in
    // "out/.obj", is not an extension, so the path comes back unchanged.
    if (dot == std::string::npos || dot <= name) return path;
    return path.substr(0, dot);
}

int tex_lowest_level(const tile_t &tile)
{
    int lowest = -1;
    for (int i = 0; i < tile.ntextri && tile.textri; ++i) {
        const int l = tile.textri[i].level;
        // Negative levels are skipped, and a negative lowest means none found yet: levels 2, -1, 1
        // give 1.
        if (l >= 0 && (lowest < 0 || l < lowest)) lowest = l;
    }
    return lowest;
}

// Works in place in three stages: mark the ids in use, turn the marks into new ids, then move the
// entries down. The arrays keep their allocation and only the counts shrink.
void tex_keep_finest_level(tile_t *tile, int level)
{
    if (!tile) return;
    const int nv = tile->texvert ? tile->ntexvert : 0, nt = tile->tex ? tile->ntex : 0, nm = tile->mat ? tile->nmat : 0;
    // Indexed by 1-based id, hence the extra slot; slot 0 stays 0. Each map holds marks at first
    // and new ids after renumber.
    std::vector<int> vmap(size_t(std::max(nv, 0)) + 1, 0), tmap(size_t(std::max(nt, 0)) + 1, 0),
        mmap(size_t(std::max(nm, 0)) + 1, 0);
    auto valid = [](int id, int n) { return id >= 1 && id <= n; };
    // The triangles kept, in order; the ids they use marked.
    int kept = 0;
    for (int i = 0; i < tile->ntextri && tile->textri; ++i) {
        const vexa_textri_t &r = tile->textri[i];
        if (r.level < 0 || r.level > level) continue;
        // A bad vertex id drops the whole triangle. Bad texture coordinate or material ids do not;
        // they become 0 in the last loop.
        if (!valid(r.va, nv) || !valid(r.vb, nv) || !valid(r.vc, nv)) continue;
        // kept never passes i, so this cannot overwrite a triangle that is still to be read.
        tile->textri[kept++] = r;
        for (int v : {r.va, r.vb, r.vc}) vmap[size_t(v)] = 1;
        for (int t : {r.ta, r.tb, r.tc})
            if (valid(t, nt)) {
                tmap[size_t(t)] = 1;
                const int m = tile->tex[t - 1].material;
                if (valid(m, nm)) mmap[size_t(m)] = 1;
            }
        if (valid(r.material, nm)) mmap[size_t(r.material)] = 1;
    }
    tile->ntextri = kept;
    // With no triangle left, the vertices, texture coordinates and materials stay as they were, so
    // callers must test ntextri first.
    if (kept == 0) return;
    // New ids in the old order.
    auto renumber = [](std::vector<int> &map) {
        int next = 0;
        // Marks 1, 0, 1 for ids 1 to 3 become 1, 0, 2.
        for (size_t i = 1; i < map.size(); ++i) map[i] = map[i] ? ++next : 0;
        return next;
    };
    const int nv2 = renumber(vmap), nt2 = renumber(tmap), nm2 = renumber(mmap);
    // A new id is never above the old one, so going upwards overwrites only entries that were
    // already moved or dropped.
    for (int i = 0; i < nv; ++i)
        if (vmap[size_t(i) + 1]) {
            tile->texvert[vmap[size_t(i) + 1] - 1] = tile->texvert[i];
            tile->texvert[vmap[size_t(i) + 1] - 1].id = vmap[size_t(i) + 1];
        }
    // Needs mmap already renumbered, since each coordinate's material id is translated while it
    // moves.
    for (int i = 0; i < nt; ++i)
        if (tmap[size_t(i) + 1]) {
            vexa_tex_t t = tile->tex[i];
            t.id = tmap[size_t(i) + 1];
            t.material = valid(t.material, nm) ? mmap[size_t(t.material)] : 0;
            tile->tex[t.id - 1] = t;
        }
    for (int i = 0; i < nm; ++i) {
        if (!mmap[size_t(i) + 1]) {
            // Freed now because a later material may be moved into this slot, and the pointer
            // would then be lost.
            safe_free(tile->mat[i].image);
            tile->mat[i].image = nullptr;
            continue;
        }
        vexa_mat_t m = tile->mat[i];
        m.id = mmap[size_t(i) + 1];
        // This copies the image pointer too, so slots past the new count may repeat a pointer held
        // lower down; only entries within nmat count.
        tile->mat[m.id - 1] = m;
    }
    // The ids in the triangles are still the old ones here, so they are checked against the old
    // counts nt and nm.
    for (int i = 0; i < kept; ++i) {
        vexa_textri_t &r = tile->textri[i];
        r.va = vmap[size_t(r.va)], r.vb = vmap[size_t(r.vb)], r.vc = vmap[size_t(r.vc)];
        for (int *t : {&r.ta, &r.tb, &r.tc}) *t = valid(*t, nt) ? tmap[size_t(*t)] : 0;
        r.material = valid(r.material, nm) ? mmap[size_t(r.material)] : 0;
        r.id = i + 1;
    }
    tile->ntexvert = nv2;
    tile->ntex = nt2;
    tile->nmat = nm2;
}

bool tex_build_atlas(const tile_t &tile, std::vector<float> &placement, Mat *atlas)
{
    const int n = tile.mat ? tile.nmat : 0;
    if (n < 1 || !atlas) return false;
    const int W = std::max(1, g_atlas_width.load()), Hmax = std::max(1, g_atlas_height.load());
    // Sizes, from the decoded images (a material that does not decode keeps
    // no rectangle and its coordinates point at black).
    std::vector<int> w(size_t(n), 0), h(size_t(n), 0);
    // Each image is decoded here for its size and again when drawn, so only one decoded image is
    // held at a time.
    for (int i = 0; i < n; ++i) {
        Decoded d;
        if (decode(tile.mat[i], d)) w[size_t(i)] = d.image.width, h[size_t(i)] = d.image.height;
    }
    // Pack; when some do not fit, halve every material and try again.
    std::vector<int> rec;
    int shift = 0, placed = 0, wanted = 0;
    for (; shift < 31; ++shift) {
        rec.clear();
        wanted = 0;
        for (int i = 0; i < n; ++i) {
            if (!w[size_t(i)]) continue;
            // Rounds up so that no side shrinks to 0: at shift 1 a side of 5 becomes 3, and a side
            // of 1 stays 1.
            const int sw = std::max(1, (w[size_t(i)] + (1 << shift) - 1) >> shift);
            const int sh = std::max(1, (h[size_t(i)] + (1 << shift) - 1) >> shift);
            // Five ints per record: x, y, width, height and material index. The index travels with
            // the record, so the drawing loop need not rely on record order.
            rec.insert(rec.end(), {0, 0, sw, sh, i});
            ++wanted;
        }
        // When no material decodes, both counts are 0, the loop ends at once and the result is a
        // black image one row high.
        placed = wanted ? pack_texture(wanted, rec.data(), W, Hmax) : 0;
        if (placed == wanted) break;
    }
    if (placed != wanted) return false;
    // The image is cut to the lowest edge in use: rectangles at y 0, height 512, and y 512, height
    // 256, give 768.
    int H = 1;
    for (int k = 0; k < placed; ++k) H = std::max(H, rec[size_t(5 * k + 1)] + rec[size_t(5 * k + 3)]);
    std::printf("nmat=%d,ntex=%d,texh=%d\n", n, placed, H);
    if (!vexa_reset_image(atlas, W, H, 3, 1)) return false;
    std::memset(atlas->data, 0, size_t(atlas->size));
    // Four floats per material, zeros for one that does not decode. A filled vector is how
    // vexa_export_tin_obj later knows that the tile has an atlas.
    placement.assign(size_t(n) * 4, 0.0f);
    for (int k = 0; k < placed; ++k) {
        const int *r = &rec[size_t(5 * k)];
        const int i = r[4];
        Decoded d;
        if (decode(tile.mat[i], d)) vexa_image_draw_image(atlas, r[0], r[1], r[2], r[3], &d.image);
        float *p = &placement[size_t(4 * i)];
        p[0] = float(r[0]) / float(W);
        // Divides by the trimmed H rather than the limit, so the fractions match the image that is
        // saved.
        p[1] = float(r[1]) / float(H);
        p[2] = float(r[2]) / float(W);
        p[3] = float(r[3]) / float(H);
    }
    return true;
}

}  // namespace varelto::dem
