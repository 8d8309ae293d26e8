// Reading the ground truth of the shared data sets.

#include "truth.h"

#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "vexa/cameras.h"

namespace varelto::truth {
namespace {

// Loads the reference data of a data set (cameras, points, control, positions, rasters) and turns
// it into observations, an oriented project or error figures. The readers that take an error text
// return false and leave the reason there, and load_block and load_surface chain them, stopping at
// the first failure. Block::project is the shared camera model: observe_points and
// fill_oriented_project let it decide which photos see a point. It uses the pixel camera of the
// block, while camera_record passes on the engine camera.
constexpr double kDegree = 3.14159265358979323846 / 180.0;

Camera camera_from(const nlohmann::json &j)
{
    Camera c;
    c.width = j.at("width").get<int>();
    c.height = j.at("height").get<int>();
    for (auto [name, field] : {std::pair{"fx", &c.fx}, {"fy", &c.fy}, {"cx", &c.cx}, {"cy", &c.cy}, {"k1", &c.k1},
                               {"k2", &c.k2}, {"k3", &c.k3}, {"p1", &c.p1}, {"p2", &c.p2}})
        *field = j.at(name).get<double>();
    return c;
}

// Images are appended to `out`, so it must come in empty, as load_block sees to. A member that is
// missing or of the wrong type throws inside the try and ends as an error text; what was read
// before then stays in `out`.
bool read_cameras(const std::filesystem::path &file, Block &out, std::string &error)
{
    std::ifstream in(file);
    if (!in) {
        error = "cannot open " + file.string();
        return false;
    }
    try {
        const nlohmann::json j = nlohmann::json::parse(in);
        const auto &cams = j.at("cameras");
        // A Block holds a single pair of pixel and engine cameras, which serves all its images.
        if (cams.size() != 1) {
            error = "expected one camera in " + file.string();
            return false;
        }
        const auto &origin = j.at("origin");
        out.origin = {origin.at("E0").get<double>(), origin.at("N0").get<double>(), origin.at("h0").get<double>()};
        const auto &cam = cams.begin().value();
        out.pixel = camera_from(cam);
        out.engine = camera_from(cam.at("engine_convention"));
        for (const auto &im : j.at("images")) {
            Image image;
            image.name = im.at("name").get<std::string>();
            for (int a = 0; a < 3; ++a) image.centre[a] = im.at("center_proj").at(a).get<double>();
            // Stored row by row with the camera axes as rows: multiplying by rows takes a world
            // vector into the camera, multiplying by columns takes a ray back out.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) image.R[3 * r + c] = im.at("R_world_to_cam").at(r).at(c).get<double>();
            const auto &angles = im.at("engine_phi_omega_kapa_deg");
            image.phi = angles.at(0).get<double>() * kDegree;
            image.omega = angles.at(1).get<double>() * kDegree;
            image.kapa = angles.at(2).get<double>() * kDegree;
            image.lat = im.at("lat").get<double>();
            image.lon = im.at("lon").get<double>();
            // Strip and kind may be absent; such an image counts as strip 0 and not oblique,
            // whereas the members read with at() are required.
            image.strip = im.value("strip", 0);
            image.oblique = im.value("kind", std::string("nadir")) == "oblique";
            out.images.push_back(image);
        }
    } catch (const std::exception &e) {
        error = file.string() + ": " + e.what();
        return false;
    }
    return true;
}

// Binary little-endian PLY with double x y z, uchar red green blue kind.
bool read_points(const std::filesystem::path &file, Block &out, std::string &error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot open " + file.string();
        return false;
    }
    std::string line;
    size_t count = 0;
    std::vector<std::string> properties;
    bool binary = false;
    while (std::getline(in, line)) {
        // A header with Windows line ends would otherwise keep a carriage return on its last word
        // and fail the comparison with the expected names.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "format") {
            std::string kind;
            words >> kind;
            binary = kind == "binary_little_endian";
        } else if (word == "element") {
            std::string name;
            words >> name >> count;
        } else if (word == "property") {
            std::string type, name;
            words >> type >> name;
            properties.push_back(type + " " + name);
        } else if (word == "end_header") {
            break;
        }
    }
    const std::vector<std::string> expected = {"double x",     "double y",    "double z",   "uchar red",
                                               "uchar green", "uchar blue", "uchar kind"};
    // The fixed offsets below hold for exactly this list of properties in this order, so a header
    // with one more, one fewer or a float coordinate is refused.
    if (!binary || properties != expected) {
        error = file.string() + ": unexpected PLY layout";
        return false;
    }
    // A record takes 28 bytes: three doubles of 8 and four single bytes.
    std::vector<unsigned char> data(count * 28);
    if (!in.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(data.size()))) {
        error = file.string() + ": truncated";
        return false;
    }
    out.points.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char *p = data.data() + 28 * i;
        Point &q = out.points[i];
        // Records of 28 bytes leave every second one off an 8-byte boundary, so the doubles are
        // copied out rather than read in place. The bytes are taken as they are, which presumes a
        // little-endian machine.
        std::memcpy(&q.x, p, 8);
        std::memcpy(&q.y, p + 8, 8);
        std::memcpy(&q.z, p + 16, 8);
        q.red = p[24];
        q.green = p[25];
        q.blue = p[26];
        q.kind = p[27];
    }
    return true;
}

}  // namespace

