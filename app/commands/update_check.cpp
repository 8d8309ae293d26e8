/*
 * Checks for a newer version in the background and downloads its setup file behind a progress
 * dialog. ConfigureUpdateHosts hands the stored hosts to the engine; the thread then fills an
 * UpdateInfo and queues one event, after which UpdateQuestion and DownloadUpdate can read that
 * struct. Reading it before the event would race with the thread.
 */
#include "commands/update_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <wx/config.h>
#include <wx/filename.h>
#include <wx/progdlg.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include "shell/settings_store.h"

const wxEventType UpdateCheckedEventType = wxNewEventType();

bool ConfigureUpdateHosts()
{
    wxConfigBase *store = varelto::app::UserStore();
    const wxString update = store->Read("UpdateHost", wxEmptyString);
    const wxString download = store->Read("DownloadHost", wxEmptyString);
    vexa_set_update_hosts(update.utf8_str(), download.utf8_str());
    return !update.empty();
}

// A detached wxThread deletes itself when it ends, so it must be created with new. Both pointers
// are only borrowed: window and info have to outlive the check.
VexaUpdateThread::VexaUpdateThread(wxEvtHandler *window, UpdateInfo *info)
    : wxThread(wxTHREAD_DETACHED), window_(window), info_(info)
{
}

VexaUpdateThread::~VexaUpdateThread() = default;

wxThread::ExitCode VexaUpdateThread::Entry()
{
    info_->result = vexa_version_check(info_->version, sizeof info_->version, info_->url, sizeof info_->url,
                                       info_->description, sizeof info_->description, info_->sha256,
                                       sizeof info_->sha256);
    // Queued last, so the answer is complete when the handler runs; wxQueueEvent takes ownership
    // of the event.
    wxQueueEvent(window_, new wxThreadEvent(UpdateCheckedEventType));
    return nullptr;
}

bool IsPlainVersion(const char *version)
{
    if (!version) return false;
    // Three runs of one to nine digits, separated by single dots.
    int parts = 0, digits = 0;
    // The terminator closes a run as a dot does: "1.2.3" reaches it and makes parts 3, "1.2" only
    // 2, and "1..2" fails at the second dot because digits is 0.
    for (const char *c = version;; ++c) {
        if (*c >= '0' && *c <= '9') {
            if (++digits > 9) return false;
        } else if ((*c == '.' || *c == '\0') && digits > 0) {
            ++parts;
            digits = 0;
            if (*c == '\0') return parts == 3;
        } else {
            return false;
        }
    }
}

wxString ExpandLineEscapes(const wxString &text)
{
    wxString out = text;
    out.Replace("\\r", "\r");
    out.Replace("\\n", "\n");
    return out;
}

wxString UpdateQuestion(const UpdateInfo &info)
{
    return wxString::Format(_("New version:%s\n%s\nWill you download it now?"), wxString::FromUTF8(info.version),
                            ExpandLineEscapes(wxString::FromUTF8(info.description)));
}

wxString UpdateFilePath(const char *version)
{
    // The version becomes part of a file name, so one holding a slash gives an empty path, which
    // DownloadUpdate answers with NotStarted.
    if (!IsPlainVersion(version)) return wxEmptyString;
    wxFileName file(wxStandardPaths::Get().GetUserDataDir(), wxString::Format("varelto_%s_setup", version));
    return file.GetFullPath();
}

UpdateDownload DownloadUpdate(vexa_t *ctx, const UpdateInfo &info, const wxString &file, wxWindow *parent)
{
    if (file.empty() || !IsPlainVersion(info.version)) return UpdateDownload::NotStarted;
    const wxString folder = wxFileName(file).GetPath();
    if (!wxFileName::DirExists(folder) && !wxFileName::Mkdir(folder, 0700, wxPATH_MKDIR_FULL))
        return UpdateDownload::Failed;
    ::chmod(folder.fn_str(), 0700);
    ::unlink(file.fn_str());  // never through a link or into an earlier file

    // The running job writes to these locals, so once it has started the function must not return
    // before the loop below sees it end.
    int totalBytes = 0, done = 0, status = VEXA_DOWNLOAD_RUNNING;
    const wxScopedCharBuffer target = file.utf8_str();
    if (!vexa_download_file(ctx, info.url, target.data(), &totalBytes, &done, info.sha256[0] ? info.sha256 : nullptr,
                            &status))
        return UpdateDownload::NotStarted;

    wxProgressDialog dialog(_("Update"), _("Downloading Varelto setup file..."), 100, parent,
                            wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    int shown = 0;
    while (vexa_thread_finish(ctx)) {
        const int total = __atomic_load_n(&totalBytes, __ATOMIC_RELAXED);
        if (total > 0) {
            const double percent = __atomic_load_n(&done, __ATOMIC_RELAXED) * 100.0 / total;
            // Redraws only after a gain of a whole percent: 10 of 400 bytes is 2.5, shown as 2,
            // and the next update waits for 3.
            if (percent >= shown + 1) {
                shown = std::min(static_cast<int>(percent), 100);
                dialog.Update(shown, wxEmptyString);
            }
        }
        wxMilliSleep(200);
    }
    dialog.Hide();

    wxStructStat st;
    const bool complete = status == VEXA_DOWNLOAD_VERIFIED && totalBytes > 0 && done == totalBytes &&
                          wxStat(file, &st) == 0 && st.st_size == totalBytes;
    if (complete) return UpdateDownload::Kept;
    ::unlink(file.fn_str());
    return UpdateDownload::Failed;
}
