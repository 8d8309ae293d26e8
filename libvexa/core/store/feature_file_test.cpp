// The feature data file in both storage layouts: packed features of any size,
// the legacy row tables, descriptors and coded targets.

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/project_test_util.h"
#include "sqlite_db.h"
#include "test_support.h"
#include "vexa/store.h"

namespace {

namespace fs = std::filesystem;
using varelto::SqliteDb;
using varelto::SqliteStmt;
using varelto::test::cell_int;
using varelto::test::Context;
using varelto::test::ScratchDir;

// Gives each k its own values. For k = 300 red is 44 and green is 1, as 300 = 256 + 44, and u is
// 150.25. The steps of 0.5 and 0.125 are exact in binary, so same() can compare with ==.
fpt_t feature(int k)
{
    fpt_t f{};
    f.id = k * 3 + 1;
    f.u = 0.25 + k * 0.5;
    f.v = 4000.0 - k * 0.125;
    f.red = static_cast<uint8_t>(k);
    f.green = static_cast<uint8_t>(k >> 8);
    f.blue = 200;
    for (int i = 0; i < 128; ++i) f.desc[i] = static_cast<uint8_t>(k * 31 + i);
    return f;
}

// Compares field by field, because padding bytes in the struct could differ between equal
// features.
bool same(const fpt_t &a, const fpt_t &b)
{
    return a.id == b.id && a.u == b.u && a.v == b.v && a.red == b.red && a.green == b.green && a.blue == b.blue &&
           std::memcmp(a.desc, b.desc, 128) == 0;
}

// A project with `n` photos in the given layout, written so that its folders
// exist.
void make_project(Context &c, const ScratchDir &dir, int edition, int n)
{
    // The edition must be set before the export, which lays out the project's folders.
    c->edition = edition;
    for (int i = 0; i < n; ++i) c.add_photo();
    ASSERT_EQ(vexa_export(c.get(), dir.file("p.qva").c_str()), 1);
}

void give_features(Context &c, int id, int n)
{
    pht_t *p = vexa_get_pht(c.get(), id);
    ASSERT_EQ(vexa_reserve_fpt(c.get(), id, n), 1);
    // Filling starts again at slot 0, so features given earlier are replaced and not added to.
    p->nf = 0;
    for (int k = 0; k < n; ++k) p->fpt[p->nf++] = feature(k);
}

// The parameter is the edition: 1 for the single feature file, 2 for a file per photo.
class FeatureLayouts : public testing::TestWithParam<int> {};

TEST_P(FeatureLayouts, ManyFeaturesRoundTripThroughTwoChunks)
{
    ScratchDir dir;
    Context c;
    make_project(c, dir, GetParam(), 8);
    // One more than the 65536 items of a full chunk, so the last feature stands alone in a second
    // chunk.
    constexpr int kMany = 65537;
    give_features(c, 7, kMany);
    give_features(c, 2, 5);

    ASSERT_EQ(vexa_begin_export_fpt(c.get()), 1);
    EXPECT_EQ(vexa_export_fpt(c.get(), 7), 1);
    EXPECT_EQ(vexa_export_fpt(c.get(), 2), 1);
    EXPECT_EQ(vexa_export_fpt(c.get(), 99), 0);
    vexa_end_export_fpt(c.get());

    if (GetParam() == 2) {
        const std::string file = dir.file("p/feat/7.qvb");
        ASSERT_TRUE(fs::exists(file));
        SqliteDb db = varelto::test::open_data(c.get(), file);
        EXPECT_EQ(cell_int(db.get(), "select nfeat from num_7;"), kMany);
        EXPECT_EQ(cell_int(db.get(), "select count(*) from packed_chunk where stream=7;"), 2);
        // There is no connection to keep in the folder layout, hence the 0; the imports below work
        // all the same.
        EXPECT_EQ(vexa_begin_import_fpt(c.get()), 0);
    } else {
        EXPECT_EQ(vexa_export_fpt(c.get(), 2), 0); /* no kept connection */
        ASSERT_EQ(vexa_begin_import_fpt(c.get()), 1);
    }

    // With the features gone from memory, what the import returns must come from the file.
    vexa_clear_fpt(c.get());
    EXPECT_EQ(vexa_import_fpt(c.get(), 7), kMany);
    pht_t *p = vexa_get_pht(c.get(), 7);
    ASSERT_EQ(p->nf, kMany);
    EXPECT_EQ(p->fcap, kMany);
    // 0 and 1 lie at the start, 65535 ends the first chunk and 65536 is the only item of the
    // second.
    for (int k : {0, 1, 65535, 65536}) EXPECT_TRUE(same(p->fpt[k], feature(k))) << k;

    // The readers into caller arrays and the descriptor copy.
    int cap = 2;
    // The block comes from safe_calloc because the reader may reallocate it. Room for 2 against 5
    // stored features forces that growth, and photo 2's own count is 0 by now, so the size has to
    // come from the file.
    auto *array = static_cast<fpt_t *>(safe_calloc(2, sizeof(fpt_t)));
    EXPECT_EQ(vexa_import_fpt_ext(c.get(), 2, &cap, &array), 5);
    EXPECT_EQ(cap, 5);
    EXPECT_TRUE(same(array[4], feature(4)));
    EXPECT_EQ(vexa_import_fpt_ext_num(c.get(), 2, 10, &array), 5);
    // Zeroed so that a write beyond the limit of 3 would show: slot 3 must still have id 0, where
    // feature(3) would have put 10.
    std::memset(array, 0, 5 * sizeof(fpt_t));
    EXPECT_EQ(vexa_import_fpt_ext_num(c.get(), 2, 3, &array), 3);
    EXPECT_TRUE(same(array[2], feature(2)));
    EXPECT_EQ(array[3].id, 0);
    safe_free(array);
    std::vector<uint8_t> desc(128 * 4);
    EXPECT_EQ(vexa_import_fpt_desc_num(c.get(), 7, 4, desc.data()), 4);
    EXPECT_EQ(std::memcmp(desc.data() + 3 * 128, feature(3).desc, 128), 0);
    vexa_end_import_fpt(c.get());
}

// The readers into caller arrays tell a photo without features (0) from one
// whose stored features cannot be read (-1, with a line).
TEST_P(FeatureLayouts, UnreadableFeaturesAreNoEmptyOnes)
{
    ScratchDir dir;
    Context c;
    make_project(c, dir, GetParam(), 3);
    give_features(c, 1, 40);
    ASSERT_EQ(vexa_begin_export_fpt(c.get()), 1);
    ASSERT_EQ(vexa_export_fpt(c.get(), 1), 1);
    vexa_end_export_fpt(c.get());
    char path[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(c.get(), VEXA_DAT_FEAT, path);
    // The folder layout's path ends in a slash, so the photo's file name can be appended directly.
    const std::string data = GetParam() == 2 ? std::string(path) + "1.qvb" : std::string(path);
    ASSERT_TRUE(fs::exists(data)) << data;
    {
        // Every chunk's bytes no longer match their checksum.
        SqliteDb db = varelto::test::open_data(c.get(), data);
        // zeroblob keeps each chunk's length, so the size still fits and only the content is
        // wrong.
        ASSERT_TRUE(db.exec("update packed_chunk set data=zeroblob(length(data));"));
    }
    // The result is not checked, since it is 0 in the folder layout even when nothing is wrong.
    vexa_begin_import_fpt(c.get());
    int cap = 0;
    fpt_t *array = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_import_fpt_ext(c.get(), 1, &cap, &array), -1);
    auto *fixed = static_cast<fpt_t *>(safe_calloc(4, sizeof(fpt_t)));
    EXPECT_EQ(vexa_import_fpt_ext_num(c.get(), 1, 4, &fixed), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vexa_import_fpt_ext: features of photo 1 cannot be read"), std::string::npos) << err;
    EXPECT_NE(err.find("vexa_import_fpt_ext_num: features of photo 1 cannot be read"), std::string::npos) << err;
    // Photo 2 has none stored: 0, without a line.
    testing::internal::CaptureStderr();
    // Photo 2 was never exported. In the folder layout its file does not exist, and in the single
    // file it has neither object nor rows; both must read as 0.
    EXPECT_EQ(vexa_import_fpt_ext(c.get(), 2, &cap, &array), 0);
    EXPECT_EQ(vexa_import_fpt_ext_num(c.get(), 2, 4, &fixed), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    vexa_end_import_fpt(c.get());
    safe_free(array);
    safe_free(fixed);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FeatureLayouts, testing::Values(1, 2),
                         [](const auto &info) { return info.param == 1 ? "SingleFile" : "Folder"; });

// The single feature file as an older version left it: features as rows.
void legacy_rows(Context &c, const std::string &file, int id, const std::vector<int> &desc_sizes)
{
    // The connection closes when the helper returns, before the test reads the file through its
    // own.
    SqliteDb db = varelto::test::open_data(c.get(), file);
    ASSERT_TRUE(db.exec(("create table fpt_" + std::to_string(id) + "(id,u,v,red,green,blue,desc);").c_str()));
    SqliteStmt ins(db.get(), "insert into fpt_" + std::to_string(id) + " values(?,?,?,?,?,?,?);");
    // One row per entry, the entry being the byte length of the stored descriptor.
    for (size_t k = 0; k < desc_sizes.size(); ++k) {
        const fpt_t f = feature(static_cast<int>(k));
        ins.bind_int(1, f.id);
        ins.bind_double(2, f.u);
        ins.bind_double(3, f.v);
        ins.bind_int(4, f.red + 256); /* only the low 8 bits count */
        ins.bind_int(5, f.green);
        ins.bind_int(6, f.blue);
        ins.bind_blob(7, f.desc, desc_sizes[k]);
        ASSERT_TRUE(ins.run());
        ins.reset();
    }
}

TEST(FeatureFile, LegacyRowsAreReadWhenNoPackedObjectExists)
{
    ScratchDir dir;
    Context c;
    make_project(c, dir, 1, 3);
    const std::string file = dir.file("p/feat.qvb");
    legacy_rows(c, file, 1, {128, 64, 130});
    legacy_rows(c, file, 2, {128, 128, 128, 128});

    // More rows than the count the photo held: the array grows, nothing is
    // written past it.
    vexa_get_pht(c.get(), 1)->nf = 1;
    EXPECT_EQ(vexa_import_fpt(c.get(), 1), 3);
    const pht_t *p = vexa_get_pht(c.get(), 1);
    EXPECT_TRUE(same(p->fpt[2], feature(2)));
    // The row holds 1 + 256 = 257, of which the reader keeps 1.
    EXPECT_EQ(p->fpt[1].red, 1);

    // The 0xEE filling cannot be taken for a copied descriptor.
    std::vector<uint8_t> desc(128 * 3, 0xEE);
    EXPECT_EQ(vexa_import_fpt_desc_num(c.get(), 1, 3, desc.data()), 0); /* no kept connection */
    ASSERT_EQ(vexa_begin_import_fpt(c.get()), 1);
    testing::internal::CaptureStderr();
    // Row 1 has only 64 bytes and is skipped, so the third row's descriptor lands in slot 1; that
    // is why byte 128 is compared with feature(2) below.
    EXPECT_EQ(vexa_import_fpt_desc_num(c.get(), 1, 3, desc.data()), 2);
    const std::string err = testing::internal::GetCapturedStderr();
    vexa_end_import_fpt(c.get());
    EXPECT_EQ(err, "vexa_import_fpt_desc_num: invalid descriptor photo=1 row=1 bytes=64\n");
    EXPECT_EQ(std::memcmp(desc.data() + 128, feature(2).desc, 128), 0);

    // A count without its features loaded is not written over the stored ones.
    vexa_get_pht(c.get(), 3)->nf = 5;
    ASSERT_EQ(vexa_begin_export_fpt(c.get()), 1);
    EXPECT_EQ(vexa_export_fpt(c.get(), 3), 0);
    vexa_end_export_fpt(c.get());

    // A photo with neither packed object nor rows reads as 0 features.
    EXPECT_EQ(vexa_import_fpt(c.get(), 3), 0);
    EXPECT_EQ(vexa_get_pht(c.get(), 3)->nf, 0);

    // Once written, the packed object wins over the old rows, even when empty.
    vexa_get_pht(c.get(), 2)->nf = 0;
    ASSERT_EQ(vexa_begin_export_fpt(c.get()), 1);
    ASSERT_EQ(vexa_export_fpt(c.get(), 2), 1);
    vexa_end_export_fpt(c.get());
    // A stale count of 4 must not affect the result: the empty object decides.
    vexa_get_pht(c.get(), 2)->nf = 4;
    EXPECT_EQ(vexa_import_fpt(c.get(), 2), 0);
    ASSERT_EQ(vexa_begin_import_fpt(c.get()), 1);
    std::vector<uint8_t> none(128);
    // The context may be null because this reader works on the connection alone.
    EXPECT_EQ(vexa_import_fpt_desc_num_db(nullptr, 2, 1, none.data(), c->dat_db[VEXA_DAT_FEAT]), 0);
    EXPECT_EQ(vexa_import_fpt_desc_num_db(nullptr, 1, 3, desc.data(), c->dat_db[VEXA_DAT_FEAT]), 2);
    EXPECT_EQ(vexa_import_fpt_desc_num_db(nullptr, 1, 3, desc.data(), nullptr), 0);
    vexa_end_import_fpt(c.get());
}

TEST(FeatureFile, LegacyRowWithoutDescriptorReadsAsZeros)
{
    ScratchDir dir;
    Context c;
    make_project(c, dir, 1, 1);
    // The first row has an empty descriptor and the second a full one, which shows that the gap in
    // one row does not shift the next.
    legacy_rows(c, dir.file("p/feat.qvb"), 1, {0, 128});
    EXPECT_EQ(vexa_import_fpt(c.get(), 1), 2);
    const pht_t *p = vexa_get_pht(c.get(), 1);
    const uint8_t zeros[128] = {};
    EXPECT_EQ(std::memcmp(p->fpt[0].desc, zeros, 128), 0);
    EXPECT_TRUE(same(p->fpt[1], feature(1)));
}

TEST(FeatureFile, TargetsAreRewrittenWholeOrNotAtAll)
{
    ScratchDir dir;
    Context c;
    make_project(c, dir, 2, 2);
    auto add_target = [&](int id, int code) {
        // u depends on the id, so target 3 is recognised below by 10.5 * 3 = 31.5.
        tpt_t t{id, code, 10.5 * id, 20.25, 0.5, 3.0, 2.0, 0.1};
        return vexa_insert_tpt(c.get(), 2, &t);
    };
    ASSERT_TRUE(add_target(1, 101) && add_target(2, 102) && add_target(3, 103));
    ASSERT_EQ(vexa_begin_export_fpt(c.get()), 1);
    EXPECT_EQ(vexa_export_tpt(c.get(), 2), 1);

    vexa_unload_tpt(c.get(), 2);
    // The count is cleared along with the array, so the 3 found after the import can only come
    // from the file.
    vexa_get_pht(c.get(), 2)->nt = 0;
    // 0 is also the result of a successful import, so the checks that matter are those on nt and
    // the targets.
    EXPECT_EQ(vexa_import_tpt(c.get(), 2), 0);
    const pht_t *p = vexa_get_pht(c.get(), 2);
    ASSERT_EQ(p->nt, 3);
    EXPECT_EQ(p->tpt[2].code, 103);
    EXPECT_EQ(p->tpt[2].u, 31.5);

    // Two targets with one id: the second insert fails, and the file keeps
    // the previous three.
    vexa_get_pht(c.get(), 2)->nt = 0;
    // The ids must clash and the codes need not: the id is the table's primary key. The failure
    // comes after the old rows were deleted inside the transaction, so finding three again shows
    // that the deletion was undone too.
    ASSERT_TRUE(add_target(5, 1) && add_target(5, 2));
    EXPECT_EQ(vexa_export_tpt(c.get(), 2), 0);
    vexa_import_tpt(c.get(), 2);
    EXPECT_EQ(vexa_get_pht(c.get(), 2)->nt, 3);

    SqliteDb db = varelto::test::open_data(c.get(), dir.file("p/feat/2.qvb"));
    EXPECT_EQ(cell_int(db.get(), "select count(*) from version;"), 0);
}

}  // namespace
