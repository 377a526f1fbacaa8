// The platform MIDI layer under the transport: enumerate endpoints, read
// their model names, create and dispose a client and its ports, connect a
// source to an input port's read callback, send a packet, and send a SysEx
// request that completes asynchronously. Framing, the receive buffer and
// timed waits live above it, in the transport.
//
// Backends: platform/virtual (in process, with simulated devices) and
// platform/rtmidi (ALSA sequencer, JACK). A backend never throws across this
// interface: failures are statuses, 0 handles and empty optionals.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace velk {

// Client, port and endpoint handles share one space; 0 means none.
using MidiObject = uint32_t;
// 0 on success.
using MidiStatus = int32_t;

struct MidiPacket {
    uint64_t timeStamp = 0;             // 0: now
    std::span<const uint8_t> bytes;     // at most 65535 bytes
};

// The packets that arrived together, in arrival order.
using MidiPacketList = std::span<const MidiPacket>;

// An input port's read callback. Called on the backend's MIDI thread (or,
// for the virtual backend in inline mode, on the thread that caused the
// delivery) with each packet list from a connected source, in arrival order.
using MidiReadCallback = void (*)(MidiPacketList packets, void* readContext,
                              void* sourceContext);

// What reaches a device this program publishes (DevicePublish): each message
// or packet other clients send to its destination, in order, on a thread of
// the backend's on which the device may take its time (never a real-time
// one, never the sender's).
using DeviceReceiveCallback = void (*)(std::span<const uint8_t> bytes, void* context);

// One SysEx message handed to the platform, which sends it in the
// background, sets `complete` and then calls `completionProc` (on any
// thread). The record and the data must stay valid until `complete` is set.
struct MidiSysexSendRequest {
    MidiObject destination = 0;
    const uint8_t* data = nullptr;
    uint32_t bytesToSend = 0;
    std::atomic<bool> complete{false};
    void (*completionProc)(MidiSysexSendRequest* request) = nullptr;
    void* completionRefCon = nullptr;
};

class MidiServices {
public:
    virtual ~MidiServices() = default;

    // Creates the client; on success `*client` is non-zero.
    virtual MidiStatus ClientCreate(const std::string& name, MidiObject* client) = 0;
    // Disposes the client and every port it still has.
    virtual MidiStatus ClientDispose(MidiObject client) = 0;

    virtual MidiStatus OutputPortCreate(MidiObject client, const std::string& name,
                                        MidiObject* port) = 0;
    virtual MidiStatus InputPortCreate(MidiObject client, const std::string& name,
                                       MidiReadCallback readProc, void* readContext,
                                       MidiObject* port) = 0;
    // After it returns, the port's read callback is not running and will not
    // be called again.
    virtual MidiStatus PortDispose(MidiObject port) = 0;
    virtual MidiStatus PortConnectSource(MidiObject port, MidiObject source,
                                         void* sourceContext) = 0;
    // After it returns, nothing from `source` reaches the port's callback.
    virtual MidiStatus PortDisconnectSource(MidiObject port, MidiObject source) = 0;

    // Endpoints by index from 0; an index may give the handle 0.
    virtual uint32_t NumberOfDestinations() = 0;
    virtual MidiObject Destination(uint32_t index) = 0;
    virtual uint32_t NumberOfSources() = 0;
    virtual MidiObject Source(uint32_t index) = 0;

    // The endpoint's model name as UTF-8 bytes; empty when it cannot be read.
    virtual std::optional<std::string> ModelName(MidiObject endpoint) = 0;
    // The name a user sees for the endpoint's port (an ALSA or JACK port
    // name); empty when it cannot be read. Two endpoints may share one. By
    // default the model name.
    virtual std::optional<std::string> PortName(MidiObject endpoint) { return ModelName(endpoint); }

    // Sends one packet list through an output port to a destination.
    virtual MidiStatus Send(MidiObject port, MidiObject destination,
                            MidiPacketList packets) = 0;
    // Starts sending a whole SysEx message; see MidiSysexSendRequest.
    virtual MidiStatus SendSysex(MidiSysexSendRequest* request) = 0;

    // --- a device of this program's own (a simulator) ---
    // Publishes a destination and a source that other clients see under the
    // model name `name`: what they send to the destination reaches
    // `receiveProc`, DeviceEmit sends from the source. On success `*device`
    // is non-zero.
    virtual MidiStatus DevicePublish(const std::string& name, DeviceReceiveCallback receiveProc,
                                     void* context, MidiObject* device) = 0;
    // Sends one message from the device's source, `delayMs` from now. What
    // is due leaves in order of due time, then of the calls.
    virtual MidiStatus DeviceEmit(MidiObject device, std::span<const uint8_t> bytes,
                                  uint32_t delayMs) = 0;
    // Removes the device's endpoints. After it returns its receive callback
    // is not running and will not be called again; emissions not yet sent
    // are dropped.
    virtual MidiStatus DeviceWithdraw(MidiObject device) = 0;

    // --- endpoint changes ---
    // Calls `observer` after endpoints appeared or disappeared (a device
    // plugged in or out, a program's ports opened or closed): on a thread of
    // the backend's, or inline on the thread that made the change. An
    // observer must be short and must not call the services; it may be
    // called for a change that leaves the list as it was. Returns the id for
    // RemoveEndpointsObserver.
    uint64_t AddEndpointsObserver(std::function<void()> observer);
    // After it returns, the observer is not running and will not be called.
    void RemoveEndpointsObserver(uint64_t id);

protected:
    // Backends call this after their endpoints changed, with no lock of
    // their own held.
    void NotifyEndpointsChanged();
    // Whether anyone observes, for a backend that must work to notice changes.
    bool HasEndpointsObservers();

private:
    std::recursive_mutex observersMutex_;  // held while observers run
    std::map<uint64_t, std::function<void()>> observers_;
    uint64_t lastObserver_ = 0;
};

// A platform with no endpoints on which no client can be created: the MIDI
// system of a program that has none. It holds nothing but its observers.
MidiServices& NoMidi();

}  // namespace velk
