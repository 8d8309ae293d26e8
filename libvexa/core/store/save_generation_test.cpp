// Saves as generations: a save interrupted between its units is found on the
// next open and the project reconciled with what is stored.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/light_key_derivation.h"
#include "core/testing/project_fixture.h"
#include "core/testing/project_test_util.h"
#include "core/testing/save_check.h"
#include "save_generation.h"
#include "sqlite_db.h"
#include "vexa.h"

namespace {

namespace fs = std::filesystem;
using varelto::SqliteDb;
using varelto::test::Context;
using varelto::test::make_matches;
using varelto::test::open_and_check;
using varelto::test::Opened;
using varelto::test::pending_mark;
using varelto::test::query_int;
using varelto::test::run_as_reader;
using varelto::test::ScratchDir;

constexpr int kPhotos = 2, kPoints = 50;

// Two versions of a small project that a save can leave side by side.
// Version A: 300 features a photo, the pair unmatched, tie points on
// features 250 .. 299. Version B: 200 features a photo, 100 matches, tie
// points on features 0 .. 49.
struct Version {
    int features, matches, first_feature;
};
constexpr Version kA{300, 0, 250}, kB{200, 100, 0};

void set_version(vexa_t *ctx, const Version &v)
{
    for (int id = 1; id <= kPhotos; ++id) {
        pht_t *p = vexa_get_pht(ctx, id);
        p->nf = 0;
        ASSERT_EQ(vexa_reserve_fpt(ctx, id, v.features), 1);
        for (int i = 0; i < v.features; ++i) {
            fpt_t f{};
            f.id = i;
            f.u = v.features;
            ASSERT_EQ(vexa_insert_fpt(ctx, id, &f), 1);
        }
    }
    ctx->pair[0].nfeat = v.matches;
    for (int k = 0; k < ctx->nwpt; ++k)
        for (int j = 0; j < ctx->wpt[k].nxpt; ++j) ctx->wpt[k].xpt[j].id = v.first_feature + k;
}

// A context holding version `v` of the project at `path` (written when the
// file does not exist yet).
void make_context(Context &c, const std::string &path, const Version &v, int edition = 2)
{
    if (fs::exists(path)) {
        ASSERT_GT(vexa_import(c.get(), path.c_str(), 0), 0);
        ASSERT_EQ(vexa_import_wpt(c.get()), 1);
    } else {
        c->edition = edition;
        for (int i = 0; i < kPhotos; ++i) c.add_photo(("/img/p" + std::to_string(i + 1) + ".jpg").c_str());
        c.add_pair(1, 2);
        for (int k = 0; k < kPoints; ++k) c.add_point({1, 2});
        ASSERT_EQ(vexa_export(c.get(), path.c_str()), 1);
    }
    set_version(c.get(), v);
}

// True when every feature-matched observation names a feature of the
// version its photo's stored features are: A's tie points lie on features
// 250 .. 299, B's on 0 .. 49.
bool of_one_save(const Opened &o)
{
    for (const auto &[photo, feature] : o.observed) {
        const auto it = o.stored.find(photo);
        const Version *v = it == o.stored.end()            ? nullptr
                           : it->second == kA.features ? &kA
                           : it->second == kB.features ? &kB
                                                       : nullptr;
        if (!v || feature < v->first_feature || feature >= v->first_feature + kPoints) return false;
    }
    return true;
}

// True when every unit the open read is one save's: each photo's stored
// features are A's or B's, and the tie-point observations all name features
// of one version (a track file is written whole by one save).
bool units_of_saves(const Opened &o)
{
    for (const auto &[photo, n] : o.stored)
        if (n != kA.features && n != kB.features) return false;
    int of_a = 0, of_b = 0;
    for (const auto &[photo, feature] : o.observed) {
        of_a += feature >= kA.first_feature && feature < kA.first_feature + kPoints;
        of_b += feature >= kB.first_feature && feature < kB.first_feature + kPoints;
    }
    const int n = static_cast<int>(o.observed.size());
    return of_a == n || of_b == n;
}

// The steps of a save, in order; a save stopped after `steps` of them is
// left unfinished. `bracketed` false: the writers are called one by one
// with no vexa_begin_save around them, as any library caller may.
constexpr int kSteps = 4;
bool save(vexa_t *ctx, int steps = kSteps, bool bracketed = true)
{
    if (bracketed && !vexa_begin_save(ctx)) return false;
    bool ok = vexa_export(ctx, ctx->path) == 1;
    if (ok && steps >= 2) {
        ok = vexa_begin_export_fpt(ctx) == 1;
        for (int id = 1; id <= kPhotos && ok; ++id) ok = vexa_export_fpt(ctx, id) == 1;
        vexa_end_export_fpt(ctx);
    }
    if (ok && steps >= 3) {
        const auto m = make_matches(ctx->pair[0].nfeat);
        ok = vexa_begin_export_match(ctx) == 1 &&
             vexa_export_match(ctx, ctx->pair[0].left, ctx->pair[0].right, ctx->pair[0].nfeat, m.data()) == 1;
        vexa_end_export_match(ctx);
    }
    if (ok && steps >= 4) ok = vexa_export_wpt(ctx) == 1;
    const bool done = ok && steps >= kSteps;
    if (!bracketed) return done;
    const int ended = vexa_end_save(ctx, done);
    return done && ended == 1;
}

}  // namespace

