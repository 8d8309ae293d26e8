// A project written anew under a key that the test knows, so that the
// sqlite3-cipher shell (testing/sqlite3_cipher/) reads what the program
// stored without the engine's reader.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <vexa.h>

#include "core/testing/store_fixture.h"

namespace varelto::gui_test {

// Writes `project` anew under `key` and makes `key` the process's project key
// (children forked afterwards inherit it; vexa_set_project_key(nullptr) puts
// the default back). Its data files stay as they are, under the data key the
// project keeps. False when the project cannot be read or written.
inline bool RekeyProject(const std::string &project, const char *key)
{
    varelto::test::Context context;
    if (vexa_import(context.get(), project.c_str(), 0) <= 0) return false;
    std::error_code error;
    std::filesystem::remove(project, error);
    vexa_set_project_key(key);
    return !error && vexa_export(context.get(), project.c_str()) == 1;
}

// Puts the default project key back at the end of its scope.
struct DefaultProjectKeyAtExit {
    DefaultProjectKeyAtExit() = default;
    ~DefaultProjectKeyAtExit() { vexa_set_project_key(nullptr); }
    DefaultProjectKeyAtExit(const DefaultProjectKeyAtExit &) = delete;
    DefaultProjectKeyAtExit &operator=(const DefaultProjectKeyAtExit &) = delete;
};

}  // namespace varelto::gui_test
