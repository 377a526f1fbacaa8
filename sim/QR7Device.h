// A simulated QR7 device, speaking the packed bootloader dialect. Every
// message, request or reply, is framed the same way:
//   F0 00 00 1A 02 07 02 <N> <N packed bytes> <XOR of offsets 1 .. 7+N> F7
// with the raw bytes in groups of seven, each group behind a top-bits byte
// (bit 6 = bit 7 of the group's first byte ... bit 0 = of the seventh). The
// first raw byte is the command code.
//
// The device decodes each message on its own terms and ignores one whose
// header, length (N + 10 bytes), data bytes (all below 0x80 between the F0
// and the F7), packing (no lone top-bits byte, no top bit set for a byte
// that is missing) or checksum is wrong, and one whose raw layout does not
// fit its command. It keeps a current address and a flash of kFlashSize
// bytes (0xFF when erased). Requests and the raw bytes of their replies:
//   EnterBootloader 01               -> 01
//   SetAddress      02 <a3 a2 a1 a0> -> 02   (address, most significant first)
//   Erase           03               -> 03   (flash all 0xFF)
//   Write           04 40 <64 bytes> -> 04   (stored at the current address)
//   ReadBack        05 40            -> 05 40 <the 64 bytes at the address>
//   Reset           06               -> none; the reset is counted
//   Version         07               -> 07 00 <major> <minor> <patch>
// Any address is taken; a Write or ReadBack whose 64 bytes at the current
// address do not lie wholly inside the flash is not carried out and gets no
// reply. Reset changes neither the flash nor the address.
//
// Decoded messages (Messages()): `command` is the first raw byte, `data`
// the raw bytes after it, `address` the address of a SetAddress (0
// otherwise). A message whose frame cannot be unpacked has no command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "Common/Update/PackedProtocol.h"
#include "sim/SimDevice.h"
#include "sim/StandardDevice.h"  // FirmwareVersion

namespace velk::sim {

class QR7Device final : public SimDevice {
public:
    static constexpr size_t kFlashSize = 0x70040;
    static constexpr size_t kBlockSize = 64;

    explicit QR7Device(FirmwareVersion version);

    // --- dialect knob (any thread) ---
    // The replies to these occurrences of `command` (counted as in
    // CommandFaults) start with `code` instead of the command's own code;
    // the command is still carried out. An empty set removes the fault.
    // ClearFaults() does not touch it.
    void SetWrongAck(QR7Command command, std::set<uint32_t> occurrences, uint8_t code);

    // --- inspection (any thread) ---
    Bytes Flash() const;
    uint32_t Address() const;
    uint32_t ResetCount() const;

private:
    struct WrongAck {
        std::set<uint32_t> occurrences;
        uint8_t code = 0;
    };

    Message Decode(std::span<const uint8_t> raw) const override;
    std::optional<Bytes> Execute(const Message& request, uint32_t occurrence) override;

    // The raw bytes of the reply to `request`, before any knob; nothing when
    // it gets none.
    std::optional<Bytes> Carry(const Message& request);
    // True when the block at the current address lies inside the flash.
    bool BlockInFlash() const;

    const FirmwareVersion version_;
    // Guarded by mutex_ (SimDevice).
    Bytes flash_;
    uint32_t address_ = 0;
    uint32_t resets_ = 0;
    std::map<uint8_t, WrongAck> wrongAcks_;
};

}  // namespace velk::sim
