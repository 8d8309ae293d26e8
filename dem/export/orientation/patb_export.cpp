// The PATB set of the oriented block: undistorted copies of the photos in
// the folder "undist/" beside the output path (kept as a cache between
// exports), one camera file per camera, and the orientation (".ori"),
// adjustment (".adj") and image-coordinate (".im") files.
//
// The cache: beside the images, "camera-<id>.calib" records the calibrated
// parameters that camera's images were undistorted with. When they differ
// from the camera's current ones (or the record is missing), its images are
// removed before the loop, so that every one is written again.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "dem.h"
#include "export/export_progress.h"
#include "export/orientation/orientation_records.h"
#include "staged_file.h"
#include "vexa/cameras.h"
#include "vexa/geometry.h"

namespace fs = std::filesystem;

namespace varelto::dem {
namespace {

// The folder of the output path with "undist/" (the current folder's when
// the path has no '/').
std::string undist_folder(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "undist/";
}

// The calibrated parameters, exactly (hexadecimal floating point).
std::string calibration_text(const cam_param_t &c)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, "%d %d %a %a %a %a %a %a %a %a %a %a %a %d\n", c.width, c.height, c.fx, c.fy, c.px,
                  c.cx, c.cy, c.p1, c.p2, c.k1, c.k2, c.k3, c.k4, int(c.type));
    return buf;
}

std::string photo_image(const std::string &folder, int id) { return folder + std::to_string(id) + ".tif"; }

// Drops the images of cameras whose calibration changed since they were
// written, and records the current calibration.
void refresh_cache(const vexa_t *ctx, const std::string &folder)
{
    for (int i = 0; i < ctx->ncam && ctx->cam; ++i) {
        const cam_t &cam = ctx->cam[i];
        const std::string record = folder + "camera-" + std::to_string(cam.id) + ".calib";
        const std::string now = calibration_text(cam.calib);
        std::ifstream in(record);
        std::stringstream was;
        was << in.rdbuf();
        if (in && was.str() == now) continue;
        for (int k = 0; k < ctx->npht && ctx->pht; ++k) {
            if (ctx->pht[k].icam != cam.id) continue;
            std::error_code ec;
            fs::remove(photo_image(folder, ctx->pht[k].id), ec);
        }
        StagedFile out(record.c_str());
        if (FILE *f = out.open()) {
            std::fputs(now.c_str(), f);
            out.commit();
        }
    }
}

// Undistorts the photos whose image is not in the folder yet.
void undistort_photos(vexa_t *ctx, const std::string &folder)
{
    Mat image;
    vexa_init_image(&image);
    ExportProgress progress(ctx, ctx->npht, "Correcting image...");
    for (int i = 0; i < ctx->npht && ctx->pht; ++i) {
        const pht_t &p = ctx->pht[i];
        const int id = p.id;
        const std::string target = photo_image(folder, id);
        std::error_code ec;
        if (!fs::exists(target, ec) && vexa_load_image(&image, p.path) && vexa_correct_image(ctx, id, &image)) {
            // Saved under a temporary name first: an interrupted save never
            // leaves a broken image that later exports would keep.
            const std::string part = folder + std::to_string(id) + ".part.tif";
            if (vexa_save_image(&image, part.c_str())) {
                fs::rename(part, target, ec);
            }
            if (ec || !fs::exists(target, ec)) fs::remove(part, ec);
        }
        char msg[64];
        std::snprintf(msg, sizeof msg, "Correcting image %d...", i + 1);
        if (!progress.step(msg)) break;
    }
    vexa_free_image(&image);
}

// One camera file per camera, named by the output path, the camera's name
// made safe as one file-name component, and ".sbacmr"; false when one is not
// written.
bool write_camera_files(const vexa_t *ctx, const std::string &path)
{
    const fs::path folder = fs::path(path).parent_path().lexically_normal();
    bool ok = true;
    for (int i = 0; i < ctx->ncam && ctx->cam; ++i) {
        const cam_t &cam = ctx->cam[i];
        const std::string file =
            path + "." + safe_file_component(std::string(cam.name, strnlen(cam.name, sizeof cam.name))) + ".sbacmr";
        if (fs::path(file).parent_path().lexically_normal() != folder) {
            ok = false;
            continue;
        }
        ok = vexa_export_sbacmr(file.c_str(), &cam, 1) == 1 && ok;
    }
    return ok;
}

