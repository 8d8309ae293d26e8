// Exposure compensation between the single orthos: overlap statistics on
// copies reduced to at most 1024 pixels a side, one gain per photo from the
// image library's compensator, and every single ortho's pixels rewritten.

#include "ortho/gain/ortho_gain.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <omp.h>

#include "ortho/dom_store/stored_blobs.h"
#include "ortho/mosaic/kept_orthos.h"
#include "ortho/mosaic/ortho_readers.h"

namespace varelto::dem {

int sdom_reduction_factor(const vexa_t *ctx, int limit)
{
    int w = 0, h = 0;
    if (ctx && ctx->pht)
        for (int i = 0; i < ctx->npht; ++i) {
            w = std::max(w, ctx->pht[i].width);
            h = std::max(h, ctx->pht[i].height);
        }
    int f = 1;
    while (w > limit || h > limit) {
        w /= 2;
        h /= 2;
        f *= 2;
    }
    return f;
}

namespace {

// Keeps the pixels whose frame column and row are multiples of f; (px, py)
// is the image's corner in that frame.
template <class Record>
void decimate(Record *m, int depth, int f, int px, int py)
{
    if (!m || f < 2 || !m->data) return;
    // The first kept column and row: the distance from the corner to the
    // next multiple of f (floor division, so negative corners keep the same
    // grid as positive ones).
    const int d = floor_div(px + f - 1, f) * f - px;
    const int e = floor_div(py + f - 1, f) * f - py;
    const int w = std::max(0, (m->width - d) / f), h = std::max(0, (m->height - e) / f);
    const size_t pixel = static_cast<size_t>(m->channels) * depth;
    auto *out = static_cast<uint8_t *>(std::calloc(std::max<size_t>(1, static_cast<size_t>(w) * h * pixel), 1));
    if (!out) return;
    if (depth == 1 || depth == 2)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                std::memcpy(out + (static_cast<size_t>(y) * w + x) * pixel,
                            reinterpret_cast<const uint8_t *>(m->data) +
                                (static_cast<size_t>(e + y * f) * m->width + d + x * f) * pixel,
                            pixel);
    std::free(m->data);
    m->data = reinterpret_cast<decltype(m->data)>(out);
    m->width = w;
    m->height = h;
}

// A reduced single ortho: its own copy, or the kept ortho itself when no
// reduction is needed (borrowed, never freed here).
struct Loaded {
    Mat image{};
    Matb mask{};
    bool owned = true;
    ~Loaded()
    {
        if (!owned) return;
        std::free(image.data);
        std::free(mask.data);
    }
};

// Single ortho k (pixels and mask), from `kept` when held there, else read
// from the store, reduced by f.
void load_reduced(vexa_t *ctx, dom_t *dom, int k, int f, ImgPoint corner, sqlite3 **connections, KeptOrthos *kept,
                  Loaded &out)
{
    single_dom_t &s = dom->sdom[k];
    const Mat *held = kept ? kept->pixels(k) : nullptr;
    if (held && f < 2) {
        out.image = *held;
        out.mask = *kept->mask(k);
        out.owned = false;
        return;
    }
    if (!alloc_image(out.image, s.nx, s.ny, s.channels, s.type) || !alloc_mask(out.mask, s.nx, s.ny)) return;
    if (held && held->size == out.image.size && kept->mask(k)->width == s.nx && kept->mask(k)->height == s.ny) {
        std::memcpy(out.image.data, held->data, static_cast<size_t>(held->size));
        std::memcpy(out.mask.data, kept->mask(k)->data, static_cast<size_t>(s.nx) * s.ny);
    } else {
        read_single_ortho(ctx, dom, k, out.image.data, out.mask.data, connections);
    }
    sdom_decimate_image(&out.image, f, corner.x, corner.y);
    sdom_decimate_mask(&out.mask, f, corner.x, corner.y);
}

// The bytes a cache entry holds of its own.
size_t loaded_bytes(const Loaded &l)
{
    if (!l.owned) return 0;
    return size_t(std::max(l.image.size, 0)) + size_t(std::max(l.mask.width, 0)) * size_t(std::max(l.mask.height, 0));
}

// The reduced single orthos that the pairs of the statistics read: every
// photo is paired with each of its overlapping neighbours, so without it a
// single ortho is read and reduced once per neighbour. Holds the most
// recently used ones up to a byte budget; a reader keeps its copy alive
// while it uses it, also after it left the cache.
class ReducedOrthoCache {
public:
    explicit ReducedOrthoCache(size_t budget, KeptOrthos *kept = nullptr) : budget_(budget), kept_(kept) {}

