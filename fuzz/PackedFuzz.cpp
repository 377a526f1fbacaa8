// Fuzz target: the message codecs on arbitrary buffers.
// - UnpackMessage on a heap buffer of exactly `received` bytes into one of
//   exactly `capacity` bytes, against a reference decoder.
// - The reply checks of both dialects on the receive buffer of a connection
//   bound to no device, filled directly (any length up to its size, any
//   first byte), against the same reference.
// - BuildPackedMessage and BuildBootMessage into exact-size buffers of any
//   capacity, and back: what they build must decode to what went in.
//
// Input: capacity, received (2 bytes), raw length, command, address
// (4 bytes), build capacity (2 bytes), check length, then the message bytes.
#include <memory>
#include <span>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Midi.h"
#include "Common/Update/PackedProtocol.h"
#include "Common/Update/QR7Dialect.h"
#include "Common/Update/StandardDialect.h"
#include "fuzz/FuzzSupport.h"
#include "sim/StandardCrc.h"
#include "support/Clock.h"

namespace {

using velk::fuzz::Bytes;
using velk::fuzz::ExactBuffer;
using velk::fuzz::Require;

void CheckUnpack(std::span<const uint8_t> bytes, size_t received, size_t capacity)
{
    ExactBuffer message(bytes.first(received));
    ExactBuffer out(capacity);
    const std::optional<size_t> got =
        velk::UnpackMessage(message.data(), received, out.data(), capacity);
    const std::optional<Bytes> want = velk::fuzz::ReferenceUnpack(message.span());
    if (!want || want->size() > capacity) {
        Require(!got, "UnpackMessage accepts an invalid message");
        return;
    }
    Require(got && *got == want->size(), "UnpackMessage count differs");
    Require(std::equal(want->begin(), want->end(), out.data()), "UnpackMessage bytes differ");
}

// Each reply check on the buffer as given, refilled before each.
void CheckReplies(velk::MidiConnection& link, std::span<const uint8_t> bytes, uint8_t length)
{
    const Bytes reply(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(bytes.size(), velk::kRxBufferSize)));
    const auto raw = velk::fuzz::ReferenceUnpack(reply);

    link.StoreRx(reply, true);
    Require(velk::CheckPackedAck(link, 0, 0x04) == (raw && !raw->empty() && (*raw)[0] == 0x04),
            "CheckPackedAck differs");

    link.StoreRx(reply, true);
    uint8_t major = 0, minor = 0, patch = 0;
    Require(velk::ReadPackedVersion(link, 0, &major, &minor, &patch) ==
                (raw && raw->size() >= 5 && (*raw)[0] == 0x07),
            "ReadPackedVersion differs");

    // Verify against the reply's own raw bytes, or a fill.
    const uint32_t count = length % 130u;
    ExactBuffer sent(count + 2u);
    std::fill_n(sent.data(), sent.size(), uint8_t{0});
    if (raw)
        std::copy_n(raw->begin(), std::min(raw->size(), sent.size()), sent.data());
    link.StoreRx(reply, true);
    bool want = raw && raw->size() >= count + 2u;
    for (size_t i = 1; want && i <= count + 1u; ++i)
        want = (*raw)[i] == sent.data()[i];
    Require(velk::CheckPackedVerify(link, 0, sent.data(), count) == want,
            "CheckPackedVerify differs");

    link.StoreRx(reply, true);
    uint16_t pid = 0;
    Require(velk::ReadBootVersion(link, 0, &major, &minor, &patch, &pid) ==
                velk::fuzz::ReferenceBootVersion(reply).has_value(),
            "ReadBootVersion differs");

    link.StoreRx(reply, true);
    ExactBuffer expected(length);
    std::fill_n(expected.data(), expected.size(), uint8_t{0xFF});
    Require(velk::CheckBootReadBack(link, 0, expected.data(), expected.size()) ==
                velk::fuzz::ReferenceBootReadBack(reply, expected.span()),
            "CheckBootReadBack differs");

    // Not complete: every check times out and takes nothing.
    link.StoreRx(reply, false);
    Require(!velk::CheckPackedAck(link, 1, 0x04), "a check took an incomplete message");
    Require(link.GetRxLength() == static_cast<int32_t>(reply.size()),
            "a timed-out check changed the buffer");
}

