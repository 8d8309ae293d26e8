// The folders of the data that ships beside the program (geoid grids, the
// datum catalogue). Each is a setting: a call to vexa_set_data_folder wins
// over the environment, which wins over the default relative to the working
// folder.
#pragma once

#include <string>

namespace varelto {

enum class DataFolder { geoids = 0, datum = 1 };

// The folder with a trailing '/', e.g. "./geoids/".
std::string data_folder(DataFolder kind);

// A file of that folder: data_folder(kind) + name.
std::string data_file(DataFolder kind, const std::string &name);

}  // namespace varelto
