// Where the program's resources (velk.ini and the firmware images) are.
#pragma once

#include <filesystem>
#include <optional>

namespace velk {

inline constexpr char kSettingsFileName[] = "velk.ini";

// The resources folder of the running program: "resources" beside it (the
// build tree), else "../share/velk-update" from it (an install prefix); the
// first that holds velk.ini. Nothing when neither does.
std::optional<std::filesystem::path> DefaultResourcesFolder();

// `name` inside `folder` when it names something there. Names that reach
// outside the folder (absolute, or with a ".." part) are not resources.
std::optional<std::filesystem::path> ResourcePath(const std::filesystem::path& folder,
                                                  const std::filesystem::path& name);

}  // namespace velk
