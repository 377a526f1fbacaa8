// Where the device's driver is looked up: is it installed, which version,
// is it loaded. A driver is named by the identifier the settings file gives.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace velk {

class DriverRegistry {
public:
    virtual ~DriverRegistry() = default;

    // Where the driver's information lies, or nothing when the driver cannot
    // be located.
    virtual std::optional<std::string> InfoPath(const std::string& identifier) = 0;
    // The installed driver's version, or nothing when it cannot be read.
    virtual std::optional<std::string> Version(const std::string& identifier) = 0;
    virtual bool IsLoaded(const std::string& identifier) = 0;
};

// The drivers of the system the program runs on; each platform's folder
// under platform/ provides it (Linux: kernel modules).
std::shared_ptr<DriverRegistry> SystemDriverRegistry();

}  // namespace velk