// Moves X into the camera frame, applies radial and tangential distortion and scales to pixels.
// Points at or behind the projection centre return before u and v are written, but points outside
// the frame do write them, so the values count only when the result is true.
bool Block::project(size_t i, const double X[3], double &u, double &v) const
{
    const Image &im = images.at(i);
    const double d[3] = {X[0] - im.centre[0], X[1] - im.centre[1], X[2] - im.centre[2]};
    double c[3];
    for (int r = 0; r < 3; ++r) c[r] = im.R[3 * r] * d[0] + im.R[3 * r + 1] * d[1] + im.R[3 * r + 2] * d[2];
    if (c[2] <= 0) return false;
    const double x = c[0] / c[2], y = c[1] / c[2];
    const double r2 = x * x + y * y;
    const double radial = 1 + pixel.k1 * r2 + pixel.k2 * r2 * r2 + pixel.k3 * r2 * r2 * r2;
    // Far off the axis the distortion polynomial folds back into the frame:
    // only rays where the distorted radius still grows with the angle count.
    if (1 + 3 * pixel.k1 * r2 + 5 * pixel.k2 * r2 * r2 + 7 * pixel.k3 * r2 * r2 * r2 <= 0) return false;
    const double xd = x * radial + 2 * pixel.p1 * x * y + pixel.p2 * (r2 + 2 * x * x);
    const double yd = y * radial + pixel.p1 * (r2 + 2 * y * y) + 2 * pixel.p2 * x * y;
    u = pixel.fx * xd + pixel.cx;
    v = pixel.fy * yd + pixel.cy;
    // The far borders are excluded: in a frame 4000 wide, u = 3999.9 is inside and u = 4000 is
    // not.
    return u >= 0 && v >= 0 && u < pixel.width && v < pixel.height;
}

// Starts from a fresh Block because the camera reader appends its images; loading twice into the
// same object therefore does not double them.
bool load_block(const std::filesystem::path &dir, Block &out, std::string &error)
{
    out = Block{};
    out.dir = dir;
    return read_cameras(dir / "cameras.json", out, error) && read_points(dir / "gt_points.ply", out, error);
}

// Lenient by design of its loop: a file that cannot be opened gives an empty map, a line without a
// name and three numbers is passed over, and a repeated name keeps its last position.
std::map<std::string, std::array<double, 3>> read_surveyed(const std::filesystem::path &file)
{
    std::map<std::string, std::array<double, 3>> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        std::array<double, 3> X{};
        if (fields >> name >> X[0] >> X[1] >> X[2]) out[name] = X;
    }
    return out;
}

