// The observation budget and the selection of an adjustment's points.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/store_fixture.h"
#include "orientation/selection/observation_selection.h"
#include "orientation/testing/recon_fixture.h"
#include "test_support.h"

namespace varelto::orientation {
namespace {

// Written as an unsigned 64-bit constant so that products such as 8 * GiB cannot overflow a 32-bit
// int.
constexpr uint64_t GiB = 1073741824ull;

// The unset cases pin the arithmetic. With 1 GiB free the expected budget is half of it over 3072
// bytes: 536870912 / 3072 = 174762.67, cut to 174762. With 8 GiB the same sum gives 1398101, so
// the ceiling of 1000000 applies.
TEST(BaObservationBudget, FromMemoryAndVariable)
{
    struct Case {
        std::optional<SystemMemory> memory;
        const char *variable;
        uint64_t budget;
    };
    // UINT64_MAX as available commit stands for no commit limit, which leaves physical memory
    // alone to decide the budget.
    const SystemMemory one{GiB, UINT64_MAX}, eight{8 * GiB, UINT64_MAX};
    // A variable that is empty, zero, negative, too large for 64 bits or followed by other
    // characters must act as if unset. The case 174761 is one below the memory budget of 174762,
    // so it shows that the smaller of the two figures wins even at the boundary.
    const Case cases[] = {
        {one, nullptr, 174762},
        {eight, nullptr, 1000000},
        {std::nullopt, nullptr, 1000000},  // unreadable: the ceiling
        {eight, "500000", 500000},
        {eight, "12x", 1000000},
        {eight, "0", 1000000},
        {eight, "2000000", 1000000},  // can only lower
        {eight, "", 1000000},
        {eight, "-5", 1000000},
        {eight, "99999999999999999999999", 1000000},
        {one, "174761", 174761},
        {SystemMemory{8 * GiB, 2 * GiB + GiB / 2}, nullptr, 174762},  // enforced commit: 0.5 GiB left over 2 GiB
        {SystemMemory{8 * GiB, 2 * GiB}, nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ba_observation_budget_from(c.memory, c.variable), c.budget)
            << (c.variable ? c.variable : "(unset)") << " " << (c.memory ? c.memory->available_physical : 0);
}

// The same meminfo text is read under two overcommit modes, the second argument of
// system_memory_from. Only mode 2 may let the commit figures reduce the budget.
TEST(BaObservationBudget, CommitCountsOnlyWhenTheKernelEnforcesIt)
{
    // Heuristic overcommit: Committed_AS far above CommitLimit is normal.
    const std::string meminfo = "MemTotal:       16000000 kB\n"
                                "MemAvailable:    1048576 kB\n"
                                "CommitLimit:     8000000 kB\n"
                                "Committed_AS:   20000000 kB\n";
    const auto heuristic = system_memory_from(meminfo, 0);
    ASSERT_TRUE(heuristic);
    // MemAvailable is 1048576 kB, exactly 1 GiB, so the budget below must equal the 1 GiB case of
    // the table above.
    EXPECT_EQ(heuristic->available_physical, GiB);
    EXPECT_EQ(ba_observation_budget_from(heuristic, nullptr), 174762u);
    const auto strict = system_memory_from(meminfo, 2);
    ASSERT_TRUE(strict);
    // Committed_AS exceeds CommitLimit by 12000000 kB. The unsigned difference must stop at 0;
    // wrapped around, it would look like almost unlimited memory.
    EXPECT_EQ(strict->available_commit, 0u);
    EXPECT_EQ(ba_observation_budget_from(strict, nullptr), 0u);
    // Without a MemAvailable line the result is empty, not a reading of zero: zero would forbid
    // every observation, while an unreadable figure gives the ceiling.
    EXPECT_FALSE(system_memory_from("MemTotal: 5 kB\n", 0));
    // This machine can be read.
    EXPECT_TRUE(read_system_memory());
    EXPECT_TRUE(read_process_memory());
    EXPECT_LE(ba_observation_budget(), 1000000u);
}

// On an 800 x 600 photo a cell is 100 x 75 pixels and the index is row * 8 + column. The
// observation (100, 599) lies in column 1, row 7, hence 57, and (99.9, 75) in column 0, row 1,
// hence 8. Positions on the far edge or outside the image go to the nearest border cell, so
// (799.9, 600) gives 63 and not a row 8.
TEST(BaImageGridCell, EdgesClampIntoTheGrid)
{
    pht_t photo{};
    photo.width = 800, photo.height = 600;
    struct Case {
        double u, v;
        int cell;
    };
    for (const Case &c : {Case{0, 0, 0}, Case{800, 0, 7}, Case{-1, 0, 0}, Case{99.9, 75, 8}, Case{100, 599, 57},
                          Case{799.9, 600, 63}, Case{1e9, -1e9, 7}}) {
        xpt_t o{};
        o.u = c.u, o.v = c.v;
        EXPECT_EQ(ba_image_grid_cell(&photo, &o), c.cell) << c.u << "," << c.v;
    }
}

// A small hand-made block: photos 1..n oriented, 800 x 600; points by their
// observations (photo, u, v).
struct SmallBlock {
    varelto::test::Context ctx;
    explicit SmallBlock(int photos)
    {
        for (int i = 0; i < photos; ++i) {
            pht_t p{};
            p.width = 800, p.height = 600, p.scale = 1;
            vexa_insert_pht(ctx.get(), &p);
        }
    }
    // Returns the new point's id. Observations follow the order of the photo list, so a test can
    // alter xpt[k] knowing which photo it belongs to. All start with sfm_state 1, meaning usable,
    // and u grows by 100 from one to the next.
    int point(std::initializer_list<int> photos, int type = 5)
    {
        wpt_t w{};
        w.type = type, w.coord = 1;
        const int id = vexa_insert_wpt(ctx.get(), &w);
        double u = 10;
        for (int photo : photos) {
            xpt_t x{};
            x.iphoto = photo, x.u = u, x.v = 20, x.sfm_state = 1;
            u += 100;
            // The point is looked up by id for every addition, so no pointer is held across calls
            // that change it.
            vexa_add_xpt2wpt(vexa_get_wpt(ctx.get(), id), &x);
        }
        return id;
    }
    // Runs the selection over the whole context, without rec, mask or prioritized photos. Stderr
    // is captured even when the caller passes no line, which keeps the diagnostics out of the test
    // output.
    int select(ba_selection_t &sel, uint64_t budget, std::string *line = nullptr)
    {
        testing::internal::CaptureStderr();
        const int ok = ba_select_observations(ctx.get(), nullptr, &sel, budget, nullptr, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        if (line)
            *line = err;
        return ok;
    }
};

// Each rejected point breaks one rule and is otherwise ordinary, so a wrong flag points to the
// rule that failed.
TEST(BaSelectObservations, CandidatesAndTheUnboundedCase)
{
    SmallBlock b(3);
    const int twice = b.point({1, 2, 3});
    vexa_get_wpt(b.ctx.get(), twice)->xpt[1].iphoto = 1;  // two observations in photo 1: never a candidate
    const int single = b.point({2});          // one observation: only as an anchor
    const int anchored = b.point({3});
    const int normal = b.point({1, 2, 3});
    const int lost = b.point({1, 2});
    vexa_get_wpt(b.ctx.get(), lost)->xpt[1].sfm_state = 2;  // only one usable observation left
    const int uncoordinated = b.point({1, 2});
    vexa_get_wpt(b.ctx.get(), uncoordinated)->coord = 0;
    vexa_insert_ctrl(b.ctx.get(), anchored, "A", 2, 0, 0, 0);
    // The fourth argument is the control type. Type 3 marks a reference point, so this point with
    // one observation stays out, while the type 2 point above gets in with one.
    vexa_insert_ctrl(b.ctx.get(), single, "R", 3, 0, 0, 0);  // reference points are no anchors

    ba_selection_t sel;
    std::string line;
    ASSERT_EQ(b.select(sel, 1000, &line), 1);
    // Four available observations are the three of normal and the one of anchored; the rejected
    // points count neither as available nor as selected. Since 1000 is not below 4, bounded is 0
    // and both candidates are taken whole.
    EXPECT_EQ(line, "SFM_BA_SELECTION ok=1 bounded=0 available=4 selected=4 points=2 budget=1000\n");
    ASSERT_EQ(sel.flags.size(), size_t(b.ctx->last_wpt));
    for (int id : {twice, single, lost, uncoordinated})
        EXPECT_EQ(sel.flags[size_t(id - 1)], 0) << id;
    EXPECT_EQ(sel.flags[size_t(anchored - 1)], 1);
    EXPECT_EQ(sel.flags[size_t(normal - 1)], 1);
}

TEST(BaSelectObservations, FailuresLeaveNoFlags)
{
    {
        // A control point whose observations alone exceed the budget.
        SmallBlock b(4);
        const int c = b.point({1, 2, 3, 4}, 3);
        b.point({1, 2});
        vexa_insert_ctrl(b.ctx.get(), c, "C", 0, 0, 0, 0);
        ba_selection_t sel;
        std::string line;
        EXPECT_EQ(b.select(sel, 3, &line), 0);
        EXPECT_TRUE(sel.flags.empty());
        // rfind with start position 0 is a prefix test. Available is 6: four observations of the
        // control point and two of the other. The failure line must still report them although the
        // flags are empty.
        EXPECT_EQ(line.rfind("SFM_BA_SELECTION ok=0 bounded=1 available=6", 0), 0u) << line;
    }
    {
        // Two anchored pairs use the budget; the bridge between them no
        // longer fits, so the block would fall apart.
        SmallBlock b(4);
        const int a = b.point({1, 2}), c = b.point({3, 4});
        b.point({2, 3});
        b.ctx->nscale = 0;
        vexa_insert_ctrl(b.ctx.get(), a, "A", 0, 0, 0, 0);
        vexa_insert_ctrl(b.ctx.get(), c, "C", 0, 0, 0, 0);
        ba_selection_t sel;
        // The anchors take 2 + 2 = 4 observations and the bridge needs 2 more. A budget of 5
        // leaves photos 1-2 and 3-4 as separate parts; 6 holds everything and succeeds.
        EXPECT_EQ(b.select(sel, 5), 0);
        EXPECT_EQ(b.select(sel, 6), 1);
    }
    {
        // Cancelled.
        SmallBlock b(2);
        b.point({1, 2});
        b.ctx->prog.cancel = 1;
        ba_selection_t sel;
        EXPECT_EQ(b.select(sel, 10), 0);
    }
    {
        // No points: no selection and no line.
        SmallBlock b(2);
        ba_selection_t sel;
        std::string line;
        EXPECT_EQ(b.select(sel, 10, &line), 0);
        EXPECT_EQ(line, "");
    }
}

// A 200-photo block with control points and a scale bar, the budget a third
// of the available observations.
TEST(BaSelectObservations, BoundedSelectionKeepsEveryPhotoAndTheBlockTogether)
{
    geometry::test::StripBlockSpec spec;
    spec.strips = 10, spec.per_strip = 20, spec.points = 5000, spec.min_views = 2;
    test::ReconBlock b(spec);
    vexa_t *ctx = b.ctx.get();
    // Anchors: control points of every type but reference, a scale bar.
    const int anchors[] = {ctx->wpt[10].id, ctx->wpt[20].id, ctx->wpt[30].id};
    // k serves as the control type too, so types 0, 1 and 2 are each covered by one anchor.
    for (int k = 0; k < 3; ++k)
        vexa_insert_ctrl(ctx, anchors[k], ("G" + std::to_string(k)).c_str(), k, 0, 0, 0);
    scale_t bar{ctx->wpt[40].id, ctx->wpt[50].id, 10.0};
    ctx->scale = static_cast<scale_t *>(safe_malloc(sizeof bar));
    ctx->scale[0] = bar;
    ctx->nscale = 1;

    // Full per-photo counts and the all-points components, computed here.
    const size_t nphoto = size_t(ctx->last_pht);
    std::vector<uint32_t> full(nphoto, 0);
    uint64_t available = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        // Every observation is counted without any check for usability. This matches the
        // selection's own available figure, compared below, only while all points of the synthetic
        // block are candidates.
        available += uint64_t(ctx->wpt[i].nxpt);
        for (int k = 0; k < ctx->wpt[i].nxpt; ++k)
            ++full[size_t(ctx->wpt[i].xpt[k].iphoto - 1)];
    }
    const uint64_t budget = available / 3;

    ba_selection_t sel;
    testing::internal::CaptureStderr();
    ASSERT_EQ(ba_select_observations(ctx, &b.rec, &sel, budget, nullptr, nullptr), 1);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "SFM_BA_SELECTION ok=1 bounded=1 available=" + std::to_string(available) +
                        " selected=" + std::to_string(sel.selected) + " points=" + std::to_string(sel.points) +
                        " budget=" + std::to_string(budget) + "\n");
    EXPECT_LE(sel.selected, budget);
    // The lower bound catches a selection that stops once photos and connections are satisfied and
    // leaves much of the budget unspent.
    EXPECT_GT(sel.selected, budget * 9 / 10) << "the fill spends the budget";

    std::vector<uint32_t> chosen(nphoto, 0);
    std::vector<int> parent(nphoto);
    std::iota(parent.begin(), parent.end(), 0);
    // Union-find over photo indices (id - 1). Each selected point joins all its photos to its
    // first one, so two photos share a root exactly when a chain of selected points links them.
    auto find = [&](int a) {
        while (parent[size_t(a)] != a)
            a = parent[size_t(a)];
        return a;
    };
    uint64_t selected = 0, points = 0;
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        if (!sel.flags[size_t(w.id - 1)])
            continue;
        ++points;
        for (int k = 0; k < w.nxpt; ++k) {
            ++chosen[size_t(w.xpt[k].iphoto - 1)];
            ++selected;
            parent[size_t(find(w.xpt[k].iphoto - 1))] = find(w.xpt[0].iphoto - 1);
        }
    }
    // The totals are recounted from the flags, so a selection whose figures drift from its flags
    // fails here.
    EXPECT_EQ(selected, sel.selected);
    EXPECT_EQ(points, sel.points);
    // The floor is 32 observations, or all of them when the photo has fewer: a photo with 20 must
    // keep 20, one with 500 at least 32.
    for (size_t p = 0; p < nphoto; ++p)
        EXPECT_GE(chosen[p], std::min(full[p], 32u)) << "photo " << p + 1;
    // The strip block is one connected part; so is the selection.
    for (size_t p = 1; p < nphoto; ++p)
        EXPECT_EQ(find(int(p)), find(0)) << "photo " << p + 1;
    for (int id : anchors)
        EXPECT_EQ(sel.flags[size_t(id - 1)], 1);
    EXPECT_EQ(sel.flags[size_t(bar.left - 1)], 1);
    EXPECT_EQ(sel.flags[size_t(bar.right - 1)], 1);

