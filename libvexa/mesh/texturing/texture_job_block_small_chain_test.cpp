// The block-small chain's texture step: the texture job on a copy of the TIN
// project, started as the program starts it (its textured data cleared
// first). The project stays in the step's folder for the steps after it.

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "chain.h"
#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "orientation/testing/local_mode.h"
#include "vexa/densestore.h"
#include "vexa/tinstore.h"

namespace {

namespace chain = varelto::test::chain;

TEST(TextureJobBlockSmall, TexturesEveryMeshedTile)
{
    VARELTO_REQUIRE_CHAIN_STEP(chain::kTin);
    ASSERT_TRUE(chain::copy_step(chain::kTin, chain::folder(chain::kTex)));
    varelto::test::InstalledGeoids geoids;
    varelto::test::Context ctx;
    vexa_t *c = ctx.get();
    const std::string project = (chain::folder(chain::kTex) / "local.qva").string();
    ASSERT_GT(vexa_import(c, project.c_str(), 0), 0);
    ASSERT_EQ(vexa_import_wpt(c), 1);
    ASSERT_EQ(vexa_import_tile(c), 1);
    ASSERT_GT(c->ntile, 0);

    vexa_clear_data(c, 7);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(varelto::orientation::test::run_job(c, VEXA_JOB_TEXTURE)) << c->prog.msg;
    std::printf("texture job: %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    // Every tile with a TIN has its textured mesh, every face a material
    // whose image is stored.
    ASSERT_EQ(vexa_begin_import_tin(c), 1);
    ASSERT_EQ(vexa_begin_import_tex(c), 1);
    int textured = 0;
    for (int t = 0; t < c->ntile; ++t) {
        if (vexa_tin_count(c, t) < 1) continue;
        ASSERT_EQ(vexa_import_tex(c, t), 1) << t;
        const tile_t &tile = c->tile[t];
        EXPECT_GT(tile.ntextri, 0) << t;
        EXPECT_GT(tile.nmat, 0) << t;
        for (int i = 0; i < tile.ntextri; ++i) {
            const vexa_textri_t &f = tile.textri[i];
            ASSERT_TRUE(f.material >= 1 && f.material <= tile.nmat) << t << " face " << i;
        }
        for (int m = 0; m < tile.nmat; ++m) EXPECT_GT(tile.mat[m].image_size, 0) << t << " material " << m;
        textured += tile.ntextri > 0;
        vexa_free_tex(c, t);
    }
    vexa_end_import_tex(c);
    vexa_end_import_tin(c);
    ASSERT_GT(textured, 0);
    if (!HasFailure()) chain::mark_done(chain::kTex);
}

}  // namespace
