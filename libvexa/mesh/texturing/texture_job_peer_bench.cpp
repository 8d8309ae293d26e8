// The texture job next to MeshLab's "Parameterization + texturing from
// registered rasters", run by hand (scripts/bench_texture_job_peer.sh), never
// in CI.
//
// BM_TextureJobPeer/<set>: 0 block-small's 20 m test tile (mesh/testing/
// block_small_tile.h), the true surface meshed at 0.5 m; 1 the same place in
// block-medium, 70.8 m meshed at 0.2 m (the texturing benchmarks' 250,000-
// face tile). Cropped, with vertex-view rows from the true cameras, level 0
// only, pages up to 2048.
//   - ours: the texture job as the engine runs it (exposure solve, texture
//     driver, seamless adjustment), wall seconds; the driver's and the atlas
//     generation's timing lines by stage; seconds per atlas megapixel (the
//     pages' area);
//   - MeshLab (meshlabserver, VARELTO_MESHLAB: the command that starts it,
//     e.g. under xvfb-run): the same level-0 mesh as PLY, every photo that
//     sees a vertex of it undistorted by OpenCV with the true camera, given
//     as MeshLab's raster cameras in a project; one texture of
//     VARELTO_MESHLAB_TEXSIZE, by default the smallest power of two whose
//     square holds our pages' area. Its run is timed once with the filter
//     and once loading and saving only; the difference is the filter's time.
// BM_TextureOnTinJobTins: the same job on the TIN job's TINs of block-small
// (its true surface points with 3 cm of noise and the photos that see them,
// as the TIN job's block test seeds them, the 3 x 2 grid, level 0 only),
// next to the fixture's tile above: the colour figures over the faces within
// the fixture tile's square and over every tile, and the difference.
// One colour figure for all (mesh/testing/textured_colour.h): level-0 faces
// facing up on visible open ground, the texture's 3 x 3 mean at the
// centroid's texture coordinate against ortho.tif's 3 x 3 mean at the same
// (E, N). The machine's load is printed beside the figures.
//
// VARELTO_BENCH_OUT: the working folder for the peer's files and the
// captured lines (build/bench-texture-job).
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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
#include <utility>
#include <vector>

#include "bench_support.h"
#include "mesh/testing/block_small_tile.h"
#include "mesh/testing/colour_figures.h"
#include "mesh/testing/textured_colour.h"
#include "mesh/testing/seeded_surface_points.h"
#include "runtime/jobs/job_control.h"
#include "runtime/jobs/job_stages.h"
#include "test_support.h"
#include "vexa/cameras.h"
#include "vexa/tinstore.h"

namespace {

using namespace varelto;
using namespace varelto::mesh::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The texture job's timing lines ("[Tessio texture timing] ... stage=<s>
// seconds=<x>" and the atlas generation's "[Tessio texture atlas timing]"):
// seconds per stage in the order first met.
std::vector<std::pair<std::string, double>> timing_lines(const fs::path &log, const char *prefix)
{
    std::vector<std::pair<std::string, double>> out;
    std::map<std::string, size_t> at;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        const size_t s = line.find(" stage="), x = line.find(" seconds=");
        if (s == std::string::npos || x == std::string::npos || x < s) continue;
        const std::string name = line.substr(s + 7, x - s - 7);
        const auto [it, fresh] = at.emplace(name, out.size());
        if (fresh) out.emplace_back(name, 0.0);
        out[it->second].second += std::atof(line.c_str() + x + 9);
    }
    return out;
}

