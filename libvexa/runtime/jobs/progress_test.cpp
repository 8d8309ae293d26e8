/*
 * Drives the progress calls on a context and compares what the begin, step and end callbacks saw
 * with the record left behind. The fixture sets up a fresh context, points g_seen at its own Seen
 * and installs the callbacks. Each of these goes through record(), which counts the call and
 * copies the progress record back with vexa_get_prog. The cancel test instead starts a real thread
 * and puts its handle into the context, because a cancel is ignored while no job runs. The
 * callback registry and g_seen outlive a test, so TearDown resets both.
 */
#include "vexa/records.h"

#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the callbacks saw; the registry is process-wide, so each test installs
// its callbacks and the fixture removes them again.
struct Seen {
    std::atomic<int> begins{0};
    std::atomic<int> steps{0};
    std::atomic<int> ends{0};
    // A callback raises this on entry and lowers it on exit; one that finds it already above zero
    // adds to overlaps.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> thread_num{-1};
    std::atomic<void *> handler{nullptr};
    // Not atomic: callbacks write it one at a time under the notification lock, and the tests read
    // it once the calls have returned.
    vexa_prog_t last{};
};
Seen *g_seen = nullptr;

void record(vexa_t *ctx, void *handler, std::atomic<int> &counter)
{
    g_seen->handler = handler;
    if (g_seen->inside.fetch_add(1) != 0) ++g_seen->overlaps;
    ++counter;
    g_seen->thread_num = omp_get_thread_num();
    // The record lock is already released when a callback runs, so the callback can take it again
    // here.
    vexa_get_prog(ctx, &g_seen->last);
    g_seen->inside.fetch_sub(1);
}
int32_t on_begin(vexa_t *ctx, void *h) { record(ctx, h, g_seen->begins); return 1; }
int32_t on_step(vexa_t *ctx, void *h) { record(ctx, h, g_seen->steps); return 1; }
int32_t on_end(vexa_t *ctx, void *h) { record(ctx, h, g_seen->ends); return 1; }
int32_t throwing(vexa_t *, void *) { throw std::runtime_error("window is gone"); }

class Progress : public testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
        vexa_init(ctx_);
        g_seen = &seen_;
        vexa_set_prog_cb(on_begin, on_step, on_end);
    }
    void TearDown() override
    {
        // The callbacks go before g_seen is cleared, because record() uses that pointer without a
        // check.
        vexa_set_prog_cb(nullptr, nullptr, nullptr);
        vexa_set_prog_handler(nullptr);
        g_seen = nullptr;
        vexa_final(ctx_);
        std::free(ctx_);
    }
    vexa_prog_t snapshot()
    {
        vexa_prog_t p{};
        vexa_get_prog(ctx_, &p);
        return p;
    }

    vexa_t *ctx_ = nullptr;
    Seen seen_;
};

TEST_F(Progress, APhaseReportsBeginStepsAndEnd)
{
    int window = 0;
    vexa_set_prog_handler(&window);
    vexa_begin_prog(ctx_, 10, "Extracting features...");
    EXPECT_EQ(seen_.begins, 1);
    EXPECT_EQ(seen_.handler, &window);
    EXPECT_EQ(seen_.last.total, 10);
    vexa_step_prog(ctx_, nullptr);
    EXPECT_STREQ(seen_.last.msg, "Extracting features...") << "a null message keeps the old one";
    vexa_step_prog(ctx_, "photo 2");
    EXPECT_STREQ(seen_.last.msg, "photo 2");
    vexa_update_prog(ctx_, 7, nullptr);
    EXPECT_EQ(seen_.last.step, 7);
    vexa_update_prog(ctx_, 3, nullptr);
    EXPECT_EQ(snapshot().step, 3) << "update may move the count back";
    // Two steps and two updates: an update reports through the step callback too.
    EXPECT_EQ(seen_.steps, 4);

    vexa_end_prog(ctx_);
    EXPECT_EQ(seen_.ends, 1);
    EXPECT_EQ(seen_.last.total, 10) << "the end callback still sees the phase";
    EXPECT_EQ(seen_.last.step, 3);
    EXPECT_STREQ(seen_.last.msg, "photo 2");
    const vexa_prog_t after = snapshot();
    EXPECT_EQ(after.total, 0);
    EXPECT_EQ(after.step, 0);
    EXPECT_STREQ(after.msg, "");
}

TEST_F(Progress, NoPhaseWithoutAPositiveTotal)
{
    // A marker value that shows refused calls leave the rest of the record alone.
    ctx_->prog.type = 4;
    for (int total : {0, -3}) {
        vexa_begin_prog(ctx_, total, "nothing");
        vexa_step_prog(ctx_, "x");
        vexa_update_prog(ctx_, 5, "y");
        vexa_end_prog(ctx_);
    }
    EXPECT_EQ(seen_.begins + seen_.steps + seen_.ends, 0);
    const vexa_prog_t p = snapshot();
    EXPECT_EQ(p.total, 0);
    EXPECT_EQ(p.step, 0);
    EXPECT_STREQ(p.msg, "");
    EXPECT_EQ(p.type, 4);
    EXPECT_EQ(p.cancel, 0);
}

