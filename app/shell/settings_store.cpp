/*
 * Keeps the user's settings in one wxFileConfig, which UserStore opens on demand and registers as
 * wxWidgets' global config object. The other functions take the store as a parameter and flush
 * after their explicit writes, so a change is on disk when they return. The recent projects live
 * in a table whose index 0 is the newest; index k - 1 corresponds to the group "Projectk" in the
 * file.
 */
#include "shell/settings_store.h"

#include <cstdlib>

#include <wx/app.h>
#include <wx/datetime.h>
#include <wx/fileconf.h>
#include <wx/filename.h>

#include "shell/language.h"

RecentProject g_recentProjects[kRecentProjects];

namespace varelto::app {
namespace {

wxString ConfigFolder()
{
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts; a relative or empty one falls through to HOME.
    if (xdg && *xdg == '/') return wxString::FromUTF8(xdg);
    const char *home = std::getenv("HOME");
    return wxString::FromUTF8(home && *home ? home : ".") + "/.config";
}

wxString RecentKey(int k, const char *field) { return wxString::Format("Project%d/%s", k, field); }

}  // namespace

// Reads the environment on each call, whereas an open store stays with the file it was opened on
// until CloseUserStore.
wxString UserStorePath() { return ConfigFolder() + "/" + kVendorName + "/" + kAppName + ".conf"; }

wxConfigBase *UserStore()
{
    if (wxTheApp) {
        wxTheApp->SetVendorName(kVendorName);
        wxTheApp->SetAppName(kAppName);
    }
    // false keeps wxWidgets from creating a default config of its own, so null means that the
    // store is not open yet.
    wxConfigBase *store = wxConfigBase::Get(false);
    if (!store) {
        const wxFileName file(UserStorePath());
        wxFileName::Mkdir(file.GetPath(), 0700, wxPATH_MKDIR_FULL);
        auto *config = new wxFileConfig(kAppName, kVendorName, file.GetFullPath(), wxEmptyString,
                                        wxCONFIG_USE_LOCAL_FILE);
        // Paths are stored as they are: "$" in a folder name is no variable.
        config->SetExpandEnvVars(false);
        config->SetRecordDefaults(true);
        wxConfigBase::Set(config);
        store = config;
    }
    return store;
}

void CloseUserStore()
{
    // Set hands back the old object and leaves none registered, so the next UserStore() cannot
    // pick up the deleted one.
    wxConfigBase *store = wxConfigBase::Set(nullptr);
    if (store) store->Flush();
    delete store;
}

int ResolveStartLanguage(wxConfigBase &store, int systemLanguage)
{
    int language;
    wxString code;
    // An empty code is treated like an absent one. A code that is present is never rewritten, so
    // "fr" stays in the file while the language becomes English.
    if (store.Read("LanguageCode", &code) && !code.empty()) {
        if (code.IsSameAs("zh_CN", false) || code.IsSameAs("zh-Hans", false))
            language = kLanguageSimplifiedChinese;
        else if (code.IsSameAs("zh_TW", false) || code.IsSameAs("zh-Hant", false))
            language = kLanguageTraditionalChinese;
        else
            language = kLanguageEnglish;
    } else {
        long stored = systemLanguage;
        store.Read("Language", &stored, static_cast<long>(systemLanguage));
        language = NormalizeLanguage(static_cast<int>(stored));
        store.Write("LanguageCode", LanguageCodeText(language));
    }
    store.Write("Language", static_cast<long>(language));
    store.Flush();
    return language;
}

bool StoreLanguage(wxConfigBase &store, int &inUse, int code)
{
    const int language = NormalizeLanguage(code);
    if (language == inUse) return false;
    inUse = language;
    store.SetRecordDefaults(true);
    // Both keys must change together: ResolveStartLanguage prefers "LanguageCode" and would
    // otherwise bring the old language back.
    store.Write("Language", static_cast<long>(language));
    store.Write("LanguageCode", LanguageCodeText(language));
    store.Flush();
    return true;
}

wxString ReadHostName(wxConfigBase &store)
{
    wxString host;
    store.Read("HostName", &host, kDefaultHostName);
    return host;
}

void WriteHostName(wxConfigBase &store, const wxString &host)
{
    store.Write("HostName", host);
    store.Flush();
}

void AddRecentProject(wxConfigBase &store, RecentProject (&table)[kRecentProjects], const wxString &path,
                      const wxString &thumb, int nph, const wxDateTime &now)
{
    // The count serves as an index below, which relies on the used entries standing together at
    // the top.
    int n = 0;
    for (const RecentProject &r : table)
        if (r.nph > 0) ++n;
    int from = -1;
    for (int i = 0; i < n; ++i)
        if (table[i].name == path) {
            from = i;
            break;
        }
    // A new path takes the first free slot, or the last one when the table is full. With 2 used
    // entries n becomes 3 and from 2; with 4, n stays 4 and from is 3, so the oldest entry is
    // overwritten.
    if (from < 0) {
        if (n < kRecentProjects) ++n;
        from = n - 1;
    }
    // Runs from the bottom up so that each entry is copied before it is overwritten. Entries below
    // from do not move.
    for (int k = from; k >= 1; --k) table[k] = table[k - 1];
    table[0] = RecentProject{path, thumb, now.Format("%Y-%m-%d %H:%M:%S"), nph};
    for (int k = 1; k <= n; ++k) {
        const RecentProject &r = table[k - 1];
        store.Write(RecentKey(k, "name"), r.name);
        store.Write(RecentKey(k, "nph"), static_cast<long>(r.nph));
        store.Write(RecentKey(k, "time"), r.time);
        store.Write(RecentKey(k, "thumb"), r.thumb);
    }
    store.Flush();
}

bool RemoveRecentProject(wxConfigBase &store, RecentProject (&table)[kRecentProjects], const wxString &path)
{
    int at = -1;
    for (int i = 0; i < kRecentProjects; ++i)
        if (table[i].nph > 0 && table[i].name == path) at = i;
    if (at < 0) return false;
    // With at = 1, entries 2 and 3 move to 1 and 2, and the last slot is then cleared.
    for (int k = at; k + 1 < kRecentProjects; ++k) table[k] = table[k + 1];
    table[kRecentProjects - 1] = RecentProject{};
    // Writes all four records, because the emptied one must replace its old values in the file.
    for (int k = 1; k <= kRecentProjects; ++k) {
        const RecentProject &r = table[k - 1];
        store.Write(RecentKey(k, "name"), r.name);
        store.Write(RecentKey(k, "nph"), static_cast<long>(r.nph));
        store.Write(RecentKey(k, "time"), r.time);
        store.Write(RecentKey(k, "thumb"), r.thumb);
    }
    store.Flush();
    return true;
}

void LoadRecentProjects(wxConfigBase &store, RecentProject (&table)[kRecentProjects])
{
    for (int k = 1; k <= kRecentProjects; ++k) {
        RecentProject &r = table[k - 1];
        store.Read(RecentKey(k, "name"), &r.name);
        long nph = 0;
        // A missing count reads as 0, which marks the entry as empty. The string reads have no
        // default and leave their field as it was when the key is missing.
        store.Read(RecentKey(k, "nph"), &nph, 0L);
        r.nph = static_cast<int>(nph);
        store.Read(RecentKey(k, "time"), &r.time);
        store.Read(RecentKey(k, "thumb"), &r.thumb);
    }
}

}  // namespace varelto::app
