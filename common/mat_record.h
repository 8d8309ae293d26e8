/*
 * The raster record shared by the engine (vexa) and the image library (img):
 * one layout, so a Mat filled by one library can be handed to the other.
 */
#ifndef VARELTO_MAT_RECORD_H
#define VARELTO_MAT_RECORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Interleaved samples, rows top-down without padding. Sample k of pixel
 * (x, y) lies at byte ((y * width + x) * channels + k) * depth. An all-zero
 * record is the empty image. The buffer comes from the C heap, only grows
 * (capacity >= size), and belongs to the record. */
typedef struct Mat {
    int32_t width;
    int32_t height;
    int32_t channels; /* samples per pixel */
    int32_t depth;    /* bytes per sample */
    int32_t size;     /* width * height * channels * depth */
    int32_t capacity; /* bytes allocated for data */
    uint8_t *data;
} Mat;

#ifdef __cplusplus
}
#endif

#endif /* VARELTO_MAT_RECORD_H */
