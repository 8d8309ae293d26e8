// The engine's progress and job-finished callbacks. On an engine thread they
// only copy the progress record into an event queued to the main window
// (the handler); the window updates its views on the GUI thread.
#pragma once

#include <cstdint>

#include <wx/event.h>

typedef struct vexa_t vexa_t;
typedef struct vexa_prog_t vexa_prog_t;

// Kinds of ProgThreadEvent (its int payload).
enum ProgNotice { kProgBegin = 0, kProgStep = 1, kProgEnd = 2, kJobFinished = 3, kProductFinished = 4 };

// A wxThreadEvent: GetInt() the notice kind, GetExtraLong() the job code,
// GetString() the message; the payload a ProgSnapshot.
wxDECLARE_EVENT(EVT_PROG_THREAD, wxThreadEvent);

struct ProgSnapshot {
    int32_t type = 0;
    int32_t total = 0;
    int32_t step = 0;
    int32_t cancel = 0;
};

int32_t OnEngineProgBegin(vexa_t *ctx, void *handler);
int32_t OnEngineProgStep(vexa_t *ctx, void *handler);
int32_t OnEngineProgEnd(vexa_t *ctx, void *handler);
int32_t OnEngineThreadEnd(vexa_prog_t *prog, void *handler);
