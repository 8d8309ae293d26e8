/*
 * Carries progress from the engine's callbacks to the window. A callback copies the progress
 * record into an event and queues it to the sink's target; HandleProgThreadEvent later unpacks it
 * on the GUI thread and calls the view. Begin, step and end callbacks made on the GUI thread with
 * no job running drive a progress dialog directly instead. Orientation snapshots are throttled by
 * two atomics in the sink, which the job thread claims and the window releases after drawing.
 */
#include "commands/job_notices.h"

#include <algorithm>
#include <cstring>

#include <wx/progdlg.h>
#include <wx/thread.h>

const wxEventType ProgThreadEventType = wxNewEventType();
const int ID_PROG_BEGIN = wxNewId();
const int ID_PROG_STEP = wxNewId();
const int ID_PROG_END = wxNewId();
const int ID_JOB_FINISHED = wxNewId();
const int ID_PRODUCT_FINISHED = wxNewId();

// Copies field by field, because a plain struct copy would take the lock along.
vexa_prog_t CopyProgRecord(const vexa_prog_t &prog)
{
    vexa_prog_t copy{};
    copy.type = prog.type;
    copy.total = prog.total;
    copy.step = prog.step;
    copy.cancel = prog.cancel;
    std::memcpy(copy.msg, prog.msg, sizeof copy.msg);
    // Ends the text even if the source filled the whole field.
    copy.msg[sizeof copy.msg - 1] = '\0';
    return copy;
}

// The kind becomes the event's id, by which HandleProgThreadEvent dispatches.
ProgThreadEvent::ProgThreadEvent(int kind, const vexa_prog_t &record,
                                 std::shared_ptr<const OrientationPreviewSnapshot> preview)
    : wxThreadEvent(ProgThreadEventType, kind), prog(CopyProgRecord(record)), snapshot(std::move(preview))
{
}

// wxThreadEvent's copy constructor deep-copies the string payload, so the
// copy may cross threads; the snapshot is shared read-only.
ProgThreadEvent::ProgThreadEvent(const ProgThreadEvent &other)
    : wxThreadEvent(other), prog(CopyProgRecord(other.prog)), snapshot(other.snapshot)
{
}

ProgThreadEvent::~ProgThreadEvent() = default;

// Without this override a clone would be a plain wxThreadEvent and lose the record and the
// snapshot.
wxEvent *ProgThreadEvent::Clone() const { return new ProgThreadEvent(*this); }

std::shared_ptr<const OrientationPreviewSnapshot> TakeOrientationSnapshot(vexa_t *ctx)
{
    auto snap = std::make_shared<OrientationPreviewSnapshot>();
    snap->orientedCount = ctx->norient;
    for (int i = 0; i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        // Skipped photos leave gaps, so each camera keeps its index in the photo array.
        if (p.scale != 1) continue;
        snap->cameras.push_back({i, p.ori.xs, p.ori.ys, p.ori.zs, p.ori.phi, p.ori.omega, p.ori.kapa, p.ori.rms});
    }
    for (int i = 0; i < ctx->nwpt; ++i) {
        const wpt_t &w = ctx->wpt[i];
        if (!w.coord) continue;
        snap->points.push_back({w.x, w.y, w.z, w.red, w.green, w.blue});
    }
    return snap;
}

void JobNoticeSink::ResetPreview()
{
    previewBucket.store(-1);
    previewPending.exchange(false);
}

// A turn comes when the oriented count enters a higher bucket and the last snapshot has been
// drawn. With 250 photos the bucket size is (250 + 99) / 100 = 3, so counts 1, 3, 6 and 9 qualify.
bool JobNoticeSink::TakePreviewTurn(int photoCount, int orientedCount)
{
    if (photoCount < 1) return false;
    const int size = std::max((photoCount + 99) / 100, 1);
    const int bucket = orientedCount / size;
    if (bucket < previewBucket.load()) previewBucket.store(bucket);  // a new orientation has started
    if (orientedCount < 1 || bucket <= previewBucket.load()) return false;
    bool expected = false;
    // Claims the single pending slot. On failure the bucket mark stays as it was, so a later step
    // in the same bucket can still send.
    if (!previewPending.compare_exchange_strong(expected, true)) return false;
    previewBucket.store(bucket);
    return true;
}

namespace {

JobNoticeSink *Sink(void *user) { return static_cast<JobNoticeSink *>(user); }

// Notices go through the queue whenever a job thread holds the context, and
// also when an engine call reports from a thread other than the GUI thread:
// windows are only ever touched on the GUI thread.
bool Queued(vexa_t *ctx) { return vexa_thread_finish(ctx) != 0 || !wxThread::IsMain(); }

// Takes ownership of the event. Returns 1 when it was queued, and 0 when there was no target and
// it was deleted.
int32_t Queue(JobNoticeSink *sink, ProgThreadEvent *event)
{
    wxEvtHandler *target = sink ? sink->NoticeTarget() : nullptr;
    if (!target) {
        delete event;
        return 0;
    }
    // The queue owns the event from here on; it must not be touched again.
    wxQueueEvent(target, event);
    return 1;
}

vexa_prog_t ReadProg(vexa_t *ctx)
{
    vexa_prog_t prog{};
    vexa_get_prog(ctx, &prog);
    return CopyProgRecord(prog);
}

}  // namespace

