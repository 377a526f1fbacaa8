#include "platform/MidiServices.h"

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

NoMidiServices gNoMidi;
std::atomic<MidiServices*> gServices{&gNoMidi};

}  // namespace

void SetMidiServices(MidiServices* services)
{
    gServices.store(services ? services : &gNoMidi);
}

MidiServices& CurrentMidiServices()
{
    return *gServices.load();
}

}  // namespace velk
