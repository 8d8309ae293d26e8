// How the project store behaves when things go wrong: contexts without a data
// key, writers killed mid-commit, files cut to 0 bytes, ids that would size
// memory, failed state updates and over-long project names. Each failure
// must be reported, and nothing already stored may be lost by the next save.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/light_key_derivation.h"
#include "core/testing/project_fixture.h"
#include "core/testing/project_test_util.h"
#include "project_key.h"
#include "sqlite_db.h"
#include "core/testing/store_fixture.h"
#include "test_support.h"
#include "vexa.h"

namespace {

namespace fs = std::filesystem;
using varelto::SqliteDb;
using varelto::test::Context;
using varelto::test::make_matches;
using varelto::test::Project;
using varelto::test::query_int;
using varelto::test::run_as_reader;
using varelto::test::ScratchDir;

int stored_matches(vexa_t *ctx, int pos)
{
    match_t *array = nullptr;
    int capacity = 0;
    const int n = vexa_import_match_ext(ctx, pos, &array, &capacity);
    safe_free(array);
    return n;
}

// Writes `n` matches for the context's first pair through the layout's
// writer.
bool write_matches(vexa_t *ctx, int n)
{
    const auto m = make_matches(n);
    if (!vexa_begin_export_match(ctx)) return false;
    const int ok = vexa_export_match(ctx, ctx->pair[0].left, ctx->pair[0].right, n, m.data());
    vexa_end_export_match(ctx);
    return ok == 1;
}

void add_photos_and_pair(Context &c)
{
    for (int i = 0; i < 3; ++i) c.add_photo(("/img/p" + std::to_string(i + 1) + ".jpg").c_str());
    c.add_pair(1, 2);
}

// Makes the saved project at `path` look like one of format 70: no data key
// stored.
void make_old_format(const std::string &path)
{
    SqliteDb db;
    ASSERT_TRUE(varelto::open_project_db(db, path.c_str(), true));
    ASSERT_TRUE(db.exec("drop table datakey; update version set version=70;")) << db.error();
}

TEST(StoreFailure, DataWrittenBeforeTheFirstSaveKeepsItsKey)
{
    for (int edition : {1, 2}) {
        SCOPED_TRACE(edition);
        ScratchDir dir;
        const std::string path = dir.file("site.qva");
        {
            // A context that names its project before the first save.
            Context c;
            c->edition = edition;
            add_photos_and_pair(c);
            std::snprintf(c->path, sizeof c->path, "%s", path.c_str());
            fs::create_directory(dir.file("site"));
            ASSERT_TRUE(write_matches(c.get(), 3));
            ASSERT_EQ(stored_matches(c.get(), 0), 3);
            ASSERT_EQ(vexa_export(c.get(), path.c_str()), 1);
            EXPECT_EQ(stored_matches(c.get(), 0), 3) << "the save changed the key";
        }
        Context back;
        ASSERT_EQ(vexa_import(back.get(), path.c_str(), 0), 78);
        EXPECT_EQ(stored_matches(back.get(), 0), 3);
    }
}

TEST(StoreFailure, OlderProjectWithoutKeyStoresOneBeforeItsFirstDataFile)
{
    for (int edition : {1, 2}) {
        SCOPED_TRACE(edition);
        Project p(edition);
        ASSERT_TRUE(p.ok);
        make_old_format(p.path);
        {
            Context c;
            ASSERT_EQ(vexa_import(c.get(), p.path.c_str(), 0), 70);
            ASSERT_TRUE(varelto::data_key_unset(c.get()));
            c.add_pair(1, 2);
            ASSERT_TRUE(write_matches(c.get(), 3));
            ASSERT_EQ(vexa_export(c.get(), p.path.c_str()), 1);
            EXPECT_EQ(stored_matches(c.get(), 0), 3);
        }
        Context back;
        ASSERT_EQ(vexa_import(back.get(), p.path.c_str(), 0), 78);
        EXPECT_FALSE(varelto::data_key_unset(back.get()));
        EXPECT_EQ(stored_matches(back.get(), 0), 3);
    }

    // Data files already written under the all-zero key (before keys were
    // stored) keep that key: a new random one would make them unreadable.
    Project p(1);
    ASSERT_TRUE(p.ok);
    make_old_format(p.path);
    std::memset(p.ctx->data_key, 0, sizeof p.ctx->data_key);
    p.ctx.add_pair(1, 2);
    {
        SqliteDb db;
        ASSERT_TRUE(varelto::open_data_file(db, p.ctx.get(), p.dat_path(VEXA_DAT_MAT).c_str(), true));
        ASSERT_TRUE(db.exec("create table legacy(x);"));
    }
    Context c;
    ASSERT_EQ(vexa_import(c.get(), p.path.c_str(), 0), 70);
    c.add_pair(1, 2);
    ASSERT_TRUE(write_matches(c.get(), 2));
    ASSERT_EQ(vexa_export(c.get(), p.path.c_str()), 1);
    Context back;
    ASSERT_EQ(vexa_import(back.get(), p.path.c_str(), 0), 78);
    EXPECT_TRUE(varelto::data_key_unset(back.get()));
    EXPECT_EQ(stored_matches(back.get(), 0), 2);
    SqliteDb db;
    ASSERT_TRUE(varelto::open_data_file(db, back.get(), p.dat_path(VEXA_DAT_MAT).c_str(), false));
    EXPECT_EQ(query_int(db.get(), "select count(*) from legacy;"), 0) << "the old data still opens";
}

// Runs `body` in a child process and kills it with SIGKILL as soon as `body`
// has written a byte to the descriptor it is given: whatever it had begun
// stays as a killed writer leaves it.
template <class Body>
void kill_child_when_ready(Body body)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
        _exit(3);  // body returned without signalling: the parent sees no byte
    }
    close(fds[1]);
    char byte = 0;
    const ssize_t got = read(fds[0], &byte, 1);
    close(fds[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(got, 1) << "the child did not reach the middle of its commit";
}

// In the child: opens `path` with `open`, starts a transaction that rewrites
// most of the file with a cache too small to hold it (pages spill into the
// file, a journal holds the old ones) and signals; the kill comes mid-commit.
void spill_and_signal(SqliteDb &db, int fd, const char *rewrite)
{
    sqlite3_busy_timeout(db.get(), 2000);
    if (!db.exec("pragma cache_size=2; begin immediate;") || !db.exec(rewrite)) _exit(4);
    if (write(fd, "r", 1) != 1) _exit(5);
    pause();
}

// A writer of the project database killed while it rewrites the photo table:
// the file holds spilled pages, its journal the committed ones.
void kill_project_writer(const std::string &project)
{
    kill_child_when_ready([&](int fd) {
        SqliteDb db;
        if (!varelto::open_project_db(db, project.c_str(), true)) _exit(6);
        spill_and_signal(db, fd,
                         "delete from photo; create table filler(x); insert into filler select randomblob(900) "
                         "from (with recursive n(i) as (select 1 union all select i+1 from n where i<300) "
                         "select i from n);");
    });
}

TEST(StoreFailure, WriterKilledMidCommitLeavesAJournalThatTheNextOpenRollsBack)
{
    Project p(1, 40);
    ASSERT_TRUE(p.ok);
    for (int i = 0; i < 40; ++i) p.ctx->pht[i].ori.xs = 1000 + i;
    ASSERT_EQ(vexa_export(p.ctx.get(), p.path.c_str()), 1);
    // Features of photo 1 in the feature file.
    ASSERT_EQ(vexa_reserve_fpt(p.ctx.get(), 1, 2000), 1);
    for (int i = 0; i < 2000; ++i) {
        fpt_t f{};
        f.id = i;
        f.u = i;
        ASSERT_EQ(vexa_insert_fpt(p.ctx.get(), 1, &f), 1);
    }
    ASSERT_EQ(vexa_begin_export_fpt(p.ctx.get()), 1);
    ASSERT_EQ(vexa_export_fpt(p.ctx.get(), 1), 1);
    vexa_end_export_fpt(p.ctx.get());

    const std::string feat = p.dat_path(VEXA_DAT_FEAT);
    const vexa_t *ctx = p.ctx.get();
    const std::string project = p.path;
    kill_project_writer(project);
    kill_child_when_ready([&](int fd) {
        SqliteDb db;
        if (!varelto::open_data_file(db, ctx, feat.c_str(), true)) _exit(6);
        spill_and_signal(db, fd,
                         "delete from packed_chunk; create table filler(x); insert into filler select "
                         "randomblob(900) from (with recursive n(i) as (select 1 union all select i+1 from n "
                         "where i<300) select i from n);");
    });
    ASSERT_TRUE(fs::exists(project + "-journal")) << "no journal was left";
    ASSERT_TRUE(fs::exists(feat + "-journal")) << "no journal was left";

    testing::internal::CaptureStderr();
    Context c;
    const int version = vexa_import(c.get(), project.c_str(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(version, 78) << err;
    EXPECT_EQ(err.find("cannot decrypt"), std::string::npos) << err;
    ASSERT_EQ(c->npht, 40);
    EXPECT_EQ(vexa_get_pht(c.get(), 40)->ori.xs, 1039);
    EXPECT_EQ(vexa_import_fpt(c.get(), 1), 2000);
    EXPECT_EQ(vexa_get_pht(c.get(), 1)->fpt[1999].u, 1999);

    // The next save and a reopen lose nothing.
    ASSERT_EQ(vexa_begin_export_fpt(c.get()), 1);
    ASSERT_EQ(vexa_export_fpt(c.get(), 1), 1);
    vexa_end_export_fpt(c.get());
    ASSERT_EQ(vexa_export(c.get(), project.c_str()), 1);
    Context again;
    ASSERT_EQ(vexa_import(again.get(), project.c_str(), 0), 78);
    EXPECT_EQ(again->npht, 40);
    EXPECT_EQ(vexa_import_fpt(again.get(), 1), 2000);
}

TEST(StoreFailure, ReaderWithoutWritePermissionReadsTheLastCommittedState)
{
    Project p(1, 40);
    ASSERT_TRUE(p.ok);
    for (int i = 0; i < 40; ++i) p.ctx->pht[i].ori.xs = 1000 + i;
    ASSERT_EQ(vexa_export(p.ctx.get(), p.path.c_str()), 1);
    const std::string project = p.path, journal = p.path + "-journal";
    kill_project_writer(project);
    ASSERT_TRUE(fs::exists(journal)) << "no journal was left";
    const std::string bytes = varelto::test::file_bytes(project), journal_bytes = varelto::test::file_bytes(journal);
    const fs::path folder = fs::path(project).parent_path();
    const bool root = geteuid() == 0;
    // Everyone may read; only root may write (and a non-root test loses it).
    fs::permissions(folder, root ? fs::perms(0755) : fs::perms(0555));
    fs::permissions(project, fs::perms(0444));
    fs::permissions(journal, fs::perms(0444));
    const auto reader = [&] {
        Context c;
        const int version = vexa_import(c.get(), project.c_str(), 0);
        return version == 78 && c->npht == 40 && vexa_get_pht(c.get(), 40)->ori.xs == 1039 ? 0 : 1;
    };
    for (int round = 0; round < 2; ++round) {
        std::string err;
        EXPECT_EQ(run_as_reader(reader, err), 0) << err;
        EXPECT_NE(err.find("vexa_import: project " + project +
                           ": an interrupted save awaits crash recovery; reading the last committed state from a "
                           "private copy"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("readonly"), std::string::npos) << err;
        // The reader changed nothing: the next writer still rolls back.
        EXPECT_EQ(varelto::test::file_bytes(project), bytes);
        EXPECT_EQ(varelto::test::file_bytes(journal), journal_bytes);
    }

    // A journal that the reader cannot copy either: the project awaits
    // recovery, and says so.
    fs::permissions(journal, fs::perms(0200));
    std::string err;
    EXPECT_EQ(run_as_reader(reader, err), 1) << err;
    EXPECT_NE(err.find("vexa_import: project " + project +
                       ": awaits crash recovery by a user with write access (a save was interrupted)"),
              std::string::npos)
        << err;

    // A writer recovers it.
    fs::permissions(folder, fs::perms(0755));
    fs::permissions(project, fs::perms(0644));
    fs::permissions(journal, fs::perms(0644));
    Context c;
    ASSERT_EQ(vexa_import(c.get(), project.c_str(), 0), 78);
    EXPECT_EQ(c->npht, 40);
    EXPECT_FALSE(fs::exists(journal));
}

// Writers of the project killed at random points of their commits, each
// followed by a reader without write permission: every read gives one
// committed state whole (or the stated message), never an unreadable
// project. VARELTO_KILLS sets the number of kills (50 by default).
TEST(StoreFailure, ReadersWithoutWritePermissionAfterKillsAtRandomPoints)
{
    // Every open derives the files' keys: a light derivation keeps the
    // many reopens of this test cheap.
    varelto::test::LightKeyDerivation light;
    Project p(1, 40);
    ASSERT_TRUE(p.ok);
    const std::string project = p.path, journal = p.path + "-journal";
    {
        SqliteDb db;
        ASSERT_TRUE(varelto::open_project_db(db, project.c_str(), true));
        ASSERT_TRUE(db.exec("create table filler(x); update photo set xs=0;"));
    }
    const char *env = std::getenv("VARELTO_KILLS");
    const int kills = env && std::atoi(env) > 0 ? std::atoi(env) : 50;
    const fs::path folder = fs::path(project).parent_path();
    const bool root = geteuid() == 0;
    std::mt19937 rng(58);
    int recovered = 0, awaiting = 0, hots = 0;
    for (int k = 0; k < kills; ++k) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Commits generation after generation, each spilling pages into
            // the file before its commit; the kill comes at a random point
            // once the connection is keyed.
            close(ready[0]);
            SqliteDb db;
            if (!varelto::open_project_db(db, project.c_str(), true)) _exit(6);
            sqlite3_busy_timeout(db.get(), 2000);
            if (!db.exec("pragma cache_size=2; select count(*) from photo;") || write(ready[1], "r", 1) != 1) _exit(5);
            for (int gen = 1;; ++gen)
                db.exec(("begin immediate; update photo set xs=" + std::to_string(gen) +
                         "; delete from filler; insert into filler select randomblob(900) from (with recursive "
                         "n(i) as (select 1 union all select i+1 from n where i<40) select i from n); commit;")
                            .c_str());
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer did not start";
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const bool hot = fs::exists(journal);
        fs::permissions(folder, root ? fs::perms(0755) : fs::perms(0555));
        fs::permissions(project, fs::perms(0444));
        std::string err;
        const int result = run_as_reader(
            [&] {
                Context c;
                if (vexa_import(c.get(), project.c_str(), 0) != 78) return 2;
                if (c->npht != 40) return 1;
                for (int i = 1; i < 40; ++i)
                    if (c->pht[i].ori.xs != c->pht[0].ori.xs) return 1;  // units of two commits
                return 0;
            },
            err);
        fs::permissions(folder, fs::perms(0755));
        fs::permissions(project, fs::perms(0644));
        if (result == 2 && err.find("awaits crash recovery by a user with write access") != std::string::npos) {
            ++awaiting;
            continue;
        }
        ASSERT_EQ(result, 0) << "kill " << k << ": " << err;
        if (hot) recovered += err.find("reading the last committed state from a private copy") != std::string::npos;
        hots += hot;
    }
    std::printf("%d kills, %d journals left: %d reads through a private copy, %d awaiting recovery\n", kills, hots, recovered, awaiting);
    EXPECT_EQ(awaiting, 0) << "the journals are readable: every read recovers";
}

TEST(StoreFailure, FailedReadsKeepTheCountsAndSayWhy)
{
    for (int edition : {1, 2}) {
        SCOPED_TRACE(edition);
        Project p(edition);
        ASSERT_TRUE(p.ok);
        vexa_t *ctx = p.ctx.get();
        ASSERT_EQ(vexa_reserve_fpt(ctx, 1, 10), 1);
        for (int i = 0; i < 10; ++i) {
            fpt_t f{};
            f.id = i;
            ASSERT_EQ(vexa_insert_fpt(ctx, 1, &f), 1);
        }
        ASSERT_EQ(vexa_begin_export_fpt(ctx), 1);
        ASSERT_EQ(vexa_export_fpt(ctx, 1), 1);
        vexa_end_export_fpt(ctx);
        for (int i = 0; i < 5; ++i) p.ctx.add_point({1, 2});
        ASSERT_EQ(vexa_export_wpt(ctx), 1);

        // A wrong key: every reader fails with a line and keeps the counts.
        char key[128];
        std::memcpy(key, ctx->data_key, sizeof key);
        ctx->data_key[5] ^= 0x40;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_import_fpt(ctx, 1), 0);
        EXPECT_EQ(vexa_import_wpt(ctx), 0);
        EXPECT_EQ(vexa_begin_import_fpt(ctx), 0) << "the single file's key is checked when it opens";
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("vexa_import_fpt: data file "), std::string::npos) << err;
        EXPECT_NE(err.find("vexa_import_wpt: data file "), std::string::npos) << err;
        EXPECT_NE(err.find("cannot decrypt"), std::string::npos) << err;
        EXPECT_EQ(vexa_get_pht(ctx, 1)->nf, 10);
        EXPECT_EQ(ctx->nwpt, 5);
        std::memcpy(ctx->data_key, key, sizeof key);

        // A file of 0 bytes in a project whose last save completed was cut
        // off: what it held is lost. The reader fails with a line saying so
        // and keeps the counts; no writer replaces it until allowed.
        const std::string feat = edition == 2 ? p.dat_path(VEXA_DAT_FEAT) + "1.qvb" : p.dat_path(VEXA_DAT_FEAT);
        const std::string track = p.dat_path(VEXA_DAT_TRACK);
        fs::resize_file(feat, 0);
        fs::resize_file(track, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_import_fpt(ctx, 1), 0);
        EXPECT_EQ(vexa_import_wpt(ctx), 0);
        EXPECT_EQ(vexa_export_wpt(ctx), 0);
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("vexa_import_fpt: data file " + feat + ": empty (0 bytes): cut off, what it held is lost"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("vexa_import_wpt: data file " + track + ": empty (0 bytes): cut off"), std::string::npos)
            << err;
        EXPECT_NE(err.find("vexa_export_wpt: data file " + track + ": not written: could not be read"),
                  std::string::npos)
            << err;
        EXPECT_EQ(vexa_get_pht(ctx, 1)->nf, 10);
        EXPECT_EQ(ctx->nwpt, 5);
        EXPECT_EQ(vexa_unread_file_count(ctx), 2);
        EXPECT_EQ(fs::file_size(track), 0u);
        // Allowed, a writer gives it its first page.
        testing::internal::CaptureStderr();
        ASSERT_EQ(vexa_allow_replace_unread(ctx, feat.c_str()), 1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(vexa_unread_file_count(ctx), 1);
        EXPECT_TRUE(fs::exists(feat + ".damaged"));
        ASSERT_EQ(vexa_begin_export_fpt(ctx), 1);
        ASSERT_EQ(vexa_export_fpt(ctx, 1), 1);
        vexa_end_export_fpt(ctx);
        EXPECT_GT(fs::file_size(feat), 0u);

        // No file at all: no features.
        fs::remove(feat);
        EXPECT_EQ(vexa_import_fpt(ctx, 1), 0);
        EXPECT_EQ(vexa_get_pht(ctx, 1)->nf, 0);
    }

    // A file that a writer created but never wrote to is no 0-byte file, so
    // that a 0-byte file always means damage.
    Project p(1);
    ASSERT_EQ(vexa_begin_export_match(p.ctx.get()), 1);
    vexa_end_export_match(p.ctx.get());
    EXPECT_GT(fs::file_size(p.dat_path(VEXA_DAT_MAT)), 0u);
    EXPECT_EQ(vexa_begin_import_match(p.ctx.get()), 1);
    vexa_end_import_match(p.ctx.get());
}

TEST(StoreFailure, ProjectCutToZeroBytesLeavesTheContextAlone)
{
    Project p(1);
    ASSERT_TRUE(p.ok);
    fs::resize_file(p.path, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_import_photo(p.ctx.get()), 0);
    Context fresh;
    EXPECT_EQ(vexa_import(fresh.get(), p.path.c_str(), 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vexa_import_photo: project " + p.path +
                       ": empty (0 bytes: created by a save stopped before its first page, or cut off)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("vexa_import: project " + p.path + ": empty"), std::string::npos) << err;
    EXPECT_EQ(err.find("no such file"), std::string::npos) << err;
    EXPECT_EQ(p.ctx->npht, 3);
    EXPECT_STREQ(fresh->path, "");
    EXPECT_EQ(fresh->npht, 0);

}

TEST(StoreFailure, IdsFromAFileNeverSizeMemory)
{
    Project p(1);
    ASSERT_TRUE(p.ok);
    for (int i = 0; i < 3; ++i) p.ctx.add_point({1, 2});
    ASSERT_EQ(vexa_export_wpt(p.ctx.get()), 1);
    {
        SqliteDb db = p.data_file(p.dat_path(VEXA_DAT_TRACK), true);
        ASSERT_TRUE(db.exec("update wpoint set id=2147483647 where id=3;"));
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_import_wpt(p.ctx.get()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tie-point id 2147483647 out of range"), std::string::npos) << err;
    EXPECT_EQ(p.ctx->nwpt, 3);

    {
        SqliteDb db = p.project_db();
        ASSERT_TRUE(db.exec("update photo set id=2147483646 where id=3;"));
    }
    Context c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_import(c.get(), p.path.c_str(), 0), 0);
    EXPECT_EQ(vexa_import_photo(p.ctx.get()), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("photo id 2147483646 out of range"), std::string::npos) << err;
    EXPECT_EQ(p.ctx->npht, 3);

    // An id set by hand far beyond the records: lookups still work, without
    // an index of that size.
    Context h;
    h.add_photo();
    h->pht[0].id = 2000000000;
    h->last_pht = 2000000000;
    h->pindex_valid = 0;
    EXPECT_EQ(vexa_get_pht(h.get(), 2000000000), &h->pht[0]);
    EXPECT_EQ(h->pindex_valid, 0);
}

TEST(StoreFailure, FailedStateUpdateLeavesTheStateInMemory)
{
    Project p(1);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(vexa_begin_update_pair(p.ctx.get()), 1);
    ASSERT_EQ(vexa_update_tin_flow(p.ctx.get(), 4, 0), 1);
    vexa_end_update_pair(p.ctx.get());
    // A read-only update connection: every statement fails.
    sqlite3 *ro = nullptr;
    ASSERT_EQ(sqlite3_open_v2(p.path.c_str(), &ro, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const std::string key = varelto::project_key();
    ASSERT_EQ(sqlite3_key(ro, key.data(), static_cast<int>(key.size())), SQLITE_OK);
    p.ctx->dat_db[VEXA_DAT_TRACK] = ro;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_update_tin_flow(p.ctx.get(), 9, 1), 0);
    EXPECT_EQ(vexa_update_dom_flow(p.ctx.get(), 9, 9, 1), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vexa_update_tin_flow: project "), std::string::npos) << err;
    EXPECT_EQ(p.ctx->tin_flow.ntile, 4);
    EXPECT_EQ(p.ctx->tin_flow.isfinish, 0);
    EXPECT_EQ(p.ctx->dom_flow.northo, 0);
    vexa_end_update_pair(p.ctx.get());
}

TEST(StoreFailure, OverlongProjectNameIsRefusedBeforeAnythingIsWritten)
{
    ScratchDir dir;
    Context c;
    c.add_photo();
    const std::string path = dir.file(std::string(61, 'n') + ".qva");  // 65 bytes
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_export(c.get(), path.c_str()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vexa_export: project file name longer than 63 bytes"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_STREQ(c->path, "");
    const std::string fits = dir.file(std::string(59, 'n') + ".qva");  // 63 bytes
    EXPECT_EQ(vexa_export(c.get(), fits.c_str()), 1);
}

TEST(StoreFailure, RemovedPhotoTakesItsDataAlongAndItsIdIsNotReused)
{
    for (int edition : {1, 2}) {
        SCOPED_TRACE(edition);
        Project p(edition);
        ASSERT_TRUE(p.ok);
        vexa_t *ctx = p.ctx.get();
        p.ctx.add_pair(1, 3);
        p.ctx.add_pair(1, 2);
        ASSERT_EQ(vexa_begin_export_fpt(ctx), 1);
        for (int id : {1, 3}) {
            fpt_t f{};
            ASSERT_EQ(vexa_insert_fpt(ctx, id, &f), 1);
            ASSERT_EQ(vexa_export_fpt(ctx, id), 1);
        }
        vexa_end_export_fpt(ctx);
        const auto m = make_matches(5);
        ASSERT_EQ(vexa_begin_export_match(ctx), 1);
        ASSERT_EQ(vexa_export_match(ctx, 1, 3, 5, m.data()), 1);
        ASSERT_EQ(vexa_export_match(ctx, 1, 2, 4, m.data()), 1);
        vexa_end_export_match(ctx);

        char thumb3[VEXA_DAT_PATH_MAX], thumb1[VEXA_DAT_PATH_MAX];
        vexa_get_slt_path(ctx, 3, thumb3);
        vexa_get_slt_path(ctx, 1, thumb1);
        for (const char *t : {thumb3, thumb1}) std::ofstream(t, std::ios::binary) << "jpeg";

        ASSERT_EQ(vexa_remove_pht(ctx, 3), 1);
        EXPECT_FALSE(fs::exists(thumb3));
        EXPECT_TRUE(fs::exists(thumb1));
        const int added = p.ctx.add_photo("/img/new.jpg");
        EXPECT_EQ(added, 4) << "the removed photo's id was handed out again";
        ASSERT_EQ(vexa_export(ctx, p.path.c_str()), 1);

        // Reopened, the highest id is 4; a photo added under the removed id
        // later (or after a rollback) finds none of the old data.
        Context c;
        ASSERT_EQ(vexa_import(c.get(), p.path.c_str(), 0), 78);
        ASSERT_EQ(c->npair, 1);
        EXPECT_EQ(stored_matches(c.get(), 0), 4) << "the other pair's matches stay";
        c->pht[c->npht - 1].id = 3;  // the id that was removed
        c->pindex_valid = 0;
        EXPECT_EQ(vexa_import_fpt(c.get(), 3), 0);
        EXPECT_EQ(vexa_import_fpt(c.get(), 1), 1);
        c.add_pair(1, 3);
        EXPECT_EQ(stored_matches(c.get(), 1), 0);

        // When the data cannot be removed the photo stays, with all its data.
        if (edition == 1) {
            ctx->data_key[0] ^= 1;
            testing::internal::CaptureStderr();
            EXPECT_EQ(vexa_remove_pht(ctx, 1), 0);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("vexa_remove_pht: data file"), std::string::npos) << err;
            ctx->data_key[0] ^= 1;
            EXPECT_NE(vexa_get_pht(ctx, 1), nullptr);
            EXPECT_TRUE(fs::exists(thumb1));
            EXPECT_EQ(ctx->npair, 1);
        }
    }
}

// Saves version `v` of a small project: the photo table, the tie points and
// photo 1's features all carry v.
bool save_version(vexa_t *ctx, const std::string &path, int v)
{
    for (int i = 0; i < ctx->npht; ++i) ctx->pht[i].ori.xs = v;
    for (int i = 0; i < ctx->nwpt; ++i) ctx->wpt[i].x = v;
    pht_t *p = vexa_get_pht(ctx, 1);
    for (int i = 0; i < p->nf; ++i) p->fpt[i].u = v;
    // One save, as the program makes it.
    if (vexa_begin_save(ctx) != 1) return false;
    bool ok = vexa_export(ctx, path.c_str()) == 1 && vexa_export_wpt(ctx) == 1 && vexa_begin_export_fpt(ctx) == 1;
    ok = ok && vexa_export_fpt(ctx, 1) == 1;
    vexa_end_export_fpt(ctx);
    return vexa_end_save(ctx, ok) == 1 && ok;
}

// The one version that every record of a table holds, 0 when they differ.
template <class Get>
int one_version(int n, Get get)
{
    const int v = n > 0 ? static_cast<int>(get(0)) : 0;
    for (int i = 1; i < n; ++i)
        if (static_cast<int>(get(i)) != v) return 0;
    return v;
}

// Kills a child that saves the project over and over at random moments, and
// after every kill opens the project and reads every table and data file
// back. Run by hand with a larger count: VARELTO_SAVE_KILLS=500.
void kill_saves(int edition)
{
    // Every open derives the files' keys: a light derivation keeps the
    // many reopens of this test cheap.
    varelto::test::LightKeyDerivation light;
    const char *env = std::getenv("VARELTO_SAVE_KILLS");
    const int kills = env ? std::max(1, std::atoi(env)) : 10;
    std::mt19937 rng(1234 + edition);
    {
        Project p(edition, 30);
        ASSERT_TRUE(p.ok);
        vexa_t *ctx = p.ctx.get();
        for (int i = 0; i < 400; ++i) p.ctx.add_point({1, 2, 3});
        ASSERT_EQ(vexa_reserve_fpt(ctx, 1, 3000), 1);
        for (int i = 0; i < 3000; ++i) {
            fpt_t f{};
            f.id = i;
            ASSERT_EQ(vexa_insert_fpt(ctx, 1, &f), 1);
        }
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(save_version(ctx, p.path, 1));
        const auto save_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        int seen[3] = {};
        // One kill: the child saves versions 2, 1, 2, ... and writes a byte
        // to `done` after each save; `after_a_save` waits for the first one
        // (version 2 on disk) before the random delay.
        auto one_kill = [&](int k, bool after_a_save) {
            int done[2];
            ASSERT_EQ(pipe(done), 0);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(done[0]);
                for (int v = 2;; v = 3 - v) {
                    if (!save_version(ctx, p.path, v)) _exit(7);
                    const char byte = 1;
                    if (write(done[1], &byte, 1) != 1) _exit(8);
                }
            }
            close(done[1]);
            char byte = 0;
            const bool saved = !after_a_save || read(done[0], &byte, 1) == 1;
            std::uniform_int_distribution<long> delay(0, after_a_save ? save_us / 4 : 2 * save_us);
            std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            close(done[0]);
            ASSERT_TRUE(saved) << "the saving child wrote nothing before kill " << k;
            ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself at kill " << k;

            Context c;
            testing::internal::CaptureStderr();
            const int version = vexa_import(c.get(), p.path.c_str(), 0);
            const int wpt = version ? vexa_import_wpt(c.get()) : 0;
            const int nf = version ? vexa_import_fpt(c.get(), 1) : 0;
            const std::string err = testing::internal::GetCapturedStderr();
            ASSERT_EQ(version, 78) << "kill " << k << ": " << err;
            ASSERT_EQ(c->npht, 30) << "kill " << k;
            ASSERT_EQ(wpt, 1) << "kill " << k << ": " << err;
            ASSERT_EQ(c->nwpt, 400) << "kill " << k;
            ASSERT_EQ(nf, 3000) << "kill " << k << ": " << err;
            const int photos = one_version(c->npht, [&](int i) { return c->pht[i].ori.xs; });
            const int points = one_version(c->nwpt, [&](int i) { return c->wpt[i].x; });
            const pht_t *ph = vexa_get_pht(c.get(), 1);
            const int features = one_version(ph->nf, [&](int i) { return ph->fpt[i].u; });
            ASSERT_TRUE(photos == 1 || photos == 2) << "kill " << k << ": mixed photo table";
            ASSERT_TRUE(points == 1 || points == 2) << "kill " << k << ": mixed tie points";
            ASSERT_TRUE(features == 1 || features == 2) << "kill " << k << ": mixed features";
            ++seen[photos];
        };
        for (int k = 0; k < kills; ++k) {
            one_kill(k, false);
            if (testing::Test::HasFatalFailure()) return;
        }
        // The kills must also fall after a completed save, not only before
        // the first one: on a loaded machine the child may not get that far
        // within the random delays, so a few more kills wait for its first
        // save.
        for (int k = kills; kills >= 10 && seen[2] == 0 && k < kills + 20; ++k) {
            one_kill(k, true);
            if (testing::Test::HasFatalFailure()) return;
        }
        if (kills >= 10) {
            EXPECT_GT(seen[2], 0);
        }
        if (env) std::printf("layout %d: %d kills, save %lld us, photo table at 1: %d, at 2: %d\n", edition, kills,
                             static_cast<long long>(save_us), seen[1], seen[2]);
    }
}

TEST(StoreFailure, SavesKilledAtRandomMomentsLeaveOldOrNewContentSingleFiles)
{
    kill_saves(1);
}

TEST(StoreFailure, SavesKilledAtRandomMomentsLeaveOldOrNewContentFolders)
{
    kill_saves(2);
}

}  // namespace
