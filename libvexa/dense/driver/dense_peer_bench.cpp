// The dense job (job 6) end to end next to OpenCV's semi-global matching,
// run by hand (scripts/bench_dense_peer.sh), never in CI. Each benchmark is
// one step of a run and is meant to run alone in its own process, so that
// the process's peak resident memory is that step's:
//
// BM_DenseProjects/<set>: the data set (0 block-small, 1 block-medium) as
//   two projects in <out>/<set>/: "at", oriented from its photos as the
//   block-small chain orients it; "truth", the true camera and poses with
//   tie points from the surface sample (about 15,000, the engine's pixel
//   origin). Kept and reused by later runs.
// BM_DenseJob/<set>/<level>/<project>: a copy of the project (0 at,
//   1 truth), the dense job at that level on VARELTO_BENCH_THREADS threads;
//   its log gives phase 1, the geometric passes and fusion, the job's wall
//   time the total. Figures go to <run>/figures.txt, the dense points to
//   <run>/points.csv.
// BM_SgbmPeer/<set>/<level>: StereoSGBM (MODE_SGBM_3WAY, block 5, colour,
//   P1/P2 8/32 x 3 x 25, uniqueness 10, speckle 100/2, disparities over
//   the sparse depth range of the truth project's reference view) on each
//   photo with its next in the strip and its nearest in the next strip of
//   the same kind, rectified by stereoRectify from the true cameras at the
//   maps' resolution, on the same threads (cv::setNumThreads);
//   reprojectImageTo3D, to world, all pairs merged into one points.csv.
//   The time covers reading the photos, rectifying, matching and the
//   reprojection; writing the points is left out.
// BM_DenseScore/<set>/<level>: each cloud gridded alike by `gdal_grid -a
//   average` (circles of the cell's area around the cell centres) on cells
//   of about two map pixels (block-small 0.8 / 0.4 m, block-medium 0.4 /
//   0.2 m at levels 2 / 1), against dsm.tif averaged over the same cells on
//   the cells that three photos see: open terrain (dsm.tif = dem.tif within
//   5 cm for 1 m around) RMSE, completeness and |dz| > 5 GSD; all cells
//   completeness and median |dz|; then the times, memory and their ratios,
//   and each goal as met or not.
//
// VARELTO_BENCH_OUT: the working folder (build/bench-dense);
// VARELTO_BENCH_THREADS: threads of both sides (2).
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/resource.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/testing/generated_block.h"
#include "core/testing/store_fixture.h"
#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"
#include "dense/testing/sgbm_pair.h"
#include "dense/views/reference_views.h"
#include "orientation/testing/chain_orientation.h"
#include "orientation/testing/local_mode.h"
#include "test_support.h"
#include "truth/truth.h"
#include "vexa/densestore.h"
#include "vexa/runtime.h"
#include "vexa/store.h"

