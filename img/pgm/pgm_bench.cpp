// PGM reading and writing next to OpenCV's imread and imwrite (4096^2).
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include "img.h"
#include "test_support.h"

namespace {

constexpr int kSide = 4096;

// Filled on the first call and kept in a function-local static, so all four benchmarks handle the
// same 4096 x 4096 samples and must leave them unchanged.
const std::vector<uint8_t> &pixels()
{
    static std::vector<uint8_t> p = [] {
        std::vector<uint8_t> v(size_t(kSide) * kSide);
        // Takes bits 24 to 31 of the product, so neighbours differ widely: index 0 gives 0, 1
        // gives 158, 2 gives 60.
        for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 2654435761u >> 24);
        return v;
    }();
    return p;
}

void BM_PgmWrite_Img(benchmark::State &state)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("w.pgm");
    for (auto _ : state) benchmark::DoNotOptimize(write_pgm(pixels().data(), kSide, kSide, path.c_str()));
}
BENCHMARK(BM_PgmWrite_Img)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PgmWrite_OpenCV(benchmark::State &state)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("w.pgm");
    // Wraps the shared samples without copying them. The cast is there because the constructor
    // takes a non-const pointer; imwrite only reads.
    cv::Mat m(kSide, kSide, CV_8U, const_cast<uint8_t *>(pixels().data()));
    for (auto _ : state) benchmark::DoNotOptimize(cv::imwrite(path, m));
}
BENCHMARK(BM_PgmWrite_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PgmRead_Img(benchmark::State &state)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("r.pgm");
    // Written before the loop, so only the reading is timed.
    write_pgm(pixels().data(), kSide, kSide, path.c_str());
    for (auto _ : state) {
        uint8_t *data = nullptr;
        int w, h;
        benchmark::DoNotOptimize(read_pgm(&data, &w, &h, path.c_str()));
        // Each successful read hands over a new buffer. A failed one leaves data null, which free
        // ignores.
        std::free(data);
    }
}
BENCHMARK(BM_PgmRead_Img)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PgmRead_OpenCV(benchmark::State &state)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("r.pgm");
    write_pgm(pixels().data(), kSide, kSide, path.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(cv::imread(path, cv::IMREAD_UNCHANGED));
}
BENCHMARK(BM_PgmRead_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
