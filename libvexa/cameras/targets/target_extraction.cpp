// The target-extraction job (read-ahead loading with masks, grey conversion,
// detection, write-behind of each photo's targets) and the merge of coded
// observations into tie points.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/util/mutex_lock.h"
#include "runtime/jobs/busy_marker.h"
#include "runtime/jobs/job_control.h"
#include "runtime/jobs/job_processors.h"
#include "target_detector.h"
#include "vexa/store.h"
#include "vexa/cameras.h"
#include "vexa/runtime.h"
#include "vexa/targets.h"

namespace {

// A loaded photo in a read slot: its image's width and height, then the
// pixels as 8-bit RGB when the size matches the photo's record.
struct SlotHeader {
    int32_t width;
    int32_t height;
};
constexpr int32_t kHeader = int32_t(sizeof(SlotHeader));

// 8-bit RGB of a 1-, 3- or 4-channel record into rgb.
bool to_rgb(const Mat &image, uint8_t *rgb)
{
    // Four-channel 8-bit images are handled here by copying three bytes of every four and dropping
    // the last; other layouts are left to the library's conversion.
    if (image.channels == 4 && image.depth == 1) {
        const size_t n = size_t(image.width) * image.height;
        for (size_t i = 0; i < n; ++i) std::memcpy(rgb + 3 * i, image.data + 4 * i, 3);
        return true;
    }
    return vexa_get_image_color(&image, rgb) == 1;
}

// Blackens the pixels whose mask sample (first channel) is 0. A mask of
// another size or layout is ignored with a line.
void apply_mask(vexa_t *ctx, const pht_t &pht, int width, int height, uint8_t *rgb)
{
    char path[1024];
    vexa_get_mask_path(ctx, pht.id, path);
    // No mask is the normal case, so an empty path or an absent file returns without a message.
    if (!path[0] || !file_exists(path)) return;
    Mat mask{};
    vexa_init_image(&mask);
    if (vexa_load_image(&mask, path) != 1) {
        std::fprintf(stderr, "vexa_extract_tpt: the mask of photo %d cannot be read; ignored\n", pht.id);
    } else if (mask.width != width || mask.height != height || (mask.channels != 1 && mask.channels != 3 &&
                                                                mask.channels != 4)) {
        std::fprintf(stderr, "vexa_extract_tpt: the mask of photo %d is %dx%d with %d channels, the image %dx%d; "
                     "ignored\n", pht.id, mask.width, mask.height, mask.channels, width, height);
    } else {
        // depth is the size of a sample in bytes. A 16-bit RGB mask has a stride of 6, and both
        // bytes of the first sample must be 0, so the value 256, whose low byte is 0, does not
        // count as masked.
        const size_t n = size_t(width) * height, stride = size_t(mask.channels) * mask.depth;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t *m = mask.data + i * stride;
            bool zero = true;
            for (int b = 0; b < mask.depth; ++b) zero = zero && m[b] == 0;
            if (zero) std::memset(rgb + 3 * i, 0, 3);
        }
    }
    // All three branches end here, so the mask is released after a failed load or a mismatch too.
    vexa_free_image(&mask);
}

// Read callback (kind 0, key = photo id).
int32_t load_photo(fast_io_t *io, fast_io_slot_t *slot, fast_io_req_t *req)
{
    // Cleared first so that each early return below leaves an empty slot, which the job treats as
    // a photo without pixels.
    slot->len = 0;
    if (!req || req->kind != 0) return 0;
    const pht_t *pht = vexa_get_pht(io->ctx, req->key);
    if (!pht) return 0;
    Mat image{};
    vexa_init_image(&image);
    if (vexa_load_image(&image, pht->path) != 1) {
        std::fprintf(stderr, "vexa_extract_tpt: the image of photo %d cannot be read\n", pht->id);
        vexa_free_image(&image);
        return 0;
    }
    const SlotHeader header{image.width, image.height};
    const int64_t pixels = int64_t(image.width) * image.height;
    const bool same = image.width == pht->width && image.height == pht->height;
    // A photo of another size carries only its header: its pixels would not
    // fit the job's buffer, which is sized from the photos' records.
    const int64_t bytes = kHeader + (same ? pixels * 3 : 0);
    // The size is computed in 64 bits and compared before it is narrowed, as slot lengths are
    // 32-bit. A 4000 x 3000 photo needs 8 + 36,000,000 bytes.
    if (bytes <= INT32_MAX && fast_io_slot_reserve(slot, int32_t(bytes)) == 1) {
        std::memcpy(slot->data, &header, sizeof header);
        // The length covers only the header until the pixels are converted and masked. If the
        // conversion fails, the job sees a matching size but too few bytes and skips the
        // detection.
        slot->len = kHeader;
        if (same && to_rgb(image, slot->data + kHeader)) {
            apply_mask(io->ctx, *pht, image.width, image.height, slot->data + kHeader);
            slot->len = int32_t(bytes);
        }
    }
    vexa_free_image(&image);
    return 0;
}

