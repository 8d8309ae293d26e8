// The cloth-simulation ground filter: the cloud is turned upside down, the
// cloth falls onto it, large hanging patches are snapped onto the terrain
// where it continues the fixed cloth, and the points near the cloth are
// ground.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "cloth.h"

namespace varelto::dem {

class CSF {
public:
    csf::PointCloud points;
    bool slopePostProcess = true;
    double stepLength = 0.65;
    double groundDistance = 0.5;
    double clothSpacing = 1.0;
    int rigidness = 3;
    int maxSteps = 500;
    int logIndex = 0;

    CSF() = default;
    explicit CSF(int index) : logIndex(index) {}

    // Each replaces the cloud (heights in z), except the column-array
    // overload (num x, then num y, then num z values), which appends.
    void setPointCloud(const std::vector<csf::Point> &pc);
    void setPointCloud(const csf::PointCloud &pc);
    void setPointCloud(const double *points, int num);
    void setPointCloud(const std::vector<std::array<float, 3>> &points);
    // With `topSurface` the cloud stays upright and the cloth drapes its top.
    void setPointCloud(int num, const double *x, const double *y, const double *z, bool topSurface);

    void readPointsFromFile(const std::string &path);

    std::vector<double> do_cloth_export();
    void do_filtering(std::vector<int> &groundIndexes, std::vector<int> &offGroundIndexes, bool writeCloth);
    void savePoints(const std::vector<int> &indexes, const std::string &path) const;

private:
    Cloth do_cloth();
};

class c2cdist {
public:
    explicit c2cdist(double distance) : groundDistance(distance) {}
    void calCloud2CloudDist(Cloth &cloth, const csf::PointCloud &pc, std::vector<int> &groundIndexes,
                            std::vector<int> &offGroundIndexes) const;

    double groundDistance;
};

// Appends the points of a text file of "x y h" lines to `pc`, turned into
// the filter's frame (x, -h, y). Numbers are read in the C locale.
void read_xyz(const std::string &path, csf::PointCloud &pc);

}  // namespace varelto::dem
