// One updater at a time per user: the window and velk-update-cli take this
// lock before their first message to a device and hold it to the end of the
// update, so that two of them never drive one device at once.
//
// It is a SystemLock on a file in a folder only the user can write to
// (LockFolder: the user's runtime folder, else a folder of the user's own
// under the state folder), so nobody else can make the file first. A
// refusal names the holder as the system reports it, and tells a lock that
// is held apart from one that cannot be used. The lock goes with the
// process: a killed updater leaves none. Before the first message to a
// device its updater also claims that device (DeviceClaim) against every
// other updater on the machine, whoever runs it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/DeviceClaim.h"
#include "platform/SystemLock.h"

namespace velk {

class UpdateLock {
public:
    struct Refusal {
        enum class Kind {
            Held,      // another process holds the lock: wait for it
            Unusable,  // the lock cannot be taken at all: the text says what to do
        };
        Kind kind = Kind::Held;
        std::string text;  // for the user
    };

    // The file the lock is taken on; nothing, with why, when there is no
    // folder for it.
    static std::optional<std::filesystem::path> DefaultPath(std::string* why);

    // Takes the lock without waiting. nullptr, with the refusal, when
    // another process holds it or it cannot be used.
    static std::unique_ptr<UpdateLock> Acquire(Refusal* refusal);
    static std::unique_ptr<UpdateLock> Acquire(const std::filesystem::path& path,
                                               Refusal* refusal);

    // Claims the device named `key` (its handle) for this updater, against
    // every other updater on the machine, of any user or session, until the
    // lock is released. False, with the refusal (Held: naming the holder as
    // the system reports it), when another holds it or no claim can be made.
    bool ClaimDevice(std::string_view key, Refusal* refusal);

    // Releases the lock (the file stays) and the device's claim.
    ~UpdateLock() = default;
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

private:
    // Takes the lock at `path`; its device claims are made within `scope`.
    static std::unique_ptr<UpdateLock> Take(const std::filesystem::path& path, std::string scope,
                                            Refusal* refusal);
    UpdateLock(SystemLock lock, std::string scope) : lock_(std::move(lock)), scope_(std::move(scope)) {}
    SystemLock lock_;
    // What device claims are made within: empty for the user's own lock (all
    // updaters of the machine share the claims); a lock at a given path (the
    // tests') shares them with the locks of its folder alone.
    std::string scope_;
    std::optional<DeviceClaim> device_;
};

}  // namespace velk
