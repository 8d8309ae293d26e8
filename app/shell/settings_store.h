// The per-user store of the program: language, processing host and the four
// most recent projects, in one text file under the user's configuration
// folder ($XDG_CONFIG_HOME, else ~/.config): Brelvanto/VareltoLite.conf.
// Reads that fall back to a default write the default (record-defaults mode).
#pragma once

#include <wx/string.h>

class wxConfigBase;
class wxDateTime;

// One entry of the recent-projects table. A record whose nph is 0 or less
// counts as empty.
struct RecentProject {
    wxString name;   // project file path
    wxString thumb;  // thumbnail picture path, may be empty
    wxString time;   // last use, "%Y-%m-%d %H:%M:%S" local time
    int nph = 0;     // photo count
};

inline constexpr int kRecentProjects = 4;
extern RecentProject g_recentProjects[kRecentProjects];

namespace varelto::app {

inline constexpr const char *kVendorName = "Brelvanto";
inline constexpr const char *kAppName = "VareltoLite";
inline constexpr const char *kDefaultHostName = "0.0.0.0:3000";

// The store, created on first use. Sets the application's vendor and
// application names first (when the application object exists).
wxConfigBase *UserStore();
// The file behind the store.
wxString UserStorePath();
// Writes what is pending and drops the store object (the next UserStore()
// opens the file again). Used at exit and by tests that change the folder.
void CloseUserStore();

// The language of this start: "LanguageCode" when set (zh_CN / zh-Hans,
// zh_TW / zh-Hant, anything else English), else "Language" (default: the
// system language) normalised, with "LanguageCode" written. "Language" is
// written in every case.
int ResolveStartLanguage(wxConfigBase &store, int systemLanguage);
// Records a new language for the next start; false (and nothing written)
// when it normalises to the one in use.
bool StoreLanguage(wxConfigBase &store, int &inUse, int code);

wxString ReadHostName(wxConfigBase &store);
void WriteHostName(wxConfigBase &store, const wxString &host);

// Moves or inserts `path` at the top of the table and writes records
// 1..n; keys beyond n are left as they are.
void AddRecentProject(wxConfigBase &store, RecentProject (&table)[kRecentProjects], const wxString &path,
                      const wxString &thumb, int nph, const wxDateTime &now);
void LoadRecentProjects(wxConfigBase &store, RecentProject (&table)[kRecentProjects]);
// Drops `path` from the table (the entries after it move up) and writes
// records 1..4, an emptied record with photo count 0; false when the path
// is not in the table.
bool RemoveRecentProject(wxConfigBase &store, RecentProject (&table)[kRecentProjects], const wxString &path);

}  // namespace varelto::app
