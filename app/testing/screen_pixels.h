// Screenshots of the test's X server and a reader of their pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varelto::gui_test {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb &o) const { return !(*this == o); }
};
std::string ToString(const Rgb &c);

class ScreenShot {
public:
    // The whole screen now (ImageMagick's import -window root). Not ok() when
    // the grab failed.
    static ScreenShot Grab();
    // Only a rectangle of the screen (quicker); pixels keep their screen
    // coordinates.
    static ScreenShot Grab(int x, int y, int w, int h);
    // A picture file in the binary PPM format (P6, 8 bits).
    static ScreenShot Load(const std::string &ppmPath);

    bool ok() const { return width_ > 0; }
    int width() const { return width_; }
    int height() const { return height_; }
    Rgb At(int x, int y) const;
    // Pixels of exactly this colour inside the rectangle.
    int Count(int x, int y, int w, int h, Rgb colour) const;
    // Keeps the picture as <screenshot folder>/<name>.png for a person to look at.
    void Save(const std::string &name) const;

private:
    int x0_ = 0, y0_ = 0;  // screen position of the first pixel
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> rgb_;
};

// Where Save puts pictures: VARELTO_SCREENSHOT_DIR, else the build's
// app/screenshots folder.
std::string ScreenshotFolder();

}  // namespace varelto::gui_test
