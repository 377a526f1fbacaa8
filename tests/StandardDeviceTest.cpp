/*
 * Exercises the simulated standard-dialect bootloader device through the same boot-message helpers
 * an update uses. The fixture publishes a fresh StandardDevice on the virtual MIDI backend and
 * opens a connection to it. Helpers send one command and wait up to 2000 ms for a reply. The
 * device records every message it received with its parse flags and keeps its flash, so each test
 * checks both what came back and what the device saw or changed. Further tests feed byte streams
 * straight to the device, drive its fault knobs and reply hook, and run it on a real MIDI thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Midi.h"
#include "Common/Update/StandardDialect.h"
#include "sim/StandardCrc.h"
#include "sim/StandardDevice.h"
#include "sim/DeviceServer.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using sim::CommandFaults;
using sim::StandardDevice;
using test::Bytes;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Pair;

// Appears in the version reply as the four nibbles B, E, 5, F.
constexpr uint16_t kProductId = 0xBE5F;
constexpr sim::FirmwareVersion kVersion{2, 0, 15};
// The tests treat this as 0x100 bytes: block n starts at n * 0x100, and the 0x1E000-byte flash
// holds 480 of them.
constexpr size_t kBlock = StandardDevice::kBlockSize;

Bytes RandomBlock(uint32_t seed)
{
    // The same seed always gives the same bytes; each 32-bit draw keeps only its low byte.
    std::mt19937 random(seed);
    Bytes block(kBlock);
    for (uint8_t& byte : block)
        byte = static_cast<uint8_t>(random());
    return block;
}

Bytes Build(BootloaderCommand command, uint32_t address, const Bytes& data = {})
{
    // Builds the exact bytes the device should record: the buffer starts at full capacity and is
    // cut to the length BuildBootMessage returns.
    Bytes message(kBootMessageCapacity);
    message.resize(BuildBootMessage(command, address, data.data(), data.size(), message.data(),
                                    message.size()));
    return message;
}

// The device on the virtual backend, a connection opened to it.
class StandardDeviceTest : public test::VirtualMidiTest {
protected:
    void SetUp() override
    {
        VirtualMidiTest::SetUp();
        server = sim::DeviceServer::Publish(midi, "Velk Sim", device);
        ASSERT_NE(server, nullptr);
        connection = &Connect(test::EndpointsNamed(midi, "Velk Sim"));
        // Any failure raised while connecting is made fatal here, which keeps gtest from running
        // the test body.
        ASSERT_FALSE(HasFailure());
    }
    void TearDown() override
    {
        // Closed while the device is still published.
        link.reset();
        client.reset();
        // The server member is destroyed only with the fixture object, after this returns.
        VirtualMidiTest::TearDown();
    }

    // Sends a command without data; true when any reply completes in time.
    bool Answers(BootloaderCommand command, uint32_t address = 0)
    {
        SendBootMessage(*connection, command, address, nullptr, 0);
        // Any completed sysex counts, whatever its contents, so this only shows that the device
        // answered.
        return connection->WaitSysexComplete(2000);
    }
    bool WriteBlock(uint32_t address, const Bytes& block)
    {
        SendBootMessageChunked(*connection, BootloaderCommand::Write, address, block.data(),
                               block.size(), true);
        // The block goes out in chunks; true once the acknowledgement completes within 2000 ms.
        return connection->WaitSysexComplete(2000);
    }
    bool ReadBackMatches(uint32_t address, const Bytes& block)
    {
        SendBootMessageChunked(*connection, BootloaderCommand::ReadBack, address, nullptr, 0,
                               true);
        // Asks for the block at address and compares the reply's data with block.
        return CheckBootReadBack(*connection, 2000, block.data(), block.size());
    }
    static Bytes FlashBlock(const Bytes& flash, uint32_t address)
    {
        // Copies kBlock bytes from address; the caller keeps address + kBlock within the flash.
        const auto first = flash.begin() + static_cast<std::ptrdiff_t>(address);
        return Bytes(first, first + static_cast<std::ptrdiff_t>(kBlock));
    }

    // gtest makes a new fixture object for each test, so each test starts with erased flash and an
    // empty message record.
    std::shared_ptr<StandardDevice> device = std::make_shared<StandardDevice>(kProductId, kVersion);
    std::unique_ptr<sim::DeviceServer> server;
    MidiConnection* connection = nullptr;
};

TEST_F(StandardDeviceTest, EntersItsBootloaderAndReportsIdAndVersion)
{
    EXPECT_TRUE(Answers(BootloaderCommand::EnterBootloader));

    SendBootMessage(*connection, BootloaderCommand::Version, 0, nullptr, 0);
    uint8_t major = 0, minor = 0, patch = 0;
    uint16_t pid = 0;
    ASSERT_TRUE(ReadBootVersion(*connection, 2000, &major, &minor, &patch, &pid));
    EXPECT_EQ(pid, kProductId);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 15);

    const auto messages = device->Messages();
    // Exactly the two commands were recorded; the version request is checked by its command byte
    // and flags rather than by its raw bytes.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].raw, Build(BootloaderCommand::EnterBootloader, 0));
    EXPECT_EQ(messages[1].command, uint8_t{0x08});
    EXPECT_TRUE(messages[1].wellFormed && messages[1].crcOk);
}

TEST_F(StandardDeviceTest, WrittenBlockReadsBackAndLandsInFlash)
{
    const Bytes block = RandomBlock(1);
    // 0x1E000 - 0x100: the start of the last block.
    const uint32_t last = 0x1DF00;

    EXPECT_TRUE(WriteBlock(last, block));
    EXPECT_TRUE(ReadBackMatches(last, block));
    // Block 0 was never written and reads back erased.
    EXPECT_TRUE(ReadBackMatches(0, Bytes(kBlock, 0xFF)));

    const Bytes flash = device->Flash();
    ASSERT_EQ(flash.size(), 0x1E000u);
    EXPECT_EQ(FlashBlock(flash, last), block);
    EXPECT_THAT(Bytes(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(last)),
                Each(0xFF));
    // The write is the first record; the read-backs come after it.
    const auto write = device->Messages()[0];
    EXPECT_EQ(write.address, last);
    EXPECT_EQ(write.data, block);
}

TEST_F(StandardDeviceTest, EraseFillsTheFlashWithFF)
{
    const Bytes block = RandomBlock(2);
    ASSERT_TRUE(WriteBlock(0x100, block));

    EXPECT_TRUE(Answers(BootloaderCommand::Erase));

    EXPECT_THAT(device->Flash(), Each(0xFF));
    // After the erase, the block at 0x100 no longer reads back.
    EXPECT_FALSE(ReadBackMatches(0x100, block));
}

TEST_F(StandardDeviceTest, ResetIsCountedAndNotAnswered)
{
    // With no reply, Answers waits out its 2000 ms and returns false; the reset is still counted.
    EXPECT_FALSE(Answers(BootloaderCommand::Reset));
    EXPECT_EQ(device->ResetCount(), 1u);
}

// Messages the device must not act on: it records them and stays silent.
struct IgnoredCase {
    const char* name;
    std::function<Bytes()> message;
    // The parse flags expected on the record; crcOk is compared only when wellFormed is true.
    bool wellFormed;
    bool crcOk;
};

// Writes a right CRC over the message's body again after a change.
Bytes Resealed(Bytes message)
{
    // The message ends in four CRC nibbles and one more byte, so the nibbles start five from the
    // end. The CRC covers everything after the first byte up to them and is stored high nibble
    // first: 0x77CC becomes 7, 7, C, C.
    const size_t crcAt = message.size() - 5;
    const uint32_t crc = Crc16(message.data() + 1, crcAt - 1);
    for (size_t i = 0; i < 4; ++i)
        message[crcAt + i] = static_cast<uint8_t>((crc >> (12 - 4 * i)) & 0x0F);
    return message;
}

Bytes Changed(Bytes message, size_t at, uint8_t value)
{
    // Changes one byte of a copy, leaving its CRC stale until Resealed.
    message[at] = value;
    return message;
}

const Bytes kZeros(kBlock, 0x00);

// The last three cases are well formed with a right CRC yet still ignored: 0x1E000 is the first
// address past the flash, and 0x80 lies half a block in. Every case between is malformed, and each
// altered byte is resealed so that the CRC never decides the outcome.
const IgnoredCase kIgnoredCases[] = {
    {"WrongCrc",
     [] {
         Bytes m = Build(BootloaderCommand::Write, 0, kZeros);
         // Flips the low bit of the last CRC nibble: the message still parses, so it is recorded
         // as well formed with a bad CRC.
         m[m.size() - 2] ^= 0x01;
         return m;
     },
     true, false},
    {"DataByteAboveANibble",
     [] { return Resealed(Changed(Build(BootloaderCommand::Write, 0, kZeros), 20, 0x10)); },
     false, false},
    {"AddressByteAboveANibble",
     [] { return Resealed(Changed(Build(BootloaderCommand::Write, 0, kZeros), 3, 0x40)); },
     false, false},
    {"WriteWithoutData", [] { return Build(BootloaderCommand::Write, 0); }, false, false},
    {"WriteOfAShortBlock", [] { return Build(BootloaderCommand::Write, 0, Bytes(128, 0)); },
     false, false},
    {"ReadBackWithData", [] { return Build(BootloaderCommand::ReadBack, 0, {0x00}); }, false,
     false},
    {"UnknownCommand", [] { return Build(static_cast<BootloaderCommand>(0x02), 0); }, false,
     false},
    {"SecondByteNotZero",
     [] { return Resealed(Changed(Build(BootloaderCommand::Erase, 0), 1, 0x01)); }, false, false},
    {"WriteBeyondTheFlash", [] { return Build(BootloaderCommand::Write, 0x1E000, kZeros); }, true,
     true},
    {"WriteOffABlockBoundary", [] { return Build(BootloaderCommand::Write, 0x80, kZeros); }, true,
     true},
    {"ReadBackBeyondTheFlash", [] { return Build(BootloaderCommand::ReadBack, 0x1E000); }, true,
     true},
};

// Lets gtest print a case by its name rather than its fields.
void PrintTo(const IgnoredCase& c, std::ostream* out)
{
    *out << c.name;
}

class IgnoredMessageTest : public StandardDeviceTest,
                           public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredMessageTest, GetsNoReplyAndChangesNothing)
{
    const IgnoredCase& c = GetParam();
    // Built fresh for each run from the case's lambda.
    const Bytes message = c.message();
    connection->SendSysex(message.data(), static_cast<uint32_t>(message.size()));

    // The device stays silent for the whole 2000 ms, writes nothing, and records the message once,
    // exactly as sent.
    EXPECT_FALSE(connection->WaitSysexComplete(2000));
    EXPECT_THAT(device->Flash(), Each(0xFF));
    const auto messages = device->Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].raw, message);
    EXPECT_EQ(messages[0].wellFormed, c.wellFormed);
    if (c.wellFormed) {
        EXPECT_EQ(messages[0].crcOk, c.crcOk);
    }
}

// Each instance is named after its case, as in
// Faults/IgnoredMessageTest.GetsNoReplyAndChangesNothing/WrongCrc.
INSTANTIATE_TEST_SUITE_P(Faults, IgnoredMessageTest, ::testing::ValuesIn(kIgnoredCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The image checksum as the uploader forms it: each written block once,
// then 256 bytes of 0xFF per 128 addresses up to the end of the flash.
uint32_t UploaderChecksum(const std::vector<Bytes>& blocks)
{
    uint32_t crc = 0;
    // Written blocks move address on by 256 and erased steps by 128; the fill stops once address
    // passes 0x1DFFE. With no blocks that gives 0, 128 … 122752, so 960 steps. With three blocks
    // it starts at 768, leaving 954. With all 480 blocks address reaches 122880 and none remain.
    int32_t address = 0;
    for (const Bytes& block : blocks) {
        crc = Crc16AddWords(crc, block.data(), block.size());
        address += 256;
    }
    const Bytes erased(kBlock, 0xFF);
    for (; address <= 0x1DFFE; address += 128)
        crc = Crc16AddWords(crc, erased.data(), erased.size());
    // The finished value is what Answers sends as the Checksum command's address.
    return Crc16Finish(crc);
}

TEST_F(StandardDeviceTest, ChecksumIsAnsweredOnlyWhenItCoversTheWrittenImage)
{
    // Nothing written: 960 steps of 0xFF.
    const uint32_t empty = UploaderChecksum({});
    // A checksum one bit off gets no answer; only the exact one is acknowledged.
    EXPECT_FALSE(Answers(BootloaderCommand::Checksum, empty ^ 0x1));
    EXPECT_TRUE(Answers(BootloaderCommand::Checksum, empty));

    // Blocks 0 and 2 written, block 1 left erased: three blocks count.
    const Bytes first = RandomBlock(3), third = RandomBlock(4);
    ASSERT_TRUE(WriteBlock(0x000, first));
    // Read back between the writes, as an update does: the second Write's
    // acknowledgement, the same bytes as the first's, would otherwise be
    // taken for a copy of it.
    ASSERT_TRUE(ReadBackMatches(0x000, first));
    ASSERT_TRUE(WriteBlock(0x200, third));
    const uint32_t image = UploaderChecksum({first, Bytes(kBlock, 0xFF), third});
    ASSERT_NE(image, empty);

    // Once blocks are written, the erased-flash checksum is no longer answered.
    EXPECT_FALSE(Answers(BootloaderCommand::Checksum, empty));
    EXPECT_FALSE(Answers(BootloaderCommand::Checksum, image ^ 0x00010000));  // upper half counts
    EXPECT_TRUE(Answers(BootloaderCommand::Checksum, image));

    // A full flash: no 0xFF steps at all.
    std::vector<Bytes> all;
    // 480 blocks, each seeded with its own address and read back before the next write, for the
    // reason given above.
    for (uint32_t address = 0; address < 0x1E000; address += kBlock) {
        all.push_back(RandomBlock(address));
        ASSERT_TRUE(WriteBlock(address, all.back()));
        ASSERT_TRUE(ReadBackMatches(address, all.back()));
    }
    EXPECT_TRUE(Answers(BootloaderCommand::Checksum, UploaderChecksum(all)));
}

// The device's own CRC and checksum routines, against known values.
TEST(StandardCrcTest, KnownValues)
{
    const std::string digits = "123456789";
    EXPECT_EQ(sim::MessageCrc(std::span(reinterpret_cast<const uint8_t*>(digits.data()),
                                        digits.size())),
              0x31C3);  // CRC-16/XMODEM check value
    // The ten body bytes the CRC covers for an erase message at address 0, as Resealed would pass
    // them.
    const Bytes eraseBody = {0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(sim::MessageCrc(eraseBody), 0x77CC);
    // Each known image's written blocks, taken over the whole flash, must give its recorded
    // checksum.
    for (const test::KnownImageChecksum& known : test::kKnownImageChecksums)
        EXPECT_EQ(sim::ImageChecksum(test::WrittenBlocks(known), StandardDevice::kFlashSize),
                  known.checksum)
            << known.name;
}

TEST(StandardDeviceFeedTest, MessagesAreAssembledAcrossPacketsAndStrayBytesIgnored)
{
    const Bytes version = Build(BootloaderCommand::Version, 0);
    Bytes stream = {0x12, 0xF7, 0xF0, 0x00, 0x05};  // stray bytes, then a start cut off
    stream.insert(stream.end(), version.begin(), version.end());
    // A stray byte after the message; the cut-off start is given up when the version message's own
    // start byte arrives.
    stream.push_back(0x34);

    // The same stream whole, in 3-byte packets and one byte at a time, each with a new device.
    for (const size_t packetSize : {stream.size(), size_t{3}, size_t{1}}) {
        StandardDevice device(kProductId, kVersion);
        std::vector<std::pair<Bytes, uint32_t>> replies;
        for (size_t at = 0; at < stream.size(); at += packetSize) {
            const auto packet =
                std::span(stream).subspan(at, std::min(packetSize, stream.size() - at));
            // Feed is driven directly, without the backend, and the replies are collected with
            // their delays.
            device.Feed(packet, [&](std::span<const uint8_t> bytes, uint32_t delayMs) {
                replies.emplace_back(Bytes(bytes.begin(), bytes.end()), delayMs);
            });
        }

        ASSERT_EQ(replies.size(), 1u) << packetSize;
        const Bytes& reply = replies[0].first;
        // 0xF0, 0x00, command 0x08, then product id 0xBE5F as four nibbles, and version 2.0.15 as
        // two nibbles per part: 0,2 / 0,0 / 0,F.
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 13),
                  (Bytes{0xF0, 0x00, 0x08, 0xB, 0xE, 0x5, 0xF, 0x0, 0x2, 0x0, 0x0, 0x0, 0xF}))
            << packetSize;
        EXPECT_EQ(reply.back(), 0xF7);
        // No reply delay was set, so the reply carries a delay of 0.
        EXPECT_EQ(replies[0].second, 0u);
        // The stray bytes and the cut-off start leave no record.
        ASSERT_EQ(device.Messages().size(), 1u) << packetSize;
        EXPECT_EQ(device.Messages()[0].raw, version);
    }
}

// --- the fault knobs, shown on the version query ---

enum class Outcome { Right, Wrong, None };

struct FaultCase {
    const char* name;
    CommandFaults faults;
    std::array<Outcome, 3> outcomes;  // of three queries in a row
};

// Occurrence lists count from 1 over the command's requests. The default corruption changes the id
// but leaves a readable reply, so it reads as Wrong. A byte pushed above 0x0F, or a default
// truncation, leaves nothing readable. Keeping 13 bytes keeps the start, command, id and version,
// and ReadBootVersion accepts that.
const FaultCase kFaultCases[] = {
    {"SilentForTheFirstTwo", {.silentFirst = 2}, {Outcome::None, Outcome::None, Outcome::Right}},
    {"DropTheFirstAndThirdReply",
     {.dropReply = {1, 3}},
     {Outcome::None, Outcome::Right, Outcome::None}},
    {"CorruptTheSecondReply",
     {.corruptReply = {2}},  // a bit of the first id nibble
     {Outcome::Right, Outcome::Wrong, Outcome::Right}},
    {"CorruptIntoAByteAboveANibble",
     {.corruptReply = {1}, .corruptPosition = 12, .corruptMask = 0x40},
     {Outcome::None, Outcome::Right, Outcome::Right}},
    {"TruncateTheFirstReply",
     {.truncateReply = {1}},
     {Outcome::None, Outcome::Right, Outcome::Right}},
    {"TruncateOnlyTheCrc",
     {.truncateReply = {1, 2, 3}, .truncateKeep = 13},
     {Outcome::Right, Outcome::Right, Outcome::Right}},
    {"SilentAfterTheSecond", {.silentAfter = 2}, {Outcome::Right, Outcome::Right, Outcome::None}},
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class FaultKnobTest : public StandardDeviceTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultKnobTest, ChangesWhatTheQueriesGet)
{
    const FaultCase& c = GetParam();
    // Only version requests get these faults.
    device->SetFaults(BootloaderCommand::Version, c.faults);

    for (size_t i = 0; i < c.outcomes.size(); ++i) {
        SendBootMessage(*connection, BootloaderCommand::Version, 0, nullptr, 0);
        uint8_t major = 0, minor = 0, patch = 0;
        uint16_t pid = 0;
        Outcome outcome = Outcome::None;
        if (ReadBootVersion(*connection, 2000, &major, &minor, &patch, &pid)) {
            // A reply that reads but carries other values is Wrong; one that fails to read within
            // 2000 ms stays None.
            const bool right = pid == kProductId && major == kVersion.major &&
                               minor == kVersion.minor && patch == kVersion.patch;
            outcome = right ? Outcome::Right : Outcome::Wrong;
        }
        EXPECT_EQ(outcome, c.outcomes[i]) << "query " << i + 1;
    }
    EXPECT_EQ(device->RequestCount(BootloaderCommand::Version), 3u);  // lost ones count
}

INSTANTIATE_TEST_SUITE_P(Knobs, FaultKnobTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(StandardDeviceTest, SilentAfterACommandIgnoresEverythingUntilCleared)
{
    // The first EnterBootloader is answered, then the device goes silent for every command.
    device->SetFaults(BootloaderCommand::EnterBootloader, {.silentAfter = 1});
    const Bytes block = RandomBlock(5);

    EXPECT_TRUE(Answers(BootloaderCommand::EnterBootloader));
    EXPECT_FALSE(WriteBlock(0, block));
    EXPECT_FALSE(Answers(BootloaderCommand::EnterBootloader));
    EXPECT_TRUE(device->Silenced());
    EXPECT_THAT(device->Flash(), Each(0xFF));  // ignored, not merely unanswered

    // Cleared, requests are counted afresh: this Write is the first.
    EXPECT_EQ(device->RequestCount(BootloaderCommand::Write), 1u);
    // ClearFaults also ends the silence: the read-back below is answered.
    device->ClearFaults();
    EXPECT_EQ(device->RequestCount(BootloaderCommand::Write), 0u);
    device->SetFaults(BootloaderCommand::Write, {.dropReply = {1}});
    // WriteBlock fails only because its acknowledgement is dropped.
    EXPECT_FALSE(WriteBlock(0, block));
    EXPECT_TRUE(ReadBackMatches(0, block));  // carried out all the same
}

TEST_F(StandardDeviceTest, RepliesLeaveAfterTheirDelayAndALateOneIsDroppedAfterItsWait)
{
    // Every reply is held 300 ms, and version replies 2500 ms.
    device->SetReplyDelay(300);
    device->SetFaults(BootloaderCommand::Version, {.delayMs = 2500});

    uint32_t start = GetTickMs();
    EXPECT_TRUE(Answers(BootloaderCommand::EnterBootloader));
    EXPECT_EQ(GetTickMs() - start, 300u);

    start = GetTickMs();
    // Answers gives up at 2000 ms, before the reply leaves at 2500.
    EXPECT_FALSE(Answers(BootloaderCommand::Version));
    // The version reply comes 2500 ms after its request: too late to count.
    EXPECT_FALSE(connection->WaitSysexComplete(2000));
    // The late reply arrives during this second wait but is dropped and counted, not taken as an
    // answer.
    EXPECT_EQ(connection->DroppedMessages(), 1u);
}

TEST_F(StandardDeviceTest, ReplyHookMayDropChangeOrAddReplies)
{
    std::vector<std::pair<uint8_t, uint32_t>> calls;  // inline delivery: this thread only
    // The hook sees each command byte with its 1-based occurrence and may edit the list of replies
    // before they are sent.
    device->SetReplyHook([&](uint8_t command, uint32_t occurrence,
                             std::vector<sim::Emission>& replies) {
        calls.emplace_back(command, occurrence);
        // The first version request loses its reply.
        if (command == 0x08 && occurrence == 1) {
            replies.clear();
        } else if (command == 0x08) {
            // Stray bytes ahead of the reply, and a duplicate of it later.
            replies.push_back(replies.front());
            replies.back().delayMs = 10;
            replies.insert(replies.begin(), sim::Emission{{0x42, 0x43}, 0});
        } else if (command == 0x07) {
            replies.push_back({{0xF0, 0x00, 0x07, 0xF7}, 0});  // a reset that answers
        }
    });
    uint8_t major = 0, minor = 0, patch = 0;
    uint16_t pid = 0;

    SendBootMessage(*connection, BootloaderCommand::Version, 0, nullptr, 0);
    EXPECT_FALSE(ReadBootVersion(*connection, 2000, &major, &minor, &patch, &pid));
    SendBootMessage(*connection, BootloaderCommand::Version, 0, nullptr, 0);
    // The reader gets past the stray bytes ahead of the reply.
    EXPECT_TRUE(ReadBootVersion(*connection, 2000, &major, &minor, &patch, &pid));
    EXPECT_EQ(pid, kProductId);
    // Reset, unanswered in ResetIsCountedAndNotAnswered, now gets the reply the hook added.
    EXPECT_TRUE(Answers(BootloaderCommand::Reset));

    // The hook runs once per request, in order, Reset included.
    EXPECT_THAT(calls, ElementsAre(Pair(0x08, 1u), Pair(0x08, 2u), Pair(0x07, 1u)));
}

// The device on the backend's own MIDI thread while this thread reads its
// state. Run under ThreadSanitizer in CI.
TEST(StandardDeviceThreads, ServesTheTransportFromTheMidiThread)
{
    // The connection waits by this clock, so kPatienceMs below is wall time.
    RealClock clock;
    VirtualMidi midi(VirtualMidi::Delivery::Thread);
    auto device = std::make_shared<StandardDevice>(kProductId, kVersion);
    const auto server = sim::DeviceServer::Publish(midi, "Velk Sim", device);
    ASSERT_NE(server, nullptr);
    const std::unique_ptr<MidiClient> client = MidiClient::Open(midi);
    ASSERT_NE(client, nullptr);
    const auto ends = test::EndpointsNamed(midi, "Velk Sim");
    const std::unique_ptr<MidiConnection> connection = MidiConnection::Open(
        midi, client->handle(), clock, test::DeviceAt(midi, ends.destination, ends.source));
    ASSERT_NE(connection, nullptr);

    std::atomic<bool> done{false};
    std::thread reader([&] {
        // Reads race the MIDI thread's writes, but leave it room to run:
        // a reader that never lets go of the device starves it on a loaded
        // machine.
        while (!done.load()) {
            (void)device->Messages();
            (void)device->Flash();
            (void)device->RequestCount(BootloaderCommand::Write);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Real time: far beyond any reply, so that a loaded machine does not
    // turn a late reply into a missing one.
    constexpr uint32_t kPatienceMs = 30000;
    int matched = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        const Bytes block = RandomBlock(100 + i);
        SendBootMessageChunked(*connection, BootloaderCommand::Write, i * 256, block.data(),
                               block.size(), true);
        // Each block is acknowledged and then read back before the next is sent.
        EXPECT_TRUE(connection->WaitSysexComplete(kPatienceMs));
        SendBootMessageChunked(*connection, BootloaderCommand::ReadBack, i * 256, nullptr, 0,
                               true);
        if (CheckBootReadBack(*connection, kPatienceMs, block.data(), block.size()))
            ++matched;
    }
    // Set only after the last read-back, so the reader spans all 16 round trips.
    done = true;
    reader.join();

    EXPECT_EQ(matched, 16);
    // Each write was counted once: none was sent twice.
    EXPECT_EQ(device->RequestCount(BootloaderCommand::Write), 16u);
}

}  // namespace
}  // namespace velk
