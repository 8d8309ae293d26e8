// The ground and point tools next to the Point Cloud Library on block-small,
// run by hand through scripts/bench_ground_peer.sh (never in CI):
//   ground   our morphological point filter and cloth filter beside PCL's
//            progressive morphological filter, on the centres of dsm.tif's
//            cells at 0.4 m and on the surface sample gt_points.ply, judged
//            against the truth labels (non-ground where dsm.tif - dem.tif
//            > 0.5 m);
//   outliers our height-outlier removal beside PCL's statistical outlier
//            removal (8 neighbours, 3 sigma) on the 0.4 m cloud with 1 % of
//            its open-ground points lifted by 5 to 50 m;
//   grid     our one-pass grid core beside GDAL's gridding on gt_points
//            (same search circle and node centres; inverse distance both
//            by GDAL's scan of all points and through its point index);
//            the points and the node lattice are written for the script's
//            gdal_grid runs.
// Every call runs on one thread (GDAL's gridding held to one). Times are
// wall seconds, the median of up to VARELTO_BENCH_REPETITIONS runs (a
// method stops repeating once it has spent 20 s); the load average is
// printed beside every section.
//   dem_ground_peer_bench [output folder for the gdal_grid inputs]

#include <cpl_conv.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <pcl/filters/statistical_outlier_removal.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/segmentation/progressive_morphological_filter.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dem.h"
#include "densestore/testing/densestore_fixture.h"
#include "elevation/cloth/csf.h"
#include "bench_support.h"
#include "test_support.h"
#include "testing/truth_terrain.h"

