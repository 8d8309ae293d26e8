/*
 * Appends the progress and results of an adjustment to a text file, which stays open for the life
 * of the object. Single records are formatted by line(), which flushes after each one; the table
 * writers print their rows directly and flush once at the end. Both paths test the file handle
 * first, so without an open file the calls do nothing and callers need no check. Records appear in
 * the order of the calls, and nothing here enforces a sequence.
 */
#include "orientation/sparse_adjustment/adjustment_report.h"

#include <cstdarg>
#include <string>

namespace varelto::sba {

// Append mode keeps what is already in the file, so successive reports on one path follow each
// other.
AdjustmentReport::AdjustmentReport(const char *path)
{
    if (path)
        f_ = fopen_utf8(path, "a");
}

AdjustmentReport::~AdjustmentReport()
{
    if (f_)
        std::fclose(f_);
}

// The arguments must match the format in number and type, as with printf; an int passed for %f is
// undefined behaviour.
void AdjustmentReport::line(const char *format, ...)
{
    if (!f_)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f_, format, args);
    va_end(args);
    // Flushing each record lets the file be followed during a long run and keeps the lines written
    // so far if the process aborts.
    std::fflush(f_);
}

// The title is passed as an argument and not as the format, so a percent sign in it is printed as
// it stands.
void AdjustmentReport::title(const char *title) { line("%s\nVarelto\n", title); }

void AdjustmentReport::counts(int32_t nphoto, int32_t nobs, int32_t npoint)
{
    line("Photo number:%d\nImage point number:%d\n3D point number:%d\n", nphoto, nobs, npoint);
}

void AdjustmentReport::fixed_counts(int32_t nphoto, int32_t nfixed, int32_t nobs, int32_t npoint)
{
    line("Photo number:%d\nFixed photo:%d\nImage point number:%d\n3D point number:%d\n", nphoto, nfixed, nobs,
         npoint);
}

void AdjustmentReport::control_count(int32_t nctrl) { line("Ground Control Point:%d\n", nctrl); }

// wc fills both columns of the control line. Two decimals are printed, so a weight of 0.004 shows
// as 0.00.
void AdjustmentReport::weights(double wc, double wh, double wv, double wa)
{
    line("lastRMS=%f\n", 0.0);
    line("Control point weight:%.2f,%.2f\n", wc, wc);
    line("GPS coordinate weight:%.2f,%.2f\n", wh, wv);
    line("IMU angle weight:%.2f\n", wa);
}

void AdjustmentReport::iteration(int iter, double s_pose, double s_ctrl, double s_scale, int32_t nobs, int32_t npos,
                                 int32_t nctrl, int32_t nscale)
{
    line("iter=%d: scale_pose=%.6e, scale_ctrl=%.6e, scale_scale=%.6e (nx=%d,npos=%d,nctrl=%d,nscale=%d)\n", iter,
         s_pose, s_ctrl, s_scale, nobs, npos, nctrl, nscale);
}

// pvv comes before pvv0 here, but after it in calib_trial. All are doubles, so the compiler does
// not notice a swap.
void AdjustmentReport::trial(double rms, double pvv, double pvv0, double mu)
{
    line("curRMS=%f,pvv=%f,pvv0=%f,miu=%f\n", rms, pvv, pvv0, mu);
}

void AdjustmentReport::step(double rms, double image, double control, double attitude, double horizontal,
                            double vertical)
{
    line("curRMS=%f,rms_xpt=%f,rms_ctrl=%f,rms_pos=%f,%f,%f\n", rms, image, control, attitude, horizontal, vertical);
}

void AdjustmentReport::step_fixed_photos(double rms) { line("curRMS=%f\n", rms); }

void AdjustmentReport::step_fixed_points(int iter, double rms, double image)
{
    line("iter=%d,rms=%f,rms_xpt=%f\n", iter, rms, image);
}

void AdjustmentReport::photo_table(double rms, int32_t nphoto, const sba_ext_t *exts)
{
    total(rms);
    rule();
    photo_rows(nphoto, exts);
}

void AdjustmentReport::total(double rms) { line("Total RMS:%.6f(pixel)\n", rms); }

void AdjustmentReport::rule() { line("%s\n", std::string(64, '*').c_str()); }

// The number in the first column is the position in exts plus 1, not a photo id; exts must hold
// nphoto entries.
void AdjustmentReport::photo_rows(int32_t nphoto, const sba_ext_t *exts)
{
    if (!f_)
        return;
    std::fprintf(f_, "[Photo]\tphi\tomega\tkapa\txs\tys\tzs\n");
    for (int32_t i = 0; i < nphoto; ++i) {
        const sba_ext_t &e = exts[i];
        std::fprintf(f_, "%8d\t%12.6f\t%12.6f\t%12.6f\t%12.6f\t%12.6f\t%12.6f\n", i + 1, e.phi, e.omega, e.kapa, e.xs,
                     e.ys, e.zs);
    }
    std::fflush(f_);
}

// Null entries and points of a type other than 3 are skipped. Rows carry the point's own id, so
// the numbers may have gaps.
void AdjustmentReport::control_point_rows(int32_t npoint, wpt_t *const *pts)
{
    if (!f_)
        return;
    std::fprintf(f_, "[3D Points]\tx\ty\tz\tmx\tmy\tmz\tm\n");
    for (int32_t i = 0; i < npoint; ++i) {
        const wpt_t *p = pts[i];
        if (p && p->type == 3)
            std::fprintf(f_, "%8d\t%12.3f\t%12.3f\t%12.3f\t%12.6f\t%12.6f\t%12.6f\t%12.6f\n", p->id, p->x, p->y, p->z,
                         p->mx, p->my, p->mz, p->m);
    }
    std::fflush(f_);
}

void AdjustmentReport::camera_rows(int32_t ncam, const sba_cam_t *cams)
{
    if (!f_)
        return;
    std::fprintf(f_, "[Calib]\tcx\tcy\tfx\tfy\tk1\tk2\tk3\tp1\tp2\n");
    for (int32_t i = 0; i < ncam; ++i) {
        const sba_cam_t &c = cams[i];
        // The distortion terms use %E because they can be tiny: 1.5e-8 prints as 1.500000E-08,
        // where %f would show 0.000000.
        std::fprintf(f_, "%8d\t%f\t%f\t%f\t%f\t%E\t%E\t%E\t%E\t%E\n", i + 1, c.cx, c.cy, c.fx, c.fy, c.k1, c.k2,
                     c.k3, c.p1, c.p2);
    }
    std::fflush(f_);
}

void AdjustmentReport::calib_weights(double distance, double wa, double wh, double wv, double wc)
{
    line("res=%f,weight pos:%f,%f,%f,weight control:%f,%f\n", distance, wa, wh, wv, wc, wc);
}

// Writes two lines with the same residual figures, the first ending in pvv0 and pvv, the second in
// mu.
void AdjustmentReport::calib_trial(double rms, double image, double control, double attitude, double horizontal,
                                   double vertical, double pvv0, double pvv, double mu)
{
    line("curRMS=%f,rms_xpt=%f,rms_ctrl=%f,rms_pos=%f,%f,%f,pvv0=%f,pvv=%f\n", rms, image, control, attitude,
         horizontal, vertical, pvv0, pvv);
    line("curRMS=%f,rms_xpt=%f,rms_ctrl=%f,rms_pos=%f,%f,%f,miu=%f\n", rms, image, control, attitude, horizontal,
         vertical, mu);
}

void AdjustmentReport::error() { line("Error\n"); }

void AdjustmentReport::closing() { line("\n"); }

}  // namespace varelto::sba
