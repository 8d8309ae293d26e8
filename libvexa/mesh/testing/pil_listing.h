// The PNG files of a folder as PIL decodes them: one line per file, sorted
// by name, "<name without .png> <mode> <width> <height>"; PIL's error
// message when it cannot decode one or is missing ("No module named").
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace varelto::mesh::test {

inline std::string pil_png_listing(const std::string &dir)
{
    // The system's interpreter, where the Debian package puts PIL.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string cmd = python + " -c \"import glob,os\nfrom PIL import Image\nfor f in sorted(glob.glob('" + dir +
                            "/*.png')):\n im=Image.open(f); im.load(); print(os.path.basename(f)[:-4], "
                            "im.mode, im.size[0], im.size[1])\" 2>&1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

}  // namespace varelto::mesh::test
