/*
 * img: the Varelto image library.
 *
 * A flat interface of free functions on records that the caller owns: the
 * raster buffer Mat (shared with the engine), the typed matrices Matb, Mats,
 * Matf, Mati and Matd, and the state records of the blenders and the gain
 * compensator. The library allocates and reallocates their buffers from the C
 * heap. Every loop runs on the calling thread; nothing is thrown across this
 * interface.
 *
 * Results: functions that can refuse their input return an int, 1 when done
 * and 0 when refused (a mask or image of the wrong size or layout, a record
 * that was not prepared, dimensions that do not fit in 32 bits, an exhausted
 * heap). A refused call leaves its outputs as they were unless its comment
 * says otherwise, and never reads or writes outside the callers' buffers.
 */
#ifndef IMG_IMG_H
#define IMG_IMG_H

#include <stdint.h>

#include "mat_record.h"

#if defined(IMG_BUILDING)
#define IMG_API __attribute__((visibility("default")))
#else
#define IMG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Records                                                                   */
/* ------------------------------------------------------------------------ */

/* Typed matrices: width x height pixels of `channels` interleaved elements,
 * row by row; element k of pixel (x, y) is data[(y * width + x) * channels + k].
 * Every reset reallocates `data` and zeroes it; the owner releases `data`
 * with the C heap's free(). A zero-filled record is empty. */
typedef struct Matb {
    int32_t width;
    int32_t height;
    int32_t channels;
    uint8_t *data; /* masks: 0 outside, nonzero inside (the library writes 255) */
} Matb;

typedef struct Mats {
    int32_t width;
    int32_t height;
    int32_t channels;
    int16_t *data;
} Mats;

typedef struct Matf {
    int32_t width;
    int32_t height;
    int32_t channels;
    float *data;
} Matf;

typedef struct Mati {
    int32_t width;
    int32_t height;
    int32_t channels;
    int32_t *data;
} Mati;

typedef struct Matd {
    int32_t width;
    int32_t height;
    int32_t channels;
    double *data;
} Matd;

/* Columns x .. x + width - 1 and rows y .. y + height - 1. */
typedef struct Roi {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} Roi;

typedef struct ImgPoint {
    int32_t x;
    int32_t y;
} ImgPoint;

typedef struct ImgSize {
    int32_t width;
    int32_t height;
} ImgSize;

/* ------------------------------------------------------------------------ */
/* Image records and regions                                                 */
/* ------------------------------------------------------------------------ */

/* Sets every field to zero (the empty image). */
IMG_API void MatInit(Mat *m);

/* Re-dimensions m to width x height x channels x depth bytes, growing the
 * buffer when needed (capacity never shrinks), and zeroes the first `size`
 * bytes. Refuses negative dimensions, a byte count beyond 2^31 - 1 and an
 * exhausted heap (0, record unchanged). */
IMG_API int MatReset(Mat *m, int32_t width, int32_t height, int32_t channels, int32_t depth);

/* Frees the buffer; the other fields keep their values. MatInit the record
 * before its next reset. */
IMG_API void MatDestroy(Mat *m);

/* Reallocate `data` to width x height x channels elements, set the fields and
 * zero every element. Refused like MatReset (0, record unchanged). */
IMG_API int MatbReset(Matb *m, int32_t width, int32_t height, int32_t channels);
IMG_API int MatsReset(Mats *m, int32_t width, int32_t height, int32_t channels);
IMG_API int MatfReset(Matf *m, int32_t width, int32_t height, int32_t channels);
IMG_API int MatiReset(Mati *m, int32_t width, int32_t height, int32_t channels);
IMG_API int MatdReset(Matd *m, int32_t width, int32_t height, int32_t channels);

/* Packs m into 8-bit RGB (rgb holds width x height x 3 bytes): grey is
 * repeated, 16-bit samples give their high byte. 1 done; 0 (rgb untouched)
 * unless m has 1 or 3 channels of 1 or 2 bytes and a buffer of its size. */
IMG_API int MatToImage(const Mat *m, uint8_t *rgb);

/* The common rectangle of two placed images: 1 and *out written when they
 * overlap (touching edges do not), else 0 and *out untouched. */
IMG_API int overlapRoi(ImgPoint tl1, ImgPoint tl2, ImgSize size1, ImgSize size2, Roi *out);

/* Copies the rectangle roi of src into dst (reset to roi's size, src's
 * channels and depth); pixels outside src are 0. Refuses a negative roi size
 * or a source whose buffer is smaller than its dimensions. */
