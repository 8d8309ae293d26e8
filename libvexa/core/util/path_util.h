// The engine's path helper for C++ code. Paths are UTF-8 text with '/' as the
// only separator; nothing here touches the file system except
// create_parent_folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varelto {

// Project and image file names (extension included) are limited to this many
// bytes: the data paths are made from them.
constexpr size_t kMaxFileNameBytes = 63;

// folder + '/' + name; no separator is doubled when the folder already ends
// with one, and an empty folder gives the name alone.
std::string path_join(std::string_view folder, std::string_view name);

// The text before the last '/': "/w/site.qva" -> "/w", "/site.qva" -> "/",
// "site.qva" -> "" (no folder). A folder path ending with '/' gives the
// folder itself: "/w/feat/" -> "/w/feat".
std::string_view parent_folder(std::string_view path);

// The text after the last '/' (the whole path when it has none).
std::string_view file_name(std::string_view path);

// For paths written on other systems as well: the text after the last '/' or
// '\\' (the whole path when it has neither).
std::string_view file_name_any_separator(std::string_view path);

// The file name cut at its last '.', when it has one: "/w/site.b.qva" -> "site.b".
std::string_view file_stem(std::string_view path);

// The path with the file name's extension (from its last '.') replaced by
// `extension`, which carries its own dot or is empty to drop it:
// ("/w/a.qva", ".log") -> "/w/a.log"; ("/w/a", ".log") -> "/w/a.log".
std::string replace_extension(std::string_view path, std::string_view extension);

// Creates the parent folder of `path` (see parent_folder) when it is missing.
// Only that one level is created: a missing grandparent makes it fail.
// Returns true when the folder exists afterwards, or when the path names no
// folder at all.
bool create_parent_folder(std::string_view path);

}  // namespace varelto
