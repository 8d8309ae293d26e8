// The batch dialog's pre-fills and the Batch command's decision.
#include <gtest/gtest.h>

#include "dialogs/dom_config_dialog.h"
#include "dialogs/dsm_config_dialog.h"
#include "dialogs/patch_process_dialog.h"

namespace {

// Fixes the exact texts, including the number of decimals: six for the ground size, three for
// search and hole.
TEST(BatchRules, PrefillsOfTheProductBoxes)
{
    const DsmPrefillTexts batch = DsmPrefill(0.05, 1, 256.0);
    EXPECT_EQ(batch.ground, "0.100000");
    EXPECT_EQ(batch.search, "12.800");
    EXPECT_EQ(batch.hole, "1.600");
    // The orthophoto starts at one and a half times the ground resolution: 0.05 gives 0.075.
    EXPECT_EQ(DomPrefill(0.05), "0.075000");
    // No oriented block: zeros, which OK then refuses (kind 2).
    const DsmPrefillTexts none = DsmPrefill(0.0, 2, 256.0);
    EXPECT_EQ(none.ground, "0.000000");
    EXPECT_EQ(none.search, "0.000");
}

TEST(BatchRules, WhichJobStarts)
{
    prd_job_t products{};
    BatchPlan nothing = PlanBatch({}, products);
    EXPECT_EQ(nothing.engineJob, 0);
    EXPECT_EQ(nothing.productKind, -1);
    EXPECT_TRUE(nothing.endDisplays.empty());

    products.do_dem = products.do_dom = 1;
    // An empty choice leaves every stage off, so the two flags alone select the product job.
    const BatchPlan onlyProducts = PlanBatch({}, products);
    EXPECT_EQ(onlyProducts.engineJob, 0);
    EXPECT_EQ(onlyProducts.productKind, 4);
    EXPECT_EQ(onlyProducts.endDisplays, (std::vector<int>{4, 5}));

    BatchChoice tin;
    tin.tin = true;
    const BatchPlan tinOnly = PlanBatch(tin, prd_job_t{});
    EXPECT_EQ(tinOnly.engineJob, VEXA_JOB_BATCH);
    EXPECT_EQ(tinOnly.productKind, -1);
    const vexa_batch_param_t &s = tinOnly.stages;
    // A TIN tick does not pull in the stages before it; only its own flag is set.
    EXPECT_EQ(std::vector<int>({s.features, s.matching, s.orientation, s.dense, s.tin, s.tex}),
              std::vector<int>({0, 0, 0, 0, 1, 0}));
    EXPECT_FALSE(tinOnly.resetOrientation);

    // Stages and products: the engine job first, its end starts the products.
    BatchChoice all{true, true, false, true};
    // products still carries do_dem and do_dom from the step above.
    const BatchPlan both = PlanBatch(all, products);
    EXPECT_EQ(both.engineJob, VEXA_JOB_BATCH);
    EXPECT_EQ(both.productKind, -1);
    EXPECT_TRUE(both.resetOrientation);
    // Dense is 0, texture 2, DTM 4 and orthophoto 5. Kind 1 is absent because tin is false, and
    // sparse contributes nothing.
    EXPECT_EQ(both.endDisplays, (std::vector<int>{0, 2, 4, 5}));
}

}  // namespace