// Write callback (kind 1, key = photo id): replaces the photo's stored
// targets, also by none, so that no earlier run's rows survive.
int32_t store_photo(fast_io_t *io, fast_io_slot_t *slot, fast_io_req_t *)
{
    if (slot->kind == 1 && vexa_get_pht(io->ctx, slot->key) && !vexa_export_tpt(io->ctx, slot->key))
        std::fprintf(stderr, "vexa_extract_tpt: the targets of photo %d cannot be written\n", slot->key);
    return 0;
}

// One record per positive code, the one of strictly higher quality winning
// (ties keep the earlier); records without a code all stay.
std::vector<target_t> best_per_code(const target_t *records, int n)
{
    std::vector<target_t> kept;
    for (int i = 0; i < n; ++i) {
        const target_t &t = records[i];
        // Records without a positive code get kept.end() straight away and are therefore appended
        // without a search.
        auto same = t.code > 0 ? std::find_if(kept.begin(), kept.end(), [&](const target_t &k) { return k.code == t.code; })
                               : kept.end();
        if (same == kept.end())
            kept.push_back(t);
        else if (t.quality > same->quality)
            *same = t;
    }
    return kept;
}

// Finds one photo's targets and stores them in the project, overwriting the RGB pixels with grey
// on the way. Project type 0 uses the plain detector and target_select; other types read coded
// rings and keep the best record of each positive code. The caller guarantees that the buffer
// matches the photo's recorded size.
void detect_photo(vexa_t *ctx, code_reader_t *reader, const pht_t &pht, uint8_t *pixels)
{
    const int w = pht.width, h = pht.height;
    const size_t n = size_t(w) * h;
    // Converting in place works because the write position i never gets ahead of the read position
    // 3 * i. The weights add up to 0.9999 and the result is cut, not rounded, so pure white 255
    // becomes 254.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *p = pixels + 3 * i;
        pixels[i] = uint8_t(p[0] * 0.2989 + p[1] * 0.587 + p[2] * 0.114);
    }
    target_t *records = nullptr;
    std::vector<target_t> kept;
    if (ctx->type == 0) {
        const vexa_codecfg_t &cfg = ctx->codecfg;
        int count = target_detect(pixels, w, h, &records, cfg.minarea, cfg.maxrms, cfg.maxrect);
        count = target_select(count, records);
        kept.assign(records, records + count);
    } else {
        const int count = code_reader_read(reader, w, h, pixels, &records);
        kept = best_per_code(records, count);
    }
    // The kept records are copies by now, so the detector's array can go.
    safe_free(records);
    vexa_reserve_tpt(ctx, pht.id, int(kept.size()));
    for (size_t k = 0; k < kept.size(); ++k) {
        const target_t &t = kept[k];
        // Targets are numbered from 1 within their photo, in the order kept. The merge stores this
        // number in its observations, so it identifies a target only together with the photo.
        const tpt_t tp{int32_t(k + 1), t.code, t.u, t.v, t.angle, t.a, t.b, t.quality};
        vexa_insert_tpt(ctx, pht.id, &tp);
    }
}

