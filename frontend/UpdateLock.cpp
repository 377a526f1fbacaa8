#include "frontend/UpdateLock.h"

#include <cstdlib>
#include <cstring>

#include "platform/System.h"
#include "support/Log.h"

namespace velk {
namespace {

constexpr char kSource[] = "frontend/UpdateLock";

// The process id written in the lock file; 0 when there is none.
long HolderOf(const SystemLock& lock)
{
    const std::string text = lock.Read(31);
    char* end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() && pid > 0 ? pid : 0;
}

}  // namespace

std::filesystem::path UpdateLock::DefaultPath()
{
    return LockFilePath("velk-update");
}

std::unique_ptr<UpdateLock> UpdateLock::Acquire(const std::filesystem::path& path,
                                                std::string* refusal)
{
    // Never through a symbolic link, never a file of someone else's (the
    // folder may be shared), never waiting on a special file.
    SystemLock lock = SystemLock::Take(path);
    switch (lock.status()) {
    case SystemLock::Status::Taken:
        break;
    case SystemLock::Status::OpenFailed:
    case SystemLock::Status::NotOwn: {
        const std::string why = lock.status() == SystemLock::Status::OpenFailed
                                    ? std::strerror(lock.error())
                                    : "not a file of this user's";
        LogError(kSource, __LINE__, "Cannot use the lock file %s: %s", path.c_str(), why.c_str());
        *refusal = "Cannot take the updater's lock (" + path.string() + ": " + why +
                   "), so another updater could be using the device. Remove that file if no "
                   "updater is running, then try again.";
        return nullptr;
    }
    case SystemLock::Status::Held: {
        const long holder = HolderOf(lock);
        LogError(kSource, __LINE__, "The lock %s is held by process %ld", path.c_str(), holder);
        *refusal = std::string("Another Velk updater") +
                   (holder > 0 ? " (process " + std::to_string(holder) + ")" : "") +
                   " is updating a device. Wait until it has finished, then try again.";
        return nullptr;
    }
    case SystemLock::Status::LockFailed:
        LogError(kSource, __LINE__, "flock %s: %s", path.c_str(), std::strerror(lock.error()));
        *refusal = "Cannot take the updater's lock (" + path.string() + ": " +
                   std::strerror(lock.error()) + ").";
        return nullptr;
    }
    if (!lock.Replace(std::to_string(ProcessId()) + "\n"))
        LogError(kSource, __LINE__, "Cannot write the process id into %s", path.c_str());
    return std::unique_ptr<UpdateLock>(new UpdateLock(std::move(lock)));
}

}  // namespace velk
