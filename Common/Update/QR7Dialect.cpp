#include "Common/Update/QR7Dialect.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "Common/Update/Midi.h"
#include "support/Log.h"

namespace velk {
namespace {

// Logged as the Updater's own lines, as they always were.
constexpr char kSource[] = "Common/Update/Updater";

constexpr uint8_t Code(QR7Command command)
{
    return static_cast<uint8_t>(command);
}

}  // namespace

ReplyHeader QR7ReplyHeader(uint8_t code)
{
    ReplyHeader header;
    // The code is the first raw byte: its bit 7 travels as bit 6 of the
    // top-bits byte, the rest behind it.
    const auto top = static_cast<uint8_t>((code & 0x80) != 0 ? 0x40 : 0x00);
    const auto low = static_cast<uint8_t>(code & 0x7F);
    header.bytes = {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x00, top, low};
    header.mask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x40, 0xFF};
    header.length = 10;
    if (code == Code(QR7Command::ReadBack)) {
        // A read-back is known by its size (0x05, 0x40 and 64 bytes packed
        // into 76); its code is not judged.
        header.bytes[7] = 76;
        header.mask[7] = 0xFF;
        header.mask[8] = header.mask[9] = 0x00;
    }
    return header;
}

void SendPackedMessage(MidiConnection& link, const uint8_t* raw, int32_t length)
{
    if (length < 0 || static_cast<size_t>(length) > kMaxPackedRawBytes) {
        LogError(kSource, __LINE__, "SendPackedMessage: %d raw bytes do not fit in %zu",
                 length, kMaxPackedRawBytes);
        return;
    }
    uint8_t message[kPackedMessageCapacity];
    const size_t size =
        BuildPackedMessage(raw, static_cast<size_t>(length), message, sizeof message);
    if (length > 0)
        link.ExpectReply(QR7ReplyHeader(raw[0]));
    link.SendSysex(message, static_cast<uint32_t>(size));
}

bool CheckPackedAck(MidiConnection& link, uint32_t timeoutMs, uint8_t code)
{
    const auto reply = link.ReceiveReply(timeoutMs);
    return reply && IsPackedAck(*reply, code);
}

bool ReadPackedVersion(MidiConnection& link, uint32_t timeoutMs, uint8_t* major, uint8_t* minor, uint8_t* patch)
{
    const auto reply = link.ReceiveReply(timeoutMs);
    const std::optional<PackedVersion> version =
        reply ? ParsePackedVersion(*reply) : std::nullopt;
    if (!version)
        return false;
    *major = version->major;
    *minor = version->minor;
    *patch = version->patch;
    return true;
}

bool CheckPackedVerify(MidiConnection& link, uint32_t timeoutMs, const uint8_t* sent, uint32_t count)
{
    const auto reply = link.ReceiveReply(timeoutMs);
    return reply && PackedVerifyMatches(*reply, sent, count);
}

double QR7Dialect::writeProgress(int32_t written, int64_t imageBytes) const
{
    // An empty image shows no progress rather than dividing by zero.
    return imageBytes > 0 ? static_cast<double>(static_cast<float>(written) * 90.0f /
                                                static_cast<float>(imageBytes))
                          : 0.0;
}

bool QR7Dialect::enterBootloader()
{
    const uint8_t enter[] = {Code(QR7Command::EnterBootloader)};
    SendPackedMessage(*link_, enter, 1);
    return CheckPackedAck(*link_, kReplyTimeoutMs, enter[0]);
}

std::optional<DeviceVersion> QR7Dialect::queryVersion()
{
    const uint8_t query[] = {Code(QR7Command::Version)};
    SendPackedMessage(*link_, query, 1);
    DeviceVersion version;
    if (!ReadPackedVersion(*link_, kReplyTimeoutMs, &version.major, &version.minor, &version.patch))
        return std::nullopt;
    return version;  // a QR7 reports no product id
}

bool QR7Dialect::erase()
{
    const uint8_t erase[] = {Code(QR7Command::Erase)};
    SendPackedMessage(*link_, erase, 1);
    return CheckPackedAck(*link_, kReplyTimeoutMs, erase[0]);
}

namespace {

// Sends the address the next Write or ReadBack acts on: true once the device
// has acknowledged it.
bool SetBlockAddress(MidiConnection& link, uint32_t address)
{
    const uint8_t setAddress[] = {Code(QR7Command::SetAddress), static_cast<uint8_t>(address >> 24),
                                  static_cast<uint8_t>(address >> 16),
                                  static_cast<uint8_t>(address >> 8),
                                  static_cast<uint8_t>(address)};
    SendPackedMessage(link, setAddress, sizeof setAddress);
    return CheckPackedAck(link, kReplyTimeoutMs, setAddress[0]);
}

// Asks for the block at the address set and compares it with the Write
// message `write` (its code, its count, then the block).
bool BlockReadsBackAs(MidiConnection& link, const uint8_t (&write)[2 + kQR7BlockSize])
{
    const uint8_t readBack[] = {Code(QR7Command::ReadBack), 0x40};
    SendPackedMessage(link, readBack, sizeof readBack);
    return CheckPackedVerify(link, kReplyTimeoutMs, write, kQR7BlockSize);
}

}  // namespace

bool QR7Dialect::writeBlock(uint32_t address, const uint8_t* block)
{
    uint8_t write[2 + kQR7BlockSize] = {Code(QR7Command::Write), 0x40};
    std::memcpy(write + 2, block, kQR7BlockSize);

    // A Write whose SetAddress was lost would land on the previous block,
    // where its read-back matches too: nothing is written before the device
    // has acknowledged the address. The Write's own acknowledgement changes
    // nothing; its read-back decides.
    if (!SetBlockAddress(*link_, address))
        return false;
    SendPackedMessage(*link_, write, sizeof write);
    CheckPackedAck(*link_, kReplyTimeoutMs, write[0]);
    return BlockReadsBackAs(*link_, write);
}

bool QR7Dialect::readBackBlock(uint32_t address, const uint8_t* block)
{
    // The read-back is compared as if it answered a Write of `block`.
    uint8_t write[2 + kQR7BlockSize] = {Code(QR7Command::Write), 0x40};
    std::memcpy(write + 2, block, kQR7BlockSize);
    return SetBlockAddress(*link_, address) && BlockReadsBackAs(*link_, write);
}

int32_t QR7Dialect::finish(UploadReports& reports, std::atomic<int32_t>&)
{
    // With verification on, the flash is read back before the reset.
    if (!reports.verifyWritten())
        return UpdateResult::kWriteFailed;
    WriteOutputLine("Finished");
    const uint8_t reset[] = {Code(QR7Command::Reset)};
    SendPackedMessage(*link_, reset, 1);
    WriteOutputLine("Reset sent");
    return UpdateResult::kSuccess;
}

}  // namespace velk
