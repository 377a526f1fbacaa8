/*
 * Implements the QR7 dialect on top of SimDevice. Decode checks the frame, then unpacks the 7-bit
 * groups and checks the checksum and the raw layout of the command. Execute runs Carry to change
 * the flash or address state and build the raw reply, applies any wrong-ack knob, and frames the
 * result with Frame. Decode, Execute and Carry run with mutex_ already held by SimDevice. The
 * public knob and accessors take mutex_ themselves.
 */
#include "sim/QR7Device.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace velk::sim {
namespace {

constexpr std::array<uint8_t, 7> kHeader = {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02};
constexpr size_t kCountAt = kHeader.size();  // 7
constexpr size_t kPackedAt = kCountAt + 1;    // 8
// Header, count, checksum and F7 around the packed bytes.
constexpr size_t kFrameBytes = kPackedAt + 2;
constexpr uint8_t kSysexEnd = 0xF7;
constexpr size_t kGroupSize = 7;
// Decode requires this value as the first data byte of a Write or ReadBack, and ReadBack replies
// repeat it.
constexpr uint8_t kBlockCount = 0x40;  // the count byte of Write and ReadBack

// The raw length of a request of `command`; nothing for an unknown code.
std::optional<size_t> RawLength(uint8_t command)
{
    // Each length counts the command byte: Write is command, count byte and 64 data bytes, so 66.
    // ReadBack is command and count byte, so 2.
    switch (static_cast<QR7Command>(command)) {
    case QR7Command::EnterBootloader:
    case QR7Command::Erase:
    case QR7Command::Reset:
    case QR7Command::Version:
        return 1;
    case QR7Command::SetAddress:
        return 5;
    case QR7Command::Write:
        return 2 + QR7Device::kBlockSize;
    case QR7Command::ReadBack:
        return 2;
    }
    return std::nullopt;
}

// Unpacks `packed`; nothing when its packing is not one a sender makes: a
// top-bits byte with no byte behind it, or a top bit set for a missing byte.
std::optional<Bytes> Unpack(std::span<const uint8_t> packed)
{
    Bytes raw;
    // Each group is one top-bits byte followed by up to seven data bytes, so the loop steps by 8.
    for (size_t group = 0; group < packed.size(); group += kGroupSize + 1) {
        const uint8_t top = packed[group];
        // Only the last group can be short. For example, 12 packed bytes give a full group of 7,
        // then a group of 3.
        const size_t bytes = std::min(kGroupSize, packed.size() - group - 1);
        if (bytes == 0)
            return std::nullopt;
        // Bits 6 .. 7-bytes stand for the group's bytes; those below must be 0.
        const auto unused = static_cast<uint8_t>((1u << (kGroupSize - bytes)) - 1);
        if ((top & unused) != 0)
            return std::nullopt;
        for (size_t i = 0; i < bytes; ++i) {
            // Bit 6 of top belongs to byte 0 and bit 0 to byte 6. The bit is moved up to bit 7 of
            // the raw byte.
            const auto high = static_cast<uint8_t>(((top >> (kGroupSize - 1 - i)) & 1) << 7);
            raw.push_back(static_cast<uint8_t>(packed[group + 1 + i] | high));
        }
    }
    return raw;
}

// XOR of all the bytes. Decode and Frame both apply it to offsets 1 through 7+N, so the F0 is left
// out.
uint8_t Checksum(std::span<const uint8_t> bytes)
{
    uint8_t sum = 0;
    for (const uint8_t byte : bytes)
        sum ^= byte;
    return sum;
}

// The whole message for `raw` (at most 111 bytes, as every reply is).
Bytes Frame(const Bytes& raw)
{
    Bytes message(kHeader.begin(), kHeader.end());
    message.push_back(0);  // the count, set below
    for (size_t group = 0; group < raw.size(); group += kGroupSize) {
        // Remembers where this group's top-bits byte sits, so bits can be set in it while the
        // group's bytes follow it.
        const size_t top = message.size();
        message.push_back(0);
        for (size_t i = 0; i < kGroupSize && group + i < raw.size(); ++i) {
            const uint8_t byte = raw[group + i];
            if ((byte & 0x80) != 0)
                message[top] = static_cast<uint8_t>(message[top] | (0x40 >> i));
            message.push_back(static_cast<uint8_t>(byte & 0x7F));
        }
    }
    // Counts the packed bytes only. For example, the 5-byte Version reply packs to 1 top byte plus
    // 5 bytes, so 6, and the message is 16 bytes long.
    message[kCountAt] = static_cast<uint8_t>(message.size() - kPackedAt);
    // At this point the message ends with the last packed byte, so subspan(1) is exactly offsets 1
    // through 7+N.
    message.push_back(Checksum(std::span(message).subspan(1)));
    message.push_back(kSysexEnd);
    return message;
}

}  // namespace

QR7Device::QR7Device(FirmwareVersion version) : version_(version), flash_(kFlashSize, 0xFF) {}

