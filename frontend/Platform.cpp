#include "frontend/Platform.h"

#include "platform/MidiBackends.h"

namespace velk {

std::vector<std::string> Platform::MidiApiNames()
{
    return MidiBackendNames();
}

std::string Platform::MidiLibraryVersion()
{
    return MidiLibraryVersions();
}

std::unique_ptr<Platform> Platform::Open(const PlatformOptions& options, std::string* error)
{
    std::unique_ptr<Platform> platform(new Platform);
    platform->drivers_ = SystemDriverRegistry();

    if (!options.simulate.empty()) {
        if (!options.resources) {
            *error = "no resources folder (velk.ini) beside the program or in "
                     "../share/velk-update; choose one with --resources DIR";
            return nullptr;
        }
        platform->simulation_ = sim::Simulation::Start(*options.resources, options.simulate,
                                                       error, options.simulation);
        if (!platform->simulation_)
            return nullptr;
        platform->midiSystem_ = "simulated";
        platform->midi_ = &platform->simulation_->midi();
        return platform;
    }

    std::optional<OpenedMidi> real = OpenMidiBackend(options.midiApi, error);
    if (!real)
        return nullptr;
    if (real->services) {
        platform->real_ = std::move(real->services);
        platform->midiSystem_ = real->name;
        platform->midi_ = platform->real_.get();
    } else {
        platform->noMidiReason_ = real->why;
    }
    return platform;
}

Platform::~Platform() = default;

}  // namespace velk
