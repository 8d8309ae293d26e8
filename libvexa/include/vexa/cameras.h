/*
 * vexa/cameras.h: image records, image files and codecs, drawing, camera
 * records, files and catalogue, contrast filters, undistortion and masks,
 * image metadata, video frames and telemetry tracks, colour harmonising.
 */
#pragma once

#include "mat_record.h"
#include "vexa/records.h"
#include "vexa/util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Images and cameras: image records, files and codecs, camera records and catalogue */
/* ------------------------------------------------------------------------ */

/* Image records (Mat, see mat_record.h). The pixel buffer comes from the C
 * heap and only grows; release it with vexa_free_image. */
VEXA_API void vexa_init_image(Mat *image);
/* Sets width, height, channels, bytes per sample and size, growing the buffer
 * to exactly `size` when it is too small (pixels are not cleared). Returns 1,
 * or 0 when the size does not fit the record or the buffer cannot grow (the
 * record then describes no pixels and keeps its buffer). */
VEXA_API int vexa_reset_image(Mat *image, int width, int height, int channels, int depth);
VEXA_API void vexa_free_image(Mat *image);
/* Keeps every factor-th pixel of every factor-th row, in place. */
VEXA_API int vexa_downsample_image(Mat *image, int factor);

/* Conversions of a 1- or 3-channel record of 1 or 2 bytes per sample into
 * caller-provided buffers of width x height pixels; 0 for other records. */
VEXA_API int vexa_get_image_color(const Mat *image, uint8_t *rgb);
VEXA_API int vexa_get_image_gray(const Mat *image, float *gray);
VEXA_API int vexa_get_image_gray8(const Mat *image, uint8_t *gray);
VEXA_API int vexa_get_image_rgba(const Mat *image, uint8_t *rgba);

/* Drawing on 3-channel 8-bit records (other records are left alone). */
VEXA_API void vexa_image_draw_circle(Mat *image, int cx, int cy, int radius, int thickness, const uint8_t color[3]);
VEXA_API void vexa_image_draw_line(Mat *image, int x1, int y1, int x2, int y2, int width, const uint8_t color[3]);
VEXA_API void vexa_image_draw_point(Mat *image, int x, int y, int size, const uint8_t color[3]);
VEXA_API void vexa_image_fill(Mat *image, const uint8_t color[3]);
/* Pastes src scaled (nearest pixel) into the rectangle x, y, w, h of dst. */
VEXA_API void vexa_image_draw_image(Mat *dst, int x, int y, int w, int h, const Mat *src);

/* Image files, chosen by the case-sensitive extension: .jpg .JPG .jpeg .JPEG,
 * .png .PNG, .tif .TIF, .dng .DNG (loading; other names try JPEG, PNG, TIFF
 * and RAW in turn) and .pgm .PGM (saving only). Paths are UTF-8. */
VEXA_API int vexa_load_image(Mat *image, const char *path);
/* Reads a JPEG or PNG header into width, height, channels and depth. */
VEXA_API int vexa_load_image_header(Mat *image, const char *path);
/* Size of a JPEG, PNG or DNG file; both outputs are 0 on failure. */
VEXA_API int vexa_probe_image_size(const char *path, int *width, int *height);
VEXA_API int vexa_save_image(const Mat *image, const char *path);

/* In-memory textures, kind 0 PNG, 1 JPEG, 2 TIFF. vexa_save_tex encodes
 * width x height 8-bit RGB pixels and returns the encoded length (0 on
 * failure); vexa_load_tex decodes into a new pixel buffer. Both buffers come
 * from the C heap and are released by the caller with free(). */
VEXA_API int vexa_save_tex(uint8_t **out, int kind, int width, int height, const uint8_t *rgb);
VEXA_API int vexa_load_tex(const uint8_t *bytes, int length, int kind, int *width, int *height, uint8_t **pixels);
/* vexa_load_tex that also reports what it decoded: samples per pixel and
 * bytes per sample (the pixels hold width x height x channels samples in the
 * image's own channel count and sample size). */
VEXA_API int vexa_load_tex_format(const uint8_t *bytes, int length, int kind, int *width, int *height,
                                  int *channels, int *sample_bytes, uint8_t **pixels);

/* Cameras of the context (cam_t is defined with the context's records).
 * vexa_insert_cam returns the id of an existing camera of the same name, or
 * appends a copy under the largest id + 1 and returns that id (0 when the
 * array cannot grow); vexa_insert_cam_direct skips the name check. */
