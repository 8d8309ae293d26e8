// Outside programs run by argument vector: no shell ever sees their
// arguments, so names from the network cannot become commands.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "scheduled_download.h"

extern char **environ;

namespace varelto {

// Blocks until the program ends and gives its exit code, or -1 for an empty argv, a failed start,
// a failed wait or an end by signal. The file actions run in the child, so the caller's own
// descriptors stay as they are.
int run_program(const std::vector<std::string> &argv, const char *stdin_file, const char *stdout_file,
                const char *stderr_file, const std::vector<std::string> &extra_env)
{
    if (argv.empty()) return -1;
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char **e = environ; e && *e; ++e) env_store.emplace_back(*e);
    for (const auto &x : extra_env) env_store.push_back(x);
    // Pointers are taken only once env_store is complete: a growing vector moves its strings and
    // would leave earlier pointers dangling.
    std::vector<char *> envp;
    for (auto &e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Without an input file the child reads end of file at once instead of consuming the caller's
    // input.
    posix_spawn_file_actions_addopen(&fa, 0, stdin_file ? stdin_file : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, stdout_file ? stdout_file : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file ? stderr_file : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // posix_spawnp returns its error number, so it is copied to errno for the caller.
        errno = rc;
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait; giving up then would leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status)) return -1;
    // A program that could not be executed after the fork exits with 127.
    return WEXITSTATUS(status);
}

bool program_available(const char *name)
{
    const char *path = std::getenv("PATH");
    if (!path || !name || !*name || std::strchr(name, '/')) return false;
    std::string dirs(path);
    size_t start = 0;
    // The <= lets an empty last entry count: for "/bin:" the second round starts at 5, the
    // string's size, and checks the current directory.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string full = dir + "/" + name;
        struct stat st{};
        // Directories can carry execute permission too, hence the test for a regular file.
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

} // namespace varelto
