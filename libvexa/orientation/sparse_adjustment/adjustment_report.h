// The text report of the own adjustments: appended to a file, one line per
// call below, each flushed as written. Every call is a no-op when no file is open.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vexa/orientation.h"

namespace varelto::sba {

class AdjustmentReport {
public:
    // Opens path for appending (null or unopenable: no report).
    explicit AdjustmentReport(const char *path);
    ~AdjustmentReport();
    AdjustmentReport(const AdjustmentReport &) = delete;
    AdjustmentReport &operator=(const AdjustmentReport &) = delete;

    bool open() const { return f_ != nullptr; }
    void title(const char *title);  // the title and the company line
    void counts(int32_t nphoto, int32_t nobs, int32_t npoint);
    void fixed_counts(int32_t nphoto, int32_t nfixed, int32_t nobs, int32_t npoint);
    void control_count(int32_t nctrl);
    // last rms, control weight, GPS weight, IMU weight
    void weights(double wc, double wh, double wv, double wa);
    void iteration(int iter, double s_pose, double s_ctrl, double s_scale, int32_t nobs, int32_t npos,
                   int32_t nctrl, int32_t nscale);
    void trial(double rms, double pvv, double pvv0, double mu);
    void step(double rms, double image, double control, double attitude, double horizontal, double vertical);
    void step_fixed_photos(double rms);
    void step_fixed_points(int iter, double rms, double image);
    // total, rule, photo header and one row per photo numbered from 1
    void photo_table(double total, int32_t nphoto, const sba_ext_t *exts);
    // The self-calibrating run's lines.
    void calib_weights(double distance, double wa, double wh, double wv, double wc);
    void calib_trial(double rms, double image, double control, double attitude, double horizontal, double vertical,
                     double pvv0, double pvv, double mu);
    void error();
    void total(double rms);
    void rule();
    void photo_rows(int32_t nphoto, const sba_ext_t *exts);
    // The point header and one row per control point (type 3).
    void control_point_rows(int32_t npoint, wpt_t *const *pts);
    void camera_rows(int32_t ncam, const sba_cam_t *cams);
    void closing();

private:
    void line(const char *format, ...) __attribute__((format(printf, 2, 3)));
    FILE *f_ = nullptr;
};

}  // namespace varelto::sba