TEST(SaveGeneration, SaveStoppedBetweenUnitsIsReconciledOnOpen)
{
    struct Case {
        const Version &done, &next;
        int steps;                  // of the next save, which stops there
        const char *reconciled;     // part of the line
    };
    const Case cases[] = {
        // New tables beside old features and matches: counts from the files;
        // the tables count matches that were never stored.
        {kA, kB, 1, "photo feature counts: 2, pair match counts: 1 (pairs now unmatched: 1), tie-point observations "
                    "of removed features: 0"},
        // Fewer features stored, the old track still names the removed ones.
        {kA, kB, 2,
         "tie-point observations of removed features: 100 (of them naming features the interrupted save stored "
         "anew: 0; tie points left without any: 50); the track file is an earlier save's"},
        // More features stored: the old track's feature ids are stored again,
        // but name the new save's features.
        {kB, kA, 2,
         "tie-point observations of removed features: 100 (of them naming features the interrupted save stored "
         "anew: 100; tie points left without any: 50)"},
        {kA, kB, 3, "photo feature counts: 0, pair match counts: 0 (pairs now unmatched: 0), tie-point observations "
                    "of removed features: 100"},
        // Tables that count no matches beside stored ones.
        {kB, kA, 1, "photo feature counts: 2, pair match counts: 1 (pairs now unmatched: 0)"},
    };
    for (const Case &k : cases) {
        ScratchDir dir;
        const std::string path = dir.file("site.qva");
        {
            Context c;
            make_context(c, path, k.done);
            ASSERT_TRUE(save(c.get()));
        }
        Opened clean = open_and_check(path);
        ASSERT_TRUE(clean.consistent) << clean.why << clean.err;
        EXPECT_FALSE(clean.reconciled) << clean.err;
        {
            Context c;
            make_context(c, path, k.next);
            ASSERT_FALSE(save(c.get(), k.steps));
        }
        EXPECT_NE(pending_mark(path), 0);
        Opened o = open_and_check(path);
        EXPECT_TRUE(o.consistent) << "steps " << k.steps << ": " << o.why << o.err;
        EXPECT_TRUE(of_one_save(o)) << "steps " << k.steps << ": " << o.err;
        EXPECT_TRUE(o.reconciled) << o.err;
        EXPECT_NE(o.err.find(k.reconciled), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        // Reconciled once and stored: the next open finds nothing to do.
        EXPECT_EQ(pending_mark(path), 0);
        Opened again = open_and_check(path);
        EXPECT_TRUE(again.consistent) << again.why;
        EXPECT_FALSE(again.reconciled) << again.err;
    }
}

// A reader without write permission reconciles the counts it reads and
// leaves the files as they are (the track file keeps its observations until
// a writer opens the project); the next writer's open stores the
// reconciliation.
TEST(SaveGeneration, ReaderWithoutWritePermissionReconcilesInMemory)
{
    ScratchDir dir;
    const std::string path = dir.file("site.qva");
    {
        Context c;
        make_context(c, path, kA);
        ASSERT_TRUE(save(c.get()));
        Context d;
        make_context(d, path, kB);
        ASSERT_FALSE(save(d.get(), 2));
    }
    const auto before = varelto::test::folder_bytes(dir.path().string());
    varelto::test::set_project_modes(dir.path(), true);
    std::string err;
    const int result = run_as_reader(
        [&] {
            const Opened o = open_and_check(path);
            std::fputs(o.err.c_str(), stderr);
            return o.counts && o.reconciled ? 0 : 1;
        },
        err);
    EXPECT_EQ(result, 0) << err;
    EXPECT_NE(err.find("tie-point observations of removed features: 100"), std::string::npos) << err;
    EXPECT_NE(err.find("not stored, the next open reconciles again"), std::string::npos) << err;
    EXPECT_EQ(varelto::test::folder_bytes(dir.path().string()), before);

    varelto::test::set_project_modes(dir.path(), false);
    Opened o = open_and_check(path);
    EXPECT_TRUE(o.consistent) << o.why;
    EXPECT_TRUE(o.reconciled) << o.err;
    EXPECT_EQ(pending_mark(path), 0);
}

TEST(SaveGeneration, UnitsCarryTheirSaveAndTheProjectRecordsItLast)
{
    ScratchDir dir;
    const std::string path = dir.file("site.qva");
    Context c;
    make_context(c, path, kA);
    ASSERT_TRUE(save(c.get()));
    ASSERT_TRUE(save(c.get()));
    // The project's first writing was a save of its own: generation 1.
    SqliteDb db;
    ASSERT_TRUE(varelto::open_project_db(db, path.c_str(), false));
    EXPECT_EQ(query_int(db.get(), "select gen from savegen;"), 3);
    EXPECT_EQ(query_int(db.get(), "select pending from savegen;"), 0);
    for (const std::string &unit : {std::string("feat/1.qvb"), std::string("mat/1_2.qvb"), std::string("track.qvb")}) {
        char folder[VEXA_DAT_PATH_MAX];
        vexa_get_dat_path(c.get(), VEXA_DAT_FEAT, folder);
        const fs::path file = fs::path(folder).parent_path().parent_path() / unit;
        SqliteDb u;
        ASSERT_TRUE(varelto::open_data_file(u, c.get(), file.c_str(), false)) << file;
        EXPECT_EQ(query_int(u.get(), "select gen from savegen;"), 3) << unit;
    }
    // A writer called outside a save is a save of its own: its unit
    // carries the next generation, which the project records.
    ASSERT_EQ(vexa_export_wpt(c.get()), 1);
    EXPECT_EQ(query_int(db.get(), "select gen from savegen;"), 4);
    ASSERT_EQ(vexa_export_photo(c.get()), 1);
    EXPECT_EQ(query_int(db.get(), "select gen from savegen;"), 5);
    ASSERT_EQ(vexa_begin_export_match(c.get()), 1);
    const auto m = make_matches(3);
    ASSERT_EQ(vexa_export_match(c.get(), 1, 2, 3, m.data()), 1);
    vexa_end_export_match(c.get());
    EXPECT_EQ(query_int(db.get(), "select pending from savegen;"), 0);
    char track[VEXA_DAT_PATH_MAX];
    vexa_get_dat_path(c.get(), VEXA_DAT_TRACK, track);
    SqliteDb t;
    ASSERT_TRUE(varelto::open_data_file(t, c.get(), track, false));
    EXPECT_EQ(query_int(t.get(), "select gen from savegen;"), 4);
    EXPECT_EQ(vexa_end_save(c.get(), 1), 0);  // none open
}

// The saves that jobs and stages open: marked by their first unit, joined
// by saves begun inside them, recorded by the outermost end only when every
// unit was written.
TEST(SaveGeneration, StageSavesJoinAndRecordOnlyWhatTheyWrote)
{
    ScratchDir dir;
    const std::string path = dir.file("site.qva");
    Context c;
    make_context(c, path, kA);
    ASSERT_TRUE(save(c.get()));
    const std::string project = dir.path().string();
    auto generation = [&] {
        SqliteDb db;
        return varelto::open_project_db(db, path.c_str(), false) ? query_int(db.get(), "select gen from savegen;")
                                                                   : -1;
    };

    // A save that writes nothing changes no byte.
    const auto before = varelto::test::folder_bytes(project);
    { varelto::SaveScope idle(c.get()); }
    EXPECT_EQ(varelto::test::folder_bytes(project), before);

    // The first data unit marks the project before it is written; a save
    // begun inside joins and its end records nothing.
    {
        varelto::SaveScope outer(c.get());
        ASSERT_EQ(vexa_export_wpt(c.get()), 1);
        EXPECT_EQ(pending_mark(path), 3);
        ASSERT_EQ(vexa_begin_save(c.get()), 1);
        ASSERT_EQ(vexa_export_fpt(c.get(), 1), 1);
        ASSERT_EQ(vexa_end_save(c.get(), 1), 1);
        EXPECT_EQ(pending_mark(path), 3);
        EXPECT_EQ(generation(), 2);
    }
    EXPECT_EQ(pending_mark(path), 0);
    EXPECT_EQ(generation(), 3);

    // A unit that is refused (a count its features do not fill) keeps the
    // mark: the save says so and the next open reconciles.
    ASSERT_EQ(vexa_begin_save(c.get()), 1);
    ASSERT_EQ(vexa_export_wpt(c.get()), 1);
    pht_t *p = vexa_get_pht(c.get(), 2);
    const int held = p->nf;
    p->nf = p->fcap + 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_export_fpt(c.get(), 2), 0);
    p->nf = held;
    EXPECT_EQ(vexa_end_save(c.get(), 1), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("a unit of the save was not written; the next open reconciles the project"), std::string::npos)
        << err;
    EXPECT_EQ(pending_mark(path), 4);
    const Opened o = open_and_check(path);
    EXPECT_TRUE(o.consistent) << o.why << o.err;
    EXPECT_TRUE(o.reconciled) << o.err;
    EXPECT_EQ(pending_mark(path), 0);
}

