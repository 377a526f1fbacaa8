// Serves a simulated device through any MIDI backend: publishes its endpoints
// under a model name, feeds it what hosts send there and sends its replies,
// each after its delay. The in-process simulation, velk-sim on ALSA or JACK
// and the tests all serve their devices this way.
//
// Threads: the device is fed on the backend's receiving thread (or inline on
// the sender's, see VirtualMidi); create and destroy the server on one
// thread, never from the device's own callbacks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/MidiPublisher.h"
#include "sim/SimDevice.h"

namespace velk::sim {

class DeviceServer {
public:
    // Called after each packet the device was fed, on the feeding thread.
    using AfterFeed = std::function<void()>;

    // Publishes `device` on `midi` under `name`. nullptr, with the backend's
    // status in `*status`, when the backend refuses.
    static std::unique_ptr<DeviceServer> Publish(MidiPublisher& midi, const std::string& name,
                                                 std::shared_ptr<SimDevice> device,
                                                 MidiStatus* status = nullptr,
                                                 AfterFeed afterFeed = {});
    // Withdraws the device: nothing reaches it any more.
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    SimDevice& device() const { return *device_; }
    // Sends `bytes` from the device's source, unasked, `delayMs` from now
    // (noise on the wire: another sender's messages).
    void Emit(std::span<const uint8_t> bytes, uint32_t delayMs = 0);

private:
    DeviceServer(MidiPublisher& midi, std::shared_ptr<SimDevice> device, AfterFeed afterFeed);
    static void Receive(std::span<const uint8_t> bytes, void* context);

    MidiPublisher& midi_;
    const std::shared_ptr<SimDevice> device_;
    const AfterFeed afterFeed_;
    std::atomic<MidiObject> handle_{0};  // set once published
};

}  // namespace velk::sim
