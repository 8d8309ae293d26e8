// A scratch project for the qvb reader's tests: an engine context with a
// project path, keyed data files written by hand, the reader plug-in loaded
// by its extension from the program's folder, and reads through it.
#pragma once

#include <osg/Geode>
#include <osg/Geometry>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dem.h"
#include "scene/scene_tiles.h"
#include "scene/tile_names.h"
#include "test_support.h"

namespace qvb_test {

// The plug-in, found as the pager finds it: by the extension, in the
// osgPlugins folder beside the program.
inline osgDB::ReaderWriter *qvb_reader()
{
    static osgDB::ReaderWriter *rw = [] {
        osgDB::Registry::instance()->getLibraryFilePathList().push_front(VARELTO_PROGRAM_DIR);
        return osgDB::Registry::instance()->getReaderWriterForExtension("qvb");
    }();
    return rw;
}

struct ReadOutcome {
    osgDB::ReaderWriter::ReadResult::ReadStatus status = osgDB::ReaderWriter::ReadResult::NOT_IMPLEMENTED;
    osg::ref_ptr<osg::Geode> geode;
};

inline ReadOutcome read_tile(const std::string &name)
{
    ReadOutcome out;
    osgDB::ReaderWriter *rw = qvb_reader();
    if (rw == nullptr) return out;
    osgDB::ReaderWriter::ReadResult r = rw->readNode(name, nullptr);
    out.status = r.status();
    out.geode = dynamic_cast<osg::Geode *>(r.getNode());
    return out;
}

// The first geometry of a geode (null when there is none).
inline osg::Geometry *first_geometry(osg::Geode *g)
{
    return g != nullptr && g->getNumDrawables() > 0 ? g->getDrawable(0)->asGeometry() : nullptr;
}

// A project "p.qva" in a scratch folder; its data files lie in p/.
class QvbProject {
public:
    explicit QvbProject(int edition = 1)
    {
        std::memset(&ctx_, 0, sizeof ctx_);
        vexa_init(&ctx_);
        const std::string path = dir_.file("p.qva");
        std::snprintf(ctx_.path, sizeof ctx_.path, "%s", path.c_str());
        ctx_.edition = edition;
        std::filesystem::create_directories(dir_.path() / "p");
    }
    ~QvbProject()
    {
        for (int k = 0; k < qvb_scene::kLayerKinds; ++k) osg_end_import_qvb(&ctx_, k, nullptr);
        vexa_final(&ctx_);
    }
    QvbProject(const QvbProject &) = delete;
    QvbProject &operator=(const QvbProject &) = delete;

    vexa_t *ctx() { return &ctx_; }

    std::string dat_path(int kind)
    {
        char buf[VEXA_DAT_PATH_MAX] = {0};
        vexa_get_dat_path(&ctx_, kind, buf);
        return buf;
    }

    // A keyed data file, created; closed by the caller with sqlite3_close.
    sqlite3 *create_file(const std::string &path, int version)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
            sqlite3_key(db, ctx_.data_key, 128) != SQLITE_OK) {
            sqlite3_close(db);
            return nullptr;
        }
        exec(db, "create table version(v integer);");
        if (version >= 0) exec(db, "insert into version values(" + std::to_string(version) + ");");
        return db;
    }

    // Spatial tiles at grid (i, 0, 0), boxes of 10 m.
    void set_tiles(int n)
    {
        ctx_.tile = static_cast<tile_t *>(safe_calloc(static_cast<uint64_t>(n), sizeof(tile_t)));
        ctx_.ntile = n;
        for (int i = 0; i < n; ++i) {
            tile_t &t = ctx_.tile[i];
            t.id = i + 1;
            t.ix = i;
            t.minx = 10.0 * i;
            t.maxx = t.minx + 10;
            t.maxy = 10;
            t.maxz = 5;
        }
    }

    // Opens the pool of a layer as the imports do.
    bool open_pool(int kind, int data_kind)
    {
        return vexa_init_db_pool(&ctx_.pool[kind], dat_path(data_kind).c_str(), ctx_.data_key, SQLITE_OPEN_READONLY);
    }

    static void exec(sqlite3 *db, const std::string &sql)
    {
        char *error = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
    }

private:
    varelto::test::ScratchDir dir_;
    vexa_t ctx_;
};

// Writes one packed object with whole streams (one chunk each) and, for
// stream 4 of "texture", one chunk per material.
struct PackedStream {
    int stream;
    std::vector<unsigned char> bytes;
    int items;
};
inline void write_packed(sqlite3 *db, const char *domain, int ix, int format, int64_t items,
                         const std::vector<PackedStream> &streams,
                         const std::vector<std::vector<unsigned char>> &material_chunks = {})
{
    ASSERT_TRUE(vexa_packed_ensure_schema(db));
    int64_t generation = 0;
    ASSERT_TRUE(vexa_packed_begin_object(db, domain, ix, 0, 0, 0, format, items, &generation));
    for (const PackedStream &s : streams)
        ASSERT_TRUE(vexa_packed_write_chunk(db, domain, ix, 0, 0, 0, generation, s.stream, 0, 0, s.items,
                                            s.bytes.data(), static_cast<int>(s.bytes.size())));
    for (size_t k = 0; k < material_chunks.size(); ++k)
        ASSERT_TRUE(vexa_packed_write_chunk(db, domain, ix, 0, 0, 0, generation, 4, static_cast<int>(k),
                                            static_cast<int64_t>(k), 1, material_chunks[k].data(),
                                            static_cast<int>(material_chunks[k].size())));
    ASSERT_TRUE(vexa_packed_finish_object(db, domain, ix, 0, 0, 0, generation));
}

template <class T>
void put(std::vector<unsigned char> &out, const T &v)
{
    const auto *p = reinterpret_cast<const unsigned char *>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

}  // namespace qvb_test
