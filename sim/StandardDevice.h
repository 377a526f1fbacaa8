// A simulated device of the standard bootloader dialect: it decodes each
// BootMessage on its own terms, ignores one whose CRC or layout is wrong,
// and keeps a flash of 480 blocks of 256 bytes that the host can erase,
// write, read back and checksum. Replies:
//   EnterBootloader, Erase, Write, Checksum: F0 00 <command> F7
//   Version:  F0 00 08 <4 product id nibbles> <major, minor, patch as nibble
//             pairs> <4 CRC nibbles> F7
//   ReadBack: F0 00 03 <512 data nibbles> <4 CRC nibbles> F7
//   Reset:    none; the reset is counted.
// The CRC of a reply covers the bytes between its F0 and the CRC field, as
// in the host's messages; the device works it out with its own routines
// (StandardCrc.h), not the host's. Checksum is answered only when its address field
// holds the image checksum the host computes over the written blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sim/SimDevice.h"

namespace velk::sim {

struct FirmwareVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
};

class StandardDevice final : public SimDevice {
public:
    static constexpr size_t kFlashSize = 0x1E000;
    static constexpr size_t kBlockSize = 256;

    StandardDevice(uint16_t productId, FirmwareVersion version);

    // Any thread.
    Bytes Flash() const;
    uint32_t ResetCount() const;

private:
    Message Decode(std::span<const uint8_t> raw) const override;
    std::optional<Bytes> Execute(const Message& request, uint32_t occurrence) override;

    // A reply with content: header, nibbles, CRC, F7.
    static Bytes ContentReply(uint8_t command, const Bytes& nibbles);
    // The image checksum over blocks 0 .. highest written, the rest as 0xFF.
    uint32_t ImageChecksum() const;

    const uint16_t productId_;
    const FirmwareVersion version_;
    // Guarded by mutex_ (SimDevice).
    Bytes flash_;
    std::optional<size_t> highestBlock_;  // the highest block written since the last erase
    uint32_t resets_ = 0;
};

}  // namespace velk::sim