VEXA_API int vexa_insert_cam(vexa_t *ctx, cam_t *cam);
VEXA_API int vexa_insert_cam_direct(vexa_t *ctx, cam_t *cam);
VEXA_API int vexa_remove_cam(vexa_t *ctx, int id);

/* The camera parameter file (.cam, "key:value" lines) and the SBA camera
 * file (.scbacmr). Export writes nominal (flag 0) or calib (flag non-zero);
 * import fills nominal (and, for .cam, copies it into calib). */
VEXA_API int vexa_export_cam(const char *path, const cam_t *cam, int flag);
VEXA_API int vexa_import_cam(const char *path, cam_t *cam);
VEXA_API int vexa_export_sbacmr(const char *path, const cam_t *cam, int flag);
VEXA_API int vexa_import_sbacmr(const char *path, cam_t *cam);

/* A camera of the built-in catalogue or of the ring of recent cameras. */
typedef struct camera_db_t {
    char make[64];        /* as in the photos' metadata, e.g. "NIKON CORPORATION" */
    char model[64];
    float sensor_width;   /* mm */
    float sensor_height;  /* mm */
    int32_t width;        /* full image, pixels */
    int32_t height;
} camera_db_t;

/* Stores the catalogue's first row and returns its row count. */
VEXA_API int get_camera_database(const camera_db_t **table);
/* The first row of the ring (16 recent cameras), else of the catalogue,
 * whose make and model equal the arguments exactly; NULL when none. */
VEXA_API const camera_db_t *lookup_camera_database(const char *make, const char *model);
/* Copies the row into the ring, overwriting the oldest once it is full. */
VEXA_API void update_temp_camera(const camera_db_t *row);

/* Contrast filters: histogram equalisation of width x height samples in 0..1
 * and the Wallis filter of an 8-bit RGB image, both in place. */
VEXA_API void histo_equalize_image(float *samples, int width, int height);
VEXA_API void wallis_filter_color(int height, int width, uint8_t *pixels);

/* --- Camera calibration from a target board ------------------------------- */

/* Calibrates the camera of a calibration project from its photos of the
 * target board (four coded targets, a 21 x 12 grid of uncoded targets 24 mm
 * apart): finds the grid in every photo that shows all four codes, estimates
 * focal length and principal point in closed form, derives the poses and
 * refines camera and poses together. Writes the camera's calib block, the
 * photos' poses, rms and scale, the board points, control points and the
 * observations' residuals. 1 when calibrated, 0 otherwise (nothing changes
 * when there are fewer than 3 photos or they do not share the first photo's
 * camera and size). */
VEXA_API int32_t vexa_calib(vexa_t *ctx);
/* Runs the calibration adjustment again over the photos with scale != 0,
 * from the present calib block and poses. 1 when it ends with a finite
 * residual. */
VEXA_API int32_t vexa_calib_netadjust(vexa_t *ctx);

/* --- Epipolar resampling and stereo rectification -------------------------- */

/* Geometry of the epipolar images of an oriented photo pair A, B. */
typedef struct epipolar_param_t {
    double F[9];      /* fundamental matrix, A to B, row-major */
    double Ft[9];     /* its transpose */
    double base[2];   /* start of the row walk in A */
    double ref[2];    /* reference point q in B */
    double ref_line[3]; /* reference line in B */
    double alpha;
    double sin_alpha;
    double cos_alpha;
    double tan_alpha;
    double c0;        /* column offset of A */
    int width_a;
    int height_a;
    int width_b;
    int height_b;
    int out_width;
    int out_height;
    int same_direction; /* 0 when the photos' kappa differ by more than 90 degrees */
} epipolar_param_t;

/* Fills the parameter record from the cameras' nominal blocks and the
 * photos' exterior orientations. */
VEXA_API void cal_epipolar_param(epipolar_param_t *param, const cam_param_t *cam_a, const cam_param_t *cam_b,
                                 const exori_t *ori_a, const exori_t *ori_b);
/* Resamples the 8-bit images A and B (width x height of each) into the two
 * epipolar images of out_width x out_height bytes; map_a, map_b receive per
 * output pixel the source index y * width + x, or -1 outside. */
VEXA_API void cal_epipolar_image(const epipolar_param_t *param, const uint8_t *image_a, const uint8_t *image_b,
                                 uint8_t *out_a, uint8_t *out_b, int *map_a, int *map_b);
/* Rewrites u, v of n_a observations of A and n_b of B into epipolar-image
 * coordinates. */
VEXA_API void cal_epipolar_points(const epipolar_param_t *param, int n_a, xpt_t *points_a, int n_b,
                                  xpt_t *points_b);