TEST_F(Progress, OnlyTheFirstThreadOfATeamNotifies)
{
    // Keeps the runtime from choosing a smaller team by itself; it may still grant fewer threads,
    // hence the skip below.
    omp_set_dynamic(0);
    vexa_begin_prog(ctx_, 100, "Matching...");
    std::atomic<int> team{0};
#pragma omp parallel num_threads(4)
    {
#pragma omp single
        team = omp_get_num_threads();
        vexa_step_prog(ctx_, nullptr);
    }
    if (team != 4) GTEST_SKIP() << "no team of four threads here";
    EXPECT_EQ(snapshot().step, 4);
    // All four threads raise the step, but notify() returns early on threads 1 to 3.
    EXPECT_EQ(seen_.steps, 1);
    EXPECT_EQ(seen_.thread_num, 0);
    vexa_end_prog(ctx_);
}

TEST_F(Progress, AThrowingCallbackIsReportedOnceAndSwallowed)
{
    vexa_set_prog_cb(throwing, on_step, on_end);
    testing::internal::CaptureStderr();
    vexa_begin_prog(ctx_, 5, "Dense...");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "SFM_PROGRESS_WARNING reason=notification_exception\n");
    // The total is stored before the callback is called, so the exception cannot undo it.
    EXPECT_EQ(snapshot().total, 5) << "the phase is active";
    vexa_step_prog(ctx_, nullptr);
    EXPECT_EQ(seen_.steps, 1);
    EXPECT_EQ(vexa_invoke_progress_callback(throwing, ctx_, nullptr), 0);
}

TEST_F(Progress, CancelTakesEffectOnlyWhileAJobRuns)
{
    // No job holds the context yet, so this cancel is dropped and not kept for a later job.
    vexa_cancel_prog(ctx_);
    EXPECT_EQ(vexa_prog_cancelled(ctx_), 0);

    // A job polls the flag between units until it is asked to stop.
    struct Job {
        vexa_t *ctx;
        std::atomic<bool> started{false};
        int units = 0;
    } job{ctx_};
    auto body = [](void *arg) -> void * {
        auto *j = static_cast<Job *>(arg);
        j->started = true;
        while (!vexa_prog_cancelled(j->ctx)) {
            ++j->units;
            std::this_thread::yield();
        }
        return nullptr;
    };
    thread_t *t = nullptr;
    ASSERT_EQ(thread_create(&t, nullptr, body, &job), 0);
    // Must come before the cancel, which counts only for a busy context; if it were dropped, the
    // job would poll on and the join would not return.
    ctx_->thread = t;
    while (!job.started) std::this_thread::yield();
    vexa_cancel_prog(ctx_);
    ASSERT_EQ(thread_join(t, nullptr), 0);
    ctx_->thread = nullptr;
    EXPECT_EQ(vexa_prog_cancelled(ctx_), 1) << "the flag stays set after the job";
    EXPECT_EQ(snapshot().cancel, 1);
}

TEST_F(Progress, CallbacksNeverOverlapAcrossContexts)
{
    // Two contexts have separate record locks, so only the process-wide notification lock can keep
    // their callbacks apart.
    auto *other = static_cast<vexa_t *>(std::calloc(1, sizeof(vexa_t)));
    vexa_init(other);
    vexa_begin_prog(ctx_, 1000, "a");
    vexa_begin_prog(other, 1000, "b");
    // A plain thread outside a parallel region has OpenMP number 0, so both threads notify: 500 +
    // 500 = 1000 steps.
    std::thread ta([&] {
        for (int i = 0; i < 500; ++i) vexa_step_prog(ctx_, nullptr);
    });
    std::thread tb([&] {
        for (int i = 0; i < 500; ++i) vexa_step_prog(other, nullptr);
    });
    ta.join();
    tb.join();
    EXPECT_EQ(seen_.steps, 1000);
    EXPECT_EQ(seen_.overlaps, 0);
    EXPECT_EQ(snapshot().step, 500);
    vexa_final(other);
    std::free(other);
}

TEST_F(Progress, LongMessagesAreCutAtACharacterBoundary)
{
    // The record holds 263 bytes and the terminator. The first two-byte character would fill bytes
    // 263 and 264, so the cut falls back to 262.
    std::string msg(262, 'a');
    msg += "\xC3\xA9\xC3\xA9"; /* two two-byte characters; the first ends at byte 264 */
    vexa_begin_prog(ctx_, 1, msg.c_str());
    const vexa_prog_t p = snapshot();
    EXPECT_EQ(std::strlen(p.msg), 262u);
    EXPECT_EQ(std::string(p.msg), std::string(262, 'a'));
    // Exactly 263 bytes still fit, so nothing is cut.
    const std::string exact(263, 'b');
    vexa_step_prog(ctx_, exact.c_str());
    EXPECT_EQ(std::string(snapshot().msg), exact);
}

}  // namespace
