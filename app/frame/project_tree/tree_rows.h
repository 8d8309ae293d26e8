// The rows of the project tree: five categories with their switches, each
// switch standing for one display flag, with the rule of its status dot or
// its object count.
#pragma once

#include <array>

#include <wx/string.h>

typedef struct vexa_t vexa_t;

enum class TreeStatus { kNone, kUsesPos, kOriented, kHasTiePoints, kDense, kTin, kTex, kDsm, kDtm, kDom, kContour };
enum class TreeCount { kNone, kPoints, kLines, kPolylines, kSurfaces, kPiles, kProfiles };

inline constexpr int kProfilesFlag = -2;  // the "Profiles" row: the profile switch, not a view flag
inline constexpr int kCategoryRow = -1;

struct TreeRowSpec {
    const char *text;   // untranslated
    int icon;           // category rows: their icon; switch rows: -1
    int flag;           // index into viewFlags, kProfilesFlag or kCategoryRow
    TreeStatus status;
    TreeCount count;
};

inline constexpr int kProjectTreeRows = 21;
const std::array<TreeRowSpec, kProjectTreeRows> &ProjectTreeRows();

// The status column of a switch row: "1", "0", or empty for rows without a
// status dot.
wxString TreeRowStatus(const TreeRowSpec &row, const vexa_t *ctx);
// The number of objects a count row stands for; profiles counts the profile list.
int TreeRowCount(const TreeRowSpec &row, const vexa_t *ctx, int profiles);
