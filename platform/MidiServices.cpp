#include "platform/MidiServices.h"

#include <vector>

namespace velk {
namespace {

// No MIDI system at all: nothing to enumerate, no client to create.
class NoMidiServices final : public MidiServices {
public:
    static constexpr MidiStatus kUnavailable = -1;

    MidiStatus ClientCreate(const std::string&, MidiObject* client) override
    {
        *client = 0;
        return kUnavailable;
    }
    MidiStatus ClientDispose(MidiObject) override { return kUnavailable; }
    MidiStatus OutputPortCreate(MidiObject, const std::string&, MidiObject* port) override
    {
        *port = 0;
        return kUnavailable;
    }
    MidiStatus InputPortCreate(MidiObject, const std::string&, MidiReadCallback, void*,
                               MidiObject* port) override
    {
        *port = 0;
        return kUnavailable;
    }
    MidiStatus PortDispose(MidiObject) override { return kUnavailable; }
    MidiStatus PortConnectSource(MidiObject, MidiObject, void*) override
    {
        return kUnavailable;
    }
    MidiStatus PortDisconnectSource(MidiObject, MidiObject) override
    {
        return kUnavailable;
    }
    uint32_t NumberOfDestinations() override { return 0; }
    MidiObject Destination(uint32_t) override { return 0; }
    uint32_t NumberOfSources() override { return 0; }
    MidiObject Source(uint32_t) override { return 0; }
    std::optional<std::string> ModelName(MidiObject) override { return std::nullopt; }
    MidiStatus Send(MidiObject, MidiObject, MidiPacketList) override { return kUnavailable; }
    MidiStatus SendSysex(MidiSysexSendRequest*) override { return kUnavailable; }
    MidiStatus DevicePublish(const std::string&, DeviceReceiveCallback, void*,
                             MidiObject* device) override
    {
        *device = 0;
        return kUnavailable;
    }
    MidiStatus DeviceEmit(MidiObject, std::span<const uint8_t>, uint32_t) override
    {
        return kUnavailable;
    }
    MidiStatus DeviceWithdraw(MidiObject) override { return kUnavailable; }
};

}  // namespace

uint64_t MidiServices::AddEndpointsObserver(std::function<void()> observer)
{
    std::lock_guard lock(observersMutex_);
    observers_.emplace(++lastObserver_, std::move(observer));
    return lastObserver_;
}

void MidiServices::RemoveEndpointsObserver(uint64_t id)
{
    std::lock_guard lock(observersMutex_);
    observers_.erase(id);
}

void MidiServices::NotifyEndpointsChanged()
{
    std::lock_guard lock(observersMutex_);
    // By id: an observer may add or remove observers (on this thread).
    std::vector<uint64_t> ids;
    for (const auto& [id, observer] : observers_)
        ids.push_back(id);
    for (const uint64_t id : ids) {
        const auto found = observers_.find(id);
        if (found == observers_.end())
            continue;
        const std::function<void()> observer = found->second;
        observer();
    }
}

bool MidiServices::HasEndpointsObservers()
{
    std::lock_guard lock(observersMutex_);
    return !observers_.empty();
}

MidiServices& NoMidi()
{
    static NoMidiServices none;
    return none;
}

}  // namespace velk
