// What an open of a project finds after a save that may have been
// interrupted: the invariants that hold between the project tables and the
// data files, and whether the open said it reconciled them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/sqlite_db.h"
#include "core/testing/project_fixture.h"
#include "vexa.h"

namespace varelto::test {

struct Opened {
    bool read = false;
    bool consistent = false;  // every invariant holds
    bool counts = false;      // feature and match counts agree with what is stored
    bool reconciled = false;  // the line was printed
    int features = 0;         // photo 1's stored features
    int observations = 0;
    std::map<int, int> stored;                 // photo id -> its stored features
    std::vector<std::pair<int, int>> observed;  // (photo, feature) of every feature-matched observation
    std::string why, err;
};

// Opens the project at `path` as the program does (project and tie points)
// and checks: photo feature counts equal the stored features, pair match
// counts equal the stored matches, every tie-point observation names a
// stored feature of its photo.
inline Opened open_and_check(const std::string &path)
{
    Opened o;
    Context c;
    testing::internal::CaptureStderr();
    o.read = vexa_import(c.get(), path.c_str(), 0) > 0 && vexa_import_wpt(c.get()) == 1;
    std::set<std::pair<int, int>> stored;  // (photo, feature id)
    o.consistent = o.read;
    // One connection to the single feature and match files for all reads.
    const bool features_kept = o.read && vexa_begin_import_fpt(c.get()) == 1;
    const bool matches_kept = o.read && vexa_begin_import_match(c.get()) == 1;
    for (int i = 0; i < c->npht && o.read; ++i) {
        const int counted = c->pht[i].nf;
        const int n = vexa_import_fpt(c.get(), c->pht[i].id);
        if (n != counted) {
            o.consistent = false;
            o.why += "photo " + std::to_string(c->pht[i].id) + " counts " + std::to_string(counted) + " features, " +
                     std::to_string(n) + " stored; ";
        }
        for (int k = 0; k < n; ++k) stored.insert({c->pht[i].id, c->pht[i].fpt[k].id});
        if (c->pht[i].id == 1) o.features = n;
        o.stored[c->pht[i].id] = n;
    }
    for (int i = 0; i < c->npair && o.read; ++i) {
        match_t *array = nullptr;
        int capacity = 0;
        const int n = vexa_import_match_ext(c.get(), i, &array, &capacity);
        safe_free(array);
        if (n != c->pair[i].nfeat) {
            o.consistent = false;
            o.why += "pair " + std::to_string(c->pair[i].left) + "_" + std::to_string(c->pair[i].right) +
                     " counts " + std::to_string(c->pair[i].nfeat) + " matches, " + std::to_string(n) +
                     " stored; ";
        }
    }
    if (features_kept) vexa_end_import_fpt(c.get());
    if (matches_kept) vexa_end_import_match(c.get());
    o.counts = o.consistent;
    for (int k = 0; k < c->nwpt && o.read; ++k)
        for (int j = 0; j < c->wpt[k].nxpt; ++j) {
            const xpt_t &x = c->wpt[k].xpt[j];
            ++o.observations;
            if (c->wpt[k].type == 5) o.observed.push_back({x.iphoto, x.id});
            if (c->wpt[k].type == 5 && !stored.count({x.iphoto, x.id}) && o.consistent) {
                o.consistent = false;
                o.why += "observation of feature " + std::to_string(x.id) + " in photo " + std::to_string(x.iphoto) +
                         " not stored; ";
            }
        }
    o.err = testing::internal::GetCapturedStderr();
    o.reconciled = o.err.find("the last save of " + path + " was interrupted") != std::string::npos;
    return o;
}

// The project's pending save mark (0: none, -1: not readable).
inline int64_t pending_mark(const std::string &path)
{
    SqliteDb db;
    if (!open_project_db(db, path.c_str(), false)) return -1;
    return query_int(db.get(), "select pending from savegen;", 0);
}

}  // namespace varelto::test