// Each point is a line with name, type, three coordinates and a count n, followed by n lines of
// photo, u and v. The inner loop consumes exactly those n lines, so a wrong count shifts the
// reading of what follows. On failure the points read so far stay in `out`.
bool read_control(const std::filesystem::path &file, std::vector<Control> &out, std::string &error)
{
    out.clear();
    std::ifstream in(file);
    if (!in) {
        error = "cannot open " + file.string();
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '\t')
            continue;
        std::istringstream fields(line);
        Control c;
        int n = -1;
        // Reading up to the tab lets a name contain spaces, which the stream operator would split.
        std::getline(fields, c.name, '\t');
        if (!(fields >> c.type >> c.X[0] >> c.X[1] >> c.X[2] >> n) || n < 0) {
            error = file.string() + ": malformed control line: " + line;
            return false;
        }
        for (int i = 0; i < n; ++i) {
            ControlObservation o;
            if (!std::getline(in, line) || !(std::istringstream(line) >> o.photo >> o.u >> o.v)) {
                error = file.string() + ": missing observation of " + c.name;
                return false;
            }
            c.observations.push_back(o);
        }
        out.push_back(c);
    }
    return true;
}

// Writes the layout read_control takes, with `shift` added to both image coordinates to move
// between pixel conventions. Image coordinates keep three decimals and ground coordinates six, so
// a round trip is exact only to that rounding.
bool write_control(const std::filesystem::path &file, const std::vector<Control> &controls, double shift,
                   std::string &error)
{
    std::ofstream out(file);
    char line[256];
    for (const Control &c : controls) {
        std::snprintf(line, sizeof line, "\t%d\t%.6f\t%.6f\t%.6f\t%zu\n", c.type, c.X[0], c.X[1], c.X[2],
                      c.observations.size());
        // The name goes straight to the stream, so the fixed buffer bounds only the numbers after
        // it.
        out << c.name << line;
        for (const ControlObservation &o : c.observations) {
            std::snprintf(line, sizeof line, "\t%d\t%.3f\t%.3f\n", o.photo, o.u + shift, o.v + shift);
            out << line;
        }
    }
    // Closing first flushes the buffer, so that a write failing only at the end still shows in the
    // test below.
    out.close();
    if (!out) {
        error = "cannot write " + file.string();
        return false;
    }
    return true;
}

// Error of the projection centres after the best fit onto the truth. Photos are paired by index,
// so the project must hold them in the order of block.images; those without a positive scale are
// left out.
double aligned_centre_rmse(const vexa_t *ctx, const Block &block, int *oriented)
{
    std::vector<int> at;
    for (int i = 0; i < ctx->npht && i < int(block.images.size()); ++i)
        if (ctx->pht[i].scale > 0) at.push_back(i);
    if (oriented) *oriented = int(at.size());
    // Fewer than three centres cannot fix the fit. The 0.0 returned here looks like a perfect
    // result, so callers need `oriented` to tell the two apart.
    if (at.size() < 3) return 0.0;
    Eigen::Matrix3Xd est(3, at.size()), tru(3, at.size());
    for (size_t k = 0; k < at.size(); ++k) {
        const exori_t &e = ctx->pht[at[k]].ori;
        const auto &c = block.images[size_t(at[k])].centre;
        est.col(Eigen::Index(k)) << e.xs, e.ys, e.zs;
        tru.col(Eigen::Index(k)) << c[0], c[1], c[2];
    }
    // A similarity with free scale: shift, rotation and scale of the whole block are taken out,
    // and only the deformation that remains is measured.
    const Eigen::Matrix4d T = Eigen::umeyama(est, tru, true);
    const Eigen::Matrix3Xd moved = (T.topLeftCorner<3, 3>() * est).colwise() + T.topRightCorner<3, 1>();
    return std::sqrt((moved - tru).colwise().squaredNorm().mean());
}