    std::shared_ptr<const Loaded> get(vexa_t *ctx, dom_t *dom, int k, int f, ImgPoint corner, sqlite3 **connections)
    {
        const auto found = entries_.find(k);
        if (found != entries_.end()) {
            order_.splice(order_.begin(), order_, found->second.second);
            return found->second.first;
        }
        auto loaded = std::make_shared<Loaded>();
        load_reduced(ctx, dom, k, f, corner, connections, kept_, *loaded);
        const size_t bytes = loaded_bytes(*loaded);
        if (bytes > budget_) return loaded;
        while (!order_.empty() && held_ + bytes > budget_) {
            const auto last = entries_.find(order_.back());
            held_ -= loaded_bytes(*last->second.first);
            entries_.erase(last);
            order_.pop_back();
        }
        order_.push_front(k);
        entries_.emplace(k, std::make_pair(loaded, order_.begin()));
        held_ += bytes;
        return loaded;
    }

    // Reads the reduced single orthos with content ahead, on all threads
    // (one connection each), as many as the budget holds, in index order.
    void prefetch(vexa_t *ctx, dom_t *dom, int f, sqlite3 **connections)
    {
        if (!connections && !(kept_ && kept_->holds_all(*dom))) return;
        std::vector<int> ks;
        size_t guess = 0;
        for (int k = 0; k < dom->nsdom; ++k) {
            const single_dom_t &s = dom->sdom[k];
            if (int64_t{s.nx} * s.ny == 0 || entries_.count(k)) continue;
            // The reduced size, from above.
            const size_t w = static_cast<size_t>(s.nx / f + 1), h = static_cast<size_t>(s.ny / f + 1);
            const bool borrowed = f < 2 && kept_ && kept_->pixels(k);
            const size_t bytes =
                borrowed ? 0 : w * h * (static_cast<size_t>(std::max(s.channels, 1)) * std::max(s.type, 1) + 1);
            if (held_ + guess + bytes > budget_) break;
            guess += bytes;
            ks.push_back(k);
        }
        const int n = static_cast<int>(ks.size());
        std::vector<std::shared_ptr<Loaded>> loaded(ks.size());
#pragma omp parallel for schedule(dynamic)
        for (int i = 0; i < n; ++i) {
            const single_dom_t &s = dom->sdom[ks[i]];
            loaded[i] = std::make_shared<Loaded>();
            load_reduced(ctx, dom, ks[i], f, ortho_corner(s, dom->x0, dom->y0, dom->cell), connections, kept_,
                         *loaded[i]);
        }
        for (int i = 0; i < n; ++i) {
            order_.push_back(ks[i]);
            entries_.emplace(ks[i], std::make_pair(std::shared_ptr<const Loaded>(loaded[i]), std::prev(order_.end())));
            held_ += loaded_bytes(*loaded[i]);
        }
    }

