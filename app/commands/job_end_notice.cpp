/*
 * Turns the state left by an ended job into one line of text. SummariseOrientation reads the
 * context into plain numbers, and ComposeJobEndNotice then works from those, the last progress
 * record and the batch record without touching the context. A single job needs only its name,
 * outcome and reason, while a batch is also walked stage by stage to find where it stopped. Job
 * codes and batch stage codes are separate numberings: 3 is feature extraction as a job but
 * matching as a stage, so JobName and StageName must not be swapped.
 */
#include "commands/job_end_notice.h"

#include <algorithm>
#include <cmath>

#include <wx/arrstr.h>
#include <wx/intl.h>

// One pass over the photos and one over the control points. A null context gives the all-zero
// summary.
OrientationSummary SummariseOrientation(vexa_t *ctx)
{
    OrientationSummary s;
    if (!ctx) return s;
    s.photos = ctx->npht;
    for (int i = 0; i < ctx->npht; ++i) {
        // The comparison adds 1 or 0. Only a scale of exactly 1 counts as oriented, so -1 does
        // not.
        s.oriented += ctx->pht[i].scale == 1;
        s.featureless += ctx->pht[i].nf <= 0;
    }
    s.rms = ctx->sbares.rms;
    double controlSum = 0, checkSum = 0;
    for (int i = 0; i < ctx->nctrl; ++i) {
        const ctrl_t &c = ctx->ctrl[i];
        const wpt_t *w = vexa_get_wpt(ctx, c.wid);
        // Points without a computed position enter neither the sum nor the count, which keeps each
        // mean over the points really measured.
        if (!w || !w->coord) continue;
        // Squared 3D distance between adjusted and given position: offsets of 0.03, 0.04 and 0
        // give 0.0025, and as the only point an RMS of 0.05.
        const double d2 = (w->x - c.x) * (w->x - c.x) + (w->y - c.y) * (w->y - c.y) + (w->z - c.z) * (w->z - c.z);
        // Type 3 marks a check point; every other type is counted as control.
        if (c.type == 3) {
            checkSum += d2;
            ++s.checks;
        } else {
            controlSum += d2;
            ++s.controls;
        }
    }
    // Without points the RMS stays 0 and the division by zero is avoided; OrientationText then
    // omits that part.
    if (s.controls > 0) s.controlRms = std::sqrt(controlSum / s.controls);
    if (s.checks > 0) s.checkRms = std::sqrt(checkSum / s.checks);
    return s;
}

wxString JobName(int code)
{
    switch (code) {
    case VEXA_JOB_CALIBRATION: return _("Calibration");
    case VEXA_JOB_ORIENTATION: return _("Orientation");
    case VEXA_JOB_FEATURES: return _("Feature extraction");
    case VEXA_JOB_MATCHING: return _("Matching");
    case VEXA_JOB_ADJUSTMENT: return _("Adjustment");
    case VEXA_JOB_DENSE: return _("Dense matching");
    case VEXA_JOB_TIN: return _("TIN");
    case VEXA_JOB_TEXTURE: return _("Texture");
    case VEXA_JOB_BATCH: return _("Processing");
    case VEXA_JOB_RELOAD: return _("Loading");
    default: return _("Job");
    }
}

namespace {

// The batch's stages in order: their notice code and request flag.
struct Stage {
    int code;
    // Pointer to member, so one loop can read each stage's own request flag.
    int32_t vexa_batch_param_t::*flag;
};
// The order matters: the last match in this table decides which stage stopped, and the "Not run"
// list follows it too.
constexpr Stage kStages[] = {
    {2, &vexa_batch_param_t::features}, {3, &vexa_batch_param_t::matching}, {4, &vexa_batch_param_t::orientation},
    {6, &vexa_batch_param_t::dense},    {7, &vexa_batch_param_t::tin},      {8, &vexa_batch_param_t::tex},
};

// Takes the stage codes of kStages; other codes fall through to the job names.
wxString StageName(int code)
{
    switch (code) {
    case 2: return _("Feature extraction");
    case 3: return _("Matching");
    case 4: return _("Orientation");
    case 6: return _("Dense matching");
    case 7: return _("TIN");
    case 8: return _("Texture");
    default: return JobName(code);
    }
}

wxString OrientationText(const OrientationSummary &s)
{
    wxString text = wxString::Format(_("%d of %d photos oriented, reprojection RMS %.3f px"), s.oriented, s.photos,
                                     s.rms);
    if (s.controls > 0) text << wxString::Format(_(", control points RMS %.3f m (%d)"), s.controlRms, s.controls);
    if (s.checks > 0) text << wxString::Format(_(", check points RMS %.3f m (%d)"), s.checkRms, s.checks);
    return text;
}

// Takes job codes, not stage codes: after these jobs the orientation summary is worth showing.
bool Orients(int code) { return code == 2 || code == 5 || code == 1; }

}  // namespace

