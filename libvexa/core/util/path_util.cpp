// Path text helpers ('/' separated UTF-8) and one-level folder creation.

#include "path_util.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace varelto {

std::string path_join(std::string_view folder, std::string_view name)
{
    std::string out(folder);
    // The empty check must come first, since back() on an empty string is undefined; it also keeps
    // a bare name relative instead of turning it into "/name".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string_view parent_folder(std::string_view path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    // For "/site.qva" the cut at 0 would give "", which create_parent_folder takes as no folder,
    // so the root keeps its slash.
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

std::string_view file_name(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view file_name_any_separator(std::string_view path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view file_stem(std::string_view path)
{
    const std::string_view name = file_name(path);
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string replace_extension(std::string_view path, std::string_view extension)
{
    const std::string_view name = file_name(path);
    const size_t dot = name.rfind('.');
    // The bytes before the name plus the name up to its dot: "/w.d/a.qva" has 10 bytes and a
    // 5-byte name with its dot at 1, so 10 - 5 + 1 = 6 keeps "/w.d/a".
    const size_t keep = path.size() - name.size() + (dot == std::string_view::npos ? name.size() : dot);
    std::string out(path.substr(0, keep));
    out.append(extension);
    return out;
}

bool create_parent_folder(std::string_view path)
{
    const std::string folder(parent_folder(path));
    if (folder.empty()) return true;
    if (access(folder.c_str(), F_OK) == 0) return true;
    // Another thread or process may create the folder after the access check, so EEXIST counts as
    // success.
    return mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST;
}

}  // namespace varelto
