/*
 * Grabs the X screen through ImageMagick's `import` into a temporary PPM file, and Load parses
 * that into bytes in memory that At and Count read by screen coordinates. Save goes the other way,
 * through a temporary PPM and `convert` to a PNG. A failed grab or load yields an empty shot, on
 * which ok() is false, At answers black and Save does nothing.
 */
#include "testing/screen_pixels.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace varelto::gui_test {
namespace {

// The process id keeps apart test programs running side by side, the counter the calls within one:
// process 4711 gets varelto-shot-4711-0.ppm, then varelto-shot-4711-1.ppm.
std::string TempName(const char *ext)
{
    static int counter = 0;
    std::ostringstream s;
    s << std::filesystem::temp_directory_path().string() << "/varelto-shot-" << getpid() << "-" << counter++ << ext;
    return s.str();
}

// Runs a shell command line built from fixed words and our own file names.
int Run(const std::string &command) { return std::system(command.c_str()); }

}  // namespace

std::string ToString(const Rgb &c)
{
    std::ostringstream s;
    // Without int() the uint8_t channels would be streamed as characters, 65 as "A".
    s << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
    return s.str();
}

ScreenShot ScreenShot::Grab()
{
    const std::string file = TempName(".ppm");
    ScreenShot shot;
    // `-depth 8` gives the maximum value 255 that Load insists on.
    if (Run("import -window root -depth 8 'ppm:" + file + "' 2>/dev/null") == 0) shot = Load(file);
    std::remove(file.c_str());
    return shot;
}

ScreenShot ScreenShot::Grab(int x, int y, int w, int h)
{
    const std::string file = TempName(".ppm");
    std::ostringstream crop;
    // ImageMagick geometry, WxH+X+Y: a 100 by 50 area at (10, 20) is "100x50+10+20".
    crop << w << "x" << h << "+" << x << "+" << y;
    ScreenShot shot;
    if (Run("import -window root -crop " + crop.str() + " -depth 8 'ppm:" + file + "' 2>/dev/null") == 0)
        shot = Load(file);
    std::remove(file.c_str());
    // Load starts at (0, 0), so the origin is set after it; At subtracts it again.
    shot.x0_ = x;
    shot.y0_ = y;
    return shot;
}

ScreenShot ScreenShot::Load(const std::string &ppmPath)
{
    ScreenShot shot;
    std::ifstream in(ppmPath, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || maxval != 255 || w <= 0 || h <= 0) return shot;
    // Exactly one whitespace byte parts the header from the pixels and >> leaves it unread; kept,
    // it would shift every channel by one.
    in.get();
    std::vector<uint8_t> data(static_cast<size_t>(w) * h * 3);
    if (!in.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(data.size()))) return shot;
    // The size is set only after a complete read, so a file cut short leaves ok() false.
    shot.width_ = w;
    shot.height_ = h;
    shot.rgb_ = std::move(data);
    return shot;
}

Rgb ScreenShot::At(int x, int y) const
{
    x -= x0_;
    y -= y0_;
    // Outside the picture the answer is black, so Count for black also counts positions beyond the
    // edge.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    // Rows lie top down, three bytes a pixel: in a picture 100 wide, (2, 1) starts at byte (100 +
    // 2) * 3 = 306.
    const size_t i = (static_cast<size_t>(y) * width_ + x) * 3;
    return {rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

int ScreenShot::Count(int x, int y, int w, int h, Rgb colour) const
{
    int n = 0;
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i)
            if (At(i, j) == colour) ++n;
    return n;
}

void ScreenShot::Save(const std::string &name) const
{
    if (!ok()) return;
    const std::string folder = ScreenshotFolder();
    std::filesystem::create_directories(folder);
    const std::string ppm = TempName(".ppm");
    {
        // The inner block closes the stream, so the file is complete before `convert` opens it.
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << width_ << " " << height_ << "\n255\n";
        out.write(reinterpret_cast<const char *>(rgb_.data()), static_cast<std::streamsize>(rgb_.size()));
    }
    Run("convert '" + ppm + "' '" + folder + "/" + name + ".png' 2>/dev/null");
    std::remove(ppm.c_str());
}

std::string ScreenshotFolder()
{
    const char *env = std::getenv("VARELTO_SCREENSHOT_DIR");
    // A variable set to an empty text counts as not set.
    if (env && *env) return env;
#ifdef VARELTO_SCREENSHOT_DEFAULT_DIR
    return VARELTO_SCREENSHOT_DEFAULT_DIR;
#else
    return std::filesystem::temp_directory_path().string() + "/varelto-screenshots";
#endif
}

}  // namespace varelto::gui_test
