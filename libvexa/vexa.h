/*
 * vexa: the Varelto engine library.
 *
 * The flat interface of the engine: plain records, free functions with C
 * linkage, integer results. Functions that work on a project take the engine
 * context first and return non-zero on success and 0 on failure; getters
 * return a pointer into the context or NULL. Nothing is thrown across this
 * interface. The record layouts are one contract for vexa, dem, img and the
 * qvb scene plug-in.
 *
 * This header gathers one public header per subsystem (include/vexa/). The
 * program, the other libraries and the plug-in include this one; engine
 * sources include only the subsystem headers they use. A new subsystem adds
 * its header with one line at the end.
 */
#ifndef VEXA_H
#define VEXA_H

#include "vexa/api.h"
#include "vexa/util.h"
#include "vexa/records.h"
#include "vexa/store.h"
#include "vexa/geometry.h"
#include "vexa/cameras.h"
#include "vexa/net.h"
#include "vexa/crypto.h"
#include "vexa/runtime.h"

#include "vexa/features.h"
#include "vexa/densestore.h"
#include "vexa/tinstore.h"
#include "vexa/targets.h"
#include "vexa/orientation.h"
#include "vexa/coordinates.h"
#include "vexa/mesh.h"

#endif /* VEXA_H */
