// The standard dialect over the transport: its exchanges (send a
// BootMessage, wait for and judge the reply) and its description.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Dialect.h"
#include "Common/Update/Midi.h"

namespace velk {

// The flash, its progress scale, the checksum steps and the reset wait.
inline constexpr int64_t kStandardFlashBytes = 0x1E000;
inline constexpr int32_t kStandardLastAddress = 0x1DFFF;
inline constexpr int32_t kStandardChecksumLimit = 0x1DFFE;
inline constexpr int32_t kChecksumStepBytes = 128;
inline constexpr int32_t kChecksumStepPauseMs = 50;
inline constexpr int kStandardResetWaitMs = 3000;

// What opens the device's reply to `command`: F0 00 <command>, both for an
// acknowledgement (F0 00 <command> F7) and for a reply with content.
ReplyHeader StandardReplyHeader(BootloaderCommand command);

// Each send below first tells the link which reply the message expects.
// Builds and sends a message with SendSysex (waits until it is sent).
void SendBootMessage(MidiConnection& link, BootloaderCommand command, uint32_t address, const uint8_t* data,
                     size_t length);
// Builds a message and sends it in packets with SendSysexPackets when
// `chunked`, else with SendSysex.
void SendBootMessageChunked(MidiConnection& link, BootloaderCommand command, uint32_t address, const uint8_t* data,
                            size_t length, bool chunked);
// Waits up to `timeoutMs` for a reply and takes it; false on timeout, else
// as BootReadBackMatches.
bool CheckBootReadBack(MidiConnection& link, uint32_t timeoutMs, const uint8_t* expected, size_t length);
// Waits up to `timeoutMs` for a version reply and takes it; false on timeout
// or as ParseBootVersion, the outputs then untouched.
bool ReadBootVersion(MidiConnection& link, uint32_t timeoutMs, uint8_t* major, uint8_t* minor, uint8_t* patch,
                     uint16_t* pid);

class StandardDialect final : public Dialect {
public:
    explicit StandardDialect(MidiConnection* link = nullptr) : Dialect(link) {}
    DialectKind kind() const override { return DialectKind::Standard; }
    int64_t flashBytes() const override { return kStandardFlashBytes; }
    size_t blockBytes() const override { return kBootBlockSize; }
    int32_t lastBlockAddress() const override { return kStandardLastAddress; }
    bool checksWholeImage() const override { return true; }
    int resetWaitMs() const override { return kStandardResetWaitMs; }
    double writeProgress(int32_t written, int64_t imageBytes) const override;

    bool enterBootloader() override;
    std::optional<DeviceVersion> queryVersion() override;
    bool erase() override;
    void prepareBlock(uint8_t* block) override;
    bool writeBlock(uint32_t address, const uint8_t* block) override;
    bool readBackBlock(uint32_t address, const uint8_t* block) override;
    int32_t finish(UploadReports& reports, std::atomic<int32_t>& written) override;

private:
    Keystream keystream_;
    uint32_t imageCrc_ = 0;  // over the written blocks as they go out
};

}  // namespace velk