int32_t ProgressBeginCallback(vexa_t *ctx, void *user)
{
    JobNoticeSink *sink = Sink(user);
    if (!ctx || !sink) return 1;
    const vexa_prog_t prog = ReadProg(ctx);
    if (Queued(ctx)) {
        Queue(sink, new ProgThreadEvent(ID_PROG_BEGIN, prog));
        return 1;
    }
    const wxString message = wxString::FromUTF8(prog.msg);
    // At least 1, so the dialog has a valid range and the clamp below has ordered bounds.
    const int total = std::max(prog.total, 1);
    // A second begin before the end reuses the open dialog.
    if (sink->progressDialog) {
        sink->progressDialog->SetRange(total);
        sink->progressDialog->Update(std::clamp(prog.step, 0, total), message);
    } else {
        sink->progressDialog = new wxProgressDialog(_("Progress"), message, total, sink->ProgressParent(),
                                                    wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    }
    return 1;
}

int32_t ProgressStepCallback(vexa_t *ctx, void *user)
{
    JobNoticeSink *sink = Sink(user);
    if (!ctx || !sink) return 1;
    const vexa_prog_t prog = ReadProg(ctx);
    if (!Queued(ctx)) {
        wxProgressDialog *dialog = sink->progressDialog;
        // Steps outside the dialog's range are skipped rather than passed on.
        if (dialog && prog.step >= 0 && prog.step <= dialog->GetRange()) dialog->Update(prog.step, wxEmptyString);
        return 1;
    }
    std::shared_ptr<const OrientationPreviewSnapshot> snapshot;
    // Orientation (2), and record kind 4 of the batch's stages.
    if ((prog.type == 2 || prog.type == 4) && sink->TakePreviewTurn(ctx->npht, ctx->norient))
        snapshot = TakeOrientationSnapshot(ctx);
    // The snapshot was copied on this thread, so the window can draw it while the job goes on
    // changing the context. For most steps it is null.
    Queue(sink, new ProgThreadEvent(ID_PROG_STEP, prog, std::move(snapshot)));
    return 1;
}

int32_t ProgressEndCallback(vexa_t *ctx, void *user)
{
    JobNoticeSink *sink = Sink(user);
    if (!ctx || !sink) return 1;
    if (Queued(ctx)) {
        Queue(sink, new ProgThreadEvent(ID_PROG_END, ReadProg(ctx)));
        return 1;
    }
    if (sink->progressDialog) {
        sink->progressDialog->Destroy();
        // Cleared so that the next begin creates a new dialog.
        sink->progressDialog = nullptr;
    }
    return 1;
}

int32_t JobFinishedCallback(vexa_prog_t *prog, void *user)
{
    if (!prog || !user) return 0;
    return Queue(Sink(user), new ProgThreadEvent(ID_JOB_FINISHED, *prog));
}

int32_t ProductFinishedCallback(vexa_prog_t *prog, void *user)
{
    if (!prog || !user) return 0;
    return Queue(Sink(user), new ProgThreadEvent(ID_PRODUCT_FINISHED, *prog));
}

// Clamps the step to 0..total and rounds down: 999 of 1000 gives 99, so 100 appears only once the
// last step is reached.
int StepPercent(const vexa_prog_t &prog)
{
    if (prog.total <= 0) return -1;
    const int step = std::min(prog.total, std::max(prog.step, 0));
    return std::min(static_cast<int>(step * 100.0 / prog.total), 100);
}

void HandleProgThreadEvent(JobNoticeView &view, const ProgThreadEvent &event)
{
    const vexa_prog_t &prog = event.prog;
    const int kind = event.GetId();
    if (kind == ID_PROG_BEGIN) {
        view.ShowProgress(0, wxString::FromUTF8(prog.msg));
    } else if (kind == ID_PROG_STEP) {
        const int percent = StepPercent(prog);
        // Rounded, not truncated: 0.29 * 100 falls just below 29 in floating point and would read
        // as 28, causing a needless repaint.
        const int shown = static_cast<int>(view.ShownProgress() * 100 + 0.5);
        // Repaints only on a rise; the -1 of a step without a total never passes.
        if (percent > shown) view.ShowProgress(percent, wxString::FromUTF8(prog.msg));
        // Independent of the percentage, since the sink's slot stays taken until the snapshot has
        // been drawn.
        if (event.snapshot) view.ShowOrientationPreview(event.snapshot);
    } else if (kind == ID_PROG_END) {
        view.ShowProgress(0, wxEmptyString);
    } else if (kind == ID_JOB_FINISHED) {
        view.OnJobFinished(prog);
    } else if (kind == ID_PRODUCT_FINISHED) {
        view.OnProductFinished(prog);
    }
}
