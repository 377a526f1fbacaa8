#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Common/Update/Midi.h"
#include "Common/Update/PackedProtocol.h"
#include "Common/Update/QR7Dialect.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using test::Bytes;
using test::ScriptedDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The framed message for `raw`.
Bytes Frame(const Bytes& raw)
{
    Bytes message(kPackedMessageCapacity);
    message.resize(BuildPackedMessage(raw.data(), raw.size(), message.data(), message.size()));
    return message;
}

std::optional<Bytes> Unpack(const Bytes& message, size_t received, size_t capacity = 512)
{
    Bytes out(capacity);
    const std::optional<size_t> count = UnpackMessage(message.data(), received, out.data(),
                                                      capacity);
    if (!count)
        return std::nullopt;
    out.resize(*count);
    return out;
}

// --- framing ---

struct FramingCase {
    const char* name;
    Bytes raw;
    Bytes message;
};

const FramingCase kFramingCases[] = {
    {"NoRawBytes", {}, {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x00, 0x1D, 0xF7}},
    {"OneByteCommand", {0x01},
     {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x02, 0x00, 0x01, 0x1E, 0xF7}},
    {"ReadBack", {0x05, 0x40},
     {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x03, 0x00, 0x05, 0x40, 0x5B, 0xF7}},
    {"SetAddress", {0x02, 0x00, 0x01, 0x02, 0x40},
     {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x06, 0x00, 0x02, 0x00, 0x01, 0x02, 0x40, 0x5A,
      0xF7}},
    {"TopBitOfAGroupsFirstByteIsBit6", {0x81},
     {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x02, 0x40, 0x01, 0x5E, 0xF7}},
    {"SevenBytesMakeOneWholeGroup", {0x81, 0x02, 0x83, 0x04, 0x85, 0x06, 0x87},
     {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x08, 0x55, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
      0x07, 0x40, 0xF7}},
    {"EighthByteStartsASecondGroup", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88},
     {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x0A, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
      0x07, 0x40, 0x08, 0x5F, 0xF7}},
};

class PackedFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(PackedFramingTest, FramesAndUnpacksBack)
{
    const FramingCase& c = GetParam();
    EXPECT_EQ(Frame(c.raw), c.message);
    EXPECT_EQ(Unpack(c.message, c.message.size()), c.raw);
}