/* Stereo rectification of an oriented pair: per photo the 3 x 4 matrix
 * [M | t] (result_a, result_b: 12 doubles, M's rows first, then t) and the
 * homography from the photo's pixels to rectified pixels (h_a, h_b). */
VEXA_API void cal_stereo_rectifier(const cam_param_t *cam_a, const cam_param_t *cam_b, const exori_t *ori_a,
                                   const exori_t *ori_b, double *result_a, double *result_b, double *h_a,
                                   double *h_b);
/* out = H * point (x, y, w); 0 when |out w| < 1e-12 (out left undivided),
 * else out divided by its w and 1. */
VEXA_API int rectify_point(const double *H, const double *point, double *out);
/* Resamples the 8-bit images A and B (array width x height, depth 1)
 * through their homographies into rectified images of one common size
 * (out_a, out_b: byte cells; map_a, map_b: int cells with the source index y
 * * width + x, -1 outside, 0 where the inverse mapping has w = 0). A size that
 * is not finite or larger than 4 x the larger input side gives no output (a
 * line on stderr, outputs untouched). 1 on success, 0 otherwise. */
VEXA_API int rectify_stereo_pair(const double *h_a, const double *h_b, const array3d_t *image_a,
                                 const array3d_t *image_b, array3d_t *out_a, array3d_t *out_b, array3d_t *map_a,
                                 array3d_t *map_b);

/* --- Matching of un-coded targets ------------------------------------------ */

/* Matches the photos' un-coded targets across the oriented block, guided by
 * well-seen coded points, and adds a point of type 2 for every unambiguous
 * triple match. The number of points added. */
VEXA_API int32_t vexa_uncode_match(vexa_t *ctx);

/* (end of section) */

/* ------------------------------------------------------------------------ */
/* Undistortion, metadata, video and harmonising                             */
/* ------------------------------------------------------------------------ */

/* --- Undistortion and masks ----------------------------------------------- */

/* Resamples a 1- or 2-byte-per-sample image in place through the calibrated
 * model of the photo's camera (bilinear; three pixels on every side never
 * serve as an interpolation base) and then applies the photo's colour gains
 * when every band's gain lies in 0.25..4 and bias in -100..100. map (may be
 * NULL) receives width x height bytes: 255 where the pixel had a source, 0
 * elsewhere. 1 done; 0 (image and map untouched) for an unknown photo, a
 * missing camera or an unusable image record. */
VEXA_API int vexa_correct_image(vexa_t *ctx, int id, Mat *image);
VEXA_API int vexa_correct_image_with_mask(vexa_t *ctx, int id, Mat *image, uint8_t *map);
/* s -> s * gain + bias (single precision, truncated, clamped to 0..255) on
 * the first three samples of every pixel that is not pure black; only for
 * 8-bit images of at least 3 channels. */
VEXA_API void apply_colour_gains(Mat *image, const float gains[3], const float biases[3]);
/* Writes every photo's undistorted copy to its vexa_get_crt_path file (only
 * the missing ones unless overwrite); the number of photos selected. */
VEXA_API int vexa_correct_images(vexa_t *ctx, int overwrite);
/* Replaces the photos of cameras with a nominal k1 by undistorted copies in
 * the project's "undist" folder. A photo's path changes only once its copy
 * was written and read back; a camera's nominal p1, p2, k1, k2, k3 are
 * cleared only when every selected photo of it succeeded and the run was not
 * cancelled. Rewrites the photo and camera tables. The number of photos
 * selected; 0 (nothing done) while the adjustment frees k1..k4 or p1. */
VEXA_API int vexa_correct_raw_images(vexa_t *ctx);
/* Mask files: 8-bit RGB PNGs of the photo's size, white where processing
 * may use the pixel. The path is <project folder>/mask/<name>_mask.png with
 * <name> the photo id when side files are named by id, else the image file's
 * name without extension. vexa_get_mask_path writes it into buf (1024 bytes;
 * empty for an unknown photo) and creates the mask folder. */
VEXA_API void vexa_get_mask_path(vexa_t *ctx, int id, char *buf);
/* White strictly inside the polygon (n vertices x, y = column, row), black
 * elsewhere. 1 written; 0 for an unknown photo or a failed write. */
VEXA_API int vexa_gen_mask(vexa_t *ctx, int id, int n, const double *vertices);
/* 1 when the mask file was deleted, 0 when the photo or the file is missing. */
VEXA_API int vexa_reset_mask(vexa_t *ctx, int id);
/* Inverts the mask file in place: 1 when it exists (and, once it loads, was
 * rewritten), 0 when the photo or the file is missing or the rewrite failed. */
