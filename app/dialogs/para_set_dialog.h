// "Parameters": the processing parameters of the open project on six pages
// (feature extraction and matching, coded targets, self-calibration terms,
// adjustment precisions, dense matching, meshing). The Config command fills
// the controls from the engine context and, after OK, writes them back and
// stores the parameter tables. What each control shows and stores is the
// table of plain functions below.
#pragma once

#include <vector>

#include <wx/arrstr.h>
#include <wx/dialog.h>

#include <vexa.h>

#include "dialogs/cuda_devices.h"

class wxCheckBox;
class wxChoice;
class wxNotebook;
class wxTextCtrl;

// Text fields of the dialog, in page order.
enum ParaTextField {
    kParaPeakThreshold, kParaFeatureNumber, kParaMinPhotoPair, kParaMinPointPair,
    kParaCodeRings, kParaMinArea, kParaMaxRms, kParaMaxRect,
    kParaCtrlPrecision, kParaGpsHorizon, kParaGpsVertical, kParaImuPrecision, kParaMaxIteration,
    kParaClusterMaxImage, kParaMinImage, kParaAngleThreshold,
    kParaOctreeDepth, kParaSamplePerNode, kParaMaxTexSize, kParaMaxTriNum,
    kParaTextFieldCount
};

// What the controls show: texts, selected items (-1 none) and check marks
// ("Cx", "Cy", "Fx", "Fy", "K1", "K2", "K3", "K4", "P1", "P2").
struct ParaFields {
    wxString text[kParaTextFieldCount];
    int modeItem = -1;   // "CPU", "GPU"
    int gpuItem = 0;     // "Auto...", then one item per listed device
    int scaleItem = -1;  // "1", "1/2", "1/4", "1/8"
    int lodItem = 1;     // "3", "4", "5"
    bool calib[10] = {};
};

// The devices of the "Default GPU" choice: their CUDA ordinals in list order.
std::vector<int> GpuOrdinals(const GpuDeviceInfo *devices, int count);
// The choice's items: "Auto" without a device, else "Auto[<automatic
// device's name>]", then one name per device.
wxArrayString GpuChoiceItems(const GpuDeviceInfo *devices, int count);

// The controls for the context's values.
ParaFields ParaFieldsFromContext(const vexa_t &ctx, const std::vector<int> &gpuOrdinals);
// Writes the controls back: parsed fields only when their text parses, the
// "always stored" fields their leading number; a "Scale Level" without a
// selection keeps the stored level (kept within 0..5).
void ParaFieldsToContext(const ParaFields &fields, const std::vector<int> &gpuOrdinals, vexa_t &ctx);
// The number kind of each text field.
int ParaFieldKind(int field);

class ParaSetDlg : public wxDialog {
public:
    ParaSetDlg(wxWindow *parent, wxWindowID id = wxID_ANY, const wxPoint &pos = wxDefaultPosition);
    ~ParaSetDlg() override;

    void SetFields(const ParaFields &fields, const wxArrayString &gpuItems);
    ParaFields Fields() const;

    wxNotebook *notebook = nullptr;
    wxTextCtrl *texts[kParaTextFieldCount] = {};
    wxChoice *modeChoice = nullptr;
    wxChoice *gpuChoice = nullptr;
    wxChoice *scaleChoice = nullptr;
    wxChoice *lodChoice = nullptr;
    wxCheckBox *calibBoxes[10] = {};

private:
    wxDECLARE_EVENT_TABLE();
};
