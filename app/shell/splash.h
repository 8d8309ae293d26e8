// The start-up picture, drawn by the program itself.
#pragma once

#include <wx/bitmap.h>

namespace varelto::app {

inline constexpr int kSplashWidth = 515;
inline constexpr int kSplashHeight = 313;

// The picture with the engine's version text in white at (420, 140, 120, 30).
wxBitmap BuildSplashPicture();
// Shows the picture centred on the screen for one second; the wait keeps the
// picture painted. Without a valid picture it only waits.
void ShowSplash(const wxBitmap &picture);

}  // namespace varelto::app
