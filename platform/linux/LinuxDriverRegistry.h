// Drivers as Linux kernel modules: the identifier names the module.
// - Loaded: /sys/module/<name> exists (a built-in module counts as loaded).
// - Located: loaded, or listed in /lib/modules/<release>/modules.dep or
//   modules.builtin.
// - Version: /sys/module/<name>/version, when the module declares one.
// Module names compare with '-' and '_' alike, as the kernel does. An
// identifier that is not a plain module name is never located.
#pragma once

#include <filesystem>

#include "platform/DriverRegistry.h"

namespace velk {

class LinuxDriverRegistry final : public DriverRegistry {
public:
    // `root` stands for "/" (tests point it at a folder of their own).
    explicit LinuxDriverRegistry(std::filesystem::path root = "/");

    std::optional<std::string> InfoPath(const std::string& identifier) override;
    std::optional<std::string> Version(const std::string& identifier) override;
    bool IsLoaded(const std::string& identifier) override;

private:
    std::filesystem::path root_;
};

}  // namespace velk
