// Stage functions that the processing jobs call but whose subsystems are not
// built yet. Each is defined in pending_stages.cpp as a stand-in that reports
// "not available" and fails. When a subsystem provides one of them, its owner
// declares it in vexa.h and deletes both its line here and its stand-in.
#pragma once

#include "vexa/store.h"

#ifdef __cplusplus
extern "C" {
#endif

/* (none left) */

#ifdef __cplusplus
}
#endif
