// The calibration board: a full-screen white field with a regular grid of
// black dots in true millimetres and four ringed dots (one with a black
// core) that fix its origin and orientation. The user photographs the screen
// with the camera to be calibrated; Escape closes it.
#pragma once

#include <vector>

#include <wx/dialog.h>

// One dot of the board, millimetres from the window's top left. level: 0 a
// plain dot, 1 a ring, 2 a ring with a black core.
struct BoardDot {
    int column = 0, row = 0;
    int x = 0, y = 0;
    int level = 0;
};

struct BoardLayout {
    int pitch = 24, radius = 5;  // mm
    int columns = 0, rows = 0;
    int markerColumn = 0, markerRow = 0;  // of the cored ring
    int originX = 0, originY = 0;         // centre of dot (0, 0)
    std::vector<BoardDot> dots;           // column by column
};

// The board for a window of width x height millimetres; kind 0: 24 mm pitch,
// 5 mm radius, four marked dots; kind 1: 6 mm pitch, 1 mm radius, none.
BoardLayout LayOutBoard(int width, int height, int kind);

class CalibBoardDlg : public wxDialog {
public:
    CalibBoardDlg(wxWindow *parent, int kind, wxWindowID id = wxID_ANY);
    ~CalibBoardDlg() override;

    int Kind() const { return kind_; }
    // Whether this board hid the pointer and has not shown it again.
    bool HidesCursor() const { return cursorHidden_; }

private:
    void OnClose(wxCloseEvent &event);
    void OnPaint(wxPaintEvent &event);
    void OnKeyUp(wxKeyEvent &event);
    void ShowPointer(bool show);

    int kind_ = 0;
    bool cursorHidden_ = false;
    bool keyboardAsked_ = false;
    wxWindow *surface_ = nullptr;  // the board's face; holds the keyboard
};

// The Board command: a new board of kind 0 over the main window's display,
// full screen, focused.
void RunBoardCommand();
