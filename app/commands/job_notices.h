// Job notices: the engine's progress and job-finished callbacks turn into
// ProgThreadEvent events queued to the main window, which handles them on the
// GUI thread. Engine calls made on the GUI thread without a job thread show a
// modal progress dialog instead. Step notices of an orientation carry, now
// and then, a snapshot of the oriented cameras and points for the 3D view.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/event.h>

#include <vexa.h>

class wxProgressDialog;
class wxWindow;

struct PreviewCamera {
    int photo = 0;  // position in the photo array
    double xs = 0, ys = 0, zs = 0, phi = 0, omega = 0, kapa = 0;
    double rms = 0;
};

struct PreviewPoint {
    double x = 0, y = 0, z = 0;
    uint8_t red = 0, green = 0, blue = 0;
};

// Oriented cameras and points at one moment of an orientation; shared and
// never changed once queued.
struct OrientationPreviewSnapshot {
    int orientedCount = 0;
    std::vector<PreviewCamera> cameras;  // photos whose scale is 1, in photo order
    std::vector<PreviewPoint> points;    // tie points with a computed position
};

// Copies cameras and points out of the context (while the job may change them).
std::shared_ptr<const OrientationPreviewSnapshot> TakeOrientationSnapshot(vexa_t *ctx);

// The event type of the notices and the identifiers of their five kinds.
extern const wxEventType ProgThreadEventType;
extern const int ID_PROG_BEGIN;
extern const int ID_PROG_STEP;
extern const int ID_PROG_END;
extern const int ID_JOB_FINISHED;
extern const int ID_PRODUCT_FINISHED;

// A copy of the progress record (its lock left zeroed).
vexa_prog_t CopyProgRecord(const vexa_prog_t &prog);

class ProgThreadEvent : public wxThreadEvent {
public:
    ProgThreadEvent(int kind, const vexa_prog_t &record,
                    std::shared_ptr<const OrientationPreviewSnapshot> preview = nullptr);
    ProgThreadEvent(const ProgThreadEvent &other);
    ~ProgThreadEvent() override;
    wxEvent *Clone() const override;

    vexa_prog_t prog;
    std::shared_ptr<const OrientationPreviewSnapshot> snapshot;
};

// What the callbacks need of the window they report to (the user pointer
// given to the engine is a JobNoticeSink*).
class JobNoticeSink {
public:
    virtual ~JobNoticeSink() = default;
    // Where notices are queued.
    virtual wxEvtHandler *NoticeTarget() = 0;
    // Parent of the synchronous progress dialog.
    virtual wxWindow *ProgressParent() = 0;

    // Forgets the preview of an earlier orientation (before a job that orients).
    void ResetPreview();
    // Called by the step callback of an orientation on the job thread: true
    // when a snapshot goes out now (it then counts as pending until the
    // window has drawn it and calls PreviewDrawn).
    bool TakePreviewTurn(int photoCount, int orientedCount);
    void PreviewDrawn() { previewPending.store(false); }

    std::atomic<bool> previewPending{false};
    std::atomic<int> previewBucket{-1};  // -1: none
    // Exists only between the begin and end of a synchronous engine call.
    wxProgressDialog *progressDialog = nullptr;
};

// The engine's callbacks (user pointer: a JobNoticeSink).
int32_t ProgressBeginCallback(vexa_t *ctx, void *user);
int32_t ProgressStepCallback(vexa_t *ctx, void *user);
int32_t ProgressEndCallback(vexa_t *ctx, void *user);
int32_t JobFinishedCallback(vexa_prog_t *prog, void *user);
int32_t ProductFinishedCallback(vexa_prog_t *prog, void *user);

// What the window does with notices, on the GUI thread.
class JobNoticeView {
public:
    virtual ~JobNoticeView() = default;
    virtual void ShowProgress(int percent, const wxString &message) = 0;
    // The shown fraction, 0..1.
    virtual double ShownProgress() const = 0;
    virtual void ShowOrientationPreview(const std::shared_ptr<const OrientationPreviewSnapshot> &snapshot) = 0;
    virtual void OnJobFinished(const vexa_prog_t &prog) = 0;
    virtual void OnProductFinished(const vexa_prog_t &prog) = 0;
};

// The percentage a step notice stands for, or -1 when its total is not above 0.
int StepPercent(const vexa_prog_t &prog);
// Dispatches a notice by its kind.
void HandleProgThreadEvent(JobNoticeView &view, const ProgThreadEvent &event);
