// A simulated Velk device on the in-process MIDI backend, for trying the
// front ends without hardware: the model comes from velk.ini, the device
// speaks that model's dialect on a backend of its own (midi()).
//
// Threads: create and destroy a Simulation on the program's main thread,
// before any Updater on its backend starts and after every Updater task has
// ended.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Update/Dialect.h"
#include "Common/Update/Settings.h"
#include "platform/virtual/VirtualMidi.h"
#include "sim/DeviceServer.h"
#include "sim/SimDevice.h"
#include "sim/StandardDevice.h"  // FirmwareVersion

namespace velk::sim {

// The model names the "midi" section of the settings file at `iniPath`
// lists (with a non-empty device section), in file order, each once.
std::vector<std::string> ListedModels(const std::filesystem::path& iniPath);

class Simulation {
public:
    struct Options {
        // Thread: replies in real time from the backend's MIDI thread (the
        // programs). Inline with a VirtualClock: deterministic tests.
        VirtualMidi::Delivery delivery = VirtualMidi::Delivery::Thread;
        VirtualClock* clock = nullptr;
        // The firmware the device reports: older than the shipped images.
        FirmwareVersion firmware{1, 0, 0};
        // Standard dialect: the product id the device reports, instead of
        // the section's "pid" (a device the update must refuse).
        std::optional<uint16_t> productId;
        // The settings file as the program already read it; nullptr: Start
        // reads it.
        const Settings* settings = nullptr;
    };

    // Reads velk.ini in `resources` (unless the options hold it), builds the device of `model` (a model
    // name the "midi" section lists, compared without regard to ASCII case)
    // in the model's dialect: the standard one with the section's "pid". Attaches
    // it under the listed spelling of the name.
    // Returns nullptr and sets `*error` when the settings file is missing or
    // does not list the model.
    static std::unique_ptr<Simulation> Start(const std::filesystem::path& resources,
                                             const std::string& model, std::string* error,
                                             const Options& options);
    static std::unique_ptr<Simulation> Start(const std::filesystem::path& resources,
                                             const std::string& model, std::string* error)
    {
        return Start(resources, model, error, Options{});
    }

    // Withdraws the device, then stops the backend.
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    const std::string& model() const { return model_; }
    DialectKind dialect() const { return dialect_; }
    VirtualMidi& midi() const { return *midi_; }
    SimDevice& device() const { return *device_; }

private:
    Simulation(std::string model, DialectKind dialect, std::unique_ptr<VirtualMidi> midi,
               std::shared_ptr<SimDevice> device);

    const std::string model_;
    const DialectKind dialect_;
    const std::unique_ptr<VirtualMidi> midi_;
    const std::shared_ptr<SimDevice> device_;
    std::unique_ptr<DeviceServer> server_;  // goes before the backend
};

}  // namespace velk::sim
