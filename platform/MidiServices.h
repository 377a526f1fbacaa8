// What a platform gives the transport, and all a new platform must write:
// list its endpoints (each with a handle, its model name and the name users
// see), create the program's client, open a connection to one device's
// destination and source (its replies come back through a read callback on
// the backend's thread), send on it, close it, and report endpoint changes.
// Framing, the receive buffer and timed waits live above it, in the
// transport. Publishing a device of the program's own is another interface
// (MidiPublisher.h), which only some backends have.
//
// Backends are rows of the table in MidiBackends.cpp: platform/rtmidi (ALSA
// sequencer, JACK); platform/virtual (in process, with simulated devices)
// serves the tests and the demo. A backend never throws across this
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
#include <vector>

namespace velk {

// Client, connection and endpoint handles share one space; 0 means none.
using MidiObject = uint32_t;
// 0 on success.
using MidiStatus = int32_t;

struct MidiPacket {
    uint64_t timeStamp = 0;             // 0: now
    std::span<const uint8_t> bytes;     // at most 65535 bytes
};

// The packets that arrived together, in arrival order.
using MidiPacketList = std::span<const MidiPacket>;

// A connection's read callback. Called on the backend's MIDI thread (or,
// for the virtual backend in inline mode, on the thread that caused the
// delivery) with each packet list from the connection's source, in arrival
// order.
using MidiReadCallback = void (*)(MidiPacketList packets, void* readContext);

// One SysEx message handed to the platform, which sends it in the
// background, sets `complete` and then calls `completionProc` (on any
// thread). The record and the data must stay valid until `complete` is set.
struct MidiSysexSendRequest {
    const uint8_t* data = nullptr;
    uint32_t bytesToSend = 0;
    std::atomic<bool> complete{false};
    void (*completionProc)(MidiSysexSendRequest* request) = nullptr;
    void* completionRefCon = nullptr;
};

// One endpoint as the platform lists it.
struct MidiEndpoint {
    enum class Kind { Destination, Source };
    // Stands for this one endpoint while it exists; one that goes away and
    // comes back is another. 0: listed, but it cannot be used.
    MidiObject handle = 0;
    Kind kind = Kind::Destination;
    // Its model name as UTF-8 bytes; nothing when it cannot be read.
    std::optional<std::string> model;
    // The name a user sees for its port (an ALSA or JACK port name, a
    // Windows device name); nothing when it cannot be read. Two endpoints
    // may share one.
    std::optional<std::string> port;
};

// What a connection to one device is made of: the client it belongs to, the
// destination its output is bound to and the source its input listens to,
// each with the name its port shows to other programs.
struct MidiConnectionSpec {
    MidiObject client = 0;
    MidiObject destination = 0;
    std::string outputPortName;
    MidiObject source = 0;
    std::string inputPortName;
    MidiReadCallback readProc = nullptr;
    void* readContext = nullptr;
};

class MidiServices {
public:
    virtual ~MidiServices() = default;

    // Every destination and source there is now, in the system's order.
    virtual std::vector<MidiEndpoint> Endpoints() = 0;

    // Creates this program's client under `name`, the name other programs
    // see; on success `*client` is non-zero.
    virtual MidiStatus ClientCreate(const std::string& name, MidiObject* client) = 0;
    // Disposes the client and every connection it still has.
    virtual MidiStatus ClientDispose(MidiObject client) = 0;

    // Opens a connection of `spec.client` to one device: an output port
    // bound to `spec.destination` and an input port that hands what
    // `spec.source` sends to `spec.readProc`. Either endpoint may be 0 (that
    // side then does nothing). On success `*connection` is non-zero.
    virtual MidiStatus Connect(const MidiConnectionSpec& spec, MidiObject* connection) = 0;
    // Closes the connection. After it returns, its read callback is not
    // running and will not be called again.
    virtual MidiStatus Disconnect(MidiObject connection) = 0;

    // Sends one packet list to the connection's destination.
    virtual MidiStatus Send(MidiObject connection, MidiPacketList packets) = 0;
    // Starts sending a whole SysEx message to the connection's destination;
    // see MidiSysexSendRequest. By default it is sent with Send, as one
    // packet, and completed before the call returns (a refused Send's
    // status is returned, and the request is not completed).
    virtual MidiStatus SendSysex(MidiObject connection, MidiSysexSendRequest* request);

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
