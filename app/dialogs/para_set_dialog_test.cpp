// The "Parameters" table without a display: what a context shows, what the
// controls store back, the GPU items and the choices without an item.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include <vexa.h>

#include "dialogs/para_set_dialog.h"

namespace {

struct ParaContext {
    vexa_t *ctx = static_cast<vexa_t *>(safe_malloc(sizeof(vexa_t)));
    ParaContext() { vexa_init(ctx); }
    ~ParaContext()
    {
        vexa_final(ctx);
        safe_free(ctx);
    }
};

GpuDeviceInfo Device(const char *name, int processors, int clock, int ordinal)
{
    GpuDeviceInfo d{};
    std::strncpy(d.name, name, sizeof d.name - 1);
    d.multiProcessorCount = processors;
    d.clockMHz = clock;
    d.ordinal = ordinal;
    return d;
}

TEST(ParaSetTable, NewContextShowsTheDefaults)
{
    ParaContext c;
    const ParaFields p = ParaFieldsFromContext(*c.ctx, {});
    const int shown[] = {kParaPeakThreshold, kParaFeatureNumber, kParaMinPhotoPair, kParaMinPointPair,
                         kParaCtrlPrecision, kParaGpsHorizon, kParaGpsVertical, kParaMaxIteration,
                         kParaSamplePerNode, kParaOctreeDepth, kParaMaxTexSize, kParaMaxTriNum};
    const char *const texts[] = {"1.2E-01", "32768", "64", "20", "0.005", "5.000", "10.000", "20",
                                 "1.5", "8", "8192", "200000"};
    for (size_t i = 0; i < std::size(shown); ++i) EXPECT_EQ(p.text[shown[i]], texts[i]) << "field " << shown[i];
    EXPECT_EQ(p.text[kParaImuPrecision], "10.000");
    EXPECT_EQ(p.text[kParaAngleThreshold], "2");
    EXPECT_EQ(p.modeItem, 1);  // "GPU"
    EXPECT_EQ(p.gpuItem, 0);   // "Auto"
    EXPECT_EQ(p.scaleItem, 2); // "1/4"
    EXPECT_EQ(p.lodItem, 1);   // "4"
    const bool calib[10] = {false, false, true, true, true, true, false, false, true, true};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p.calib[i], calib[i]) << "term " << i;
    EXPECT_EQ(GpuChoiceItems(nullptr, 0), wxArrayString(1, std::array<wxString, 1>{"Auto"}.data()));

    // OK on the untouched controls stores what was there (the peak
    // threshold as the text shows it).
    vexa_t before = *c.ctx;
    before.featcfg.peakThreshold = 0.12;
    ParaFieldsToContext(p, {}, *c.ctx);
    EXPECT_EQ(std::memcmp(&before.featcfg, &c.ctx->featcfg, sizeof before.featcfg), 0);
    EXPECT_EQ(std::memcmp(&before.tincfg, &c.ctx->tincfg, sizeof before.tincfg), 0);
    EXPECT_EQ(std::memcmp(&before.codecfg, &c.ctx->codecfg, sizeof before.codecfg), 0);
}

TEST(ParaSetTable, WhatOkStores)
{
    ParaContext c;
    c.ctx->tincfg.loddepth = 7;
    c.ctx->featcfg.level = 5;
    c.ctx->sbacfg.k3 = 9;
    const double peak = c.ctx->featcfg.peakThreshold;
    ParaFields p = ParaFieldsFromContext(*c.ctx, {});
    EXPECT_EQ(p.lodItem, 1);     // "4" for a depth the choice does not hold
    EXPECT_EQ(p.scaleItem, -1);  // no item for level 5
    EXPECT_TRUE(p.calib[6]);
    p.text[kParaFeatureNumber] = "1000";
    p.text[kParaMinPhotoPair] = "";       // parsed: kept
    p.text[kParaMinPointPair] = "12abc";  // parsed: kept
    p.text[kParaMaxIteration] = "";       // always stored: 0
    p.text[kParaMaxTexSize] = "4096px";   // always stored: its leading number
    p.text[kParaSamplePerNode] = "2.25x";
    p.text[kParaPeakThreshold] = "nan";
    ParaFieldsToContext(p, {}, *c.ctx);
    EXPECT_EQ(c.ctx->featcfg.nfeat, 1000);
    EXPECT_EQ(c.ctx->featcfg.npair, 64);
    EXPECT_EQ(c.ctx->featcfg.nmatch, 20);
    EXPECT_EQ(c.ctx->sbacfg.iter, 0);
    EXPECT_EQ(c.ctx->tincfg.texsize, 4096);
    EXPECT_DOUBLE_EQ(c.ctx->tincfg.sample, 2.25);
    EXPECT_EQ(c.ctx->featcfg.peakThreshold, peak);
    EXPECT_EQ(c.ctx->tincfg.loddepth, 4);
    EXPECT_EQ(c.ctx->featcfg.level, 5);  // kept: the choice offers no item for it
    EXPECT_EQ(c.ctx->sbacfg.k3, 1);
    p.lodItem = 2;
    p.scaleItem = 1;
    ParaFieldsToContext(p, {}, *c.ctx);
    EXPECT_EQ(c.ctx->tincfg.loddepth, 5);
    EXPECT_EQ(c.ctx->featcfg.level, 1);
}

// Devices listed by ordinal: a device whose properties could not be read
// (ordinal 1 here) is missing, and the items still name the right devices.
TEST(ParaSetTable, GpuItemsKeepTheDevicesOrdinals)
{
    ParaContext c;
    const GpuDeviceInfo devices[] = {Device("small", 20, 1500, 0), Device("large", 30, 1000, 2)};
    const std::vector<int> ordinals = GpuOrdinals(devices, 2);
    EXPECT_EQ(ordinals, (std::vector<int>{0, 2}));
    const wxArrayString items = GpuChoiceItems(devices, 2);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "Auto[small]");  // 20 x 1500 above 30 x 1000
    EXPECT_EQ(items[2], "large");

    struct Case {
        int stored, item, storedBack;
    };
    const Case cases[] = {{-1, 0, -1}, {0, 1, 0}, {2, 2, 2}, {1, -1, -1}, {5, -1, -1}};
    for (const Case &k : cases) {
        c.ctx->featcfg.bestgpu = k.stored;
        const ParaFields p = ParaFieldsFromContext(*c.ctx, ordinals);
        EXPECT_EQ(p.gpuItem, k.item) << "stored " << k.stored;
        ParaFieldsToContext(p, ordinals, *c.ctx);
        EXPECT_EQ(c.ctx->featcfg.bestgpu, k.storedBack) << "stored " << k.stored;
    }
}

}  // namespace
