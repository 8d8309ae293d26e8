/*
 * Moves processing parameters between the engine context and the controls of a six-page dialog.
 * ParaFieldsFromContext turns the context into a ParaFields record, SetFields shows it, Fields
 * reads the controls again and ParaFieldsToContext stores the result. The record holds only texts,
 * item numbers and check marks, so both conversions run without a window. The GPU item is a
 * position in a device list, so filling and storing must use the same list of ordinals. Some
 * fields keep their old value when the text does not parse, while others are always overwritten.
 */
#include "dialogs/para_set_dialog.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/dialog_fields.h"
#include "shell/dark_caption.h"
#include "shell/theme/number_field.h"
#include "shell/vex_app.h"

wxBEGIN_EVENT_TABLE(ParaSetDlg, wxDialog)
wxEND_EVENT_TABLE()

namespace {

// A base-10 whole number in the 32-bit range, the whole text.
bool ParseWhole(const wxString &text, int32_t *out)
{
    // The buffer is kept in a variable because end points into it until the last check.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (utf8.length() == 0) return false;
    // strtol sets errno on overflow but never clears it, so an older error would otherwise refuse
    // a good number.
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(utf8.data(), &end, 10);
    // "12abc" fails because end stops at the "a". The explicit range check is needed where long
    // has 64 bits: 3000000000 then parses without an error but does not fit the field.
    if (errno || end == utf8.data() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Leaves the field untouched when the text is empty, malformed or out of range.
void StoreWhole(const wxString &text, int32_t &field)
{
    int32_t v = 0;
    if (ParseWhole(text, &v)) field = v;
}

// The same rule for decimals: a text such as "nan" is not finite and keeps the stored value.
void StoreDouble(const wxString &text, double &field)
{
    double v = 0;
    if (VexaDialogs::ParseNumber(text, Finite, &v)) field = v;
}

// The order of this table is shared with ParaFields::calib and the check box labels in the
// constructor, so a change has to be made in all three. The index must be 0 to 9, and the pointer
// refers into the given record.
int32_t *CalibFlags(vexa_sbacfg_t &s, int i)
{
    int32_t *flags[10] = {&s.cx, &s.cy, &s.fx, &s.fy, &s.k1, &s.k2, &s.k3, &s.k4, &s.p1, &s.p2};
    return flags[i];
}

wxString WholeText(int32_t v) { return wxString::Format("%d", v); }

}  // namespace

std::vector<int> GpuOrdinals(const GpuDeviceInfo *devices, int count)
{
    std::vector<int> ordinals;
    // A null list gives no ordinals, whatever the count.
    for (int i = 0; devices && i < count; ++i) ordinals.push_back(devices[i].ordinal);
    return ordinals;
}

wxArrayString GpuChoiceItems(const GpuDeviceInfo *devices, int count)
{
    wxArrayString items;
    // A negative result means that no device can be chosen, and the item is then plain "Auto".
    const int automatic = SelectCudaDevice(devices, count, -1);
    if (automatic < 0)
        items.Add(_("Auto"));
    else
        items.Add(_("Auto") + "[" + wxString::FromUTF8(devices[automatic].name) + "]");
    // Device i becomes item i + 1, in the same order as GpuOrdinals, which the conversions below
    // rely on.
    for (int i = 0; i < count; ++i) items.Add(wxString::FromUTF8(devices[i].name));
    return items;
}

// Used for the validators only. The storing code picks its parser itself, so a new decimal field
// must be listed here and stored as a decimal there; left out here, it would be checked as a whole
// number.
int ParaFieldKind(int field)
{
    switch (field) {
    case kParaPeakThreshold:
    case kParaCtrlPrecision:
    case kParaGpsHorizon:
    case kParaGpsVertical:
    case kParaImuPrecision:
    case kParaAngleThreshold:
    case kParaSamplePerNode:
        return Finite;
    default:
        return Whole;
    }
}

ParaFields ParaFieldsFromContext(const vexa_t &ctx, const std::vector<int> &ordinals)
{
    const vexa_featcfg_t &f = ctx.featcfg;
    const vexa_codecfg_t &c = ctx.codecfg;
    const vexa_sbacfg_t &s = ctx.sbacfg;
    const vexa_tincfg_t &t = ctx.tincfg;
    ParaFields p;
    wxString *x = p.text;
    x[kParaPeakThreshold] = FormatNumber("%.1E", f.peakThreshold);
    x[kParaFeatureNumber] = WholeText(f.nfeat);
    x[kParaMinPhotoPair] = WholeText(f.npair);
    x[kParaMinPointPair] = WholeText(f.nmatch);
    x[kParaCodeRings] = WholeText(c.bitnum);
    x[kParaMinArea] = WholeText(c.minarea);
    x[kParaMaxRms] = WholeText(c.maxrms);
    x[kParaMaxRect] = WholeText(c.maxrect);
    x[kParaCtrlPrecision] = FormatNumber("%.03f", s.ctrl);
    x[kParaGpsHorizon] = FormatNumber("%.03f", s.gpsh);
    x[kParaGpsVertical] = FormatNumber("%.03f", s.gpsv);
    x[kParaImuPrecision] = FormatNumber("%.03f", s.imu);
    x[kParaMaxIteration] = WholeText(s.iter);
    x[kParaClusterMaxImage] = WholeText(f.maximg);
    x[kParaMinImage] = WholeText(f.minimg);
    x[kParaAngleThreshold] = FormatNumber("%.0f", f.maxangle);
    x[kParaOctreeDepth] = WholeText(t.depth);
    x[kParaSamplePerNode] = FormatNumber("%.1f", t.sample);
    x[kParaMaxTexSize] = WholeText(t.texsize);
    x[kParaMaxTriNum] = WholeText(t.trinum);
    // Any other stored mode shows no selection, and storing without a selection leaves that mode
    // as it was.
    p.modeItem = f.gpu == 0 || f.gpu == 1 ? f.gpu : -1;
    if (f.bestgpu < 0) {
        p.gpuItem = 0;
    } else {
        // The stored value is a CUDA ordinal, not a position. With ordinals {0, 2}, a stored 2 is
        // found at position 1 and shows as item 2, while a stored 1 is not listed and shows no
        // selection.
        const auto at = std::find(ordinals.begin(), ordinals.end(), f.bestgpu);
        p.gpuItem = at == ordinals.end() ? -1 : static_cast<int>(at - ordinals.begin()) + 1;
    }
    p.scaleItem = f.level >= 0 && f.level <= 3 ? f.level : -1;
    // Depths 3 to 5 map to items 0 to 2. Any other depth shows item 1, so a stored 7 becomes 4
    // once the fields are written back.
    p.lodItem = t.loddepth >= 3 && t.loddepth <= 5 ? t.loddepth - 3 : 1;
    // CalibFlags hands out writable pointers, so it works on a copy of the constant context's
    // record.
    vexa_sbacfg_t flags = s;
    // Any nonzero flag counts as checked; storing writes 1, so a flag of 9 comes back as 1.
    for (int i = 0; i < 10; ++i) p.calib[i] = *CalibFlags(flags, i) != 0;
    return p;
}

void ParaFieldsToContext(const ParaFields &p, const std::vector<int> &ordinals, vexa_t &ctx)
{
    vexa_featcfg_t &f = ctx.featcfg;
    vexa_codecfg_t &c = ctx.codecfg;
    vexa_sbacfg_t &s = ctx.sbacfg;
    vexa_tincfg_t &t = ctx.tincfg;
    const wxString *x = p.text;
    StoreDouble(x[kParaPeakThreshold], f.peakThreshold);
    StoreWhole(x[kParaFeatureNumber], f.nfeat);
    StoreWhole(x[kParaMinPhotoPair], f.npair);
    StoreWhole(x[kParaMinPointPair], f.nmatch);
    if (p.modeItem == 0 || p.modeItem == 1) f.gpu = p.modeItem;
    // Item 1 is the first ordinal, as item 0 is the automatic one. A stored device missing from
    // the list had no selection and therefore turns into -1 here.
    if (p.gpuItem >= 1 && p.gpuItem <= static_cast<int>(ordinals.size()))
        f.bestgpu = ordinals[p.gpuItem - 1];
    else
        f.bestgpu = -1;  // the automatic item, or no item at all
    StoreWhole(x[kParaCodeRings], c.bitnum);
    StoreWhole(x[kParaMinArea], c.minarea);
    StoreWhole(x[kParaMaxRms], c.maxrms);
    StoreWhole(x[kParaMaxRect], c.maxrect);
    for (int i = 0; i < 10; ++i) *CalibFlags(s, i) = p.calib[i] ? 1 : 0;
    StoreDouble(x[kParaCtrlPrecision], s.ctrl);
    StoreDouble(x[kParaGpsHorizon], s.gpsh);
    StoreDouble(x[kParaGpsVertical], s.gpsv);
    StoreDouble(x[kParaImuPrecision], s.imu);
    // Stored without a parse check: an empty text gives 0 and does not keep the old value. The
    // depth, sample, texture size and triangle number below follow the same rule.
    s.iter = LeadingWhole(x[kParaMaxIteration]);
    StoreWhole(x[kParaClusterMaxImage], f.maximg);
    StoreWhole(x[kParaMinImage], f.minimg);
    // With no selection, a stored level of 5 stays 5 and a 9 would become 5.
    if (p.scaleItem >= 0 && p.scaleItem <= 3)
        f.level = p.scaleItem;
    else
        f.level = std::clamp(f.level, 0, 5);  // a level the choice does not offer stays
    StoreDouble(x[kParaAngleThreshold], f.maxangle);
    t.depth = LeadingWhole(x[kParaOctreeDepth]);
    t.sample = LeadingNumber(x[kParaSamplePerNode]);
    // The clamp also covers a missing selection: -1 becomes 0 and stores depth 3.
    t.loddepth = 3 + std::clamp(p.lodItem, 0, 2);
    t.texsize = LeadingWhole(x[kParaMaxTexSize]);
    t.trinum = LeadingWhole(x[kParaMaxTriNum]);
}

ParaSetDlg::ParaSetDlg(wxWindow *parent, wxWindowID id, const wxPoint &pos)
    : wxDialog(parent, id, _("Parameters"), pos, wxDefaultSize, 0)
{
    // The window style is 0, which asks for no system title bar, so the dialog brings its own
    // caption.
    auto *caption = new DarkCaption(this);
    caption->SetMinSize(wxSize(-1, 32));
    notebook = new wxNotebook(this, wxID_ANY);

    struct PageSpec {
        wxPanel *panel;
        wxFlexGridSizer *grid;
    };
    // A label and its control take one cell each, so four columns hold two parameters per row and
    // two columns hold one. The row count of 0 lets the grid grow as pairs are added.
    const auto page = [&](const wxString &title, int columns, bool columnGaps) {
        auto *panel = new wxPanel(notebook, wxID_ANY);
        auto *grid = new wxFlexGridSizer(0, columns, 20, columnGaps ? 20 : 0);
        auto *box = new wxBoxSizer(wxVERTICAL);
        box->Add(grid, 1, wxEXPAND | wxALL, 10);
        panel->SetSizer(box);
        notebook->AddPage(panel, title);
        return PageSpec{panel, grid};
    };
    // Files the control under its enum value. Each value below kParaTextFieldCount needs one such
    // call, because later loops use every entry of texts without a null check.
    const auto text = [&](PageSpec &p, const wxString &label, int field) {
        p.grid->Add(new wxStaticText(p.panel, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
        texts[field] = new wxTextCtrl(p.panel, wxID_ANY);
        p.grid->Add(texts[field], 1, wxEXPAND);
    };
    const auto choice = [&](PageSpec &p, const wxString &label, const wxArrayString &items, int width) {
        p.grid->Add(new wxStaticText(p.panel, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
        auto *c = new wxChoice(p.panel, wxID_ANY, wxDefaultPosition, wxSize(width, -1), items);
        p.grid->Add(c, 1, wxEXPAND);
        return c;
    };

    PageSpec feature = page(_("Feature"), 4, true);
    text(feature, _("Peak Threshold"), kParaPeakThreshold);
    text(feature, _("Feature Number"), kParaFeatureNumber);
    text(feature, _("Min Photo Pair"), kParaMinPhotoPair);
    text(feature, _("Min Point Pair"), kParaMinPointPair);
    // The temporary array lives until the end of this statement, long enough for wxArrayString to
    // copy its texts.
    modeChoice = choice(feature, _("Mode"), wxArrayString(2, std::array<wxString, 2>{_("CPU"), _("GPU")}.data()), -1);
    // Stays empty until SetFields supplies the device names.
    gpuChoice = choice(feature, _("Default GPU"), wxArrayString(), 200);

    PageSpec code = page(_("Code"), 4, true);
    text(code, _("Code rings"), kParaCodeRings);
    text(code, _("Min area(px)"), kParaMinArea);
    text(code, _("Max rms(px)"), kParaMaxRms);
    text(code, _("Max rect(px)"), kParaMaxRect);

    PageSpec calib = page(_("Self Calib"), 4, true);
    // Same order as CalibFlags, since check box i is stored through flag i.
    const char *const terms[10] = {"Cx", "Cy", "Fx", "Fy", "K1", "K2", "K3", "K4", "P1", "P2"};
    for (int i = 0; i < 10; ++i) {
        calibBoxes[i] = new wxCheckBox(calib.panel, wxID_ANY, wxGetTranslation(terms[i]));
        // The boxes carry their own labels and take a single cell, so ten of them fill two rows
        // and half of a third.
        calib.grid->Add(calibBoxes[i]);
    }

    PageSpec bundle = page(_("BundleAdjust"), 2, true);
    text(bundle, _("Ctrol Point Precision(m)"), kParaCtrlPrecision);
    text(bundle, _("GPS Horizon Precision(m)"), kParaGpsHorizon);
    text(bundle, _("GPS Vertical Precision(m)"), kParaGpsVertical);
    text(bundle, _("IMU Data Precision(deg)"), kParaImuPrecision);
    text(bundle, _("Max Iteration"), kParaMaxIteration);

    PageSpec dense = page(_("Dense"), 4, true);
    text(dense, _("Cluster max image"), kParaClusterMaxImage);
    text(dense, _("Min image"), kParaMinImage);
    // The item number is the stored level itself: "1/4" is item 2 and level 2.
    const wxString scales[] = {"1", "1/2", "1/4", "1/8"};
    scaleChoice = choice(dense, _("Scale Level"), wxArrayString(4, scales), -1);
    text(dense, _("Angle threshold"), kParaAngleThreshold);

    PageSpec mesh = page(_("Mesh"), 4, false);
    text(mesh, _("Octree depth"), kParaOctreeDepth);
    text(mesh, _("Sample per node"), kParaSamplePerNode);
    const wxString lods[] = {"3", "4", "5"};
    lodChoice = choice(mesh, _("Max LOD level"), wxArrayString(3, lods), -1);
    text(mesh, _("Max tex size(px)"), kParaMaxTexSize);
    text(mesh, _("Max tri num"), kParaMaxTriNum);

    auto *top = new wxBoxSizer(wxVERTICAL);
    top->Add(caption, 0, wxEXPAND);
    top->Add(notebook, 1, wxEXPAND | wxALL, 5);
    top->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    if (wxSizer *buttons = CreateStdDialogButtonSizer(wxOK | wxCANCEL)) top->Add(buttons, 0, wxEXPAND | wxALL, 5);
    SetSizerAndFit(top);

    // A window that lies on no display gives wxNOT_FOUND, and display 0 is used then.
    const int displayIndex = wxDisplay::GetFromWindow(this);
    const wxRect area = wxDisplay(displayIndex == wxNOT_FOUND ? 0u : static_cast<unsigned>(displayIndex)).GetClientArea();
    // Half the display's width and 55 percent of its height, with a floor of 600 by 400, but never
    // more than the display offers. A usable area of 1000 by 600 gives 600 by 400, as 500 and 330
    // are below the floor.
    notebook->SetMinSize(wxSize(std::min(std::max(600, area.width / 2), area.width),
                                std::min(std::max(400, static_cast<int>(area.height * 0.55)), area.height)));
    // The first fit came before the notebook's minimum size was known, so the dialog is fitted
    // again and then centred.
    Fit();
    Centre(wxBOTH);

    // Asked once, while the dialog is built: OK stays disabled for this dialog after a nonzero
    // result. The lookup needs the button sizer created above.
    if (g_context && vexa_thread_finish(g_context))
        if (wxWindow *ok = FindWindow(wxID_OK)) ok->Disable();
    // Runs last because every text control must exist by now.
    for (int i = 0; i < kParaTextFieldCount; ++i) VexaDialogs::AttachNumberValidator(texts[i], ParaFieldKind(i));
}

ParaSetDlg::~ParaSetDlg() = default;

void ParaSetDlg::SetFields(const ParaFields &p, const wxArrayString &gpuItems)
{
    for (int i = 0; i < kParaTextFieldCount; ++i) texts[i]->ChangeValue(p.text[i]);
    modeChoice->SetSelection(p.modeItem);
    // The items go in before the selection, since replacing them drops the current selection.
    gpuChoice->Set(gpuItems);
    // An item beyond the given list is shown as no selection, so a list shorter than the one used
    // for the conversion cannot select a missing entry.
    gpuChoice->SetSelection(p.gpuItem < static_cast<int>(gpuItems.size()) ? p.gpuItem : -1);
    scaleChoice->SetSelection(p.scaleItem);
    lodChoice->SetSelection(p.lodItem);
    for (int i = 0; i < 10; ++i) calibBoxes[i]->SetValue(p.calib[i]);
}

ParaFields ParaSetDlg::Fields() const
{
    ParaFields p;
    for (int i = 0; i < kParaTextFieldCount; ++i) p.text[i] = texts[i]->GetValue();
    // GetSelection returns wxNOT_FOUND, which is -1, when nothing is selected; that is the same
    // mark ParaFields uses for no item.
    p.modeItem = modeChoice->GetSelection();
    p.gpuItem = gpuChoice->GetSelection();
    p.scaleItem = scaleChoice->GetSelection();
    p.lodItem = lodChoice->GetSelection();
    for (int i = 0; i < 10; ++i) p.calib[i] = calibBoxes[i]->GetValue();
    return p;
}
