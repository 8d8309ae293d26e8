// Candidate scores from the ground truth of a shared data set: each photo's
// ground footprint (its frame corners on the plane of the mean surface
// height) and the shared area of two footprints over the smaller one. For
// the matching tests and benchmarks only (includes OpenCV).
#pragma once

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

#include "truth/truth.h"

namespace varelto::test {

// Undistorted normalised coordinates of pixels in OpenCV's convention
// (origin at the centre of the top-left pixel; the data set's origin is its
// corner, half a pixel away).
inline std::vector<cv::Point2d> truth_normalised(const truth::Camera &c, const std::vector<cv::Point2d> &pixels)
{
    const cv::Matx33d K(c.fx, 0, c.cx - 0.5, 0, c.fy, c.cy - 0.5, 0, 0, 1);
    const std::vector<double> dist = {c.k1, c.k2, c.p1, c.p2, c.k3};
    std::vector<cv::Point2d> out;
    cv::undistortPoints(pixels, out, K, dist);
    return out;
}

// overlap[i][j]: shared footprint area of photos i and j over the smaller
// footprint, 0 when they share no ground.
inline std::vector<std::vector<double>> truth_footprint_overlaps(const truth::Block &b)
{
    double h = 0;
    for (const auto &p : b.points) h += p.z;
    h /= static_cast<double>(std::max<size_t>(b.points.size(), 1));
    const double W = b.pixel.width, H = b.pixel.height;
    const auto corners =
        truth_normalised(b.pixel, {{-0.5, -0.5}, {W - 0.5, -0.5}, {W - 0.5, H - 0.5}, {-0.5, H - 0.5}});
    const auto &o = b.images.front().centre;  // float polygons: coordinates near the block
    std::vector<std::vector<cv::Point2f>> feet;
    for (const auto &im : b.images) {
        const cv::Matx33d R(im.R.data());
        std::vector<cv::Point2f> poly;
        for (const auto &c : corners) {
            const cv::Vec3d d = R.t() * cv::Vec3d(c.x, c.y, 1.0);
            const double t = (h - im.centre[2]) / d[2];
            poly.emplace_back(static_cast<float>(im.centre[0] + t * d[0] - o[0]),
                              static_cast<float>(im.centre[1] + t * d[1] - o[1]));
        }
        if (cv::contourArea(poly, true) < 0) std::reverse(poly.begin(), poly.end());
        feet.push_back(poly);
    }
    const size_t n = feet.size();
    std::vector<std::vector<double>> out(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            std::vector<cv::Point2f> common;
            const double area = cv::intersectConvexConvex(feet[i], feet[j], common, true);
            if (area > 0)
                out[i][j] = out[j][i] = area / std::min(cv::contourArea(feet[i]), cv::contourArea(feet[j]));
        }
    return out;
}

}  // namespace varelto::test
