// The update check: a background thread asks the update service for its
// newest version and reports to the main window with one event; the window
// offers the download, which the engine fetches and checks against the
// service's checksum. Nothing downloaded is ever started: a checked file is
// kept and its place shown, anything else is deleted.
#pragma once

#include <wx/string.h>
#include <wx/event.h>
#include <wx/thread.h>

#include <vexa.h>

class wxEvtHandler;
class wxWindow;

// The service's answer, written by the check thread before its event.
struct UpdateInfo {
    int result = 0;  // 1: a newer version exists
    char version[64] = {};
    char url[1024] = {};
    char description[1024] = {};  // line breaks as the escapes \r and \n
    char sha256[65] = {};         // expected checksum of the setup file
};

// The event that ends the check (a plain wxThreadEvent).
extern const wxEventType UpdateCheckedEventType;

// Applies the keys "UpdateHost" and "DownloadHost" of the user store to the
// engine: true when an update host is set (else no request is ever made).
bool ConfigureUpdateHosts();

class VexaUpdateThread : public wxThread {
public:
    VexaUpdateThread(wxEvtHandler *window, UpdateInfo *info);
    ~VexaUpdateThread() override;

protected:
    ExitCode Entry() override;

private:
    wxEvtHandler *window_;
    UpdateInfo *info_;
};

// A version of exactly three numbers, "1.2.3".
bool IsPlainVersion(const char *version);
// The description with the escapes \r and \n turned into line breaks.
wxString ExpandLineEscapes(const wxString &text);
// The offer shown to the user.
wxString UpdateQuestion(const UpdateInfo &info);

enum class UpdateDownload { NotStarted, Kept, Failed };

// Downloads the setup file of `info` into `file` (its folder created for the
// user only), showing the progress under `parent`; keeps it only when it is
// complete and its checksum matches, else deletes it.
UpdateDownload DownloadUpdate(vexa_t *ctx, const UpdateInfo &info, const wxString &file, wxWindow *parent);
// Where the setup file of `version` goes: the user's data folder.
wxString UpdateFilePath(const char *version);
