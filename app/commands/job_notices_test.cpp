// Job notices from engine threads to a console event loop: every handler
// runs on the main thread, the status view repaints only when the shown
// percentage rises, and orientation snapshots go out by hundredths of the
// photos, one at a time.
#include "commands/job_notices.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include "core/testing/store_fixture.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the window would do, recorded; fails on any call off the main thread.
struct RecordingView : JobNoticeView {
    // Taken when the fixture is built, which happens on the thread that runs the test.
    std::thread::id mainThread = std::this_thread::get_id();
    // Atomic because a wrong call would come from another thread.
    std::atomic<int> offMain{0};
    double shown = 0;
    std::vector<std::string> log;  // "begin", "step <p>", "end", "finished <type>"
    int repaints = 0;
    std::vector<int> previews;  // oriented counts of the snapshots drawn
    std::vector<vexa_prog_t> finished;
    JobNoticeSink *sink = nullptr;

    // Counts instead of failing on the spot; the tests expect 0 at the end.
    void Check()
    {
        if (std::this_thread::get_id() != mainThread) ++offMain;
    }
    void ShowProgress(int percent, const wxString &message) override
    {
        Check();
        ++repaints;
        shown = percent / 100.0;
        // Tells the kinds apart by their arguments: the end has an empty message, the begin has 0
        // percent with a message, and a step is above 0 because only rises are shown.
        log.push_back(message.empty() ? "end" : (percent == 0 ? "begin" : "step " + std::to_string(percent)));
    }
    double ShownProgress() const override { return shown; }
    void ShowOrientationPreview(const std::shared_ptr<const OrientationPreviewSnapshot> &snapshot) override
    {
        Check();
        previews.push_back(snapshot->orientedCount);
        // Frees the pending slot, as a real window does after drawing. Without it only the first
        // snapshot would go out.
        if (sink) sink->PreviewDrawn();
    }
    void OnJobFinished(const vexa_prog_t &prog) override
    {
        Check();
        finished.push_back(prog);
        log.push_back("finished " + std::to_string(prog.type));
    }
    void OnProductFinished(const vexa_prog_t &) override { Check(); }
};

// The window's notice side on a console event loop.
class NoticeWindow : public wxEvtHandler, public JobNoticeSink {
public:
    explicit NoticeWindow(RecordingView &view) : view_(view)
    {
        view_.sink = this;
        // Handles the notices whatever their id; HandleProgThreadEvent sorts them by kind.
        Bind(wxEventTypeTag<ProgThreadEvent>(ProgThreadEventType),
             [this](ProgThreadEvent &event) { HandleProgThreadEvent(view_, event); });
    }
    wxEvtHandler *NoticeTarget() override { return this; }
    wxWindow *ProgressParent() override { return nullptr; }

private:
    RecordingView &view_;
};

// Connects the engine's callbacks to a window without a display. The test thread plays the GUI
// thread and handles notices only while RunUntil pumps them.
class JobNotices : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(init_.IsOk());
        vexa_set_prog_cb(ProgressBeginCallback, ProgressStepCallback, ProgressEndCallback);
        // The cast matters: JobNoticeSink is the second base of NoticeWindow, so its address
        // differs from the window's, and the callbacks cast the void pointer straight back to
        // JobNoticeSink.
        vexa_set_prog_handler(static_cast<JobNoticeSink *>(&window_));
        vexa_set_thread_cb(ctx_.get(), JobFinishedCallback);
        vexa_set_thread_handler(ctx_.get(), static_cast<JobNoticeSink *>(&window_));
    }
    void TearDown() override
    {
        // The engine must let go of the window before the fixture's members are destroyed.
        vexa_set_prog_handler(nullptr);
        vexa_set_prog_cb(nullptr, nullptr, nullptr);
        vexa_set_thread_cb(ctx_.get(), nullptr);
    }

    // The main loop: handles queued notices until `done` or 60 s.
    bool RunUntil(const std::function<bool()> &done)
    {
        const auto start = Clock::now();
        while (!done()) {
            if (Clock::now() - start > std::chrono::seconds(60)) return false;
            // Queued events are handled here, on the test's own thread.
            wxAppConsole::GetInstance()->ProcessPendingEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // One more pass for notices that were queued while the condition was becoming true.
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        return true;
    }

    // Declared first and so destroyed last: wxWidgets outlives the window and its queue. view_
    // likewise has to precede window_, which keeps a reference to it.
    wxInitializer init_;
    varelto::test::Context ctx_;
    RecordingView view_;
    NoticeWindow window_{view_};
};

