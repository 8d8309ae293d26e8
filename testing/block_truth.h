// Reader of the ground truth that the shared data sets (block-small,
// block-medium) carry: exact cameras and poses, the surface point sample, the
// control points with their image observations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varelto::test {

// The camera in the engine's convention: principal point as an offset from
// the image centre (y up), tangential terms of the y-up frame.
struct TruthCamera {
    int width = 0, height = 0;
    double fx = 0, fy = 0, cx = 0, cy = 0, k1 = 0, k2 = 0, k3 = 0, p1 = 0, p2 = 0;
};

struct TruthPhoto {
    std::string name;
    double E = 0, N = 0, h = 0;   // projection centre, projected CRS
    double x = 0, y = 0, z = 0;   // the same in the local frame
    double R_world_to_cam[9]{};   // row-major; camera x right, y down, z forward
};

struct TruthBlock {
    TruthCamera camera;
    std::vector<TruthPhoto> photos;  // in the order of images.txt (photo id - 1)
    double origin[3]{};              // E, N, h of the local frame's origin
    double gsd = 0;                  // ground sample distance at flight height, metres
};

struct TruthPoint {
    double E = 0, N = 0, h = 0;
    uint8_t kind = 0;  // 0 terrain, 1 building, 2 crown, 3 trunk
};

struct ControlObservation {
    int photo = 0;  // 1-based photo id
    double u = 0, v = 0;
};

struct ControlPoint {
    std::string name;
    int type = 0;  // 2 control, 3 check point
    double E = 0, N = 0, h = 0;
    std::vector<ControlObservation> observations;
};

// cameras.csv, cameras.json (engine convention) and dataset.json of a data
// set folder; false with a message on a missing or malformed file.
bool read_truth_block(const std::filesystem::path &dir, TruthBlock &out, std::string &error);
// gt_points.ply (binary: x, y, z doubles; red, green, blue, kind bytes).
bool read_truth_points(const std::filesystem::path &ply, std::vector<TruthPoint> &out, std::string &error);
// A control file: "name\ttype\tE\tN\th\tn", then n lines "\tphoto\tu\tv".
bool read_control_file(const std::filesystem::path &path, std::vector<ControlPoint> &out, std::string &error);

}  // namespace varelto::test
