// Fuzz target: the receive path. An arbitrary byte stream arrives at a
// connection bound to no device, through its ProcessMidiByte one byte at a
// time or through MidiReadProc in packet lists
// cut as the input says; between deliveries the reply decoders take what
// completed (on a virtual clock, with timeouts of at most a few
// milliseconds, so a wait ends at once). The receive buffer must follow its
// documented rules byte for byte, and each decoder must give the answer the
// documented reply layout gives.
//
// Input: flags, cut, repeat, length, then the stream.
//   flags bits 0-1: 0 byte by byte, 1 packet lists, 2 both in turn
//         bit 2: the clock starts just before the tick wraps
//         bits 3-5: the first decoder; bit 6: expectations made to differ
//   cut   bits 0-5: longest packet - 1; bits 6-7: packets per list - 1
//   repeat bits 0-2: the stream arrives this many times more (without its
//          first byte);
//          bits 3-7: a decoder runs after every (n + 1)-th delivery
//   length: the length the read-back and verify checks compare
#include <array>
#include <cstring>
#include <memory>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Midi.h"
#include "Common/Update/PackedProtocol.h"
#include "Common/Update/QR7Dialect.h"
#include "Common/Update/StandardDialect.h"
#include "fuzz/FuzzSupport.h"
#include "platform/MidiServices.h"
#include "support/Clock.h"

