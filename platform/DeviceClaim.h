// A claim on one device that every updater on this machine asks for, of
// whatever user or session: while one process holds the claim on a device,
// no other gets it. The system drops the claim when its process ends, however
// it ends, and nothing is left behind that could keep a device claimed: only
// a running process holds one. Each platform's folder under platform/
// implements it (Linux: platform/linux/LinuxDeviceClaim.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

class DeviceClaim {
public:
    enum class Status {
        Taken,   // this object holds the claim
        Held,    // another process holds it: holder()
        Failed,  // the system refused to make one: error()
    };
    // Who holds a claim, as the system reports it.
    struct Holder {
        long pid = 0;
        unsigned uid = 0;
    };

    // Claims the device named `key` (any text that names it on this
    // machine, such as its MIDI port name) without waiting.
    static DeviceClaim Take(std::string_view key);

    DeviceClaim(DeviceClaim&& other) noexcept;
    DeviceClaim& operator=(DeviceClaim&& other) noexcept;
    DeviceClaim(const DeviceClaim&) = delete;
    DeviceClaim& operator=(const DeviceClaim&) = delete;
    // Gives the claim up when taken.
    ~DeviceClaim();

    Status status() const { return status_; }
    // Held: the process that holds it, when the system says.
    const std::optional<Holder>& holder() const { return holder_; }
    // Failed: the errno value.
    int error() const { return error_; }

private:
    DeviceClaim() = default;

    int handle_ = -1;
    Status status_ = Status::Failed;
    std::optional<Holder> holder_;
    int error_ = 0;
};

// The login name of the user `uid`; nothing when the system does not know it.
std::optional<std::string> UserName(unsigned uid);

}  // namespace velk
