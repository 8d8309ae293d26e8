// Colour harmonising of an oriented block: one gain and bias per photo and
// band, solved by least squares so that the brightness quantiles of
// overlapping photos agree. Images are read ahead by two loaders (left photos
// and the right photos of the current left photo).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "colour_harmonise.h"
#include "mathlib/vexamath.h"
#include "vexa/store.h"
#include "vexa/cameras.h"
#include "vexa/runtime.h"

namespace varelto::harmonise {

// Evens out brightness between overlapping photos by comparing their histograms rather than
// matched pixels. vexa_harmonize_color numbers the oriented photos, selects pairs and walks them
// while two loaders deliver RGB buffers through load_rgb; count_band reduces these to one
// PairRecord per pair and band. Once the loaders have ended, anchors picks the reference photos
// and solve_band turns the quantiles of each band into gains and biases, which go into the photo
// records. Requests are queued and collected by position in the id lists, so both sides must split
// the pairs into the same runs.
void count_band(const uint8_t *rgb, int64_t pixels, int band, Histogram &hist)
{
    for (int64_t k = 0; k < pixels; ++k) {
        const int bin = rgb[k * 3 + band] * 256 / 255;
        if (bin < 256) ++hist[bin];
    }
}

bool quantiles(const Histogram &hist, int out[10])
{
    int64_t total = 0;
    for (int32_t c : hist) total += c;
    if (total <= 0) return false;
    float cum[256];
    float run = 0.0f;
    for (int k = 0; k < 256; ++k) {
        // Shares of the total instead of raw counts make photos of different pixel counts
        // comparable.
        run += static_cast<float>(hist[k]) / static_cast<float>(total);
        cum[k] = run;
    }
    for (int level = 0; level < 10; ++level) {
        const float l = 0.05f + 0.1f * level;
        int lo = 0, hi = 255, mid = 0;
        // When the search ends, lo is the first bin whose cumulative share exceeds l, and mid, the
        // last bin probed, is that bin or the one before it. With all samples in bin 100 the
        // result is 100; with all in bin 99 it is 98.
        while (lo <= hi) {
            mid = (lo + hi) / 2;
            if (cum[mid] > l)
                hi = mid - 1;
            else
                lo = mid + 1;
        }
        out[level] = mid;
    }
    return true;
}

std::vector<int> anchors(int e, const std::vector<std::pair<int, int>> &pairs)
{
    std::vector<std::vector<int>> partners(e);
    for (const auto &[a, b] : pairs) {
        // Both indices are used as subscripts below, so a pair outside 0..e-1 has to be dropped
        // here.
        if (a < 0 || b < 0 || a >= e || b >= e) continue;
        partners[a].push_back(b);
        partners[b].push_back(a);
    }
    std::vector<char> marked(e, 0);
    std::vector<int> out;
    for (int i = 0; i < e; ++i) {
        if (marked[i]) continue;
        out.push_back(i);
        marked[i] = 1;
        // Marking stops at direct partners, so every participant ends up an anchor or directly
        // linked to one, and no two anchors are linked to each other. In the chain 0-1-2-3, anchor
        // 0 marks 1, then 2 becomes an anchor and marks 3.
        for (int p : partners[i]) marked[p] = 1;
    }
    return out;
}

std::vector<double> solve_band(int e, const std::vector<PairRecord> &records, const std::vector<int> &anchor_list)
{
    const int n = 2 * e;
    std::vector<double> x(n);
    // The identity is prepared first because each early return below hands it back unchanged.
    for (int i = 0; i < e; ++i) x[2 * i] = 1.0, x[2 * i + 1] = 0.0;
    if (records.empty() || e < 1) return x;

    // N holds one triangle of the symmetric n by n matrix, hence n(n + 1) / 2 elements.
    std::vector<double> N(size_t(n) * (n + 1) / 2, 0.0), U(n, 0.0), row(n, 0.0), work(size_t(n) * (n + 1));
    bool any = false;
    for (const PairRecord &r : records) {
        int ql[10], qr[10];
        // Pairs whose images were not measured (cancel, unreadable image)
        // or hold no counted sample add nothing.
        if (r.left == r.right || !quantiles(r.hl, ql) || !quantiles(r.hr, qr)) continue;
        for (int k = 0; k < 10; ++k) {
            // One equation per level: gain_l * ql + bias_l - gain_r * qr - bias_r = 0. If the left
            // quantiles are 100 and 120, the right ones 110 and 130, and the left photo is held at
            // gain 1 and bias 0, the right photo gets gain 1 and bias -10.
            row[2 * r.left] = ql[k];
            row[2 * r.left + 1] = 1.0;
            row[2 * r.right] = -qr[k];
            row[2 * r.right + 1] = -1.0;
            nrml(row.data(), n, 0.0, N.data(), U.data());
            // Only the four entries just set are cleared, which keeps row all zero for the next
            // pair without touching all n elements.
            row[2 * r.left] = row[2 * r.left + 1] = row[2 * r.right] = row[2 * r.right + 1] = 0.0;
        }
        any = true;
    }
    if (!any) return x;
    // The pair equations alone are satisfied by all gains and biases being zero, so the anchors
    // must be held at gain 1 and bias 0. The weight grows with the number of records so that many
    // pairs cannot outvote them: 50 records give 50000.
    const double weight = 1000.0 * double(records.size());
    for (int a : anchor_list) {
        row[2 * a] = 1.0;
        pnrml(row.data(), n, 1.0, N.data(), U.data(), weight);
        row[2 * a] = 0.0;
        row[2 * a + 1] = 1.0;
        pnrml(row.data(), n, 0.0, N.data(), U.data(), weight);
        row[2 * a + 1] = 0.0;
    }
    std::vector<double> solved(n);
    if (!solve_lsq(N.data(), U.data(), solved.data(), n, n, work.data())) return x;
    // One non-finite value rejects the whole band, so a solution is never applied to only some of
    // the photos.
    for (double v : solved)
        if (!std::isfinite(v)) return x;
    for (int k = 0; k < n; ++k) x[k] = static_cast<float>(solved[k]);
    return x;
}

}  // namespace varelto::harmonise

