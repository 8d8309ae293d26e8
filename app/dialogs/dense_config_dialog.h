// "Generate dense point cloud": the image downsampling level and the number
// of distinct photos that must support each fused point.
#pragma once

#include <wx/dialog.h>

class wxChoice;
class wxSpinCtrl;

// The level the choice selects: the stored level clamped to 0..5.
int DenseLevelItem(int level);
// The range of the minimum supporting images: 2 .. max(2, photos).
int DenseMaxSupport(int photos);
// The minimum shown: the stored one clamped to that range.
int DenseSupportValue(int minimum, int photos);
// The six items: "0 - Original size", then "n - 1/2^n width and height".
wxArrayString DenseLevelItems();

class DenseConfigDialog : public wxDialog {
public:
    DenseConfigDialog(wxWindow *parent, int level, int minSupport, int photos);
    ~DenseConfigDialog() override;

    int GetDownsampling() const;
    int GetMinSupportingImages() const;

    wxChoice *levelChoice = nullptr;
    wxSpinCtrl *supportSpin = nullptr;
};
