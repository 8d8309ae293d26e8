// Throughput of prefetch and write-behind with callbacks that only copy, i.e.
// the layer's own cost (polling, locking, copying) per item.

#include "vexa/runtime.h"

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// Fills the slot with 64 KiB of the key's low byte. The buffer is allocated when a slot is first
// used and found large enough after that, so later items cost only the fill.
int32_t read_copy(fast_io_t *, fast_io_slot_t *slot, fast_io_req_t *req)
{
    const int32_t len = 64 * 1024;
    fast_io_slot_reserve(slot, len);
    std::memset(slot->data, req->key & 0xFF, static_cast<size_t>(len));
    slot->len = len;
    return 1;
}

int32_t write_nothing(fast_io_t *, fast_io_slot_t *, fast_io_req_t *) { return 1; }

void BM_FastIoPrefetch(benchmark::State &state)
{
    const int32_t slots = static_cast<int32_t>(state.range(0));
    std::vector<int32_t> keys(256);
    // Keys run from 1 to 256, as key 0 marks a slot that holds nothing.
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<int32_t>(i + 1);
    std::vector<uint8_t> dst(64 * 1024);
    for (auto _ : state) {
        fast_io_t io{};
        fast_io_begin(&io, nullptr, slots, 0, read_copy, nullptr);
        fast_io_read_add(&io, 0, static_cast<int32_t>(keys.size()), keys.data());
        // Fetches go in request order, since a slot is freed only when a later item is fetched;
        // asking for key 10 first with 4 slots would wait forever on a full ring.
        for (int32_t k : keys) benchmark::DoNotOptimize(fast_io_read_get(&io, k, dst.data()));
        fast_io_end(&io);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_FastIoPrefetch)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_FastIoWriteBehind(benchmark::State &state)
{
    std::vector<uint8_t> item(64 * 1024, 7);
    for (auto _ : state) {
        fast_io_t io{};
        fast_io_begin(&io, nullptr, 0, static_cast<int32_t>(state.range(0)), nullptr, write_nothing);
        for (int32_t k = 1; k <= 256; ++k) fast_io_write(&io, 0, k, static_cast<int32_t>(item.size()), item.data());
        // Returns only once the ring has drained, so all 256 writes fall within the timed loop.
        fast_io_end(&io);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_FastIoWriteBehind)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace
