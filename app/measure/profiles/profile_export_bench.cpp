// The CSV and DXF exports of a profile of a million stations: the texts
// built and written as the result window writes them (ProfileCsvText,
// ProfileDxfText, one write). Prints the median seconds of each; the peers
// run in scripts/bench_profile_export.sh. Usage: <folder> [stations] [repeats]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "measure/profiles/profile_texts.h"

namespace {

bool Write(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const size_t n = std::fwrite(text.data(), 1, text.size(), f);
    return std::fclose(f) == 0 && n == text.size();
}

template <class F>
double Median(int repeats, F &&run)
{
    std::vector<double> s;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    const std::string folder = argv[1];
    const int stations = argc > 2 ? std::atoi(argv[2]) : 1000000;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    // A DSM profile along a slanted line with every 97th station missing, the
    // same rows the peers write (scripts/bench_profile_export.sh).
    vexa_profile::Product p;
    p.interval = 0.25, p.width = 0.75, p.offset = 0, p.sources = 2;
    p.samples.resize(static_cast<size_t>(stations));
    for (int i = 0; i < stations; ++i) {
        vexa_profile::Sample &s = p.samples[static_cast<size_t>(i)];
        s.station = i * 0.25;
        s.x = 319966.5857 + s.station * 0.6;
        s.y = 5163375.8903 + s.station * 0.8;
        s.z = 745.1034 + std::sin(i * 0.001) * 3.7;
        s.lateral = 0;
        s.source = 2;
        s.valid = i % 97 != 96;
    }
    std::string csv, dxf;
    const double csvSeconds = Median(repeats, [&] {
        csv = ProfileCsvText(p, false);
        if (!Write(folder + "/ours.csv", csv)) std::exit(1);
    });
    const double dxfSeconds = Median(repeats, [&] {
        dxf = ProfileDxfText(p, false);
        if (!Write(folder + "/ours.dxf", dxf)) std::exit(1);
    });
    std::printf("ours csv %.3f s (%zu bytes)\nours dxf %.3f s (%zu bytes)\n", csvSeconds, csv.size(), dxfSeconds,
                dxf.size());
    return 0;
}
