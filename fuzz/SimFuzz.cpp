// Fuzz target: the simulated devices' message decoders and commands. A
// standard device and a QR7 device each get every packet of the input
// through SimDevice::Feed, with a reply sink that checks each reply's frame
// and discards it, while the input also sets the fault knobs. Requests built
// with the engine's own builders get past the devices' checks, so that the
// commands run too.
//
// Input: a sequence of records, each a kind byte and its fields.
//   0 raw packets:    length, cut, bytes
//   1 boot request:   command, address (4 bytes), data length, cut, data
//   2 packed request: raw length, cut, raw bytes
//   3 faults:         device, command, silentFirst, lose, drop, corrupt,
//                     truncate (occurrence masks), delay, silentAfter,
//                     corrupt position and mask, truncate keep
//   4 QR7 wrong ack:  command, occurrence mask, code; reply delay; hook
//   5 clear faults, inspect
// `cut` splits a record's bytes into packets of at most cut + 1 bytes.
#include <set>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/PackedProtocol.h"
#include "fuzz/FuzzSupport.h"
#include "sim/QR7Device.h"
#include "sim/StandardDevice.h"

namespace {

using velk::fuzz::Bytes;
using velk::fuzz::Require;
using velk::sim::SimDevice;

void Sink(std::span<const uint8_t> bytes, uint32_t)
{
    Require(!bytes.empty() && bytes.front() == 0xF0 && bytes.back() == 0xF7,
            "a reply is not one SysEx message");
}

void FeedBoth(std::span<const uint8_t> bytes, uint8_t cut, SimDevice& a, SimDevice& b)
{
    const SimDevice::Reply reply = Sink;
    const size_t longest = static_cast<size_t>(cut) + 1;
    for (size_t at = 0; at < bytes.size(); at += longest) {
        const auto packet = bytes.subspan(at, std::min(longest, bytes.size() - at));
        a.Feed(packet, reply);
        b.Feed(packet, reply);
    }
}

std::set<uint32_t> Occurrences(uint8_t mask)
{
    std::set<uint32_t> set;
    for (uint32_t bit = 0; bit < 8; ++bit)
        if ((mask >> bit) & 1u)
            set.insert(bit + 1);
    return set;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velk::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velk::fuzz::Reader in(data, size);
    velk::sim::StandardDevice standard(0x01A1, {2, 4, 1});
    velk::sim::QR7Device qr7({1, 6, 0});
    SimDevice* devices[] = {&standard, &qr7};

    while (!in.Empty()) {
        switch (in.Byte() % 6) {
        case 0: {
            const uint8_t length = in.Byte();
            const uint8_t cut = in.Byte();
            FeedBoth(in.Take(length), cut, standard, qr7);
            break;
        }
        case 1: {
            const uint8_t command = in.Byte() & 0x0F;
            const uint32_t address = in.Word();
            const uint8_t lengthByte = in.Byte();
            const uint8_t cut = in.Byte();
            // A write carries a block, other requests nothing; the rest make
            // wrong layouts.
            const size_t length =
                lengthByte < 0x80 ? (command == 0x01 ? 256 : 0) : lengthByte % 8u;
            Bytes payload(length, 0xFF);
            const auto given = in.Take(length);
            std::copy(given.begin(), given.end(), payload.begin());
            Bytes message(velk::kBootMessageCapacity);
            message.resize(velk::BuildBootMessage(static_cast<velk::BootloaderCommand>(command),
                                                  address, payload.data(), payload.size(),
                                                  message.data(), message.size()));
            FeedBoth(message, cut, standard, qr7);
            break;
        }
        case 2: {
            const size_t length = in.Byte() % (velk::kMaxPackedRawBytes + 1);
            const uint8_t cut = in.Byte();
            const auto raw = in.Take(length);
            Bytes message(velk::kPackedMessageCapacity);
            message.resize(
                velk::BuildPackedMessage(raw.data(), raw.size(), message.data(), message.size()));
            FeedBoth(message, cut, standard, qr7);
            break;
        }
        case 3: {
            SimDevice& device = *devices[in.Byte() & 1u];
            const uint8_t command = in.Byte() & 0x0F;
            velk::sim::CommandFaults faults;
            faults.silentFirst = in.Byte() % 4u;
            faults.loseRequest = Occurrences(in.Byte());
            faults.dropReply = Occurrences(in.Byte());
            faults.corruptReply = Occurrences(in.Byte());
            faults.truncateReply = Occurrences(in.Byte());
            const uint8_t delay = in.Byte();
            if (delay & 0x80)
                faults.delayMs = delay & 0x7Fu;
            faults.silentAfter = in.Byte() % 16u;
            faults.corruptPosition = in.Byte() * 3u;
            faults.corruptMask = in.Byte();
            faults.truncateKeep = in.Byte() * 3u;
            device.SetFaults(command, std::move(faults));
            break;
        }
        case 4: {
            const uint8_t command = in.Byte() & 0x07;
            const uint8_t mask = in.Byte();
            const uint8_t code = in.Byte();
            qr7.SetWrongAck(static_cast<velk::QR7Command>(command), Occurrences(mask), code);
            const uint8_t knobs = in.Byte();
            SimDevice& device = *devices[knobs & 1u];
            device.SetReplyDelay(knobs >> 4);
            if (knobs & 0x02) {
                // A hook that doubles or drops what leaves, as the tests' hooks do.
                device.SetReplyHook([knobs](uint8_t, uint32_t occurrence,
                                            std::vector<velk::sim::Emission>& replies) {
                    if ((knobs & 0x04) && !replies.empty())
                        replies.push_back(replies.front());
                    else if (occurrence % 2 == 0)
                        replies.clear();
                });
            }
            break;
        }
        default:
            for (SimDevice* device : devices) {
                (void)device->TakeMessages();
                (void)device->RequestCount(uint8_t{0x01});
                (void)device->Silenced();
                device->ClearFaults();
            }
            break;
        }
    }
    (void)standard.Messages();
    (void)qr7.Address();
    return 0;
}
