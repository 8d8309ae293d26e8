/* Circular targets: the ring-code table, the target detectors, the
 * target-extraction job and the merge of coded observations into tie points.
 *
 * The coded target
 * ----------------
 * Measured in units of the centre disc's radius R, on a flat sheet:
 *   0   .. 1.0  the centre disc, bright;
 *   1.0 .. 1.6  a dark gap;
 *   1.6 .. 2.4  the code ring: 2·bitnum equal sectors, bright for a 1 bit,
 *               dark for a 0 bit;
 *   2.4 .. 2.8  a dark rim; beyond it the sheet may be anything.
 * The ring is read in the direction of increasing angle in image
 * coordinates (x right, y down), i.e. clockwise as the target is seen. Its
 * 2·bitnum bits are a cyclic pattern, so the code is the pattern's canonical
 * value (codes_id over 2·bitnum bits: the smallest value among its
 * rotations). Every canonical value except the full ring lies in
 * 1 .. 2^(2·bitnum − 1) − 1; an all-dark ring is code 0, a plain target.
 * A target is therefore at least 5.6 R across; a centre disc of 6 pixels
 * radius or more reads reliably.
 *
 * The calibration board
 * ---------------------
 * A dark board with bright discs of radius 4 mm on a 24 mm grid, columns
 * c = −7 .. 13 and rows r = −4 .. 7 around the origin node (x = 24 c to the
 * right, y = 24 r). The four nodes (0, 4), (6, 4), (6, 0) and (0, 0) carry
 * a ring of six sectors (as a coded target of bitnum 3) with k consecutive
 * bright sectors for board code k: codes 1, 2, 3 and 4 in that order.
 *
 * Detection
 * ---------
 * The grey image is split into bright and dark with a local threshold
 * halfway between the darkest and brightest grey level around each pixel;
 * bright connected regions of at least `minarea` pixels whose moments look
 * like an ellipse are candidates. Each candidate's edge is measured to
 * sub-pixel accuracy along rays from its centre (where the grey level
 * crosses the middle between the disc and its surround), and an ellipse is
 * fitted to the edge points. A target is kept when
 *   - the edge points' RMS distance from the ellipse is at most
 *     `maxrms` / 100 pixels plus 2 % of the minor semi-axis;
 *   - the axis ratio a / b is at most 4·`maxrect` (no limit when `maxrect`
 *     is 0 or less; the default 1 accepts views up to about 75° from the
 *     target's normal);
 *   - the disc is bright and its gap dark all around.
 * The centre (u, v) is the fitted ellipse's centre, in pixels from the
 * top-left corner of the top-left pixel (the first pixel's centre is at
 * 0.5, 0.5). a and b are the semi-axes, angle the direction of the a axis
 * (radians, from the x axis towards the y axis).
 *
 * Quality lies in 0 .. 1: 1 − rms / (the rms limit above), multiplied for a
 * coded target by the ring's weakest sector margin (how far the darkest
 * bright sector or the brightest dark sector lies from the threshold, as a
 * share of half the disc's contrast). A ring that cannot be read cleanly
 * gives code −1; an all-dark ring code 0. */
#pragma once

#include "vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Ring codes ------------------------------------------------------------ */

/* Every canonical pattern of nbits bits (0 excluded), ascending. A pattern is
 * read most significant bit first; its canonical value is the smallest among
 * its nbits cyclic rotations. */
typedef struct codes_t {
    int nbits; /* 0 .. 20 */
    int count;
    int *codes; /* guarded heap */
} codes_t;

/* Fills the table for nbits bits (clamped to 0 .. 20); a previous content
 * must have been released with codes_final. */
VEXA_API void codes_init(codes_t *table, int nbits);
VEXA_API void codes_final(codes_t *table);
/* Writes the table's nbits binary digits of code, most significant first,
 * one byte 0 or 1 each. */
VEXA_API void codes_bits(const codes_t *table, int code, uint8_t *bits);
/* The canonical value of nbits bytes (non-zero = 1), at most 32768. */
VEXA_API int codes_id(const codes_t *table, const uint8_t *bits);
/* The code list file: "nbits,count", then one code per line. A file that
 * cannot be opened is neither written nor read (0); 1 done. Reading fills the
 * table with a new array (a previous one is not released: pass an empty or
 * finalised table) and refuses, leaving the table alone, a file that does not
 * hold the codes its first line announces. */
VEXA_API int codes_export_file(const codes_t *table, const char *path);
VEXA_API int codes_init_file(codes_t *table, const char *path);

/* --- Detectors --------------------------------------------------------------- */

/* One detected target. */
typedef struct target_t {
    double u;
    double v;
    double a;
    double b;
    double angle;
    double rms;      /* RMS distance of the edge points from the ellipse, pixels */
    double contrast; /* grey levels between the disc and its gap */
    double margin;   /* the ring's weakest sector margin (0 without a ring read) */
    int32_t code;
    double quality;
} target_t;

typedef struct code_reader_t code_reader_t;

/* A reader of coded targets with 2·bitnum ring sectors, bitnum 2 .. 8 (NULL
 * otherwise), using the default limits 64, 32 and 1. */
VEXA_API code_reader_t *code_reader_create(int bitnum);
/* Replaces the reader's minarea, maxrms and maxrect (see above). */
VEXA_API void code_reader_set_limits(code_reader_t *reader, int minarea, int maxrms, int maxrect);
/* Finds and reads every target of a grey image (width × height bytes, row
 * by row), without duplicates (as target_select). *out receives an array
 * from safe_malloc (release with safe_free; NULL when nothing was found); the
 * count is returned, 0 on bad arguments. */
VEXA_API int code_reader_read(code_reader_t *reader, int width, int height, const uint8_t *grey, target_t **out);
VEXA_API void code_reader_free(code_reader_t *reader);
/* Finds every circular target of a calibration-board photo: the board's
 * coded targets get codes 1 .. 4, all others 0. Output as code_reader_read. */
VEXA_API int target_detect(const uint8_t *grey, int width, int height, target_t **out, int minarea, int maxrms,
                           int maxrect);
/* Drops duplicate detections and pieces of other targets: a target whose
 * centre lies within another's whole target (2.8 times its ellipse) goes,
 * unless the other lies within its own as well; then the one of lower
 * quality goes (at equal quality the later). Records without a finite
 * ellipse go too. The rest keep their order at the front of the array; their
 * count is returned. */
VEXA_API int target_select(int n, target_t *records);

/* --- Extraction job and merge ------------------------------------------------- */

/* Starts the target extraction on a job thread of its own and returns 1; 0
 * (nothing changed) while another job holds the context, when bitnum is not
 * 3 or 4, or when the thread cannot be started. The job clears all targets
 * and coded tie points first, detects every photo's targets (masked pixels
 * black), stores them per photo, merges them by code, writes the tie points
 * and the photo tables, and releases the context. */
VEXA_API int vexa_extract_tpt(vexa_t *ctx);
/* Makes one tie point of type 1 per positive code found in the photos' targets,
 * with one observation per photo; codes outside 1 .. 2^(2·bitnum − 1) make
 * none (counted on stderr). The number of tie points afterwards. */
VEXA_API int vexa_merge_code_match(vexa_t *ctx);

#ifdef __cplusplus
}
#endif
