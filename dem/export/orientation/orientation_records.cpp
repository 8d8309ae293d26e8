// Names and safe text of the orientation exports (see orientation_records.h).
#include "export/orientation/orientation_records.h"

#include <cstring>

namespace varelto::dem {

// Each function here returns a new string and leaves its input unchanged; a null path, or one
// ending in '/', gives an empty name.
std::string name_after_last_slash(const char *path)
{
    if (!path) return {};
    const char *slash = std::strrchr(path, '/');
    return slash ? std::string(slash + 1) : std::string(path);
}

std::string xml_escaped(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // The cast keeps UTF-8 bytes from 0x80 up, which a signed char would make negative and
            // so drop.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') break;
            out += c;
        }
    }
    return out;
}

std::string safe_file_component(const std::string &name)
{
    std::string out = name;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || std::strchr("/\\:*?\"<>|", c)) c = '_';
    // An empty name also gets here. Only the first dot is replaced, so "." gives "_" and ".."
    // gives "_.".
    if (out.find_first_not_of('.') == std::string::npos) out = "_" + out.substr(out.empty() ? 0 : 1);
    return out;
}

}  // namespace varelto::dem
