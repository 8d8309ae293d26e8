// The rollback journal: size, exact round trip, a private file that never
// outlives its process, and the refusals.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "orientation/inloop/in_loop_adjustment.h"
#include "orientation/journal/ba_journal.h"
#include "orientation/testing/bundle_solver_fakes.h"
#include "orientation/testing/recon_fixture.h"
#include "test_support.h"

namespace varelto::orientation {
namespace {

// Runs the journal on small hand-made contexts and on synthetic strip blocks. Where the file
// itself matters, TMPDIR points to a scratch folder of the test, and this count of its entries
// shows whether anything was left behind. The round trip captures the block, overwrites it,
// restores it and compares. The last test forks a child that stops inside the solver, where the
// journal is open, and kills it there.
int entries(const std::string &dir)
{
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(d);
    }
    return n;
}

TEST(BaJournal, TenPointsOfThreeObservations)
{
    varelto::test::Context ctx;
    for (int i = 0; i < 3; ++i)
        ctx.add_photo();
    for (int i = 0; i < 10; ++i)
        ctx.add_point({1, 2, 3});
    varelto::test::ScratchDir tmp;
    varelto::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
    ba_journal_t journal;
    testing::internal::CaptureStderr();
    ASSERT_EQ(ba_journal_save(ctx.get(), &journal), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // Ten point records plus 10 x 3 observations of 24 bytes, which is 720 bytes on top of the
    // records.
    const size_t bytes = 10 * sizeof(wpt_t) + 30 * 24;
    EXPECT_EQ(err, "SFM_BA_JOURNAL bytes=" + std::to_string(bytes) + " storage=temporary_file\n");
    EXPECT_EQ(journal.bytes, bytes);
    // A private file already unlinked: nothing in the folder, nobody else can open it.
    struct stat st {};
    // The file has no name any more, so it is examined through the open stream. Its size is
    // already complete because the save flushes.
    ASSERT_EQ(fstat(fileno(journal.stream), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(uint64_t(st.st_size), bytes);
    EXPECT_EQ(entries(tmp.path().string()), 0);
    // rfind with start position 0 can match at the beginning alone, which makes this a prefix
    // test.
    EXPECT_EQ(journal.path.rfind(tmp.path().string() + "/pba", 0), 0u);
    ba_journal_close(&journal);
    EXPECT_EQ(journal.stream, nullptr);
    EXPECT_TRUE(journal.path.empty());
}

TEST(BaJournal, RoundTripIsBitExact)
{
    geometry::test::StripBlockSpec spec;
    spec.strips = 2, spec.per_strip = 5, spec.points = 400;
    test::ReconBlock b(spec);
    // Gives two points values of their own, so that a restore that mixed up records would show.
    b.ctx->wpt[3].coord = 0;
    b.ctx->wpt[4].red = 200;
    const test::BlockState before = test::capture(b.ctx.get());
    ba_journal_t journal;
    // Declared after the journal and so destroyed before it, which closes the stream also when an
    // assertion ends the test early.
    JournalCloser closer(journal);
    testing::internal::CaptureStderr();
    ASSERT_EQ(ba_journal_save(b.ctx.get(), &journal), 1);
    testing::internal::GetCapturedStderr();
    for (int i = 0; i < b.ctx->nwpt; ++i) {
        wpt_t &w = b.ctx->wpt[i];
        w.x += 1, w.y -= 2, w.z *= 3, w.m = w.mx = w.my = w.mz = 0.5, w.vx = w.vy = w.vz = -1;
        // Negation changes coord whatever it was, for point 3 from 0 to 1.
        w.coord = !w.coord, w.type = 1, w.code = 99, w.red = w.green = w.blue = 7;
        for (int k = 0; k < w.nxpt; ++k)
            w.xpt[k].u1 = 4.0, w.xpt[k].v1 = -4.0, w.xpt[k].sfm_state = 3;
    }
    ASSERT_EQ(ba_journal_restore(b.ctx.get(), &journal), 1);
    test::expect_same_state(before, test::capture(b.ctx.get()));
    // A journal is read any number of times.
    b.ctx->wpt[0].x = 1e9;
    // Works a second time because each restore rewinds the stream first.
    ASSERT_EQ(ba_journal_restore(b.ctx.get(), &journal), 1);
    test::expect_same_state(before, test::capture(b.ctx.get()));

    // Points added or observation storage moved since the save: refused,
    // nothing put back from a record that no longer matches.
    vexa_remove_xpt2wpt(&b.ctx->wpt[0], b.ctx->wpt[0].xpt[0].iphoto);
    EXPECT_EQ(ba_journal_restore(b.ctx.get(), &journal), 0);
    wpt_t extra{};
    // Now the point count differs from the saved one, and the restore refuses before reading.
    vexa_insert_wpt(b.ctx.get(), &extra);
    EXPECT_EQ(ba_journal_restore(b.ctx.get(), &journal), 0);
}

TEST(BaJournal, RefusalsLeaveNoFileAndAnEmptyRecord)
{
    varelto::test::Context ctx;
    ctx.add_photo();
    ctx.add_point({1});
    varelto::test::ScratchDir tmp;
    {
        // The folder does not exist, so the query for free space fails and no file is created.
        varelto::test::ScopedEnv env("TMPDIR", tmp.file("missing").c_str());
        ba_journal_t journal;
        EXPECT_EQ(ba_journal_save(ctx.get(), &journal), 0);
        EXPECT_EQ(journal.stream, nullptr);
        EXPECT_TRUE(journal.path.empty());
    }
    {
        varelto::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
        // The cancel is polled at the first point, after the file has been created, so this
        // refusal also covers the cleanup.
        ctx->prog.cancel = 1;
        ba_journal_t journal;
        EXPECT_EQ(ba_journal_save(ctx.get(), &journal), 0);
        ctx->prog.cancel = 0;
        EXPECT_EQ(journal.stream, nullptr);
        EXPECT_EQ(entries(tmp.path().string()), 0);
        // The failed save left a point count of 0, while the context has one point.
        EXPECT_EQ(ba_journal_restore(ctx.get(), &journal), 0);
    }
}

// A process killed in the middle of an adjustment leaves no journal behind.
TEST(BaJournal, KilledAdjustmentLeavesNoFile)
{
    varelto::test::ScratchDir tmp;
    // The child sends one byte through this pipe once it is inside the solver, so the kill cannot
    // come too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        setenv("TMPDIR", tmp.path().c_str(), 1);
        geometry::test::StripBlockSpec spec;
        spec.strips = 2, spec.per_strip = 5, spec.points = 200;
        test::ReconBlock b(spec);
        test::ScriptedSolvers solvers;
        solvers.otherwise.effect = [&](const test::SolverCall &) {
            const char byte = 1;
            if (write(ready[1], &byte, 1) != 1)
                _exit(3);
            // pause returns after a handled signal, hence the loop.
            for (;;)
                pause();
        };
        freopen("/dev/null", "w", stderr);
        strip_netadjust(b.ctx.get(), &b.rec, nullptr, 0);
        // Reached if the adjustment returns instead of blocking. _exit skips the destructors, so
        // the child does not clean up the scratch folder it shares with the parent.
        _exit(2);
    }
    // With the parent's write end closed, the read below returns 0 if the child dies early;
    // otherwise it would wait forever.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child did not reach the solver";
    close(ready[0]);
    // SIGKILL cannot be caught, so no cleanup code runs in the child.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells death by the signal from an exit with code 2 or 3.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(entries(tmp.path().string()), 0);
}

}  // namespace
}  // namespace varelto::orientation
