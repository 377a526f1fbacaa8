/*
 * Takes the lock that keeps a second Velk updater away, and device claims under it. Each failure
 * becomes a Refusal that says whether another updater holds the lock (Held) or it cannot be used
 * at all (Unusable), with a message for the user. Both Acquire overloads go through Take, which
 * stores a scope prefix. ClaimDevice then puts that prefix before each device key. Every refusal
 * is also logged.
 */
#include "frontend/UpdateLock.h"

#include <cstring>

#include "platform/System.h"
#include "support/Log.h"

namespace velk {
namespace {

constexpr char kSource[] = "frontend/UpdateLock";
constexpr char kProgram[] = "velk-update";

// Fills *refusal and returns nullptr so each refusal path is one return; refusal must point to a
// Refusal.
std::unique_ptr<UpdateLock> Refuse(UpdateLock::Refusal* refusal, UpdateLock::Refusal::Kind kind,
                                   std::string text)
{
    *refusal = {kind, std::move(text)};
    return nullptr;
}

}  // namespace

std::optional<std::filesystem::path> UpdateLock::DefaultPath(std::string* why)
{
    const std::optional<std::filesystem::path> folder = LockFolder(kProgram, why);
    if (!folder)
        return std::nullopt;
    // The lock file is velk-update.lock inside the folder that LockFolder gives for the program.
    return *folder / (std::string(kProgram) + ".lock");
}

std::unique_ptr<UpdateLock> UpdateLock::Acquire(Refusal* refusal)
{
    std::string why;
    const std::optional<std::filesystem::path> path = DefaultPath(&why);
    if (!path) {
        LogError(kSource, __LINE__, "No folder for the updater's lock: %s", why.c_str());
        return Refuse(refusal, Refusal::Kind::Unusable,
                      "Cannot take the updater's lock: " + why +
                          ". Set XDG_RUNTIME_DIR to a folder of your own (or HOME to your home "
                          "folder), then try again.");
    }
    // With the default lock the scope is empty, so device keys are claimed as given.
    return Take(*path, {}, refusal);
}

std::unique_ptr<UpdateLock> UpdateLock::Acquire(const std::filesystem::path& path,
                                                Refusal* refusal)
{
    // With a given path the scope is its folder plus ':'; for "/tmp/x.lock" claims are taken as
    // "/tmp:" followed by the key.
    return Take(path, path.parent_path().string() + ":", refusal);
}

std::unique_ptr<UpdateLock> UpdateLock::Take(const std::filesystem::path& path,
                                             std::string scope, Refusal* refusal)
{
    // Never through a symbolic link, never a file of someone else's, never
    // waiting on a special file.
    SystemLock lock = SystemLock::Take(path);
    switch (lock.status()) {
    case SystemLock::Status::Taken:
        break;
    case SystemLock::Status::OpenFailed:
    case SystemLock::Status::NotOwn:
    case SystemLock::Status::LockFailed: {
        // NotOwn carries no error number, so it gets its own reason; the other two use strerror of
        // the saved error.
        const std::string why = lock.status() == SystemLock::Status::NotOwn
                                    ? "it is not a file of yours"
                                    : std::strerror(lock.error());
        LogError(kSource, __LINE__, "Cannot use the lock file %s: %s", path.c_str(), why.c_str());
        return Refuse(refusal, Refusal::Kind::Unusable,
                      "Cannot take the updater's lock (" + path.string() + ": " + why +
                          "). Remove that file or fix its folder, then try again.");
    }
    case SystemLock::Status::Held: {
        const std::optional<long> holder = lock.Holder();
        const std::optional<std::string> name =
            holder ? ProcessName(*holder) : std::optional<std::string>();
        LogError(kSource, __LINE__, "The lock %s is held by process %ld (%s)", path.c_str(),
                 holder.value_or(0), name.value_or("unknown").c_str());
        // The message takes one of three forms: name and process id, process id only, or a note
        // that the system does not say.
        const std::string who = holder && name ? " (" + *name + ", process " +
                                                     std::to_string(*holder) + ")"
                                : holder ? " (process " + std::to_string(*holder) + ")"
                                         : " (the system does not say which process)";
        return Refuse(refusal, Refusal::Kind::Held,
                      "Another Velk updater" + who +
                          " is updating a device. Wait until it has finished, then try again.");
    }
    }
    // For a person who looks at the file; the refusals ask the system.
    if (!lock.Replace(std::to_string(ProcessId()) + "\n"))
        LogError(kSource, __LINE__, "Cannot write the process id into %s", path.c_str());
    // Writing the process id just before this is best effort: a failure is only logged and the
    // lock is still kept.
    return std::unique_ptr<UpdateLock>(new UpdateLock(std::move(lock), std::move(scope)));
}

bool UpdateLock::ClaimDevice(std::string_view key, Refusal* refusal)
{
    // The key is prefixed with scope_, set by Take when the lock was acquired.
    DeviceClaim claim = DeviceClaim::Take(scope_ + std::string(key));
    switch (claim.status()) {
    case DeviceClaim::Status::Taken:
        // The claim replaces any earlier one held in device_.
        device_ = std::move(claim);
        return true;
    case DeviceClaim::Status::Held: {
        std::string who = " (the system does not say which process)";
        if (const std::optional<DeviceClaim::Holder>& holder = claim.holder()) {
            const std::optional<std::string> name = ProcessName(holder->pid);
            const std::optional<std::string> user = UserName(holder->uid);
            // A holder with pid 123 and uid 1000 and no known names gives " (process 123 of user
            // id 1000)".
            who = " (" + (name ? *name + ", " : std::string()) + "process " +
                  std::to_string(holder->pid) + " of " +
                  (user ? "user " + *user : "user id " + std::to_string(holder->uid)) + ")";
        }
        LogError(kSource, __LINE__, "The device %.*s is claimed by another updater%s",
                 static_cast<int>(key.size()), key.data(), who.c_str());
        *refusal = {Refusal::Kind::Held,
                    "Another Velk updater" + who + " is updating this device (" +
                        std::string(key) + "). Wait until it has finished, then try again."};
        return false;
    }
    case DeviceClaim::Status::Failed:
        // Failed leaves the switch and is reported as Unusable below, with the claim's error text.
        break;
    }
    LogError(kSource, __LINE__, "Cannot claim the device %.*s: %s", static_cast<int>(key.size()),
             key.data(), std::strerror(claim.error()));
    *refusal = {Refusal::Kind::Unusable, "Cannot claim the device (" + std::string(key) + ": " +
                                             std::strerror(claim.error()) + ")."};
    return false;
}

}  // namespace velk