void CheckPackedRoundTrip(std::span<const uint8_t> raw, size_t capacity)
{
    ExactBuffer out(capacity);
    const size_t size = velk::BuildPackedMessage(raw.data(), raw.size(), out.data(), capacity);
    const size_t needed = raw.size() + (raw.size() + 6) / 7 + 10;
    if (raw.size() > velk::kMaxPackedRawBytes || needed > capacity) {
        Require(size == 0, "BuildPackedMessage built what does not fit");
        return;
    }
    Require(size == needed, "BuildPackedMessage length differs");
    const auto message = out.span().first(size);
    Require(message[0] == 0xF0 && message[size - 1] == 0xF7, "packed message not framed");
    uint8_t sum = 0;
    for (size_t i = 1; i + 1 < size; ++i) {
        Require(message[i] < 0x80, "packed message holds a status byte");
        sum ^= message[i];
    }
    Require(sum == 0, "packed message checksum wrong");  // the XOR includes the checksum
    ExactBuffer back(raw.size());
    const auto count = velk::UnpackMessage(message.data(), size, back.data(), back.size());
    Require(count && *count == raw.size(), "packed round trip count differs");
    Require(std::equal(raw.begin(), raw.end(), back.data()), "packed round trip bytes differ");
}

void CheckBootRoundTrip(uint8_t command, uint32_t address, std::span<const uint8_t> data,
                        size_t capacity)
{
    ExactBuffer out(capacity);
    const size_t size = velk::BuildBootMessage(static_cast<velk::BootloaderCommand>(command),
                                               address, data.data(), data.size(), out.data(),
                                               capacity);
    const size_t needed = 16 + 2 * data.size();
    if (needed > capacity) {
        Require(size == 0, "BuildBootMessage built what does not fit");
        return;
    }
    Require(size == needed, "BuildBootMessage length differs");
    const uint8_t* m = out.data();
    Require(m[0] == 0xF0 && m[1] == 0x00 && m[2] == command && m[size - 1] == 0xF7,
            "boot message not framed");
    uint32_t gotAddress = 0;
    for (size_t i = 0; i < 8; ++i) {
        Require(m[3 + i] <= 0x0F, "address nibble out of range");
        gotAddress = gotAddress << 4 | m[3 + i];
    }
    Require(gotAddress == address, "address differs");
    for (size_t i = 0; i < data.size(); ++i)
        Require(m[11 + 2 * i] <= 0x0F && m[12 + 2 * i] <= 0x0F &&
                    (m[11 + 2 * i] << 4 | m[12 + 2 * i]) == data[i],
                "data differ");
    const size_t crcAt = size - 5;
    uint32_t crc = 0;
    for (size_t i = 0; i < 4; ++i)
        crc = crc << 4 | m[crcAt + i];
    // Against the simulated device's own bitwise CRC, not the builder's.
    Require(crc == velk::sim::MessageCrc(std::span(m + 1, crcAt - 1)), "CRC field differs");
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
    const size_t capacity = in.Byte();
    const size_t received = static_cast<size_t>(in.Byte()) << 8 | in.Byte();
    const size_t rawLength = in.Byte() % 128u;  // beyond 111 must be refused
    const uint8_t command = in.Byte();
    const uint32_t address = in.Word();
    const size_t buildCapacity = (static_cast<size_t>(in.Byte()) << 8 | in.Byte()) % 1100u;
    const uint8_t length = in.Byte();
    const std::span<const uint8_t> bytes = in.Rest();

    velk::VirtualClock clock(1000);
    velk::ScopedClock installed(clock);
    const std::unique_ptr<velk::MidiConnection> link = velk::MidiConnection::Unbound(clock);

    CheckUnpack(bytes, std::min(received, bytes.size()), capacity);
    CheckReplies(*link, bytes, length);
    CheckPackedRoundTrip(bytes.first(std::min(rawLength, bytes.size())), buildCapacity);
    CheckBootRoundTrip(command, address, bytes.first(std::min<size_t>(bytes.size(), 600)),
                       buildCapacity);
    return 0;
}
