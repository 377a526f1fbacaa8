#include "Common/Update/BootProtocol.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>


namespace velk {
namespace {

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;
// F0, 00, command, 8 address nibbles, 4 CRC nibbles, F7.
constexpr size_t kMessageOverhead = 16;
// Replies carry their decoded content from this position on.
constexpr size_t kReplyContent = 3;
// Version reply: 4 product id nibbles, then three nibble pairs.
constexpr size_t kVersionNibbles = 10;

constexpr uint32_t kCrcPolynomial = 0x1021;
constexpr uint32_t kKeystreamFeedback = 0xB9689167;

// One step of the CRC register with input bit `bit` (0 or 1). The register
// keeps all 32 bits: above bit 15 they are the history of bit 15.
constexpr uint32_t CrcStep(uint32_t crc, uint32_t bit)
{
    const bool carry = (crc & 0x8000u) != 0;
    crc = (crc << 1) | bit;
    return carry ? crc ^ kCrcPolynomial : crc;
}

// Eight zero steps from each value h << 8: the low 16 bits are what the
// feedback of h leaves in the register, bits 16-23 the values bit 15 takes
// on the way (the earliest in bit 23).
constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t high = 0; high < 256; ++high) {
        uint32_t crc = high << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = CrcStep(crc, 0);
        table[high] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Eight steps at once, feeding `byte` most significant bit first. The steps
// are linear, so the register's parts can be stepped apart and the results
// XORed: bits 16-31 only shift (bits 24-31 fall out); bits 0-7 and the
// input byte do not reach bit 15 within eight steps, so they shift in
// without feedback; bits 8-15 alone drive the feedback and the history of
// bit 15, which the table holds.
constexpr uint32_t CrcByte(uint32_t crc, uint8_t byte)
{
    return ((crc << 8) & 0xFF00FF00u) ^ kCrcTable[(crc >> 8) & 0xFFu] ^ byte;
}

// True when `count` positions from `first` lie in `body` and each holds a
// nibble (0x00 to 0x0F).
bool HoldsNibbles(std::span<const uint8_t> body, size_t first, size_t count)
{
    if (first > body.size() || count > body.size() - first)
        return false;
    const auto nibbles = body.subspan(first, count);
    return std::all_of(nibbles.begin(), nibbles.end(), [](uint8_t b) { return b <= 0x0F; });
}

uint8_t DecodePair(uint8_t high, uint8_t low)
{
    return static_cast<uint8_t>((high << 4) | low);
}

}  // namespace

uint32_t Crc16(const uint8_t* data, size_t length)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = CrcByte(crc, data[i]);
    return Crc16Finish(crc);
}

uint32_t Crc16AddWords(uint32_t crc, const uint8_t* data, size_t length)
{
    for (size_t i = 0; i + 4 <= length; i += 4)
        crc = CrcByte(CrcByte(CrcByte(CrcByte(crc, data[i + 3]), data[i + 2]), data[i + 1]),
                      data[i]);
    return crc;
}

uint32_t Crc16Finish(uint32_t crc)
{
    return CrcByte(CrcByte(crc, 0), 0);
}

size_t BuildBootMessage(BootloaderCommand command, uint32_t address, const uint8_t* data,
                        size_t length, uint8_t* out, size_t capacity)
{
    if (out == nullptr || (data == nullptr && length > 0) || capacity < kMessageOverhead ||
        length > (capacity - kMessageOverhead) / 2)
        return 0;
    size_t size = 0;
    out[size++] = kSysexStart;
    out[size++] = 0x00;
    out[size++] = static_cast<uint8_t>(command);
    for (int shift = 28; shift >= 0; shift -= 4)
        out[size++] = static_cast<uint8_t>((address >> shift) & 0x0F);
    for (size_t i = 0; i < length; ++i) {
        out[size++] = static_cast<uint8_t>(data[i] >> 4);
        out[size++] = static_cast<uint8_t>(data[i] & 0x0F);
    }
    const uint32_t crc = Crc16(out + 1, size - 1);
    for (int shift = 12; shift >= 0; shift -= 4)
        out[size++] = static_cast<uint8_t>((crc >> shift) & 0x0F);
    out[size++] = kSysexEnd;
    return size;
}

std::span<const uint8_t> BootReplyBody(std::span<const uint8_t> reply)
{
    const auto end = std::find(reply.begin(), reply.end(), kSysexEnd);
    return reply.first(static_cast<size_t>(end - reply.begin()));
}

bool BootReadBackMatches(std::span<const uint8_t> reply, const uint8_t* expected, size_t length)
{
    if (length == 0)
        return true;
    const std::span<const uint8_t> body = BootReplyBody(reply);
    if (expected == nullptr || length > body.size() / 2 ||
        !HoldsNibbles(body, kReplyContent, 2 * length))
        return false;
    for (size_t j = 0; j < length; ++j) {
        const size_t at = kReplyContent + 2 * j;
        if (DecodePair(body[at], body[at + 1]) != expected[j])
            return false;
    }
    return true;
}

std::optional<BootVersion> ParseBootVersion(std::span<const uint8_t> reply)
{
    const std::span<const uint8_t> body = BootReplyBody(reply);
    if (!HoldsNibbles(body, kReplyContent, kVersionNibbles))
        return std::nullopt;
    const std::span<const uint8_t> v = body.subspan(kReplyContent, kVersionNibbles);
    BootVersion version;
    version.productId = static_cast<uint16_t>((v[0] << 12) | (v[1] << 8) | (v[2] << 4) | v[3]);
    version.major = DecodePair(v[4], v[5]);
    version.minor = DecodePair(v[6], v[7]);
    version.patch = DecodePair(v[8], v[9]);
    return version;
}

uint8_t Keystream::Apply(uint8_t byte)
{
    const auto key = static_cast<uint8_t>((state_ >> 10) & 0xFF);
    state_ = (state_ & 1u) ? (state_ >> 1) ^ kKeystreamFeedback : state_ >> 1;
    return static_cast<uint8_t>(byte ^ key);
}

}  // namespace velk
