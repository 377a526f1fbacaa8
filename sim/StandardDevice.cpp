/*
 * Decodes the standard dialect's nibble-encoded SysEx requests and acts on a simulated flash.
 * Decode checks the framing, each command's length, the nibble range and the CRC. Execute then
 * erases, writes or reads back whole blocks, answers Version, or checks the image checksum,
 * replying with a bare acknowledgment or a CRC-signed content reply. highestBlock_, set by Write
 * and cleared by Erase, decides how much of flash_ the image checksum treats as written.
 */
#include "sim/StandardDevice.h"

#include <algorithm>
#include <mutex>

#include "Common/Update/BootProtocol.h"
#include "sim/StandardCrc.h"

namespace velk::sim {
namespace {

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;
// F0 00 <command> <8 address nibbles> ... <4 CRC nibbles> F7
constexpr size_t kHeaderBytes = 3;
constexpr size_t kAddressNibbles = 8;
constexpr size_t kCrcNibbles = 4;
// 16 bytes of framing; a Write request adds 2 × 256 data nibbles, 528 bytes in all.
constexpr size_t kFrameBytes = kHeaderBytes + kAddressNibbles + kCrcNibbles + 1;

// Data bytes a request of `command` carries; nothing for an unknown code.
std::optional<size_t> DataLength(uint8_t command)
{
    switch (static_cast<BootloaderCommand>(command)) {
    case BootloaderCommand::Write:
        return StandardDevice::kBlockSize;
    case BootloaderCommand::ReadBack:
    case BootloaderCommand::Checksum:
    case BootloaderCommand::Erase:
    case BootloaderCommand::EnterBootloader:
    case BootloaderCommand::Reset:
    case BootloaderCommand::Version:
        return 0;
    }
    return std::nullopt;
}

// `count` nibbles from `at`, most significant first.
uint32_t ReadNibbles(std::span<const uint8_t> raw, size_t at, size_t count)
{
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = (value << 4) | raw[at + i];
    return value;
}

// Writes the low `count` nibbles of `value`, most significant first: 0x1234 with count 4 gives 01
// 02 03 04, and higher bits are dropped.
void AppendNibbles(Bytes& out, uint32_t value, size_t count)
{
    for (size_t i = count; i-- > 0;)
        out.push_back(static_cast<uint8_t>((value >> (4 * i)) & 0x0F));
}

// Block-aligned and inside the flash, so a block starting here ends at kFlashSize at most; the
// last such address is 0x1DF00.
bool IsBlockAddress(uint32_t address)
{
    return address < StandardDevice::kFlashSize && address % StandardDevice::kBlockSize == 0;
}

// Acknowledgments carry no address or CRC.
Bytes Ack(uint8_t command)
{
    return {kSysexStart, 0x00, command, kSysexEnd};
}

}  // namespace

StandardDevice::StandardDevice(uint16_t productId, FirmwareVersion version)
    : productId_(productId), version_(version), flash_(kFlashSize, 0xFF)
{
}

Bytes StandardDevice::Flash() const
{
    std::lock_guard lock(mutex_);
    return flash_;
}

uint32_t StandardDevice::ResetCount() const
{
    std::lock_guard lock(mutex_);
    return resets_;
}

Message StandardDevice::Decode(std::span<const uint8_t> raw) const
{
    Message message;
    if (raw.size() < kHeaderBytes || raw[1] != 0x00)
        return message;
    message.command = raw[2];
    const std::optional<size_t> dataLength = DataLength(raw[2]);
    // An unknown command or a length that does not fit it leaves the message not well formed,
    // though its command is already set.
    if (!dataLength || raw.size() != kFrameBytes + 2 * *dataLength)
        return message;
    // Everything between the header and the F7 must be nibbles.
    const auto body = raw.subspan(kHeaderBytes, raw.size() - kHeaderBytes - 1);
    if (!std::all_of(body.begin(), body.end(), [](uint8_t b) { return b <= 0x0F; }))
        return message;
    message.wellFormed = true;
    message.address = ReadNibbles(raw, kHeaderBytes, kAddressNibbles);
    const size_t dataAt = kHeaderBytes + kAddressNibbles;
    for (size_t i = 0; i < *dataLength; ++i)
        message.data.push_back(
            static_cast<uint8_t>(ReadNibbles(raw, dataAt + 2 * i, 2)));
    const size_t crcAt = dataAt + 2 * *dataLength;
    // The CRC covers raw[1] up to the CRC field (the 00, command, address and data nibbles), as
    // ContentReply does for replies.
    message.crcOk =
        ReadNibbles(raw, crcAt, kCrcNibbles) == MessageCrc(raw.subspan(1, crcAt - 1));
    return message;
}

std::optional<Bytes> StandardDevice::Execute(const Message& request, uint32_t)
{
    const uint8_t command = *request.command;
    switch (static_cast<BootloaderCommand>(command)) {
    case BootloaderCommand::EnterBootloader:
        return Ack(command);
    case BootloaderCommand::Version: {
        Bytes nibbles;
        AppendNibbles(nibbles, productId_, 4);
        for (const uint8_t part : {version_.major, version_.minor, version_.patch})
            AppendNibbles(nibbles, part, 2);
        return ContentReply(command, nibbles);
    }
    case BootloaderCommand::Erase:
        // Clearing highestBlock_ means the next image checksum counts no block as written.
        std::fill(flash_.begin(), flash_.end(), uint8_t{0xFF});
        highestBlock_.reset();
        return Ack(command);
    case BootloaderCommand::Write: {
        if (!IsBlockAddress(request.address))
            return std::nullopt;
        // Decode made data exactly kBlockSize bytes, and IsBlockAddress keeps the copy inside
        // flash_.
        std::copy(request.data.begin(), request.data.end(),
                  flash_.begin() + static_cast<std::ptrdiff_t>(request.address));
        const size_t block = request.address / kBlockSize;
        // Address 0x200 is block 2; after an earlier write of block 5, highestBlock_ stays 5.
        highestBlock_ = std::max(highestBlock_.value_or(0), block);
        return Ack(command);
    }
    case BootloaderCommand::ReadBack: {
        if (!IsBlockAddress(request.address))
            return std::nullopt;
        Bytes nibbles;
        for (size_t i = 0; i < kBlockSize; ++i)
            AppendNibbles(nibbles, flash_[request.address + i], 2);
        return ContentReply(command, nibbles);
    }
    case BootloaderCommand::Checksum:
        // The 32-bit address field carries the checksum; a mismatch gets no reply.
        if (request.address != ImageChecksum())
            return std::nullopt;
        return Ack(command);
    case BootloaderCommand::Reset:
        ++resets_;
        // A reset is counted but never answered.
        return std::nullopt;
    }
    return std::nullopt;
}

Bytes StandardDevice::ContentReply(uint8_t command, const Bytes& nibbles)
{
    Bytes reply;
    reply.reserve(kHeaderBytes + nibbles.size() + kCrcNibbles + 1);
    for (const uint8_t byte : {kSysexStart, uint8_t{0x00}, command})
        reply.push_back(byte);
    for (const uint8_t nibble : nibbles)
        reply.push_back(nibble);
    // The CRC covers the reply from its 00 on, matching the span Decode checks on requests.
    AppendNibbles(reply, MessageCrc(std::span(reply).subspan(1)), kCrcNibbles);
    reply.push_back(kSysexEnd);
    return reply;
}

uint32_t StandardDevice::ImageChecksum() const
{
    // With block 2 the highest written, 768 bytes count as written and the remaining 0x1E000 − 768
    // are fed twice as 0xFF; with no write since erase, only 0xFF is fed.
    const size_t written = highestBlock_ ? *highestBlock_ + 1 : 0;
    return sim::ImageChecksum(std::span(flash_).first(written * kBlockSize), kFlashSize);
}

}  // namespace velk::sim
