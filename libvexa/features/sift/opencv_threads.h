// OpenCV's worker count held for a scope and restored after it: while the
// engine runs photos or pairs in parallel itself, OpenCV's own threads stay
// idle instead of competing with them.
#pragma once

#include <opencv2/core/utility.hpp>

namespace varelto {

class OpenCvThreads {
public:
    explicit OpenCvThreads(int threads) : kept_(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~OpenCvThreads() { cv::setNumThreads(kept_); }
    OpenCvThreads(const OpenCvThreads &) = delete;
    OpenCvThreads &operator=(const OpenCvThreads &) = delete;

private:
    int kept_;
};

}  // namespace varelto
