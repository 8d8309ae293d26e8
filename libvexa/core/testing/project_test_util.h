// Helpers of the project-store tests: keyed access to project and data files
// through the cipher-enabled SQLite, and a populated context.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/project_key.h"
#include "core/store/sqlite_db.h"
#include "store_fixture.h"
#include "vexa/records.h"

namespace varelto::test {

// The project database at `path`, keyed with the project key.
inline SqliteDb open_project(const std::string &path)
{
    SqliteDb db;
    EXPECT_TRUE(open_project_db(db, path.c_str(), true)) << path;
    return db;
}

// A data file keyed with the context's data key.
inline SqliteDb open_data(const vexa_t *ctx, const std::string &path)
{
    SqliteDb db;
    EXPECT_TRUE(open_data_file(db, ctx, path.c_str(), true)) << path;
    return db;
}

// The first cell of the query's first row as SQLite renders it as text;
// "<none>" without a row, "<null>" for NULL.
inline std::string cell_text(sqlite3 *db, const std::string &sql)
{
    SqliteStmt q(db, sql);
    if (!q.ok()) return "<error: " + sql_error(db) + ">";
    if (!q.next()) return "<none>";
    if (q.column_is_null(0)) return "<null>";
    return std::string(q.column_text(0));
}

inline int cell_int(sqlite3 *db, const std::string &sql)
{
    SqliteStmt q(db, sql);
    return q.next() ? q.column_int(0) : -1;
}

inline std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file below `dir` (relative path -> bytes): a refused import must
// leave this unchanged.
inline std::map<std::string, std::string> folder_bytes(const std::string &dir)
{
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).string()] = file_bytes(e.path().string());
    return out;
}

// A context with `nphoto` photos on three cameras (the third a fisheye),
// pairs with F, H, E and relative orientations, control points, scale bars
// and positions. Values are chosen so that every stored precision matters.
inline void populate(Context &c, int nphoto = 50, int npair = 60)
{
    vexa_t *ctx = c.get();
    ctx->ncam = 3;
    ctx->cam = static_cast<cam_t *>(safe_calloc(3, sizeof(cam_t)));
    for (int i = 0; i < 3; ++i) {
        cam_t &k = ctx->cam[i];
        k.id = i + 1;
        std::snprintf(k.name, sizeof k.name, i == 1 ? "Maker's \"cam\" %d; drop table photo;--" : "cam_%d_24.0mm",
                      i + 1);
        for (cam_param_t *p : {&k.nominal, &k.calib}) {
            const double s = p == &k.calib ? 1.0001 : 1.0;
            p->width = 6000 + i;
            p->height = 4000 + i;
            p->fx = 4123.456789012345 * s;
            p->fy = 4121.987654321098 * s;
            p->px = 0.0039 + i * 1e-5;
            p->cx = 3001.123456789 * s;
            p->cy = 1999.876543210 * s;
            p->k1 = -0.123456789012345678 * s;
            p->k2 = 1.2345678901234567e-3 * s;
            p->k3 = -3.3e-9;
            p->k4 = i == 2 ? 2.5e-11 : 0.0;
            p->p1 = 4.4e-5;
            p->p2 = -5.5e-6;
            p->type = i == 2 ? 1 : 0;
        }
    }
    for (int i = 0; i < nphoto; ++i) {
        pht_t p{};
        std::snprintf(p.path, sizeof p.path, "/data/flight 1/ÜBER_%04d.JPG", i + 1);
        p.width = 6000;
        p.height = 4000;
        p.icam = 1 + i % 3;
        p.ori = {1000.5 + i, 2000.25 - i, 300.125, 0.01 * i, -0.002 * i, 1.5, 0.25};
        p.raw = {114.1 + i * 1e-4, 22.5 - i * 1e-4, 350.5, 1.0, 2.0, 3.0, 0.0};
        p.pos = {500000.123 + i, 2500000.456 - i, 350.5, 0.1, 0.2, 0.3, 0.0};
        p.scale = i % 2;
        p.thres = 7;
        p.nf = 1000 + i;
        p.nt = i % 4;
        p.fisheye = p.icam == 3;
        p.channels = 3;
        p.type = 1;
        p.k1 = 1e-3 * i;
        p.k4 = -1e-7;
        std::strcpy(p.b1, "Red");
        std::strcpy(p.b2, "Green");
        std::strcpy(p.b3, i == 7 ? "NIR 'edge'" : "Blue");
        p.a1 = 1.25f;
        p.a2 = 0.75f;
        p.a3 = 1.0f / 3.0f;
        p.hb1 = -2.5f;
        p.hb2 = 0.125f;
        p.hb3 = 3.0f;
        vexa_insert_pht(ctx, &p);
    }
    for (int i = 0; i < npair; ++i) {
        c.add_pair(1 + i % nphoto, 1 + (i * 7 + 3) % nphoto);
        pair_t &p = ctx->pair[ctx->npair - 1];
        p.ntest = 100 + i;
        p.ncoin = 50 + i;
        p.nfeat = 4000 + i;
        p.ncheck = i;
        p.disp = 2;
        p.overlap = 60;
        double *m = &p.f1;
        for (int k = 0; k < 27; ++k) m[k] = (k + 1) * 1.0e-3 / (i + 1) + k * 0.1234567890123;
        p.xs = 1.0;
        p.ys = 0.01 * i;
        p.zs = -0.02;
        p.phi = 0.001;
        p.omega = -0.002;
        p.kapa = 0.003 * i;
        p.rms = 0.5;
    }
    vexa_insert_ctrl(ctx, 11, "GCP-1", 2, 500100.1234, 2500200.5678, 45.321);
    vexa_insert_ctrl(ctx, 12, "GCP 'north'", 3, 500300.0, 2500400.0, 46.0);
    vexa_insert_scale(ctx, 11, 12, 283.123456789);
    vexa_insert_scale(ctx, 3, 4, 1.5);

    ctx->pid = 4711;
    ctx->type = 2;
    ctx->edition = 1;
    ctx->pathuseid = 1;
    std::snprintf(ctx->projcfg.args, sizeof ctx->projcfg.args, "%s",
                  "+proj=tmerc +lat_0=0 +lon_0=114 +k=1 +x_0=500000 +y_0=0 +ellps=GRS80 +units=m +no_defs "
                  "+title='it''s mine'");
    ctx->projcfg.useegm = 1;
    ctx->projcfg.egmdelta = -12.3456;
    ctx->sbacfg.k4 = 1;
    ctx->sbacfg.gpsh = 0.03;
    ctx->sbacfg.gpsv = 0.05;
    ctx->sbares = {1234, 5678, 50, 48, 2, 0.4567};
    ctx->ext_align = {10.123456789012, -20.5, 30.25, 0.0012345678901234, 0.002, 0.003, 0.0123};
    ctx->elecfg = {1, 3.25, 12.5};
    ctx->codecfg.bitnum = 4;
    ctx->tincfg.sample = 2.125;
    ctx->poscfg.usepos = 1;
    ctx->poscfg.groundheight = 12.3456;
}

