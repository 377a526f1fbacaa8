// The one place where a program's MIDI system and driver registry are
// chosen and created, from the options the programs share: --simulate
// (a simulated device on the in-process backend) and --midi-api (the real
// MIDI system: ALSA or JACK, when built with RtMidi). Besides the in-process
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
    // The MIDI API names --midi-api takes in this build (none without RtMidi).
    static std::vector<std::string> MidiApiNames();
    // The MIDI library of the real backend and its version ("RtMidi 5.0.0");
    // empty when built without one.
    static std::string MidiLibraryVersion();

    // Why the ALSA sequencer device at `device` cannot be used, when it
    // exists but `check` (DeviceAccessError by default: 0 or an errno value)
    // refuses to let it be opened for reading and writing, with the usual
    // remedy for a permission; empty when it can be used or does not exist.
    static std::string SequencerRefusal(const std::filesystem::path& device,
                                        int (*check)(const std::filesystem::path&) = nullptr);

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
    struct RealMidi;
    Platform() = default;

    std::unique_ptr<sim::Simulation> simulation_;
    std::unique_ptr<RealMidi> real_;
    std::shared_ptr<DriverRegistry> drivers_;
    MidiServices* midi_ = &NoMidi();
    std::string midiSystem_;
    std::string noMidiReason_;
};

}  // namespace velk
