/*
 * Runs the standard bootloader exchange over a MidiConnection. Each free function builds a
 * BootMessage, registers the reply header it expects and sends it, or waits for a reply and judges
 * it. StandardDialect strings these into an upload: enter the bootloader, read the version, erase,
 * then write each block and read it back. prepareBlock applies the keystream to each block and
 * extends the running imageCrc_. finish pads that CRC out to the checksum limit, lets the caller
 * verify, then sends the finished CRC and a reset. The CRC depends on the blocks passing through
 * one instance in the order they are written.
 */
#include "Common/Update/StandardDialect.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "Common/Update/Midi.h"
#include "support/Clock.h"
#include "support/Log.h"

namespace velk {
namespace {

// Logged as the Updater's own lines, as they always were.
constexpr char kSource[] = "Common/Update/Updater";

// The progress runs to 90 over this many bytes of flash.
constexpr float kProgressDivisor = 122879.0f;

}  // namespace

ReplyHeader StandardReplyHeader(BootloaderCommand command)
{
    ReplyHeader header;
    header.bytes = {0xF0, 0x00, static_cast<uint8_t>(command)};
    header.length = 3;
    // Only the first three mask bytes are set to 0xFF, one for each header byte.
    std::fill_n(header.mask.begin(), header.length, uint8_t{0xFF});
    return header;
}

void SendBootMessage(MidiConnection& link, BootloaderCommand command, uint32_t address, const uint8_t* data,
                     size_t length)
{
    uint8_t message[kBootMessageCapacity];
    const size_t size = BuildBootMessage(command, address, data, length, message, sizeof message);
    // BuildBootMessage returns 0 when the data does not fit in kBootMessageCapacity. In that case
    // nothing is sent and no reply is registered.
    if (size == 0) {
        LogError(kSource, __LINE__, "SendBootMessage: %zu data bytes do not fit", length);
        return;
    }
    // The expected reply is registered before the message goes out, so a reply that arrives right
    // after the send is already being looked for.
    link.ExpectReply(StandardReplyHeader(command));
    link.SendSysex(message, static_cast<uint32_t>(size));
}

void SendBootMessageChunked(MidiConnection& link, BootloaderCommand command, uint32_t address, const uint8_t* data,
                            size_t length, bool chunked)
{
    uint8_t message[kBootMessageCapacity];
    const size_t size = BuildBootMessage(command, address, data, length, message, sizeof message);
    if (size == 0) {
        LogError(kSource, __LINE__, "SendBootMessageChunked: %zu data bytes do not fit", length);
        return;
    }
    link.ExpectReply(StandardReplyHeader(command));
    // Block writes and read-backs go through the packet path; single commands use SendBootMessage
    // and SendSysex.
    if (chunked)
        link.SendSysexPackets(message, static_cast<int32_t>(size));
    else
        link.SendSysex(message, static_cast<uint32_t>(size));
}

bool CheckBootReadBack(MidiConnection& link, uint32_t timeoutMs, const uint8_t* expected, size_t length)
{
    const auto reply = link.ReceiveReply(timeoutMs);
    // A timeout and a mismatching reply both give false, so the caller cannot tell a silent device
    // from flash that holds other bytes.
    return reply && BootReadBackMatches(*reply, expected, length);
}

bool ReadBootVersion(MidiConnection& link, uint32_t timeoutMs, uint8_t* major, uint8_t* minor, uint8_t* patch,
                     uint16_t* pid)
{
    const auto reply = link.ReceiveReply(timeoutMs);
    // The outputs are written only after ParseBootVersion succeeds, so a failed read leaves the
    // caller's values as they were.
    const std::optional<BootVersion> version = reply ? ParseBootVersion(*reply) : std::nullopt;
    if (!version)
        return false;
    *pid = version->productId;
    *major = version->major;
    *minor = version->minor;
    *patch = version->patch;
    return true;
}

double StandardDialect::writeProgress(int32_t written, int64_t) const
{
    // Single precision, as the progress has always been computed.
    return static_cast<double>(static_cast<float>(written) * 90.0f / kProgressDivisor);
}

bool StandardDialect::enterBootloader()
{
    SendBootMessage(*link_, BootloaderCommand::EnterBootloader, 0, nullptr, 0);
    // Its acknowledgement, whatever follows the header, is the answer.
    return link_->WaitSysexComplete(kReplyTimeoutMs);
}

std::optional<DeviceVersion> StandardDialect::queryVersion()
{
    SendBootMessage(*link_, BootloaderCommand::Version, 0, nullptr, 0);
    DeviceVersion version;
    uint16_t pid = 0;
    if (!ReadBootVersion(*link_, kReplyTimeoutMs, &version.major, &version.minor, &version.patch, &pid))
        return std::nullopt;
    // Standard replies always set productId, so Updater::enterBootloader always compares this pid
    // against the profile's.
    version.productId = pid;
    return version;
}

bool StandardDialect::erase()
{
    SendBootMessage(*link_, BootloaderCommand::Erase, 0, nullptr, 0);
    return link_->WaitSysexComplete(kReplyTimeoutMs);
}

void StandardDialect::prepareBlock(uint8_t* block)
{
    // The block is transformed in place. writeBlock sends the transformed bytes and compares the
    // read-back against them, and the CRC covers the bytes as sent.
    for (size_t i = 0; i < kBootBlockSize; ++i)
        block[i] = keystream_.Apply(block[i]);
    imageCrc_ = Crc16AddWords(imageCrc_, block, kBootBlockSize);
}

bool StandardDialect::writeBlock(uint32_t address, const uint8_t* block)
{
    SendBootMessageChunked(*link_, BootloaderCommand::Write, address, block, kBootBlockSize, true);
    link_->WaitSysexComplete(kReplyTimeoutMs);  // its answer changes nothing
    // The read-back decides the block, not the write acknowledgement: its reply must match the
    // bytes just sent.
    SendBootMessageChunked(*link_, BootloaderCommand::ReadBack, address, nullptr, 0, true);
    return CheckBootReadBack(*link_, kReplyTimeoutMs, block, kBootBlockSize);
}

bool StandardDialect::readBackBlock(uint32_t address, const uint8_t* block)
{
    SendBootMessageChunked(*link_, BootloaderCommand::ReadBack, address, nullptr, 0, true);
    return CheckBootReadBack(*link_, kReplyTimeoutMs, block, kBootBlockSize);
}

int32_t StandardDialect::finish(UploadReports& reports, std::atomic<int32_t>& written)
{
    // Checksum: the rest of the flash counts as 0xFF.
    uint8_t erased[kBootBlockSize];
    std::memset(erased, 0xFF, sizeof erased);
    reports.phase(Phase::Checksum, "Calculating checksum...");
    Clock& clock = link_->clock();
    const uint32_t checksumStart = clock.NowMs();
    // Example: if writing stopped with written at 0x10000, steps run for written = 0x10000 + 128k
    // with k from 0 to 447. That is 448 padded blocks at 50 ms each, about 22.4 s. A full image
    // leaves written at 0x1E000, above the limit, so no step runs.
    for (int64_t step = 1; written <= kStandardChecksumLimit; ++step) {
        if (link_->DeviceGone())
            return UpdateResult::kChecksumFailed;
        imageCrc_ = Crc16AddWords(imageCrc_, erased, sizeof erased);
        // written is the Updater's own address counter. Advancing it here moves the progress
        // toward 90 as if the padding were being written.
        written += kChecksumStepBytes;
        reports.progress(writeProgress(written, 0));
        // Each step sleeps until a time measured from checksumStart rather than from the previous
        // step, so a slow step does not push every later step back.
        clock.SleepUntil(checksumStart, step * kChecksumStepPauseMs);
    }
    // With verification on, the flash is read back before the device checks it.
    if (!reports.verifyWritten())
        return UpdateResult::kWriteFailed;
    imageCrc_ = Crc16Finish(imageCrc_);
    // The finished CRC travels in the address field of the Checksum message.
    SendBootMessage(*link_, BootloaderCommand::Checksum, imageCrc_, nullptr, 0);
    const bool answered = link_->WaitSysexComplete(kReplyTimeoutMs);
    WriteOutputLine("Finished");
    if (!answered)
        return UpdateResult::kChecksumFailed;

    // The reset is sent without waiting for an answer. The Updater then waits resetWaitMs while
    // the device restarts.
    SendBootMessage(*link_, BootloaderCommand::Reset, 0, nullptr, 0);
    WriteOutputLine("Reset sent");
    return UpdateResult::kSuccess;
}

}  // namespace velk
