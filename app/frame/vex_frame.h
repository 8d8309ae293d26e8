// The main window "Varelto Lite": the status view along the bottom, the
// close rules, the job notices and the commands on projects and processing.
#pragma once

#include <memory>

#include <wx/frame.h>

#include "commands/job_notices.h"
#include "commands/project_files.h"
#include "commands/update_check.h"

class StatusView;
class wxImageList;
class wxThreadEvent;

class VexFrame : public wxFrame, public JobNoticeSink, public JobNoticeView {
public:
    VexFrame(wxWindow *parent, wxWindowID id);
    ~VexFrame() override;

    // Opens a project file (ribbon, command line, drop, welcome page): a
    // missing or unreadable file is reported; true when the project was read
    // and its loading job started.
    bool OpenProject(const wxString &path);
    // Builds the new project the wizard's answers describe on the photos and
    // cameras the context holds; takes the thumbnails (one per photo, may be
    // null). False, with a message naming the path, when it was not written.
    bool CreateProject(const NewProjectAnswers &answers, wxImageList *thumbnails);
    // The status view's "Cancel": asks, then cancels the running engine job.
    void OnCancelJob();

    // Commands (the ribbon's, the accelerators' and the welcome page's).
    void OnOpen(wxCommandEvent &event);
    void OnSave(wxCommandEvent &event);
    void OnLanguage(wxCommandEvent &event);
    void OnAbout(wxCommandEvent &event);
    void OnHelp(wxCommandEvent &event);
    void OnCalib(wxCommandEvent &event);
    void OnCode(wxCommandEvent &event);
    void OnAT(wxCommandEvent &event);
    void OnAdjust(wxCommandEvent &event);
    void OnTin(wxCommandEvent &event);
    void OnTex(wxCommandEvent &event);
    void OnMatchFinished(wxCommandEvent &event);
    // Clears what an earlier orientation left in the 3D view.
    void ResetOrientationScene();

    StatusView *GetStatusView() const { return statusView_; }
    // Oriented photos of the last orientation preview drawn.
    int PreviewOrientedCount() const { return previewOrientedCount_; }
    wxImageList *GetThumbnails() const { return thumbnailList.get(); }

    // JobNoticeSink / JobNoticeView
    wxEvtHandler *NoticeTarget() override { return this; }
    wxWindow *ProgressParent() override { return this; }
    void ShowProgress(int percent, const wxString &message) override;
    double ShownProgress() const override;
    void ShowOrientationPreview(const std::shared_ptr<const OrientationPreviewSnapshot> &snapshot) override;
    void OnJobFinished(const vexa_prog_t &prog) override;
    void OnProductFinished(const vexa_prog_t &prog) override;

    // Product job 4 of the batch's request.
    void StartProductJob();

    vexa_batch_param_t batchParams{};
    prd_job_t productJob{};
    int meshDisplayMode = 0;
    std::unique_ptr<wxImageList> thumbnailList;
    UpdateInfo updateInfo;

private:
    void OnClose(wxCloseEvent &event);
    void OnProgThreadEvent(ProgThreadEvent &event);
    void OnUpdateChecked(wxThreadEvent &event);
    void LoadThumbnails();
    void ShowProjectTitle();

    StatusView *statusView_ = nullptr;
    int previewOrientedCount_ = 0;
};

// Sets the window's size to its current size plus (dx, dy).
void ResizeWindowBy(wxWindow *window, int dx, int dy);
