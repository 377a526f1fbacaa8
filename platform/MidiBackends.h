// The table of real MIDI backends this build has, and the choice among them.
//
// Each backend under platform/ that talks to a real MIDI system brings its
// rows (one per system it serves: "alsa", "jack"); MidiBackends.cpp is the
// one place that lists them, in the order they are tried when none is asked
// for. Nothing else names a concrete backend: the programs choose by name
// and get a MidiServices (an updater) or a MidiPublisher (a simulator).
//
// Threads: the table is fixed; the rows' checks and factories are called on
// the program's main thread, before any Updater starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/MidiPublisher.h"
#include "platform/MidiServices.h"

namespace velk {

// Whether a backend's MIDI system can be opened here, and why not.
struct MidiBackendState {
    bool usable = false;
    // It is there but this user may not open it (a permission): said as
    // such even when another backend serves instead.
    bool refused = false;
    // When not usable: why, as said to one who asked for this backend
    // ("no JACK server is running").
    std::string why;
};

struct MidiBackend {
    // The name --midi-api takes: "alsa", "jack".
    std::string name;
    // What it needs, as a sentence names it when nothing is available:
    // "the ALSA sequencer (/dev/snd/seq)", "a JACK server".
    std::string needs;
    // Whether the library under it was built with this system.
    std::function<bool()> built;
    // The library and its version: "RtMidi 5.0.0".
    std::function<std::string()> libraryVersion;
    // Whether its system can be opened now.
    std::function<MidiBackendState()> state;
    // Opens it; called only when state() says it is usable.
    std::function<std::unique_ptr<MidiServices>()> create;
    // Opens it to publish devices on; as `create`. Empty for a backend that
    // cannot publish.
    std::function<std::unique_ptr<MidiPublisher>()> createPublisher;
};

// Every row of this build, built or not, in the order they are tried.
std::span<const MidiBackend> MidiBackends();

// The names of the rows built in, in table order (none without a real
// MIDI backend).
std::vector<std::string> MidiBackendNames(std::span<const MidiBackend> rows = MidiBackends());

// The libraries under the built rows and their versions, each once
// ("RtMidi 5.0.0"); empty without a real MIDI backend.
std::string MidiLibraryVersions(std::span<const MidiBackend> rows = MidiBackends());

// A real MIDI system opened, or why none is.
struct OpenedMidi {
    std::unique_ptr<MidiServices> services;  // nullptr when none could be opened
    std::string name;                        // the row's name ("alsa", "jack")
    std::string why;                         // when none: why
};

// Opens the built row named `requested`, or, when it is empty, the first
// usable one in table order. Nothing, with `*error`, when `requested` names
// no built row; a value without services, saying why, when none can be
// opened.
std::optional<OpenedMidi> OpenMidiBackend(const std::string& requested, std::string* error,
                                          std::span<const MidiBackend> rows = MidiBackends());

// A real MIDI system opened to publish on, or why none is.
struct OpenedPublisher {
    std::unique_ptr<MidiPublisher> publisher;  // nullptr when none could be opened
    std::string name;                          // the row's name ("alsa", "jack")
    std::string why;                           // when none: why
};

// OpenMidiBackend for publishing: among the built rows that can publish.
std::optional<OpenedPublisher> OpenMidiPublisher(const std::string& requested, std::string* error,
                                                 std::span<const MidiBackend> rows = MidiBackends());

}  // namespace velk
