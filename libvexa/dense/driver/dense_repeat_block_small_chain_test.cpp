// The dense job on block-small run twice, each time on a fresh copy of the
// chain's oriented project, with the chain's threads: the final depth maps of
// every view and the tile's dense points must be the same to the bit, in the
// order they are stored. The runs are at level 4 (a sixteenth of the chain's
// pixels at level 2), so that two of them stay cheap; the block's one tile is
// the whole job. As for the orientation beside it, the files themselves are
// not compared (every page is encrypted with a fresh nonce): what they hold
// is, read back through the engine.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain.h"
#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "orientation/testing/local_mode.h"
#include "vexa/densestore.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace {

namespace chain = varelto::test::chain;

// What the dense job stored, as bytes in a fixed order: each view's final
// map (size, depth range and every buffer), then each tile's points with all
// their fields.
struct DenseContent {
    std::vector<unsigned char> bytes;
    int maps = 0;
    long long points = 0;
};

template <class T>
void append(std::vector<unsigned char> &out, const T &value)
{
    const auto *p = reinterpret_cast<const unsigned char *>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

template <class T>
void append(std::vector<unsigned char> &out, const std::vector<T> &values)
{
    const auto *p = reinterpret_cast<const unsigned char *>(values.data());
    out.insert(out.end(), p, p + values.size() * sizeof(T));
}

DenseContent dense_run(const std::filesystem::path &folder)
{
    DenseContent out;
    EXPECT_TRUE(chain::copy_step(chain::kOriented, folder));
    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    const std::string project = (folder / "local.qva").string();
    if (vexa_import(c, project.c_str(), 0) <= 0 || vexa_import_wpt(c) != 1) {
        ADD_FAILURE() << "cannot read " << project;
        return out;
    }
    c->featcfg.level = 4;
    testing::internal::CaptureStderr();
    const bool ran = varelto::orientation::test::run_job(c, VEXA_JOB_DENSE);
    const std::string log = testing::internal::GetCapturedStderr();
    if (!ran) {
        ADD_FAILURE() << c->prog.msg << "\n" << log;
        return out;
    }

    if (vexa_begin_import_fdepth(c) != 1) {
        ADD_FAILURE() << "no final depth maps in " << project;
        return out;
    }
    for (int i = 0; i < c->npht; ++i) {
        const int32_t id = c->pht[i].id;
        int32_t w = 0, h = 0;
        float lo = 0, hi = 0;
        if (vexa_query_depth_blob(c, id, 1, &w, &h, &lo, &hi) != 1) continue;
        const size_t n = size_t(w) * size_t(h);
        std::vector<float> depth(n), normal(3 * n), cost(n, -1.0f);
        std::vector<uint8_t> valid(n, 2);
        EXPECT_EQ(vexa_read_depth_blob(c, id, 1, depth.data(), normal.data(), cost.data(), valid.data(), w, h), 1)
            << "view " << id;
        for (const auto v : {id, w, h}) append(out.bytes, v);
        append(out.bytes, lo), append(out.bytes, hi);
        append(out.bytes, depth), append(out.bytes, normal), append(out.bytes, cost), append(out.bytes, valid);
        ++out.maps;
    }
    vexa_end_import_fdepth(c);

    if (vexa_import_tile(c) != 1 || vexa_begin_import_dpt(c) != 1) {
        ADD_FAILURE() << "no dense points in " << project;
        return out;
    }
    for (int t = 0; t < c->ntile; ++t) {
        if (vexa_import_dpt(c, t) != 1) continue;
        append(out.bytes, t);
        for (int i = 0; i < c->tile[t].ndpt; ++i) {
            const dpoint_t &p = c->tile[t].dpt[i];
            append(out.bytes, p.id);
            for (const double v : {p.x, p.y, p.z, p.nx, p.ny, p.nz}) append(out.bytes, v);
            for (const uint8_t v : {p.red, p.green, p.blue}) append(out.bytes, v);
            append(out.bytes, p.code), append(out.bytes, p.level), append(out.bytes, p.support);
        }
        out.points += c->tile[t].ndpt;
        vexa_free_dpt(c, t);
    }
    vexa_end_import_dpt(c);
    return out;
}

TEST(DenseJobRepeat, SecondRunOfBlockSmallStoresTheSameMapsAndPoints)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    VARELTO_REQUIRE_CHAIN_STEP(chain::kOriented);
    varelto::test::InstalledGeoids geoids;
    varelto::test::ScratchDir scratch;
    const DenseContent a = dense_run(scratch.path() / "first");
    ASSERT_FALSE(HasFailure());
    const DenseContent b = dense_run(scratch.path() / "second");
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(a.maps, 0);
    ASSERT_GT(a.points, 1000);
    EXPECT_EQ(a.maps, b.maps);
    EXPECT_EQ(a.points, b.points);
    ASSERT_EQ(a.bytes.size(), b.bytes.size());
    size_t differing = 0, first = a.bytes.size();
    for (size_t i = 0; i < a.bytes.size(); ++i)
        if (a.bytes[i] != b.bytes[i] && !differing++) first = i;
    EXPECT_EQ(differing, 0u) << "of " << a.bytes.size() << " stored bytes; the first at " << first;
    std::printf("block-small dense job at level 4, twice: %d maps, %lld points, %zu bytes alike\n", a.maps, a.points,
                a.bytes.size());
}

}  // namespace
