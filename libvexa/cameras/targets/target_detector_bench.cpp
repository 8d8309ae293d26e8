// Target detection time per megapixel and centre accuracy on rendered photos,
// next to an OpenCV pipeline (adaptive threshold, contours, ellipse fit) on
// the same images.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "targets/target_render.h"
#include "vexa.h"

namespace {

using namespace varelto::test;

// Measures two target detectors over one shared set of rendered photos, for speed and for how
// close their centres come to the known ones. photos() renders the set on its first call and keeps
// each image with the discs that should be found in it. Both benchmark functions loop over that
// set, and on the first pass only they hand the centres found to an Accuracy. Its report() then
// turns the sums into counters next to the throughput, so both detectors are judged by the same
// rule.
constexpr double kPi = 3.14159265358979323846;

struct Photo {
    Scene scene;
    std::vector<uint8_t> grey;
    std::vector<ImagedDisc> truth;
};

// The set is a function-local static, so the first caller pays for the rendering and later calls
// return the same vector. The random generator has a fixed seed, which keeps runs comparable.
const std::vector<Photo> &photos()
{
    static const std::vector<Photo> set = [] {
        std::vector<Photo> out;
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> uni(0, 1);
        codes_t ring{};
        codes_init(&ring, 6);
        for (int n = 0; n < 6; ++n) {
            Photo p;
            Scene &s = p.scene;
            s.width = 1024, s.height = 768;
            s.background = n % 2 ? 200 : 110;
            // The tilt argument grows from 0 for the first photo to 0.7 rad, about 40°, for the
            // sixth.
            s.H = plane_camera(s.width, s.height, 1100, 0, 0, 1100, 0.7 * n / 5, 2 * kPi * uni(rng), 0.2 * n);
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 5; ++i) {
                    PlaneTarget t;
                    t.x = 150.0 * (i - 2), t.y = 140.0 * (j - 1.5), t.r = 7 + 10 * uni(rng), t.sectors = 6;
                    // The modulus is count - 1, so the last code of the list is never used; the 20
                    // grid places wrap round if there are fewer codes.
                    t.code = ring.codes[size_t(j * 5 + i) % size_t(ring.count - 1)];
                    t.pattern = unsigned(t.code);
                    s.targets.push_back(t);
                    // Targets cut by the photo's edge are still rendered but are not expected to
                    // be found.
                    if (in_view(s, t)) p.truth.push_back(imaged_disc(s.H, t));
                }
            RenderOptions o;
            o.seed = unsigned(n + 1);
            p.grey = render(s, o);
            out.push_back(std::move(p));
        }
        codes_final(&ring);
        return out;
    }();
    return set;
}

struct Accuracy {
    double sum2 = 0;
    int matched = 0, truth = 0;
    void add(const std::vector<ImagedDisc> &truth_discs, const std::vector<std::pair<double, double>> &centres)
    {
        for (const ImagedDisc &d : truth_discs) {
            ++truth;
            // Starting at 3 makes the search radius and the "nothing found" mark the same value: a
            // centre 1 px off adds 1 to sum2, while one 5 px off leaves best at 3 and the disc
            // counts only in truth.
            double best = 3;
            for (const auto &[u, v] : centres) best = std::min(best, std::hypot(u - d.u, v - d.v));
            if (best < 3) sum2 += best * best, ++matched;
        }
    }
    void report(benchmark::State &state) const
    {
        // The max() avoids a division by zero. With no match the RMS reads 0, so it means
        // something only together with found_share.
        state.counters["centre_rms_px"] = std::sqrt(sum2 / std::max(matched, 1));
        state.counters["found_share"] = double(matched) / std::max(truth, 1);  // of the targets wholly in view
    }
};

void BM_Targets_Vexa(benchmark::State &state)
{
    photos();  // rendered once, outside the timing
    code_reader_t *reader = code_reader_create(3);
    double mp = 0;
    Accuracy acc;
    bool first = true;
    for (auto _ : state) {
        for (const Photo &p : photos()) {
            target_t *out = nullptr;
            const int n = code_reader_read(reader, p.scene.width, p.scene.height, p.grey.data(), &out);
            if (first) {
                std::vector<std::pair<double, double>> c;
                for (int k = 0; k < n; ++k) c.emplace_back(out[k].u, out[k].v);
                acc.add(p.truth, c);
            }
            safe_free(out);
            mp += p.scene.width * double(p.scene.height) / 1e6;
        }
        first = false;
    }
    code_reader_free(reader);
    state.counters["MP_per_s"] = benchmark::Counter(mp, benchmark::Counter::kIsRate);
    acc.report(state);
}
BENCHMARK(BM_Targets_Vexa)->Unit(benchmark::kMillisecond);

void BM_Targets_OpenCV(benchmark::State &state)
{
    photos();
    double mp = 0;
    Accuracy acc;
    bool first = true;
    for (auto _ : state) {
        for (const Photo &p : photos()) {
            // The Mat wraps the photo's own pixels without a copy; the cast is needed because the
            // constructor takes a non-const pointer, and the threshold only reads them.
            const cv::Mat img(p.scene.height, p.scene.width, CV_8U, const_cast<uint8_t *>(p.grey.data()));
            cv::Mat bin;
            // With the constant -10 a pixel turns white only when it is more than 10 levels above
            // the mean of its 51 x 51 neighbourhood.
            cv::adaptiveThreshold(img, bin, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 51, -10);
            std::vector<std::vector<cv::Point>> contours;
            cv::findContours(bin, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
            std::vector<std::pair<double, double>> c;
            for (const auto &contour : contours) {
                if (contour.size() < 20) continue;
                const cv::RotatedRect e = cv::fitEllipse(contour);
                // RotatedRect holds full axis lengths, hence the division by 4. A 20 x 10 ellipse
                // has area 157; a contour enclosing 130 gives 0.83 and is dropped, as it is over
                // 10% off.
                const double area = cv::contourArea(contour), ellipse = kPi * e.size.width * e.size.height / 4;
                if (ellipse <= 0 || std::fabs(area / ellipse - 1) > 0.1) continue;
                c.emplace_back(e.center.x + 0.5, e.center.y + 0.5);
            }
            if (first) acc.add(p.truth, c);
            mp += p.scene.width * double(p.scene.height) / 1e6;
        }
        first = false;
    }
    state.counters["MP_per_s"] = benchmark::Counter(mp, benchmark::Counter::kIsRate);
    acc.report(state);
}
BENCHMARK(BM_Targets_OpenCV)->Unit(benchmark::kMillisecond);

}  // namespace
