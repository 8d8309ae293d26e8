// The LZW coders bound to memory buffers: the byte callbacks read and write
// the calling thread's own record, so that any number of threads code at
// once, each with a state of its own from the pools.

#include <cstring>

#include "lzw_codec.h"

namespace varelto::dem {
namespace {

struct BufferRecord {
    const uint8_t *in = nullptr;
    int64_t in_len = 0;
    int64_t in_pos = 0;
    uint8_t *out = nullptr;
    int64_t out_cap = 0;
    int64_t out_pos = 0;
};

thread_local BufferRecord *t_record = nullptr;

int get_from_record()
{
    BufferRecord &r = *t_record;
    return r.in_pos < r.in_len ? r.in[r.in_pos++] : -1;
}

void put_to_record(int byte)
{
    BufferRecord &r = *t_record;
    // Output beyond the capacity is dropped.
    if (r.out_pos < r.out_cap) r.out[r.out_pos] = static_cast<uint8_t>(byte);
    ++r.out_pos;
}

// Runs a raw coder on a state of the pool over the record; the coder's
// result, or -1 when no state could be had.
template <class Coder>
int run_coder(LzwPool which, BufferRecord &record, Coder coder)
{
    lzw_state_t *state = lzw_take(which);
    if (!state) return -1;
    t_record = &record;
    const int rc = coder(state);
    t_record = nullptr;
    lzw_release(which, state);
    return rc;
}

}  // namespace
}  // namespace varelto::dem

using namespace varelto::dem;

extern "C" {

int vexa_lzw_decompress(const void *src, int len, void *dst, int cap)
{
    if (!src || len < 1 || !dst || cap < 0) return 0;
    BufferRecord record;
    record.in = static_cast<const uint8_t *>(src);
    record.in_len = len;
    record.out = static_cast<uint8_t *>(dst);
    record.out_cap = cap;
    // A bad first byte writes nothing; a stream cut short keeps what it wrote.
    const int rc = run_coder(LzwPool::decoder, record, [](lzw_state_t *s) {
        return lzw_decompress(s, put_to_record, get_from_record);
    });
    if (rc < 0) return 0;
    return static_cast<int>(record.out_pos < record.out_cap ? record.out_pos : record.out_cap);
}

int vexa_lzw_compress(const void *src, int len, void **buf, int *cap)
{
    if ((!src && len > 0) || len < 0 || !buf || !cap) return 0;
    const int64_t need = lzw_worst_case(len);
    if (need < 0) return 0;
    if (*cap < need || !*buf) {
        void *grown = safe_realloc(*buf, static_cast<uint64_t>(need));
        if (!grown) return 0;
        *buf = grown;
        *cap = static_cast<int>(need);
    }
    BufferRecord record;
    record.in = static_cast<const uint8_t *>(src);
    record.in_len = len;
    record.out = static_cast<uint8_t *>(*buf);
    record.out_cap = *cap;
    const int rc = run_coder(LzwPool::encoder, record, [](lzw_state_t *s) {
        return lzw_compress(s, put_to_record, get_from_record, 12);
    });
    if (rc != 0 || record.out_pos > record.out_cap) return 0;
    return static_cast<int>(record.out_pos);
}

}  // extern "C"
