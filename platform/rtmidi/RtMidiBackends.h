// The rows the RtMidi backend adds to the table of MIDI backends: the ALSA
// sequencer, then a JACK server.
#pragma once

#include <vector>

#include "platform/MidiBackends.h"

namespace velk {

void AppendRtMidiBackends(std::vector<MidiBackend>& rows);

}  // namespace velk
