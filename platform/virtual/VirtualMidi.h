// The in-process MIDI backend, both a MidiServices and a MidiPublisher:
// endpoints with model names (each its own port name), simulated devices
// attached to a destination/source pair, and knobs that make the platform
// misbehave the ways a real one can. It serves the unit tests, the demo and
// the benchmarks alike.
//
// Delivery modes:
// - Thread: sends are queued to a MIDI thread of the backend's own, which
//   hands them to the device, completes SysEx requests, and calls the
//   connections' read callbacks with what devices emit, in order. Delays
//   are real time.
// - Inline: everything happens at once on the calling thread, which makes
//   tests deterministic: a send reaches the device and the device's reply
//   reaches the read callback before the send returns. A delayed emission
//   waits for the VirtualClock given to the constructor to reach it.
//
// The link: by default bytes cross between host and device at once.
// SetLinkRate models the cable as a serial line of a given byte rate in each
// direction (see there); the traffic is counted either way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/MidiPublisher.h"
#include "platform/MidiServices.h"

namespace velk {

class VirtualClock;
class VirtualMidi;

struct EmitOptions {
    uint32_t delayMs = 0;        // deliver this long after the emission
    size_t packetSize = 0;       // split into packets of this size; 0: one packet
    size_t packetsPerList = 0;   // packets per read-callback call; 0: all in one
};

// What a device may do with its source endpoint.
class DeviceLink {
public:
    DeviceLink(VirtualMidi& midi, MidiObject source) : midi_(&midi), source_(source) {}
    // Sends `bytes` from the device's source to every connection to it.
    void Emit(std::span<const uint8_t> bytes, const EmitOptions& options = {}) const;
    MidiObject source() const { return source_; }

private:
    VirtualMidi* midi_;
    MidiObject source_;
};

// A simulated device. Receive is called with every packet sent to its
// destination (a SysEx request arrives as one packet), in order, on the
// backend's delivery thread (or inline on the sender's thread).
class VirtualDevice {
public:
    virtual ~VirtualDevice() = default;
    virtual void Receive(std::span<const uint8_t> packet, const DeviceLink& link) = 0;
};

class VirtualMidi final : public MidiServices, public MidiPublisher {
public:
    enum class Delivery { Thread, Inline };

    // `clock` times delayed emissions in Inline mode; without it they are
    // delivered at once.
    explicit VirtualMidi(Delivery delivery = Delivery::Thread, VirtualClock* clock = nullptr);
    ~VirtualMidi() override;
    VirtualMidi(const VirtualMidi&) = delete;
    VirtualMidi& operator=(const VirtualMidi&) = delete;

    // --- endpoints and devices ---
    // A model of std::nullopt cannot be read. `receiver` gets each packet
    // sent to the destination.
    using Receiver = std::function<void(std::span<const uint8_t> packet)>;
    MidiObject AddDestination(std::optional<std::string> model, Receiver receiver = {});
    MidiObject AddSource(std::optional<std::string> model);

    struct DeviceEndpoints {
        MidiObject destination = 0;
        MidiObject source = 0;
    };
    // A destination and a source, both named `model`, wired to `device`.
    DeviceEndpoints AttachDevice(const std::string& model, std::shared_ptr<VirtualDevice> device);

    // Removes an endpoint (a device unplugged): it is no longer listed,
    // connections to it no longer send there or receive from there, and what
    // is on its way to it is lost. Adding, removing and renaming endpoints notify the endpoints
    // observers, inline.
    void RemoveEndpoint(MidiObject endpoint);

    // Sends `bytes` from `source` to every connection to it.
    void Emit(MidiObject source, std::span<const uint8_t> bytes, const EmitOptions& options = {});

    // Thread mode: returns once everything queued so far that is due has
    // been delivered. Inline mode: returns at once.
    void Flush();

    // --- knobs ---
    // The endpoint is listed with the handle 0.
    void SetNullHandle(MidiObject endpoint, bool null = true);
    void SetModelName(MidiObject endpoint, std::optional<std::string> model);
    void SetClientCreateFails(bool fails);
    // Non-zero: every Send returns this status and delivers nothing.
    void SetSendStatus(MidiStatus status);
    // false: SysEx requests are accepted but never sent nor completed.
    void SetSysexCompletes(bool completes);

    // --- the link ---
    // Models the line between the host and each device as a serial link of
    // `bytesPerSecond` in each direction: a send to a destination, a SysEx
    // request (which then completes) and an emission from a source each
    // arrive once their last byte has crossed, and start crossing only when
    // the previous one of the same endpoint has finished; each direction
    // keeps its order. An emission's delay passes before it starts crossing.
    // Thread mode: real time. Inline mode: on the VirtualClock (at once
    // without one). 0, the default: no link, everything arrives at once.
    // Applies to what is sent or emitted after the call.
    void SetLinkRate(double bytesPerSecond);

    // Bytes and messages handed to the link, whatever its rate: sends and
    // SysEx requests the backend accepted, and emissions.
    struct LinkTraffic {
        uint64_t bytesToDevices = 0;
        uint64_t messagesToDevices = 0;    // Send calls and SysEx requests
        uint64_t bytesFromDevices = 0;
        uint64_t messagesFromDevices = 0;  // emissions
    };
    LinkTraffic linkTraffic() const;

    // --- inspection ---
    struct Counters {
        int clientsCreated = 0;
        int clientsDisposed = 0;
        int connects = 0;             // calls of Connect
        int disconnects = 0;          // calls of Disconnect
        int listings = 0;             // calls of Endpoints
        int sends = 0;                // calls of Send
        int sysexSends = 0;           // calls of SendSysex
    };
    Counters counters() const;
    // Names of the live clients, in creation order.
    std::vector<std::string> ClientNames() const;
    // The port names of the open connections, in creation order: each one's
    // output port's, then its input port's.
    std::vector<std::string> PortNames() const;
    // Whether what `source` emits reaches `connection`.
    bool IsConnected(MidiObject connection, MidiObject source) const;

    // --- MidiServices ---
    // Destinations, then sources, each in creation order.
    std::vector<MidiEndpoint> Endpoints() override;
    MidiStatus ClientCreate(const std::string& name, MidiObject* client) override;
    MidiStatus ClientDispose(MidiObject client) override;
    MidiStatus Connect(const MidiConnectionSpec& spec, MidiObject* connection) override;
    MidiStatus Disconnect(MidiObject connection) override;
    MidiStatus Send(MidiObject connection, MidiPacketList packets) override;
    // Delivered to the device as one packet; completes once it has arrived.
    MidiStatus SendSysex(MidiObject connection, MidiSysexSendRequest* request) override;

    // --- MidiPublisher ---
    // A published device is a destination and a source wired as by
    // AttachDevice; its handle is the destination's. Its receive callback
    // runs where a device's Receive does: on the MIDI thread, or inline on
    // the sender's thread.
    MidiStatus DevicePublish(const std::string& name, DeviceReceiveCallback receiveProc,
                             void* context, MidiObject* device) override;
    MidiStatus DeviceEmit(MidiObject device, std::span<const uint8_t> bytes,
                          uint32_t delayMs) override;
    MidiStatus DeviceWithdraw(MidiObject device) override;

    // Statuses the backend returns.
    static constexpr MidiStatus kInvalidObject = -50;
    static constexpr MidiStatus kClientCreateFailed = -51;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk
