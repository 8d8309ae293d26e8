// Journal save and restore of a 2,000-photo block with about 1,000,000
// observations, next to a plain sequential write and read of the same number
// of bytes to the same folder ($TMPDIR or /tmp) in 1 MiB blocks. Run by hand
// in the release build.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orientation/journal/ba_journal.h"
#include "orientation/testing/large_block.h"

namespace varelto::orientation {
namespace {

void BM_JournalSaveRestore(benchmark::State &state)
{
    vexa_t *ctx = test::large_block_context();
    std::FILE *quiet = std::freopen("/dev/null", "w", stderr);
    (void)quiet;
    uint64_t bytes = 0;
    for (auto _ : state) {
        ba_journal_t journal;
        if (!ba_journal_save(ctx, &journal) || !ba_journal_restore(ctx, &journal))
            state.SkipWithError("journal failed");
        bytes = journal.bytes;
        ba_journal_close(&journal);
    }
    state.SetBytesProcessed(int64_t(2 * bytes * state.iterations()));
    state.counters["journal_bytes"] = double(bytes);
}
BENCHMARK(BM_JournalSaveRestore)->Unit(benchmark::kMillisecond);

// Peer: the same number of bytes written and read back in 1 MiB blocks, the
// plain sequential I/O of that folder.
void BM_PlainWriteReadPeer(benchmark::State &state)
{
    vexa_t *ctx = test::large_block_context();
    uint64_t observations = 0;
    for (int i = 0; i < ctx->nwpt; ++i)
        observations += uint64_t(ctx->wpt[i].nxpt);
    const uint64_t bytes = uint64_t(ctx->nwpt) * sizeof(wpt_t) + 24 * observations;
    const char *dir = std::getenv("TMPDIR");
    std::vector<char> block_bytes(1 << 20, 7);
    for (auto _ : state) {
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/peerXXXXXX";
        const int fd = mkstemp(name.data());
        unlink(name.c_str());
        std::FILE *f = fdopen(fd, "w+b");
        std::setvbuf(f, nullptr, _IOFBF, block_bytes.size());
        for (uint64_t done = 0; done < bytes; done += block_bytes.size())
            std::fwrite(block_bytes.data(), 1, size_t(std::min<uint64_t>(block_bytes.size(), bytes - done)), f);
        std::fflush(f);
        std::fseek(f, 0, SEEK_SET);
        while (std::fread(block_bytes.data(), 1, block_bytes.size(), f) > 0)
            benchmark::DoNotOptimize(block_bytes.data());
        std::fclose(f);
    }
    state.SetBytesProcessed(int64_t(2 * bytes * state.iterations()));
    state.counters["journal_bytes"] = double(bytes);
}
BENCHMARK(BM_PlainWriteReadPeer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varelto::orientation