bool write_orientations(const vexa_t *ctx, const std::string &file)
{
    StagedFile out(file.c_str());
    FILE *f = out.open();
    if (!f) return false;
    for (int i = 0; i < ctx->npht && ctx->pht; ++i) {
        const pht_t &p = ctx->pht[i];
        if (!oriented_photo(p)) continue;
        double R[9];
        direction_cos(p.ori.phi, p.ori.omega, p.ori.kapa, R);
        std::fprintf(f, "%d\t%.6f\t%.6f\t%.6f\t%.6f\n", p.id, 0.0, p.ori.xs, p.ori.ys, p.ori.zs);
        std::fprintf(f, "%.12f\t%.12f\t%.12f\t%.12f\t%.12f\n", R[0], R[1], R[2], R[3], R[4]);
        std::fprintf(f, "%.12f\t%.12f\t%.12f\t%.12f\n", R[5], R[6], R[7], R[8]);
    }
    return out.commit();
}

bool write_adjustment(vexa_t *ctx, const std::string &file)
{
    StagedFile out(file.c_str());
    FILE *f = out.open();
    if (!f) return false;
    for (int i = 0; i < ctx->nwpt && ctx->wpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        if (!exported_tie_point(w)) continue;
        int seen = 0;
        for (int k = 0; k < w.nxpt; ++k) {
            const pht_t *p = vexa_get_pht(ctx, w.xpt[k].iphoto);
            seen += p && oriented_photo(*p) ? 1 : 0;
        }
        std::fprintf(f, "%d\t%.6f\t%.6f\t%.6f\t%d\n", w.id, w.x, w.y, w.z, seen);
    }
    return out.commit();
}

bool write_image_coordinates(vexa_t *ctx, const std::string &file)
{
    StagedFile out(file.c_str());
    FILE *f = out.open();
    if (!f) return false;
    for (int i = 0; i < ctx->npht && ctx->pht; ++i) {
        const pht_t &p = ctx->pht[i];
        if (!oriented_photo(p)) continue;
        const cam_t *cam = vexa_get_cam(ctx, p.icam);
        const double px = cam ? cam->calib.px : 0.0;
        std::fprintf(f, "%d\t%.3f\t%d\n", p.id, cam ? focal_mm(*cam) * 1000 : 0.0, p.icam - 1);
        for (int k = 0; k < p.nvis && p.vis; ++k) {
            const wpt_t *w = vexa_get_wpt(ctx, p.vis[k]);
            if (!w || !exported_tie_point(*w)) continue;
            double x = 0, y = 0;
            for (int m = 0; m < w->nxpt; ++m) {
                const xpt_t &o = w->xpt[m];
                if (o.iphoto != p.id) continue;
                x = (o.u - p.width / 2.0) * px * 1000;
                y = (p.height / 2.0 - o.v) * px * 1000;
                break;
            }
            std::fprintf(f, "%d\t%.3f\t%.3f\t%d\n", w->id, x, y, 0);
        }
        std::fprintf(f, "-99\n");
        if (std::fflush(f) != 0) return false;
    }
    return out.commit();
}

}  // namespace
}  // namespace varelto::dem

int vexa_export_patb(vexa_t *ctx, const char *path)
{
    using namespace varelto::dem;
    if (!ctx || !path || !*path) return 0;
    const std::string out(path);
    const std::string folder = undist_folder(out);
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (fs::is_directory(folder, ec)) {
        refresh_cache(ctx, folder);
        undistort_photos(ctx, folder);
    }
    const bool cameras = write_camera_files(ctx, out);
    if (!write_orientations(ctx, out + ".ori")) return 0;
    if (!write_adjustment(ctx, out + ".adj")) return 0;
    if (!write_image_coordinates(ctx, out + ".im")) return 0;
    return cameras ? 1 : 0;
}
