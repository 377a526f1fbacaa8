#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common/Update/Midi.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using test::Bytes;
using test::ScriptedDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MidiTransportTest : public test::VirtualMidiTest {
protected:
    void OpenClient() { ASSERT_TRUE(OpenMidiClient()); }

    Bytes RxBytes() const
    {
        return Bytes(MidiTransport.rxBuffer, MidiTransport.rxBuffer + GetRxLength());
    }
};

TEST_F(MidiTransportTest, ClientIsNamedAndItsFailureIsReported)
{
    ASSERT_TRUE(OpenMidiClient());
    EXPECT_THAT(midi.ClientNames(), ElementsAre("DAVA Vero"));
    CloseMidiClient();
    EXPECT_THAT(midi.ClientNames(), IsEmpty());

    midi.SetClientCreateFails(true);
    EXPECT_FALSE(OpenMidiClient());
    CloseMidiClient();  // nothing to close
    EXPECT_EQ(midi.counters().clientsDisposed, 1);
}

// How the ports find the device's endpoints among those the platform lists.
struct BindingCase {
    const char* name;
    std::vector<std::optional<std::string>> models;  // one endpoint each, in index order
    std::vector<size_t> nullIndexes;                 // indexes that give the handle 0
    std::string deviceName;
    int expectedIndex;                               // -1: no match
};

const BindingCase kBindingCases[] = {
    {"NoEndpoints", {}, {}, "ModelX", -1},
    {"FirstOfTwoWithTheSameModelWins", {"Other", "ModelX", "ModelX"}, {}, "ModelX", 1},
    {"NullHandleIsSkipped", {"ModelX", "ModelX"}, {0}, "ModelX", 1},
    {"UnreadableModelIsSkipped", {std::nullopt, "ModelX"}, {}, "ModelX", 1},
    {"ModelOf64BytesNeverMatches", {std::string(64, 'm'), "ModelX"}, {}, std::string(64, 'm'), -1},
    {"ModelOf63BytesMatches", {std::string(63, 'm')}, {}, std::string(63, 'm'), 0},
    {"CaseMatters", {"modelx"}, {}, "ModelX", -1},
};

class PortBindingTest : public MidiTransportTest,
                        public ::testing::WithParamInterface<BindingCase> {};

TEST_P(PortBindingTest, OutputBindsTheFirstDestinationOfTheModel)
{
    const BindingCase& c = GetParam();
    std::vector<MidiObject> endpoints;
    for (const auto& model : c.models)
        endpoints.push_back(midi.AddDestination(model));
    for (size_t index : c.nullIndexes)
        midi.SetNullHandle(endpoints[index]);
    OpenClient();
    SetMidiDeviceName(c.deviceName);

    const bool opened = OpenMidiOutput();

    EXPECT_EQ(opened, c.expectedIndex >= 0);
    if (opened) {
        EXPECT_EQ(MidiTransport.destination, endpoints[static_cast<size_t>(c.expectedIndex)]);
        EXPECT_THAT(midi.PortNames(), ElementsAre("Velk Output"));
        EXPECT_THAT(log.lines(), IsEmpty());
    } else {
        EXPECT_THAT(log.lines(), ElementsAre("ERROR: Error initialising midi output device.\t"
                                             "(Common/Update/Midi:297)"));
        EXPECT_THAT(midi.PortNames(), IsEmpty());
    }
    if (c.models.empty()) {
        EXPECT_EQ(midi.counters().destinationLookups, 0);
    }
}