namespace varelto::dem {
namespace {

namespace fs = std::filesystem;

using varelto::test::load_average;

// The cloth filter prints its progress: QuietStdout keeps it out of the tables.
using varelto::test::QuietStdout;

int repetitions()
{
    const char *r = std::getenv("VARELTO_BENCH_REPETITIONS");
    const int n = r ? std::atoi(r) : 3;
    return n > 0 ? n : 1;
}

// The median wall time of `run`, which times its own call (setup outside).
double median_time(const std::function<double()> &run)
{
    std::vector<double> t;
    double spent = 0;
    const int n = repetitions();
    while (static_cast<int>(t.size()) < n && (t.empty() || spent < 20)) {
        t.push_back(run());
        spent += t.back();
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

template <class F>
double seconds(F &&f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A cloud with its truth: ground per point (dsm.tif - dem.tif <= 0.5 m).
struct Cloud {
    std::string name;
    std::vector<double> xyz;
    std::vector<char> ground;
    std::vector<char> terrain;  // the sample's own kind (0 terrain), where it has one
    int size() const { return static_cast<int>(ground.size()); }
    // PCL's points are single precision: coordinates relative to the
    // first point, as a user of it would hand them in.
    pcl::PointCloud<pcl::PointXYZ>::Ptr pcl_cloud() const
    {
        auto c = pcl::PointCloud<pcl::PointXYZ>::Ptr(new pcl::PointCloud<pcl::PointXYZ>);
        c->reserve(ground.size());
        for (size_t i = 0; i < ground.size(); ++i)
            c->push_back(pcl::PointXYZ(static_cast<float>(xyz[3 * i] - xyz[0]), static_cast<float>(xyz[3 * i + 1] - xyz[1]),
                                       static_cast<float>(xyz[3 * i + 2] - xyz[2])));
        return c;
    }
};

struct Score {
    double accuracy = 0, recall = 0, objects_kept = 0;
    double kind_accuracy = -1, kind_recall = -1;  // against the sample's terrain kind
    int labelled = 0;
};

Score score(const Cloud &c, const std::vector<int> &ground_indices)
{
    std::vector<char> found(c.ground.size(), 0);
    for (int i : ground_indices) found[static_cast<size_t>(i)] = 1;
    int right = 0, truly = 0, recalled = 0, objects = 0, kept_objects = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        right += found[i] == c.ground[i];
        truly += c.ground[i];
        recalled += c.ground[i] && found[i];
        objects += !c.ground[i];
        kept_objects += !c.ground[i] && found[i];
    }
    Score s;
    s.accuracy = right / double(found.size());
    s.recall = truly ? recalled / double(truly) : 0;
    s.objects_kept = objects ? kept_objects / double(objects) : 0;
    s.labelled = static_cast<int>(ground_indices.size());
    if (!c.terrain.empty()) {
        int agree = 0, terrain = 0, found_terrain = 0;
        for (size_t i = 0; i < found.size(); ++i) {
            agree += found[i] == c.terrain[i];
            terrain += c.terrain[i];
            found_terrain += c.terrain[i] && found[i];
        }
        s.kind_accuracy = agree / double(found.size());
        s.kind_recall = terrain ? found_terrain / double(terrain) : 0;
    }
    return s;
}

void print_row(const char *method, double t, const Score &s, double peer_t)
{
    std::printf("  %-44s %9.3f s  accuracy %.4f  ground recall %.4f  objects kept %.4f  (%d ground)  ours/peer %s\n",
                method, t, s.accuracy, s.recall, s.objects_kept, s.labelled,
                peer_t > 0 ? std::to_string(t / peer_t).c_str() : "-");
    if (s.kind_accuracy >= 0)
        std::printf("  %-44s %11s  by kind: accuracy %.4f  terrain recall %.4f\n", "", "", s.kind_accuracy, s.kind_recall);
}

void ground_filters(const Cloud &c)
{
    const int n = c.size();
    std::printf("\n[ground] %s: %d points, %.1f %% non-ground; load %s\n", c.name.c_str(), n,
                100.0 * std::count(c.ground.begin(), c.ground.end(), 0) / n, load_average().c_str());

    // PCL: windows 1.5, 2.5, 4.5, 8.5, 16.5, 32.5 m (cell 0.5, base 2), the
    // same squares as our schedule with 129 as the largest window. PCL
    // multiplies the slope by the window growth in metres and by the cell
    // once more: slope 1.4 at cell 0.5 gives our thresholds in metres.
    const auto cloud = c.pcl_cloud();
    struct PmfCase {
        const char *name;
        float slope;
    };
    double pcl_t = 0;
    for (const PmfCase k : {PmfCase{"PCL morphological, slope 0.7", 0.7f}, PmfCase{"PCL morphological, slope 1.4 (our thresholds)", 1.4f}}) {
        pcl::Indices ground;
        const double t = median_time([&] {
            pcl::ProgressiveMorphologicalFilter<pcl::PointXYZ> pmf;
            pmf.setInputCloud(cloud);
            pmf.setCellSize(0.5f);
            pmf.setSlope(k.slope);
            pmf.setInitialDistance(0.15f);
            pmf.setMaxDistance(3.0f);
            pmf.setMaxWindowSize(32);
            pmf.setBase(2.0f);
            pmf.setExponential(true);
            ground.clear();
            return seconds([&] { pmf.extract(ground); });
        });
        if (pcl_t == 0) pcl_t = t;
        print_row(k.name, t, score(c, std::vector<int>(ground.begin(), ground.end())), 0);
    }

    double cell, slope, dist;
    int window;
    vexa_get_filter_param(&cell, &slope, &dist, &window);
    vexa_set_filter_param(0.5, 0.7, 3, 129);
    std::vector<int> ground;
    const double t_morph = median_time([&] {
        ground.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) ground[static_cast<size_t>(i)] = i;
        int kept = 0;
        const double t = seconds([&] { kept = vexa_filter_point(nullptr, n, c.xyz.data(), n, ground.data()); });
        ground.resize(static_cast<size_t>(kept));
        return t;
    });
    vexa_set_filter_param(cell, slope, dist, window);
    print_row("vexa_filter_point (0.5, 0.7, 3, 129)", t_morph, score(c, ground), pcl_t);

    std::vector<double> x(static_cast<size_t>(n)), y(x), z(x);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = c.xyz[3 * i];
        y[i] = c.xyz[3 * i + 1];
        z[i] = c.xyz[3 * i + 2];
    }
    std::vector<int> off;
    const double t_cloth = median_time([&] {
        CSF csf;
        csf.clothSpacing = 0.5;
        csf.groundDistance = 0.5;
        csf.rigidness = 3;
        csf.setPointCloud(n, x.data(), y.data(), z.data(), false);
        ground.clear();
        off.clear();
        QuietStdout quiet;
        return seconds([&] { csf.do_filtering(ground, off, false); });
    });
    print_row("CSF (spacing 0.5, distance 0.5, rigidness 3)", t_cloth, score(c, ground), pcl_t);

    std::vector<int> labels(static_cast<size_t>(n));
    const double t_entry = median_time([&] {
        QuietStdout quiet;
        return seconds([&] { csf_filter_dsm(n, x.data(), y.data(), z.data(), labels.data(), 0.4f, false); });
    });
    ground.clear();
    for (int i = 0; i < n; ++i)
        if (labels[static_cast<size_t>(i)] == 2) ground.push_back(i);
    print_row("csf_filter_dsm (cell 0.4)", t_entry, score(c, ground), pcl_t);
}

void outliers(const Cloud &c, const test::TruthTerrain &truth, const std::vector<int64_t> &px)
{
    // What every point is: 0 open ground, 1 lifted, 2 ground near objects,
    // 3 object edges (within 1 m of ground), 4 object interiors.
    Cloud lifted = c;
    const int n = c.size();
    std::mt19937 rng(75);
    std::vector<int> kind(static_cast<size_t>(n), 2);
    int count[5] = {};
    for (int i = 0; i < n; ++i) {
        const size_t p = static_cast<size_t>(px[static_cast<size_t>(i)]);
        if (truth.interior[p])
            kind[static_cast<size_t>(i)] = 4;
        else if (truth.non_ground[p])
            kind[static_cast<size_t>(i)] = 3;
        if (truth.open_ground[p]) {
            if (rng() % 100 == 0) {
                kind[static_cast<size_t>(i)] = 1;
                lifted.xyz[3 * static_cast<size_t>(i) + 2] += 5 + (rng() % 4501) / 100.0;
            } else {
                kind[static_cast<size_t>(i)] = 0;
            }
        }
        ++count[kind[static_cast<size_t>(i)]];
    }
    std::printf("\n[outliers] %s: %d points, %d lifted, %d open ground, %d ground near objects, %d object edges, "
                "%d object interiors; load %s\n",
                c.name.c_str(), n, count[1], count[0], count[2], count[3], count[4], load_average().c_str());
    const auto row = [&](const char *method, double t, const std::vector<char> &kept, double peer_t) {
        int left[5] = {};
        for (int i = 0; i < n; ++i) left[kind[static_cast<size_t>(i)]] += kept[static_cast<size_t>(i)];
        const auto lost = [&](int k) { return count[k] ? 1 - left[k] / double(count[k]) : 0.0; };
        std::printf("  %-44s %9.3f s  lifted removed %.4f  ours/peer %s\n", method, t, lost(1),
                    peer_t > 0 ? std::to_string(t / peer_t).c_str() : "-");
        std::printf("  %-44s %11s  lost: open ground %.4f  ground near objects %.4f  object edges %.4f  interiors %.4f\n",
                    "", "", lost(0), lost(2), lost(3), lost(4));
    };

    const auto cloud = lifted.pcl_cloud();
    pcl::Indices inliers;
    const double pcl_t = median_time([&] {
        pcl::StatisticalOutlierRemoval<pcl::PointXYZ> sor;
        sor.setInputCloud(cloud);
        sor.setMeanK(8);
        sor.setStddevMulThresh(3.0);
        inliers.clear();
        return seconds([&] { sor.filter(inliers); });
    });
    std::vector<char> kept(static_cast<size_t>(n), 0);
    for (int i : inliers) kept[static_cast<size_t>(i)] = 1;
    row("PCL statistical outlier removal (8, 3 sigma)", pcl_t, kept, 0);

    // Ours removes in place and keeps the order: the survivors are a
    // subsequence of the input, matched by position in plan.
    std::vector<double> work;
    int left = 0;
    const double t = median_time([&] {
        work = lifted.xyz;
        return seconds([&] { left = vexa_remove_outlier_dsm(nullptr, n, work.data()); });
    });
    std::fill(kept.begin(), kept.end(), 0);
    for (int i = 0, k = 0; i < n && k < left; ++i)
        if (work[3 * static_cast<size_t>(k)] == lifted.xyz[3 * static_cast<size_t>(i)] &&
            work[3 * static_cast<size_t>(k) + 1] == lifted.xyz[3 * static_cast<size_t>(i) + 1]) {
            kept[static_cast<size_t>(i)] = 1;
            ++k;
        }
    row("vexa_remove_outlier_dsm", t, kept, pcl_t);
}

// Our grid core (every statistic in one pass) beside GDAL's gridding of each
// statistic on its own, on nodes (i cell, j cell) from the points' floor.
void grid(const truth::Block &b, const fs::path &out)
{
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (const truth::Point &p : b.points) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    x0 = std::floor(x0);
    y0 = std::floor(y0);
    std::vector<double> x, y, z;
    for (const truth::Point &p : b.points) {
        x.push_back(p.x - x0);
        y.push_back(p.y - y0);
        z.push_back(p.z);
    }
    CPLSetConfigOption("GDAL_NUM_THREADS", "1");
    std::ofstream args;
    if (!out.empty()) {
        std::ofstream csv(out / "grid_points.csv");
        csv << "x,y,z\n";
        csv.precision(17);
        for (size_t k = 0; k < x.size(); ++k) csv << x[k] << ',' << y[k] << ',' << z[k] << '\n';
        std::ofstream(out / "grid_points.vrt")
            << "<OGRVRTDataSource><OGRVRTLayer name=\"grid_points\"><SrcDataSource>" << (out / "grid_points.csv").string()
            << "</SrcDataSource><GeometryType>wkbPoint</GeometryType>"
               "<GeometryField encoding=\"PointFromColumns\" x=\"x\" y=\"y\" z=\"z\"/></OGRVRTLayer></OGRVRTDataSource>\n";
        args.open(out / "grid_cases.txt");
    }
    struct Case {
        double cell, radius;
    };
    for (const Case k : {Case{2.0, 2.7}, Case{0.5, 0.7}}) {
        const int nx = static_cast<int>(std::ceil((x1 - x0) / k.cell)) + 1;
        const int ny = static_cast<int>(std::ceil((y1 - y0) / k.cell)) + 1;
        std::printf("\n[grid] gt_points: %zu points onto %d x %d nodes, cell %.1f, radius %.2f; load %s\n", x.size(), nx,
                    ny, k.cell, k.radius, load_average().c_str());
        const double ours = median_time([&] {
            core_interp_t ip{};
            const double t = seconds([&] {
                core_interp_init(&ip, k.cell, k.cell, nx, ny, k.radius, 1, 2, 3, 4, 0);
                for (size_t i = 0; i < x.size(); ++i) core_interp_update(&ip, x[i], y[i], z[i]);
                core_interp_calculate(&ip);
            });
            core_interp_free(&ip);
            return t;
        });
        GDALGridDataMetricsOptions metric{};
        metric.nSizeOfStructure = sizeof metric;
        metric.dfRadius1 = metric.dfRadius2 = k.radius;
        metric.dfNoDataValue = -99999;
        GDALGridInverseDistanceToAPowerOptions idw{};
        idw.nSizeOfStructure = sizeof idw;
        idw.dfPower = 2;
        idw.dfAnisotropyRatio = 1;
        idw.dfRadius1 = idw.dfRadius2 = k.radius;
        idw.dfNoDataValue = -99999;
        // GDAL's inverse distance through its point index: the same circle
        // and every point in it.
        GDALGridInverseDistanceToAPowerNearestNeighborOptions idw_nn{};
        idw_nn.nSizeOfStructure = sizeof idw_nn;
        idw_nn.dfPower = 2;
        idw_nn.dfRadius = k.radius;
        idw_nn.nMaxPoints = static_cast<GUInt32>(x.size());
        idw_nn.dfNoDataValue = -99999;
        GDALGridMovingAverageOptions average{};
        average.nSizeOfStructure = sizeof average;
        average.dfRadius1 = average.dfRadius2 = k.radius;
        average.dfNoDataValue = -99999;
        struct Alg {
            const char *name;
            GDALGridAlgorithm alg;
            const void *options;
        };
        double sum = 0, sum_nn = 0;
        std::printf("  %-44s %9.4f s  (minimum, maximum, mean, inverse distance, deviation)\n", "core_interp (one pass)", ours);
        for (const Alg a : {Alg{"minimum", GGA_MetricMinimum, &metric}, Alg{"maximum", GGA_MetricMaximum, &metric},
                            Alg{"average", GGA_MovingAverage, &average},
                            Alg{"invdist:power=2:smoothing=0", GGA_InverseDistanceToAPower, &idw},
                            Alg{"invdistnn:power=2:smoothing=0", GGA_InverseDistanceToAPowerNearestNeighbor, &idw_nn}}) {
            std::vector<double> grid_out(static_cast<size_t>(nx) * ny);
            const double t = median_time([&] {
                return seconds([&] {
                    GDALGridCreate(a.alg, a.options, static_cast<GUInt32>(x.size()), x.data(), y.data(), z.data(),
                                   -k.cell / 2, (nx - 0.5) * k.cell, -k.cell / 2, (ny - 0.5) * k.cell, nx, ny,
                                   GDT_Float64, grid_out.data(), nullptr, nullptr);
                });
            });
            if (a.alg != GGA_InverseDistanceToAPowerNearestNeighbor) sum += t;
            if (a.alg != GGA_InverseDistanceToAPower) sum_nn += t;
            std::printf("  GDAL gridding %-30s %9.4f s  ours/peer %.3f\n", a.name, t, ours / t);
        }
        std::printf("  GDAL gridding, the four with invdist %10s %9.4f s  ours/peer %.3f\n", "", sum, ours / sum);
        std::printf("  GDAL gridding, the four with invdistnn %8s %9.4f s  ours/peer %.3f\n", "", sum_nn, ours / sum_nn);
        if (args.is_open())
            args << k.cell << ' ' << k.radius << ' ' << nx << ' ' << ny << ' ' << -k.cell / 2 << ' ' << (nx - 0.5) * k.cell
                 << ' ' << -k.cell / 2 << ' ' << (ny - 0.5) * k.cell << ' ' << ours << '\n';
    }
}

int run(int argc, char **argv)
{
    const fs::path dir = varelto::test::shared_data_dir() / "block-small";
    test::TruthTerrain truth;
    if (!truth.load(dir)) {
        std::fprintf(stderr, "block-small's truth rasters not found under %s\n", dir.string().c_str());
        return 1;
    }
    const truth::Block *block = varelto::test::small_block();
    if (!block) {
        std::fprintf(stderr, "block-small's surface sample not found under %s\n", dir.string().c_str());
        return 1;
    }
    std::printf("block-small, one thread per call, load %s\n", load_average().c_str());

    Cloud top{"dsm.tif cell centres at 0.4 m", {}, {}, {}};
    std::vector<int64_t> px;
    truth.cell_centres(2, top.xyz, px);
    for (int64_t p : px) top.ground.push_back(!truth.non_ground[static_cast<size_t>(p)]);

    Cloud sample{"gt_points.ply", {}, {}, {}};
    for (const truth::Point &p : block->points) {
        const int64_t q = truth.pixel(p.x, p.y);
        if (q < 0) continue;
        sample.xyz.insert(sample.xyz.end(), {p.x, p.y, p.z});
        sample.ground.push_back(!truth.non_ground[static_cast<size_t>(q)]);
        sample.terrain.push_back(p.kind == 0);
    }

    ground_filters(top);
    ground_filters(sample);
    outliers(top, truth, px);
    grid(*block, argc > 1 ? fs::path(argv[1]) : fs::path());
    std::printf("\nload at the end %s\n", load_average().c_str());
    return 0;
}

}  // namespace
}  // namespace varelto::dem

int main(int argc, char **argv)
{
    GDALAllRegister();
    return varelto::dem::run(argc, argv);
}
