#include "support/Resources.h"

#include <system_error>

#include "platform/System.h"

namespace velk {

std::optional<std::filesystem::path> DefaultResourcesFolder()
{
    const std::optional<std::filesystem::path> program = ProgramPath();
    if (!program)
        return std::nullopt;
    std::error_code error;
    const std::filesystem::path dir = program->parent_path();
    for (const std::filesystem::path& candidate :
         {dir / "resources", dir / ".." / "share" / "velk-update"}) {
        if (std::filesystem::is_regular_file(candidate / kSettingsFileName, error))
            return candidate.lexically_normal();
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> ResourcePath(const std::filesystem::path& folder,
                                                  const std::filesystem::path& name)
{
    if (name.empty() || name.is_absolute())
        return std::nullopt;
    for (const auto& part : name)
        if (part == "..")
            return std::nullopt;
    const std::filesystem::path path = folder / name;
    // Whatever the name names counts, a symbolic link loop too: opening it
    // then says what it is instead of that it is missing.
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)))
        return std::nullopt;
    return path;
}

}  // namespace velk
