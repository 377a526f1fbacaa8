// The packed dialect of the QR7 over the transport: its exchanges (send a
// packed message, wait for and judge the reply) and its description.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Common/Update/Dialect.h"
#include "Common/Update/Midi.h"
#include "Common/Update/PackedProtocol.h"

namespace velk {

// 64-byte blocks up to and including the one at 0x70000, then the reset wait.
inline constexpr int64_t kQR7FlashBytes = 0x70040;
inline constexpr size_t kQR7BlockSize = 64;
inline constexpr int32_t kQR7LastBlockAddress = 0x70000;
inline constexpr int kQR7ResetWaitMs = 12000;

// What opens the device's reply to a request whose code is `code`: the
// packed header F0 00 00 1A 02 07 02, any count, then the first group's
// top-bits byte (its bit 6 is the code's bit 7) and the code's other bits;
// for a ReadBack, the count of its 76 packed bytes instead of the code.
ReplyHeader QR7ReplyHeader(uint8_t code);

// Frames and sends with SendSysex, once the link expects the reply to the
// message's code; raw data over kMaxPackedRawBytes is
// refused (logged, nothing sent).
void SendPackedMessage(MidiConnection& link, const uint8_t* raw, int32_t length);
// Each waits up to `timeoutMs` for a reply with ReceiveSysex and judges it:
// false on timeout, else as IsPackedAck, ParsePackedVersion (outputs set only
// on success) and PackedVerifyMatches.
bool CheckPackedAck(MidiConnection& link, uint32_t timeoutMs, uint8_t code);
bool ReadPackedVersion(MidiConnection& link, uint32_t timeoutMs, uint8_t* major, uint8_t* minor, uint8_t* patch);
bool CheckPackedVerify(MidiConnection& link, uint32_t timeoutMs, const uint8_t* sent, uint32_t count);

class QR7Dialect final : public Dialect {
public:
    explicit QR7Dialect(MidiConnection* link = nullptr) : Dialect(link) {}
    DialectKind kind() const override { return DialectKind::QR7; }
    int64_t flashBytes() const override { return kQR7FlashBytes; }
    size_t blockBytes() const override { return kQR7BlockSize; }
    int32_t lastBlockAddress() const override { return kQR7LastBlockAddress; }
    bool checksWholeImage() const override { return false; }
    int resetWaitMs() const override { return kQR7ResetWaitMs; }
    double writeProgress(int32_t written, int64_t imageBytes) const override;

    bool enterBootloader() override;
    std::optional<DeviceVersion> queryVersion() override;
    bool erase() override;
    void prepareBlock(uint8_t*) override {}
    bool writeBlock(uint32_t address, const uint8_t* block) override;
    bool readBackBlock(uint32_t address, const uint8_t* block) override;
    int32_t finish(UploadReports& reports, std::atomic<int32_t>& written) override;
};

}  // namespace velk
