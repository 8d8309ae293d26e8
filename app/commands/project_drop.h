// Project files dropped on the main window: exactly one ".qva" file is
// taken, and opened once the drop has finished.
#pragma once

#include <wx/dnd.h>

class VexFrame;

class ProjectFileDropTarget : public wxFileDropTarget {
public:
    explicit ProjectFileDropTarget(VexFrame *frame) : frame_(frame) {}
    bool OnDropFiles(wxCoord x, wxCoord y, const wxArrayString &files) override;

private:
    VexFrame *frame_;
};
