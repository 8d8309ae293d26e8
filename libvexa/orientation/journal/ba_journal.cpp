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
#include <new>
#include <string>
#include <vector>

#include "vexa/runtime.h"

namespace varelto::orientation {

namespace {

// Saves the tie points a bundle adjustment may change and puts them back when it is undone. The
// save adds up the size, checks the free space, then writes for each point its raw record followed
// by its packed observations; the restore rewinds and reads in the same order. The raw records
// contain the pointer to the observation storage, so a journal has meaning just within the process
// and for the arrays it was saved from. Stream, path and point count travel in ba_journal_t, which
// ba_journal_close returns to its empty state.
constexpr uint64_t kFreeSpaceReserve = 1073741824ull;  // 1 GiB beyond the journal
// Two doubles and a 4-byte state make 20 bytes; 4 zero bytes fill up to 24.
constexpr size_t kObservationBytes = 24;
constexpr int kCancelStride = 16384;
constexpr size_t kBufferBytes = size_t(1) << 20;

// An empty TMPDIR counts as unset. Trailing slashes go, but a lone "/" stays: "/data/tmp//"
// becomes "/data/tmp".
std::string temporary_folder()
{
    const char *dir = std::getenv("TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// A folder that cannot be queried, such as a missing one, counts as full. The first comparison
// keeps bytes + kFreeSpaceReserve from wrapping around to a small number that would pass.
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
    // Clears the tail too, so that bytes 20 to 23 are written with a defined value.
    std::memset(out, 0, kObservationBytes);
    std::memcpy(out, &o.u1, 8);
    std::memcpy(out + 8, &o.v1, 8);
    const int32_t state = o.sfm_state;
    std::memcpy(out + 16, &state, 4);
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
    // Releases a journal the record may still hold; the refusals below then leave the record empty
    // as well.
    ba_journal_close(journal);
    if (!ctx || ctx->nwpt < 0 || (ctx->nwpt > 0 && !ctx->wpt))
        return 0;

    uint64_t observations = 0;
    for (int i = 0; i < ctx->nwpt; ++i)
        observations += uint64_t(std::max(ctx->wpt[i].nxpt, 0));
    const uint64_t records = uint64_t(ctx->nwpt) * sizeof(wpt_t);
    // Divides instead of multiplying, so the test itself cannot overflow; the sum below is then
    // known to fit.
    if (observations > (UINT64_MAX - records) / kObservationBytes)
        return 0;
    const uint64_t bytes = records + kObservationBytes * observations;

    const std::string folder = temporary_folder();
    if (folder.empty() || folder.size() > 259 || !enough_space(folder, bytes))
        return 0;
    // mkstemp replaces the six X in place, so afterwards name holds the real path.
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
    // Has to come before the first read or write on the stream.
    std::setvbuf(stream, nullptr, _IOFBF, kBufferBytes);
    // From here on the record owns the stream, and a failed save is cleaned up through
    // ba_journal_close.
    journal->stream = stream;
    journal->path = name;

    bool ok = true;
    std::vector<unsigned char> packed;
    try {
        for (int i = 0; ok && i < ctx->nwpt; ++i) {
            // True at i = 0 as well, so a cancel that is already pending stops the save before the
            // first record.
            if (i % kCancelStride == 0 && vexa_prog_cancelled(ctx)) {
                ok = false;
                break;
            }
            const wpt_t &p = ctx->wpt[i];
            packed.resize(kObservationBytes * size_t(std::max(p.nxpt, 0)));
            for (int k = 0; k < p.nxpt; ++k)
                pack_observation(p.xpt[k], &packed[kObservationBytes * size_t(k)]);
            // A point without observations writes zero bytes in the second call, and 0 == 0 counts
            // as success.
            ok = std::fwrite(&p, sizeof p, 1, stream) == 1 &&
                 std::fwrite(packed.data(), 1, packed.size(), stream) == packed.size();
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    // Buffered data may reach the disk as late as here, so a full disk can first show up in this
    // result.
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

bool ba_journal_rewind(ba_journal_t *journal)
{
    if (!journal || !journal->stream)
        return false;
    std::clearerr(journal->stream);
    return std::fseek(journal->stream, 0, SEEK_SET) == 0;
}

// Needs an open stream placed at the start of a record, so ba_journal_rewind comes first and the
// points follow in saved order. The xpt pointer in saved is the old address, to be compared and
// not followed.
bool ba_journal_read_point(ba_journal_t *journal, wpt_t *saved, std::vector<ba_saved_observation_t> *obs)
{
    if (std::fread(saved, sizeof *saved, 1, journal->stream) != 1)
        return false;
    // Keeps its capacity between calls, which spares an allocation per point.
    thread_local std::vector<unsigned char> packed;
    packed.resize(kObservationBytes * size_t(std::max(saved->nxpt, 0)));
    if (std::fread(packed.data(), 1, packed.size(), journal->stream) != packed.size())
        return false;
    obs->resize(size_t(std::max(saved->nxpt, 0)));
    for (size_t k = 0; k < obs->size(); ++k) {
        const unsigned char *in = &packed[kObservationBytes * k];
        ba_saved_observation_t &o = (*obs)[k];
        std::memcpy(&o.u1, in, 8);
        std::memcpy(&o.v1, in + 8, 8);
        std::memcpy(&o.sfm_state, in + 16, 4);
    }
    return true;
}

namespace {

// Checks each point just before overwriting it. If point 5 does not match, points 0 to 4 are
// already restored, so a result of 0 can leave a partly restored block.
int restore_points(vexa_t *ctx, ba_journal_t *journal)
{
    if (!ctx || ctx->nwpt != journal->points || !ba_journal_rewind(journal))
        return 0;
    std::vector<ba_saved_observation_t> obs;
    for (int i = 0; i < ctx->nwpt; ++i) {
        wpt_t saved;
        if (!ba_journal_read_point(journal, &saved, &obs))
            return 0;
        wpt_t &live = ctx->wpt[i];
        // The observations must still be where they were: the saved record
        // would otherwise point into storage that is gone.
        if (saved.nxpt != live.nxpt || saved.xpt != live.xpt)
            return 0;
        std::memcpy(&live, &saved, sizeof saved);
        for (int k = 0; k < live.nxpt; ++k) {
            live.xpt[k].u1 = obs[size_t(k)].u1;
            live.xpt[k].v1 = obs[size_t(k)].v1;
            live.xpt[k].sfm_state = obs[size_t(k)].sfm_state;
        }
    }
    return 1;
}

}  // namespace

int ba_journal_restore(vexa_t *ctx, ba_journal_t *journal)
{
    if (!journal)
        return 0;
    // The read buffers grow with the observation count; running out of memory there is reported as
    // a failed restore.
    try {
        return restore_points(ctx, journal);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

}  // namespace varelto::orientation