// MeshLab's output: an OBJ with one texture (its v upwards).
bool read_obj(const fs::path &obj, const std::array<double, 3> &offset, TexturedMesh &m)
{
    std::ifstream in(obj);
    if (!in) return false;
    std::vector<std::array<double, 3>> v;
    std::vector<std::array<double, 2>> vt;
    std::map<std::string, int> pages;
    int page = -1;
    std::map<std::string, std::string> material_files;
    for (std::string line; std::getline(in, line);) {
        std::istringstream s(line);
        std::string key;
        s >> key;
        if (key == "v") {
            std::array<double, 3> p{};
            s >> p[0] >> p[1] >> p[2];
            v.push_back({p[0] + offset[0], p[1] + offset[1], p[2] + offset[2]});
        } else if (key == "vt") {
            std::array<double, 2> t{};
            s >> t[0] >> t[1];
            vt.push_back({t[0], 1 - t[1]});
        } else if (key == "mtllib") {
            std::string name;
            std::getline(s >> std::ws, name);
            std::ifstream mtl(obj.parent_path() / name);
            std::string current;
            for (std::string l; std::getline(mtl, l);) {
                std::istringstream ms(l);
                std::string k;
                ms >> k;
                if (k == "newmtl") ms >> current;
                if (k == "map_Kd") std::getline(ms >> std::ws, material_files[current]);
            }
        } else if (key == "usemtl") {
            std::string name;
            s >> name;
            const auto it = pages.find(name);
            if (it != pages.end()) {
                page = it->second;
            } else {
                page = static_cast<int>(m.pages.size());
                pages[name] = page;
                m.pages.push_back(cv::imread((obj.parent_path() / material_files[name]).string(), cv::IMREAD_COLOR));
            }
        } else if (key == "f") {
            TexturedMesh::Face f;
            f.page = page;
            for (int k = 0; k < 3; ++k) {
                std::string corner;
                s >> corner;
                int iv = 0, it = 0;
                if (std::sscanf(corner.c_str(), "%d/%d", &iv, &it) != 2 || iv < 1 || it < 1 ||
                    iv > static_cast<int>(v.size()) || it > static_cast<int>(vt.size()))
                    return false;
                f.x[k] = v[static_cast<size_t>(iv - 1)];
                f.uv[k] = vt[static_cast<size_t>(it - 1)];
            }
            m.faces.push_back(f);
        }
    }
    return !m.faces.empty();
}

// The fixture's tile as the texturing truth tests build it (the true
// surface meshed, cropped, with vertex-view rows from the true cameras),
// level 0 only, textured by the job as it runs; its lines go to `log`.
bool texture_fixture_tile(BlockSmallTile &tile, const fs::path &log, double &seconds)
{
    vexa_t *ctx = tile.ctx();
    ctx->tincfg.loddepth = 0;
    ctx->tincfg.texsize = 2048;
    if (vexa_tin_crop_cgal(ctx, 0) <= 0) return false;
    vexa_tin_cal_normal(ctx, 0);
    vexa_tin_sort(ctx, 0);
    const tile_t &t = ctx->tile[0];
    for (int32_t k = 0; k < t.nvertex; ++k) {
        const vertex_t v = t.vertex[k];
        for (const auto &row : tile.true_view_rows<vexa_vertex_view_t>({v.x, v.y, v.z}, k + 1))
            vexa_insert_vertex_view(ctx, 0, &row);
    }
    if (vexa_export_tin(ctx, 0) != 1) return false;
    vexa_free_tin(ctx, 0);
    JobStages stages = engine_job_stages();
    set_job_stages(&stages);
    {
        test::RedirectOutput quiet(2, log.c_str());
        const Clock::time_point t0 = Clock::now();
        jobs::run_texture(ctx);
        seconds = since(t0);
    }
    set_job_stages(nullptr);
    return vexa_tex_count(ctx, 0) > 0;
}