TEST_F(JobNotices, AnEngineJobReportsThroughTheMainLoop)
{
    // Feature extraction steps once per photo, also over unreadable images.
    varelto::test::ScratchDir dir;
    // The files do not exist, so the job has steps to report but no images to work on.
    for (int i = 0; i < 4; ++i) ctx_.add_photo((dir.file("missing") + std::to_string(i) + ".jpg").c_str());
    ASSERT_EQ(vexa_export(ctx_.get(), dir.file("job.qva").c_str()), 1);
    ASSERT_EQ(vexa_start_thread(ctx_.get(), VEXA_JOB_FEATURES, nullptr, nullptr), 1);
    // Waits for the finished notice and also for the thread to release the context, which the
    // fixture goes on to use.
    ASSERT_TRUE(RunUntil([&] { return !view_.finished.empty() && !vexa_thread_finish(ctx_.get()); }));

    EXPECT_EQ(view_.offMain.load(), 0);
    // At the least a begin, one step, the end and the finished notice.
    ASSERT_GE(view_.log.size(), 4u);
    EXPECT_EQ(view_.log.front(), "begin");
    // 3 is the job code of feature extraction.
    EXPECT_EQ(view_.log.back(), "finished 3");
    EXPECT_EQ(view_.log[view_.log.size() - 2], "end");
    EXPECT_NE(std::find(view_.log.begin(), view_.log.end(), "step 100"), view_.log.end());
    EXPECT_EQ(view_.finished.back().cancel, 0);
}

// Reports from a plain thread, with no engine job running. The notices are queued all the same
// because the caller is not the main thread.
TEST_F(JobNotices, ThousandStepsRepaintOnlyWhenThePercentageRises)
{
    std::thread reporter([&] {
        vexa_begin_prog(ctx_.get(), 1000, "Matching");
        for (int i = 0; i < 1000; ++i) vexa_step_prog(ctx_.get(), "Matching");
        vexa_end_prog(ctx_.get());
    });
    ASSERT_TRUE(RunUntil([&] { return !view_.log.empty() && view_.log.back() == "end"; }));
    reporter.join();
    EXPECT_EQ(view_.offMain.load(), 0);
    // The begin paints once and the percentage can rise at most 100 times, from 1 to 100.
    EXPECT_LE(view_.repaints - 1, 101);  // the end's repaint aside
    EXPECT_EQ(view_.log[view_.log.size() - 2], "step 100");
}

// Calls the handler directly, without the queue. Totals of 0 and -3 both give -1 percent, which is
// below the shown 42, yet the snapshot must be drawn each time.
TEST_F(JobNotices, StepWithoutTotalChangesNothingButDrawsItsSnapshot)
{
    view_.shown = 0.42;
    auto snapshot = std::make_shared<OrientationPreviewSnapshot>();
    snapshot->orientedCount = 7;
    for (int total : {0, -3}) {
        vexa_prog_t prog{};
        prog.total = total;
        prog.step = 5;
        HandleProgThreadEvent(view_, ProgThreadEvent(ID_PROG_STEP, prog, snapshot));
    }
    EXPECT_EQ(view_.repaints, 0);
    EXPECT_DOUBLE_EQ(view_.shown, 0.42);
    EXPECT_EQ(view_.previews, (std::vector<int>{7, 7}));
}

