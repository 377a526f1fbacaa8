/*
 * Chooses the MIDI system for a run. With a model to simulate, it loads the settings and starts an
 * in-process Simulation; otherwise it opens the real backend that the options name. Every Platform
 * gets the system driver registry. midi_ points to the simulation's services or to the owned real
 * backend, or it stays at NoMidi with noMidiReason_ set. A nullptr result means the options could
 * not be met and *error says why, while a platform without a MIDI system is still returned.
 */
#include "frontend/Platform.h"

#include "Common/Update/Settings.h"
#include "platform/MidiBackends.h"
#include "support/Resources.h"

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
    // The registry is set even when simulating, so drivers() is never left empty by Open.
    platform->drivers_ = SystemDriverRegistry();

    if (!options.simulate.empty()) {
        if (!options.resources) {
            *error = "no resources folder (velk.ini) beside the program or in "
                     "../share/velk-update; choose one with --resources DIR";
            return nullptr;
        }
        // The settings file as the program read it, else read here once.
        std::string problem;
        // When the options carry Settings, those are used and `read` stays default-constructed.
        // `problem` is not reported here; only an empty model list changes the path below.
        const Settings read = options.simulation.settings
                                  ? Settings{}
                                  : Settings::Read(*options.resources / kSettingsFileName, &problem);
        const Settings& settings =
            options.simulation.settings ? *options.simulation.settings : read;
        if (settings.models().empty()) {
            // Nothing to simulate from: the search finds no device and says
            // why, as it does on a real MIDI system with this settings file.
            platform->noMidiReason_ = "the settings file lists no model to simulate";
            // This is not an error: the platform is returned without a MIDI system, and the reason
            // is kept for the search to show.
            return platform;
        }
        sim::Simulation::Options simulation = options.simulation;
        // The simulation is started with the same settings that were just checked for models.
        simulation.settings = &settings;
        platform->simulation_ =
            sim::Simulation::Start(*options.resources, options.simulate, error, simulation);
        // A failed start leaves its reason in *error, set by Simulation::Start.
        if (!platform->simulation_)
            return nullptr;
        platform->midiSystem_ = "simulated";
        platform->midi_ = &platform->simulation_->midi();
        return platform;
    }

    // nullopt, with *error, fails Open; a result without services is not a failure, only a
    // platform without MIDI.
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
