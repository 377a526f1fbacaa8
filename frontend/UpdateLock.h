// One updater at a time per user: the window and velk-update-cli take this
// lock before their first message to a device and hold it to the end of the
// update, so that two of them never drive one device at once.
//
// It is a SystemLock on a file of the user's own (LockFilePath: the user's
// runtime folder, or a shared one with the user in the file's name). The
// holder's process id is written into the file, for the text of a refusal.
// The lock goes with the process: a killed updater leaves none.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/SystemLock.h"

namespace velk {

class UpdateLock {
public:
    // The file the lock is taken on.
    static std::filesystem::path DefaultPath();

    // Takes the lock without waiting. nullptr, with a text for the user in
    // `*refusal`, when another process holds it (the text names its process
    // id when known) or the file cannot be used.
    static std::unique_ptr<UpdateLock> Acquire(std::string* refusal)
    {
        return Acquire(DefaultPath(), refusal);
    }
    static std::unique_ptr<UpdateLock> Acquire(const std::filesystem::path& path,
                                               std::string* refusal);

    // Releases the lock (the file stays).
    ~UpdateLock() = default;
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

private:
    explicit UpdateLock(SystemLock lock) : lock_(std::move(lock)) {}
    SystemLock lock_;
};

}  // namespace velk