// Body of the job, run on its own thread. Photos are loaded ahead by load_photo, detected one
// after another here, and written behind by store_photo. The merge into tie points and the final
// exports run in any case, also after a cancel or when the buffer could not be had.
void run_extraction(vexa_t *ctx)
{
    std::printf("m->np=%d\n", ctx->npht);
    std::fflush(stdout);
    vexa_begin_prog(ctx, ctx->npht, "Extracting targets...");
    code_reader_t *reader = code_reader_create(ctx->codecfg.bitnum);
    code_reader_set_limits(reader, ctx->codecfg.minarea, ctx->codecfg.maxrms, ctx->codecfg.maxrect);
    if (!vexa_begin_export_fpt(ctx)) std::fputs("vexa_extract_tpt: the feature data file cannot be opened\n", stderr);
    vexa_build_pindex(ctx);  // the loader looks photos up from its threads

    std::vector<int32_t> ids;
    int64_t largest = 0;
    for (int i = 0; i < ctx->npht; ++i) {
        ids.push_back(ctx->pht[i].id);
        // Negative sizes are raised to 0 first, since two negative ones would multiply to a large
        // positive area. The widening comes before the product so that it cannot overflow an int.
        largest = std::max(largest, int64_t(std::max(ctx->pht[i].width, 0)) * std::max(ctx->pht[i].height, 0));
    }
    fast_io_t io;
    fast_io_begin(&io, ctx, 8, 8, load_photo, store_photo);
    // The photos are requested in the order in which the loop below asks for them.
    fast_io_read_add(&io, 0, int32_t(ids.size()), ids.data());
    std::vector<uint8_t> buffer;
    // One buffer serves all photos and is sized for the largest record. If it cannot be made it
    // stays empty and the loop does not start; otherwise it holds at least the header, so empty
    // can only mean failure.
    if (kHeader + largest * 3 > INT32_MAX) {
        std::fputs("vexa_extract_tpt: the photos are too large for the image buffer\n", stderr);
    } else {
        try {
            buffer.resize(size_t(kHeader + largest * 3));
        } catch (const std::bad_alloc &) {
            std::fputs("vexa_extract_tpt: out of memory for the image buffer\n", stderr);
        }
    }
    for (int i = 0; i < ctx->npht && !buffer.empty(); ++i) {
        if (vexa_prog_cancelled(ctx)) break;
        const pht_t &pht = ctx->pht[i];
        const int32_t got = fast_io_read_get(&io, pht.id, buffer.data());
        SlotHeader header{};
        if (got >= kHeader) std::memcpy(&header, buffer.data(), sizeof header);
        if (got >= kHeader && (header.width != pht.width || header.height != pht.height)) {
            std::fprintf(stderr, "vexa_extract_tpt: photo %d is recorded as %dx%d but its image is %dx%d; skipped\n",
                         pht.id, pht.width, pht.height, header.width, header.height);
        } else if (got == kHeader + int64_t(pht.width) * pht.height * 3 && pht.width > 0 && pht.height > 0) {
            // Reached only when the header agrees with the record and every pixel arrived, which
            // is what detect_photo relies on for its buffer size.
            detect_photo(ctx, reader, pht, buffer.data() + kHeader);
        }
        // Queued for skipped photos as well, so that their stored targets are replaced by none.
        // Photos not reached after a cancel get no write.
        fast_io_write(&io, 1, pht.id, 0, nullptr);
        vexa_step_prog(ctx, nullptr);
    }
    buffer = {};
    code_reader_free(reader);
    // The I/O is ended before the export, because its write callback is what exports each photo's
    // targets.
    fast_io_end(&io);
    vexa_end_export_fpt(ctx);
    // Needs the targets of all photos in memory, and must come before the tie points are written.
    vexa_merge_code_match(ctx);
    if (!vexa_export_wpt(ctx)) std::fputs("vexa_extract_tpt: the tie points cannot be written\n", stderr);
    if (!vexa_export_photo(ctx)) std::fputs("vexa_extract_tpt: the photo tables cannot be written\n", stderr);
    vexa_end_prog(ctx);
}

void *extraction_main(void *arg)
{
    auto *ctx = static_cast<vexa_t *>(arg);
    varelto::jobs::use_project_processors(ctx);
    run_extraction(ctx);
    // Released last: until then the marker keeps another job from claiming the project while this
    // thread still uses it.
    varelto::jobs::BusyMarker(ctx).release();
    return nullptr;
}

}  // namespace

