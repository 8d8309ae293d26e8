// A photo pair of a shared data set with OpenCV SIFT features and the
// fundamental matrix of the true cameras, for guided matching's test and
// benchmark.
#pragma once

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "features/sift/feature_extraction.h"
#include "features/sift/mat_buffer_pool.h"
#include "truth/truth.h"
#include "vexa/cameras.h"
#include "vexa/features.h"

namespace varelto::test {

// OpenCV SIFT features of a photo of a shared data set: distorted pixel positions
// (corner convention), positions undistorted with the true camera, and
// descriptors as bytes.
struct PhotoSift {
    std::vector<cv::Point2d> pixel, undistorted;
    cv::Mat desc;  // CV_8U, one row per feature
    std::vector<fpt_t> features;
};

inline PhotoSift photo_sift(const truth::Block &b, size_t i)
{
    PhotoSift out;
    Mat image{};
    if (!vexa_load_image(&image, (b.dir / "images" / b.images[i].name).string().c_str())) return out;
    cv::Mat grey(image.height, image.width, CV_8U);
    vexa_get_image_gray8(&image, grey.data);
    vexa_free_image(&image);
    std::vector<cv::KeyPoint> kp;
    cv::Mat desc;
    cv::SIFT::create()->detectAndCompute(grey, cv::noArray(), kp, desc);
    desc.convertTo(out.desc, CV_8U);
    const double to_corner = 0.5 - kSiftKeypointOffset;
    for (const auto &k : kp) out.pixel.emplace_back(k.pt.x + to_corner, k.pt.y + to_corner);
    const truth::Camera &c = b.pixel;
    const cv::Matx33d K(c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1);
    const std::vector<double> dist{c.k1, c.k2, c.p1, c.p2, c.k3};
    cv::undistortPoints(out.pixel, out.undistorted, K, dist, cv::noArray(), K,
                        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-10));
    for (size_t k = 0; k < kp.size(); ++k) {
        fpt_t f{};
        f.u = out.undistorted[k].x;
        f.v = out.undistorted[k].y;
        std::memcpy(f.desc, out.desc.ptr(static_cast<int>(k)), 128);
        out.features.push_back(f);
    }
    return out;
}

// Both photos of a pair, the second detected on the first one's buffers.
inline std::pair<PhotoSift, PhotoSift> photo_sift_pair(const truth::Block &b, size_t i, size_t j)
{
    const MatBufferScope buffers;
    PhotoSift first = photo_sift(b, i);
    return {std::move(first), photo_sift(b, j)};
}

// F of the true cameras on undistorted pixels: x2^T F x1 = 0.
inline std::array<double, 9> true_fundamental(const truth::Block &b, size_t i, size_t j)
{
    const truth::Camera &c = b.pixel;
    const cv::Matx33d K(c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1);
    const cv::Matx33d R1(b.images[i].R.data()), R2(b.images[j].R.data());
    const cv::Vec3d C1(b.images[i].centre.data()), C2(b.images[j].centre.data());
    const cv::Matx33d R = R2 * R1.t();
    const cv::Vec3d t = R2 * (C1 - C2);
    const cv::Matx33d tx(0, -t[2], t[1], t[2], 0, -t[0], -t[1], t[0], 0);
    const cv::Matx33d F = K.inv().t() * tx * R * K.inv();
    std::array<double, 9> out;
    for (int k = 0; k < 9; ++k) out[static_cast<size_t>(k)] = F.val[k];
    return out;
}

}  // namespace varelto::test