    // Per-photo lines on request, and prioritized photos marked.
    std::vector<uint8_t> favoured(nphoto, 0);
    // Index 4 is photo id 5, the photo looked for in the diagnostic lines below.
    favoured[4] = 1;
    std::string lines;
    {
        varelto::test::ScopedEnv diagnostics("VARELTO_BA_CAMERA_DIAGNOSTICS", "1");
        testing::internal::CaptureStderr();
        // sel still holds the earlier result, so this call also has to replace old contents.
        ASSERT_EQ(ba_select_observations(ctx, &b.rec, &sel, budget, nullptr, favoured.data()), 1);
        lines = testing::internal::GetCapturedStderr();
    }
    // One summary line plus one line per photo.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1 + long(nphoto));
    EXPECT_NE(lines.find("SFM_BA_CAMERA photo=5 full=" + std::to_string(full[4])), std::string::npos);
    EXPECT_NE(lines.find(" prioritized=1\n"), std::string::npos);
}

TEST(BaDiagnosticLines, MemoryAndPopulation)
{
    testing::internal::CaptureStderr();
    ba_log_memory("selection_start");
    const std::string memory = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memory.rfind("SFM_BA_MEMORY stage=selection_start private=", 0), 0u) << memory;
    EXPECT_NE(memory.find(" available_physical="), std::string::npos);

