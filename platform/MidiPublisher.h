// Publishing a device of this program's own on a MIDI system: what a
// simulator needs (velk-sim, the in-process simulation), apart from what an
// updater needs (MidiServices). Only the backends that can make endpoints
// of their own implement it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/MidiServices.h"

namespace velk {

// What reaches a published device: each message or packet other clients
// send to its destination, in order, on a thread of the backend's on which
// the device may take its time (never a real-time one, never the sender's).
using DeviceReceiveCallback = void (*)(std::span<const uint8_t> bytes, void* context);

class MidiPublisher {
public:
    virtual ~MidiPublisher() = default;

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
};

}  // namespace velk