INSTANTIATE_TEST_SUITE_P(Vectors, PackedFramingTest, ::testing::ValuesIn(kFramingCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(PackedFraming, MessageSizeFollowsTheRawLengthUpTo111Bytes)
{
    struct SizeCase {
        size_t raw, capacity, message;
    };
    for (const SizeCase c : {SizeCase{66, 1024, 86},    // a Write: 0x04, 0x40, 64 data bytes
                             SizeCase{111, 1024, 137},  // count byte 0x7F
                             SizeCase{111, 137, 137},
                             SizeCase{111, 136, 0},     // does not fit the buffer
                             SizeCase{112, 1024, 0}}) { // count would pass 0x7F
        const Bytes raw(c.raw, 0xA5);
        Bytes out(c.capacity, 0xEE);
        EXPECT_EQ(BuildPackedMessage(raw.data(), raw.size(), out.data(), out.size()), c.message)
            << c.raw << " raw bytes into " << c.capacity;
    }
}

TEST(PackedFraming, RandomRawDataOfEveryLengthSurvivesTheRoundTrip)
{
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t length = 0; length <= kMaxPackedRawBytes; ++length) {
        Bytes raw(length);
        for (uint8_t& b : raw)
            b = static_cast<uint8_t>(byte(rng));

        const Bytes message = Frame(raw);

        ASSERT_GE(message.size(), 10u) << length;
        // Between the F0 and the F7 only data bytes, and the checksum byte
        // makes the XOR of offsets 1 .. 8+N zero.
        uint8_t sum = 0;
        for (size_t i = 1; i + 1 < message.size(); ++i) {
            EXPECT_LT(message[i], 0x80) << length << " at " << i;
            sum ^= message[i];
        }
        EXPECT_EQ(sum, 0) << length;
        EXPECT_EQ(message.back(), 0xF7);
        EXPECT_EQ(Unpack(message, message.size(), length), raw) << length;
    }
}

// --- unpacking ---

// The ReadBack frame 05 40: F0 00 00 1A 02 07 02 03 00 05 40 5B F7.
Bytes ReadBackFrame()
{
    return Frame({0x05, 0x40});
}

// A reply with count 0xFF and all its 255 packed bytes: 223 raw bytes 0xFF.
Bytes HighCountFrame()
{
    Bytes message = {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0xFF};
    message.insert(message.end(), 255, 0x7F);
    message.push_back(0x00);
    message.push_back(0xF7);
    return message;
}

struct UnpackCase {
    const char* name;
    Bytes message;            // the buffer, possibly holding more than arrived
    size_t received;
    size_t capacity;
    std::optional<Bytes> raw;  // nothing: not a valid reply
};

const UnpackCase kUnpackCases[] = {
    {"WholeMessage", ReadBackFrame(), 13, 2, Bytes{0x05, 0x40}},
    {"WrongChecksumIsNotVerified",
     {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x03, 0x00, 0x05, 0x40, 0x00, 0xF7}, 13, 2,
     Bytes{0x05, 0x40}},
    {"EndRightBehindThePackedBytes",
     {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x03, 0x00, 0x05, 0x40, 0xF7}, 12, 2,
     Bytes{0x05, 0x40}},
    {"HeaderIsNotExamined", {0xF0, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x02, 0x00, 0x03, 0xF7}, 11,
     8, Bytes{0x03}},
    // A status byte among the packed bytes: the message ended early.
    {"StatusByteAmongThePackedBytes",
     {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x02, 0x00, 0x85, 0xF7}, 11, 8, std::nullopt},
    {"EndAmongThePackedBytesWithStrayBytesBehind",
     {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x04, 0x00, 0x05, 0xF7, 0x01, 0x02, 0x03}, 14, 8,
     std::nullopt},
    // The bytes behind `received` (5B F7) are left over and do not count.
    {"LastPackedByteIsTheLastReceived", ReadBackFrame(), 11, 8, std::nullopt},
    {"CountAndEndOnly", {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x00, 0xF7}, 9, 8, Bytes{}},
    {"NothingBehindTheCount", {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x00}, 8, 8,
     std::nullopt},
    // Two bytes in all: the count byte is not read (ASan would catch it).
    {"EndBeforeTheCount", {0xF0, 0xF7}, 2, 8, std::nullopt},
    {"OutputOneOverTheCapacity", ReadBackFrame(), 13, 1, std::nullopt},
    // A count is a data byte: above 0x7F it is no count at all.
    {"CountAbove0x7F", HighCountFrame(), 265, 223, std::nullopt},
};

class PackedUnpackTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(PackedUnpackTest, AcceptsOnlyRepliesWhosePackedBytesAllArrived)
{
    const UnpackCase& c = GetParam();
    // The output buffer is exactly `capacity` long: ASan catches a write past it.
    EXPECT_EQ(Unpack(c.message, c.received, c.capacity), c.raw);
}

INSTANTIATE_TEST_SUITE_P(Replies, PackedUnpackTest, ::testing::ValuesIn(kUnpackCases),
                         [](const auto& test) { return std::string(test.param.name); });

// --- through the transport ---

// The device answers every request with `reply`, through the virtual backend.
class PackedExchangeTest : public test::VirtualMidiTest {
protected:
    void SetUp() override
    {
        VirtualMidiTest::SetUp();
        device->reply = [this](std::span<const uint8_t>) { return reply; };
        connection = &Connect(midi.AttachDevice("QR7", device));
        ASSERT_FALSE(HasFailure());
    }

    // Sends `request` and leaves the device's `answer` in the receive buffer.
    void Exchange(const Bytes& request, Bytes answer)
    {
        reply = std::move(answer);
        // Sent without naming the reply it expects: the canned answer is
        // judged by the check alone, not filtered by the connection.
        uint8_t message[kPackedMessageCapacity];
        const size_t size = BuildPackedMessage(request.data(), request.size(), message, sizeof message);
        connection->SendSysex(message, static_cast<uint32_t>(size));
    }

    static Bytes WriteRaw(const Bytes& data)
    {
        Bytes raw = {static_cast<uint8_t>(QR7Command::Write), 0x40};
        raw.insert(raw.end(), data.begin(), data.end());
        return raw;
    }
    static Bytes ReadBackRaw(const Bytes& data, uint8_t count = 0x40)
    {
        Bytes raw = {static_cast<uint8_t>(QR7Command::ReadBack), count};
        raw.insert(raw.end(), data.begin(), data.end());
        return raw;
    }
    static Bytes BlockData()
    {
        Bytes data(64);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 37 + 0x80);
        return data;
    }

    std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
    MidiConnection* connection = nullptr;
    Bytes reply;
};