namespace {

using namespace varelto::harmonise;

// A read-ahead loader whose request keys are positions in a fixed list of
// photo ids (keys 1..n), so that a photo may be requested more than once.
// Standard layout with the loader first: the callback finds the list from io.
struct PhotoLoader {
    fast_io_t io;
    // Borrowed, not copied: the list must stay alive and unresized until the loader has been
    // ended.
    const int *ids;
    int nids;
};

// Loads the photo as 8-bit RGB into the slot. An image whose size differs
// from the photo's record yields no bytes, since the receiving buffers are
// sized from the record.
int32_t load_rgb(fast_io_t *io, fast_io_slot_t *slot, fast_io_req_t *req)
{
    // Failure is reported through the length, not the return value, which is 0 on every path. The
    // receiver compares the length with the size it expects.
    slot->len = 0;
    const PhotoLoader *loader = reinterpret_cast<const PhotoLoader *>(io);
    if (!req || req->kind != 0 || req->key < 1 || req->key > loader->nids) return 0;
    const int id = loader->ids[req->key - 1];
    const pht_t *pht = vexa_get_pht(io->ctx, id);
    if (!pht) return 0;
    Mat image{};
    vexa_init_image(&image);
    if (vexa_load_image(&image, pht->path) != 1) {
        std::fprintf(stderr, "vexa_harmonize_color: cannot read the image of photo %d\n", id);
    } else if (image.width != pht->width || image.height != pht->height) {
        std::fprintf(stderr, "vexa_harmonize_color: photo %d is %dx%d, its image %dx%d; left out\n", id, pht->width,
                     pht->height, image.width, image.height);
    } else {
        const int64_t bytes = int64_t(image.width) * image.height * 3;
        // The slot length is a 32-bit integer, so larger images are left out: 30000 x 24000 pixels
        // need 2160000000 bytes, above the limit of 2147483647.
        if (bytes <= INT32_MAX && fast_io_slot_reserve(slot, int32_t(bytes)) == 1 &&
            vexa_get_image_color(&image, slot->data) == 1) {
            slot->len = int32_t(bytes);
            std::printf("image id=%d,size=%d,%d\n", id, image.width, image.height);
        }
    }
    vexa_free_image(&image);
    return 0;
}

int photo_position(const vexa_t *ctx, const pht_t *pht) { return pht ? int(pht - ctx->pht) : -1; }

}  // namespace

