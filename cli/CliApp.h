// velk-update-cli: search, connect, confirm and update in a terminal, with
// the Updater driven as the window drives it. Run() is the whole program
// but for the process around it (main.cpp), so tests can run it in process.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/DriverRegistry.h"
#include "platform/MidiServices.h"
#include <nlohmann/json.hpp>

#include "platform/System.h"
#include "sim/Simulation.h"

namespace velk::cli {

// Exit statuses besides the result codes (0 to 10) of the update.
inline constexpr int kExitDeclined = 20;      // the update was not confirmed: nothing erased
inline constexpr int kExitBusy = 21;          // another updater holds the lock: nothing sent
inline constexpr int kExitOlder = 22;         // the image is older than the device's firmware
inline constexpr int kExitLockUnusable = 23;  // the lock cannot be used at all: nothing sent
inline constexpr int kExitUsage = 64;         // bad options
// The run succeeded (0) but the --log file could not be written whole; a
// failed run keeps its own status.
inline constexpr int kExitLogFailed = 74;
// Stopped by Ctrl-C (during an update: between blocks). SIGTERM and SIGHUP
// stop the same way and end with 143 and 129 (ExitStatusOf).
inline constexpr int kExitInterrupted = 130;
// Something the program did not foresee went wrong (a bug): it ends with a
// message that says so and what state the device may be in.
inline constexpr int kExitSoftware = 70;

struct Environment {
    Environment(std::ostream& output, std::ostream& errors, std::istream& input)
        : out(output), err(errors), in(input)
    {
    }

    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    bool outIsTerminal = false;  // draw a progress bar
    bool inIsTerminal = false;   // a person can be asked
    // --simulate: how the simulated device is set up (tests use inline
    // delivery in virtual time) and a chance to give it faults.
    sim::Simulation::Options simulation;
    std::function<void(sim::SimDevice&)> configureDevice;
    // Used instead of the real MIDI system when set (tests), with why no
    // MIDI system opened when `noMidiReason` is set, as a Platform says it.
    MidiServices* services = nullptr;
    std::string noMidiReason;
    // Where the driver is looked up; nullptr: the system's kernel modules.
    std::shared_ptr<DriverRegistry> drivers;
    // Told when erasing and writing start (true) and end (false).
    std::function<void(bool updating)> onUpdating;
    // The lock file that keeps a second updater away; empty: the user's own
    // (UpdateLock::DefaultPath).
    std::filesystem::path lockPath;
    // Where the logs of the last runs are kept; empty: velk-update under
    // $XDG_STATE_HOME (by default ~/.local/state).
    std::filesystem::path stateFolder;
};

// Asks the running update, if any, to stop before its next block; the run
// then ends with `exitStatus`. Only stores to lock-free atomics: safe in a
// signal handler.
void RequestStop(int exitStatus = kExitInterrupted);

// What a stop signal does, in a signal handler (main installs it with
// OnStopSignals). During erasing and writing: a first Ctrl-C warns and the
// next asks the update to stop before its next block, as SIGTERM and SIGHUP
// do at once; the run then ends with the device's state, its log and its
// result, and the signal's exit status. Past the last block nothing can
// stop, and the first signal says so. A signal after that, or any signal
// outside the update, ends the program at once.
void StopSignalled(StopSignal signal);

// One object as --json writes it, on one line. Bytes of its texts that are
// not UTF-8 (a file or port name in Latin-1) each become U+FFFD, so that
// every line is valid JSON whatever the names it carries.
std::string JsonLine(const nlohmann::json& event);

// `args` without the program name. Returns the exit status.
int Run(const std::vector<std::string>& args, Environment& env);

}  // namespace velk::cli
