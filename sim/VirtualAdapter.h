// Puts a simulated device on the virtual MIDI backend: what the host sends
// to the device's destination is fed to it, and its replies leave from the
// device's source, each after its delay.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "platform/virtual/VirtualMidi.h"
#include "sim/SimDevice.h"

namespace velk::sim {

class VirtualAdapter final : public VirtualDevice {
public:
    explicit VirtualAdapter(std::shared_ptr<SimDevice> device) : device_(std::move(device)) {}

    // On the backend's delivery thread (or inline on the sender's thread).
    void Receive(std::span<const uint8_t> packet, const DeviceLink& link) override
    {
        device_->Feed(packet, [&link](std::span<const uint8_t> bytes, uint32_t delayMs) {
            link.Emit(bytes, EmitOptions{.delayMs = delayMs});
        });
    }

    SimDevice& device() const { return *device_; }

private:
    const std::shared_ptr<SimDevice> device_;
};

}  // namespace velk::sim
