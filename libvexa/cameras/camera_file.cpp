// The two text files through which a camera is exchanged: the camera
// parameter file ("key:value" lines, .cam) and the tab-separated SBA camera
// file (.scbacmr).
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <cstdio>
#include <cstring>

#include "vexa/cameras.h"

namespace {

struct File {
    FILE *f;
    ~File()
    {
        if (f) std::fclose(f);
    }
};

// Writes and closes; false when any write or the close fails.
bool finish(File &file)
{
    const bool ok = !std::ferror(file.f);
    const bool closed = std::fclose(file.f) == 0;
    file.f = nullptr;
    return ok && closed;
}

// Scales the distortion terms from millimetre or pixel units to normalised
// ones (coefficients for coordinates divided by the focal length f).
void normalise_distortion(cam_param_t &p, double f)
{
    const double f2 = f * f;
    p.k1 *= f2;
    p.k2 *= f2 * f2;
    p.k3 *= f2 * f2 * f2;
    p.p1 *= f;
    p.p2 *= f;
}

// True when every value is finite.
bool all_finite(std::initializer_list<double> values)
{
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// True for the parameters of a usable camera in pixels: finite values, a
// positive focal length, and a pixel size that is positive or, when unknown,
// 0. Prints the refusal.
bool usable_params(const cam_param_t &p, const char *caller, const char *path)
{
    const char *reason = nullptr;
    if (!all_finite({p.fx, p.fy, p.px, p.cx, p.cy, p.k1, p.k2, p.k3, p.k4, p.p1, p.p2}))
        reason = "a value is not a finite number";
    else if (!(p.fx > 0) || !(p.fy > 0))
        reason = "focal length not positive";
    else if (p.px < 0)
        reason = "pixel size negative";
    if (!reason) return true;
    std::fprintf(stderr, "%s: camera file refused (%s): %s\n", caller, reason, path);
    return false;
}

}  // namespace

extern "C" {

VEXA_API int vexa_export_cam(const char *path, const cam_t *cam, int flag)
{
    if (!path || !cam) return 0;
    File file{fopen_utf8(path, "w")};
    if (!file.f) return 0;
    const cam_param_t &p = flag ? cam->calib : cam->nominal;
    FILE *f = file.f;
    std::fprintf(f, "#Brelvanto Camera Parameter File\n");
    std::fprintf(f, "#Unit 0:mm 1:pixel 2:normalized\n");
    std::fprintf(f, "name:%s\n", cam->name);
    std::fprintf(f, "width:%d\n", p.width);
    std::fprintf(f, "height:%d\n", p.height);
    std::fprintf(f, "fx:%.12f\nfy:%.12f\npx:%.12f\ncx:%.12f\ncy:%.12f\n", p.fx, p.fy, p.px, p.cx, p.cy);
    std::fprintf(f, "k1:%.32f\nk2:%.32f\nk3:%.32f\np1:%.32f\np2:%.32f\n", p.k1, p.k2, p.k3, p.p1, p.p2);
    std::fprintf(f, "unit:2\n");
    return finish(file) ? 1 : 0;
}

VEXA_API int vexa_import_cam(const char *path, cam_t *cam)
{
    if (!path || !cam) return 0;
    File file{fopen_utf8(path, "r")};
    if (!file.f) return 0;
    // Parsed into a copy, so that a file that cannot be converted leaves the
    // record as it was.
    cam_t out = *cam;
    cam_param_t &p = out.nominal;
    int unit = 2;
    static const char *const keys[] = {"name:", "width:", "height:", "fx:", "fy:", "px:", "cx:",
                                       "cy:",   "p1:",    "p2:",     "k1:", "k2:", "k3:", "unit:"};
    double *const targets[] = {nullptr, nullptr, nullptr, &p.fx, &p.fy, &p.px, &p.cx,
                               &p.cy,   &p.p1,   &p.p2,   &p.k1, &p.k2, &p.k3, nullptr};
    bool given[14] = {};
    char line[1023];
    while (std::fgets(line, sizeof line, file.f)) {
        if (line[0] == '#') continue;
        // Files written on Windows end their lines with "\r\n".
        line[std::strcspn(line, "\r\n")] = '\0';
        int key = -1;
        for (int k = 0; k < 14 && key < 0; ++k)
            if (std::strstr(line, keys[k])) key = k;
        if (key < 0 || std::strncmp(line, keys[key], std::strlen(keys[key])) != 0) continue;
        const char *value = line + std::strlen(keys[key]);
        given[key] = true;
        switch (key) {
        case 0: {
            char name[68] = {};
            if (std::sscanf(value, "%67[^\n]", name) == 1) std::memcpy(out.name, name, sizeof name);
            break;
        }
        case 1: std::sscanf(value, "%d", &p.width); break;
        case 2: std::sscanf(value, "%d", &p.height); break;
        case 13: std::sscanf(value, "%d", &unit); break;
        default: std::sscanf(value, "%lf", targets[key]); break;
        }
    }
    // Lines the file leaves out keep the record's values; the ones it gives
    // must describe a real camera.
    const char *reason = nullptr;
    if (std::none_of(std::begin(given), std::end(given), [](bool g) { return g; }))
        reason = "no camera parameter line";
    else if ((given[1] && p.width <= 0) || (given[2] && p.height <= 0))
        reason = "image size not positive";
    else if (!all_finite({p.fx, p.fy, p.px, p.cx, p.cy, p.k1, p.k2, p.k3, p.p1, p.p2}))
        reason = "a value is not a finite number";
    else if ((given[3] && !(p.fx > 0)) || (given[4] && !(p.fy > 0)))
        reason = "focal length not positive";
    else if (p.px < 0 || (given[5] && p.px == 0 && unit == 0))
        reason = "pixel size not positive";
    else if (unit < 0 || unit > 2)
        reason = "unknown unit";
    if (reason) {
        std::fprintf(stderr, "vexa_import_cam: camera file refused (%s): %s\n", reason, path);
        return 0;
    }
    const double f = (p.fx + p.fy) / 2;
    if (unit == 0) {
        // Millimetres: focal length and principal point become pixels.
        if (!(p.px > 0)) {
            std::fprintf(stderr, "vexa_import_cam: camera file in millimetres without a pixel size: %s\n", path);
            return 0;
        }
        normalise_distortion(p, f);
        p.fx /= p.px;
        p.fy /= p.px;
        p.cx /= p.px;
        p.cy /= p.px;
    } else if (unit == 1) {
        normalise_distortion(p, f);
    }
    // A tiny pixel size can still push the pixel values past every range.
    if (!all_finite({p.fx, p.fy, p.cx, p.cy, p.k1, p.k2, p.k3, p.p1, p.p2})) {
        std::fprintf(stderr, "vexa_import_cam: camera file refused (values out of range in pixels): %s\n", path);
        return 0;
    }
    out.calib = out.nominal;
    *cam = out;
    return 1;
}

VEXA_API int vexa_export_sbacmr(const char *path, const cam_t *cam, int flag)
{
    if (!path || !cam) return 0;
    File file{fopen_utf8(path, "w")};
    if (!file.f) return 0;
    const cam_param_t &p = flag ? cam->calib : cam->nominal;
    const double s = p.px;
    const double F = (p.fx + p.fy) / 2 * s;
    std::fprintf(file.f, "1\n");
    std::fprintf(file.f, "\t%f\t%f\t%f\t%f\t%f\t%f", s * p.cx, s * p.cy, F, s * p.fx, s * p.fy, s);
    std::fprintf(file.f, "\t%E\t%E\t%E\t%E", p.k1 / (F * F), p.k2 / (F * F * F * F), p.p1 / F, p.p2 / F);
    std::fprintf(file.f, "\t0.00000\t0.00000\t00000\n");
    return finish(file) ? 1 : 0;
}

VEXA_API int vexa_import_sbacmr(const char *path, cam_t *cam)
{
    if (!path || !cam) return 0;
    File file{fopen_utf8(path, "r")};
    if (!file.f) return 0;
    int count = 0;
    double v[12];
    bool read = std::fscanf(file.f, "%d", &count) == 1 && count > 0;
    for (double &x : v) read = read && std::fscanf(file.f, "%lf", &x) == 1;
    if (!read) {
        std::fprintf(stderr, "vexa_import_sbacmr: camera file refused (no camera or values missing): %s\n", path);
        return 0;
    }
    const double x0 = v[0], y0 = v[1], F = v[2], fx = v[3], fy = v[4], s = v[5];
    // Without a pixel size nothing converts to pixels.
    if (!(s > 0) || !std::isfinite(s) || !(F > 0) || !(fx > 0) || !(fy > 0)) {
        std::fprintf(stderr, "vexa_import_sbacmr: camera file refused (focal length or pixel size not positive): %s\n",
                     path);
        return 0;
    }
    // Converted into a copy, so that a refused file leaves the record alone.
    cam_param_t p = cam->nominal;
    p.cx = x0 / s;
    p.cy = y0 / s;
    p.fx = fx / s;
    p.fy = fy / s;
    p.px = s;
    p.k1 = v[6] * F * F;
    p.k2 = v[7] * F * F * F * F;
    p.k3 = 0;
    p.p1 = v[8] * F;
    p.p2 = v[9] * F;
    if (!usable_params(p, "vexa_import_sbacmr", path)) return 0;
    cam->nominal = p;
    return 1;
}

}  // extern "C"
