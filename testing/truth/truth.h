// The ground truth of a shared data set (block-small, block-medium): the true
// camera and poses (cameras.json), the surface point sample (gt_points.ply)
// and the rasters (dsm.tif, dem.tif, ortho.tif, read through GDAL), plus a
// project context built from them for the engine's tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vexa/records.h"

namespace varelto::truth {

// Camera parameters in two conventions. `pixel`: cx, cy absolute in pixels
// from the corner of the top-left pixel, y down, tangential terms as in the
// data set. `engine`: cx, cy offsets from the image centre (y up) and the
// tangential terms of the engine's y-up frame, as cam_t holds them.
struct Camera {
    int width = 0, height = 0;
    double fx = 0, fy = 0, cx = 0, cy = 0, k1 = 0, k2 = 0, k3 = 0, p1 = 0, p2 = 0;
};

struct Image {
    std::string name;                  // file name in images/
    std::array<double, 3> centre{};    // projection centre: E, N, h
    std::array<double, 9> R{};         // world to camera (x right, y down, z forward), row-major
    double phi = 0, omega = 0, kapa = 0;  // the engine's angles, radians
    double lat = 0, lon = 0;           // WGS84 degrees of the centre
    int strip = 0;                     // flight strip, in flight order
    bool oblique = false;              // an oblique photo (else nadir)
};

struct Point {
    double x = 0, y = 0, z = 0;  // E, N, h
    uint8_t red = 0, green = 0, blue = 0;
    uint8_t kind = 0;  // 0 terrain, 1 building, 2 crown, 3 trunk
};

struct Block {
    std::filesystem::path dir;
    std::array<double, 3> origin{};  // of the local frame (z = 0 is h = origin[2]): E0, N0, h0
    Camera pixel;
    Camera engine;
    std::vector<Image> images;
    std::vector<Point> points;