TEST_P(PortBindingTest, InputConnectsTheFirstSourceOfTheModel)
{
    const BindingCase& c = GetParam();
    std::vector<MidiObject> endpoints;
    for (const auto& model : c.models)
        endpoints.push_back(midi.AddSource(model));
    for (size_t index : c.nullIndexes)
        midi.SetNullHandle(endpoints[index]);
    OpenClient();
    SetMidiDeviceName(c.deviceName);

    const bool opened = OpenMidiInput();

    EXPECT_EQ(opened, c.expectedIndex >= 0);
    if (opened) {
        const MidiObject source = endpoints[static_cast<size_t>(c.expectedIndex)];
        EXPECT_EQ(MidiTransport.source, source);
        EXPECT_TRUE(midi.IsConnected(MidiTransport.inputPort, source));
        EXPECT_THAT(midi.PortNames(), ElementsAre("Velk Input"));
    } else {
        EXPECT_THAT(log.lines(), ElementsAre("ERROR: Error opening midi input device.\t"
                                             "(Common/Update/Midi:217)"));
        EXPECT_THAT(midi.PortNames(), IsEmpty());
    }
    if (c.models.empty()) {
        EXPECT_EQ(midi.counters().sourceLookups, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, PortBindingTest, ::testing::ValuesIn(kBindingCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(MidiTransportTest, ClosingDisconnectsAndDisposesThePorts)
{
    const auto ends = midi.AttachDevice("ModelX", std::make_shared<ScriptedDevice>());
    OpenClient();
    SetMidiDeviceName("ModelX");
    ASSERT_TRUE(OpenMidiOutput());
    ASSERT_TRUE(OpenMidiInput());
    const MidiObject input = MidiTransport.inputPort;

    CloseMidiInput();
    CloseMidiOutput();

    EXPECT_FALSE(midi.IsConnected(input, ends.source));
    EXPECT_THAT(midi.PortNames(), IsEmpty());
    EXPECT_EQ(midi.counters().disconnects, 1);
}

TEST_F(MidiTransportTest, RefusedPacketSendsAreLoggedWithTheirStatus)
{
    midi.AttachDevice("ModelX", std::make_shared<ScriptedDevice>());
    OpenClient();
    SetMidiDeviceName("ModelX");
    ASSERT_TRUE(OpenMidiOutput());
    midi.SetSendStatus(0x1F2e);
    const uint8_t bytes[] = {0x90, 0x40, 0x7F};

    send_packet(bytes, 3);
    SendPacketWithTimeStamp(bytes, 3, 12345);

    EXPECT_THAT(log.lines(),
                ElementsAre("ERROR: send_packet status:0x1F2E\t(Common/Update/Midi:362)",
                            "ERROR: SendPacketWithTimeStamp status:0x1F2E\t"
                            "(Common/Update/Midi:381)"));
}

TEST_F(MidiTransportTest, SysexGoesOutInPacketsOfAtMost250Bytes)
{
    auto device = std::make_shared<ScriptedDevice>();
    midi.AttachDevice("ModelX", device);
    OpenClient();
    SetMidiDeviceName("ModelX");
    ASSERT_TRUE(OpenMidiOutput());
    Bytes message(600);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i);

    for (int32_t length : {600, 528, 250, 0}) {
        MidiTransport.rxLength = 5;
        MidiTransport.rxComplete = true;
        const size_t before = device->packets().size();

        SendSysexPackets(message.data(), length);

        std::vector<size_t> sizes;
        Bytes joined;
        const auto packets = device->packets();
        for (size_t i = before; i < packets.size(); ++i) {
            sizes.push_back(packets[i].size());
            joined.insert(joined.end(), packets[i].begin(), packets[i].end());
        }
        const std::vector<size_t> expected = length == 600   ? std::vector<size_t>{250, 250, 100}
                                             : length == 528 ? std::vector<size_t>{250, 250, 28}
                                             : length == 250 ? std::vector<size_t>{250}
                                                             : std::vector<size_t>{};
        EXPECT_EQ(sizes, expected) << length;
        EXPECT_EQ(joined, Bytes(message.begin(), message.begin() + length));
        EXPECT_EQ(GetRxLength(), 0);  // the receive state is cleared even for 0 bytes
        EXPECT_FALSE(GetRxComplete());
    }
}

// The receive buffer's state after a byte stream, whichever way the platform
// cuts the stream into packets and packet lists.
struct StreamCase {
    const char* name;
    Bytes stream;
    Bytes buffer;  // rxBuffer[0 .. rxLength)
    bool complete;
};

Bytes Repeat(uint8_t byte, size_t count)
{
    return Bytes(count, byte);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const StreamCase kStreamCases[] = {
    {"StrayBytesBeforeAStartAreDropped", {0x12, 0x34}, {}, false},
    {"EndWithoutStartIsDropped", {0xF7}, {}, false},
    {"StartRestartsTheBuffer", {0xF0, 0x01, 0xF0, 0x02, 0xF7}, {0xF0, 0x02, 0xF7}, true},
    {"BytesAfterTheEndAreAppended", {0xF0, 0x05, 0xF7, 0xFE}, {0xF0, 0x05, 0xF7, 0xFE}, true},
    {"PartialMessageIsNotComplete", {0x00, 0xF0, 0x01, 0x02}, {0xF0, 0x01, 0x02}, false},
    {"StatusBytesInsideAreKept", {0xF0, 0x90, 0x80, 0xF7}, {0xF0, 0x90, 0x80, 0xF7}, true},
    {"CompleteMessageThenANewStart", {0xF0, 0x05, 0xF7, 0xF0, 0x06}, {0xF0, 0x06}, false},
    {"OverlongMessageIsCutAndNeverCompletes",
     Concat({{0xF0}, Repeat(0x11, 3000), {0xF7}}),
     Concat({{0xF0}, Repeat(0x11, 2047)}),
     false},
    {"BufferRecoversAfterAnOverlongMessage",
     Concat({{0xF0}, Repeat(0x11, 3000), {0xF7, 0xF0, 0x01, 0xF7}}),
     {0xF0, 0x01, 0xF7},
     true},
};

class ReceiveStreamTest : public MidiTransportTest,
                          public ::testing::WithParamInterface<StreamCase> {
protected:
    // Feeds `stream` to the read callback in lists of `perList` packets of
    // `packetSize` bytes (0: all at once).
    static void Feed(const Bytes& stream, size_t packetSize, size_t perList)
    {
        std::vector<MidiPacket> packets;
        const size_t size = packetSize ? packetSize : std::max<size_t>(stream.size(), 1);
        for (size_t offset = 0; offset < stream.size(); offset += size)
            packets.push_back({0, std::span(stream).subspan(offset,
                                                            std::min(size, stream.size() - offset))});
        const size_t lists = perList ? perList : std::max<size_t>(packets.size(), 1);
        for (size_t first = 0; first < packets.size(); first += lists)
            MidiReadProc(std::span(packets).subspan(first, std::min(lists, packets.size() - first)),
                         nullptr, nullptr);
    }
};

TEST_P(ReceiveStreamTest, WholeSplitOrByteByByteGiveTheSameBuffer)
{
    const StreamCase& c = GetParam();
    struct Cut {
        size_t packetSize, perList;
    };
    for (const Cut cut : {Cut{0, 0}, Cut{3, 2}, Cut{1, 1}, Cut{250, 1}}) {
        ClearMidiTransport();
        Feed(c.stream, cut.packetSize, cut.perList);
        EXPECT_EQ(RxBytes(), c.buffer) << "packets of " << cut.packetSize;
        EXPECT_EQ(GetRxComplete(), c.complete) << "packets of " << cut.packetSize;
    }
}

INSTANTIATE_TEST_SUITE_P(States, ReceiveStreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(MidiTransportTest, WaitWithTimeoutZeroSeesOnlyAnAlreadyCompleteMessage)
{
    EXPECT_FALSE(WaitSysexComplete(0));
    for (uint8_t byte : Bytes{0xF0, 0x01, 0xF7})
        ProcessMidiByte(byte);
    EXPECT_TRUE(WaitSysexComplete(0));
    EXPECT_EQ(clock.sleepCalls(), 1u);  // the one failed wait slept once
}

TEST_F(MidiTransportTest, WaitGivesUpJustAfterItsTimeoutAcrossTheTickWrap)
{
    for (uint32_t start : {1000u, 0xFFFFFFFFu - 700u}) {
        clock.Advance(static_cast<uint32_t>(start - clock.NowMs()));
        ASSERT_EQ(GetTickMs(), start);
        EXPECT_FALSE(WaitSysexComplete(2000));
        EXPECT_EQ(static_cast<uint32_t>(GetTickMs() - start), 2001u);
    }
}

TEST_F(MidiTransportTest, LateReplyEndsTheWaitWhenItArrives)
{
    const MidiObject source = midi.AddSource("ModelX");
    OpenClient();
    SetMidiDeviceName("ModelX");
    ASSERT_TRUE(OpenMidiInput());
    const Bytes reply = {0xF0, 0x01, 0x02, 0xF7};
    midi.Emit(source, reply, {.delayMs = 1500});
    const uint32_t start = GetTickMs();

    int32_t length = -1;
    const uint8_t* message = ReceiveSysex(2000, &length);

    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Bytes(message, message + length), reply);
    EXPECT_EQ(static_cast<uint32_t>(GetTickMs() - start), 1500u);
}

TEST_F(MidiTransportTest, ReceiveTakesTheWholeMessageAndLeavesTheBufferConsumed)
{
    int32_t length = -7;
    EXPECT_EQ(ReceiveSysex(10, &length), nullptr);
    EXPECT_EQ(length, -7);  // untouched on timeout

    for (uint8_t byte : Bytes{0xF0, 0x01, 0x02, 0xF7})
        ProcessMidiByte(byte);
    const uint8_t* message = ReceiveSysex(10, &length);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Bytes(message, message + length), (Bytes{0xF0, 0x01, 0x02, 0xF7}));
    EXPECT_EQ(GetRxLength(), 0);

    // Consumed: stray bytes are dropped, and a wait without a send returns
    // at once, since the completion flag stays set until the next send.
    ProcessMidiByte(0x33);
    EXPECT_EQ(GetRxLength(), 0);
    EXPECT_TRUE(WaitSysexComplete(0));
}

TEST_F(MidiTransportTest, SendSysexHandsTheWholeMessageToThePlatformAndClearsReception)
{
    auto device = std::make_shared<ScriptedDevice>();
    midi.AttachDevice("ModelX", device);
    OpenClient();
    SetMidiDeviceName("ModelX");
    ASSERT_TRUE(OpenMidiOutput());
    MidiTransport.rxLength = 9;
    MidiTransport.rxComplete = true;
    {
        const uint8_t onStack[] = {0xF0, 0x00, 0x06, 0x01, 0xF7};
        SendSysex(onStack, sizeof onStack);
    }
    EXPECT_THAT(device->packets(), ElementsAre(Bytes{0xF0, 0x00, 0x06, 0x01, 0xF7}));
    EXPECT_TRUE(MidiTransport.sysexRequest.complete);
    EXPECT_EQ(GetRxLength(), 0);
    EXPECT_FALSE(GetRxComplete());
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(MidiTransportTest, SendSysexGivesUpOnARequestThePlatformNeverCompletes)
{
    midi.AttachDevice("ModelX", std::make_shared<ScriptedDevice>());
    OpenClient();
    SetMidiDeviceName("ModelX");
    ASSERT_TRUE(OpenMidiOutput());
    midi.SetSysexCompletes(false);
    const uint8_t message[] = {0xF0, 0x00, 0x08, 0xF7};
    const uint32_t start = GetTickMs();

    SendSysex(message, sizeof message);

    EXPECT_EQ(static_cast<uint32_t>(GetTickMs() - start), kSysexSendTimeoutMs + 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], ::testing::StartsWith("ERROR: SendSysex: not sent after 2000 ms"));
}

// Two threads: the worker sends requests and waits for each reply while the
// backend's MIDI thread delivers them. Run under ThreadSanitizer in CI.
TEST(MidiTransportThreads, RepliesCollectedOnTheMidiThreadReachTheWorkerWhole)
{
    ClearMidiTransport();
    VirtualMidi midi(VirtualMidi::Delivery::Thread);
    SetMidiServices(&midi);
    auto device = std::make_shared<ScriptedDevice>();
    device->reply = [](std::span<const uint8_t> packet) {
        // Echo the request's last data byte in a reply cut into small packets.
        return Bytes{0xF0, 0x7D, packet[packet.size() - 2], 0xF7};
    };
    device->replyOptions.packetSize = 1;
    midi.AttachDevice("ModelX", device);
    ASSERT_TRUE(OpenMidiClient());
    SetMidiDeviceName("ModelX");
    ASSERT_TRUE(OpenMidiOutput());
    ASSERT_TRUE(OpenMidiInput());

    int good = 0;
    for (int i = 0; i < 200; ++i) {
        const uint8_t request[] = {0xF0, 0x00, static_cast<uint8_t>(i & 0x7F), 0xF7};
        if (i % 2)
            SendSysex(request, sizeof request);
        else
            SendSysexPackets(request, sizeof request);
        int32_t length = 0;
        // Real time: far beyond any delivery, so that a loaded machine
        // does not turn a late reply into a missing one.
        const uint8_t* reply = ReceiveSysex(30000, &length);
        if (reply && Bytes(reply, reply + length) == Bytes{0xF0, 0x7D, request[2], 0xF7})
            ++good;
    }
    EXPECT_EQ(good, 200);

    CloseMidiInput();
    CloseMidiOutput();
    CloseMidiClient();
    SetMidiServices(nullptr);
    ClearMidiTransport();
}

}  // namespace
}  // namespace velk
