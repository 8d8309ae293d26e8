// block-small's photos with up to 1024 features each extracted, the input of
// the matching checks on the whole block: extracted once per run here, in a
// step of the block-small chain, and copied by every check that reads them
// (features/testing/feature_project.h: BlockSmallWithFeatures).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "chain.h"
#include "core/testing/store_fixture.h"
#include "truth/truth.h"
#include "vexa/features.h"
#include "vexa/store.h"

namespace {

namespace chain = varelto::test::chain;

TEST(BlockSmallFeatures, EveryPhotoKeepsItsFeaturesInTheReopenedProject)
{
    VARELTO_REQUIRE_SHARED_DATA("block-small");
    const auto data = varelto::test::shared_data_dir() / "block-small";
    varelto::truth::Block block;
    std::string error;
    ASSERT_TRUE(varelto::truth::load_block(data, block, error)) << error;

    const auto folder = chain::folder(chain::kFeatures);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    ASSERT_TRUE(std::filesystem::create_directories(folder, ec)) << ec.message();
    const std::string path = (folder / "block.qva").string();
    {
        varelto::test::Context ctx;
        for (const auto &im : block.images) ASSERT_GT(ctx.add_photo((data / "images" / im.name).string().c_str()), 0);
        ctx->featcfg.nfeat = 1024;
        ASSERT_EQ(vexa_export(ctx.get(), path.c_str()), 1);
        ASSERT_EQ(vexa_feat_all(ctx.get()), 1);
    }

    // What the checks read: every photo, in the truth's order, with its features.
    varelto::test::Context reopened;
    ASSERT_GT(vexa_import(reopened.get(), path.c_str(), 0), 0);
    ASSERT_EQ(reopened->npht, static_cast<int>(block.images.size()));
    for (int i = 0; i < reopened->npht; ++i) {
        const pht_t &p = reopened->pht[i];
        EXPECT_EQ(std::filesystem::path(p.path).filename(), block.images[static_cast<size_t>(i)].name);
        EXPECT_GT(p.nf, 100) << p.path;
        EXPECT_LE(p.nf, 1024) << p.path;
    }
    EXPECT_EQ(reopened->featcfg.nfeat, 1024);
    if (!HasFailure()) chain::mark_done(chain::kFeatures);
}

}  // namespace
