// Pager threads reading tiles while the layer ends: a read either completes
// on the live pool and records, or finds the layer gone and reads nothing.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "testing/qvb_project.h"

namespace {

using qvb_test::put;
using qvb_test::QvbProject;
using RS = osgDB::ReaderWriter::ReadResult;

// Races tile reads against the end of the layers they read from. Two helpers write one tile each,
// a TIN and a textured mesh of three vertices, into project files that are closed before any pool
// opens on them. Each round then opens the pools, registers the layers, starts eight reader
// threads and ends both layers under them. A read has to give the whole three-vertex tile or be
// refused, and the counters shared by the threads are checked after the last round.
void write_tin_tile(sqlite3 *db)
{
    std::vector<unsigned char> v, t;
    for (int i = 0; i < 3; ++i) {
        // Vertex records are packed without padding: id, three doubles, three floats, an integer
        // and four bytes make 4 + 24 + 12 + 4 + 4 = 48 bytes. The positions (0,0,0), (1,1,0) and
        // (2,0,0) form a real triangle.
        put(v, int32_t(i + 1));
        for (double x : {double(i), double(i % 2), 0.0}) put(v, x);
        for (float n : {0.0f, 0.0f, 1.0f}) put(v, n);
        put(v, int32_t(0));
        for (unsigned char c : {10, 20, 30, 1}) v.push_back(c);
    }
    // The last three numbers are the vertex ids written above, which start at 1.
    for (int32_t x : {1, 0, 1, 2, 3}) put(t, x);
    qvb_test::write_packed(db, "tin", 0, 2, 1, {{1, v, 3}, {2, t, 1}});
}

void write_textured_tile(sqlite3 *db)
{
    std::vector<unsigned char> v, f, c, m;
    for (int i = 0; i < 3; ++i) {
        put(v, int32_t(i + 1));
        for (double x : {double(i), double(i % 2), 0.0}) put(v, x);
        for (float n : {0.0f, 0.0f, 1.0f}) put(v, n);
        put(v, int32_t(0));
        put(c, int32_t(i + 1));
        put(c, int32_t(1));
        // The coordinates come out as (0,0), (0.5,1) and (1,0) for the three records.
        put(c, float(i) / 2);
        put(c, float(i % 2));
    }
    for (int32_t x : {1, 0, 1, 1, 2, 3, 1, 2, 3}) put(f, x);
    std::vector<uint8_t> rgb(16 * 16 * 3, 90);
    uint8_t *png = nullptr;
    const int length = vexa_save_tex(&png, 0, 16, 16, rgb.data());
    ASSERT_GT(length, 0);
    // Four integers and two bytes precede the encoded picture, so the block is 18 + length bytes.
    // The length must be that of the encoded data, not of the 768 raw bytes.
    for (int32_t x : {1, 0, 2, length}) put(m, x);
    m.push_back('m');
    m.push_back(0);
    m.insert(m.end(), png, png + length);
    std::free(png);
    qvb_test::write_packed(db, "texture", 0, 1, 1, {{1, v, 3}, {2, f, 1}, {3, c, 3}}, {m});
}

TEST(QvbConcurrentReads, ReadsRaceTheEndOfTheirLayers)
{
    ASSERT_NE(qvb_test::qvb_reader(), nullptr);
    QvbProject p;
    p.set_tiles(1);
    sqlite3 *db = p.create_file(p.dat_path(VEXA_DAT_TIN), 78);
    ASSERT_NE(db, nullptr);
    write_tin_tile(db);
    sqlite3_close(db);
    db = p.create_file(p.dat_path(VEXA_DAT_TEX), 78);
    ASSERT_NE(db, nullptr);
    write_textured_tile(db);
    sqlite3_close(db);

    // The textured reads' timing lines go nowhere meanwhile.
    fflush(stderr);
    const int saved_stderr = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, 2);
    close(null_fd);
    // A destructor does the restoring because a failed ASSERT in the rounds returns early. It
    // flushes first, so text still buffered goes to /dev/null and not to the restored stream.
    struct Restore {
        int fd;
        ~Restore()
        {
            fflush(stderr);
            dup2(fd, 2);
            close(fd);
        }
    } restore{saved_stderr};

    constexpr int kRounds = 100;
    constexpr int kThreads = 8;
    std::atomic<int> loaded{0}, refused{0}, wrong{0};
    for (int round = 0; round < kRounds; ++round) {
        // The layers as the imports leave them, without a progress dialog.
        ASSERT_TRUE(p.open_pool(qvb_scene::kTinLayer, VEXA_DAT_TIN));
        ASSERT_TRUE(p.open_pool(qvb_scene::kTexturedLayer, VEXA_DAT_TEX));
        ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kTinLayer, p.ctx()));
        ASSERT_TRUE(qvb_scene::register_layer(p.ctx(), qvb_scene::kTexturedLayer, p.ctx()));
        // Names are formed while the layers are registered and then reused after their end, which
        // is what the readers need to be refused. Even threads take the TIN, odd ones the textured
        // tile.
        const std::string names[2] = {qvb_scene::tile_name(p.ctx(), qvb_scene::kTinLayer, 0, 0, 2),
                                      qvb_scene::tile_name(p.ctx(), qvb_scene::kTexturedLayer, 0, 0, 2)};
        std::atomic<int> started{0};
        std::vector<std::thread> readers;
        for (int k = 0; k < kThreads; ++k) {
            readers.emplace_back([&, k] {
                started.fetch_add(1);
                // Until the layer's names stop resolving.
                for (;;) {
                    // Refusal is the sole way out of this loop, so a layer name that kept
                    // resolving would leave the join below waiting.
                    const qvb_test::ReadOutcome r = qvb_test::read_tile(names[k % 2]);
                    if (r.status == RS::FILE_NOT_HANDLED) {
                        refused.fetch_add(1);
                        return;
                    }
                    osg::Geometry *g = qvb_test::first_geometry(r.geode.get());
                    // Anything between a complete tile and a refusal counts as wrong, including a
                    // loaded tile with fewer vertices.
                    if (r.status != RS::FILE_LOADED || g == nullptr || g->getVertexArray()->getNumElements() != 3)
                        wrong.fetch_add(1);
                    else
                        loaded.fetch_add(1);
                }
            });
        }
        while (started.load() < kThreads) std::this_thread::yield();
        // Ending starts once all eight threads are running. The TIN goes second, so its readers
        // can still be loading while the textured layer closes.
        osg_end_import_qvb(p.ctx(), qvb_scene::kTexturedLayer, nullptr);
        osg_end_import_qvb(p.ctx(), qvb_scene::kTinLayer, nullptr);
        EXPECT_EQ(p.ctx()->pool[qvb_scene::kTinLayer], nullptr);
        EXPECT_EQ(p.ctx()->pool[qvb_scene::kTexturedLayer], nullptr);
        // The threads hold references to names and started, which belong to this round, so they
        // must be joined before it ends.
        for (std::thread &t : readers) t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // A thread counts one refusal and stops, so 100 rounds of 8 threads must give exactly 800.
    EXPECT_EQ(refused.load(), kRounds * kThreads);
    EXPECT_GT(loaded.load(), 0);
}

}  // namespace