    geometry::test::StripBlockSpec spec;
    spec.strips = 1, spec.per_strip = 4, spec.points = 60;
    test::ReconBlock b(spec);
    vexa_t *ctx = b.ctx.get();
    ba_selection_t sel;
    // The flags are set by hand, since the population line needs no real selection. Index 0
    // belongs to point id 1; the test relies on wpt[0] having that id.
    sel.flags.assign(size_t(ctx->last_wpt), 0);
    sel.flags[0] = 1;
    // One selected observation 5 pixels off, one left-out observation 10
    // pixels off, one left-out observation that does not count (type 5, not
    // in the adjustment).
    ctx->wpt[0].xpt[0].u += 3, ctx->wpt[0].xpt[0].v += 4;
    ctx->wpt[1].xpt[0].u += 10;
    ctx->wpt[2].xpt[0].u += 1000, ctx->wpt[2].xpt[0].sfm_state = 2;
    size_t excluded = 0;
    for (int i = 1; i < ctx->nwpt; ++i)
        excluded += size_t(ctx->wpt[i].nxpt);
    // Takes off the single observation with sfm_state 2. Its 1000 pixel shift would swamp the
    // expected rms if it were counted by mistake.
    --excluded;
    const size_t selected = size_t(ctx->wpt[0].nxpt);
    testing::internal::CaptureStderr();
    ba_log_population(ctx, &b.rec, &sel, "before");
    const std::string line = testing::internal::GetCapturedStderr();
    double srms = 0, erms = 0;
    size_t sc = 0, ec = 0;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "SFM_BA_POPULATION stage=before selected_count=%zu selected_rms=%lf excluded_count=%zu "
                          "excluded_rms=%lf",
                          &sc, &srms, &ec, &erms),
              4);
    EXPECT_EQ(sc, selected);
    EXPECT_EQ(ec, excluded);
    // Apart from the shifts the block's residuals are practically zero, so one squared distance
    // makes up each sum: 3² + 4² = 25 for the selected point and 10² = 100 for the rest.
    EXPECT_NEAR(srms, std::sqrt(25.0 / double(selected)), 1e-6);
    EXPECT_NEAR(erms, std::sqrt(100.0 / double(excluded)), 1e-6);
}

}  // namespace
}  // namespace varelto::orientation
