// A whole new project from a folder of images, without the program's wizard:
// photos and cameras from the images' metadata, the project database in the
// folder layout, positions from the images and from position files, and the
// approximate orientations in the project coordinate system.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/util/text_encoding.h"
#include "vexa/cameras.h"
#include "vexa/orientation.h"
#include "vexa/store.h"

namespace varelto {
namespace {

constexpr float kDefaultFocalMm = 3.6f;
constexpr double kDefaultPixelMm = 0.00154;
constexpr const char *kDefaultProjection =
    "+proj=merc +lon_0=0 +k=1 +x_0=0 +y_0=0 +a=6378137 +b=6378137 +towgs84=0,0,0,0,0,0,0 +units=m "
    "+nagrids=@null +no_defs";
// Diagonal of the 36 x 24 mm frame of the 35 mm-equivalent focal length.
const double kFullFrameDiagonalMm = std::sqrt(36.0 * 36.0 + 24.0 * 24.0);

// Frees the preview that the metadata reader may have allocated.
struct Metadata {
    exif_t r{};
    Metadata() = default;
    Metadata(const Metadata &) = delete;
    Metadata &operator=(const Metadata &) = delete;
    ~Metadata() { std::free(r.thumb); }
};

std::string camera_name(const exif_t &m, float focal)
{
    const int n = std::snprintf(nullptr, 0, "%s_%.1fmm_%dX%d", m.model, double(focal), m.width, m.height);
    std::string name(size_t(n > 0 ? n : 0) + 1, '\0');
    std::snprintf(name.data(), name.size(), "%s_%.1fmm_%dX%d", m.model, double(focal), m.width, m.height);
    name.resize(size_t(n > 0 ? n : 0));
    return name;
}

// Pixel size in mm of a camera that the catalogue does not know: from the
// focal-plane resolution, else from the 35 mm-equivalent focal length and
// the real one; 0 when the metadata gives neither.
double pixel_size_from_metadata(const exif_t &m)
{
    if (std::isfinite(m.pixel_w) && m.pixel_w > 0.0f) return double(m.pixel_w);
    const double diagonal_px = std::hypot(double(m.width), double(m.height));
    if (std::isfinite(m.focal) && m.focal > 0.0f && std::isfinite(m.focal35) && m.focal35 > 0.0f && diagonal_px > 0.0)
        return double(m.focal) * kFullFrameDiagonalMm / double(m.focal35) / diagonal_px;
    return 0.0;
}

// One image into a photo and its camera (added or found by name).
void add_image(vexa_t *ctx, const std::string &path)
{
    if (path.size() >= sizeof(pht_t::path)) {
        std::fprintf(stderr, "vexa_generate_project: image path longer than %zu bytes left out: %.200s\n",
                     sizeof(pht_t::path) - 1, path.c_str());
        return;
    }
    Metadata md;
    exif_t &m = md.r;
    // Without readable metadata the record stays zero; such an image carries
    // no lens data, so its focal length comes from the pixel size below.
    if (exif_extract_v2(path.c_str(), &m) != 1) m.dewarp_flag = 1;
    const float f = std::isfinite(m.focal) && m.focal > 0.0f ? m.focal : kDefaultFocalMm;

    pht_t p{};
    std::memcpy(p.path, path.c_str(), path.size() + 1);
    p.width = m.width;
    p.height = m.height;
    p.channels = int(m.channels);
    p.type = int(m.bits / 8);
    if (m.lat != 0.0f) {  // a NaN counts as a position too
        p.raw.xs = double(m.lat);
        p.raw.ys = double(m.lon);
        p.raw.zs = double(m.alt);
        p.raw.phi = double(m.roll);
        p.raw.omega = double(m.pitch);
        p.raw.kapa = double(m.yaw);
        ctx->poscfg.usepos = 1;
        ctx->poscfg.possys = 0;
    }

    cam_t cam{};
    copy_utf8_cut(cam.name, sizeof cam.name, camera_name(m, f));
    cam_param_t &c = cam.nominal;
    c.width = m.width;
    c.height = m.height;
    c.fx = c.fy = double(f);
    if (m.dewarp_flag == 0) {
        c.fx = double(m.dewarp[0]);
        c.fy = double(m.dewarp[1]);
        c.cx = double(m.dewarp[2]);
        c.cy = -double(m.dewarp[3]);
        c.k1 = double(m.dewarp[4]);
        c.k2 = double(m.dewarp[5]);
        c.p1 = double(m.dewarp[6]);
        c.p2 = -double(m.dewarp[7]);
        c.k3 = double(m.dewarp[8]);
    }
    double s = kDefaultPixelMm;
    const camera_db_t *known = lookup_camera_database(m.make, m.model);
    if (known) {
        s = double(known->sensor_width / float(known->width));
        if (m.width > 0 && m.height > 0)
            s *= std::min(double(known->width) / m.width, double(known->height) / m.height);
    } else if (const double from_metadata = pixel_size_from_metadata(m); from_metadata > 0.0) {
        s = from_metadata;
    }
    if (m.dewarp_flag != 0) c.fx = c.fy = double(f) / s;
    c.px = s;
    cam.calib = cam.nominal;
    p.icam = vexa_insert_cam(ctx, &cam);

    if (!known) {
        camera_db_t row{};
        copy_utf8_cut(row.make, sizeof row.make, m.make);
        copy_utf8_cut(row.model, sizeof row.model, m.model);
        row.sensor_width = float(m.width * s);
        row.sensor_height = float(m.height * s);
        row.width = m.width;
        row.height = m.height;
        update_temp_camera(&row);
    }
    vexa_insert_pht(ctx, &p);
}

}  // namespace
}  // namespace varelto

extern "C" VEXA_API int vexa_generate_project(vexa_t *ctx, const char *dir, const char *name, int nimage,
                                              const char *const *images, int npos, const char *const *posfiles,
                                              int /*reserved1*/, const void * /*reserved2*/, const char *projdef)
{
    using namespace varelto;
    if (!ctx || !dir || !name || nimage < 0 || (nimage > 0 && !images) || npos < 0 || (npos > 0 && !posfiles)) {
        std::fputs("vexa_generate_project: invalid arguments\n", stderr);
        return 0;
    }
    if (projdef && std::strlen(projdef) >= sizeof ctx->projcfg.args) {
        std::fprintf(stderr, "vexa_generate_project: projection definition longer than %zu bytes\n",
                     sizeof ctx->projcfg.args - 1);
        return 0;
    }
    const std::string project = std::string(dir) + name + ".qva";
    std::error_code ec;
    if (std::filesystem::exists(project, ec) || ec) {
        // A new project would inherit the old photos' side files under the
        // same ids: the old one is left exactly as it is.
        std::fprintf(stderr, "vexa_generate_project: %s exists; not written over\n", project.c_str());
        return 0;
    }

    vexa_init(ctx);
    ctx->type = 2;
    ctx->edition = 2;
    for (int i = 0; i < nimage; ++i)
        if (images[i]) add_image(ctx, std::string(dir) + images[i]);

    vexa_export(ctx, project.c_str());
    for (int i = 0; i < npos; ++i)
        if (posfiles[i]) vexa_load_pos(ctx, (std::string(dir) + posfiles[i]).c_str(), 1, 0, 0.0, 0.0);
    if (ctx->poscfg.usepos != 0) {
        std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "%s", projdef ? projdef : kDefaultProjection);
        vexa_cal_pos(ctx);
        vexa_export_pos(ctx);
        vexa_export_para(ctx);
    }
    return ctx->npht;
}