// The same pairing without any fit, so a shift of the whole block counts in full. Two photos with
// height errors of 2 and -2 and no others give an rmse of 2 and a mean_dz of 0.
double centre_rmse(const vexa_t *ctx, const Block &block, double *mean_dz)
{
    double sq = 0, dz = 0;
    int n = 0;
    for (int i = 0; i < ctx->npht && i < int(block.images.size()); ++i) {
        if (ctx->pht[i].scale <= 0) continue;
        const exori_t &e = ctx->pht[i].ori;
        const auto &c = block.images[size_t(i)].centre;
        const double d[3] = {e.xs - c[0], e.ys - c[1], e.zs - c[2]};
        sq += d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        dz += d[2];
        ++n;
    }
    if (mean_dz) *mean_dz = n ? dz / n : 0.0;
    return n ? std::sqrt(sq / n) : 0.0;
}

// Takes the same lines as read_surveyed but is strict: an unreadable file or a malformed line
// fails the call with a reason.
bool read_positions(const std::filesystem::path &file, std::map<std::string, std::array<double, 3>> &out,
                    std::string &error)
{
    out.clear();
    std::ifstream in(file);
    if (!in) {
        error = "cannot open " + file.string();
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        std::array<double, 3> v{};
        if (!(fields >> name >> v[0] >> v[1] >> v[2])) {
            error = file.string() + ": malformed position line: " + line;
            return false;
        }
        out[name] = v;
    }
    return true;
}

namespace {

// Reads dataset.json of the data set and hands it to `read`, which may throw
// on a missing or mistyped member; false, with the reason, otherwise.
template <typename Read>
bool read_dataset(const std::filesystem::path &dir, std::string &error, Read read)
{
    const auto file = dir / "dataset.json";
    std::ifstream in(file);
    if (!in) {
        error = "cannot open " + file.string();
        return false;
    }
    try {
        // Parsing and the callback share the try, so bad JSON and a missing member both come back
        // as an error that names the file.
        read(nlohmann::json::parse(in));
    } catch (const std::exception &e) {
        error = file.string() + ": " + e.what();
        return false;
    }
    return true;
}

}  // namespace

bool read_gsd(const std::filesystem::path &dir, double &gsd, std::string &error)
{
    if (!read_dataset(dir, error, [&](const nlohmann::json &j) { gsd = j.at("gsd_m_at_flight_height").get<double>(); }))
        return false;
    // Written as a negation so that a NaN is refused along with zero and negative values.
    if (!(gsd > 0)) {
        error = (dir / "dataset.json").string() + ": no positive gsd_m_at_flight_height";
        return false;
    }
    return true;
}

bool read_origin(const std::filesystem::path &dir, Origin &out, std::string &error)
{
    return read_dataset(dir, error, [&](const nlohmann::json &j) {
        const auto &o = j.at("origin");
        out.E0 = o.at("E0").get<double>();
        out.N0 = o.at("N0").get<double>();
        out.h0 = o.at("h0").get<double>();
        out.lat0 = o.at("lat0").get<double>();
        out.lon0 = o.at("lon0").get<double>();
        out.egm96_undulation = j.at("egm96_undulation_at_origin_m").get<double>();
    });
}

bool read_raster(const std::filesystem::path &file, Raster &out, std::string &error, int band)
{
    static std::once_flag registered;
    // Drivers must be registered before the first open; the flag does it once per process, also
    // when several threads read rasters.
    std::call_once(registered, [] { GDALAllRegister(); });
    out = Raster{};
    GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
    if (!ds) {
        error = "GDAL cannot open " + file.string();
        return false;
    }
    bool ok = false;
    // GDAL counts bands from 1. A raster without a geotransform is refused, since its cells could
    // not be placed on the ground.
    if (band >= 1 && band <= GDALGetRasterCount(ds) && GDALGetGeoTransform(ds, out.geotransform.data()) == CE_None) {
        GDALRasterBandH b = GDALGetRasterBand(ds, band);
        out.width = GDALGetRasterXSize(ds);
        out.height = GDALGetRasterYSize(ds);
        out.values.resize(static_cast<size_t>(out.width) * out.height);
        int has = 0;
        out.nodata = GDALGetRasterNoDataValue(b, &has);
        out.has_nodata = has != 0;
        // GDAL converts whatever type the band has to 32-bit floats, row by row from the top line
        // of the file.
        ok = GDALRasterIO(b, GF_Read, 0, 0, out.width, out.height, out.values.data(), out.width, out.height,
                          GDT_Float32, 0, 0) == CE_None;
    }
    if (!ok) error = "GDAL cannot read band " + std::to_string(band) + " of " + file.string();
    GDALClose(ds);
    return ok;
}

