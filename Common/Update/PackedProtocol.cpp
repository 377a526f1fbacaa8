#include "Common/Update/PackedProtocol.h"

namespace velk {
namespace {

constexpr uint8_t kHeader[] = {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02};
constexpr size_t kCountOffset = sizeof kHeader;     // 7
constexpr size_t kPackedOffset = kCountOffset + 1;  // 8
constexpr uint8_t kSysexEnd = 0xF7;

// Raw bytes per group; each group is preceded by its top-bits byte.
constexpr size_t kGroupSize = 7;

// Reply buffers of the checks.
constexpr size_t kAckCapacity = 128;
constexpr size_t kReplyCapacity = 512;

constexpr uint8_t kVersionCode = static_cast<uint8_t>(QR7Command::Version);
constexpr size_t kVersionBytes = 5;  // 0x07, any, major, minor, patch

size_t PackedSize(size_t rawLength)
{
    return rawLength + (rawLength + kGroupSize - 1) / kGroupSize;
}

size_t UnpackedSize(size_t packedLength)
{
    return packedLength - (packedLength + kGroupSize) / (kGroupSize + 1);
}

// Unpacks a reply into `out`; nothing when it is not valid.
std::optional<size_t> Unpack(std::span<const uint8_t> reply, uint8_t* out, size_t capacity)
{
    return UnpackMessage(reply.data(), reply.size(), out, capacity);
}

}  // namespace

size_t BuildPackedMessage(const uint8_t* raw, size_t length, uint8_t* out, size_t capacity)
{
    if (length > kMaxPackedRawBytes)
        return 0;
    const size_t packed = PackedSize(length);
    const size_t total = kPackedOffset + packed + 2;
    if (total > capacity)
        return 0;

    for (size_t i = 0; i < kCountOffset; ++i)
        out[i] = kHeader[i];
    out[kCountOffset] = static_cast<uint8_t>(packed);
    size_t at = kPackedOffset;
    for (size_t group = 0; group < length; group += kGroupSize) {
        const size_t top = at++;
        out[top] = 0;
        for (size_t i = 0; i < kGroupSize && group + i < length; ++i) {
            const uint8_t byte = raw[group + i];
            if (byte & 0x80)
                out[top] = static_cast<uint8_t>(out[top] | (0x40 >> i));
            out[at++] = static_cast<uint8_t>(byte & 0x7F);
        }
    }

    uint8_t checksum = 0;
    for (size_t i = 1; i < at; ++i)
        checksum ^= out[i];
    out[at++] = checksum;
    out[at++] = kSysexEnd;
    return at;
}

std::optional<size_t> UnpackMessage(const uint8_t* message, size_t received, uint8_t* out,
                                    size_t capacity)
{
    // The count byte and the end byte at least.
    if (received < kPackedOffset + 1)
        return std::nullopt;
    const size_t packed = message[kCountOffset];
    // A count is a MIDI data byte.
    if (packed > 0x7F)
        return std::nullopt;
    // Every packed byte must have arrived, with a byte (the end) behind it;
    // a shorter message would leave its tail to whatever the buffer held.
    if (kPackedOffset + packed + 1 > received)
        return std::nullopt;
    // Packed bytes are data bytes too: an 0xF7 (or any status byte) among
    // them means the message ended before its count said.
    for (size_t i = 0; i < packed; ++i)
        if (message[kPackedOffset + i] & 0x80)
            return std::nullopt;
    const size_t count = UnpackedSize(packed);
    if (count > capacity)
        return std::nullopt;

    size_t written = 0;
    uint8_t top = 0;
    for (size_t i = 0; i < packed; ++i) {
        const uint8_t byte = message[kPackedOffset + i];
        const size_t position = i % (kGroupSize + 1);
        if (position == 0) {
            top = byte;
            continue;
        }
        const uint8_t high = static_cast<uint8_t>(((top >> (kGroupSize - position)) & 1) << 7);
        out[written++] = static_cast<uint8_t>(byte | high);
    }
    return written;
}

bool IsPackedAck(std::span<const uint8_t> reply, uint8_t code)
{
    uint8_t raw[kAckCapacity];
    const std::optional<size_t> count = Unpack(reply, raw, sizeof raw);
    return count && *count > 0 && raw[0] == code;
}

std::optional<PackedVersion> ParsePackedVersion(std::span<const uint8_t> reply)
{
    uint8_t raw[kReplyCapacity];
    const std::optional<size_t> count = Unpack(reply, raw, sizeof raw);
    if (!count || *count < kVersionBytes || raw[0] != kVersionCode)
        return std::nullopt;
    return PackedVersion{raw[2], raw[3], raw[4]};
}

bool PackedVerifyMatches(std::span<const uint8_t> reply, const uint8_t* sent, uint32_t count)
{
    uint8_t raw[kReplyCapacity];
    const std::optional<size_t> received = Unpack(reply, raw, sizeof raw);
    const size_t last = static_cast<size_t>(count) + 1;  // compared: bytes 1 .. last
    if (!received || *received < last + 1)
        return false;
    for (size_t i = 1; i <= last; ++i) {
        if (raw[i] != sent[i])
            return false;
    }
    return true;
}

}  // namespace velk