TEST_F(JobNotices, StepPercentages)
{
    // Covers totals that are not positive, steps outside 0..total, and rounding down: 1 of 3 gives
    // 33 and 999 of 1000 gives 99.
    struct Case {
        int total, step, percent;
    } cases[] = {{0, 5, -1}, {-1, 0, -1}, {3, 1, 33}, {3, 3, 100}, {3, 9, 100}, {3, -2, 0}, {1000, 999, 99}};
    for (const Case &c : cases) {
        vexa_prog_t prog{};
        prog.total = c.total;
        prog.step = c.step;
        EXPECT_EQ(StepPercent(prog), c.percent) << c.total << " " << c.step;
    }
}

// A clone must keep its dynamic type and the record, while the snapshot is the same object and not
// a second copy.
TEST_F(JobNotices, ClonedNoticeKeepsRecordAndSharesSnapshot)
{
    vexa_prog_t prog{};
    prog.type = 4;
    prog.total = 10;
    prog.step = 3;
    prog.cancel = 1;
    std::snprintf(prog.msg, sizeof prog.msg, "Orientation");
    auto snapshot = std::make_shared<OrientationPreviewSnapshot>();
    ProgThreadEvent event(ID_PROG_STEP, prog, snapshot);
    std::unique_ptr<wxEvent> copy(event.Clone());
    auto *clone = dynamic_cast<ProgThreadEvent *>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetId(), ID_PROG_STEP);
    EXPECT_EQ(clone->prog.type, 4);
    EXPECT_EQ(clone->prog.step, 3);
    EXPECT_EQ(clone->prog.cancel, 1);
    EXPECT_STREQ(clone->prog.msg, "Orientation");
    EXPECT_EQ(clone->snapshot, snapshot);
}

// 250 photos: buckets of 3 oriented photos.
TEST_F(JobNotices, PreviewTurnsByHundredthsAndOneAtATime)
{
    JobNoticeSink &sink = window_;
    sink.ResetPreview();
    std::vector<int> sent;
    for (int oriented = 0; oriented <= 10; ++oriented)
        if (sink.TakePreviewTurn(250, oriented)) {
            sent.push_back(oriented);
            sink.PreviewDrawn();
        }
    // Buckets 0, 1, 2 and 3 begin at these counts; 10 is still in bucket 3.
    EXPECT_EQ(sent, (std::vector<int>{1, 3, 6, 9}));

    // Not drawn yet: a step into the next bucket sends nothing; the next one
    // after drawing does.
    EXPECT_TRUE(sink.TakePreviewTurn(250, 12));
    // 15 enters bucket 5 but the snapshot for 12 is still pending. The bucket is not used up by
    // the refusal, so 16 can send it.
    EXPECT_FALSE(sink.TakePreviewTurn(250, 15));
    sink.PreviewDrawn();
    EXPECT_TRUE(sink.TakePreviewTurn(250, 16));
    EXPECT_FALSE(sink.TakePreviewTurn(250, 19));
    sink.PreviewDrawn();

    // A new orientation without a reset starts over from the lower bucket.
    EXPECT_FALSE(sink.TakePreviewTurn(250, 0));
    // The call with 0 lowered the mark from bucket 5 to 0, and 1 is still in bucket 0. Only 3, in
    // bucket 1, gets a turn.
    EXPECT_FALSE(sink.TakePreviewTurn(250, 1));
    EXPECT_TRUE(sink.TakePreviewTurn(250, 3));
    sink.PreviewDrawn();
    // No photos, no turn, whatever the oriented count says.
    EXPECT_FALSE(sink.TakePreviewTurn(0, 5));
}

