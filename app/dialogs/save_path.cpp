/*
 * Completes a chosen file name with the extension of the selected file type. ChosenSavePath only
 * extracts the chooser's values; WithChosenExtension works on plain strings and returns the path
 * unchanged whenever a condition fails.
 */
#include "dialogs/save_path.h"

#include <vector>

#include <wx/filedlg.h>

std::string WithChosenExtension(const std::string &path, const std::string &wildcard, int filterIndex)
{
    // Looks at the last component only, so the dot in "/d.x/ortho" does not count as an extension.
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A leading dot names a hidden file, not an extension.
    if (name.empty() || name.find('.', 1) != std::string::npos) return path;
    // The wildcard alternates descriptions and patterns.
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t bar = wildcard.find('|', start);
        parts.push_back(wildcard.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    // Patterns sit at odd positions: type 1 of "A|*.tif|B|*.jpg" is part 3, "*.jpg".
    const size_t at = 2 * static_cast<size_t>(filterIndex) + 1;
    if (filterIndex < 0 || at >= parts.size()) return path;
    const std::string &pattern = parts[at];
    // Rejects patterns without one plain extension, such as "*.*" or "*.tif;*.tiff".
    if (pattern.size() < 3 || pattern.compare(0, 2, "*.") != 0 ||
        pattern.find_first_of("*?;", 2) != std::string::npos)
        return path;
    // Drops the star and keeps the dot.
    return path + pattern.substr(1);
}

std::string ChosenSavePath(const wxFileDialog &chooser)
{
    return WithChosenExtension(chooser.GetPath().utf8_string(), chooser.GetWildcard().utf8_string(),
                               chooser.GetFilterIndex());
}
