// The atlas packing of the texture job's patches: the minimum-waste skyline
// beside a shelf packer by decreasing height, on random rectangles of 4 to
// 50 pixels a side into 1024-pixel pages. Both fill pages one after another:
// the skyline tries every rectangle left over on each page, as the atlas
// generation does; the shelf packer opens a page when a shelf no longer
// fits. Printed per run: pages and their mean fill. One thread. Hand-run,
// never in CI: scripts/bench_lsq_peer.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "mesh/texture_atlas/texture_atlas.h"

namespace {

using varelto::mvs::SkylinePacker;

constexpr int kPage = 1024;

std::vector<std::pair<int, int>> rectangles(int count)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> side(4, 50);
    std::vector<std::pair<int, int>> r(static_cast<size_t>(count));
    for (auto &s : r) s = {side(rng), side(rng)};
    return r;
}

void report(benchmark::State &state, int pages, int64_t area)
{
    state.counters["pages"] = pages;
    state.counters["fill"] = static_cast<double>(area) / (static_cast<double>(pages) * kPage * kPage);
}

void BM_SkylinePacking(benchmark::State &state)
{
    const std::vector<std::pair<int, int>> rects = rectangles(static_cast<int>(state.range(0)));
    int pages = 0;
    int64_t area = 0;
    for (auto _ : state) {
        std::vector<size_t> remaining(rects.size());
        std::iota(remaining.begin(), remaining.end(), 0);
        std::stable_sort(remaining.begin(), remaining.end(), [&](size_t a, size_t b) {
            return std::max(rects[a].first, rects[a].second) > std::max(rects[b].first, rects[b].second);
        });
        pages = 0;
        area = 0;
        while (!remaining.empty()) {
            SkylinePacker packer(kPage);
            std::vector<size_t> next;
            for (size_t p : remaining) {
                SkylinePacker::Placement at;
                if (packer.insert(rects[p].first, rects[p].second, at))
                    area += static_cast<int64_t>(at.width) * at.height;
                else
                    next.push_back(p);
            }
            ++pages;
            remaining = std::move(next);
        }
    }
    report(state, pages, area);
}
BENCHMARK(BM_SkylinePacking)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShelfPacking(benchmark::State &state)
{
    const std::vector<std::pair<int, int>> rects = rectangles(static_cast<int>(state.range(0)));
    int pages = 0;
    int64_t area = 0;
    for (auto _ : state) {
        std::vector<std::pair<int, int>> order = rects;
        // Each rectangle stands on its shorter side, tallest first.
        for (auto &r : order)
            if (r.second < r.first) std::swap(r.first, r.second);
        std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
        pages = 1;
        area = 0;
        int x = 0, shelf_y = 0, shelf_h = 0;
        for (const auto &[w, h] : order) {
            if (x + w > kPage) {
                shelf_y += shelf_h;
                x = shelf_h = 0;
            }
            if (shelf_y + h > kPage) {
                ++pages;
                shelf_y = x = shelf_h = 0;
            }
            x += w;
            shelf_h = std::max(shelf_h, h);
            area += static_cast<int64_t>(w) * h;
        }
    }
    report(state, pages, area);
}
BENCHMARK(BM_ShelfPacking)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
