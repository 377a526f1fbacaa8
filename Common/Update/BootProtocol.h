// The standard bootloader dialect: the nibble-encoded BootMessage with its
// CRC-16, the reply decoders, and the keystream the image passes through.
//
// BootMessage for L data bytes (16 + 2L bytes):
//   F0 00 <command> <8 address nibbles, bits 31-28 first>
//   <2L data nibbles, high then low> <4 CRC nibbles, bits 15-12 first> F7
// The CRC (Crc16) covers the bytes between the F0 and the CRC field.
//
// Building and parsing only: no waiting, no shared state; the exchanges
// over the transport are StandardDialect's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velk {

enum class BootloaderCommand : uint8_t {
    Write = 0x01,            // 256 data bytes at the address
    ReadBack = 0x03,         // reply: the 256 bytes at the address
    Checksum = 0x04,         // the 32-bit image checksum as the address
    Erase = 0x05,
    EnterBootloader = 0x06,
    Reset = 0x07,            // no reply awaited
    Version = 0x08,          // reply: product id and version
};

// Messages are built in a buffer of this size; L may not exceed 508.
inline constexpr size_t kBootMessageCapacity = 1032;
inline constexpr size_t kBootBlockSize = 256;

// The CRC register over `length` bytes, most significant bit first, then 16
// zero bits. Its low 16 bits are CRC-16/XMODEM; the upper 16 are kept.
uint32_t Crc16(const uint8_t* data, size_t length);
// Continues `crc` over whole 4-byte groups, each fed as bytes 3, 2, 1, 0;
// no augmentation.
uint32_t Crc16AddWords(uint32_t crc, const uint8_t* data, size_t length);
// Feeds 16 zero bits.
uint32_t Crc16Finish(uint32_t crc);

// Builds a BootMessage into `out` and returns its length (16 + 2L); 0 when
// it does not fit `capacity`.
size_t BuildBootMessage(BootloaderCommand command, uint32_t address, const uint8_t* data,
                        size_t length, uint8_t* out, size_t capacity);
// The bytes of a received reply that belong to it: those before its first
// 0xF7 (the whole reply when it has none).
std::span<const uint8_t> BootReplyBody(std::span<const uint8_t> reply);

// True when the reply's first `length` data bytes (nibble pairs from
// position 3) equal `expected`. A reply whose data do not all lie before its
// first 0xF7, or hold a byte above 0x0F, is a mismatch. With `length` 0 any
// reply matches.
bool BootReadBackMatches(std::span<const uint8_t> reply, const uint8_t* expected, size_t length);

struct BootVersion {
    uint16_t productId = 0;
    uint8_t major = 0, minor = 0, patch = 0;
};
// A version reply: product id from positions 3-6, major, minor, patch from
// 7-12. Nothing when the reply's first 0xF7 comes before the end of those
// positions or one of them holds a byte above 0x0F.
std::optional<BootVersion> ParseBootVersion(std::span<const uint8_t> reply);

// The keystream every image byte passes through before it is written. Each
// upload owns one, starting from kKeystreamSeed.
inline constexpr uint32_t kKeystreamSeed = 0x3A5C7E91;
class Keystream {
public:
    // Returns `byte` XOR the next keystream byte and advances the keystream.
    uint8_t Apply(uint8_t byte);

private:
    uint32_t state_ = kKeystreamSeed;
};

}  // namespace velk