TEST_F(PackedExchangeTest, SendHandsTheFramedMessageToTheDevice)
{
    const Bytes write = WriteRaw(BlockData());
    Exchange({0x01}, {});
    Exchange(write, {});

    const auto packets = device->packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0],
              (Bytes{0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x02, 0x00, 0x01, 0x1E, 0xF7}));
    EXPECT_EQ(packets[1].size(), 86u);
    EXPECT_EQ(Unpack(packets[1], packets[1].size()), write);
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(PackedExchangeTest, SendRefusesARawLengthThatCannotBeFramed)
{
    const Bytes raw(200, 0x01);
    for (int32_t length : {112, 200, -1})
        SendPackedMessage(*connection, raw.data(), length);

    EXPECT_THAT(device->packets(), IsEmpty());
    EXPECT_THAT(log.lines(),
                ElementsAre(MatchesRegex("ERROR: SendPackedMessage: 112 raw bytes .*\t"
                                         "\\(Common/Update/Updater:[0-9]+\\)"),
                            MatchesRegex("ERROR: SendPackedMessage: 200 raw bytes .*"),
                            MatchesRegex("ERROR: SendPackedMessage: -1 raw bytes .*")));
}

TEST_F(PackedExchangeTest, AckLooksOnlyAtTheFirstUnpackedByte)
{
    struct AckCase {
        const char* name;
        Bytes answer;
        uint8_t code;
        bool acknowledged;
    };
    const AckCase cases[] = {
        {"Code", Frame({0x03}), 0x03, true},
        {"CodeThenAnything", Frame({0x04, 0x7F, 0x80, 0x00}), 0x04, true},
        {"OtherCode", Frame({0x02, 0x04}), 0x04, false},
        {"TopBitCounts", Frame({0x81}), 0x01, false},
        {"NoRawBytes", Frame({}), 0x00, false},
    };
    for (const AckCase& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange({c.code}, c.answer);
        EXPECT_EQ(CheckPackedAck(*connection, 2000, c.code), c.acknowledged);
    }
}

TEST_F(PackedExchangeTest, VersionIsTakenFromAReplyStartingWithTheVersionCode)
{
    struct VersionCase {
        const char* name;
        Bytes raw;
        std::optional<Bytes> version;  // major, minor, patch
    };
    const VersionCase cases[] = {
        {"Version", {0x07, 0x63, 0x01, 0x04, 0x02}, Bytes{1, 4, 2}},
        {"TopBitsAndExtraBytes", {0x07, 0xFF, 0x81, 0x00, 0xFE, 0x09}, Bytes{0x81, 0x00, 0xFE}},
        {"OtherCode", {0x01, 0x00, 0x01, 0x04, 0x02}, std::nullopt},
        {"PatchMissing", {0x07, 0x00, 0x01, 0x04}, std::nullopt},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange({0x07}, Frame(c.raw));
        uint8_t major = 0xAA, minor = 0xBB, patch = 0xCC;

        const bool read = ReadPackedVersion(*connection, 2000, &major, &minor, &patch);

        EXPECT_EQ(read, c.version.has_value());
        EXPECT_EQ((Bytes{major, minor, patch}), c.version.value_or(Bytes{0xAA, 0xBB, 0xCC}));
    }
}

TEST_F(PackedExchangeTest, VerifyComparesTheCountAndTheDataButNotTheCode)
{
    const Bytes data = BlockData();
    Bytes changed = data;
    changed[63] ^= 0x01;
    struct VerifyCase {
        const char* name;
        Bytes raw;
        bool verified;
    };
    const VerifyCase cases[] = {
        {"FaithfulReadBack", ReadBackRaw(data), true},
        {"LastDataByteDiffers", ReadBackRaw(changed), false},
        {"WrongCountByte", ReadBackRaw(data, 0x3F), false},
        {"OneDataByteShort", ReadBackRaw(Bytes(data.begin(), data.end() - 1)), false},
    };
    const Bytes sent = WriteRaw(data);
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange(ReadBackRaw({}), Frame(c.raw));
        EXPECT_EQ(CheckPackedVerify(*connection, 2000, sent.data(), 64), c.verified);
    }
}

// The first `rawIndex` raw bytes of `message`, the F7 standing where the
// packed byte of raw byte `rawIndex` was; the count byte is left as it was.
Bytes CutBefore(const Bytes& message, size_t rawIndex)
{
    const size_t offset = 8 + rawIndex / 7 * 8 + 1 + rawIndex % 7;
    Bytes cut(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(offset));
    cut.push_back(0xF7);
    return cut;
}

TEST_F(PackedExchangeTest, TruncatedReplyIsNotCompletedFromAnEarlierOne)
{
    // Each check first takes a whole reply, then the same reply cut short
    // where the F7 replaces a byte the check does not look at; the earlier
    // reply's bytes stay in the buffers behind it.
    Bytes data = BlockData();
    data[10] = 0xF7;  // as a raw byte unpacked unmasked, the F7 in its place compares equal
    const Bytes sent = WriteRaw(data);
    uint8_t major = 0, minor = 0, patch = 0;
    struct TruncatedCase {
        const char* name;
        Bytes raw;
        size_t cutAt;
        std::function<bool()> check;
    };
    const TruncatedCase cases[] = {
        {"Ack", WriteRaw(data), 1, [this] { return CheckPackedAck(*connection, 2000, 0x04); }},
        {"Version", {0x07, 0x00, 0x01, 0x04, 0x02}, 1,
         [&] { return ReadPackedVersion(*connection, 2000, &major, &minor, &patch); }},
        {"Verify", ReadBackRaw(data), 12,
         [&] { return CheckPackedVerify(*connection, 2000, sent.data(), 64); }},
    };
    for (const TruncatedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes whole = Frame(c.raw);
        Exchange({0x00}, whole);
        ASSERT_TRUE(c.check());

        Exchange({0x00}, CutBefore(whole, c.cutAt));
        major = minor = patch = 0xEE;
        EXPECT_FALSE(c.check());
        EXPECT_EQ((Bytes{major, minor, patch}), (Bytes{0xEE, 0xEE, 0xEE}));
    }
}

TEST_F(PackedExchangeTest, AckReplyWithACountAbove0x7FIsRejectedWithoutOverflow)
{
    // Both counts unpack to more than the acknowledgement's 128-byte buffer;
    // the first raw byte is the awaited code.
    for (uint8_t count : {uint8_t{0x94}, uint8_t{0xFF}}) {
        SCOPED_TRACE(static_cast<int>(count));
        Bytes answer = {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, count, 0x00, 0x03};
        answer.insert(answer.end(), count - 2u, 0x7F);
        answer.push_back(0x00);
        answer.push_back(0xF7);
        Exchange({0x03}, answer);
        EXPECT_FALSE(CheckPackedAck(*connection, 2000, 0x03));
    }
}

TEST_F(PackedExchangeTest, EveryCheckGivesUpJustAfterItsTimeout)
{
    const Bytes sent = WriteRaw(BlockData());
    uint8_t major = 0xAA, minor = 0xBB, patch = 0xCC;
    const std::function<bool()> checks[] = {
        [this] { return CheckPackedAck(*connection, 2000, 0x01); },
        [&] { return ReadPackedVersion(*connection, 2000, &major, &minor, &patch); },
        [&] { return CheckPackedVerify(*connection, 2000, sent.data(), 64); },
    };
    for (const auto& check : checks) {
        Exchange({0x01}, {});  // no answer
        const uint32_t start = GetTickMs();
        EXPECT_FALSE(check());
        const uint32_t waited = GetTickMs() - start;
        EXPECT_GT(waited, 2000u);
        EXPECT_LE(waited, 2002u);
    }
    EXPECT_EQ((Bytes{major, minor, patch}), (Bytes{0xAA, 0xBB, 0xCC}));
}

}  // namespace
}  // namespace velk
