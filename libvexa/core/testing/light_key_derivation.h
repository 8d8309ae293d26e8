// For test programs only: every SQLite connection the process opens while a
// LightKeyDerivation lives derives its cipher key with a couple of rounds
// instead of the cipher's tens of thousands.
//
// Opening a keyed file costs one full key derivation (tens of milliseconds
// optimised), which dominates tests that open a project hundreds of times,
// such as the kill tests. Their subject is what the store writes and reads,
// not the strength of the derivation, so they may run under a light one.
//
// The program itself never does: the setting is applied per connection by
// an SQLite auto-extension that only this header registers, and only test
// programs include it. Nothing in the stored files records the work factor:
// files written under the light derivation open only under it, so a test
// keeps one for the whole life of its files (children forked meanwhile
// inherit it). Projects written with the cipher's defaults are unaffected.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace varelto::test {

class LightKeyDerivation {
public:
    explicit LightKeyDerivation(int rounds = 2)
    {
        rounds_ = rounds;
        EXPECT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(&light_on_open)), SQLITE_OK);
    }
    ~LightKeyDerivation() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&light_on_open)); }
    LightKeyDerivation(const LightKeyDerivation &) = delete;
    LightKeyDerivation &operator=(const LightKeyDerivation &) = delete;

    // The rounds a connection opened now derives its key with (the cipher's
    // own figure when no LightKeyDerivation lives).
    static int rounds_of_new_connection()
    {
        sqlite3 *db = nullptr;
        int rounds = -1;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            rounds = sqlite3mc_config_cipher(db, "chacha20", "kdf_iter", -1);
        sqlite3_close(db);
        return rounds;
    }

private:
    static inline int rounds_ = 2;

    // Runs at the end of every sqlite3_open: the connection's current and
    // default work factor of the cipher the store uses.
    static int light_on_open(sqlite3 *db, const char **, const void *)
    {
        sqlite3mc_config_cipher(db, "chacha20", "default:kdf_iter", rounds_);
        sqlite3mc_config_cipher(db, "chacha20", "kdf_iter", rounds_);
        return SQLITE_OK;
    }
};

}  // namespace varelto::test