// Gives a project folder and everything in it the modes of a project its
// reader may not write (read_only: files 0444, folders 0555, or 0755 for
// root, whose reader is "nobody") or back the usual ones (0644, 0755).
inline void set_project_modes(const std::filesystem::path &dir, bool read_only)
{
    namespace fs = std::filesystem;
    const bool root = geteuid() == 0;
    std::vector<fs::path> all{dir};
    for (const auto &e : fs::recursive_directory_iterator(dir)) all.push_back(e.path());
    for (const fs::path &f : all) {
        const bool folder = fs::is_directory(f);
        fs::perms p = folder ? fs::perms(0755) : fs::perms(0644);
        if (read_only) p = folder ? (root ? fs::perms(0755) : fs::perms(0555)) : fs::perms(0444);
        fs::permissions(f, p);
    }
}

// Runs `body` in a child process, as a fresh process after a crash; as_reader:
// as a user without write permission on the project (root takes the user
// "nobody"; others lose it through the modes the caller set). Its standard
// error comes back in `err`; the result is the child's exit code.
template <class Body>
inline int run_in_child(Body body, std::string &err, bool as_reader = false)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        if (as_reader && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(7);
        _exit(body());
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class Body>
inline int run_as_reader(Body body, std::string &err)
{
    return run_in_child(body, err, true);
}

// While it lives, this process is a user without write permission on the
// project, as run_as_reader's child is, without the fork: root takes the user
// "nobody" for its real and effective ids and keeps root as its saved id, to
// take it back at the end; others lose write permission through the modes
// the caller set. ok() is false when the ids could not be changed.
class ReaderIdentity {
public:
    ReaderIdentity()
    {
        if (!root_) return;
        ok_ = setresgid(65534, 65534, 0) == 0 && setresuid(65534, 65534, 0) == 0;
    }
    ~ReaderIdentity()
    {
        if (root_ && (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0)) std::abort();
    }
    ReaderIdentity(const ReaderIdentity &) = delete;
    ReaderIdentity &operator=(const ReaderIdentity &) = delete;
    bool ok() const { return ok_; }

private:
    bool root_ = geteuid() == 0;
    bool ok_ = true;
};

}  // namespace varelto::test