IMG_API int get_sub_image(const Mat *src, const Roi *roi, Mat *dst);

/* The same for a one-channel mask. */
IMG_API int get_sub_mask(const Matb *src, const Roi *roi, Matb *dst);

/* out = 255 where both one-channel masks are nonzero, else 0 (out is reset to
 * a's size); returns the number of 255s, or -1 (out untouched) when a and b
 * differ in size or are not one-channel. */
IMG_API int get_mask_intersect(const Matb *a, const Matb *b, Matb *out);

/* ------------------------------------------------------------------------ */
/* Multi-band blender                                                        */
/* ------------------------------------------------------------------------ */

/* Caller-owned, zero-filled before first use. */
typedef struct MultiBandBlender {
    Roi roi;                 /* destination in use: sizes padded to multiples of 2^bands */
    int32_t bands;           /* bands in use (set by prepare) */
    int32_t bands_requested; /* the caller's wish (set by setbands) */
    Matf *pyramid;           /* bands + 1 levels of weighted Laplacian sums */
    Matf *level_weights;     /* bands + 1 levels of weight sums, one channel */
    Roi roi_requested;       /* the destination as passed to prepare */
    Roi window;              /* the part of roi that the pyramids cover, on the band grid */
} MultiBandBlender;

IMG_API void multi_band_blender_setbands(MultiBandBlender *b, int32_t bands);

/* Allocates the accumulation pyramids for the destination region (any arrays
 * left from an earlier prepare without blend are released first). Refuses a
 * channel count below 1 and an empty or oversized region. */
IMG_API int multi_band_blender_prepare(MultiBandBlender *b, int32_t channels, const Roi *region);

/* The same, with pyramids only over the blocks that feeds of the `count`
 * image rectangles (x, y: top-left in the region's frame) work on: a large
 * destination with a few small images no longer costs the whole
 * destination's memory. The blend equals the whole region's on every pixel
 * of those rectangles within the region; elsewhere it is zero or may differ.
 * A later feed whose block leaves them is refused. */
IMG_API int multi_band_blender_prepare_for(MultiBandBlender *b, int32_t channels, const Roi *region,
                                           const Roi *images, int32_t count);

/* Adds one image (1 or 2 bytes per sample, the prepared channel count) with
 * its one-channel mask of the image's size, placed at tl in the region's
 * frame. Refuses an unprepared blender, a channel count other than the
 * prepared one and a mask or buffer of the wrong size. An image with another
 * sample size, or wholly outside the region, contributes nothing (result 1). */
IMG_API int multi_band_blender_feed(MultiBandBlender *b, const Mat *img, const Matb *mask, ImgPoint tl);

/* Normalises, collapses and writes the requested region into dst (reset to
 * the region's size, `bytes` per sample of 1 or 2; values rounded to the
 * nearest whole number and clamped to the sample range; another byte count
 * leaves dst zero). Every pixel is written, also where no image had weight.
 * A null dst only releases the pyramids. Refuses an unprepared blender. */
IMG_API int multi_band_blender_blend(MultiBandBlender *b, Mat *dst, int32_t bytes);

/* ------------------------------------------------------------------------ */
/* Feather blender and distance transform                                    */
/* ------------------------------------------------------------------------ */

typedef struct FeatherBlender {
    Matf accum;          /* weighted sums over the region, the prepared channels */
    Roi roi;             /* destination region */
    Matf distance_work;  /* chamfer work grid (int32 values) of the last feed */
    float feather_rate;  /* weight per pixel of distance: 0.02 */
    Matf weights;        /* weight map of the last fed mask */
    Matf weight_sum;     /* accumulated weights, one channel */
} FeatherBlender;

/* Refuses a channel count below 1 and an empty or oversized region. */
IMG_API int feather_blender_prepare(FeatherBlender *b, int32_t channels, const Roi *region);

/* Each pixel weighs min(1, 0.02 x its city-block distance to the nearest zero
 * mask pixel). Refused like multi_band_blender_feed. */
IMG_API int feather_blender_feed(FeatherBlender *b, const Mat *img, const Matb *mask, ImgPoint tl);

/* Weighted mean per pixel (0 where no weight arrived) into dst; releases the
 * blender's buffers. Refuses a null dst or an unprepared blender. */
IMG_API int feather_blender_blend(FeatherBlender *b, Mat *dst, int32_t bytes);

/* Chamfer distance of every mask pixel to the nearest zero mask pixel, in
 * pixels: costs[0] per row or column step, costs[1] per diagonal step (the
 * image edge does not count as zero). work is reset to (width + 2) x
 * (height + 2); dist must already have the mask's size and one channel. */
