/*
 * vexa/api.h: the export macro and the few types every part of the engine
 * interface shares. Every header of include/vexa includes it; include vexa.h
 * or the header of the subsystem you use, never this one alone.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(VEXA_BUILDING)
#define VEXA_API __attribute__((visibility("default")))
#else
#define VEXA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sqlite3 sqlite3;

#ifdef __cplusplus
}
#endif
