#include "Common/Update/PackedProtocol.h"

#include "Common/Update/Midi.h"
#include "support/Log.h"

namespace velk {
namespace {

constexpr char kSource[] = "Common/Update/Updater";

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

// Waits for a reply and unpacks it into `out`; nothing on timeout or when
// the reply is not valid.
std::optional<size_t> ReceivePacked(uint32_t timeoutMs, uint8_t* out, size_t capacity)
{
    int32_t length = 0;
    const uint8_t* reply = ReceiveSysex(timeoutMs, &length);
    if (reply == nullptr || length < 0)
        return std::nullopt;
    return UnpackMessage(reply, static_cast<size_t>(length), out, capacity);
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

void SendPackedMessage(const uint8_t* raw, int32_t length)
{
    if (length < 0 || static_cast<size_t>(length) > kMaxPackedRawBytes) {
        LogError(kSource, __LINE__, "SendPackedMessage: %d raw bytes do not fit in %zu",
                 length, kMaxPackedRawBytes);
        return;
    }
    uint8_t message[kPackedMessageCapacity];
    const size_t size =
        BuildPackedMessage(raw, static_cast<size_t>(length), message, sizeof message);
    SendSysex(message, static_cast<uint32_t>(size));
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

bool CheckPackedAck(uint32_t timeoutMs, uint8_t code)
{
    uint8_t reply[kAckCapacity];
    const std::optional<size_t> count = ReceivePacked(timeoutMs, reply, sizeof reply);
    return count && *count > 0 && reply[0] == code;
}

bool ReadPackedVersion(uint32_t timeoutMs, uint8_t* major, uint8_t* minor, uint8_t* patch)
{
    uint8_t reply[kReplyCapacity];
    const std::optional<size_t> count = ReceivePacked(timeoutMs, reply, sizeof reply);
    if (!count || *count < kVersionBytes || reply[0] != kVersionCode)
        return false;
    *major = reply[2];
    *minor = reply[3];
    *patch = reply[4];
    return true;
}

bool CheckPackedVerify(uint32_t timeoutMs, const uint8_t* sent, uint32_t count)
{
    uint8_t reply[kReplyCapacity];
    const std::optional<size_t> received = ReceivePacked(timeoutMs, reply, sizeof reply);
    const size_t last = static_cast<size_t>(count) + 1;  // compared: bytes 1 .. last
    if (!received || *received < last + 1)
        return false;
    for (size_t i = 1; i <= last; ++i) {
        if (reply[i] != sent[i])
            return false;
    }
    return true;
}

}  // namespace velk
