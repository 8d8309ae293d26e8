/*
 * Moves a photo's stored feature records from the store through fast_io to a consumer.
 * load_photo_features fills a slot and gives its length in bytes, and take_photo_features turns
 * the bytes received back into a record count. Whatever cannot be loaded leaves the slot's length
 * at 0.
 */
#include "feature_loader.h"

#include <algorithm>
#include <climits>

namespace varelto {

int32_t load_photo_features(fast_io_t *io, fast_io_slot_t *slot, fast_io_req_t *req)
{
    slot->len = 0;
    if (!req || req->kind != kReadFeatures) return 0;
    vexa_t *ctx = io->ctx;
    const pht_t *photo = vexa_get_pht(ctx, req->key);
    if (!photo || photo->nf < 1) return 0;
    const int64_t records = std::max<int64_t>({ctx->featcfg.nfeat, photo->nf, 1});
    const int64_t bytes = records * static_cast<int64_t>(sizeof(fpt_t));
    // The product is formed in 64 bits because slot sizes are 32-bit and a larger one would wrap.
    if (bytes > INT32_MAX || fast_io_slot_reserve(slot, static_cast<int32_t>(bytes)) != 1) return 0;
    fpt_t *array = reinterpret_cast<fpt_t *>(slot->data);
    const int got = vexa_import_fpt_ext_num(ctx, req->key, photo->nf, &array);
    slot->len = std::max(got, 0) * static_cast<int32_t>(sizeof(fpt_t));
    return 0;
}

std::vector<fpt_t> feature_buffer(const vexa_t *ctx)
{
    int32_t most = std::max(ctx->featcfg.nfeat, 1);
    for (int32_t i = 0; i < ctx->npht; ++i) most = std::max(most, ctx->pht[i].nf);
    return std::vector<fpt_t>(static_cast<size_t>(most));
}

int32_t take_photo_features(fast_io_t *io, int32_t id, std::vector<fpt_t> &buffer)
{
    const int32_t bytes = fast_io_read_get(io, id, buffer.data());
    return std::clamp(bytes / static_cast<int32_t>(sizeof(fpt_t)), 0, static_cast<int32_t>(buffer.size()));
}

}  // namespace varelto