void QR7Device::SetWrongAck(QR7Command command, std::set<uint32_t> occurrences, uint8_t code)
{
    std::lock_guard lock(mutex_);
    const auto key = static_cast<uint8_t>(command);
    if (occurrences.empty())
        wrongAcks_.erase(key);
    else
        wrongAcks_[key] = WrongAck{std::move(occurrences), code};
}

Bytes QR7Device::Flash() const
{
    std::lock_guard lock(mutex_);
    return flash_;
}

uint32_t QR7Device::Address() const
{
    std::lock_guard lock(mutex_);
    return address_;
}

uint32_t QR7Device::ResetCount() const
{
    std::lock_guard lock(mutex_);
    return resets_;
}

Message QR7Device::Decode(std::span<const uint8_t> raw) const
{
    Message message;
    if (raw.size() < kFrameBytes || !std::equal(kHeader.begin(), kHeader.end(), raw.begin()))
        return message;
    const size_t packed = raw[kCountAt];
    // The declared count must match the actual length: N + 10 bytes in total, ending in F7.
    if (raw.size() != packed + kFrameBytes || raw.back() != kSysexEnd)
        return message;
    // The body runs from after the F0 up to before the F7, so the checksum byte must also stay
    // below 0x80.
    const auto body = raw.subspan(1, raw.size() - 2);
    if (!std::all_of(body.begin(), body.end(), [](uint8_t b) { return b < 0x80; }))
        return message;
    const std::optional<Bytes> unpacked = Unpack(raw.subspan(kPackedAt, packed));
    if (!unpacked || unpacked->empty())
        return message;

    // The command and data are filled in before the checksum and layout checks. A recorded message
    // therefore shows its command even when it is later ignored.
    const uint8_t command = unpacked->front();
    message.command = command;
    message.data.assign(unpacked->begin() + 1, unpacked->end());
    // The checksum byte is the one directly after the packed bytes, at offset 8+N.
    message.crcOk = Checksum(raw.subspan(1, kPackedAt - 1 + packed)) == raw[kPackedAt + packed];

    const std::optional<size_t> length = RawLength(command);
    // An unknown command code, or a raw length that does not fit the command, leaves wellFormed
    // false.
    if (!length || unpacked->size() != *length)
        return message;
    switch (static_cast<QR7Command>(command)) {
    case QR7Command::SetAddress:
        // Big-endian accumulation. For example, data 00 07 00 40 gives address 0x00070040.
        for (const uint8_t byte : message.data)
            message.address = (message.address << 8) | byte;
        break;
    case QR7Command::Write:
    case QR7Command::ReadBack:
        if (message.data.front() != kBlockCount)
            return message;
        break;
    default:
        break;
    }
    message.wellFormed = true;
    return message;
}

std::optional<Bytes> QR7Device::Execute(const Message& request, uint32_t occurrence)
{
    std::optional<Bytes> reply = Carry(request);
    if (!reply)
        return std::nullopt;
    // The lookup is keyed by the request's command and tested against this request's occurrence
    // number.
    const auto wrong = wrongAcks_.find(*request.command);
    if (wrong != wrongAcks_.end() && wrong->second.occurrences.contains(occurrence))
        reply->front() = wrong->second.code;
    return Frame(*reply);
}

std::optional<Bytes> QR7Device::Carry(const Message& request)
{
    const uint8_t command = *request.command;
    switch (static_cast<QR7Command>(command)) {
    case QR7Command::EnterBootloader:
        return Bytes{command};
    case QR7Command::SetAddress:
        address_ = request.address;
        return Bytes{command};
    case QR7Command::Erase:
        // Erase leaves address_ unchanged.
        std::fill(flash_.begin(), flash_.end(), uint8_t{0xFF});
        return Bytes{command};
    case QR7Command::Write:
        if (!BlockInFlash())
            return std::nullopt;
        // data: the count byte, then the block.
        std::copy(request.data.begin() + 1, request.data.end(),
                  flash_.begin() + static_cast<std::ptrdiff_t>(address_));
        return Bytes{command};
    case QR7Command::ReadBack: {
        if (!BlockInFlash())
            return std::nullopt;
        // The reply is laid out as command, count byte, then the 64 flash bytes starting at index
        // 2.
        Bytes reply(2 + kBlockSize);
        reply[0] = command;
        reply[1] = kBlockCount;
        std::copy_n(flash_.begin() + static_cast<std::ptrdiff_t>(address_), kBlockSize,
                    reply.begin() + 2);
        return reply;
    }
    case QR7Command::Reset:
        ++resets_;
        return std::nullopt;
    case QR7Command::Version:
        return Bytes{command, 0x00, version_.major, version_.minor, version_.patch};
    }
    return std::nullopt;
}

bool QR7Device::BlockInFlash() const
{
    // The sum is taken in 64 bits, so an address near the 32-bit limit cannot wrap around. With
    // kFlashSize 0x70040, address 0x70000 passes and 0x70001 fails.
    return static_cast<uint64_t>(address_) + kBlockSize <= kFlashSize;
}

}  // namespace velk::sim
