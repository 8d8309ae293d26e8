// OpenCV's semi-global matching (StereoSGBM) on pairs of a shared data set's
// photos, for the benchmarks that set it beside our depth maps: the photos
// at a dense level's map resolution, each pair rectified by stereoRectify
// from the true cameras, the first image of the rectified pair always the
// left one.
#pragma once

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "dense/depthmap/map_pixels.h"
#include "truth/truth.h"

namespace varelto::mvs::test {

// The photos scaled to the maps of sample step `sample_step` (INTER_AREA;
// `imread_flags` IMREAD_GRAYSCALE or IMREAD_COLOR) and the true camera
// scaled to them, with OpenCV's pixel origin (the centre of the top-left
// pixel). A photo that cannot be read stays empty.
struct PeerViews {
    std::vector<cv::Mat> photos;
    cv::Matx33d K;
    cv::Mat distortion;
    cv::Size size;
};

inline PeerViews peer_views(const truth::Block &block, int sample_step, int imread_flags)
{
    PeerViews p;
    const truth::Camera &c = block.pixel;
    p.size = cv::Size(map_extent(c.width, sample_step), map_extent(c.height, sample_step));
    const double sx = double(p.size.width) / c.width, sy = double(p.size.height) / c.height;
    p.K = cv::Matx33d(c.fx * sx, 0, c.cx * sx - 0.5, 0, c.fy * sy, c.cy * sy - 0.5, 0, 0, 1);
    p.distortion = (cv::Mat_<double>(1, 5) << c.k1, c.k2, c.p1, c.p2, c.k3);
    for (const truth::Image &im : block.images) {
        cv::Mat photo = cv::imread((block.dir / "images" / im.name).string(), imread_flags), scaled;
        if (!photo.empty()) cv::resize(photo, scaled, p.size, 0, 0, cv::INTER_AREA);
        p.photos.push_back(scaled);
    }
    return p;
}

// StereoSGBM's settings: `mode` (StereoSGBM::MODE_*), the block size, and
// the channels of the photos (P1 = 8, P2 = 32 times channels times the
// block's area, as OpenCV's sample sets them).
struct SgbmSettings {
    int mode = cv::StereoSGBM::MODE_SGBM;
    int block = 5;
    int channels = 1;
};

// One matched pair. `left` is the image that stereoRectify took as its
// first camera, the left one of the rectified pair; `disparity` (CV_16S,
// 16 times the disparity) lies on its rectified image in the photos'
// orientation (a pair across the strips is matched transposed and turned
// back), so that `Q` takes its pixels to `left`'s rectified camera frame,
// and R1 that frame to `left`'s camera frame. Empty when a photo is
// missing or the pair has no baseline.
struct SgbmPair {
    int left = -1, right = -1;
    bool vertical = false;
    int min_disparity = 0;
    cv::Mat disparity, Q, R1;

    bool empty() const { return disparity.empty(); }
    // Whether the disparity at (row, col) is a match (not SGBM's invalid mark).
    bool valid(int row, int col) const { return disparity.at<short>(row, col) > min_disparity * 16 - 16; }
    int valid_count() const { return empty() ? 0 : cv::countNonZero(disparity > min_disparity * 16 - 16); }
};

// Rectifies photos a and b of `block` and matches them, with disparities
// over the sparse depth interval [min_depth, max_depth] of a (along its
// axis), widened for oblique rays (0.7 times the nearest, 1.1 times the
// farthest).
inline SgbmPair match_sgbm_pair(const truth::Block &block, const PeerViews &p, int a, int b, double min_depth,
                                double max_depth, const SgbmSettings &settings)
{
    SgbmPair out;
    const double z_near = std::max(0.7 * min_depth, 1e-3), z_far = std::max(1.1 * max_depth, z_near);
    if (p.photos[size_t(a)].empty() || p.photos[size_t(b)].empty()) return out;
    cv::Mat R1, R2, P1, P2, Q;
    bool vertical = false;
    double base = 0;
    // The first camera must be the left one: the other way round the
    // rectified pair is made again with the two swapped.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const truth::Image &ia = block.images[size_t(a)], &ib = block.images[size_t(b)];
        const cv::Matx33d Ra(ia.R.data()), Rb(ib.R.data());
        const cv::Vec3d Ca(ia.centre[0], ia.centre[1], ia.centre[2]), Cb(ib.centre[0], ib.centre[1], ib.centre[2]);
        const cv::Matx33d R = Rb * Ra.t();
        const cv::Vec3d T = Rb * (Ca - Cb);
        cv::stereoRectify(p.K, p.distortion, p.K, p.distortion, p.size, R, T, R1, R2, P1, P2, Q,
                          cv::CALIB_ZERO_DISPARITY, -1, p.size);
        // Vertical epipolar lines (a pair across the strips) become rows.
        vertical = std::fabs(P2.at<double>(1, 3)) > std::fabs(P2.at<double>(0, 3));
        base = vertical ? P2.at<double>(1, 3) : P2.at<double>(0, 3);
        if (base < 0) break;
        std::swap(a, b);
    }
    if (!(base < 0)) return out;
    cv::Mat ax, ay, bx, by, ra, rb;
    cv::initUndistortRectifyMap(p.K, p.distortion, R1, P1, p.size, CV_16SC2, ax, ay);
    cv::initUndistortRectifyMap(p.K, p.distortion, R2, P2, p.size, CV_16SC2, bx, by);
    cv::remap(p.photos[size_t(a)], ra, ax, ay, cv::INTER_LINEAR);
    cv::remap(p.photos[size_t(b)], rb, bx, by, cv::INTER_LINEAR);
    // Where the rectified images show their photos (outside, remap fills
    // black, which matches anything).
    const cv::Mat inside(p.size, CV_8U, cv::Scalar(255));
    cv::Mat ma, mb;
    cv::remap(inside, ma, ax, ay, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::remap(inside, mb, bx, by, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    if (vertical) {
        cv::transpose(ra, ra);
        cv::transpose(rb, rb);
        cv::transpose(ma, ma);
        cv::transpose(mb, mb);
    }
    // Disparity |base| / Z over the depth interval.
    const int low = int(std::floor(std::fabs(base) / z_far));
    const int high = int(std::ceil(std::fabs(base) / z_near));
    const int count = std::max(16, (high - low + 16) / 16 * 16);
    const int k = settings.block, area = settings.channels * k * k;
    cv::Ptr<cv::StereoSGBM> sgbm =
        cv::StereoSGBM::create(low, count, k, 8 * area, 32 * area, 1, 0, 10, 100, 2, settings.mode);
    sgbm->compute(ra, rb, out.disparity);
    // A match counts only between pixels that both show their photos.
    const short invalid = short((low - 1) * 16);
    for (int r = 0; r < out.disparity.rows; ++r) {
        short *d = out.disparity.ptr<short>(r);
        for (int c = 0; c < out.disparity.cols; ++c) {
            if (d[c] <= invalid) continue;
            const int c2 = int(std::lround(c - d[c] / 16.0));
            if (!ma.at<uchar>(r, c) || c2 < 0 || c2 >= mb.cols || !mb.at<uchar>(r, c2)) d[c] = invalid;
        }
    }
    if (vertical) cv::transpose(out.disparity, out.disparity);
    out.left = a;
    out.right = b;
    out.vertical = vertical;
    out.min_disparity = low;
    out.Q = Q;
    out.R1 = R1;
    return out;
}

}  // namespace varelto::mvs::test