JobEndNotice ComposeJobEndNotice(const vexa_prog_t &prog, bool cancelRequested, const BatchRecord &batch,
                                 const OrientationSummary &summary)
{
    JobEndNotice notice;
    const bool stopped = prog.cancel != 0;
    // The record's cancel field is set for failures as well, so only the user's own request tells
    // the two apart. A request that came too late, with cancel still 0, counts as finished.
    notice.outcome = !stopped ? JobEndNotice::kFinished
                              : (cancelRequested ? JobEndNotice::kCancelled : JobEndNotice::kFailed);
    // Stripped so that a blank message counts as no reason given.
    const wxString reason = wxString::FromUTF8(prog.msg).Strip(wxString::both);

    if (prog.type != VEXA_JOB_BATCH) {
        const wxString name = JobName(prog.type);
        if (notice.outcome == JobEndNotice::kCancelled) {
            notice.text = wxString::Format(_("%s cancelled."), name);
        } else if (notice.outcome == JobEndNotice::kFailed) {
            notice.text = reason.empty() ? wxString::Format(_("%s failed."), name)
                                         : wxString::Format(_("%s failed: %s"), name, reason);
        } else {
            notice.text = wxString::Format(_("%s finished."), name);
            if (Orients(prog.type)) notice.text << " " << OrientationText(summary);
        }
        return notice;
    }

    // A batch: the stages asked for, which ended, which did not run.
    int lastEnded = 0;
    wxArrayString notRun;
    for (const Stage &stage : kStages) {
        // Stages not asked for are neither ended nor left out, whatever the record holds.
        if (!(batch.requested.*stage.flag)) continue;
        if (std::find(batch.ended.begin(), batch.ended.end(), stage.code) != batch.ended.end())
            lastEnded = stage.code;
        else
            notRun.push_back(StageName(stage.code));
    }
    const bool oriented = std::find(batch.ended.begin(), batch.ended.end(), 4) != batch.ended.end();
    if (notice.outcome == JobEndNotice::kFinished) {
        notice.text = _("Processing finished.");
        if (oriented) notice.text << " " << OrientationText(summary);
        return notice;
    }
    // The stage that stopped is the last one that reported its end (it
    // reports even when it stops), else the first one asked for.
    int stoppedAt = lastEnded;
    // Nothing reported yet: with stages 2, 3 and 4 requested and none ended, this picks 2.
    if (!stoppedAt)
        for (const Stage &stage : kStages)
            if (batch.requested.*stage.flag) {
                stoppedAt = stage.code;
                break;
            }
    const wxString stage = StageName(stoppedAt);
    if (notice.outcome == JobEndNotice::kCancelled)
        notice.text = wxString::Format(_("Processing cancelled during %s."), stage);
    else
        notice.text = reason.empty() ? wxString::Format(_("Processing failed during %s."), stage)
                                     : wxString::Format(_("Processing failed during %s: %s"), stage, reason);
    // Photos without features explain a stop after the extraction.
    if (notice.outcome == JobEndNotice::kFailed && batch.requested.features && summary.featureless > 0)
        notice.text << " "
                    << wxString::Format(_("%d of %d photos have no feature points: their images could not be read "
                                          "or show too little texture."),
                                        summary.featureless, summary.photos);
    // Only the fallback above can leave the stopped stage in the list. The lookup comes first
    // because wxArrayString::Remove asserts on a missing item.
    if (notRun.Index(stage) != wxNOT_FOUND) notRun.Remove(stage);  // stopped, not left out
    if (!notRun.empty()) {
        wxString list;
        for (const wxString &name : notRun) list << (list.empty() ? "" : ", ") << name;
        notice.text << " " << wxString::Format(_("Not run: %s."), list);
    }
    return notice;
}