void BM_TextureJobPeer(benchmark::State &state)
{
    const bool medium = state.range(0) == 1;
    const char *set = medium ? "block-medium" : "block-small";
    const fs::path out = test::bench_out_dir("build/bench-texture-job") / set;
    fs::create_directories(out);
    const char *meshlab = std::getenv("VARELTO_MESHLAB");
    const char *texsize_env = std::getenv("VARELTO_MESHLAB_TEXSIZE");
    for (auto _ : state) {
        BlockSmallTile tile(medium ? 70.8 : 20, medium ? 0.2 : 0.5, set);
        if (!tile.ok) {
            state.SkipWithError("the data set cannot be read");
            return;
        }
        vexa_t *ctx = tile.ctx();
        const fs::path log = out / "texture-job.log";
        double ours = 0;
        if (!texture_fixture_tile(tile, log, ours)) {
            state.SkipWithError("the fixture's tile was not textured");
            return;
        }
        TexturedMesh mine;
        const double our_megapixels = append_textured(ctx, 0, mine);
        const OrthoTruth truth{tile.surface, tile.ortho};

        int texsize = 64;
        while (texsize < 16384 && texsize * static_cast<double>(texsize) < our_megapixels * 1e6 * (1 - 1e-9))
            texsize *= 2;
        if (texsize_env && std::atoi(texsize_env) > 0) texsize = std::atoi(texsize_env);

        // The same level-0 mesh for MeshLab, near the origin (its floats).
        const std::array<double, 3> offset = {std::floor(ctx->tile[0].minx), std::floor(ctx->tile[0].miny),
                                              std::floor(ctx->tile[0].minz)};
        std::vector<std::array<double, 3>> vertices;
        std::vector<std::array<int, 3>> faces;
        {
            std::map<std::array<double, 3>, int> index;
            for (const auto &f : mine.faces) {
                std::array<int, 3> tri{};
                for (int c = 0; c < 3; ++c) {
                    const auto [it, fresh] = index.emplace(f.x[c], static_cast<int>(vertices.size()));
                    if (fresh) vertices.push_back(f.x[c]);
                    tri[c] = it->second;
                }
                // MeshLab takes a face's side from its winding (back faces
                // get no photo); the tile's faces turn either way, so each
                // is turned to face up.
                const auto &a = f.x[0], &b = f.x[1], &c = f.x[2];
                if ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]) < 0) std::swap(tri[1], tri[2]);
                faces.push_back(tri);
            }
            std::ofstream ply(out / "mesh.ply");
            ply << "ply\nformat ascii 1.0\nelement vertex " << vertices.size()
                << "\nproperty double x\nproperty double y\nproperty double z\nelement face " << faces.size()
                << "\nproperty list uchar int vertex_indices\nend_header\n";
            ply.precision(17);
            for (const auto &p : vertices) ply << p[0] - offset[0] << ' ' << p[1] - offset[1] << ' ' << p[2] - offset[2] << '\n';
            for (const auto &f : faces) ply << "3 " << f[0] << ' ' << f[1] << ' ' << f[2] << '\n';
        }
        // The photos that see a vertex, undistorted (OpenCV's pixel centres
        // at integers), as raster cameras: MeshLab's camera looks along its
        // -z with y up, its principal point counted from the bottom left.
        const truth::Block &block = tile.surface.block;
        const truth::Camera &cam = block.pixel;
        const cv::Matx33d K(cam.fx, 0, cam.cx - 0.5, 0, cam.fy, cam.cy - 0.5, 0, 0, 1);
        const cv::Vec<double, 5> dist(cam.k1, cam.k2, cam.p1, cam.p2, cam.k3);
        const double pixel_mm = 0.01;  // any pitch: MeshLab only uses focal / pitch
        std::ostringstream rasters;
        rasters.precision(17);
        int nphotos = 0;
        for (size_t i = 0; i < block.images.size(); ++i) {
            bool sees = false;
            for (size_t k = 0; k < vertices.size() && !sees; k += 7) {
                double u, v;
                sees = block.project(i, vertices[k].data(), u, v);
            }
            if (!sees) continue;
            const cv::Mat photo = cv::imread((block.dir / "images" / block.images[i].name).string(), cv::IMREAD_COLOR);
            if (photo.empty()) continue;
            cv::Mat undistorted;
            cv::undistort(photo, undistorted, K, dist, K);
            const std::string name = "photo_" + std::to_string(i) + ".png";
            cv::imwrite((out / name).string(), undistorted);
            const auto &R = block.images[i].R;
            const auto &C = block.images[i].centre;
            // MeshLab's camera: rows 2 and 3 turned (y down, z forward ->
            // y up, z backward), the translation minus the centre, the
            // principal point counted from the far corner in both axes (found
            // by the registration below: with cx as it stands its texture
            // lies 0.9 m off in E).
            const double M[9] = {R[0], R[1], R[2], -R[3], -R[4], -R[5], -R[6], -R[7], -R[8]};
            const double sign = -1, cx = cam.width - cam.cx, cy = cam.height - cam.cy;
            rasters << "  <MLRaster label=\"" << name << "\">\n   <VCGCamera TranslationVector=\"" << sign * (C[0] - offset[0])
                    << ' ' << sign * (C[1] - offset[1]) << ' ' << sign * (C[2] - offset[2]) << " 1\" LensDistortion=\"0 0\" ViewportPx=\""
                    << cam.width << ' ' << cam.height << "\" PixelSizeMm=\"" << pixel_mm << ' ' << pixel_mm
                    << "\" CenterPx=\"" << cx << ' ' << cy << "\" FocalMm=\"" << cam.fx * pixel_mm
                    << "\" RotationMatrix=\"" << M[0] << ' ' << M[1] << ' ' << M[2] << " 0 " << M[3] << ' ' << M[4]
                    << ' ' << M[5] << " 0 " << M[6] << ' ' << M[7] << ' ' << M[8]
                    << " 0 0 0 0 1 \" CameraType=\"0\"/>\n   <Plane semantic=\"1\" fileName=\"" << name
                    << "\"/>\n  </MLRaster>\n";
            ++nphotos;
        }
        {
            std::ofstream mlp(out / "project.mlp");
            mlp << "<!DOCTYPE MeshLabDocument>\n<MeshLabProject>\n <MeshGroup>\n  <MLMesh label=\"mesh.ply\" "
                   "filename=\"mesh.ply\">\n   <MLMatrix44>\n1 0 0 0 \n0 1 0 0 \n0 0 1 0 \n0 0 0 1 \n</MLMatrix44>\n"
                   "  </MLMesh>\n </MeshGroup>\n <RasterGroup>\n"
                << rasters.str() << " </RasterGroup>\n</MeshLabProject>\n";
            std::ofstream mlx(out / "texture.mlx");
            mlx << "<!DOCTYPE FilterScript>\n<FilterScript>\n <filter name=\"Parameterization + texturing from "
                   "registered rasters\">\n  <Param type=\"RichInt\" value=\""
                << texsize << "\" name=\"textureSize\"/>\n  <Param type=\"RichString\" value=\"meshlab_texture.png\" "
                   "name=\"textureName\"/>\n"
                   // The rest as MeshLab's defaults (it wants every one).
                   "  <Param type=\"RichInt\" value=\"4\" name=\"textureGutter\"/>\n"
                   "  <Param type=\"RichBool\" value=\"true\" name=\"colorCorrection\"/>\n"
                   "  <Param type=\"RichInt\" value=\"1\" name=\"colorCorrectionFilterSize\"/>\n"
                   "  <Param type=\"RichBool\" value=\"true\" name=\"useDistanceWeight\"/>\n"
                   "  <Param type=\"RichBool\" value=\"true\" name=\"useImgBorderWeight\"/>\n"
                   "  <Param type=\"RichBool\" value=\"false\" name=\"useAlphaWeight\"/>\n"
                   "  <Param type=\"RichBool\" value=\"true\" name=\"cleanIsolatedTriangles\"/>\n"
                   "  <Param type=\"RichBool\" value=\"false\" name=\"stretchingAllowed\"/>\n"
                   " </filter>\n</FilterScript>\n";
            std::ofstream none(out / "none.mlx");
            none << "<!DOCTYPE FilterScript>\n<FilterScript>\n</FilterScript>\n";
        }

        double peer = -1, peer_io = -1;
        TexturedMesh theirs;
        if (meshlab && *meshlab) {
            const std::string cd = "cd '" + out.string() + "' && ";
            peer_io = test::timed_command(cd + meshlab + " -p project.mlp -s none.mlx -o plain.obj -m vc > meshlab-io.log 2>&1");
            fs::remove(out / "meshlab.obj");
            peer = test::timed_command(cd + meshlab +
                                       " -p project.mlp -s texture.mlx -o meshlab.obj -m wt > meshlab.log 2>&1");
            if (peer >= 0 && !read_obj(out / "meshlab.obj", offset, theirs)) peer = -1;
        }

        // The driver's own seconds on the tile's level (the job around it
        // adds the exposure solve over every photo and the seamless pass).
        double driver = 0;
        for (const auto &stage : timing_lines(log, "[Tessio texture timing]")) driver += stage.second;
        const Figures a = colour_figures(truth, mine);
        {
            std::ifstream load("/proc/loadavg");
            std::string line;
            std::getline(load, line);
            std::printf("load: %s\n", line.c_str());
        }
        std::printf("%s tile, level 0: %zu faces, %d photos seeing it\n", set, mine.faces.size(), nphotos);
        std::printf("ours: %.2f s for the job, %.2f s of it the driver on level 0 (%zu pages, %.2f atlas megapixels, "
                    "%.2f s per megapixel for the job, %.2f for the driver)\n",
                    ours, driver, mine.pages.size(), our_megapixels, ours / std::max(our_megapixels, 1e-9),
                    driver / std::max(our_megapixels, 1e-9));
        for (const char *prefix : {"[Tessio texture timing]", "[Tessio texture atlas timing]"}) {
            std::printf("  %s by stage:", prefix);
            for (const auto &[name, s] : timing_lines(log, prefix)) std::printf(" %s %.3f", name.c_str(), s);
            std::printf("\n");
        }
        print_figures("ours against ortho.tif", a);
        print_registration("ours", truth, mine);
        if (peer >= 0) {
            const double filter = peer - std::max(peer_io, 0.0);
            const double mp = texsize * static_cast<double>(texsize) / 1e6;
            const Figures b = colour_figures(truth, theirs);
            std::printf("MeshLab: %.2f s in all, %.2f s loading and saving only, %.2f s the filter (%.2f atlas "
                        "megapixels, %.2f s per megapixel); %zu faces\n",
                        peer, peer_io, filter, mp, filter / mp, theirs.faces.size());
            print_figures("MeshLab against ortho.tif", b);
            print_registration("MeshLab", truth, theirs);
            std::printf("time ratio ours / MeshLab: %.3f (the job / the filter alone), %.3f (the job / its whole "
                        "run), %.3f (the driver on the level / the filter alone)\n",
                        ours / std::max(filter, 1e-9), ours / peer, driver / std::max(filter, 1e-9));
            state.counters["meshlab_s"] = peer;
            state.counters["meshlab_filter_s"] = filter;
            state.counters["meshlab_median"] = b.median;
            state.counters["meshlab_psnr90"] = b.psnr90;
        } else {
            std::printf("MeshLab: not run or failed (VARELTO_MESHLAB; see %s)\n", (out / "meshlab.log").c_str());
        }
        state.counters["ours_s"] = ours;
        state.counters["driver_s"] = driver;
        state.counters["ours_median"] = a.median;
        state.counters["ours_psnr90"] = a.psnr90;
        test::put_load(state);
    }
}
BENCHMARK(BM_TextureJobPeer)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TextureOnTinJobTins(benchmark::State &state)
{
    const fs::path out = test::bench_out_dir("build/bench-texture-job") / "tin-job";
    fs::create_directories(out);
    for (auto _ : state) {
        BlockSmallTile fixture;
        double fixture_seconds = 0;
        if (!fixture.ok || !texture_fixture_tile(fixture, out / "fixture-texture.log", fixture_seconds)) {
            state.SkipWithError("the fixture's tile was not textured");
            return;
        }
        TexturedMesh fixture_mesh;
        append_textured(fixture.ctx(), 0, fixture_mesh);
        const OrthoTruth truth{fixture.surface, fixture.ortho};
        const tile_t &box = fixture.ctx()->tile[0];

        CameraProject pr;
        vexa_t *c = pr.ctx();
        truth::fill_oriented_project(c, fixture.surface.block, 3, 40, truth::PixelOrigin::centre);
        c->featcfg.level = 0;
        c->featcfg.gpu = 0;
        c->featcfg.bestgpu = -1;
        if (vexa_gen_tile(c) < 1) {
            state.SkipWithError("no tiles");
            return;
        }
        write_surface_points(pr, seed_surface_points(fixture.surface));
        c->tincfg.loddepth = 0;
        c->tincfg.texsize = 2048;
        JobStages stages = engine_job_stages();
        set_job_stages(&stages);
        double tin_seconds = 0, texture_seconds = 0;
        {
            test::RedirectOutput quiet(2, (out / "tin-job.log").c_str());
            Clock::time_point t0 = Clock::now();
            jobs::run_tin(c);
            tin_seconds = since(t0);
        }
        {
            test::RedirectOutput quiet(2, (out / "texture-job.log").c_str());
            Clock::time_point t0 = Clock::now();
            jobs::run_texture(c);
            texture_seconds = since(t0);
        }
        set_job_stages(nullptr);
        TexturedMesh job;
        int textured = 0, meshed = 0;
        for (int t = 0; t < c->ntile; ++t) {
            meshed += vexa_tin_count(c, t) > 0;
            textured += append_textured(c, t, job) > 0;
        }

        const Figures f = colour_figures(truth, fixture_mesh);
        const Figures in = colour_figures(truth, within(job, box.minx, box.miny, box.maxx, box.maxy));
        const Figures all = colour_figures(truth, job);
        {
            std::ifstream load("/proc/loadavg");
            std::string line;
            std::getline(load, line);
            std::printf("load: %s\n", line.c_str());
        }
        std::printf("TIN job: %d of %d tiles meshed in %.1f s, %d textured in %.1f s; fixture's tile textured in %.1f s\n",
                    meshed, c->ntile, tin_seconds, textured, texture_seconds, fixture_seconds);
        print_figures("fixture's tile", f);
        print_figures("TIN job's TINs within the fixture's tile", in);
        print_figures("TIN job's TINs, every tile", all);
        print_registration("TIN job's TINs, every tile", truth, job);
        std::printf("TIN job's TINs minus the fixture's, within its tile: median %+.2f, PSNR best 90%% %+.2f dB, "
                    "all %+.2f dB, mean signed %+.2f\n",
                    in.median - f.median, in.psnr90 - f.psnr90, in.psnr_all - f.psnr_all,
                    in.mean_signed - f.mean_signed);
        state.counters["fixture_psnr90"] = f.psnr90;
        state.counters["tin_job_psnr90"] = in.psnr90;
        state.counters["tin_job_all_tiles_psnr90"] = all.psnr90;
        test::put_load(state);
    }
}
BENCHMARK(BM_TextureOnTinJobTins)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