    // Single ortho k when the cache holds it, leaving the order of use as it
    // is: for readers on several threads while nothing is added.
    const Loaded *held(int k) const
    {
        const auto found = entries_.find(k);
        return found == entries_.end() ? nullptr : found->second.first.get();
    }

private:
    size_t budget_, held_ = 0;
    KeptOrthos *kept_;
    std::list<int> order_;  // most recently used first
    std::unordered_map<int, std::pair<std::shared_ptr<const Loaded>, std::list<int>::iterator>> entries_;
};

// The statistics of photo i with itself and every later photo whose single
// ortho overlaps its own; `reduced(k, corner)` gives single ortho k reduced
// by f (a pointer or a shared pointer to it). Each pair sets only its own
// entries of `gc`, so the photos' steps may run at the same time.
template <class Reduced>
void gather_steps(dom_t *dom, int i, GainCompensator *gc, int f, Reduced &&reduced)
{
    const single_dom_t &si = dom->sdom[i];
    if (int64_t{si.nx} * si.ny == 0) return;
    const ImgPoint bi = ortho_corner(si, dom->x0, dom->y0, dom->cell);
    const auto a = reduced(i, bi);
    const ImgPoint ai{floor_div(bi.x + f - 1, f), floor_div(bi.y + f - 1, f)};
    for (int j = i; j < dom->nsdom; ++j) {
        const single_dom_t &sj = dom->sdom[j];
        if (int64_t{sj.nx} * sj.ny == 0) continue;
        const ImgPoint bj = ortho_corner(sj, dom->x0, dom->y0, dom->cell);
        if (bj.x + sj.nx < bi.x || bj.y + sj.ny < bi.y || bi.x + si.nx < bj.x || bi.y + si.ny < bj.y) continue;
        if (j == i) {
            gain_compensator_init_step(gc, i, j, ai, &a->image, &a->mask, ai, &a->image, &a->mask);
            continue;
        }
        const auto b = reduced(j, bj);
        const ImgPoint aj{floor_div(bj.x + f - 1, f), floor_div(bj.y + f - 1, f)};
        gain_compensator_init_step(gc, i, j, ai, &a->image, &a->mask, aj, &b->image, &b->mask);
    }
}

// The statistics of photo i; reduced single orthos come from `cache`, or
// are read for the step alone without one.
void gain_step(vexa_t *ctx, dom_t *dom, int i, GainCompensator *gc, int f, sqlite3 **connections,
               ReducedOrthoCache *cache)
{
    if (!ctx || !dom || !gc || i < 0 || i >= dom->nsdom || f < 1) return;
    ReducedOrthoCache single_step(0);
    ReducedOrthoCache &reduced = cache ? *cache : single_step;
    gather_steps(dom, i, gc, f,
                 [&](int k, ImgPoint corner) { return reduced.get(ctx, dom, k, f, corner, connections); });
}

}  // namespace

void gain_comp_sdom(vexa_t *ctx, dom_t *dom, size_t cache_bytes, KeptOrthos *kept)
{
    if (!ctx || !dom || dom->nsdom < 1) return;
    const int f = sdom_reduction_factor(ctx);
    if (vexa_prog_cancelled(ctx)) return;
    GainCompensator gc{};
    if (!gain_compensator_init_start(&gc, dom->nsdom)) return;
    vexa_begin_prog(ctx, 2 * dom->nsdom, "Exposure compensation...");
    // Every ortho in memory: no pass reads the store.
    const bool all_kept = kept && kept->holds_all(*dom);
    {
        SingleOrthoReaders readers(ctx, !all_kept);
        ReducedOrthoCache cache(cache_bytes, kept);
        cache.prefetch(ctx, dom, f, readers.connections());
        bool every_held = true;
        for (int k = 0; k < dom->nsdom && every_held; ++k)
            every_held = int64_t{dom->sdom[k].nx} * dom->sdom[k].ny == 0 || cache.held(k);
        if (every_held) {
            // Nothing more to read: the photos' statistics on all threads.
#pragma omp parallel for schedule(dynamic)
            for (int i = 0; i < dom->nsdom; ++i)
                if (!vexa_prog_cancelled(ctx)) gather_steps(dom, i, &gc, f, [&](int k, ImgPoint) { return cache.held(k); });
            for (int i = 0; i < dom->nsdom; ++i) vexa_step_prog(ctx, nullptr);
        } else {
            for (int i = 0; i < dom->nsdom; ++i) {
                gain_step(ctx, dom, i, &gc, f, readers.connections(), &cache);
                vexa_step_prog(ctx, nullptr);
                if (vexa_prog_cancelled(ctx)) break;
            }
        }
    }
    if (vexa_prog_cancelled(ctx)) {
        gain_compensator_free(&gc);
        vexa_end_prog(ctx);
        return;
    }
    gain_compensator_init_end(&gc);
    vexa_begin_export_single_dom(ctx);
    {
        // Read (unless kept), corrected and packed a batch at a time on all
        // threads, stored one after the other in index order; a kept ortho
        // is corrected in place.
        SingleOrthoReaders readers(ctx, !all_kept);
        sqlite3 **connections = readers.connections();
        const bool parallel = connections || all_kept;
        const int batch = parallel ? std::max(1, omp_get_max_threads()) : 1;
        std::vector<Mat> images(static_cast<size_t>(batch));
        std::vector<int> read(static_cast<size_t>(batch));
        // Each corrected ortho is packed on its thread; the writes follow
        // in index order.
        std::vector<void *> packed(static_cast<size_t>(batch), nullptr);
        std::vector<int> packed_cap(static_cast<size_t>(batch), 0), packed_len(static_cast<size_t>(batch), 0);
        bool cancelled = false;
        for (int j0 = 0; j0 < dom->nsdom && !cancelled; j0 += batch) {
            const int n = std::min(batch, dom->nsdom - j0);
#pragma omp parallel for schedule(dynamic) if (parallel)
            for (int i = 0; i < n; ++i) {
                const int j = j0 + i;
                single_dom_t &s = dom->sdom[j];
                Mat *image = kept ? kept->pixels(j) : nullptr;
                read[i] = image != nullptr;
                if (!image) {
                    read[i] = int64_t{s.nx} * s.ny > 0 && alloc_image(images[i], s.nx, s.ny, s.channels, s.type) &&
                              read_single_ortho(ctx, dom, j, images[i].data, nullptr, connections) == 1;
                    image = &images[i];
                }
                packed_len[i] = 0;
                if (!read[i]) continue;
                gain_compensator_apply(&gc, j, image);
                packed_len[i] = vexa_lz4_compress(image->data, image->size, &packed[i], &packed_cap[i]);
            }
            for (int i = 0; i < n; ++i) {
                const int j = j0 + i;
                single_dom_t &s = dom->sdom[j];
                if (read[i] && packed_len[i] > 0 && kept && kept->unstored(j)) {
                    // Its first and only row, corrected.
                    const std::vector<unsigned char> &mask = kept->packed_mask(j);
                    if (export_single_ortho_packed(ctx, &s, packed[i], packed_len[i], mask.data(),
                                                   static_cast<int>(mask.size()))) {
                        kept->mark_stored(j);
                    } else {
                        std::fprintf(stderr, "photo %d: its ortho could not be stored\n", s.id);
                        s.nx = s.ny = 0;
                    }
                } else if (read[i] && packed_len[i] > 0) {
                    update_single_ortho_packed(ctx, &s, packed[i], packed_len[i]);
                }
                vexa_step_prog(ctx, nullptr);
                if (vexa_prog_cancelled(ctx)) {
                    cancelled = true;
                    break;
                }
            }
        }
        for (Mat &m : images) std::free(m.data);
        for (void *p : packed) safe_free(p);
    }
    gain_compensator_free(&gc);
    vexa_end_export_single_dom(ctx);
    vexa_end_prog(ctx);
}

}  // namespace varelto::dem

using namespace varelto::dem;

extern "C" {

void sdom_decimate_image(Mat *image, int f, int px, int py)
{
    if (!image || f < 2) return;
    decimate(image, image->depth, f, px, py);
    image->size = image->width * image->height * image->channels * image->depth;
    image->capacity = std::max(image->size, 1);
}

void sdom_decimate_mask(Matb *mask, int f, int px, int py)
{
    decimate(mask, 1, f, px, py);
}

void gain_step_sdom(vexa_t *ctx, dom_t *dom, int i, GainCompensator *gc, int f, sqlite3 **connections)
{
    gain_step(ctx, dom, i, gc, f, connections, nullptr);
}

void vexa_gain_comp_sdom(vexa_t *ctx, dom_t *dom)
{
    gain_comp_sdom(ctx, dom, kReducedOrthoCacheBytes);
}

}  // extern "C"
