// The main window "Varelto Lite": the status view along the bottom, the
// close rules, the cancel command and the opening of a project file.
#pragma once

#include <wx/frame.h>

class StatusView;
class wxThreadEvent;

class VexFrame : public wxFrame {
public:
    VexFrame(wxWindow *parent, wxWindowID id);
    ~VexFrame() override;

    // Opens a project file: a missing file is reported, a readable one is
    // loaded into the engine context and added to the recent projects.
    // true when the project was loaded.
    bool OpenProject(const wxString &path);
    // The status view's "Cancel": asks, then cancels the running engine job.
    void OnCancelJob();

    StatusView *GetStatusView() const { return statusView_; }

private:
    void OnClose(wxCloseEvent &event);
    void OnProgThreadEvent(wxThreadEvent &event);

    StatusView *statusView_ = nullptr;
};

// Sets the window's size to its current size plus (dx, dy).
void ResizeWindowBy(wxWindow *window, int dx, int dy);
