/*
 * Answers driver queries from the kernel's module files under a root that tests can move. Each
 * query first turns the identifier into kernel spelling with ModuleName and gives nothing when
 * that fails. IsLoaded looks for the module's folder under sys/module. InfoPath returns that
 * folder when loaded, else searches the running release's modules.dep, then modules.builtin.
 * Version reads the first line of the module's version file.
 */
#include "platform/linux/LinuxDriverRegistry.h"

#include <sys/utsname.h>

#include <algorithm>
#include <string_view>
#include <fstream>
#include <system_error>

namespace velk {
namespace {

// The kernel's own spelling of a module name ('-' becomes '_'), or nothing
// when `identifier` is not a plain module name (no paths, no dots).
std::optional<std::string> ModuleName(const std::string& identifier)
{
    // Empty names and names over 64 characters are refused before any character is checked.
    if (identifier.empty() || identifier.size() > 64)
        return std::nullopt;
    std::string name = identifier;
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain)
            return std::nullopt;
        // Example: "snd-usb-audio" becomes "snd_usb_audio"; "../x" is refused at its first dot.
        if (c == '-')
            c = '_';
    }
    return name;
}

// The module's name in a modules.dep or modules.builtin path, kernel spelling:
// "kernel/sound/usb/snd-usb-audio.ko.xz" gives "snd_usb_audio".
std::string ModuleOfPath(std::string_view path)
{
    const size_t slash = path.rfind('/');
    std::string file(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
    // Cuts at the first ".ko", so compressed endings such as ".ko.xz" go too; a name without ".ko"
    // is kept whole.
    file = file.substr(0, file.find(".ko"));
    std::replace(file.begin(), file.end(), '-', '_');
    return file;
}

// The path of the module in one of the kernel's module lists, or nothing.
std::optional<std::string> FindInList(const std::filesystem::path& list, const std::string& name)
{
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        // A line's path ends at its first ':' or, without one, at the line's end.
        const std::string path = line.substr(0, line.find(':'));
        // The first matching line wins; a list that cannot be opened gives nothing.
        if (!path.empty() && ModuleOfPath(path) == name)
            return (list.parent_path() / path).string();
    }
    return std::nullopt;
}

}  // namespace

LinuxDriverRegistry::LinuxDriverRegistry(std::filesystem::path root) : root_(std::move(root)) {}

bool LinuxDriverRegistry::IsLoaded(const std::string& identifier)
{
    const std::optional<std::string> name = ModuleName(identifier);
    std::error_code error;
    // A refused identifier is never loaded, and a failed filesystem check counts as not loaded.
    return name && std::filesystem::is_directory(root_ / "sys/module" / *name, error);
}

std::optional<std::string> LinuxDriverRegistry::InfoPath(const std::string& identifier)
{
    const std::optional<std::string> name = ModuleName(identifier);
    if (!name)
        return std::nullopt;
    if (IsLoaded(identifier))
        return (root_ / "sys/module" / *name).string();
    utsname system{};
    // The release names the running kernel's module folder under root_.
    if (uname(&system) != 0)
        return std::nullopt;
    const std::filesystem::path modules = root_ / "lib/modules" / system.release;
    if (auto path = FindInList(modules / "modules.dep", *name))
        return path;
    return FindInList(modules / "modules.builtin", *name);
}

std::optional<std::string> LinuxDriverRegistry::Version(const std::string& identifier)
{
    const std::optional<std::string> name = ModuleName(identifier);
    if (!name)
        return std::nullopt;
    std::ifstream in(root_ / "sys/module" / *name / "version");
    std::string version;
    // A missing file and an empty first line both give nothing.
    if (!std::getline(in, version) || version.empty())
        return std::nullopt;
    return version;
}

// A new registry on each call, rooted at "/".
std::shared_ptr<DriverRegistry> SystemDriverRegistry()
{
    return std::make_shared<LinuxDriverRegistry>();
}

}  // namespace velk
