// The rollback journal: one sequential pass over the tie points into a
// private temporary file, read back in one pass.
#include "orientation/journal/ba_journal.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexa/runtime.h"

namespace varelto::orientation {

namespace {

constexpr uint64_t kFreeSpaceReserve = 1073741824ull;  // 1 GiB beyond the journal
constexpr size_t kObservationBytes = 24;
constexpr int kCancelStride = 16384;
constexpr size_t kBufferBytes = size_t(1) << 20;

std::string temporary_folder()
{
    const char *dir = std::getenv("TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

bool enough_space(const std::string &folder, uint64_t bytes)
{
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0)
        return false;
    const uint64_t free_bytes = uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
    return bytes <= UINT64_MAX - kFreeSpaceReserve && free_bytes >= bytes + kFreeSpaceReserve;
}

void pack_observation(const xpt_t &o, unsigned char out[kObservationBytes])
{
    std::memset(out, 0, kObservationBytes);
    std::memcpy(out, &o.u1, 8);
    std::memcpy(out + 8, &o.v1, 8);
    const int32_t state = o.sfm_state;
    std::memcpy(out + 16, &state, 4);
}

void unpack_observation(const unsigned char in[kObservationBytes], xpt_t &o)
{
    int32_t state = 0;
    std::memcpy(&o.u1, in, 8);
    std::memcpy(&o.v1, in + 8, 8);
    std::memcpy(&state, in + 16, 4);
    o.sfm_state = state;
}

}  // namespace

void ba_journal_close(ba_journal_t *journal)
{
    if (!journal)
        return;
    if (journal->stream)
        std::fclose(journal->stream);
    if (!journal->path.empty())
        ::unlink(journal->path.c_str());  // normally gone already
    *journal = ba_journal_t{};
}

int ba_journal_save(vexa_t *ctx, ba_journal_t *journal)
{
    if (!journal)
        return 0;
    ba_journal_close(journal);
    if (!ctx || ctx->nwpt < 0 || (ctx->nwpt > 0 && !ctx->wpt))
        return 0;

    uint64_t observations = 0;
    for (int i = 0; i < ctx->nwpt; ++i)
        observations += uint64_t(std::max(ctx->wpt[i].nxpt, 0));
    const uint64_t records = uint64_t(ctx->nwpt) * sizeof(wpt_t);
    if (observations > (UINT64_MAX - records) / kObservationBytes)
        return 0;
    const uint64_t bytes = records + kObservationBytes * observations;

    const std::string folder = temporary_folder();
    if (folder.empty() || folder.size() > 259 || !enough_space(folder, bytes))
        return 0;
    std::string name = folder + "/pbaXXXXXX";
    const int fd = ::mkstemp(name.data());  // unique, mode 0600
    if (fd < 0)
        return 0;
    // Unlinked at once: the open stream stays usable, the file disappears
    // with it even if the process ends early, and no one else can open it.
    ::unlink(name.c_str());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::FILE *stream = ::fdopen(fd, "w+b");
    if (!stream) {
        ::close(fd);
        return 0;
    }
    std::setvbuf(stream, nullptr, _IOFBF, kBufferBytes);
    journal->stream = stream;
    journal->path = name;

    bool ok = true;
    unsigned char packed[kObservationBytes];
    for (int i = 0; ok && i < ctx->nwpt; ++i) {
        if (i % kCancelStride == 0 && vexa_prog_cancelled(ctx)) {
            ok = false;
            break;
        }
        const wpt_t &p = ctx->wpt[i];
        ok = std::fwrite(&p, sizeof p, 1, stream) == 1;
        for (int k = 0; ok && k < p.nxpt; ++k) {
            pack_observation(p.xpt[k], packed);
            ok = std::fwrite(packed, kObservationBytes, 1, stream) == 1;
        }
    }
    ok = ok && std::fflush(stream) == 0;
    if (!ok) {
        ba_journal_close(journal);
        return 0;
    }
    journal->bytes = bytes;
    journal->points = ctx->nwpt;
    std::fprintf(stderr, "SFM_BA_JOURNAL bytes=%zu storage=temporary_file\n", size_t(bytes));
    std::fflush(stderr);
    return 1;
}

int ba_journal_restore(vexa_t *ctx, ba_journal_t *journal)
{
    if (!ctx || !journal || !journal->stream)
        return 0;
    std::clearerr(journal->stream);
    if (std::fseek(journal->stream, 0, SEEK_SET) != 0)
        return 0;
    if (ctx->nwpt != journal->points)
        return 0;
    unsigned char packed[kObservationBytes];
    for (int i = 0; i < ctx->nwpt; ++i) {
        wpt_t saved;
        if (std::fread(&saved, sizeof saved, 1, journal->stream) != 1)
            return 0;
        wpt_t &live = ctx->wpt[i];
        // The observations must still be where they were: the saved record
        // would otherwise point into storage that is gone.
        if (saved.nxpt != live.nxpt || saved.xpt != live.xpt)
            return 0;
        std::memcpy(&live, &saved, sizeof saved);
        for (int k = 0; k < live.nxpt; ++k) {
            if (std::fread(packed, kObservationBytes, 1, journal->stream) != 1)
                return 0;
            unpack_observation(packed, live.xpt[k]);
        }
    }
    return 1;
}

}  // namespace varelto::orientation