namespace varelto::mvs {
namespace {

namespace fs = std::filesystem;
namespace vt = ::varelto::test;
using Clock = std::chrono::steady_clock;

// The first benchmark argument indexes this array. Each name serves both as the data folder under
// the shared data directory and as the output folder, and the order must match the rows of kCells.
constexpr const char *kSets[] = {"block-small", "block-medium"};
// The third argument of BM_DenseJob indexes this array. The names are also the run folders that
// BM_DenseScore looks for, so a change here must be made in its `sides` as well.
constexpr const char *kProjects[] = {"at", "truth"};
// Grid cells (m) at levels 2 and 1: about two map pixels.
constexpr double kCells[2][2] = {{0.8, 0.4}, {0.4, 0.2}};
// Divides the number of surface points to give a stride. With 100,000 points the integer division
// gives 6; with fewer than 15,000 it gives 0, which truth_project raises to 1.
constexpr int kTruthTiePoints = 15000;

// Clock is the steady clock, so a change of the system time during a long run does not distort the
// result.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// An unset variable, zero, a negative number and text that is no number all fall back to 2,
// because atoi returns 0 for what it cannot read.
int bench_threads()
{
    const char *env = std::getenv("VARELTO_BENCH_THREADS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : 2;
}

// An empty variable counts as unset. A relative path is resolved against the current directory, so
// the steps of one run find each other's folders only when started from the same place or given an
// absolute path.
fs::path bench_out()
{
    const char *env = std::getenv("VARELTO_BENCH_OUT");
    return fs::absolute(env && *env ? env : "build/bench-dense");
}

// The load over the last minute, or 0 when the system does not supply it; a 0 in a report can
// therefore also mean unknown. It is stored beside the timings to show how busy the machine was
// when they were taken.
double load_average()
{
    double one[1] = {0};
    return getloadavg(one, 1) == 1 ? one[0] : 0;
}

// Processor seconds of the process so far, and its peak resident memory in MiB.
double cpu_seconds()
{
    // RUSAGE_SELF adds up all threads of this process but leaves out child processes. Whole
    // seconds and microseconds are summed apart: 3 s 600,000 us user and 1 s 700,000 us system
    // give 4 + 1.3 = 5.3 s.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double peak_mib()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // ru_maxrss is in KiB on Linux. It is a high-water mark for the life of the process and does
    // not fall again, so a second benchmark in the same process would report at least the peak of
    // the first.
    return double(u.ru_maxrss) / 1024.0;
}

fs::path set_dir(int set) { return bench_out() / kSets[set]; }
// The writers BM_DenseJob and BM_SgbmPeer and the reader BM_DenseScore meet through this path, so
// all three must build it here. `side` is "at", "truth" or "sgbm".
fs::path run_dir(int set, int level, const std::string &side)
{
    return set_dir(set) / ("level-" + std::to_string(level)) / side;
}

// A run's figures: "name value" lines.
using Figures = std::map<std::string, double>;
void write_figures(const fs::path &file, const Figures &f)
{
    std::ofstream out(file);
    // The default of six digits would store 12,345,678 points as 1.23457e+07; ten digits keep such
    // counts whole.
    out.precision(10);
    for (const auto &[name, value] : f) out << name << ' ' << value << '\n';
}
// A missing file gives an empty map, which BM_DenseScore takes to mean that there is no run.
// Reading stops at the first pair that does not parse and keeps those before it. Names must hold
// no blanks, since the fields are split on them.
Figures read_figures(const fs::path &file)
{
    Figures f;
    std::ifstream in(file);
    std::string name;
    for (double value; in >> name >> value;) f[name] = value;
    return f;
}

// The number after `key` on the first line of `log` that holds `line`; -1
// when there is none. With `all`, the sum over every such line.
double log_number(const std::string &log, const std::string &line, const std::string &key, bool all = false)
{
    double sum = 0;
    bool found = false;
    // The search resumes one character after the last hit, so with `all` the marker should occur
    // once per line, or that line's number is added again.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        const size_t end = log.find('\n', at);
        // The text starts at the marker, not at the start of the line, so a key further left is
        // not seen. The key may overlap the marker's own end, as "prepared in " does in
        // BM_DenseJob.
        const std::string text = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t k = text.find(key);
        // A line with the marker but without the key is passed over, and the search goes on to the
        // next one even without `all`.
        if (k == std::string::npos) continue;
        // atof stops at the first character that does not belong to the number, so a unit may
        // follow directly: "812.5 ms" gives 812.5.
        sum += std::atof(text.c_str() + k + key.size());
        found = true;
        if (!all) break;
    }
    return found ? sum : -1;
}

// Returns an empty string on success and otherwise the reason. The folder is wiped first, so what
// an interrupted attempt left behind cannot mix with the new project. The marker project.done is
// left to the caller, which writes it after success.
std::string truth_project(const fs::path &dir, const truth::Block &block)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    vt::Context context;
    vexa_t *c = context.get();
    c->edition = 1;
    std::snprintf(c->projcfg.args, sizeof c->projcfg.args, "%s", vt::kUtm32);
    // Rounding the stride down errs towards more tie points than the target, not fewer.
    const int stride = std::max<int>(1, int(block.points.size() / kTruthTiePoints));
    if (truth::fill_oriented_project(c, block, 3, stride, truth::PixelOrigin::centre) < 100)
        return "too few tie points";
    // Two exports are needed, the project and then its tie points; the readers below likewise
    // import the project first and the tie points second.
    if (vexa_export(c, (dir / "local.qva").c_str()) != 1 || vexa_export_wpt(c) != 1) return "project not written";
    return {};
}

void BM_DenseProjects(benchmark::State &state)
{
    const int set = int(state.range(0)), threads = bench_threads();
    const fs::path data = vt::shared_data_dir() / kSets[set];
    if (!fs::is_directory(data / "images")) return state.SkipWithError("the data set is absent");
    vt::InstalledGeoids geoids;
    omp_set_num_threads(threads);
    for (auto _ : state) {
        const fs::path at = set_dir(set) / "at", exact = set_dir(set) / "truth";
        // project.done is written as the last step, so a project whose preparation was cut short
        // is prepared again. To force a rebuild, delete the marker; its presence alone decides,
        // and a change in the data set is not noticed.
        if (!fs::exists(at / "project.done")) {
            const Clock::time_point t0 = Clock::now();
            const std::string failed = orientation::test::orient_as_the_chain(at, kSets[set], threads);
            if (!failed.empty()) return state.SkipWithError(("orientation: " + failed).c_str());
            std::ofstream(at / "project.done") << since(t0) << " s\n";
            std::printf("%s: oriented by our aerial triangulation in %.1f s\n", kSets[set], since(t0));
        }
        // Loaded even when both projects exist already, since the comparison of camera centres
        // below needs the true poses.
        truth::Block block;
        std::string error;
        if (!truth::load_block(data, block, error)) return state.SkipWithError(error.c_str());
        if (!fs::exists(exact / "project.done")) {
            const std::string failed = truth_project(exact, block);
            if (!failed.empty()) return state.SkipWithError(("truth project: " + failed).c_str());
            std::ofstream(exact / "project.done") << "1\n";
        }
        // What the dense jobs start from.
        double gsd = 0;
        // The result is not checked because the GSD serves only the printout: if it stays 0, the
        // ratio below is printed as 0 instead of dividing by zero.
        truth::read_gsd(data, gsd, error);
        for (const char *kind : kProjects) {
            vt::Context context;
            vexa_t *c = context.get();
            // Both projects are read back from disk into a fresh context, whether just built or
            // kept from an earlier run, so an unreadable one shows up here and not in the dense
            // job.
            if (vexa_import(c, (set_dir(set) / kind / "local.qva").c_str(), 0) <= 0 || vexa_import_wpt(c) != 1)
                return state.SkipWithError("project not read");
            int oriented = 0;
            const double rmse = truth::aligned_centre_rmse(c, block, &oriented);
            std::printf("%s, %s project: %d of %zu photos oriented, centre RMSE %.3f m (%.3f GSD) after a "
                        "similarity, %d tie points\n",
                        kSets[set], kind, oriented, block.images.size(), rmse, gsd > 0 ? rmse / gsd : 0.0, c->nwpt);
        }
    }
}
// One iteration is enough: a second would find the markers and measure little more than reading
// the projects back.
BENCHMARK(BM_DenseProjects)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DenseJob(benchmark::State &state)
{
    const int set = int(state.range(0)), level = int(state.range(1)), kind = int(state.range(2));
    const int threads = bench_threads();
    const fs::path source = set_dir(set) / kProjects[kind];
    // BM_DenseProjects must have run before with the same output folder. The marker is tested, not
    // the folder, so a half-prepared project is refused.
    if (!fs::exists(source / "project.done")) return state.SkipWithError("project not prepared (BM_DenseProjects)");
    const fs::path dir = run_dir(set, level, kProjects[kind]);
    vt::InstalledGeoids geoids;
    for (auto _ : state) {
        // The job works on a copy, so the prepared project stays as it was and each run starts
        // from the same state. The old copy goes first, else its results would stay among the new
        // ones. Only the parent is created, as the copy makes the last folder itself.
        fs::remove_all(dir);
        fs::create_directories(dir.parent_path());
        fs::copy(source, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const std::string project = (dir / "local.qva").string();
        vt::Context context;
        vexa_t *c = context.get();
        if (vexa_import(c, project.c_str(), 0) <= 0 || vexa_import_wpt(c) != 1)
            return state.SkipWithError("project not read");
        // Set after the import, so that these values are in force when the job starts, whatever
        // the project file holds.
        c->featcfg.level = level;
        c->featcfg.ncpu = threads;
        omp_set_num_threads(threads);

        // The load is read before the job starts, since the job's own threads would raise it.
        const double load = load_average(), cpu0 = cpu_seconds();
        const Clock::time_point t0 = Clock::now();
        bool ran = false;
        {
            // Descriptor 2 is sent to the file only within this block. The redirection has to end
            // before the log is read back below, and later messages should not land in it.
            vt::RedirectOutput log(2, (dir / "job.log").c_str());
            ran = orientation::test::run_job(c, VEXA_JOB_DENSE);
        }
        // Time and memory are taken at once, before the log is parsed and the points exported, so
        // that neither counts as part of the job.
        const double total = since(t0), cpu = cpu_seconds() - cpu0, peak = peak_mib();
        if (!ran) return state.SkipWithError((std::string("dense job: ") + c->prog.msg).c_str());
        std::ifstream in(dir / "job.log");
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function instead of a string.
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        // Phase 1 is the depth workspace less its geometric passes (each
        // pass's wall time, and the final copy when there is one).
        const double views = log_number(log, "Tessio-like dense: reference views built", "reference_views=");
        const double workspace = log_number(log, "Tessio-like dense: depth workspace prepared in", "prepared in ");
        // The pass lines are summed. log_number returns -1 when there is no copy line, and max
        // turns that into 0, else a millisecond would be taken off. With a workspace of 90,000 ms,
        // three passes of 20,000 and a copy of 2,000, the passes take 62 s and phase 1 the
        // remaining 28 s.
        const double passes = log_number(log, "Tessio-like refinement pass timing", "wall_ms=", true) +
                              std::max(0.0, log_number(log, "Tessio-like dense: geometric final copy complete",
                                                       "Working -> Final, "));
        const double fusion = log_number(log, "Tessio-like dense: fusion finished in", "finished in ");
        // The log is matched by its wording, so a changed message in the dense job ends here
        // instead of giving wrong figures. The test on views also guards the division by it below.
        if (views <= 0 || workspace < 0 || passes < 0 || fusion < 0)
            return state.SkipWithError("the job's log lacks its timing lines");

        // The dense points, for gridding.
        long long points = 0;
        {
            std::ofstream csv(dir / "points.csv");
            // score_cloud grids on the field "z", so the header must keep that name. BM_SgbmPeer
            // writes the same header and number format, which lets both clouds go through one
            // path.
            csv << "x,y,z\n";
            char line[96];
            if (vexa_begin_import_dpt(c) != 1) return state.SkipWithError("dense points not read");
            for (int t = 0; t < c->ntile; ++t) {
                // A tile that cannot be imported is left out, and its points are missing from both
                // the count and the score.
                if (vexa_import_dpt(c, t) != 1) continue;
                for (int i = 0; i < c->tile[t].ndpt; ++i) {
                    const dpoint_t &p = c->tile[t].dpt[i];
                    std::snprintf(line, sizeof line, "%.4f,%.4f,%.4f\n", double(p.x), double(p.y), double(p.z));
                    csv << line;
                    ++points;
                }
                // Each tile is freed before the next is loaded, so the export holds the points of
                // one tile at a time.
                vexa_free_dpt(c, t);
            }
            vexa_end_import_dpt(c);
        }
        // The names are the keys by which BM_DenseScore looks the values up. The log's
        // milliseconds become seconds here.
        const Figures f = {{"views", views},
                           {"phase1_s", (workspace - passes) / 1000},
                           {"passes_s", passes / 1000},
                           {"fusion_s", fusion / 1000},
                           {"total_s", total},
                           {"cpu_s", cpu},
                           {"s_per_view", total / views},
                           {"peak_mib", peak},
                           {"points", double(points)},
                           {"load", load}};
        write_figures(dir / "figures.txt", f);
        std::printf("ours (%s project), %s level %d, %d threads: %.0f reference views, phase 1 %.1f s, passes %.1f s, "
                    "fusion %.1f s, total %.1f s (%.1f processor-s), %.2f s per view, peak %.0f MiB, %lld points; "
                    "load %.2f\n",
                    kProjects[kind], kSets[set], level, threads, views, f.at("phase1_s"), f.at("passes_s"),
                    f.at("fusion_s"), total, cpu, total / views, peak, points, load);
        std::fflush(stdout);
        // With UseManualTime this is the time reported, so copying the project and writing
        // points.csv stay out of it.
        state.SetIterationTime(total);
    }
}
// Two sets, two levels and two projects make eight runs. UseManualTime relies on the loop calling
// SetIterationTime.
BENCHMARK(BM_DenseJob)
    ->ArgsProduct({{0, 1}, {2, 1}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The partners of photo a: its next in the strip, and the nearest photo of
// the same kind in the next strip.
std::vector<int> sgbm_partners(const truth::Block &block, int a)
{
    // Partners lie only ahead, at the next index or in the next strip, so no pair is matched
    // twice. Three strips of five photos of one kind give 3 x 4 + 2 x 5 = 22 pairs. The last photo
    // of the last strip has no partner, and the result is then empty.
    std::vector<int> out;
    const truth::Image &im = block.images[size_t(a)];
    const size_t n = block.images.size();
    // Takes the photos of a strip to be stored in flying order. The strip test keeps the last
    // photo of one strip from being paired here with the first of the next.
    if (size_t(a) + 1 < n && block.images[size_t(a) + 1].strip == im.strip &&
        block.images[size_t(a) + 1].oblique == im.oblique)
        out.push_back(a + 1);
    int nearest = -1;
    double best = 1e300;
    for (size_t b = 0; b < n; ++b) {
        const truth::Image &o = block.images[b];
        if (o.strip != im.strip + 1 || o.oblique != im.oblique) continue;
        // The distance is measured in plan, without height. On a tie the earlier photo stays, as
        // the comparison is strict.
        const double d = std::hypot(o.centre[0] - im.centre[0], o.centre[1] - im.centre[1]);
        if (d < best) best = d, nearest = int(b);
    }
    if (nearest >= 0) out.push_back(nearest);
    return out;
}

void BM_SgbmPeer(benchmark::State &state)
{
    const int set = int(state.range(0)), level = int(state.range(1)), threads = bench_threads();
    const fs::path data = vt::shared_data_dir() / kSets[set], exact = set_dir(set) / "truth";
    if (!fs::exists(exact / "project.done")) return state.SkipWithError("project not prepared (BM_DenseProjects)");
    truth::Block block;
    std::string error;
    if (!truth::load_block(data, block, error)) return state.SkipWithError(error.c_str());
    // The sparse depth range of every photo: its reference view in the
    // truth project.
    std::vector<std::array<double, 2>> range(block.images.size(), {0, 0});
    // The block below replaces this with the engine's own step for the level, and peer_views
    // receives it, so both sides work at the same resolution.
    int sample_step = 1;
    {
        vt::InstalledGeoids geoids;
        vt::Context context;
        vexa_t *c = context.get();
        if (vexa_import(c, (exact / "local.qva").c_str(), 0) <= 0 || vexa_import_wpt(c) != 1)
            return state.SkipWithError("truth project not read");
        c->featcfg.level = level;
        DepthOptions options;
        configure_depth_options(c, &options);
        sample_step = options.sample_step;
        Scene scene;
        build_scene_with_points(scene, c);
        build_reference_views(&scene, std::max(options.max_neighbors, options.max_fusion_neighbors));
        for (const ReferenceView &v : scene.reference_views) {
            // A view refers to an image of the scene, and that image to a photo. The photo index
            // is used directly as the position in block.images, so project and block must list the
            // photos in the same order.
            const size_t i = size_t(scene.images[size_t(v.image_index)].photo_index);
            // A photo without a reference view keeps {0, 0} and is skipped in the matching loop.
            if (i < range.size()) range[i] = {v.min_depth, v.max_depth};
        }
    }
    const fs::path dir = run_dir(set, level, "sgbm");
    // Clears the points and figures of an earlier run, so that a failed run leaves nothing old to
    // be scored.
    fs::remove_all(dir);
    fs::create_directories(dir);
    test::SgbmSettings settings;
    settings.mode = cv::StereoSGBM::MODE_SGBM_3WAY;
    settings.block = 5;
    settings.channels = 3;
    for (auto _ : state) {
        cv::setNumThreads(threads);
        const double load = load_average(), cpu0 = cpu_seconds();
        // Collects the wall and processor time spent on writing points, which is taken off both
        // totals at the end.
        double writing = 0, writing_cpu = 0;
        const Clock::time_point t0 = Clock::now();
        const test::PeerViews peer = test::peer_views(block, sample_step, cv::IMREAD_COLOR);
        std::ofstream csv(dir / "points.csv");
        csv << "x,y,z\n";
        long long points = 0, pairs = 0;
        int views = 0;
        std::vector<std::array<double, 3>> world;
        for (int a = 0; a < int(block.images.size()); ++a) {
            // Written as a negation so that a NaN depth is skipped too, along with photos that
            // have no range.
            if (!(range[size_t(a)][1] > 0)) continue;
            bool any = false;
            for (int b : sgbm_partners(block, a)) {
                const test::SgbmPair pair =
                    test::match_sgbm_pair(block, peer, a, b, range[size_t(a)][0], range[size_t(a)][1], settings);
                if (pair.empty()) continue;
                any = true;
                ++pairs;
                cv::Mat disparity, xyz;
                // StereoSGBM stores disparities as 16-bit integers in sixteenths of a pixel: 200
                // stands for 12.5 pixels. Without the scaling every depth would come out sixteen
                // times too small.
                pair.disparity.convertTo(disparity, CV_32F, 1.0 / 16);
                cv::reprojectImageTo3D(disparity, xyz, pair.Q, false, CV_32F);
                // Rectified frame -> camera frame of `left` -> world.
                const truth::Image &im = block.images[size_t(pair.left)];
                const cv::Matx33d R1(pair.R1), Rc(im.R.data());
                // R1 turns the camera frame into the rectified one, and Rc the world into the
                // camera frame. Both are rotations, so the transposes undo them, R1 first; adding
                // the camera centre below completes the step to world coordinates.
                const cv::Matx33d M = Rc.t() * R1.t();
                world.clear();
                for (int r = 0; r < disparity.rows; ++r)
                    for (int col = 0; col < disparity.cols; ++col) {
                        // reprojectImageTo3D was told not to treat missing values, so they are
                        // dropped here. A disparity of zero would put the point at infinity, and
                        // the negated test also drops NaN.
                        if (!pair.valid(r, col) || !(disparity.at<float>(r, col) > 0)) continue;
                        const cv::Vec3f &p = xyz.at<cv::Vec3f>(r, col);
                        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
                        const cv::Vec3d X = M * cv::Vec3d(p[0], p[1], p[2]);
                        world.push_back({X[0] + im.centre[0], X[1] + im.centre[1], X[2] + im.centre[2]});
                    }
                // The points of a pair are gathered in `world` first and written in one go, so the
                // clocks are read once per pair and not once per point.
                const Clock::time_point w0 = Clock::now();
                const double wc0 = cpu_seconds();
                char line[96];
                for (const auto &X : world) {
                    std::snprintf(line, sizeof line, "%.4f,%.4f,%.4f\n", X[0], X[1], X[2]);
                    csv << line;
                }
                points += static_cast<long long>(world.size());
                writing += since(w0);
                writing_cpu += cpu_seconds() - wc0;
            }
            // Counts a photo once if at least one of its pairs matched, however many did. This is
            // the divisor of the time per photo.
            views += any;
        }
        csv.close();
        // With 130 s elapsed and 12 s spent on writing, the total is 118 s; the processor time is
        // corrected in the same way.
        const double total = since(t0) - writing, cpu = cpu_seconds() - cpu0 - writing_cpu, peak = peak_mib();
        // Also keeps the division by `views` below from being one by zero.
        if (views == 0) return state.SkipWithError("no pair matched");
        // There are no entries for phase 1, passes and fusion, which the score table therefore
        // shows as "-".
        const Figures f = {{"views", double(views)}, {"pairs", double(pairs)}, {"total_s", total},
                           {"cpu_s", cpu},           {"s_per_view", total / views}, {"peak_mib", peak},
                           {"points", double(points)}, {"load", load}};
        write_figures(dir / "figures.txt", f);
        std::printf("StereoSGBM, %s level %d, %d threads: %d photos, %lld pairs, total %.1f s (%.1f processor-s), "
                    "%.3f s per photo, peak %.0f MiB, %lld points (writing them, %.1f s, left out); load %.2f\n",
                    kSets[set], level, threads, views, pairs, total, cpu, total / views, peak, points, writing, load);
        std::fflush(stdout);
        state.SetIterationTime(total);
    }
}
BENCHMARK(BM_SgbmPeer)->ArgsProduct({{0, 1}, {2, 1}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Accuracy of one gridded cloud on the cells three photos see.
struct CellFigures {
    // The counts nest: open and all_filled are parts of all, and open_filled is a part of both.
    size_t open = 0, open_filled = 0, open_outliers = 0, all = 0, all_filled = 0;
    double open_sq = 0, open_sum = 0;
    std::vector<double> abs_dz;
    // With no open cell filled this is 0, so read it together with open_completeness, which is
    // then 0 as well.
    double rmse() const { return open_filled ? std::sqrt(open_sq / double(open_filled)) : 0; }
    double open_completeness() const { return open ? double(open_filled) / double(open) : 0; }
    // Unlike the RMSE, this gives the worst value, 1, when nothing was filled.
    double outliers() const { return open_filled ? double(open_outliers) / double(open_filled) : 1; }
    double all_completeness() const { return all ? double(all_filled) / double(all) : 0; }
    // Not const, because nth_element reorders abs_dz. For an even count the upper of the two
    // middle values is returned: 1, 2, 3, 4 give 3.
    double median()
    {
        if (abs_dz.empty()) return 0;
        std::nth_element(abs_dz.begin(), abs_dz.begin() + long(abs_dz.size() / 2), abs_dz.end());
        return abs_dz[abs_dz.size() / 2];
    }
};

// Grids <run>/points.csv with gdal_grid's moving average on the cells and
// scores it; false when gdal_grid or the reading failed.
bool score_cloud(const fs::path &run, const truth::SurfaceCells &cells, double gsd, int threads, CellFigures &out,
                 double &grid_s)
{
    const fs::path vrt = vt::write_points_vrt(run / "points.csv"), tif = run / "grid.tif";
    // Makes gdal_grid create the raster anew, so that a grid from an earlier scoring cannot be
    // read in its place.
    fs::remove(tif);
    // For a cell of 0.8 m the radius is 0.451 m: the circle reaches a little past the sides, at
    // 0.4 m, but not to the corners, at 0.566 m.
    const double radius = cells.cell / std::sqrt(M_PI);  // a circle of the cell's area
    char cmd[2048];
    // One point is enough to fill a cell (min_points=1), and an empty one gets -32768, the value
    // tested for below. The extent and size repeat those of `cells`, so the two grids coincide.
    // The paths stand in single quotes and must not contain one.
    std::snprintf(cmd, sizeof cmd,
                  "gdal_grid -q --config GDAL_NUM_THREADS %d -ot Float32 "
                  "-a average:radius1=%.6f:radius2=%.6f:min_points=1:nodata=-32768 -zfield z -l points "
                  "-txe %.6f %.6f -tye %.6f %.6f -outsize %d %d '%s' '%s'",
                  threads, radius, radius, cells.E0, cells.E0 + cells.nx * cells.cell, cells.N0,
                  cells.N0 - cells.ny * cells.cell, cells.nx, cells.ny, vrt.c_str(), tif.c_str());
    const Clock::time_point t0 = Clock::now();
    // gdal_grid has to be on the PATH. It runs as a child process, so its time and memory do not
    // enter the figures of either side.
    if (std::system(cmd) != 0) return false;
    grid_s = since(t0);
    truth::Raster grid;
    std::string error;
    if (!truth::read_raster(tif, grid, error)) return false;
    const auto &gt = grid.geotransform;
    for (int cy = 0; cy < cells.ny; ++cy)
        for (int cx = 0; cx < cells.nx; ++cx) {
            const size_t i = size_t(cy) * cells.nx + cx;
            // Cells without truth or seen by fewer than three photos count neither as filled nor
            // as missing.
            if (!cells.valid[i] || cells.views[i] < 3) continue;
            // Rows run south from the top edge N0. With cells of 0.8 m, column 2 has its centre at
            // E0 + 2.5 x 0.8 = E0 + 2.0 m.
            const double E = cells.E0 + (cx + 0.5) * cells.cell, N = cells.N0 - (cy + 0.5) * cells.cell;
            // The position is looked up through the raster's own geotransform, so the result does
            // not depend on whether its rows run north or south. The rotation terms are not used;
            // the grid is taken to be axis-parallel.
            const double fx = (E - gt[0]) / gt[1], fy = (N - gt[3]) / gt[5];
            // Starts at the nodata value, so a centre outside the raster counts as unfilled.
            float h = -32768;
            if (fx >= 0 && fy >= 0 && fx < grid.width && fy < grid.height)
                h = grid.values[size_t(fy) * size_t(grid.width) + size_t(fx)];
            const bool filled = std::isfinite(h) && h > -32767;
            const bool open = cells.terrain[i];
            // Counted before the test for a filled cell, so that empty cells lower the
            // completeness.
            ++out.all;
            out.open += open;
            if (!filled) continue;
            // Positive where the cloud lies above the true surface; the open mean dz in the table
            // keeps this sign.
            const double dz = h - cells.height[i];
            ++out.all_filled;
            out.abs_dz.push_back(std::fabs(dz));
            if (!open) continue;
            ++out.open_filled;
            out.open_sq += dz * dz;
            out.open_sum += dz;
            // With a GSD of 0.05 m, a cell more than 0.25 m off is an outlier. It still counts in
            // the RMSE and the mean.
            out.open_outliers += std::fabs(dz) > 5 * gsd;
        }
    return true;
}

const char *met(bool ok) { return ok ? "met" : "NOT met"; }

void BM_DenseScore(benchmark::State &state)
{
    const int set = int(state.range(0)), level = int(state.range(1)), threads = bench_threads();
    truth::Surface surface;
    std::string error;
    if (!truth::load_surface(vt::shared_data_dir() / kSets[set], surface, error))
        return state.SkipWithError(error.c_str());
    const double gsd = surface.gsd;
    // Level 1 takes the second column of kCells, and any other level the first, which is meant for
    // level 2. A further level would need its own column.
    const truth::SurfaceCells cells = truth::surface_cells(surface, kCells[set][level == 1 ? 1 : 0]);
    if (cells.nx == 0) return state.SkipWithError("truth rasters differ");
    // `sides`, `names`, `fig` and `score` share one index. The peer must stay last, since index 2
    // is read as StereoSGBM below and the loops over the first two cover our runs.
    const char *sides[] = {"at", "truth", "sgbm"};
    const char *names[] = {"ours, AT project", "ours, truth project", "StereoSGBM"};
    for (auto _ : state) {
        Figures fig[3];
        CellFigures score[3];
        for (int s = 0; s < 3; ++s) {
            const fs::path run = run_dir(set, level, sides[s]);
            fig[s] = read_figures(run / "figures.txt");
            double grid_s = 0;
            // A missing run is reported and passed over, so the others can be scored without it.
            if (fig[s].empty() || !score_cloud(run, cells, gsd, threads, score[s], grid_s)) {
                std::printf("%s: no run to score in %s\n", names[s], run.c_str());
                continue;
            }
            fig[s]["grid_s"] = grid_s;
        }
        std::printf("\n%s level %d, %d threads; cells %.2f m (%d x %d), GSD %.4f m; cells seen by 3 photos: %zu, of "
                    "them open terrain %zu; load %.2f\n",
                    kSets[set], level, threads, cells.cell, cells.nx, cells.ny, gsd,
                    std::max({score[0].all, score[1].all, score[2].all}),
                    std::max({score[0].open, score[1].open, score[2].open}), load_average());
        std::printf("| run | points | open RMSE (GSD) | open completeness | open |dz|>5 GSD | open mean dz (GSD) | "
                    "all completeness | all median |dz| (GSD) | phase 1 s | passes s | fusion s | total s | "
                    "processor-s | s per view | peak MiB | load |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        for (int s = 0; s < 3; ++s) {
            Figures &f = fig[s];
            if (f.empty()) continue;
            CellFigures &c = score[s];
            // Tests for the key first, because operator[] would insert a 0 and a missing phase
            // would look like one that took no time.
            const auto opt = [&](const char *key) {
                char b[32];
                if (f.count(key))
                    std::snprintf(b, sizeof b, "%.1f", f[key]);
                else
                    std::snprintf(b, sizeof b, "-");
                return std::string(b);
            };
            std::printf("| %s | %.0f | %.3f | %.1f %% | %.2f %% | %+.3f | %.1f %% | %.3f | %s | %s | %s | %.1f | %.1f | "
                        "%.3f | %.0f | %.2f |\n",
                        names[s], f["points"], c.rmse() / gsd, 100 * c.open_completeness(), 100 * c.outliers(),
                        c.open_filled ? c.open_sum / double(c.open_filled) / gsd : 0.0, 100 * c.all_completeness(),
                        c.median() / gsd, opt("phase1_s").c_str(), opt("passes_s").c_str(), opt("fusion_s").c_str(),
                        f["total_s"], f["cpu_s"], f["s_per_view"], f["peak_mib"], f["load"]);
        }
        Figures &peer = fig[2];
        for (int s = 0; s < 2; ++s) {
            Figures &f = fig[s];
            // A ratio needs both sides. Values above 1 mean that our run took more time or memory
            // than StereoSGBM.
            if (f.empty() || peer.empty()) continue;
            std::printf("%s / StereoSGBM: s per view %.2f, total %.2f, processor-s %.2f, peak memory %.2f\n",
                        names[s], f["s_per_view"] / peer["s_per_view"], f["total_s"] / peer["total_s"],
                        f["cpu_s"] / peer["cpu_s"], f["peak_mib"] / peer["peak_mib"]);
        }
        for (int s = 0; s < 2; ++s) {
            if (fig[s].empty()) continue;
            CellFigures &c = score[s];
            // The absolute goals apply at level 1 only; the comparison with the peer below is made
            // at both levels.
            if (level == 1)
                std::printf("goal (%s, level 1): open RMSE <= 1 GSD: %.3f, %s; open completeness >= 95 %%: %.1f %%, "
                            "%s\n",
                            names[s], c.rmse() / gsd, met(c.rmse() <= gsd), 100 * c.open_completeness(),
                            met(c.open_completeness() >= 0.95));
            // The RMSEs are compared in metres and divided by the GSD only for printing. Both
            // comparisons are strict, so a tie counts as not met.
            if (!peer.empty())
                std::printf("goal (%s, level %d): open RMSE below StereoSGBM's: %.3f against %.3f GSD, %s; open "
                            "completeness above StereoSGBM's: %.1f against %.1f %%, %s\n",
                            names[s], level, c.rmse() / gsd, score[2].rmse() / gsd, met(c.rmse() < score[2].rmse()),
                            100 * c.open_completeness(), 100 * score[2].open_completeness(),
                            met(c.open_completeness() > score[2].open_completeness()));
        }
        std::fflush(stdout);
    }
}
// Run after BM_DenseJob and BM_SgbmPeer for the same set and level. The time reported here is that
// of gridding and scoring the clouds and says nothing about either matcher.
BENCHMARK(BM_DenseScore)->ArgsProduct({{0, 1}, {2, 1}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace varelto::mvs
