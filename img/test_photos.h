// Test helpers of the image library: real photographs from the shared data
// sets (read with OpenCV) and conversions between OpenCV images and records.
#pragma once

#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "img.h"
#include "test_support.h"

namespace varelto::img::test {

// One photo of a shared block ("block-small", "IMG_0001.JPG"), 8-bit BGR;
// empty when the data set is absent.
inline cv::Mat load_photo(const std::string &block, const std::string &name)
{
    auto dir = ::varelto::test::shared_data_dir();
    if (dir.empty()) return {};
    return cv::imread((dir / block / "images" / name).string(), cv::IMREAD_COLOR);
}

// A Mat record that releases its buffer.
struct OwnedMat {
    Mat m{};
    OwnedMat() = default;
    explicit OwnedMat(const cv::Mat &src)
    {
        const int depth = src.depth() == CV_16U ? 2 : 1;
        MatReset(&m, src.cols, src.rows, src.channels(), depth);
        cv::Mat c = src.isContinuous() ? src : src.clone();
        std::memcpy(m.data, c.data, static_cast<size_t>(m.size));
    }
    OwnedMat(OwnedMat &&other) noexcept : m(other.m) { MatInit(&other.m); }
    OwnedMat(const OwnedMat &) = delete;
    OwnedMat &operator=(const OwnedMat &) = delete;
    ~OwnedMat() { MatDestroy(&m); }
    Mat *operator->() { return &m; }
    Mat *get() { return &m; }
    // A view of the pixels (valid while the record lives).
    cv::Mat view() const
    {
        int type = CV_MAKETYPE(m.depth == 2 ? CV_16U : CV_8U, m.channels);
        return cv::Mat(m.height, m.width, type, m.data);
    }
};

// A typed matrix that releases its buffer.
template <class T>
struct Owned {
    T m{};
    Owned() = default;
    Owned(Owned &&other) noexcept : m(other.m) { other.m = T{}; }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { std::free(m.data); }
    T *get() { return &m; }
    T *operator->() { return &m; }
};

// A one-channel 8-bit mask record from an OpenCV mask.
inline void to_mask(const cv::Mat &src, Matb &dst)
{
    MatbReset(&dst, src.cols, src.rows, 1);
    cv::Mat c = src.isContinuous() ? src : src.clone();
    std::memcpy(dst.data, c.data, static_cast<size_t>(src.total()));
}

// A float OpenCV image from a Matf record (copied) and the reverse.
inline cv::Mat to_cv(const Matf &m)
{
    return cv::Mat(m.height, m.width, CV_MAKETYPE(CV_32F, m.channels), m.data).clone();
}

inline void to_matf(const cv::Mat &src, Matf &dst)
{
    cv::Mat f;
    src.convertTo(f, CV_MAKETYPE(CV_32F, src.channels()));
    MatfReset(&dst, f.cols, f.rows, f.channels());
    std::memcpy(dst.data, f.data, f.total() * f.elemSize());
}

}  // namespace varelto::img::test
