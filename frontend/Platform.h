// The one place where the programs' MIDI system and driver registry are
// chosen and created, from the options they share: --simulate (a simulated
// device on the in-process backend) and --midi-api (a row of the table of
// real MIDI backends, platform/MidiBackends.h). Besides the in-process
// Simulation, which brings its own virtual backend, nothing outside platform/
// names a concrete backend.
//
// Threads: open and close a Platform on the program's main thread, before
// any Updater starts and after every Updater task has ended.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DriverRegistry.h"
#include "platform/MidiServices.h"
#include "sim/Simulation.h"

namespace velk {

struct PlatformOptions {
    // A model name velk.ini lists: simulate that device. Empty: real MIDI.
    std::string simulate;
    // "alsa", "jack" or empty (the system's choice).
    std::string midiApi;
    // Where velk.ini is, for --simulate.
    std::optional<std::filesystem::path> resources;
    // How the simulated device runs (tests: inline delivery, virtual time).
    sim::Simulation::Options simulation;
};

class Platform {
public:
    // The MIDI API names --midi-api takes in this build: the names of the
    // backends built in (none without a real MIDI backend).
    static std::vector<std::string> MidiApiNames();
    // The MIDI library of the real backends and its version ("RtMidi 5.0.0");
    // empty when built without one.
    static std::string MidiLibraryVersion();

    // Creates the backend the options ask for. nullptr, with `*error`, when the options
    // cannot be met (an unknown API or model, no velk.ini to simulate from).
    // When no MIDI system can be opened the platform has none: discovery
    // then finds no device, and noMidiReason() says why.
    static std::unique_ptr<Platform> Open(const PlatformOptions& options, std::string* error);

    // Closes the backend.
    ~Platform();
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // The MIDI system the devices are found on: the simulation's, the real
    // one, or one without endpoints when none could be opened. It lives as
    // long as the Platform.
    MidiServices& midi() const { return *midi_; }
    // The system's driver registry (the simulation's devices need none).
    std::shared_ptr<DriverRegistry> drivers() const { return drivers_; }
    // The simulated device's setup with --simulate; nullptr otherwise.
    sim::Simulation* simulation() const { return simulation_.get(); }
    // The MIDI system in use: "alsa", "jack", "simulated"; empty for none.
    const std::string& midiSystem() const { return midiSystem_; }
    // Empty when a MIDI system is open; else why none is.
    const std::string& noMidiReason() const { return noMidiReason_; }

private:
    Platform() = default;

    std::unique_ptr<sim::Simulation> simulation_;
    std::unique_ptr<MidiServices> real_;
    std::shared_ptr<DriverRegistry> drivers_;
    MidiServices* midi_ = &NoMidi();
    std::string midiSystem_;
    std::string noMidiReason_;
};

}  // namespace velk