std::vector<ObservedPoint> observe_points(const Block &block, size_t count, int min_views, double noise,
                                          unsigned seed)
{
    std::mt19937 rng(seed);
    // The distribution needs a positive deviation, so 1 stands in when noise is off; nothing is
    // drawn from it in that case.
    std::normal_distribution<double> gauss(0.0, noise > 0.0 ? noise : 1.0);
    // Spreads the picks over the whole list with about three candidates per point wanted, as some
    // will fail min_views: 90000 points and a count of 1000 give a stride of 30. Fewer than
    // `count` points may come back.
    const size_t stride = std::max<size_t>(1, block.points.size() / (3 * std::max<size_t>(count, 1)));
    std::vector<ObservedPoint> out;
    for (size_t i = 0; i < block.points.size() && out.size() < count; i += stride) {
        ObservedPoint p;
        p.X = {block.points[i].x, block.points[i].y, block.points[i].z};
        for (size_t k = 0; k < block.images.size(); ++k) {
            xpt_t x{};
            // Photo numbers start at 1 here, while block.images is indexed from 0.
            x.iphoto = int(k) + 1;
            if (!block.project(k, p.X.data(), x.u, x.v))
                continue;
            // Noise comes after the visibility test, so an observation near the border can end up
            // slightly outside the frame.
            if (noise > 0.0)
                x.u += gauss(rng), x.v += gauss(rng);
            p.observations.push_back(x);
        }
        if (int(p.observations.size()) >= min_views)
            out.push_back(std::move(p));
    }
    return out;
}

cam_t camera_record(const Block &block, PixelOrigin origin)
{
    cam_t cam{};
    std::snprintf(cam.name, sizeof cam.name, "truth");
    cam_param_t &p = cam.calib;
    p.width = block.engine.width;
    p.height = block.engine.height;
    p.fx = block.engine.fx;
    p.fy = block.engine.fy;
    p.cx = block.engine.cx;
    p.cy = block.engine.cy;
    p.k1 = block.engine.k1;
    p.k2 = block.engine.k2;
    p.k3 = block.engine.k3;
    p.p1 = block.engine.p1;
    p.p2 = block.engine.p2;
    // For pixel centres the principal point moves by half a pixel, left in cx and up in value in
    // cy: 2000 and 10 become 1999.5 and 10.5. fill_oriented_project shifts its observations by
    // -0.5 to match, so the two must change together.
    if (origin == PixelOrigin::centre) {
        p.cx -= 0.5;
        p.cy += 0.5;
    }
    // Copied after the shift, so that the nominal calibration and the working one start out equal.
    cam.nominal = cam.calib;
    return cam;
}

