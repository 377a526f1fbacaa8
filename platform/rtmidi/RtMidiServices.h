// The real MIDI backend, both a MidiServices and a MidiPublisher: RtMidi
// over the ALSA sequencer or a JACK server.
//
// - Destinations are RtMidi output ports, sources RtMidi input ports. An
//   endpoint's model name is its client's name: the text of the port name
//   before the first ':' (ALSA's trailing "client:port" numbers are not part
//   of it). JACK renames a second client of a taken name to "<name>-01",
//   the next to "<name>-02" and so on; such a name counts as "<name>" while
//   a client of that name or another renamed one exists, so a device whose
//   input and output landed in two clients keeps one model name, and so do
//   several devices of one model, also once the first of them is gone. Its
//   port name (MidiEndpoint::port) is RtMidi's: "Velk VX1:in 128:0" on
//   ALSA, "Velk VX1-02:in" on JACK, different for each of several devices.
// - Endpoints are listed, destinations then sources, in the order of their
//   places in the system (ALSA client and port numbers, JACK port ids),
//   which it hands out lowest free first; a listing asks RtMidi for each
//   kind's port names once. Nothing is listed while no client exists. Devices published one after the other, each its output before its
//   input (as DevicePublish does), are therefore listed in that order as
//   long as no port goes away meanwhile: the k-th destination of a model goes
//   with the k-th source of that model. velk-sim publishes its devices so.
// - An endpoint's handle stands for one port for as long as it exists: a
//   port that goes away and comes back under its name (a device plugged in
//   again, a freed ALSA client number taken by the next client) is another
//   endpoint with another handle, and the old handle is refused
//   (kEndpointGone). Ports coming and going are told by the system as they
//   happen (JACK's port registrations, the ALSA sequencer's announcements)
//   to the endpoints observers.
// - A client holds one RtMidi output and one RtMidi input object, so it has
//   one connection at a time: its output port and input port are opened on
//   them (RtMidi opens one system client per object, so on JACK the input
//   port's client is "<client>-01"). The input port opens on the source at
//   Connect, the output port on the destination at the first send.
// - SysEx is received (RtMidi ignores it by default). Packets of one SysEx
//   message are joined before they are sent, so the message leaves whole
//   whatever the packet sizes. A message longer than the API delivers whole
//   (MaxMessageBytes) is refused with kTooLong and a log line, never lost
//   without a word.
// - RtMidi's exceptions and errors never cross this interface: they are
//   logged and become statuses.
//
// - A published device is two clients named as the device (one per RtMidi
//   object): first its output's, with a virtual port "out" (its source),
//   then its input's, with a virtual port "in" (its destination); on JACK
//   the second is renamed ("Velk VX1:out", "Velk VX1-01:in"). What arrives is handed to its receive callback on a thread of
//   its own, off the system's MIDI thread; its emissions are sent from
//   another, each when due.
//
// Threads: the MidiServices calls come from the Updater's worker (one at a
// time), the MidiPublisher calls from the simulator's main thread; read
// callbacks run on RtMidi's input thread (ALSA) or in JACK's process
// callback, so they must be short and never block for long; the endpoints
// observers run on JACK's notification thread of the watching client or on
// the ALSA watcher's thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/MidiPublisher.h"
#include "platform/MidiServices.h"

namespace velk {

class RtMidiServices final : public MidiServices, public MidiPublisher {
public:
    enum class Api { Alsa, Jack };

    // The API to use: `requested` when given; else ALSA when /dev/snd/seq
    // exists, else JACK when a server answers. Nothing, with the reason in
    // `*why`, when neither is usable.
    static std::optional<Api> ChooseApi(std::optional<Api> requested, std::string* why);
    static std::optional<Api> ApiByName(const std::string& name);  // "alsa", "jack"
    // Whether the RtMidi library was built with `api`.
    static bool Built(Api api);
    static const char* ApiName(Api api);
    // The longest message `api` delivers whole; a longer one is refused with
    // kTooLong and a log line.
    static size_t MaxMessageBytes(Api api);
    // The RtMidi library's version, as it reports it.
    static std::string LibraryVersion();

    explicit RtMidiServices(Api api);
    ~RtMidiServices() override;
    RtMidiServices(const RtMidiServices&) = delete;
    RtMidiServices& operator=(const RtMidiServices&) = delete;

    Api api() const { return api_; }

    // --- MidiServices ---
    std::vector<MidiEndpoint> Endpoints() override;
    MidiStatus ClientCreate(const std::string& name, MidiObject* client) override;
    MidiStatus ClientDispose(MidiObject client) override;
    // kPortBusy while the client has a connection open; on failure nothing
    // is left open (kEndpointGone: the source went meanwhile).
    MidiStatus Connect(const MidiConnectionSpec& spec, MidiObject* connection) override;
    MidiStatus Disconnect(MidiObject connection) override;
    MidiStatus Send(MidiObject connection, MidiPacketList packets) override;
    // Sent whole, and completed, before it returns.
    MidiStatus SendSysex(MidiObject connection, MidiSysexSendRequest* request) override;

    // --- MidiPublisher ---
    // Not from the device's own receive callback.
    MidiStatus DevicePublish(const std::string& name, DeviceReceiveCallback receiveProc,
                             void* context, MidiObject* device) override;
    MidiStatus DeviceEmit(MidiObject device, std::span<const uint8_t> bytes,
                          uint32_t delayMs) override;
    MidiStatus DeviceWithdraw(MidiObject device) override;

    // Statuses.
    static constexpr MidiStatus kNoClient = -60;
    static constexpr MidiStatus kInvalidObject = -61;
    static constexpr MidiStatus kEndpointGone = -62;
    static constexpr MidiStatus kRefused = -63;
    static constexpr MidiStatus kPortBusy = -64;
    static constexpr MidiStatus kTooLong = -65;

    // The model name of an RtMidi port name among `names` (all current port
    // names, for JACK's renamed clients).
    static std::string ModelOfPort(const std::string& portName,
                                   const std::vector<std::string>& allNames);

private:
    // A connection's parts.
    MidiStatus OutputPortCreate(MidiObject client, const std::string& name, MidiObject* port);
    MidiStatus InputPortCreate(MidiObject client, const std::string& name,
                               MidiReadCallback readProc, void* readContext, MidiObject* port);
    MidiStatus PortDispose(MidiObject port);
    MidiStatus PortConnectSource(MidiObject port, MidiObject source);
    MidiStatus PortDisconnectSource(MidiObject port, MidiObject source);

    struct Impl;
    const Api api_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk
