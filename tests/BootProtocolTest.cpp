/*
 * Tests the boot protocol routines. The fast CRC routines are checked against bit-at-a-time
 * reference functions and known values. Built messages are checked against fixed byte vectors and
 * capacity limits. Sending goes through a virtual MIDI connection, either in packets or as one
 * request. Replies are decoded from bytes fed straight into unbound connections, and the keystream
 * is checked against worked bytes. The device and connection in the send tests persist across
 * cases, so those tests measure each case's traffic against counts taken before it. The decoding
 * tests give each case a fresh connection, so bytes from an earlier case cannot affect it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Midi.h"
#include "Common/Update/StandardDialect.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using test::Bytes;
using test::ScriptedDevice;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// --- the register arithmetic one bit at a time: the reference ---

uint32_t ReferenceStep(uint32_t crc, uint32_t bit)
{
    // The register is never masked to 16 bits, so the bits shifted past bit 15 stay above it and
    // the fast routines must reproduce them as well.
    const bool carry = (crc & 0x8000u) != 0;
    crc = (crc << 1) | bit;
    return carry ? crc ^ 0x1021u : crc;
}

uint32_t ReferenceFeed(uint32_t crc, uint8_t byte)
{
    for (int bit = 7; bit >= 0; --bit)
        crc = ReferenceStep(crc, static_cast<uint32_t>((byte >> bit) & 1));
    return crc;
}

// Shifts in 16 zero bits after the data, which is how a finished value is formed.
uint32_t ReferenceFinish(uint32_t crc)
{
    for (int i = 0; i < 16; ++i)
        crc = ReferenceStep(crc, 0);
    return crc;
}

uint32_t ReferenceCrc16(const Bytes& data)
{
    uint32_t crc = 0;
    for (const uint8_t byte : data)
        crc = ReferenceFeed(crc, byte);
    return ReferenceFinish(crc);
}

// Within each whole group of 4 bytes, the last byte is fed first. A tail shorter than 4 is
// ignored.
uint32_t ReferenceAddWords(uint32_t crc, const Bytes& data)
{
    for (size_t group = 0; group + 4 <= data.size(); group += 4)
        for (size_t i = 4; i-- > 0;)
            crc = ReferenceFeed(crc, data[group + i]);
    return crc;
}

// Allocates the full capacity and then shrinks the message to the length returned, so a message
// that does not fit comes back empty.
Bytes Build(BootloaderCommand command, uint32_t address, const Bytes& data = {})
{
    Bytes message(kBootMessageCapacity);
    message.resize(BuildBootMessage(command, address, data.data(), data.size(), message.data(),
                                    message.size()));
    return message;
}

Bytes Ascending(size_t count, uint8_t first = 0)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// --- CRC ---

TEST(Crc16Test, KnownRegisters)
{
    const std::string digits = "123456789";
    // body is the Erase vector's bytes from after F0 up to its CRC. The low 16 bits of the
    // expected value, 0x77CC, are the nibbles 07 07 0C 0C that end that vector.
    const Bytes body = {0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint32_t check = Crc16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size());
    EXPECT_EQ(check & 0xFFFF, 0x31C3u);  // CRC-16/XMODEM check value
    EXPECT_EQ(check, 0xB5A331C3u);       // with the history of bit 15 above it
    EXPECT_EQ(Crc16(body.data(), body.size()), 0x7E4C77CCu);
    EXPECT_EQ(Crc16(nullptr, 0), 0u);
}

TEST(Crc16Test, FastRoutinesMatchTheBitwiseRegisterOnRandomData)
{
    // A fixed seed makes the random data the same on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (int round = 0; round < 300; ++round) {
        Bytes data(random() % 700);
        for (uint8_t& byte : data)
            byte = static_cast<uint8_t>(random());
        // A random start register exercises AddWords and Finish from any state, not only from
        // zero.
        const uint32_t start = static_cast<uint32_t>(random());

        EXPECT_EQ(Crc16(data.data(), data.size()), ReferenceCrc16(data)) << data.size();
        // Lengths that are not a multiple of 4 leave their tail out.
        EXPECT_EQ(Crc16AddWords(start, data.data(), data.size()), ReferenceAddWords(start, data))
            << data.size();
        EXPECT_EQ(Crc16Finish(start), ReferenceFinish(start));
    }
}

TEST(Crc16Test, AddWordsFeedsEachGroupFromItsLastByte)
{
    // The first two groups are fed reversed, and the lone ninth byte is dropped, so finishing them
    // equals plain Crc16 of the eight reversed bytes. Lengths 0 and 3 hold no whole group and
    // return the start unchanged.
    const Bytes words = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    const Bytes reversed = {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05};
    EXPECT_EQ(Crc16Finish(Crc16AddWords(0, words.data(), words.size())),
              Crc16(reversed.data(), reversed.size()));
    EXPECT_EQ(Crc16AddWords(0xDEADBEEF, words.data(), 0), 0xDEADBEEFu);
    EXPECT_EQ(Crc16AddWords(0xDEADBEEF, words.data(), 3), 0xDEADBEEFu);
}

TEST(Crc16Test, WholeImageChecksumsHaveTheirKnownValues)
{
    // As the upload forms it: each written block once, then a block of 0xFF
    // for every 128 addresses left, then 16 zero bits.
    const Bytes erased(256, 0xFF);
    // Each known entry names an image, gives the blocks written from it, and gives the finished
    // value the upload should produce.
    for (const test::KnownImageChecksum& known : test::kKnownImageChecksums) {
        const Bytes written = test::WrittenBlocks(known);
        uint32_t crc = Crc16AddWords(0, written.data(), written.size());
        for (size_t address = written.size(); address <= 0x1DFFE; address += 128)
            crc = Crc16AddWords(crc, erased.data(), erased.size());
        EXPECT_EQ(Crc16Finish(crc), known.checksum) << known.name;
    }
}

// --- building ---

struct VectorCase {
    const char* name;
    BootloaderCommand command;
    uint32_t address;
    Bytes message;
};

// Each vector is a complete 16-byte message: F0, ten header bytes, four CRC nibbles and F7.
const VectorCase kVectors[] = {
    {"Erase", BootloaderCommand::Erase, 0,
     {0xF0, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x07, 0x0C, 0x0C, 0xF7}},
    {"EnterBootloader", BootloaderCommand::EnterBootloader, 0,
     {0xF0, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x0A, 0x08, 0x08, 0xF7}},
    {"Reset", BootloaderCommand::Reset, 0,
     {0xF0, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B, 0x01, 0x0A, 0x0B, 0xF7}},
    {"Version", BootloaderCommand::Version, 0,
     {0xF0, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x09, 0x0F, 0x0F, 0xF7}},
    {"ReadBackOfTheLastBlock", BootloaderCommand::ReadBack, 0x1DF00,
     {0xF0, 0x00, 0x03, 0, 0, 0, 0x01, 0x0D, 0x0F, 0, 0, 0x09, 0x02, 0x0A, 0x02, 0xF7}},
    {"ChecksumCarriesAll32AddressBits", BootloaderCommand::Checksum, 0xB5A331C3,
     {0xF0, 0x00, 0x04, 0x0B, 0x05, 0x0A, 0x03, 0x03, 0x01, 0x0C, 0x03, 0x08, 0x02, 0x0D, 0x05,
      0xF7}},
};

TEST(BootMessageTest, CommandsWithoutDataGiveTheirKnownBytes)
{
    for (const VectorCase& c : kVectors)
        EXPECT_EQ(Build(c.command, c.address), c.message) << c.name;
}

TEST(BootMessageTest, WriteCarriesEachDataByteAsHighThenLowNibble)
{
    const Bytes block = Ascending(256, 0x80);  // every byte value once
    const Bytes message = Build(BootloaderCommand::Write, 0x1DF00, block);

    // 528 = 11 header bytes + 256 × 2 nibbles + 4 CRC nibbles + F7. The header equals that of the
    // ReadBack vector at the same address, apart from the command byte.
    ASSERT_THAT(message, SizeIs(528));
    EXPECT_EQ(Bytes(message.begin(), message.begin() + 11),
              (Bytes{0xF0, 0x00, 0x01, 0, 0, 0, 0x01, 0x0D, 0x0F, 0, 0}));
    for (size_t i = 0; i < block.size(); ++i) {
        EXPECT_EQ(message[11 + 2 * i], block[i] >> 4) << i;
        EXPECT_EQ(message[12 + 2 * i], block[i] & 0x0F) << i;
    }
    // The CRC covers everything after F0 up to the CRC itself. The tail holds its low 16 bits as
    // four nibbles, high first, followed by F7.
    const uint32_t crc = ReferenceCrc16(Bytes(message.begin() + 1, message.begin() + 523));
    Bytes tail;
    for (const int shift : {12, 8, 4, 0})
        tail.push_back(static_cast<uint8_t>((crc >> shift) & 0xF));
    tail.push_back(0xF7);
    EXPECT_EQ(Bytes(message.begin() + 523, message.end()), tail);
}

TEST(BootMessageTest, MessageThatDoesNotFitIsNotBuilt)
{
    struct Case {
        size_t length, capacity, built;
    };
    const Bytes data(600, 0x5A);
    // A message needs 16 bytes plus two per data byte. So 508 bytes need exactly 1032 and fit, 509
    // need 1034 and do not, and 1 byte needs 18. SIZE_MAX must give 0 instead of wrapping around
    // to a small size.
    for (const Case c : {Case{508, 1032, 1032}, Case{509, 1032, 0}, Case{0, 16, 16},
                         Case{0, 15, 0}, Case{1, 17, 0}, Case{1, 18, 18},
                         Case{SIZE_MAX, 1032, 0}}) {
        // Eight marker bytes past the capacity catch any write beyond it.
        Bytes out(c.capacity + 8, 0xEE);
        EXPECT_EQ(BuildBootMessage(BootloaderCommand::Write, 0, data.data(), c.length, out.data(),
                                   c.capacity),
                  c.built)
            << c.length << " in " << c.capacity;
        // Nothing is written beyond the capacity.
        EXPECT_THAT(Bytes(out.begin() + static_cast<std::ptrdiff_t>(c.capacity), out.end()),
                    Each(0xEE));
    }
}

// --- sending through the transport ---

class BootSendTest : public test::VirtualMidiTest {
protected:
    void SetUp() override
    {
        VirtualMidiTest::SetUp();
        // A fatal failure while connecting makes gtest skip the test body.
        connection = &Connect(midi.AttachDevice("ModelX", device));
        ASSERT_FALSE(HasFailure());
    }

    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    MidiConnection* connection = nullptr;
};

TEST_F(BootSendTest, EachPathDeliversTheBuiltMessage)
{
    struct Case {
        const char* name;
        BootloaderCommand command;
        size_t length;
        std::optional<bool> chunked;  // nullopt: SendBootMessage
        std::vector<size_t> packets;
        int sysexRequests;
    };
    // A 256-byte Write is 528 bytes on the wire: chunked, it goes as 250 + 250 + 28. The expected
    // request counts show that only the unchunked paths add to sysexSends, one request each.
    const Case cases[] = {
        {"WriteInPackets", BootloaderCommand::Write, 256, true, {250, 250, 28}, 0},
        {"ReadBackInOnePacket", BootloaderCommand::ReadBack, 0, true, {16}, 0},
        {"ChunkedFalseIsOneRequest", BootloaderCommand::Write, 256, false, {528}, 1},
        {"SendBootMessageIsOneRequest", BootloaderCommand::Checksum, 0, std::nullopt, {16}, 1},
    };
    const Bytes block = Ascending(256);
    for (const Case& c : cases) {
        // The device and counters carry over between cases, so each case compares against values
        // taken before it.
        const size_t before = device->packets().size();
        const int requestsBefore = midi.counters().sysexSends;

        if (c.chunked)
            SendBootMessageChunked(*connection, c.command, 0x100, block.data(), c.length,
                                   *c.chunked);
        else
            SendBootMessage(*connection, c.command, 0x100, block.data(), c.length);

        const auto packets = device->packets();
        std::vector<size_t> sizes;
        Bytes joined;
        for (size_t i = before; i < packets.size(); ++i) {
            sizes.push_back(packets[i].size());
            joined.insert(joined.end(), packets[i].begin(), packets[i].end());
        }
        EXPECT_EQ(sizes, c.packets) << c.name;
        const Bytes data(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(c.length));
        EXPECT_EQ(joined, Build(c.command, 0x100, data)) << c.name;
        EXPECT_EQ(midi.counters().sysexSends - requestsBefore, c.sysexRequests) << c.name;
    }
    // None of the valid sends may log anything.
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(BootSendTest, MessageThatDoesNotFitIsLoggedAndNotSent)
{
    // Each of the three calls must log one error and send nothing. The pattern requires the data
    // length and the "\t(file:line)" suffix that LogError adds.
    const Bytes data(509, 0x11);
    SendBootMessage(*connection, BootloaderCommand::Write, 0, data.data(), data.size());
    SendBootMessageChunked(*connection, BootloaderCommand::Write, 0, data.data(), data.size(),
                           true);
    SendBootMessageChunked(*connection, BootloaderCommand::Write, 0, data.data(), data.size(),
                           false);

    EXPECT_THAT(device->packets(), IsEmpty());
    const auto lines = log.lines();
    ASSERT_THAT(lines, SizeIs(3));
    for (const std::string& line : lines)
        EXPECT_THAT(line,
                    MatchesRegex("ERROR: .*509 data bytes.*\t\\(Common/Update/Updater:[0-9]+\\)"));
}

// --- decoding replies ---

class BootDecodeTest : public test::VirtualMidiTest {
protected:
    // The bytes reach the receive buffer as the MIDI thread would put them.
    void Arrive(const Bytes& bytes)
    {
        for (const uint8_t byte : bytes)
            connection->ProcessMidiByte(byte);
    }

    // Bound to no device: it receives only what Arrive feeds it.
    std::unique_ptr<MidiConnection> connection = MidiConnection::Unbound(clock);
};

// F0 00 03, the data as nibble pairs, a CRC (never examined), F7.
Bytes ReadBackReply(const Bytes& data)
{
    // The CRC bytes are arbitrary, since the decoder does not check them; F7 ends the message.
    Bytes reply = {0xF0, 0x00, 0x03};
    for (const uint8_t byte : data) {
        reply.push_back(byte >> 4);
        reply.push_back(byte & 0x0F);
    }
    reply.insert(reply.end(), {0x01, 0x02, 0x03, 0x04, 0xF7});
    return reply;
}

Bytes WithLastByteFlipped(Bytes bytes)
{
    bytes.back() ^= 0x01;
    return bytes;
}

struct ReadBackCase {
    const char* name;
    Bytes reply;
    Bytes expected;
    bool matches;
};

// The expected bytes are compared against pairs decoded from after F0 00 03. A reply that ends, or
// breaks the nibble range, before the expected length is covered is a mismatch, while extra pairs
// beyond that length are ignored.
const ReadBackCase kReadBackCases[] = {
    {"PairIsHighNibbleThenLow", {0xF0, 0x00, 0x03, 0x0A, 0x05, 0xF7}, {0xA5}, true},
    {"SwappedPairDiffers", {0xF0, 0x00, 0x03, 0x05, 0x0A, 0xF7}, {0xA5}, false},
    {"WholeBlockMatches", ReadBackReply(Ascending(256)), Ascending(256), true},
    {"LastByteDiffers", ReadBackReply(Ascending(256)), WithLastByteFlipped(Ascending(256)),
     false},
    {"OnlyTheFirstLengthBytesCount", ReadBackReply(Ascending(256)), Ascending(255), true},
    {"EndBeforeTheLastPairIsAMismatch", {0xF0, 0x00, 0x03, 0x0A, 0x05, 0x0B, 0xF7}, {0xA5, 0xB6},
     false},
    {"BytesAfterTheEndDoNotCount", {0xF0, 0x00, 0x03, 0x0A, 0xF7, 0x05}, {0xA5}, false},
    // Decoded without the check, both would give 0xA5.
    {"HighByteAboveANibbleIsAMismatch", {0xF0, 0x00, 0x03, 0x1A, 0x05, 0xF7}, {0xA5}, false},
    {"LowByteAboveANibbleIsAMismatch", {0xF0, 0x00, 0x03, 0x0A, 0x25, 0xF7}, {0xA5}, false},
    {"LengthZeroMatchesAnyReply", {0xF0, 0xF7}, {}, true},
};

TEST_F(BootDecodeTest, ReadBackComparesTheDecodedPairs)
{
    for (const ReadBackCase& c : kReadBackCases) {
        // Replaces the connection, so no bytes from an earlier case linger in its receive state.
        connection = MidiConnection::Unbound(clock);  // a receive state of its own
        Arrive(c.reply);
        EXPECT_EQ(CheckBootReadBack(*connection, 2000, c.expected.data(), c.expected.size()),
                  c.matches)
            << c.name;
    }
}

struct VersionCase {
    const char* name;
    Bytes reply;
    bool valid;
    uint16_t pid;
    uint8_t major, minor, patch;
};

// After the first three bytes, four nibbles give the id, then two each give major, minor and
// patch, e.g. F E D C gives 0xFEDC and F 0 gives 240.
const VersionCase kVersionCases[] = {
    {"PositionsOneAndTwoAreNotExamined",
     {0xF0, 0x7E, 0x7F, 0, 0, 1, 2, 0, 1, 0, 2, 0, 3, 0xF7}, true, 0x0012, 1, 2, 3},
    {"EveryNibbleCounts",
     {0xF0, 0x00, 0x08, 0xF, 0xE, 0xD, 0xC, 0x0, 0xF, 0xF, 0x0, 0xF, 0xF, 0xF7}, true, 0xFEDC, 15,
     240, 255},
    {"BytesAfterThePatchAreNotExamined",
     {0xF0, 0x00, 0x08, 0, 0, 1, 2, 0, 1, 0, 2, 0, 3, 0x7F, 0x7F, 0xF7}, true, 0x0012, 1, 2, 3},
    {"EndBeforeThePatchIsInvalid", {0xF0, 0x00, 0x08, 0, 0, 1, 2, 0, 1, 0, 2, 0, 0xF7}, false,
     0, 0, 0, 0},
    {"EmptyReplyIsInvalid", {0xF0, 0xF7}, false, 0, 0, 0, 0},
    // Decoded without the check, 0x10 0x03 would give patch 3.
    {"ByteAboveANibbleIsInvalid", {0xF0, 0x00, 0x08, 0, 0, 1, 2, 0, 1, 0, 2, 0x10, 3, 0xF7},
     false, 0, 0, 0, 0},
    {"ByteAboveANibbleInTheIdIsInvalid", {0xF0, 0x00, 0x08, 0x40, 0, 1, 2, 0, 1, 0, 2, 0, 3, 0xF7},
     false, 0, 0, 0, 0},
};

TEST_F(BootDecodeTest, VersionReplyGivesIdAndVersionOrLeavesTheOutputs)
{
    for (const VersionCase& c : kVersionCases) {
        connection = MidiConnection::Unbound(clock);  // a receive state of its own
        Arrive(c.reply);
        // The outputs start at marker values, so the test can see that a failed read leaves them
        // untouched.
        uint8_t major = 0xAA, minor = 0xBB, patch = 0xCC;
        uint16_t pid = 0xDDDD;

        EXPECT_EQ(ReadBootVersion(*connection, 2000, &major, &minor, &patch, &pid), c.valid)
            << c.name;

        if (c.valid) {
            EXPECT_EQ(pid, c.pid) << c.name;
            EXPECT_EQ(major, c.major) << c.name;
            EXPECT_EQ(minor, c.minor) << c.name;
            EXPECT_EQ(patch, c.patch) << c.name;
        } else {
            EXPECT_EQ(pid, 0xDDDD) << c.name;
            EXPECT_EQ(major, 0xAA) << c.name;
            EXPECT_EQ(minor, 0xBB) << c.name;
            EXPECT_EQ(patch, 0xCC) << c.name;
        }
    }
}

// The older, longer reply still lies in the buffers behind the short one;
// its bytes must not stand in for the ones the short reply lacks.
TEST_F(BootDecodeTest, ShortReplyIsInvalidWhateverAnOlderReplyLeftBehindIt)
{
    const Bytes block = Ascending(256, 0x30);
    const Bytes full = ReadBackReply(block);
    Arrive(full);
    ASSERT_TRUE(CheckBootReadBack(*connection, 2000, block.data(), block.size()));
    // Keeps the three leading bytes and 200 pairs, then ends the message, so only 200 of the 256
    // expected bytes arrive.
    Bytes cut(full.begin(), full.begin() + 3 + 2 * 200);
    cut.push_back(0xF7);
    Arrive(cut);
    EXPECT_FALSE(CheckBootReadBack(*connection, 2000, block.data(), block.size()));

    const Bytes version = {0xF0, 0x00, 0x08, 0, 0, 1, 2, 0, 1, 0, 2, 0, 3, 0xF7};
    uint8_t major = 0, minor = 0, patch = 0;
    uint16_t pid = 0;
    Arrive(version);
    ASSERT_TRUE(ReadBootVersion(*connection, 2000, &major, &minor, &patch, &pid));
    // This reply ends after the four id nibbles. The checks then confirm that the values from the
    // earlier full reply survive the failed read.
    Arrive({0xF0, 0x00, 0x08, 0, 0, 4, 5, 0xF7});
    EXPECT_FALSE(ReadBootVersion(*connection, 2000, &major, &minor, &patch, &pid));
    EXPECT_EQ(pid, 0x0012);
    EXPECT_EQ(patch, 3);
}

TEST_F(BootDecodeTest, NoReplyGivesFalseJustAfterTheTimeout)
{
    const Bytes expected = {0xA5};
    uint8_t major = 0xAA, minor = 0xBB, patch = 0xCC;
    uint16_t pid = 0xDDDD;

    uint32_t start = GetTickMs();
    EXPECT_FALSE(CheckBootReadBack(*connection, 2000, expected.data(), expected.size()));
    // Exactly 2001 ms is expected: the wait gives up one millisecond past the 2000 ms timeout, not
    // earlier.
    EXPECT_EQ(GetTickMs() - start, 2001u);

    start = GetTickMs();
    EXPECT_FALSE(ReadBootVersion(*connection, 2000, &major, &minor, &patch, &pid));
    EXPECT_EQ(GetTickMs() - start, 2001u);
    EXPECT_EQ(pid, 0xDDDD);
    EXPECT_EQ(major, 0xAA);
    EXPECT_EQ(minor, 0xBB);
    EXPECT_EQ(patch, 0xCC);
}

// --- keystream ---

TEST(KeystreamTest, BytesAreXoredWithTheShiftRegisterFromTheSeed)
{
    // (state >> 10) & 0xFF of the seed and its successors, worked out by hand
    // from the Galois register: 1F AB F1 78 BC 5E.
    struct Step {
        uint8_t in, out;
    };
    Keystream keystream;
    // Each output is the input XORed with the next keystream byte listed in the comment above,
    // e.g. 0xFF ^ 0xAB gives 0x54 and 0xF1 ^ 0xF1 gives 0.
    for (const Step s : {Step{0x00, 0x1F}, Step{0xFF, 0x54}, Step{0xF1, 0x00}, Step{0x00, 0x78},
                         Step{0x0F, 0xB3}, Step{0xA5, 0xFB}})
        EXPECT_EQ(keystream.Apply(s.in), s.out) << int{s.in};
    // Six bytes have been applied so far; 993 more make 999, so the next one is the 1000th.
    for (int i = 6; i < 999; ++i)
        keystream.Apply(0);
    EXPECT_EQ(keystream.Apply(0), 0xD2);  // the 1000th keystream byte
}

TEST(KeystreamTest, EveryKeystreamStartsFromTheSeed)
{
    Keystream first;
    Bytes bytes(300);
    for (uint8_t& byte : bytes)
        byte = first.Apply(0);
    // A second fresh object yields the same 300 bytes, so the keystream state is not shared
    // between instances.
    Keystream second;
    for (size_t i = 0; i < bytes.size(); ++i)
        EXPECT_EQ(second.Apply(0), bytes[i]) << i;
}

}  // namespace
}  // namespace velk