IMG_API int distanceTransform_3x3(const Matb *mask, Matf *work, Matf *dist, const float costs[2]);

/* ------------------------------------------------------------------------ */
/* Gain compensator                                                          */
/* ------------------------------------------------------------------------ */

typedef struct GainCompensator {
    Mati overlap_counts; /* n x n common pixel counts */
    Matd overlap_means;  /* n x n: mean intensity of image i over its overlap with j */
    Matd gains;          /* n x 1, filled by the solve */
} GainCompensator;

/* Allocates n x n statistics and n gains, all zero. Refuses n < 1. */
IMG_API int gain_compensator_init_start(GainCompensator *g, int32_t n);

/* Gathers the overlap of images i and j (placed at their corners in a common
 * frame; masks one-channel, nonzero = valid). Refuses indices outside 0 .. n-1,
 * masks or buffers of the wrong size and two images of different channel
 * count or sample size. */
IMG_API int gain_compensator_init_step(GainCompensator *g, uint32_t i, uint32_t j,
                                       ImgPoint corner_i, const Mat *image_i, const Matb *mask_i,
                                       ImgPoint corner_j, const Mat *image_j, const Matb *mask_j);

/* Solves for the gains and releases the statistics. An image that took part
 * in no gathered pair gets gain 1. Returns 0 when no statistics were started
 * (gains untouched) or the system could not be solved (every gain 1). */
IMG_API int gain_compensator_init_end(GainCompensator *g);

/* Gathers every pair i <= j of the n images, solves, and prints the gains
 * ("%f\t" each, then a newline) on the standard output. */
IMG_API int gain_compensator_init(GainCompensator *g, int32_t n, const ImgPoint *corners,
                                  const Mat *images, const Matb *masks);

/* Every sample v of image k becomes floor(v x gain + 0.5), clamped to its
 * range; images of another sample size stay as they are. Refuses k outside
 * the solved gains. */
IMG_API int gain_compensator_apply(GainCompensator *g, int32_t k, Mat *img);

/* Releases the gains (and any statistics left). */
IMG_API void gain_compensator_free(GainCompensator *g);

/* ------------------------------------------------------------------------ */
/* Inpainting                                                                */
/* ------------------------------------------------------------------------ */

/* Fills the pixels of an 8-bit three-channel image that the one-channel 8-bit
 * mask (the image's size) marks nonzero, by fast marching from the known
 * pixels around them within `radius`. Mask runs that reach the image border
 * along a row or column are cleared first (the mask is trimmed in place) and
 * stay unfilled. Refuses other layouts and sizes (image and mask untouched). */
IMG_API int inpaint(Mat *image, Mat *mask, int radius);

/* ------------------------------------------------------------------------ */
/* Edges                                                                     */
/* ------------------------------------------------------------------------ */

/* Canny edges of an 8-bit grey image (rows x cols, row-major) into `edge`
 * (rows x cols bytes): 0 = edge, 255 = none. Gaussian smoothing of `sigma`,
 * non-maximum suppression, hysteresis with the high threshold at the
 * `high_fraction` quantile of the candidates' gradient magnitudes and the low
 * one at `low_fraction` of it (fractions 0 .. 1). The last but one row and
 * column hold no edge. When dx_out or dy_out is given it receives the rows x
 * cols derivative image (smoothed grey x 90, not halved), the caller's to
 * free(). Refuses fewer than 2 rows or columns, a sigma that is not positive
 * and an exhausted heap: 0, edge all 255 (when it has a size), derivative
 * pointers untouched. */
IMG_API int canny(const uint8_t *image, int32_t rows, int32_t cols, uint8_t *edge, double sigma,
                  double low_fraction, double high_fraction, int16_t **dx_out, int16_t **dy_out);

/* size x size Gaussian weights of sigma, normalised to sum 1; centred on
 * index size / 2 (half a pixel off for an even size). Nothing for size < 1. */
IMG_API void GetGaussianKernel(double *kernel, int32_t size, double sigma);

/* ------------------------------------------------------------------------ */
/* Smoothing, gradients and thresholds (8-bit grey, width x height bytes)    */
/* ------------------------------------------------------------------------ */

/* 5 x 5 Gaussian (sigma 1) of the source, floored; a two-pixel frame is
 * copied unchanged. dst may be src. */
IMG_API int smooth_image(const uint8_t *src, int width, int height, uint8_t *dst);