namespace {

using velk::fuzz::Bytes;
using velk::fuzz::ExactBuffer;
using velk::fuzz::Require;
using velk::fuzz::RxModel;

struct Decoding {
    velk::MidiConnection& link;
    RxModel& model;
    uint32_t timeoutMs;
    bool differ;     // make the expected data differ from the reply
    uint8_t length;  // compared length
};

// The bytes a check is asked to expect: the reply's own content where it has
// some (so that matches happen), else a fill; one byte flipped when `differ`.
Bytes Expectation(std::span<const uint8_t> content, size_t size, bool differ, uint8_t fill)
{
    Bytes expected(size, fill);
    std::copy_n(content.begin(), std::min(size, content.size()), expected.begin());
    if (differ && size > 0)
        expected[size / 2] ^= 0x10;
    return expected;
}

void RunDecoder(unsigned which, const Decoding& d)
{
    const std::optional<Bytes> reply = d.model.Take();
    switch (which % 5) {
    case 0: {  // CheckBootReadBack: up to 2 * 255 data bytes
        Bytes content;
        if (reply) {
            const auto body = velk::fuzz::BootBody(*reply);
            for (size_t i = 0;; ++i) {
                const auto byte = velk::fuzz::BootDataByte(body, i);
                if (!byte)
                    break;
                content.push_back(*byte);
            }
        }
        const Bytes expected = Expectation(content, 2u * d.length, d.differ, 0xFF);
        ExactBuffer buffer(expected);
        const bool got = velk::CheckBootReadBack(d.link, d.timeoutMs, buffer.data(), buffer.size());
        Require(got == velk::fuzz::ReferenceBootReadBack(reply, expected),
                "CheckBootReadBack differs");
        break;
    }
    case 1: {  // ReadBootVersion
        uint8_t major = 0xEE, minor = 0xEE, patch = 0xEE;
        uint16_t pid = 0xEEEE;
        const bool got = velk::ReadBootVersion(d.link, d.timeoutMs, &major, &minor, &patch, &pid);
        const auto want = velk::fuzz::ReferenceBootVersion(reply);
        Require(got == want.has_value(), "ReadBootVersion result differs");
        if (want)
            Require(pid == want->pid && major == want->major && minor == want->minor &&
                        patch == want->patch,
                    "ReadBootVersion values differ");
        else
            Require(pid == 0xEEEE && major == 0xEE && minor == 0xEE && patch == 0xEE,
                    "ReadBootVersion set its outputs on failure");
        break;
    }
    case 2: {  // CheckPackedAck
        const auto raw = reply ? velk::fuzz::ReferenceUnpack(*reply) : std::nullopt;
        const uint8_t code = static_cast<uint8_t>(
            (raw && !raw->empty() ? (*raw)[0] : d.length) ^ (d.differ ? 1 : 0));
        const bool got = velk::CheckPackedAck(d.link, d.timeoutMs, code);
        Require(got == (raw && !raw->empty() && (*raw)[0] == code), "CheckPackedAck differs");
        break;
    }
    case 3: {  // ReadPackedVersion
        uint8_t major = 0xEE, minor = 0xEE, patch = 0xEE;
        const bool got = velk::ReadPackedVersion(d.link, d.timeoutMs, &major, &minor, &patch);
        const auto raw = reply ? velk::fuzz::ReferenceUnpack(*reply) : std::nullopt;
        const bool want = raw && raw->size() >= 5 && (*raw)[0] == 0x07;
        Require(got == want, "ReadPackedVersion result differs");
        if (want)
            Require(major == (*raw)[2] && minor == (*raw)[3] && patch == (*raw)[4],
                    "ReadPackedVersion values differ");
        else
            Require(major == 0xEE && minor == 0xEE && patch == 0xEE,
                    "ReadPackedVersion set its outputs on failure");
        break;
    }
    default: {  // CheckPackedVerify: the sent message's raw bytes, count + 2 of them
        const auto raw = reply ? velk::fuzz::ReferenceUnpack(*reply) : std::nullopt;
        const uint32_t count = d.length % 130u;
        const Bytes sent = Expectation(raw ? std::span<const uint8_t>(*raw)
                                           : std::span<const uint8_t>(),
                                       count + 2u, d.differ, 0x00);
        ExactBuffer buffer(sent);
        const bool got = velk::CheckPackedVerify(d.link, d.timeoutMs, buffer.data(), count);
        bool want = raw && raw->size() >= count + 2u;
        for (size_t i = 1; want && i <= count + 1u; ++i)
            want = (*raw)[i] == sent[i];
        Require(got == want, "CheckPackedVerify differs");
        break;
    }
    }
    velk::fuzz::RequireRxMatches(d.link, d.model);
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
    const uint8_t flags = in.Byte();
    const uint8_t cut = in.Byte();
    const uint8_t repeat = in.Byte();
    const uint8_t length = in.Byte();
    const std::span<const uint8_t> stream = in.Rest();

    velk::VirtualClock clock((flags & 0x04) != 0 ? 0xFFFFFFF0u : 1000u);
    velk::ScopedClock installed(clock);
    const std::unique_ptr<velk::MidiConnection> link = velk::MidiConnection::Unbound(clock);

    RxModel model;
    const size_t longest = (cut & 0x3Fu) + 1;
    const size_t perList = (cut >> 6) + 1u;
    const unsigned decodeEvery = (repeat >> 3) + 1u;
    unsigned decoder = (flags >> 3) & 0x07u;
    unsigned deliveries = 0;
    uint32_t cutState = cut * 2654435761u + 1u;

    auto afterDelivery = [&] {
        // The bytes are compared before each decoder takes them.
        velk::fuzz::RequireRxMatches(*link, model, false);
        if (++deliveries % decodeEvery != 0)
            return;
        velk::fuzz::RequireRxMatches(*link, model);
        const Decoding d{*link, model, deliveries % 3 == 0 ? 3u : deliveries % 3 - 1u,
                         (flags & 0x40) != 0, length};
        RunDecoder(decoder++, d);
    };

    for (unsigned pass = 0; pass <= (repeat & 0x07u); ++pass) {
        // Later passes leave the first byte out: a stream that opens a
        // message with it then grows that message beyond the buffer.
        size_t at = pass == 0 ? 0 : 1;
        while (at < stream.size()) {
            const unsigned mode = flags & 0x03u;
            const bool byByte = mode == 0 || (mode >= 2 && (deliveries & 1u) == 0);
            if (byByte) {
                const size_t n = std::min(longest, stream.size() - at);
                for (size_t i = 0; i < n; ++i) {
                    link->ProcessMidiByte(stream[at + i]);
                    model.Byte(stream[at + i]);
                }
                at += n;
            } else {
                std::array<velk::MidiPacket, 4> packets{};
                size_t count = 0;
                for (; count < perList && at < stream.size(); ++count) {
                    cutState = cutState * 1103515245u + 12345u;
                    const size_t n =
                        std::min<size_t>(1 + (cutState >> 16) % longest, stream.size() - at);
                    packets[count].bytes = stream.subspan(at, n);
                    for (const uint8_t byte : packets[count].bytes)
                        model.Byte(byte);
                    at += n;
                }
                velk::MidiConnection::MidiReadProc(std::span(packets.data(), count), link.get());
            }
            afterDelivery();
        }
    }
    // Whatever completed last is taken by each decoder in turn.
    velk::fuzz::RequireRxMatches(*link, model);
    for (unsigned i = 0; i < 5; ++i)
        RunDecoder(decoder++, Decoding{*link, model, 0, (flags & 0x40) != 0, length});
    return 0;
}
