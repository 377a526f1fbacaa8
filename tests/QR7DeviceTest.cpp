/*
 * Tests a simulated QR7 device over the virtual MIDI backend, checking both the bytes it answers
 * with and the state it keeps. Each fixture publishes one device under the name "QR7" and opens
 * one connection to it. Requests are built as raw bytes, framed by the host's BuildPackedMessage,
 * and sent. Replies are then read back either as raw bytes or through the host's own checks
 * (CheckPackedAck, CheckPackedVerify, ReadPackedVersion). Finally, the device's flash, address,
 * message log and request counts are inspected, and faults injected per command show how the host
 * checks react to silent, wrong, corrupted or truncated replies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/Update/Midi.h"
#include "Common/Update/PackedProtocol.h"
#include "Common/Update/QR7Dialect.h"
#include "sim/QR7Device.h"
#include "sim/DeviceServer.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using sim::QR7Device;
using test::Bytes;
using ::testing::Each;

// The wait for a single reply. Every request the device leaves unanswered makes Receive or a host
// check wait this long before it gives up.
constexpr uint32_t kTimeoutMs = 2000;
constexpr uint32_t kLastBlock = 0x70000;

// A command's wire code is simply its enum value.
uint8_t Code(QR7Command command)
{
    return static_cast<uint8_t>(command);
}

Bytes SetAddressRaw(uint32_t address)
{
    // The command code is followed by the address as four bytes, most significant first, so 0x1234
    // becomes 00 00 12 34.
    return {Code(QR7Command::SetAddress), static_cast<uint8_t>(address >> 24),
            static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address)};
}

Bytes WriteRaw(const Bytes& block)
{
    // The count byte 0x40 (64) comes after the command, and the block follows it.
    Bytes raw = {Code(QR7Command::Write), 0x40};
    raw.insert(raw.end(), block.begin(), block.end());
    return raw;
}

// A ReadBack request carries the same 64-byte count that a Write does.
const Bytes kReadBackRaw = {Code(QR7Command::ReadBack), 0x40};

// 64 bytes that differ from one another and from an erased flash, top bits
// included.
Bytes Block(uint8_t seed)
{
    // Each byte is seed + i*37 modulo 256, so seed 0x80 gives 0x80, 0xA5, 0xCA and so on.
    Bytes block(QR7Device::kBlockSize);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(seed + i * 37);
    return block;
}

// The whole message for `raw`, framed by the host.
Bytes Frame(const Bytes& raw)
{
    Bytes message(kPackedMessageCapacity);
    // BuildPackedMessage returns the number of bytes it wrote, so the buffer, allocated at full
    // capacity, is shrunk to the actual message.
    message.resize(BuildPackedMessage(raw.data(), raw.size(), message.data(), message.size()));
    return message;
}

// A QR7 device on the virtual backend, a connection opened to it.
class QR7DeviceTest : public test::VirtualMidiTest {
protected:
    void SetUp() override
    {
        VirtualMidiTest::SetUp();
        // The device is shared with the server, so the test can keep reading its flash and log
        // while the server answers through it.
        server = sim::DeviceServer::Publish(midi, "QR7", device);
        ASSERT_NE(server, nullptr);
        connection = &Connect(test::EndpointsNamed(midi, "QR7"));
        // Connect may record a failure without returning one, so the check has to happen here to
        // stop before the null or unusable connection gets used.
        ASSERT_FALSE(HasFailure());
    }
    void TearDown() override
    {
        // Closed while the device is still published.
        link.reset();
        client.reset();
        VirtualMidiTest::TearDown();
    }

    // Sent without naming the reply it expects: every reply the device
    // makes, a wrong acknowledgement too, reaches the checks.
    void Send(const Bytes& raw)
    {
        // The stack buffer holds the largest packed message, and only the length
        // BuildPackedMessage returns is sent.
        uint8_t message[kPackedMessageCapacity];
        SendBytes(Bytes(message, message + BuildPackedMessage(raw.data(), raw.size(), message,
                                                              sizeof message)));
    }
    void SendBytes(const Bytes& message)
    {
        connection->SendSysex(message.data(), static_cast<uint32_t>(message.size()));
    }
    // The next reply as it arrived, or nothing when none came in time.
    std::optional<Bytes> Receive()
    {
        // ReceiveSysex fills in the length and returns null when nothing arrives within the
        // timeout.
        int32_t length = 0;
        const uint8_t* reply = connection->ReceiveSysex(kTimeoutMs, &length);
        if (reply == nullptr)
            return std::nullopt;
        return Bytes(reply, reply + length);
    }
    // Writes `block` at `address` and reads it back; true when every reply
    // passes the host's checks.
    bool WriteAndVerify(uint32_t address, const Bytes& block)
    {
        // Each request is sent and checked in turn, even after an earlier check fails, and the
        // results are combined only at the end. That way each reply is consumed by its own check
        // and cannot be read by the next one.
        const Bytes write = WriteRaw(block);
        Send(SetAddressRaw(address));
        const bool addressed =
            CheckPackedAck(*connection, kTimeoutMs, Code(QR7Command::SetAddress));
        Send(write);
        const bool written = CheckPackedAck(*connection, kTimeoutMs, Code(QR7Command::Write));
        Send(kReadBackRaw);
        // The whole Write request is passed as the expected data, together with a length of 64.
        const bool verified = CheckPackedVerify(*connection, kTimeoutMs, write.data(), 64);
        return addressed && written && verified;
    }

    // There is no bounds check, so callers must pass an address that has a whole block inside the
    // flash.
    Bytes FlashAt(uint32_t address) const
    {
        const Bytes flash = device->Flash();
        return Bytes(flash.begin() + address, flash.begin() + address + QR7Device::kBlockSize);
    }

    // The firmware version 1.10.3 is what the Version reply and ReadPackedVersion are expected to
    // report.
    const std::shared_ptr<QR7Device> device =
        std::make_shared<QR7Device>(sim::FirmwareVersion{1, 10, 3});
    std::unique_ptr<sim::DeviceServer> server;
    MidiConnection* connection = nullptr;
};

TEST_F(QR7DeviceTest, EachCommandGetsItsFramedReply)
{
    struct ReplyCase {
        const char* name;
        Bytes request;
        std::optional<Bytes> reply;  // raw bytes; nothing: no reply
    };
    // A fresh device's flash is erased (0xFF), so both the ReadBack reply and a Write of erased
    // bytes leave everything else unchanged.
    const Bytes erased(QR7Device::kBlockSize, 0xFF);
    Bytes readBack = kReadBackRaw;
    readBack.insert(readBack.end(), erased.begin(), erased.end());
    // The cases run in order on the same device, so ReadBack reads what the preceding SetAddress
    // and Write left at 0x40.
    const ReplyCase cases[] = {
        {"EnterBootloader", {0x01}, Bytes{0x01}},
        {"Version", {0x07}, Bytes{0x07, 0x00, 1, 10, 3}},
        {"Erase", {0x03}, Bytes{0x03}},
        {"SetAddress", SetAddressRaw(0x40), Bytes{0x02}},
        {"Write", WriteRaw(erased), Bytes{0x04}},
        {"ReadBack", kReadBackRaw, readBack},
        {"Reset", {0x06}, std::nullopt},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Send(c.request);
        // For Reset, the expected outcome is that Receive times out with no reply.
        EXPECT_EQ(Receive(), c.reply ? std::optional(Frame(*c.reply)) : std::nullopt);
    }
    // The only Reset sent is the one in the case table.
    EXPECT_EQ(device->ResetCount(), 1u);
    // The acknowledgement, byte by byte, checksum included.
    Send({0x01});
    EXPECT_EQ(Receive(), (Bytes{0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x02, 0x00, 0x01, 0x1E,
                                0xF7}));
}

TEST_F(QR7DeviceTest, EntryAndVersionPassTheHostChecks)
{
    Send({Code(QR7Command::EnterBootloader)});
    EXPECT_TRUE(CheckPackedAck(*connection, kTimeoutMs, Code(QR7Command::EnterBootloader)));

    Send({Code(QR7Command::Version)});
    uint8_t major = 0, minor = 0, patch = 0;
    // ReadPackedVersion fills in the three parts only when the reply passes its checks.
    ASSERT_TRUE(ReadPackedVersion(*connection, kTimeoutMs, &major, &minor, &patch));
    EXPECT_EQ((Bytes{major, minor, patch}), (Bytes{1, 10, 3}));
}

TEST_F(QR7DeviceTest, BlocksAreStoredAtTheAddressAndReadBack)
{
    // The first and the last block of the flash, and one off the 64-byte grid.
    const struct {
        uint32_t address;
        uint8_t seed;
    } blocks[] = {{0, 0x80}, {kLastBlock, 0x11}, {0x1234, 0xC3}};
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.address);
        EXPECT_TRUE(WriteAndVerify(b.address, Block(b.seed)));
        EXPECT_EQ(device->Address(), b.address);
        EXPECT_EQ(FlashAt(b.address), Block(b.seed));
    }
    // Nothing else was touched.
    Bytes flash = device->Flash();
    // The written blocks are put back to 0xFF, after which every byte must be erased, showing that
    // no other byte changed. The blocks do not overlap, because 0x1234 is 52 bytes off the 64-byte
    // grid and ends far below 0x70000.
    for (const auto& b : blocks)
        std::fill_n(flash.begin() + b.address, QR7Device::kBlockSize, uint8_t{0xFF});
    EXPECT_THAT(flash, Each(0xFF));

    // What the device made of the last SetAddress and Write.
    const std::vector<sim::Message> messages = device->Messages();
    // The last three messages come from the last WriteAndVerify: SetAddress, Write and ReadBack
    // for 0x1234.
    ASSERT_GE(messages.size(), 3u);
    const sim::Message& setAddress = messages[messages.size() - 3];
    EXPECT_EQ(setAddress.address, 0x1234u);
    EXPECT_EQ(setAddress.data, (Bytes{0x00, 0x00, 0x12, 0x34}));
    const Bytes write = WriteRaw(Block(0xC3));
    // The Write's decoded data keeps the count byte and drops only the command code.
    EXPECT_EQ(messages[messages.size() - 2].data, Bytes(write.begin() + 1, write.end()));
}

TEST_F(QR7DeviceTest, EraseClearsTheFlash)
{
    ASSERT_TRUE(WriteAndVerify(0x100, Block(0x42)));

    Send({Code(QR7Command::Erase)});
    EXPECT_TRUE(CheckPackedAck(*connection, kTimeoutMs, Code(QR7Command::Erase)));

    EXPECT_THAT(device->Flash(), Each(0xFF));
    Send(kReadBackRaw);
    // The read-back is compared against a Write of an erased block.
    const Bytes erasedWrite = WriteRaw(Bytes(QR7Device::kBlockSize, 0xFF));
    EXPECT_TRUE(CheckPackedVerify(*connection, kTimeoutMs, erasedWrite.data(), 64));
}

TEST_F(QR7DeviceTest, BlockNotWhollyInsideTheFlashIsNeitherStoredNorAnswered)
{
    // One byte past the last block, and an address whose end wraps in 32 bits.
    for (const uint32_t address : {kLastBlock + 1, 0xFFFFFFC0u}) {
        // For 0x70001, the block ends one byte past the flash. For 0xFFFFFFC0, adding 64 wraps to
        // 0 in 32 bits.
        SCOPED_TRACE(address);
        Send(SetAddressRaw(address));
        // The address itself is still acknowledged and stored. Only the Write and the ReadBack go
        // silent.
        EXPECT_TRUE(CheckPackedAck(*connection, kTimeoutMs, Code(QR7Command::SetAddress)));
        EXPECT_EQ(device->Address(), address);
        Send(WriteRaw(Block(0x01)));
        EXPECT_EQ(Receive(), std::nullopt);
        Send(kReadBackRaw);
        EXPECT_EQ(Receive(), std::nullopt);
    }
    EXPECT_THAT(device->Flash(), Each(0xFF));
}

TEST_F(QR7DeviceTest, BrokenMessagesAreIgnored)
{
    // The three flags are what the device's decoder recorded: whether it recognised a command
    // code, whether the message is well formed, and whether its checksum matched.
    struct BrokenCase {
        const char* name;
        Bytes message;
        bool hasCommand;
        bool wellFormed;
        bool crcOk;
    };
    const Bytes setAddress = Frame(SetAddressRaw(0x40));  // 16 bytes, checksum at 14
    // Copies the valid SetAddress frame with a single byte replaced.
    auto changed = [&setAddress](size_t at, uint8_t value) {
        Bytes message = setAddress;
        message[at] = value;
        return message;
    };
    // `raw` framed with its checksum made right after `change`.
    auto reframed = [](const Bytes& raw, const std::function<void(Bytes&)>& change) {
        Bytes message = Frame(raw);
        change(message);
        // The checksum slot is cleared so that its old value drops out of the XOR taken across
        // bytes 1 up to size-2.
        message[message.size() - 2] = 0;
        uint8_t sum = 0;
        for (size_t i = 1; i + 1 < message.size(); ++i)
            sum ^= message[i];
        message[message.size() - 2] = sum;
        return message;
    };
    Bytes longer = setAddress;
    // A zero is inserted ahead of the checksum and end bytes, which makes the message one byte
    // longer than its count.
    longer.insert(longer.end() - 2, 0x00);
    // The checksum and end byte are dropped, and the SysEx end 0xF7 is put in their place.
    Bytes endEarly(setAddress.begin(), setAddress.end() - 2);
    endEarly.push_back(0xF7);
    Bytes wrongCount = WriteRaw(Block(0));
    // The count says 63 (0x3F) while the full 64 data bytes still follow.
    wrongCount[1] = 0x3F;
    const BrokenCase cases[] = {
        {"WrongChecksum", changed(14, setAddress[14] ^ 0x01), true, true, false},
        {"WrongHeaderByte", changed(4, 0x03), false, false, false},
        {"CountBelowTheLength", longer, false, false, false},
        {"ByteWithTopBitSet", changed(13, 0xC0), false, false, false},
        {"EndBeforeTheChecksum", endEarly, false, false, false},
        {"TopBitOfAMissingByte", reframed(SetAddressRaw(0x40), [](Bytes& m) { m[8] = 0x01; }),
         false, false, false},
        {"LoneTopBitsByte",
         reframed({0x02, 0, 0, 0, 0x40, 0, 0},
                  [](Bytes& m) {
                      m[7] = 9;
                      m.insert(m.end() - 2, uint8_t{0x00});
                  }),
         false, false, false},
        {"AddressOneByteShort", Frame({0x02, 0x00, 0x00, 0x40}), true, false, true},
        {"WriteWithTheWrongCount", Frame(wrongCount), true, false, true},
        {"ReadBackWithTheWrongCount", Frame({0x05, 0x3F}), true, false, true},
        {"EraseWithAnArgument", Frame({0x03, 0x00}), true, false, true},
        {"UnknownCommand", Frame({0x08}), true, false, true},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        SendBytes(c.message);
        EXPECT_EQ(Receive(), std::nullopt);
        // The broken message is the last one the device logged, and its raw bytes must match what
        // was sent exactly.
        const sim::Message decoded = device->Messages().back();
        EXPECT_EQ(decoded.raw, c.message);
        EXPECT_EQ(decoded.command.has_value(), c.hasCommand);
        EXPECT_EQ(decoded.wellFormed, c.wellFormed);
        EXPECT_EQ(decoded.crcOk, c.crcOk);
    }
    // No broken message moved the address, touched the flash or was counted as a request.
    EXPECT_EQ(device->Address(), 0u);
    EXPECT_THAT(device->Flash(), Each(0xFF));
    for (const QR7Command command : {QR7Command::SetAddress, QR7Command::Write,
                                     QR7Command::ReadBack, QR7Command::Erase})
        EXPECT_EQ(device->RequestCount(command), 0u);

    // The device still answers.
    SendBytes(setAddress);
    // The unmodified frame that every broken case was built from is still acknowledged and carried
    // out.
    EXPECT_TRUE(CheckPackedAck(*connection, kTimeoutMs, Code(QR7Command::SetAddress)));
    EXPECT_EQ(device->Address(), 0x40u);
}

TEST_F(QR7DeviceTest, WrongAckReplacesTheCodeOfTheChosenOccurrencesOnly)
{
    // Occurrences are counted from 1 among that command's own requests, and the code replaces the
    // right one only for those requests.
    struct WrongAckCase {
        const char* name;
        Bytes request;
        std::set<uint32_t> occurrences;
        uint8_t code;
    };
    const WrongAckCase cases[] = {
        {"Erase", {0x03}, {2}, 0x07},
        {"SetAddress", SetAddressRaw(0x80), {1, 3}, 0x00},
        {"Version", {0x07}, {1}, 0x01},
    };
    for (const WrongAckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t command = c.request.front();
        device->SetWrongAck(static_cast<QR7Command>(command), c.occurrences, c.code);
        // Requests 1 to 3 are each expected to be acknowledged with either the chosen wrong code
        // or the command's own code.
        for (uint32_t occurrence = 1; occurrence <= 3; ++occurrence) {
            SCOPED_TRACE(occurrence);
            Send(c.request);
            EXPECT_TRUE(CheckPackedAck(*connection, kTimeoutMs,
                                       c.occurrences.contains(occurrence) ? c.code : command));
        }
    }
    // The wrongly acknowledged SetAddress was carried out all the same.
    EXPECT_EQ(device->Address(), 0x80u);

    // Erase has already been sent three times, so with an empty set the fourth is acknowledged
    // with its own code.
    device->SetWrongAck(QR7Command::Erase, {}, 0x07);
    Send({0x03});
    EXPECT_TRUE(CheckPackedAck(*connection, kTimeoutMs, 0x03));
}

TEST_F(QR7DeviceTest, CommonFaultsReachTheHostChecks)
{
    const Bytes erasedWrite = WriteRaw(Bytes(QR7Device::kBlockSize, 0xFF));
    uint8_t major = 0, minor = 0, patch = 0;
    // The check is called once per request, and passes[i] is its expected result for request i+1.
    struct FaultCase {
        const char* name;
        QR7Command command;
        sim::CommandFaults faults;
        std::function<bool()> check;  // the host's check of one reply
        std::vector<bool> passes;     // of the requests 1, 2, ...
    };
    const FaultCase cases[] = {
        {"FirstEntriesLost", QR7Command::EnterBootloader, [] {
             sim::CommandFaults f;
             // The first two entries get no reply, so those checks time out and only the third
             // passes.
             f.silentFirst = 2;
             return f;
         }(),
         [this] { return CheckPackedAck(*connection, kTimeoutMs, 0x01); }, {false, false, true}},
        // The flipped bit lands in the first data byte (the host ignores the header).
        {"ReadBackCorrupted", QR7Command::ReadBack,
         [] {
             sim::CommandFaults f;
             // Bit 0 of byte 11 is flipped in the first read-back reply only, so the second reply
             // matches the erased block.
             f.corruptReply = {1};
             f.corruptPosition = 11;
             f.corruptMask = 0x01;
             return f;
         }(),
         [&] { return CheckPackedVerify(*connection, kTimeoutMs, erasedWrite.data(), 64); },
         {false, true}},
        {"VersionCutShort", QR7Command::Version, [] {
             sim::CommandFaults f;
             // Only the second Version reply is cut down to 10 bytes, which fails
             // ReadPackedVersion while the first and third pass.
             f.truncateReply = {2};
             f.truncateKeep = 10;
             return f;
         }(),
         [&] { return ReadPackedVersion(*connection, kTimeoutMs, &major, &minor, &patch); },
         {true, false, true}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        device->SetFaults(c.command, c.faults);
        // ReadBack needs its count byte, while the other commands here are sent as a single code.
        const Bytes request =
            c.command == QR7Command::ReadBack ? kReadBackRaw : Bytes{Code(c.command)};
        for (size_t i = 0; i < c.passes.size(); ++i) {
            SCOPED_TRACE(i + 1);
            Send(request);
            EXPECT_EQ(c.check(), c.passes[i]);
        }
        // The device counts every request it received, including the ones it left unanswered or
        // answered wrongly.
        EXPECT_EQ(device->RequestCount(c.command), c.passes.size());
    }
}

}  // namespace
}  // namespace velk
