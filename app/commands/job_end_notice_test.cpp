// How a job's end is put to the user: finished with the orientation's
// summary, cancelled, failed with the reason; a batch's stages that did not run.
#include "commands/job_end_notice.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The record as a job leaves it at its end. With the defaults it stands for a job that finished
// without a message.
vexa_prog_t EndRecord(int type, int cancel = 0, const char *msg = "")
{
    vexa_prog_t prog{};
    prog.type = type;
    prog.cancel = cancel;
    // Cuts a long message to the field and always terminates it.
    std::snprintf(prog.msg, sizeof prog.msg, "%s", msg);
    return prog;
}

// Requests the first three stages, and dense matching on demand. The ended stages are given
// separately, so a case can leave requested stages unreported.
BatchRecord Batch(std::vector<int> ended, bool dense = false)
{
    BatchRecord b;
    b.requested.features = b.requested.matching = b.requested.orientation = 1;
    b.requested.dense = dense ? 1 : 0;
    b.ended = std::move(ended);
    return b;
}

// Each row runs one ending through ComposeJobEndNotice and compares the whole text, so wording,
// rounding and punctuation are all fixed here. The expected texts are the untranslated English
// ones.
TEST(JobEndNotice, OutcomesAndTexts)
{
    OrientationSummary at;
    at.photos = 28;
    at.oriented = 27;
    // Printed with three decimals, this becomes 0.457.
    at.rms = 0.4567;
    // Same orientation, plus control and check points, to bring out the two optional parts of the
    // text.
    OrientationSummary withPoints = at;
    withPoints.controls = 4;
    withPoints.controlRms = 0.0234;
    withPoints.checks = 2;
    withPoints.checkRms = 0.05;
    // For a stopped batch the row's ended list decides the stage named: {2, 3} gives Matching and
    // leaves Orientation as not run, while an empty list names Feature extraction and takes it off
    // the "Not run" list.
    const struct Case {
        vexa_prog_t prog;
        bool cancelRequested;
        BatchRecord batch;
        OrientationSummary summary;
        JobEndNotice::Outcome outcome;
        const char *text;
    } cases[] = {
        {EndRecord(9), false, Batch({2, 3, 4}), at, JobEndNotice::kFinished,
         "Processing finished. 27 of 28 photos oriented, reprojection RMS 0.457 px"},
        {EndRecord(5), false, {}, withPoints, JobEndNotice::kFinished,
         "Adjustment finished. 27 of 28 photos oriented, reprojection RMS 0.457 px, control points RMS 0.023 m (4), "
         "check points RMS 0.050 m (2)"},
        // A batch without orientation says nothing of photos.
        {EndRecord(9), false, [] { BatchRecord b; b.requested.dense = 1; b.ended = {6}; return b; }(), at,
         JobEndNotice::kFinished, "Processing finished."},
        {EndRecord(7), false, {}, at, JobEndNotice::kFinished, "TIN finished."},
        {EndRecord(5, 1), true, {}, at, JobEndNotice::kCancelled, "Adjustment cancelled."},
        {EndRecord(5, 1, "Adjustment failed. Too few observations."), false, {}, at, JobEndNotice::kFailed,
         "Adjustment failed: Adjustment failed. Too few observations."},
        {EndRecord(7, 1), false, {}, at, JobEndNotice::kFailed, "TIN failed."},
        // The stage that stopped reported its end; those after it never ran.
        {EndRecord(9, 1, "Extracting feature point..."), false, Batch({2}, true), at, JobEndNotice::kFailed,
         "Processing failed during Feature extraction: Extracting feature point... Not run: Matching, Orientation, "
         "Dense matching."},
        {EndRecord(9, 1), true, Batch({2, 3}), at, JobEndNotice::kCancelled,
         "Processing cancelled during Matching. Not run: Orientation."},
        {EndRecord(9, 1), false, Batch({2, 3, 4}), at, JobEndNotice::kFailed, "Processing failed during Orientation."},
        // Photos without features: the likely reason.
        {EndRecord(9, 1), false, Batch({2, 3, 4}), [&] { OrientationSummary s = at; s.featureless = 28; return s; }(),
         JobEndNotice::kFailed,
         "Processing failed during Orientation. 28 of 28 photos have no feature points: their images could not be "
         "read or show too little texture."},
        // Stopped before any stage reported: the first one asked for.
        {EndRecord(9, 1), true, Batch({}), at, JobEndNotice::kCancelled,
         "Processing cancelled during Feature extraction. Not run: Matching, Orientation."},
    };
    // Expectations rather than assertions, so one failing row does not hide the others.
    for (const Case &c : cases) {
        const JobEndNotice notice = ComposeJobEndNotice(c.prog, c.cancelRequested, c.batch, c.summary);
        // The expected text is printed to identify the row, as the outcome alone would not.
        EXPECT_EQ(notice.outcome, c.outcome) << c.text;
        EXPECT_EQ(notice.text.ToStdString(), c.text);
    }
}

}  // namespace