    // The pixel (corner convention, y down) of a world point in image i, with
    // the lens distortion applied; false when the point lies behind the
    // camera or outside the frame.
    bool project(size_t i, const double X[3], double &u, double &v) const;
};

// The ground footprint of photo i on the horizontal plane at height h: the
// points (E, N) where the rays through the four image corners meet the
// plane, lens distortion left out; empty when a ray does not reach it.
std::vector<std::array<double, 2>> footprint(const Block &block, size_t i, double h);

// The overlap of the footprints of photos i and j on the plane z = 0 of the
// local frame: the area they share over the area of the smaller one.
double footprint_overlap(const Block &block, size_t i, size_t j);

// Reads cameras.json and gt_points.ply of the data set folder; false, with
// the reason in `error`, when a file is missing or malformed.
bool load_block(const std::filesystem::path &dir, Block &out, std::string &error);

// A surveyed point of the control file (gcp.ctrl) with its measured image
// observations (pixel convention of `pixel`, photo ids 1-based in the order
// of images.txt and of `images`).
struct ControlObservation {
    int photo = 0;
    double u = 0, v = 0;
};

struct Control {
    std::string name;
    int type = 0;                  // 2 control (plane and height), 3 check point
    std::array<double, 3> X{};     // E, N, h
    std::vector<ControlObservation> observations;
};

// Reads a control file ("name\ttype\tE\tN\th\tn", then n lines
// "\tphoto\tu\tv"); false, with the reason in `error`, when it is malformed.
bool read_control(const std::filesystem::path &file, std::vector<Control> &out, std::string &error);

// The surveyed points of gcp.txt or check.txt ("name E N h" rows, '#'
// comments) by name; empty when the file cannot be read.
std::map<std::string, std::array<double, 3>> read_surveyed(const std::filesystem::path &file);

// Writes a control file in the format read_control reads, every observation
// moved by `shift` pixels in u and v (-0.5 takes the data set's pixel origin,
// the corner of the top-left pixel, to the features' origin, its centre);
// false, with the reason in `error`, when the file cannot be written.
bool write_control(const std::filesystem::path &file, const std::vector<Control> &controls, double shift,
                   std::string &error);

// A recorded position file of the data set (pos.txt: name lat lon h ...;
// pos_projected_opk.txt: name E N h ...): the first three numbers by image
// name; false, with the reason in `error`, when a line is malformed.
bool read_positions(const std::filesystem::path &file, std::map<std::string, std::array<double, 3>> &out,
                    std::string &error);

// The ground sample distance at flight height (dataset.json), metres.
bool read_gsd(const std::filesystem::path &dir, double &gsd, std::string &error);

// The origin of the local frame (dataset.json) and the EGM96 undulation
// there (bilinear in the 15' grid).
struct Origin {
    double E0 = 0, N0 = 0, h0 = 0, lat0 = 0, lon0 = 0;
    double egm96_undulation = 0;
};
bool read_origin(const std::filesystem::path &dir, Origin &out, std::string &error);

// A single-band raster with its georeferencing (GDAL geotransform).
struct Raster {
    int width = 0, height = 0;
    std::array<double, 6> geotransform{};
    std::vector<float> values;  // row-major
    bool has_nodata = false;
    double nodata = 0;
};

// Reads band `band` (1-based) of a raster file through GDAL.
bool read_raster(const std::filesystem::path &file, Raster &out, std::string &error, int band = 1);

// The height of the raster at (E, N), bilinear between cell centres; false
// outside the raster or next to a no-data cell.
bool raster_height(const Raster &surface, double E, double N, double &h);

// A data set's block with its true surface and terrain on one grid.
struct Surface {
    Block block;
    Raster dsm, dem;  // dsm.tif, dem.tif
    double gsd = 0;   // at flight height, metres
};
// Reads them (load_block, read_gsd, read_raster); false, with the reason in
// `error`, when a file is missing or malformed or the rasters' grids differ.
bool load_surface(const std::filesystem::path &dir, Surface &out, std::string &error);

// dsm.tif averaged over square cells of k x k raster pixels, k the whole
// number nearest `cell` metres over the raster's pixel (at least 1); row 0
// at the north, from the raster's north-west corner (E0, N0). Per cell: the
// mean true height (`valid` when every pixel holds one), the photos whose
// frame holds the cell's centre at that height (`views`), and whether it is
// open terrain (`terrain`: dsm.tif within `terrain_tolerance` metres of
// dem.tif on every pixel of the cell and `terrain_margin` metres around,
// clipped to the raster; a pixel without a height counts as off the
// terrain). Empty (nx = ny = 0) when the rasters differ.
struct SurfaceCells {
    int k = 0, nx = 0, ny = 0;
    double cell = 0, E0 = 0, N0 = 0;
    std::vector<double> height;
    std::vector<int> views;
    std::vector<unsigned char> terrain, valid;
    // The cell of (E, N), -1 outside.
    long index(double E, double N) const
    {
        const double fx = (E - E0) / cell, fy = (N0 - N) / cell;
        if (!(fx >= 0 && fy >= 0 && fx < nx && fy < ny)) return -1;
        return long(fy) * nx + long(fx);
    }
};
SurfaceCells surface_cells(const Surface &surface, double cell, double terrain_margin = 1.0,
                           double terrain_tolerance = 0.05);

// The top surface of a triangle mesh (vertices E, N, h; corner indices into
// `vertices`) on the grid of `grid` (its size and geotransform): per cell the
// height of the highest triangle over the cell's centre, NaN where none is.
// Vertical triangles add nothing.
Raster top_surface(const Raster &grid, const std::vector<std::array<double, 3>> &vertices,
                   const std::vector<std::array<int32_t, 3>> &triangles);

// The cells of dsm.tif's grid on open terrain: no cell within `distance`
// metres (a square window, each way in E and in N) lies more than `rise`
// metres above `dem`. A no-data or NaN cell counts as raised. All zero when
// the grids differ in size.
std::vector<unsigned char> bare_cells(const Raster &dsm, const Raster &dem, double distance = 2.0,
                                      double rise = 0.02);

// Where the ray through pixel (u, v) of image i (convention of `pixel`, lens
// distortion included) first meets the surface of heights `surface` (e.g.
// dsm.tif): X = E, N, h within a millimetre of height; false when the ray
// leaves the raster before meeting it.
bool ray_to_surface(const Block &block, size_t i, double u, double v, const Raster &surface, double X[3]);

// Whether the true cameras see surface points unoccluded by a height
// raster (e.g. dsm.tif): the point projects into photo i's frame and the
// raster stays below the segment from the point to the projection centre,
// sampled every half cell from `tolerance` metres off the point on. Agrees
// with asking whether ray_to_surface through the point's pixel meets the
// surface within `tolerance` of it or beyond it (a point standing above the
// raster is not hidden by it), at a small part of the cost. The block and
// the raster must outlive it.
class Occlusion {
public:
    Occlusion(const Block &block, const Raster &surface);
    bool sees(size_t i, const double X[3], double tolerance = 0.3) const;

private:
    const Block *block_;
    const Raster *surface_;
    double top_ = 0;   // the raster's highest value
    double cell_ = 0;  // its smaller cell side
};

// A surface point observed through the true cameras: its coordinates and
// its pixel observations (iphoto 1-based in the order of `images`, u, v).
struct ObservedPoint {
    std::array<double, 3> X{};
    std::vector<xpt_t> observations;
};
// Up to `count` surface points, taken evenly over the sample (about one in
// every total / (3 count)), each seen by at least `min_views` photos, with
// Gaussian noise of `noise` pixels on every coordinate.
std::vector<ObservedPoint> observe_points(const Block &block, size_t count, int min_views, double noise,
                                          unsigned seed);

// The RMSE (metres) of the oriented photos' projection centres (ori; photo
// i of the context is image i of the block) after the similarity that
// brings them closest to the true centres; `oriented` receives their count.
// 0 with fewer than three oriented photos.
double aligned_centre_rmse(const vexa_t *ctx, const Block &block, int *oriented = nullptr);
// The same RMSE with no fit: the centres as they stand against the true
// ones, for a block in the true centres' frame (after the adjustment with
// control); `mean_dz` receives the centres' mean height error (estimated
// minus true). 0 without an oriented photo.
double centre_rmse(const vexa_t *ctx, const Block &block, double *mean_dz = nullptr);

// Where pixel coordinates of the engine records start: `corner` is the data
// set's origin (the corner of the top-left pixel, as the records have always
// been filled); `centre` is the engine's own (the centre of the top-left
// pixel): the principal point moves by half a pixel (cx - 0.5, cy + 0.5 in
// the engine's y-up offsets) and every observation by -0.5 in u and v.
enum class PixelOrigin { corner, centre };

// The block's camera as an engine record (nominal and calibrated alike).
cam_t camera_record(const Block &block, PixelOrigin origin = PixelOrigin::corner);

// Fills a context (from vexa_init) with the block as an oriented project:
// one camera (engine convention), every photo with its true pose (scale 1,
// path in images/), and one tie point per surface point that projects into
// the frame of at least `min_views` photos (occlusion is not tested), with
// its true coordinates and exact observations. Points are taken every
// `stride`-th. Returns the number of tie points.
int fill_oriented_project(vexa_t *ctx, const Block &block, int min_views = 3, int stride = 1,
                          PixelOrigin origin = PixelOrigin::corner);

// The check points (control points of type 3 whose position the engine has
// computed) against their surveyed coordinates: their count, and the RMSE
// (metres) in E, N together (`horizontal`) and in height (`vertical`).
int check_point_rmse(vexa_t *ctx, double &horizontal, double &vertical);

// One bound of a judge of results against the truth: what it asks, and
// whether the figures meet it.
struct Bound {
    std::string what;
    bool holds = false;
};

}  // namespace varelto::truth