// Plays an orientation by hand: a thread marks one photo after another as oriented and reports a
// step each time, while the main loop draws the snapshots.
TEST_F(JobNotices, OrientationStepsCarrySnapshotsOfTheOrientedBlock)
{
    for (int i = 0; i < 250; ++i) ctx_.add_photo();
    for (int i = 0; i < 3; ++i) ctx_.add_point({1});
    ctx_->wpt[1].coord = 1;
    ctx_->wpt[1].x = 5;
    // The step callback considers snapshots only for record types 2 and 4.
    ctx_->prog.type = 2;
    window_.ResetPreview();
    std::atomic<bool> done{false};
    std::thread job([&] {
        vexa_begin_prog(ctx_.get(), 250, "Orientation");
        for (int i = 0; i < 250; ++i) {
            ctx_->pht[i].scale = 1;
            ctx_->norient = i + 1;
            vexa_step_prog(ctx_.get(), "Orientation");
            // Leaves the main loop time to draw between steps, so that more than one snapshot can
            // go out.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        vexa_end_prog(ctx_.get());
        done = true;
    });
    // Both conditions are needed: the thread has finished reporting, and its end notice has been
    // handled.
    ASSERT_TRUE(RunUntil([&] { return done && !view_.log.empty() && view_.log.back() == "end"; }));
    job.join();
    EXPECT_EQ(view_.offMain.load(), 0);
    ASSERT_FALSE(view_.previews.empty());
    // The first oriented photo is in bucket 0, above the -1 set by the reset, so it is sent at
    // once.
    EXPECT_EQ(view_.previews.front(), 1);
    // Buckets may be skipped while a snapshot waits to be drawn, so the test asks for rising
    // buckets and not for a fixed list.
    for (size_t i = 1; i < view_.previews.size(); ++i)
        EXPECT_GT(view_.previews[i] / 3, view_.previews[i - 1] / 3) << "two snapshots in one bucket";
    // Every snapshot sent has been drawn by the time the end is handled.
    EXPECT_FALSE(window_.previewPending.load());
}

// Of three photos only the one with scale 1 is taken, and of two points only the one with coord
// set.
TEST_F(JobNotices, SnapshotCopiesOrientedCamerasAndComputedPoints)
{
    for (int i = 0; i < 3; ++i) ctx_.add_photo();
    ctx_->pht[1].scale = 1;
    ctx_->pht[1].ori.xs = 12;
    ctx_->pht[1].ori.rms = 0.5;
    // Neither 0 nor -1 counts as oriented.
    ctx_->pht[2].scale = -1;
    for (int i = 0; i < 2; ++i) ctx_.add_point({1});
    ctx_->wpt[1].coord = 1;
    ctx_->wpt[1].z = 3;
    ctx_->wpt[1].green = 200;
    ctx_->norient = 1;
    const auto snap = TakeOrientationSnapshot(ctx_.get());
    EXPECT_EQ(snap->orientedCount, 1);
    ASSERT_EQ(snap->cameras.size(), 1u);
    // The index in the photo array, not the position among the cameras.
    EXPECT_EQ(snap->cameras[0].photo, 1);
    EXPECT_EQ(snap->cameras[0].xs, 12);
    EXPECT_EQ(snap->cameras[0].rms, 0.5);
    ASSERT_EQ(snap->points.size(), 1u);
    EXPECT_EQ(snap->points[0].z, 3);
    EXPECT_EQ(snap->points[0].green, 200);
}

// A missing record or sink gives 0 and queues nothing.
TEST_F(JobNotices, NoticesWithoutReceiverAreNotSent)
{
    vexa_prog_t prog{};
    EXPECT_EQ(JobFinishedCallback(&prog, nullptr), 0);
    EXPECT_EQ(JobFinishedCallback(nullptr, static_cast<JobNoticeSink *>(&window_)), 0);
    EXPECT_EQ(ProductFinishedCallback(nullptr, static_cast<JobNoticeSink *>(&window_)), 0);
    // 1 means queued, not handled: the loop is not run here.
    EXPECT_EQ(ProductFinishedCallback(&prog, static_cast<JobNoticeSink *>(&window_)), 1);
}

}  // namespace
