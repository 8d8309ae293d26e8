// View slots that follow the views of one cluster at a time: views already
// held are swapped or moved into place, so consecutive clusters that share
// photos load only the new ones.

#include <omp.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/store/project_key.h"
#include "densestore/image_buffer/view_loader.h"

namespace varelto::densestore {
namespace {

void swap_slots(image_buffer_t &b, int i, int j)
{
    std::swap(b.images[i], b.images[j]);
    std::swap(b.ids[i], b.ids[j]);
}

// Empties a slot for photo `id` (its buffers released, the spare one too).
void claim_slot(image_buffer_t &b, int i, int32_t id)
{
    vexa_free_dense_image(&b.images[i]);
    b.images[i] = dense_image_t{};
    b.ids[i] = id;
}

}  // namespace
}  // namespace varelto::densestore

using namespace varelto::densestore;

extern "C" {

void image_buffer_init(image_buffer_t *buffer, int32_t count, uint64_t value)
{
    if (!buffer) return;
    *buffer = image_buffer_t{};
    buffer->value = value;
    if (count <= 0) return;
    buffer->images = static_cast<dense_image_t *>(safe_calloc(static_cast<uint64_t>(count), sizeof(dense_image_t)));
    buffer->ids = static_cast<int32_t *>(safe_calloc(static_cast<uint64_t>(count), sizeof(int32_t)));
    if (!buffer->images || !buffer->ids) {
        safe_free(buffer->images);
        safe_free(buffer->ids);
        buffer->images = nullptr;
        buffer->ids = nullptr;
        return;
    }
    buffer->count = count;
}

int32_t image_buffer_load(vexa_t *ctx, image_buffer_t *buffer, const cluster_t *cluster, int32_t level,
                          int32_t with_depth, int32_t threads)
{
    if (!ctx || !buffer || !cluster || cluster->nneib < 0 || (cluster->nneib > 0 && !cluster->neib)) return -1;
    image_buffer_t &b = *buffer;
    const int wanted = cluster->nneib + 1;
    if (!b.images || !b.ids || wanted > b.count) return -1;

    std::vector<std::pair<int32_t, int>> loads;  // (photo, slot)
    for (int i = 0; i < wanted; ++i) {
        const int32_t c = i == 0 ? cluster->id : cluster->neib[i - 1].neib;
        if (b.ids[i] == c) continue;
        if (b.ids[i] != 0) {
            // Look for the photo in the later slots up to the first empty one:
            // swap it in, or keep slot i's view there for later clusters.
            int found = -1, empty = -1;
            for (int j = i + 1; j < b.count; ++j) {
                if (b.ids[j] == c) {
                    found = j;
                    break;
                }
                if (b.ids[j] == 0) {
                    empty = j;
                    break;
                }
            }
            if (found >= 0) {
                swap_slots(b, i, found);
                continue;
            }
            if (empty >= 0) swap_slots(b, i, empty);  // the empty slot's record goes to i
        }
        claim_slot(b, i, c);
        loads.emplace_back(c, i);
    }

    const int n = static_cast<int>(loads.size());
    const int workers = std::max(1, std::min(threads, n));
    const bool own_conns = with_depth && !varelto::folder_layout(ctx) && b.conns && b.nconn > 0;
#pragma omp parallel for num_threads(workers) schedule(static)
    for (int k = 0; k < n; ++k) {
        dense_image_t &view = b.images[loads[static_cast<size_t>(k)].second];
        const int32_t id = loads[static_cast<size_t>(k)].first;
        if (with_depth) {
            const int t = omp_get_thread_num();
            sqlite3 *db = own_conns && t < b.nconn ? b.conns[t] : nullptr;
            load_src_image_depth(ctx, id, &view, level, db);
        } else {
            load_src_image(ctx, id, &view, level);
        }
    }
    return n;
}

void image_buffer_reset(image_buffer_t *buffer)
{
    if (!buffer || !buffer->images || !buffer->ids) return;
    for (int32_t i = 0; i < buffer->count; ++i) claim_slot(*buffer, i, 0);
}

void image_buffer_free(image_buffer_t *buffer)
{
    if (!buffer) return;
    image_buffer_reset(buffer);
    safe_free(buffer->images);
    safe_free(buffer->ids);
    safe_free(buffer->extra);
    for (int32_t i = 0; i < buffer->nconn && buffer->conns; ++i) vexa_close_depth_read_connection(buffer->conns[i]);
    safe_free(buffer->conns);
    *buffer = image_buffer_t{};
}

}  // extern "C"