// A feature file that a killed save created and never gave its first page
// reads as absent: the open reconciles its photos to no features and drops
// the tie-point observations of their features.
// A context released with a save open gives the save up (the project keeps
// its mark); a context made later in the same memory begins saves of its own
// instead of joining the one that is gone.
TEST(SaveGeneration, ContextReleasedInsideASaveLeavesNoSaveToJoin)
{
    ScratchDir dir;
    const std::string path = dir.file("site.qva");
    {
        Context c;
        make_context(c, path, kA);
        ASSERT_TRUE(save(c.get()));
    }
    vexa_t *ctx = static_cast<vexa_t *>(std::malloc(sizeof(vexa_t)));
    ASSERT_NE(ctx, nullptr);
    vexa_init(ctx);
    ASSERT_GT(vexa_import(ctx, path.c_str(), 0), 0);
    ASSERT_EQ(vexa_begin_save(ctx), 1);
    vexa_final(ctx);
    EXPECT_NE(pending_mark(path), 0);
    // The next open reconciles and clears the mark.
    vexa_init(ctx);
    testing::internal::CaptureStderr();
    ASSERT_GT(vexa_import(ctx, path.c_str(), 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("was interrupted; reconciled"), std::string::npos) << err;
    EXPECT_EQ(pending_mark(path), 0);
    // A save begun now marks the project as its own.
    ASSERT_EQ(vexa_begin_save(ctx), 1);
    EXPECT_NE(pending_mark(path), 0);
    EXPECT_EQ(vexa_end_save(ctx, 1), 1);
    vexa_final(ctx);
    std::free(ctx);
}

TEST(SaveGeneration, FeatureFileCreatedByAKilledSaveIsReconciledAsAbsent)
{
    struct Case {
        int edition;
        const char *file;  // in the project folder; empty: the single feature file
        int features;      // photo 1's after the open
        const char *reconciled;
    } const cases[] = {
        {2, "feat/1.qvb", 0,
         "photo feature counts: 1, pair match counts: 0 (pairs now unmatched: 0), tie-point observations of removed "
         "features: 50 (of them naming features the interrupted save stored anew: 0; tie points left without any: 0)"},
        {1, "", 0,
         "photo feature counts: 2, pair match counts: 0 (pairs now unmatched: 0), tie-point observations of removed "
         "features: 100 (of them naming features the interrupted save stored anew: 0; tie points left without any: "
         "50)"},
    };
    for (const Case &k : cases) {
        ScratchDir dir;
        const std::string path = dir.file("site.qva");
        {
            Context c;
            make_context(c, path, kA, k.edition);
            ASSERT_TRUE(save(c.get()));
            ASSERT_EQ(vexa_begin_save(c.get()), 1);
            char single[VEXA_DAT_PATH_MAX];
            vexa_get_dat_path(c.get(), VEXA_DAT_FEAT, single);
            fs::resize_file(*k.file ? fs::path(single).parent_path().parent_path() / k.file : fs::path(single), 0);
        }
        const Opened o = open_and_check(path);
        EXPECT_TRUE(o.consistent) << k.edition << ": " << o.why << o.err;
        EXPECT_TRUE(o.reconciled) << o.err;
        EXPECT_EQ(o.features, k.features);
        EXPECT_NE(o.err.find(k.reconciled), std::string::npos) << k.edition << ": " << o.err;
        EXPECT_EQ(pending_mark(path), 0) << k.edition;
    }
}

// The single files' opens run on threads of their own: a file that does not
// open is still named on its own line and kept from later saves, and the
// project keeps its mark for the next open.
TEST(SaveGeneration, UnreadableFileLeavesTheInterruptedSaveMarked)
{
    const struct Case {
        int kind;
        int (*write)(vexa_t *);  // refused after the open
    } cases[] = {
        {VEXA_DAT_FEAT, [](vexa_t *c) { return vexa_begin_export_fpt(c); }},
        {VEXA_DAT_MAT, [](vexa_t *c) { return vexa_begin_export_match(c); }},
        {VEXA_DAT_TRACK, [](vexa_t *c) { return vexa_export_wpt(c); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.kind);
        ScratchDir dir;
        const std::string path = dir.file("site.qva");
        char file[VEXA_DAT_PATH_MAX];
        {
            Context c;
            make_context(c, path, kB, 1);
            ASSERT_TRUE(save(c.get()));
            ASSERT_EQ(vexa_begin_save(c.get()), 1);
            vexa_get_dat_path(c.get(), k.kind, file);
        }
        // Another salt: the key no longer opens the file.
        {
            std::FILE *f = std::fopen(file, "r+b");
            ASSERT_NE(f, nullptr) << file;
            std::fputs("not this file's salt", f);
            std::fclose(f);
        }
        testing::internal::CaptureStderr();
        Context o;
        const int version = vexa_import(o.get(), path.c_str(), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_GT(version, 0) << err;
        EXPECT_NE(err.find(std::string("vexa_import: data file ") + file + ": cannot decrypt"), std::string::npos)
            << err;
        EXPECT_NE(err.find("units that cannot be read were left as they are; the mark stays, the next open "
                           "reconciles again"),
                  std::string::npos)
            << err;
        EXPECT_NE(pending_mark(path), 0);
        EXPECT_EQ(k.write(o.get()), 0);
    }
}

// A child saves versions A and B in turn until it is killed at a random
// moment; a fresh process then opens the project and checks it. Both ways
// of saving are killed: inside vexa_begin_save/vexa_end_save, and the
// writers called one by one, each of which is then a save of its own. Run
// by hand with more kills: VARELTO_SAVE_KILLS=500 (per way).
TEST(SaveGeneration, KilledSavesOpenConsistent)
{
    // Every open derives the files' keys: a light derivation keeps the
    // many reopens of this test cheap.
    varelto::test::LightKeyDerivation light;
    const char *env = std::getenv("VARELTO_SAVE_KILLS");
    const int kills = env && std::atoi(env) > 0 ? std::atoi(env) : 50;
    for (const bool bracketed : {true, false}) {
        SCOPED_TRACE(bracketed ? "inside a bracket" : "writers one by one");
        ScratchDir dir;
        const std::string path = dir.file("site.qva");
        // Both versions are held here; the saving children inherit them.
        Context a, b;
        make_context(a, path, kA);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(save(a.get(), kSteps, bracketed));
        long save_us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
        // The same save in a forked child, timed from the fork: in a large
        // process (sanitizers) the child's first page faults make its save
        // longer than the parent's own, and the kills below fall over the
        // longer of the two.
        {
            const auto forked = std::chrono::steady_clock::now();
            const pid_t saver = fork();
            ASSERT_GE(saver, 0);
            if (saver == 0) _exit(save(a.get(), kSteps, bracketed) ? 0 : 7);
            int status = 0;
            waitpid(saver, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            save_us = std::max(save_us, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                              std::chrono::steady_clock::now() - forked)
                                                              .count()));
        }
        make_context(b, path, kB);
        std::mt19937 rng(58);
        int mid_save = 0, reconciled = 0, k = 0;
        // Kills go on past `kills` (up to four times as many) until one has
        // fallen inside a save: the writers called one by one hold their
        // mark for a small part of the loop, and on a loaded machine fifty
        // random kills can all miss it.
        for (; k < kills || (mid_save == 0 && k < 4 * kills); ++k) {
            // The child says when it starts saving: the delay counts from
            // there, however long the fork and its first page faults take
            // on a loaded machine.
            int started[2];
            ASSERT_EQ(pipe(started), 0);
            const pid_t saver = fork();
            ASSERT_GE(saver, 0);
            if (saver == 0) {
                close(started[0]);
                if (write(started[1], "s", 1) != 1) _exit(6);
                close(started[1]);
                for (;;)
                    if (!save(b.get(), kSteps, bracketed) || !save(a.get(), kSteps, bracketed)) _exit(7);
            }
            close(started[1]);
            char byte = 0;
            ssize_t got;
            while ((got = read(started[0], &byte, 1)) < 0 && errno == EINTR) {
            }
            close(started[0]);
            ASSERT_EQ(got, 1) << "the saving child did not start, kill " << k;
            // Mostly inside the first save, sometimes in the next.
            std::uniform_int_distribution<long> delay(0, 6 * save_us / 5);
            std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
            kill(saver, SIGKILL);
            int status = 0;
            waitpid(saver, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself at kill " << k;

            const bool pending = pending_mark(path) != 0;
            mid_save += pending;
            // The open runs in a process of its own, as after a crash.
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const pid_t reader = fork();
            ASSERT_GE(reader, 0);
            if (reader == 0) {
                close(fds[0]);
                const Opened o = open_and_check(path);
                const std::string report = std::string(o.read ? "r" : "-") + (o.consistent ? "c" : "-") +
                                           (o.reconciled ? "l" : "-") +
                                           (o.features == 300 || o.features == 200 ? "v" : "-") +
                                           (of_one_save(o) ? "u" : "-") + (units_of_saves(o) ? "s" : "-") +
                                           (o.counts ? "n" : "-") + o.why + o.err;
                if (write(fds[1], report.data(), report.size()) < 0) _exit(3);
                _exit(0);
            }
            close(fds[1]);
            std::string report;
            char buf[4096];
            for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
            close(fds[0]);
            waitpid(reader, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "kill " << k;
            ASSERT_GE(report.size(), 7u) << "kill " << k;
            ASSERT_EQ(report[0], 'r') << "kill " << k << ": " << report;
            ASSERT_EQ(report[3], 'v') << "kill " << k << ": " << report;
            // Every unit stored is one of the two saves' units.
            ASSERT_EQ(report[5], 's') << "kill " << k << ": " << report;
            // The line exactly when the kill fell inside a save.
            ASSERT_EQ(report[2] == 'l', pending) << "kill " << k << ": " << report;
            // Inside a bracket the stored project is one save, or reconciled
            // to what is stored: the counts agree with the files and every
            // photo's observations name features of the save its features
            // come from. Writers called one by one leave what the caller
            // wrote with the writers that ended (features of one version
            // beside the other's tie points); the one writer that was killed
            // is rolled back, and the counts follow what is stored.
            if (bracketed) {
                ASSERT_EQ(report[1], 'c') << "kill " << k << ": " << report;
                ASSERT_EQ(report[4], 'u') << "kill " << k << ": " << report;
            } else if (pending) {
                ASSERT_EQ(report[6], 'n') << "kill " << k << ": " << report;
            }
            reconciled += report[2] == 'l';
        }
        std::printf("%s: %d kills, save %ld us: %d inside a save, reconciled on open\n",
                    bracketed ? "inside a bracket" : "writers one by one", k, save_us, mid_save);
        std::fflush(stdout);  // not again from the children forked next
        // The kills fell inside saves as well as between them.
        EXPECT_GT(mid_save, 0);
        EXPECT_EQ(reconciled, mid_save);
    }
}

namespace {

// The cost of an open after an interrupted save, by hand
// (VARELTO_RECOVERY_BENCH=1; VARELTO_RECOVERY_PAIRS, default 600, at most
// 19,900; VARELTO_RECOVERY_REPEAT opens per row, default 5, the median shown;
// VARELTO_RECOVERY_ERR=1 prints each row's standard error): a project of 200
// photos with 1000 features each, tie points on them and synthetic pairs of
// 20 matches in the single feature and match files, opened in a fresh
// process after a clean save and after an interrupted one, by a writer and by
// a reader without write access, with and without journals left hot in both
// files. Each interrupted row is set against the clean open of the same row
// plus one copy of each journaled file. Run it in an optimised build, pinned,
// with the load beside the figures.
TEST(SaveGeneration, RecoveryCostByHand)
{
    if (!std::getenv("VARELTO_RECOVERY_BENCH")) GTEST_SKIP() << "by hand: VARELTO_RECOVERY_BENCH=1";
    const char *env = std::getenv("VARELTO_RECOVERY_PAIRS");
    const int pairs = env && std::atoi(env) > 0 ? std::atoi(env) : 600;
    constexpr int kBenchPhotos = 200, kFeatures = 1000;
    ScratchDir dir;
    const fs::path made = dir.path() / "made";
    fs::create_directories(made);
    const std::string made_path = (made / "site.qva").string();
    {
        Context c;
        c->edition = 1;
        for (int i = 0; i < kBenchPhotos; ++i) c.add_photo(("/img/p" + std::to_string(i + 1) + ".jpg").c_str());
        // 200 photos make at most 19,900 pairs.
        for (int p = 0, l = 1; p < pairs && l < kBenchPhotos; ++l)
            for (int r = l + 1; r <= kBenchPhotos && p < pairs; ++r, ++p) c.add_pair(l, r);
        for (int id = 1; id <= kBenchPhotos; ++id) {
            ASSERT_EQ(vexa_reserve_fpt(c.get(), id, kFeatures), 1);
            for (int i = 0; i < kFeatures; ++i) {
                fpt_t f{};
                f.id = i;
                f.u = i;
                ASSERT_EQ(vexa_insert_fpt(c.get(), id, &f), 1);
            }
        }
        // Tie points on stored features.
        for (int k = 0; k < 1000; ++k) {
            const int id = c.add_point({1 + k % kBenchPhotos, 1 + (k + 1) % kBenchPhotos});
            wpt_t *w = vexa_get_wpt(c.get(), id);
            for (int j = 0; j < w->nxpt; ++j) w->xpt[j].id = (7 * k + j) % kFeatures;
        }
        for (int i = 0; i < c->npair; ++i) c->pair[i].nfeat = 20;
        ASSERT_EQ(vexa_export(c.get(), made_path.c_str()), 1);
        // One save of everything: every photo's features, every pair's
        // matches, the tie points.
        const auto m = make_matches(20);
        ASSERT_EQ(vexa_begin_save(c.get()), 1);
        ASSERT_EQ(vexa_export(c.get(), made_path.c_str()), 1);
        ASSERT_EQ(vexa_begin_export_fpt(c.get()), 1);
        for (int id = 1; id <= kBenchPhotos; ++id) ASSERT_EQ(vexa_export_fpt(c.get(), id), 1);
        vexa_end_export_fpt(c.get());
        ASSERT_EQ(vexa_begin_export_match(c.get()), 1);
        for (int i = 0; i < c->npair; ++i)
            ASSERT_EQ(vexa_export_match(c.get(), c->pair[i].left, c->pair[i].right, 20, m.data()), 1);
        vexa_end_export_match(c.get());
        ASSERT_EQ(vexa_export_wpt(c.get()), 1);
        ASSERT_EQ(vexa_end_save(c.get(), 1), 1);
    }
    // Rewrites both files in a child that dies before its commit, with its
    // pages spilled into the files: their journals are left hot.
    const auto leave_hot_journals = [&](const std::string &path) {
        const pid_t pid = fork();
        if (pid == 0) {
            Context c;
            if (vexa_import(c.get(), path.c_str(), 0) <= 0) _exit(2);
            for (const int kind : {VEXA_DAT_FEAT, VEXA_DAT_MAT}) {
                char file[VEXA_DAT_PATH_MAX];
                vexa_get_dat_path(c.get(), kind, file);
                SqliteDb db;
                if (!varelto::open_data_file(db, c.get(), file, true)) _exit(3);
                db.exec("pragma cache_size=2; begin immediate; create table spill(x); insert into spill select "
                        "randomblob(900) from (with recursive n(i) as (select 1 union all select i+1 from n where "
                        "i<200) select i from n);");
                db.release();  // never committed, never rolled back
            }
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        for (const char *name : {"site/feat.qvb-journal", "site/mat.qvb-journal"})
            EXPECT_TRUE(fs::exists(fs::path(path).parent_path() / name)) << name;
    };
    {
        Context c;
        ASSERT_GT(vexa_import(c.get(), made_path.c_str(), 0), 0);
        char load[128] = "?";
        if (FILE *f = std::fopen("/proc/loadavg", "r")) {
            if (!std::fgets(load, sizeof load, f)) load[0] = 0;
            std::fclose(f);
        }
        load[std::strcspn(load, "\n")] = 0;
        std::printf("%d photos, %d pairs: seconds per open (load average %s)\n", kBenchPhotos, c->npair, load);
    }
    // The peer of each interrupted row: the clean open of the same reader
    // and journals, plus one copy of each journaled file (the file and its
    // journal), as a reader's private copy makes it.
    double clean_seconds[2][2] = {};
    const auto copy_seconds = [&](const fs::path &site) {
        const fs::path to = dir.path() / "copy-cost";
        fs::remove_all(to);
        fs::create_directories(to);
        const auto start = std::chrono::steady_clock::now();
        for (const char *name : {"feat.qvb", "feat.qvb-journal", "mat.qvb", "mat.qvb-journal"})
            fs::copy_file(site / name, to / name);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fs::remove_all(to);
        return seconds;
    };
    // Each row is the median of a few opens, each of a fresh copy.
    const char *repeat_env = std::getenv("VARELTO_RECOVERY_REPEAT");
    const int repeats = repeat_env && std::atoi(repeat_env) > 0 ? std::atoi(repeat_env) : 5;
    for (const bool interrupted : {false, true})
        for (const bool hot : {false, true})
            for (const bool reader : {false, true}) {
                std::vector<double> opens, copies;
                std::string err;
                for (int rep = 0; rep < repeats; ++rep) {
                    const fs::path copy = dir.path() / "copy";
                    fs::remove_all(copy);
                    fs::copy(made, copy, fs::copy_options::recursive);
                    const std::string path = (copy / "site.qva").string();
                    if (hot) leave_hot_journals(path);
                    if (interrupted) {
                        Context c;
                        ASSERT_GT(vexa_import(c.get(), path.c_str(), 0), 0);
                        ASSERT_EQ(vexa_begin_save(c.get()), 1);
                    }
                    // The journals are still hot when the timed open begins.
                    for (const char *name : {"site/feat.qvb-journal", "site/mat.qvb-journal"}) {
                        if (hot) {
                            EXPECT_TRUE(fs::exists(copy / name)) << name;
                        }
                    }
                    if (interrupted) {
                        EXPECT_NE(pending_mark(path), 0);
                    }
                    copies.push_back(hot ? copy_seconds(copy / "site") : 0.0);
                    if (reader) varelto::test::set_project_modes(dir.path(), true);
                    err.clear();
                    const auto start = std::chrono::steady_clock::now();
                    const int result = varelto::test::run_in_child(
                        [&] {
                            Context c;
                            return vexa_import(c.get(), path.c_str(), 0) > 0 ? 0 : 1;
                        },
                        err, reader);
                    opens.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                    if (reader) varelto::test::set_project_modes(dir.path(), false);
                    EXPECT_EQ(result, 0) << err;
                    EXPECT_EQ(err.find("was interrupted; reconciled") != std::string::npos, interrupted) << err;
                }
                const auto median = [](std::vector<double> v) {
                    std::sort(v.begin(), v.end());
                    return v[v.size() / 2];
                };
                const double seconds = median(opens), copied = median(copies);
                const auto lines = std::count(err.begin(), err.end(), '\n');
                const bool reconciled = err.find("was interrupted; reconciled") != std::string::npos;
                if (std::getenv("VARELTO_RECOVERY_ERR")) std::fputs(err.c_str(), stdout);
                std::printf("  %-11s %-8s %-16s %8.3f s  (%s; %ld lines on stderr)",
                            interrupted ? "interrupted" : "clean", reader ? "reader" : "writer",
                            hot ? "hot journals" : "no journal", seconds, reconciled ? "reconciled" : "no reconciliation",
                            static_cast<long>(lines));
                if (!interrupted) {
                    clean_seconds[hot][reader] = seconds;
                    std::printf("\n");
                } else {
                    const double peer = clean_seconds[hot][reader] + copied;
                    std::printf("  %.2fx the clean open (%.3f s) plus a copy of the journaled files (%.3f s); "
                                "goal 2x\n",
                                seconds / peer, clean_seconds[hot][reader], copied);
                }
            }
}

}  // namespace
