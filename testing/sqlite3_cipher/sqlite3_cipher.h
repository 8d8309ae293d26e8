// The tests' independent reader of our keyed SQLite files: Debian's sqlite3
// shell on the cipher-enabled SQLite (the sqlite3-cipher command that the
// build writes, testing/CMakeLists.txt).
#pragma once

#include <string>
#include <string_view>

namespace varelto::test {

// What the shell printed and how it ended.
struct ShellOutput {
    bool ran = false;  // the command was started and exited normally
    int status = -1;   // its exit status
    std::string out;   // standard output: rows as "a|b", one a line
    std::string err;   // standard error
    bool ok() const { return ran && status == 0; }
};

// The path of the sqlite3-cipher command.
std::string sqlite3_cipher_command();

// Opens `file` with the sqlite3-cipher shell, keys it with `key` (its bytes,
// given to the shell in hex, never on its command line), then runs `sql`,
// stopping at the first error. A wrong key fails with "file is not a
// database" on standard error and a non-zero status.
ShellOutput sqlite3_cipher(const std::string &file, std::string_view key, const std::string &sql);

// The output of a query that the shell answered without error, trailing
// line breaks removed; "<error: ...>" with its status and message otherwise,
// so that an expectation on it shows why it failed.
std::string sqlite3_cipher_value(const std::string &file, std::string_view key, const std::string &sql);

}  // namespace varelto::test
