/*
 * Connects a SimDevice to a MidiPublisher. Publish registers the static Receive as the backend's
 * input callback, with the server itself as its context, and stores the endpoint handle the
 * backend returns. Each packet that arrives goes to the device's Feed, whose replies leave through
 * DeviceEmit on that handle. The destructor withdraws the handle.
 */
#include "sim/DeviceServer.h"

#include <utility>

namespace velk::sim {

std::unique_ptr<DeviceServer> DeviceServer::Publish(MidiPublisher& midi, const std::string& name,
                                                    std::shared_ptr<SimDevice> device,
                                                    MidiStatus* status, AfterFeed afterFeed)
{
    std::unique_ptr<DeviceServer> server(
        new DeviceServer(midi, std::move(device), std::move(afterFeed)));
    MidiObject handle = 0;
    const MidiStatus published = midi.DevicePublish(name, &Receive, server.get(), &handle);
    if (status != nullptr)
        *status = published;
    // A zero handle counts as a refusal even when the status is 0. The server is then destroyed
    // without a withdraw, because handle_ is still 0.
    if (published != 0 || handle == 0)
        return nullptr;
    // What came before this (a host that found the endpoints at once) is
    // fed to the device, but its replies are lost.
    server->handle_ = handle;
    return server;
}

DeviceServer::DeviceServer(MidiPublisher& midi, std::shared_ptr<SimDevice> device,
                           AfterFeed afterFeed)
    : midi_(midi), device_(std::move(device)), afterFeed_(std::move(afterFeed))
{
}

DeviceServer::~DeviceServer()
{
    if (handle_ != 0)
        midi_.DeviceWithdraw(handle_);
}

void DeviceServer::Receive(std::span<const uint8_t> bytes, void* context)
{
    auto* server = static_cast<DeviceServer*>(context);
    // The lambda reads handle_ each time a reply goes out, so it uses whatever handle Publish has
    // stored by then.
    server->device_->Feed(bytes, [server](std::span<const uint8_t> reply, uint32_t delayMs) {
        server->midi_.DeviceEmit(server->handle_, reply, delayMs);
    });
    if (server->afterFeed_)
        server->afterFeed_();
}

void DeviceServer::Emit(std::span<const uint8_t> bytes, uint32_t delayMs)
{
    // Until Publish stores the handle, unasked bytes are silently not sent.
    if (const MidiObject handle = handle_.load())
        midi_.DeviceEmit(handle, bytes, delayMs);
}

}  // namespace velk::sim
