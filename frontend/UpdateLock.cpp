#include "frontend/UpdateLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/Log.h"

namespace velk {
namespace {

constexpr char kSource[] = "frontend/UpdateLock";

// The process id written in the lock file; 0 when there is none.
long HolderOf(int fd)
{
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

}  // namespace

std::filesystem::path UpdateLock::DefaultPath()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return std::filesystem::path(runtime) / "velk-update.lock";
    return "/tmp/velk-update-" + std::to_string(::getuid()) + ".lock";
}

std::unique_ptr<UpdateLock> UpdateLock::Acquire(const std::filesystem::path& path,
                                                std::string* refusal)
{
    // Never through a symbolic link, never a file of someone else's (/tmp is
    // shared), never waiting on a special file.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::getuid()) {
        const std::string why = fd < 0 ? std::strerror(errno) : "not a file of this user's";
        LogError(kSource, __LINE__, "Cannot use the lock file %s: %s", path.c_str(), why.c_str());
        *refusal = "Cannot take the updater's lock (" + path.string() + ": " + why +
                   "), so another updater could be using the device. Remove that file if no "
                   "updater is running, then try again.";
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const long holder = HolderOf(fd);
        ::close(fd);
        if (error == EWOULDBLOCK) {
            LogError(kSource, __LINE__, "The lock %s is held by process %ld", path.c_str(), holder);
            *refusal = std::string("Another Velk updater") +
                       (holder > 0 ? " (process " + std::to_string(holder) + ")" : "") +
                       " is updating a device. Wait until it has finished, then try again.";
        } else {
            LogError(kSource, __LINE__, "flock %s: %s", path.c_str(), std::strerror(error));
            *refusal = "Cannot take the updater's lock (" + path.string() + ": " +
                       std::strerror(error) + ").";
        }
        return nullptr;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        LogError(kSource, __LINE__, "Cannot write the process id into %s", path.c_str());
    return std::unique_ptr<UpdateLock>(new UpdateLock(fd));
}

UpdateLock::~UpdateLock()
{
    // The file stays: removing it would race with a process that has just
    // opened it. Closing releases the lock.
    ::close(fd_);
}

}  // namespace velk
