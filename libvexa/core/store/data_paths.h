// The layout of a project on disk, shared by the path getters and the
// project writer: the project folder beside the project file and the name of
// every data kind's file or folder in it.
#pragma once

#include <string>
#include <string_view>

namespace varelto {

// The name of a data kind's file (".qvb" appended) or folder in the project
// folder: "feat", "mat", ... "feature"; nullptr outside 0 .. VEXA_DAT_KINDS - 1.
const char *data_kind_name(int kind);

// The project folder of a project file: dir/name beside dir/name.qva. Empty
// when the file name has no stem.
std::string project_folder_of(std::string_view project_file);

} // namespace varelto