// Fewer than two participants end the run before any record is changed. Otherwise every photo is
// rewritten, those without an orientation with gain 1 and bias 0.
extern "C" VEXA_API void vexa_harmonize_color(vexa_t *ctx)
{
    if (!ctx) return;
    vexa_build_pindex(ctx);  // the loaders look photos up from their threads

    // Participants: photos with an orientation state other than 0.
    std::vector<int> index(ctx->npht, -1);
    // Participants are numbered densely from 0, since solve_band sizes its system by e; index maps
    // a photo's position in the table to that number, or to -1.
    int e = 0;
    for (int i = 0; i < ctx->npht; ++i)
        if (ctx->pht[i].scale != 0) index[i] = e++;
    if (e < 2) return;
    auto participant = [&](int id) {
        const pht_t *p = vexa_get_pht(ctx, id);
        return p ? index[p - ctx->pht] : -1;
    };

    std::vector<const pair_t *> pairs;
    for (int k = 0; k < ctx->npair; ++k) {
        const pair_t &p = ctx->pair[k];
        // Requiring both photos to be participants also guarantees that the later lookups of these
        // ids find a record.
        if (p.nfeat >= 100 && participant(p.left) >= 0 && participant(p.right) >= 0) pairs.push_back(&p);
    }
    const int m = static_cast<int>(pairs.size());

    // Left photos by runs of equal left ids; right photos by pair.
    std::vector<int> left_ids, right_ids(m);
    for (int k = 0; k < m; ++k) {
        // A left id that returns after another one starts a new run: lefts 1, 1, 2, 1 give the
        // list 1, 2, 1. Keys are list positions, so photo 1 is simply requested twice.
        if (k == 0 || pairs[k]->left != pairs[k - 1]->left) left_ids.push_back(pairs[k]->left);
        right_ids[k] = pairs[k]->right;
    }

    // One step per pair plus one for each of the three bands.
    vexa_begin_prog(ctx, m + 3, "Harmonizing image color...");
    std::vector<PairRecord> records[3];
    // Fresh records have left equal to right, which is how solve_band recognises a pair that was
    // never measured.
    for (auto &band : records) band.resize(m);

    if (m > 0) {
        PhotoLoader left{{}, left_ids.data(), int(left_ids.size())};
        PhotoLoader right{{}, right_ids.data(), m};
        fast_io_begin(&left.io, ctx, 4, 0, load_rgb, nullptr);
        fast_io_begin(&right.io, ctx, 16, 0, load_rgb, nullptr);
        std::vector<int32_t> left_keys(left_ids.size());
        for (size_t k = 0; k < left_keys.size(); ++k) left_keys[k] = int32_t(k + 1);
        fast_io_read_add(&left.io, 0, int32_t(left_keys.size()), left_keys.data());

        std::vector<uint8_t> lbuf, rbuf;
        int64_t lpixels = 0;
        bool lok = false;
        int run = 0, prev_pos = -1;
        for (int k = 0; k < m; ++k) {
            const pair_t &p = *pairs[k];
            const pht_t *lp = vexa_get_pht(ctx, p.left), *rp = vexa_get_pht(ctx, p.right);
            // This test must match the one that built left_ids, because run serves as the key into
            // that list.
            if (k == 0 || p.left != pairs[k - 1]->left) {
                const int pos = photo_position(ctx, lp);
                std::printf("left_id=%d,i1=%d\n", prev_pos, pos);
                prev_pos = pos;
                ++run;
                lpixels = int64_t(lp->width) * lp->height;
                lbuf.resize(size_t(std::max<int64_t>(lpixels, 0)) * 3);
                // A short or empty delivery makes lok false for the whole run, so none of its
                // pairs are counted.
                lok = lpixels > 0 && fast_io_read_get(&left.io, run, lbuf.data()) == lpixels * 3;
                std::vector<int32_t> keys;
                // The right photos of this run are requested together under their pair position
                // plus one, the key each pair asks for below.
                for (int q = k; q < m && pairs[q]->left == p.left; ++q) keys.push_back(q + 1);
                fast_io_read_add(&right.io, 0, int32_t(keys.size()), keys.data());
                std::printf("right_id=%d\n", int(keys.size()));
            }
            const int64_t rpixels = int64_t(rp->width) * rp->height;
            rbuf.resize(size_t(std::max<int64_t>(rpixels, 0)) * 3);
            const bool rok = rpixels > 0 && fast_io_read_get(&right.io, k + 1, rbuf.data()) == rpixels * 3;
            if (lok && rok) {
                const int li = participant(p.left), ri = participant(p.right);
#pragma omp parallel for schedule(static, 1)
                for (int b = 0; b < 3; ++b) {
                    // Each band writes to its own record vector and only reads the shared buffers,
                    // so the three threads need no lock.
                    PairRecord &r = records[b][k];
                    r.left = li;
                    r.right = ri;
                    count_band(lbuf.data(), lpixels, b, r.hl);
                    count_band(rbuf.data(), rpixels, b, r.hr);
                }
            }
            std::printf("finish\n");
            vexa_step_prog(ctx, nullptr);
            // Pairs not reached stay unmeasured; the solution below still uses those counted so
            // far.
            if (vexa_prog_cancelled(ctx)) break;
        }
        // Ended here, while the id lists and loader structs that load_rgb reads are still in
        // scope.
        fast_io_end(&left.io);
        fast_io_end(&right.io);
    }

    std::vector<std::pair<int, int>> links;
    for (const pair_t *p : pairs) links.emplace_back(participant(p->left), participant(p->right));
    const std::vector<int> anchor_list = anchors(e, links);

    std::vector<double> solution[3];
    for (int b = 0; b < 3; ++b) {
        solution[b] = solve_band(e, records[b], anchor_list);
        vexa_step_prog(ctx, nullptr);
    }

    for (int i = 0; i < ctx->npht; ++i) {
        pht_t &p = ctx->pht[i];
        const int k = index[i];
        float *gains[3] = {&p.a1, &p.a2, &p.a3}, *biases[3] = {&p.hb1, &p.hb2, &p.hb3};
        for (int b = 0; b < 3; ++b) {
            *gains[b] = k >= 0 ? float(solution[b][2 * k]) : 1.0f;
            *biases[b] = k >= 0 ? float(solution[b][2 * k + 1]) : 0.0f;
        }
    }
    if (vexa_export_photo(ctx) != 1) std::fprintf(stderr, "vexa_harmonize_color: the photo table could not be rewritten\n");
    vexa_end_prog(ctx);
}
