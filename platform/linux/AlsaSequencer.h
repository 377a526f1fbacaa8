// The ALSA sequencer's device node, as a backend over the sequencer sees it
// before opening it.
#pragma once

#include <filesystem>
#include <string>

namespace velk {

// Why the ALSA sequencer device at `device` cannot be used, when it exists
// but `check` (DeviceAccessError by default: 0 or an errno value) refuses to
// let it be opened for reading and writing, with the usual remedy for a
// permission; empty when it can be used or does not exist.
std::string AlsaSequencerRefusal(const std::filesystem::path& device,
                                 int (*check)(const std::filesystem::path&) = nullptr);

}  // namespace velk
