// How a job ended, in words for the user: finished with its summary,
// cancelled, or failed with the reason; for a batch, which of the requested
// stages did not run and why.
#pragma once

#include <vector>

#include <wx/string.h>

#include <vexa.h>

// What an orientation left in the project.
struct OrientationSummary {
    int photos = 0;
    int oriented = 0;
    double rms = 0;      // reprojection RMS of the last adjustment, pixels, as stored
    int controls = 0;    // control points with an adjusted position
    double controlRms = 0;  // metres, 3D
    int checks = 0;      // check points with an adjusted position
    double checkRms = 0;
    int featureless = 0;  // photos without feature points
};

// The summary of the context's photos, last adjustment and control points.
OrientationSummary SummariseOrientation(vexa_t *ctx);

// What a batch was asked to do and which of its stages reported an end
// (stage codes 2, 3, 4, 6, 7, 8 as the batch's notices give them).
struct BatchRecord {
    vexa_batch_param_t requested{};
    std::vector<int> ended;
};

struct JobEndNotice {
    enum Outcome { kFinished, kCancelled, kFailed } outcome = kFinished;
    wxString text;  // one line for the status bar (and the message box of a failure)
};

// The notice for the end of job `prog.type` (9 for the end of a batch).
// cancelRequested: the user asked to stop it. summary: read after the job.
JobEndNotice ComposeJobEndNotice(const vexa_prog_t &prog, bool cancelRequested, const BatchRecord &batch,
                                 const OrientationSummary &summary);

// The name of a job or batch stage as the user knows it.
wxString JobName(int code);
