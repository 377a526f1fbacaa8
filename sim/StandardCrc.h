// The CRC of the standard dialect's messages and the image checksum, worked
// out one bit at a time from the message format. The simulated device checks
// and signs its messages with these, not with the updater's table-driven
// routines, so that a fault in either shows up as a disagreement between
// host and device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velk::sim {

// The CRC register: 32 bits wide and never masked. Each step shifts one
// input bit in at the bottom and, when bit 15 was set before the shift,
// XORs the result with 0x1021. Bytes go in most significant bit first.
class CrcRegister {
public:
    explicit CrcRegister(uint32_t value = 0) : value_(value) {}

    void Bit(bool bit)
    {
        const bool carry = (value_ & 0x8000u) != 0;
        value_ = (value_ << 1) | (bit ? 1u : 0u);
        if (carry)
            value_ ^= 0x1021u;
    }
    void Byte(uint8_t byte)
    {
        for (int i = 7; i >= 0; --i)
            Bit(((byte >> i) & 1) != 0);
    }
    void Zeros(size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            Bit(false);
    }
    uint32_t value() const { return value_; }

private:
    uint32_t value_;
};

// The CRC field of a message whose covered bytes (those between the 0xF0
// and the CRC field) are `covered`: the register over them, then 16 zero
// bits; the low 16 bits.
inline uint16_t MessageCrc(std::span<const uint8_t> covered)
{
    CrcRegister crc;
    for (const uint8_t byte : covered)
        crc.Byte(byte);
    crc.Zeros(16);
    return static_cast<uint16_t>(crc.value());
}

// The image checksum the host submits after writing the blocks that make up
// `written` (whole blocks from address 0) into a flash of `flashSize` bytes:
// the written bytes in 4-byte groups, each group fed from its last byte to
// its first; then twice the number of unwritten flash bytes as 0xFF; then
// 16 zero bits. All 32 bits count.
inline uint32_t ImageChecksum(std::span<const uint8_t> written, size_t flashSize)
{
    CrcRegister crc;
    for (size_t group = 0; group + 4 <= written.size(); group += 4)
        for (size_t i = 4; i-- > 0;)
            crc.Byte(written[group + i]);
    const size_t unwritten = written.size() < flashSize ? flashSize - written.size() : 0;
    for (size_t i = 0; i < 2 * unwritten; ++i)
        crc.Byte(0xFF);
    crc.Zeros(16);
    return crc.value();
}

}  // namespace velk::sim
