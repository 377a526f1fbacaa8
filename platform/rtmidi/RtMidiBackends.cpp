/*
 * Builds the RtMidi rows of the MIDI backend table, ALSA first and then JACK. Each row carries
 * callbacks that report whether the API was compiled in, the RtMidi version, whether it is usable
 * now, and that make an RtMidiServices bound to that API.
 */
#include "platform/rtmidi/RtMidiBackends.h"

#include "platform/linux/AlsaSequencer.h"
#include "platform/rtmidi/RtMidiServices.h"

namespace velk {

namespace {

MidiBackend Row(RtMidiServices::Api api, std::string needs,
                std::function<MidiBackendState()> state)
{
    // `api` is captured by value, so the callbacks stay valid after Row returns.
    return {RtMidiServices::ApiName(api),
            std::move(needs),
            [api] { return RtMidiServices::Built(api); },
            [] { return "RtMidi " + RtMidiServices::LibraryVersion(); },
            std::move(state),
            [api] { return std::make_unique<RtMidiServices>(api); },
            [api] { return std::make_unique<RtMidiServices>(api); }};
}

// Usable when RtMidi says so; else its reason.
MidiBackendState Chosen(RtMidiServices::Api api)
{
    MidiBackendState state;
    // With an API requested, ChooseApi writes `why` only when it returns nothing.
    state.usable = RtMidiServices::ChooseApi(api, &state.why).has_value();
    return state;
}

}  // namespace

void AppendRtMidiBackends(std::vector<MidiBackend>& rows)
{
    using Api = RtMidiServices::Api;
    // A sequencer the user may not open is said as such.
    rows.push_back(Row(Api::Alsa, "the ALSA sequencer (/dev/snd/seq)", [] {
        // An empty refusal lets RtMidi's check decide; otherwise the row is unusable and shows the
        // refusal text.
        const std::string refused = AlsaSequencerRefusal("/dev/snd/seq");
        return refused.empty() ? Chosen(Api::Alsa) : MidiBackendState{false, true, refused};
    }));
    rows.push_back(Row(Api::Jack, "a JACK server", [] { return Chosen(Api::Jack); }));
}

}  // namespace velk
