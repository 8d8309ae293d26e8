// The list of the project's elevation profiles and the owner of the profile
// tool: the profiles, the template of the next one to be drawn, the store's
// path and the 3D overlay. It creates profiles (dialog, then a line drawn in
// the 3D view), generates them on a worker task behind a progress dialog,
// edits, shows or hides and deletes them, opens their result window and
// marks those whose source data changed since they were generated.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/panel.h>

#include <dem.h>
#include <vexa.h>

class DarkGrid;
struct ProfileOverlayNodes;

// What generates a profile: vexa_profile::Generate's arguments and result.
using ProfileGenerator = std::function<bool(vexa_t *, dsm_t *, vexa_profile::Product &,
                                            const std::function<bool(int)> &, std::string &)>;

class ProfilePanel : public wxPanel {
public:
    explicit ProfilePanel(wxWindow *parent);
    ~ProfilePanel() override;

    void CreateProfile();
    void CreateFromLine(const std::vector<vexa_profile::Vertex> &line);
    void EditSelectedProfile();
    void DeleteSelectedProfile();
    void SyncProject();
    void RefreshGrid();
    int GetSelectedIndex() const;
    bool SaveProfile(vexa_profile::Product &product);
    void ShowContextMenu(int row);
    // "Show / hide" of a row.
    void ToggleVisible(int row);

    // Generation (profile_generation.cpp).
    void Generate(vexa_profile::Product product);
    std::string BuildSourceSignature(int sources) const;

    // The result window of the selected profile (profile_result.cpp).
    void ShowResult();

    // The 3D overlay and picking (profile_overlay.cpp).
    void UpdateOverlay();
    void SetDraftLine(const std::vector<vexa_profile::Vertex> &vertices);
    bool PickProfile(double x, double y);
    void ShowSampleMarker(const vexa_profile::Sample &sample);
    // The overlay's nodes, null before the first update.
    ProfileOverlayNodes *OverlayNodes() const { return overlay_.get(); }

    bool profilesShown = false;
    std::string storePath;
    std::string projectPath;
    std::vector<vexa_profile::Product> profiles;
    vexa_profile::Product templateProduct;
    DarkGrid *grid = nullptr;
    // vexa_profile::Generate unless a test puts another in its place.
    ProfileGenerator generator;

private:
    void SelectRow(int row);
    std::unique_ptr<ProfileOverlayNodes> overlay_;
};

// The 32 x 32 icon of the profile tool.
wxBitmap CreateProfileToolBitmap();

// Whether the project is idle: an engine context without a running job.
bool ProfileProjectIdle();