// Builds a project whose orientations and points are the truth itself. The order follows the ids:
// the camera goes in before the photos that name it, and the photos before the observations that
// refer to them. Returns the number of points inserted.
int fill_oriented_project(vexa_t *ctx, const Block &block, int min_views, int stride, PixelOrigin origin)
{
    cam_t cam = camera_record(block, origin);
    const double shift = origin == PixelOrigin::centre ? -0.5 : 0.0;
    const int cam_id = vexa_insert_cam_direct(ctx, &cam);

    std::vector<int> photo_ids;
    for (const Image &im : block.images) {
        pht_t ph{};
        std::snprintf(ph.path, sizeof ph.path, "%s", (block.dir / "images" / im.name).c_str());
        ph.width = block.engine.width;
        ph.height = block.engine.height;
        ph.icam = cam_id;
        ph.ori = exori_t{im.centre[0], im.centre[1], im.centre[2], im.phi, im.omega, im.kapa, 0};
        ph.scale = 1;
        photo_ids.push_back(vexa_insert_pht(ctx, &ph));
    }

    int points = 0;
    std::vector<std::array<double, 3>> seen;
    std::vector<std::vector<int>> vis(block.images.size());
    for (size_t k = 0; k < block.points.size(); k += static_cast<size_t>(std::max(1, stride))) {
        const Point &pt = block.points[k];
        const double X[3] = {pt.x, pt.y, pt.z};
        seen.clear();
        for (size_t i = 0; i < block.images.size(); ++i) {
            double u, v;
            if (block.project(i, X, u, v)) seen.push_back({static_cast<double>(i), u, v});
        }
        // Tested before the insertion, so a point seen by too few photos leaves nothing behind in
        // the project.
        if (static_cast<int>(seen.size()) < min_views) continue;
        wpt_t w{};
        w.type = 5;
        w.x = pt.x;
        w.y = pt.y;
        w.z = pt.z;
        w.coord = 1;
        w.red = pt.red;
        w.green = pt.green;
        w.blue = pt.blue;
        const int id = vexa_insert_wpt(ctx, &w);
        // The observations need the id of their point, so the point is inserted bare and filled
        // through this pointer before the next insertion.
        wpt_t *stored = vexa_get_wpt(ctx, id);
        for (const auto &s : seen) {
            xpt_t x{};
            x.iphoto = photo_ids[static_cast<size_t>(s[0])];
            x.iw = id;
            x.u = s[1] + shift;
            x.v = s[2] + shift;
            vexa_add_xpt2wpt(stored, &x);
            vis[static_cast<size_t>(s[0])].push_back(id);
        }
        ++points;
    }
    // The lists of visible points are complete only once all points are in, so they are copied to
    // the photos last, into memory of their own since `vis` ends with this function.
    for (size_t i = 0; i < photo_ids.size(); ++i) {
        pht_t *ph = vexa_get_pht(ctx, photo_ids[i]);
        ph->nvis = static_cast<int>(vis[i].size());
        ph->vis = static_cast<int *>(safe_malloc(vis[i].size() * sizeof(int)));
        if (ph->vis) std::memcpy(ph->vis, vis[i].data(), vis[i].size() * sizeof(int));
    }
    return points;
}

// Compares the check points (control of type 3) with the ground points they are tied to, skipping
// those without a point or whose coord is not 1. East and north errors are joined: 3 and 4 give a
// horizontal error of 5. With no such point both figures are 0, so the returned count has to be
// looked at first.
int check_point_rmse(vexa_t *ctx, double &horizontal, double &vertical)
{
    int n = 0;
    double h = 0, v = 0;
    for (int i = 0; i < ctx->nctrl; ++i) {
        const ctrl_t &c = ctx->ctrl[i];
        const wpt_t *w = c.type == 3 ? vexa_get_wpt(ctx, c.wid) : nullptr;
        if (!w || w->coord != 1)
            continue;
        h += (w->x - c.x) * (w->x - c.x) + (w->y - c.y) * (w->y - c.y);
        v += (w->z - c.z) * (w->z - c.z);
        ++n;
    }
    horizontal = n ? std::sqrt(h / n) : 0.0;
    vertical = n ? std::sqrt(v / n) : 0.0;
    return n;
}

bool load_surface(const std::filesystem::path &dir, Surface &out, std::string &error)
{
    if (!load_block(dir, out.block, error) || !read_gsd(dir, out.gsd, error) ||
        !read_raster(dir / "dsm.tif", out.dsm, error) || !read_raster(dir / "dem.tif", out.dem, error))
        return false;
    // surface_cells reads both rasters with one pixel index, so equal sizes are not enough: the
    // geotransforms must agree exactly too.
    if (out.dsm.width != out.dem.width || out.dsm.height != out.dem.height ||
        out.dsm.geotransform != out.dem.geotransform) {
        error = (dir / "dem.tif").string() + ": not on the grid of dsm.tif";
        return false;
    }
    return true;
}

}  // namespace varelto::truth
