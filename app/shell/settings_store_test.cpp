// The per-user store: language at start, language change, host name and the
// recent projects, checked on the file the store writes.
#include "shell/settings_store.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <wx/config.h>
#include <wx/datetime.h>
#include <wx/init.h>

#include "shell/language.h"
#include "test_support.h"
#include "testing/gui_harness.h"

namespace {

using varelto::gui_test::RunInChild;
using namespace varelto::app;

// A file that cannot be opened gives an empty string, so the caller's comparison fails with empty
// text.
std::string ReadFile(const wxString &path)
{
    std::ifstream in(path.utf8_string(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs body in a child process with wxBase up and the store in a fresh folder.
void InFreshStore(const std::function<void(const varelto::test::ScratchDir &)> &body)
{
    // The environment and the registered store belong to the whole process; a child keeps both
    // away from the other tests.
    const auto result = RunInChild([&] {
        varelto::test::ScratchDir dir;
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        wxInitializer init;
        body(dir);
        // Flushes while the scratch folder still exists, as dir is removed when this lambda ends.
        CloseUserStore();
        return 0;
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

// Each row presets the two keys, resolves the language and then checks both the returned value and
// the text on disk.
TEST(SettingsStore, LanguageAtStart)
{
    struct Case {
        const char *languageCode;  // nullptr: key absent
        long language;             // -1: key absent
        int system;
        int expected;
        const char *codeAfter;
    };
    // In the row with an empty code and 139, the stored number wins over the system's 177: 139
    // normalises to 138 and "zh_TW" is written. Where a code is given, codeAfter repeats its exact
    // spelling, since only the comparison ignores case.
    const Case cases[] = {
        {nullptr, -1, 131, 131, "zh_CN"},  // first start follows the system language
        {nullptr, -1, 135, 131, "zh_CN"},  // ... normalised
        {nullptr, -1, 132, 138, "zh_TW"},
        {nullptr, -1, 177, 177, "en"},
        {"ZH-HANS", -1, 177, 131, "ZH-HANS"},
        {"zh_cn", -1, 177, 131, "zh_cn"},
        {"zh-Hant", -1, 131, 138, "zh-Hant"},
        {"ZH_TW", -1, 131, 138, "ZH_TW"},
        {"fr", -1, 131, 177, "fr"},
        {"", 139, 177, 138, "zh_TW"},  // empty: the "Language" fallback
        {"", -1, 130, 131, "zh_CN"},
    };
    // One child for the table; each case gets a fresh folder and store.
    const auto result = RunInChild([&] {
        wxInitializer init;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.languageCode ? c.languageCode : "(absent)") + " / " +
                         std::to_string(c.language));
            varelto::test::ScratchDir dir;
            setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
            wxConfigBase *store = UserStore();
            // A null pointer leaves the key out, while "" writes an empty value; the table covers
            // both ways into the fallback.
            if (c.languageCode) store->Write("LanguageCode", wxString(c.languageCode));
            if (c.language >= 0) store->Write("Language", c.language);
            store->Flush();
            EXPECT_EQ(ResolveStartLanguage(*store, c.system), c.expected);
            const std::string file = ReadFile(UserStorePath());
            // The closing newline makes the match cover the whole value, so "zh_CN" followed by
            // more text would not pass.
            EXPECT_NE(file.find("LanguageCode=" + std::string(c.codeAfter) + "\n"), std::string::npos) << file;
            EXPECT_NE(file.find("Language=" + std::to_string(c.expected) + "\n"), std::string::npos) << file;
            // Without this the next case would get the same store object back, still tied to the
            // previous folder.
            CloseUserStore();
        }
        return 0;
    });
    EXPECT_TRUE(result.exited && result.status == 0) << result.Describe();
}

TEST(SettingsStore, LanguageChangeAndHostName)
{
    InFreshStore([](const varelto::test::ScratchDir &) {
        wxConfigBase *store = UserStore();
        int inUse = ResolveStartLanguage(*store, 131);
        ASSERT_EQ(inUse, 131);
        // Taken after ResolveStartLanguage has flushed, so the comparison below sees only what
        // StoreLanguage does.
        const std::string before = ReadFile(UserStorePath());
        // 137 is of the simplified group: nothing changes, nothing is written.
        EXPECT_FALSE(StoreLanguage(*store, inUse, 137));
        EXPECT_EQ(inUse, 131);
        EXPECT_EQ(ReadFile(UserStorePath()), before);

        // 139 normalises to 138, which differs from the 131 in use, so inUse is updated through
        // the reference and both keys are written.
        EXPECT_TRUE(StoreLanguage(*store, inUse, 139));
        EXPECT_EQ(inUse, 138);
        std::string file = ReadFile(UserStorePath());
        EXPECT_NE(file.find("LanguageCode=zh_TW\n"), std::string::npos) << file;
        EXPECT_NE(file.find("Language=138\n"), std::string::npos) << file;

        EXPECT_EQ(ReadHostName(*store), "0.0.0.0:3000");
        // The read above recorded its default in memory only; ReadHostName does not flush, so the
        // test does it before looking at the file.
        store->Flush();
        file = ReadFile(UserStorePath());
        EXPECT_NE(file.find("HostName=0.0.0.0:3000\n"), std::string::npos) << file;
        WriteHostName(*store, "192.168.1.20:3000");
        EXPECT_EQ(ReadHostName(*store), "192.168.1.20:3000");
    });
}

// Three child processes work one after another on the same folder, which the parent owns, so
// whatever passes between them goes through the file.
TEST(SettingsStore, RecentProjectsOrderAndSecondProcess)
{
    varelto::test::ScratchDir dir;
    // A fixed time makes the stored text predictable, down to the byte comparison of the file.
    const wxDateTime when(15, wxDateTime::Mar, 2026, 9, 30, 5);
    const auto writer = RunInChild([&] {
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        wxInitializer init;
        wxConfigBase *store = UserStore();
        RecentProject table[kRecentProjects];
        // Photo counts all 0: every add finds an empty table, n stays 1.
        AddRecentProject(*store, table, "/p/zero1.qva", "", 0, when);
        AddRecentProject(*store, table, "/p/zero2.qva", "", 0, when);
        // The first project was replaced in slot 0, not moved down, because its count of 0 left it
        // uncounted.
        EXPECT_EQ(table[0].name, "/p/zero2.qva");
        EXPECT_EQ(table[1].name, "");

        // The first of these takes slot 0 from zero2 for the same reason. From then on each add
        // raises the count by one, up to 4.
        for (const char *p : {"/p/a.qva", "/p/b.qva", "/p/c.qva", "/p/d.qva"})
            AddRecentProject(*store, table, p, wxString(p) + ".jpg", 10, when);
        // d c b a; re-adding the second moves it up, the others keep their order.
        AddRecentProject(*store, table, "/p/c.qva", "/p/c2.jpg", 12, when);
        // "c" was at index 1, so only "d" moves down; "b" and "a" stay at 2 and 3.
        const char *order1[] = {"/p/c.qva", "/p/d.qva", "/p/b.qva", "/p/a.qva"};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(table[i].name, order1[i]) << i;
        // A fifth distinct project drops the oldest.
        AddRecentProject(*store, table, "/p/$HOME/e.qva", "", 7, when);
        // The table is full, so from is 3 and "a" is overwritten as the other three shift down.
        const char *order2[] = {"/p/$HOME/e.qva", "/p/c.qva", "/p/d.qva", "/p/b.qva"};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(table[i].name, order2[i]) << i;
        // Re-adding "c" replaced its count of 10 and its picture, and the new values moved down
        // with it.
        EXPECT_EQ(table[1].nph, 12);
        EXPECT_EQ(table[1].thumb, "/p/c2.jpg");
        EXPECT_EQ(table[0].time, "2026-03-15 09:30:05");
        CloseUserStore();
        return 0;
    });
    // The later stages read this file, so there is no point in going on without it.
    ASSERT_TRUE(writer.exited && writer.status == 0) << writer.Describe();

    const std::string path = dir.file("Brelvanto/VareltoLite.conf");
    const std::string file = ReadFile(path);
    // The whole file is compared, which also shows that no key of the zero-count projects is left
    // over and that "$HOME" is stored literally. Within a group the keys stand in the order in
    // which AddRecentProject writes them.
    const std::string expected = "[Project1]\nname=/p/$HOME/e.qva\nnph=7\ntime=2026-03-15 09:30:05\nthumb=\n"
                                 "[Project2]\nname=/p/c.qva\nnph=12\ntime=2026-03-15 09:30:05\nthumb=/p/c2.jpg\n"
                                 "[Project3]\nname=/p/d.qva\nnph=10\ntime=2026-03-15 09:30:05\nthumb=/p/d.qva.jpg\n"
                                 "[Project4]\nname=/p/b.qva\nnph=10\ntime=2026-03-15 09:30:05\nthumb=/p/b.qva.jpg\n";
    EXPECT_EQ(file, expected);

    const auto reader = RunInChild([&] {
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        wxInitializer init;
        RecentProject table[kRecentProjects];
        // The table starts empty in a new process, so the values checked below can only come from
        // the file.
        LoadRecentProjects(*UserStore(), table);
        const char *names[] = {"/p/$HOME/e.qva", "/p/c.qva", "/p/d.qva", "/p/b.qva"};
        const int nph[] = {7, 12, 10, 10};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(table[i].name, names[i]);
            EXPECT_EQ(table[i].nph, nph[i]);
            EXPECT_EQ(table[i].time, "2026-03-15 09:30:05");
        }
        EXPECT_EQ(table[1].thumb, "/p/c2.jpg");
        CloseUserStore();
        return 0;
    });
    EXPECT_TRUE(reader.exited && reader.status == 0) << reader.Describe();
    // Every record has its "nph" key, so no default is recorded while loading and the flush at
    // close leaves the text as it was.
    EXPECT_EQ(ReadFile(path), expected) << "reading changed nothing";

    // A project dropped from the list: the later ones move up, the last record empties.
    const auto remover = RunInChild([&] {
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        wxInitializer init;
        RecentProject table[kRecentProjects];
        LoadRecentProjects(*UserStore(), table);
        // An unknown path returns before the table or the store is touched.
        EXPECT_FALSE(RemoveRecentProject(*UserStore(), table, "/p/none.qva"));
        EXPECT_TRUE(RemoveRecentProject(*UserStore(), table, "/p/c.qva"));
        // Closing and reopening makes the second load read from disk, not from the object that was
        // just written to.
        CloseUserStore();
        RecentProject again[kRecentProjects];
        LoadRecentProjects(*UserStore(), again);
        // "c" was at index 1, so "d" and "b" move up and the last record is written with an empty
        // name and count 0.
        const char *names[] = {"/p/$HOME/e.qva", "/p/d.qva", "/p/b.qva", ""};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(again[i].name, names[i]) << i;
        EXPECT_EQ(again[3].nph, 0);
        CloseUserStore();
        return 0;
    });
    EXPECT_TRUE(remover.exited && remover.status == 0) << remover.Describe();
}

}  // namespace
