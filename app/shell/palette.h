// Colours and font of the dark theme, by role. Every themed window of the
// program takes its colours from here.
#pragma once

#include <wx/colour.h>
#include <wx/font.h>

namespace varelto::palette {

struct Rgb {
    unsigned char r, g, b;
    wxColour colour() const { return wxColour(r, g, b); }
};

inline constexpr Rgb kBackground{30, 35, 43};
inline constexpr Rgb kText{224, 230, 239};
inline constexpr Rgb kField{39, 46, 56};
inline constexpr Rgb kActive{43, 77, 119};
inline constexpr Rgb kAccent{91, 157, 249};
inline constexpr Rgb kBorder{49, 58, 70};

inline constexpr const char *kFontFace = "Segoe UI";
inline constexpr int kFontPoints = 10;

// The theme font; fontconfig substitutes the face where it is not installed.
inline wxFont ThemeFont()
{
    return wxFont(wxFontInfo(kFontPoints).FaceName(kFontFace));
}

}  // namespace varelto::palette
