// The lock that one program holds on each project it has open: a file
// beside the project ("<project>.lock") locked for as long as the project is
// open, naming the process that holds it. A second program finds the lock
// held and may open the project read-only.
#pragma once

#include <string>

class ProjectLock {
public:
    ProjectLock() = default;
    ProjectLock(const ProjectLock &) = delete;
    ProjectLock &operator=(const ProjectLock &) = delete;
    ~ProjectLock() { Release(); }

    enum class Result {
        acquired,  // this program holds the project now
        held,      // another program holds it (Holder() says which)
        failed,    // the lock file could not be made (a read-only folder, ...)
    };
    // Locks the project file `project` (UTF-8 path), releasing any earlier one.
    Result Acquire(const std::string &project);
    // Unlocks and removes the lock file.
    void Release();
    bool Held() const { return fd_ >= 0; }
    // What the lock file says of the program that holds it ("process 123 on
    // host"), after Acquire answered held.
    const std::string &Holder() const { return holder_; }

    static std::string LockPath(const std::string &project) { return project + ".lock"; }

private:
    int fd_ = -1;
    std::string path_;
    std::string holder_;
};
