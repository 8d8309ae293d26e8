// The source signature on a temporary project tree: single data files, a
// missing one, per-item folders listed in any order, a touched file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <vexa.h>

#include "measure/profiles/source_signature.h"

namespace {

namespace fs = std::filesystem;

// Writes a file (or makes a folder) and sets its last-write time.
void Make(const fs::path &path, long seconds, long nanoseconds, bool folder = false)
{
    if (folder)
        fs::create_directories(path);
    else
        std::ofstream(path) << "x";
    // utimensat takes the access time first and the write time second; both get the same value.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    // ASSERT_EQ leaves only this helper on failure; the calling test runs on, marked as failed.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Repeats the tick formula on its own rather than calling LastWriteTicks, so an error there cannot
// hide in the expected values.
std::string Ticks(long seconds, long nanoseconds)
{
    return std::to_string((static_cast<long long>(seconds) + 11644473600LL) * 10000000LL + nanoseconds / 100);
}

// Owns a temporary project folder and a context whose path points into it, so that
// vexa_get_dat_path yields paths the tests can fill. Both are released in the destructor.
struct Project {
    explicit Project(int edition)
    {
        // Process id and edition keep parallel runs, and the two tests of this program, in
        // separate folders.
        root = fs::temp_directory_path() / ("profile_signature_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(edition));
        fs::remove_all(root);
        fs::create_directories(root);
        ctx = static_cast<vexa_t *>(safe_calloc(1, sizeof(vexa_t)));
        vexa_init(ctx);
        const std::string path = (root / "site.qva").string();
        // strncpy adds no terminator when it fills its count, so the last byte is kept out of the
        // copy.
        std::strncpy(ctx->path, path.c_str(), sizeof ctx->path - 1);
        ctx->edition = edition;
    }
    ~Project()
    {
        // Finishes the context while its memory still exists.
        vexa_final(ctx);
        safe_free(ctx);
        fs::remove_all(root);
    }
    std::string DataPath(int kind)
    {
        char buf[VEXA_DAT_PATH_MAX] = {};
        vexa_get_dat_path(ctx, kind, buf);
        return buf;
    }
    fs::path root;
    vexa_t *ctx = nullptr;
};

TEST(SourceSignature, SingleFilesMissingFilesAndTouchedFiles)
{
    Project p(1);
    const std::string dense = p.DataPath(VEXA_DAT_DENSE), dsm = p.DataPath(VEXA_DAT_DSM);
    ASSERT_FALSE(dense.empty());
    // Nothing has been written yet, so the time is the INT64_MIN that stands for an unreadable
    // file.
    EXPECT_EQ(SourceSignature(p.ctx, 1), "5:-9223372036854775808|");
    Make(dense, 1700000000, 123456789);
    Make(dsm, 1600000000, 5);
    EXPECT_EQ(SourceSignature(p.ctx, 3), "5:" + Ticks(1700000000, 123456789) + "|9:" + Ticks(1600000000, 5) + "|");
    EXPECT_EQ(SourceSignature(p.ctx, 2), "9:" + Ticks(1600000000, 5) + "|");
    EXPECT_EQ(SourceSignature(p.ctx, 0), "");
    const std::string before = SourceSignature(p.ctx, 2);
    // 5 ns counted as 0 ticks and 200 ns counts as 2, so the text must differ.
    Make(dsm, 1600000000, 200);  // touched: 100 ns later
    EXPECT_NE(SourceSignature(p.ctx, 2), before);
}

TEST(SourceSignature, FolderItemsSortedByteWiseWhateverTheCreationOrder)
{
    // Edition 2 is what makes the signature look for the tile folder.
    Project p(2);
    const fs::path dense = p.DataPath(VEXA_DAT_DENSE);
    // A folder at the dense path leads to the listing branch instead of a single file time.
    fs::create_directories(dense);
    Make(dense / "b.qvb", 1000, 0);
    Make(dense / "a.qvb", 2000, 0);
    Make(dense / "B.qvb", 3000, 0);
    // The DSM file and its tile folder beside it.
    const std::string dsm = p.DataPath(VEXA_DAT_DSM);
    Make(dsm, 4000, 0);
    // Without an argument this strips the extension, which is how the signature derives the
    // folder.
    const fs::path tiles = fs::path(dsm).replace_extension();
    fs::create_directories(tiles);
    Make(tiles / "2", 6000, 0);
    Make(tiles / "10", 5000, 0);
    // Upper case sorts before lower case, and "10" before "2" because '1' is less than '2'. The
    // tile items follow the DSM's own time directly.
    EXPECT_EQ(SourceSignature(p.ctx, 3), "5:B.qvb:" + Ticks(3000, 0) + ";a.qvb:" + Ticks(2000, 0) + ";b.qvb:" +
                                             Ticks(1000, 0) + ";|9:" + Ticks(4000, 0) + "10:" + Ticks(5000, 0) +
                                             ";2:" + Ticks(6000, 0) + ";|");
    // A folder that cannot be listed gives no items.
    EXPECT_EQ(FolderItems((p.root / "none").string()), "");
}

}  // namespace
