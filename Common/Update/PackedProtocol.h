// The packed dialect of the QR7 bootloader. Host-to-device message for L raw
// bytes (L <= 111) packed into N bytes (N + 10 bytes in all):
//   F0 00 00 1A 02 07 02 <N> <packed data> <XOR of offsets 1 .. 7+N> F7
// The raw bytes go in groups of seven: a top-bits byte (bit 6 = bit 7 of the
// group's first byte ... bit 0 = of the seventh), then the group's bytes
// with bit 7 cleared. The first raw byte is the command code. Replies are
// read with the same layout.
//
// Building and parsing only: no waiting, no shared state; the exchanges
// over the transport are QR7Dialect's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velk {

enum class QR7Command : uint8_t {
    EnterBootloader = 0x01,
    SetAddress = 0x02,   // 4 bytes: the address, most significant first
    Erase = 0x03,
    Write = 0x04,        // 0x40, then 64 data bytes
    ReadBack = 0x05,     // 0x40; reply: 0x05, 0x40, the 64 bytes
    Reset = 0x06,        // no reply awaited
    Version = 0x07,      // reply: 0x07, any, major, minor, patch
};

inline constexpr size_t kMaxPackedRawBytes = 111;
inline constexpr size_t kPackedMessageCapacity = 1024;

// Frames `length` raw bytes into `out`; returns the message length (N + 10),
// or 0 when the raw bytes are too many or do not fit `capacity`.
size_t BuildPackedMessage(const uint8_t* raw, size_t length, uint8_t* out, size_t capacity);
// Unpacks a received message of `received` bytes (from its 0xF0) into `out`.
// Returns the number of raw bytes, or nothing when the message is not a
// valid reply: a count above 0x7F, fewer bytes than the count claims (or a
// byte of 0x80 or above among them, such as its 0xF7), or more than
// `capacity` raw bytes.
std::optional<size_t> UnpackMessage(const uint8_t* message, size_t received, uint8_t* out,
                                    size_t capacity);

// Each judges a received reply (from its 0xF0), unpacked as UnpackMessage
// does; a reply that does not unpack fails.
// True when its first raw byte is `code`.
bool IsPackedAck(std::span<const uint8_t> reply, uint8_t code);
struct PackedVersion {
    uint8_t major = 0, minor = 0, patch = 0;
};
// A reply 0x07, any, major, minor, patch.
std::optional<PackedVersion> ParsePackedVersion(std::span<const uint8_t> reply);
// True when raw bytes 1 .. count+1 of the reply equal those of `sent` (the
// Write message's raw bytes: 0x04, 0x40, data).
bool PackedVerifyMatches(std::span<const uint8_t> reply, const uint8_t* sent, uint32_t count);

}  // namespace velk