extern "C" {

// Starts the extraction and returns at once: 1 means the thread was started, not that targets
// exist. 0 means nothing was started, because of a null project, an unsupported bitnum, a job
// already holding the project or a failed thread creation.
VEXA_API int vexa_extract_tpt(vexa_t *ctx)
{
    if (!ctx) return 0;
    if (ctx->codecfg.bitnum != 3 && ctx->codecfg.bitnum != 4) {
        std::fprintf(stderr, "vexa_extract_tpt: bitnum %d is not 3 or 4\n", ctx->codecfg.bitnum);
        return 0;
    }
    varelto::jobs::BusyMarker marker(ctx);
    // Claimed before any project state is changed, so a refused call leaves a running job's data
    // alone.
    if (!marker.claim()) return 0;
    varelto::jobs::set_type(ctx, 2);
    {
        varelto::MutexLock lock(ctx->prog.lock);
        // Reset before the thread exists; doing it inside the job could wipe out a cancel
        // requested just after this call returned.
        ctx->prog.cancel = 0;
    }
    vexa_clear_tpt(ctx);
    thread_attr_t attr;
    thread_attr_init(&attr);
    thread_attr_setdetached(&attr, 1);
    thread_t *handle = nullptr;
    if (thread_create(&handle, &attr, extraction_main, ctx) != VEXA_THREAD_OK) {
        // Without this the project would stay marked busy with no thread left to release it.
        marker.release();
        return 0;
    }
    marker.publish(handle);
    return 1;
}

// Joins targets that carry the same positive code in different photos into one tie point. A table
// from code to point id is filled from the existing points, then each observation is added to its
// point, which is created on first sight. Repeating the call adds no second observation for a
// photo.
VEXA_API int vexa_merge_code_match(vexa_t *ctx)
{
    if (!ctx) return 0;
    // This function can be called without the job's check of bitnum, so the value is limited here;
    // at most 10 gives a table of 524,288 codes.
    const int bitnum = std::clamp(ctx->codecfg.bitnum, 1, 10);
    // A bitnum of 3 allows codes 1 to 32 and a bitnum of 4 codes 1 to 128. The table has one entry
    // more so that a code can serve directly as its index.
    const int size = 1 << (2 * bitnum - 1);
    std::vector<int> index(size_t(size) + 1, 0);
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        // If several existing points share a code, the last one in the array receives the new
        // observations.
        if (w.code > 0 && w.code <= size) index[size_t(w.code)] = w.id;
    }
    int skipped = 0;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &pht = ctx->pht[i];
        for (int k = 0; k < pht.nt; ++k) {
            const tpt_t &t = pht.tpt[k];
            if (t.code <= 0) continue;
            if (t.code > size) {
                ++skipped;
                continue;
            }
            // Held by reference so that a new point's id lands in the table: code 5 in a first
            // photo creates the point, and code 5 in the next photo finds it.
            int &id = index[size_t(t.code)];
            if (id == 0) {
                wpt_t w{};
                w.type = 1;
                w.code = t.code;
                id = vexa_insert_wpt(ctx, &w);
                // The entry stays 0 after a failed insertion, so the next observation of this code
                // tries again.
                if (id == 0) continue;
            }
            wpt_t *w = vexa_get_wpt(ctx, id);
            // A point takes one observation per photo, so of two targets with the same code in a
            // photo the earlier one counts.
            if (!w || vexa_get_xpt(w, pht.id)) continue;
            xpt_t x{};
            x.id = t.id;
            x.iphoto = pht.id;
            x.iw = id;
            x.u = t.u;
            x.v = t.v;
            vexa_add_xpt2wpt(w, &x);
        }
    }
    if (skipped)
        std::fprintf(stderr, "vexa_merge_code_match: %d target observations with a code outside 1..%d made no point\n",
                     skipped, size);
    vexa_update_vis(ctx);
    // The total number of tie points in the project, including those that were there before, not
    // the number added.
    return ctx->nwpt;
}

}  // extern "C"
