// An exclusive lock on a file of the user's own, taken without waiting and
// held until the object is destroyed. The system releases it when the
// process ends, however it ends, so a killed holder leaves none behind; the
// file itself stays. Each platform's folder under platform/ implements it
// (Linux: platform/linux/LinuxSystemLock.cpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

class SystemLock {
public:
    enum class Status {
        Taken,       // this object holds the lock
        OpenFailed,  // the file cannot be opened or made (a symbolic link, a
                     // folder, not permitted ...): error()
        NotOwn,      // not a regular file, or not this user's
        Held,        // another holder has it
        LockFailed,  // the lock cannot be taken for another reason: error()
    };

    // Opens `path`, making it (for this user alone) when missing, and takes
    // the lock. The open never follows a symbolic link, never waits on a
    // special file and never takes a file of another user's: a lock file in
    // a shared folder cannot be turned against its user.
    static SystemLock Take(const std::filesystem::path& path);

    SystemLock(SystemLock&& other) noexcept;
    SystemLock& operator=(SystemLock&& other) noexcept;
    SystemLock(const SystemLock&) = delete;
    SystemLock& operator=(const SystemLock&) = delete;
    // Releases the lock when taken, and closes the file.
    ~SystemLock();

    Status status() const { return status_; }
    // The errno value of OpenFailed and LockFailed; 0 otherwise.
    int error() const { return error_; }

    // Up to `limit` bytes from the start of the file (Taken or Held: what
    // the holder wrote there); empty when nothing can be read.
    std::string Read(size_t limit) const;
    // Makes `text` the whole of the file (Taken only); false when it cannot.
    bool Replace(std::string_view text);
    // Held: the process that holds the lock, as the system reports it;
    // nothing when it does not say.
    std::optional<long> Holder() const;

private:
    struct File;
    SystemLock();

    std::unique_ptr<File> file_;  // open unless the status is OpenFailed
    Status status_ = Status::OpenFailed;
    int error_ = 0;
};

}  // namespace velk