VEXA_API int vexa_reverse_mask(vexa_t *ctx, int id);

/* --- Image metadata -------------------------------------------------------- */

/* One photo's metadata; the caller zeroes it before exif_extract_v2. Text
 * fields are NUL-terminated and cut to their width less one. */
typedef struct exif_t {
    char make[64];
    char model[452];       /* "-fisheye" appended for fisheye cameras */
    uint32_t bits;         /* bits per sample (8 when the file says nothing) */
    uint32_t channels;     /* samples per pixel (3 when the file says nothing) */
    float focal;           /* mm */
    float focal35;         /* 35 mm film equivalent, mm */
    float sensor_w;        /* mm, 0 when it cannot be derived */
    float sensor_h;
    int32_t width;
    int32_t height;
    float lat;             /* degrees, negative south */
    float lon;             /* degrees, negative west */
    float alt;             /* metres, negative below sea level */
    float dop;
    float pitch;           /* degrees, 0 = looking straight down */
    float roll;
    float yaw;
    char model_type[64];   /* Xmp.Camera.ModelType */
    float fisheye_coef[4]; /* Xmp.Camera.FisheyePolynomial */
    int32_t dewarp_flag;   /* Xmp.drone-dji.DewarpFlag; 1 when absent */
    float dewarp[9];       /* Xmp.drone-dji.DewarpData */
    char band[64];         /* Xmp.Camera.BandName */
    uint8_t *thumb;        /* embedded preview (malloc; the caller frees it) */
    int32_t thumb_size;
    char thumb_mime[68];
    float pixel_w;         /* mm per pixel from the focal-plane resolution, 0 when absent */
    float pixel_h;
} exif_t;

/* Reads EXIF and XMP (and, for .dng/.DNG files, size and preview through
 * LibRaw) from one image file; for JPEGs above 512 KiB only the segments
 * before the image data are read. 1 when EXIF data was read, or for a DNG
 * file whose size or preview LibRaw gave; 0 otherwise. Fields not found
 * keep the caller's values. Safe to call from several threads at once. */
VEXA_API int exif_extract_v2(const char *path, exif_t *record);

/* --- Video frames and telemetry tracks ------------------------------------- */

/* One telemetry sample: time in seconds and three position values (for a
 * subtitle track latitude, longitude, altitude), then three attitude values
 * of a position file. Tracks are malloc'd arrays in time order; the caller
 * frees them. */
typedef struct video_pos_t {
    double t;
    double x;
    double y;
    double z;
    double ang1;
    double ang2;
    double ang3;
} video_pos_t;

/* 1 with the video's frame size and duration (seconds); 0 when the file has
 * no decodable video stream. */
VEXA_API int get_video_info(const char *path, int *width, int *height, double *duration);
/* Captures the first frame at or after start, then the first frame at or
 * after each previous capture's time + step, up to end, as
 * <folder>/<time %09.3f>.jpg (JPEG quality 90), with progress. Does nothing
 * for step <= 0, end < start or an unreadable video. */
VEXA_API void vexa_cut_video(vexa_t *ctx, const char *video, const char *folder, double start, double end,
                             double step);
/* Reads a drone subtitle track and evens it out to constant speed along the
 * recorded path: the sample count, or 0 (no track) below 2 samples. */
VEXA_API int vexa_read_srt_pos(const char *path, video_pos_t **track);
/* Reads a position file (name x y z [a1 a2 a3 [YYYY:MM:DD:hh:mm:ss]] per
 * line): the number of samples stored (0 and no track when none). */
VEXA_API int vexa_read_video_pos(const char *path, video_pos_t **track);
/* Linear interpolation of (x, y, z) at time t (extrapolation along the first
 * or last segment outside the track): the segment index, or -1 for fewer
 * than 2 samples or unsorted times (out untouched). */
VEXA_API int vexa_get_pos(int n, const video_pos_t *track, double t, double *out);
/* Releases a decoder context; 0. (FFmpeg's own avcodec_close keeps its
 * name, so the engine's carries the prefix.) */
struct AVCodecContext;
VEXA_API int vexa_avcodec_close(struct AVCodecContext *decoder);

/* --- Colour harmonising ----------------------------------------------------- */

/* Gives every oriented photo (scale != 0) a gain and bias per band so that
 * overlapping photos (pairs with at least 100 matches) show matching
 * brightness quantiles; other photos get gain 1 and bias 0. Rewrites the
 * photo tables. Nothing happens with fewer than two oriented photos. */
VEXA_API void vexa_harmonize_color(vexa_t *ctx);

/* (end of section) */

#ifdef __cplusplus
}
#endif