/* Central differences (one-sided in the first and last column or row, not
 * halved) and their magnitude, truncated. Refuses width or height below 2. */
IMG_API int gradient_image(const uint8_t *image, int width, int height, int16_t *horizontal, int16_t *vertical,
                           uint16_t *magnitude);

/* *histogram (256 doubles) = the fraction of pixels of each value. 1 done; 0
 * for an empty image or a missing histogram. */
IMG_API int histogram_count(const uint8_t *image, int width, int height, double **histogram);

/* Otsu's threshold of 256 fractions: the t of largest between-class variance
 * (the smallest t of a tie), pixels at or below t forming the dark class;
 * -1 when the histogram has fewer than two values. */
IMG_API int find_threshold(const double *histogram);
IMG_API int find_trough(double **histogram);

/* ------------------------------------------------------------------------ */
/* Ellipses                                                                  */
/* ------------------------------------------------------------------------ */

/* The conic x^2 + Bxy + Cy^2 + Dx + Ey + F = 0 (A = 1) and its ellipse: centre,
 * semi-axes a >= b, direction of a (radians, from the first coordinate axis
 * toward the second), weighted rms and largest of the focal residuals. */
typedef struct OvalFit {
    double A, B, C, D, E, F;
    double x0, y0;
    double a, b;
    double angle;
    double rms;
    double max;
} OvalFit;

/* Robust fit to n points (x, y pairs). 1 done; 0 for fewer than 6 points
 * (record untouched) or a conic that is no real ellipse (record holds the
 * last coefficients, the mean point, the start radius and the last sigma). */
IMG_API int oval_fit(int n, const double *points, OvalFit *fit);

/* A target: centre (column, row; row 0 at the top), semi-axes, direction of
 * a; the count of label-map pixels of its outline, the outline pixels (row x
 * width + column, C heap, the record owner's to free), sample values (only
 * for the outline sampling of find_small_ellipse, null otherwise) and the
 * weighted rms of the fit. */
typedef struct Ellipse {
    double x, y;
    double a, b;
    double angle;
    int32_t count;
    int32_t npts;
    int32_t *pts;
    int32_t *values;
    double rms;
} Ellipse;

/* Dark elliptical targets: local threshold (tiles x tiles tiles), traced
 * outlines of at least min_count pixels clear of a 3-pixel frame, refined
 * onto the gradient ridge and fitted; those with rms below max_rms are
 * accepted (the others' rms is printed as "rms=%.2f"). Returns the number of
 * accepted records at the front of *out; *out and each accepted record's pts
 * are the caller's to free (*out is null when no outline was started).
 * Images below 3 x 3 give 0 and null. Refuses tiles outside 1 ..
 * min(width, height) (0, *out untouched). */
IMG_API int find_ellipse(const uint8_t *image, int width, int height, Ellipse **out, int min_count, int max_rms,
                         int tiles);

/* Bright marks on the outline of `ellipse`: the image is sampled along it,
 * the samples are marked in the image (0 bright, 255 dark; samples off the
 * image are skipped), and each bright arc of 0.2 .. 1.2 radians (about the
 * image centre) gives one mark, above 0.6 two. Returns the number of records
 * in *out (C heap, the caller's to free; null when none). */
IMG_API int find_small_ellipse(uint8_t *image, int width, int height, const Ellipse *ellipse, Ellipse **out);

/* ------------------------------------------------------------------------ */
/* PGM files                                                                 */
/* ------------------------------------------------------------------------ */

/* Reads a binary 8-bit PGM (P5, maximum value 1 .. 255) at the UTF-8 path:
 * *data (C heap, the caller's to free), *width, *height. 0, outputs untouched,
 * for any other file, a short one or an exhausted heap. */
IMG_API int read_pgm(uint8_t **data, int *width, int *height, const char *path);

/* Write "P5\n<width>\n<height>\n255\n" and the bytes. The float and 16-bit
 * writers scale minimum .. maximum to 0 .. 255 (floor); write_fpgm takes the
 * luma of three channels (or the one sample) and scales from the smallest grey
 * (at most 1e10) to the largest (at least 0), truncating. Equal samples are
 * written as 0. 0 when the file cannot be written. */
IMG_API int write_pgm(const uint8_t *samples, int width, int height, const char *path);
IMG_API int write_pgm_float(const float *samples, int width, int height, const char *path);
IMG_API int write_pgm_short(const int16_t *samples, int width, int height, const char *path);
IMG_API int write_fpgm(const Matf *m, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* IMG_IMG_H */
