/*
 * Checks the MIDI transport over VirtualMidi, with no real MIDI system: client opening,
 * FindDevices discovery and ChooseDevices selection from settings, opening and closing a
 * MidiConnection, packet and SysEx sends, and the receive path. The fixture supplies the midi
 * backend, a fake clock, the log capture, link and Connect. Received bytes enter through
 * MidiReadProc or ProcessMidiByte and build the receive buffer, which WaitSysexComplete,
 * ReceiveSysex and ReceiveReply read. ExpectReply names the reply header, and each send starts a
 * new request and clears the receive state. The last test runs delivery on the backend's own
 * thread with a real clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common/Update/Midi.h"
#include "Common/Update/QR7Dialect.h"
#include "Common/Update/StandardDialect.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using test::Bytes;
using test::ScriptedDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MidiTransportTest : public test::VirtualMidiTest {};

TEST_F(MidiTransportTest, ClientIsNamedAndItsFailureIsReported)
{
    std::unique_ptr<MidiClient> opened = MidiClient::Open(midi);
    ASSERT_NE(opened, nullptr);
    // Opening registers one named client, and destroying it removes the client again.
    EXPECT_THAT(midi.ClientNames(), ElementsAre("DAVA Vero"));
    opened.reset();
    EXPECT_THAT(midi.ClientNames(), IsEmpty());

    midi.SetClientCreateFails(true);
    EXPECT_EQ(MidiClient::Open(midi), nullptr);
    // A client whose creation fails is still disposed, exactly once.
    EXPECT_EQ(midi.counters().clientsDisposed, 1);
}

// Which destinations discovery takes for supported devices, and which source
// goes with each.
struct DiscoveryCase {
    const char* name;
    std::vector<std::optional<std::string>> models;  // a destination and a source each
    std::vector<size_t> nullIndexes;                 // indexes that give the handle 0
    std::vector<int> found;                          // indexes of the devices found
};

// The settings list ModelX plus model names of 63 and 64 bytes: the 64-byte name never matches,
// the 63-byte one does, and a listed name also matches its lower-case form.
const DiscoveryCase kDiscoveryCases[] = {
    {"NoEndpoints", {}, {}, {}},
    {"EveryListedModelIsFound", {"Other", "ModelX", "ModelX"}, {}, {1, 2}},
    {"NullHandleIsSkipped", {"ModelX", "ModelX"}, {0}, {1}},
    {"UnreadableModelIsSkipped", {std::nullopt, "ModelX"}, {}, {1}},
    {"ModelOf64BytesNeverMatches", {std::string(64, 'm'), "ModelX"}, {}, {1}},
    {"ModelOf63BytesMatches", {std::string(63, 'm')}, {}, {0}},
    {"ListedNamesMatchWithoutRegardToCase", {"modelx"}, {}, {0}},
};

class DiscoveryTableTest : public MidiTransportTest,
                           public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTableTest, DestinationsOfListedModelsAreFoundWithTheirSources)
{
    const DiscoveryCase& c = GetParam();
    test::ResourceFolder folder("discovery");
    // Each listed model points at section [x], which gives it a binfile.
    folder.Write("velk.ini", "[midi]\nModelX=x\n" + std::string(63, 'm') + "=x\n" +
                                 std::string(64, 'm') + "=x\n[x]\nbinfile=x.bin\n");
    const Settings settings = Settings::Read(folder.path() / "velk.ini");
    std::vector<MidiObject> destinations, sources;
    // Destination i and source i share model i, so a device's source is paired with its
    // destination by position.
    for (const auto& model : c.models) {
        destinations.push_back(midi.AddDestination(model));
        sources.push_back(midi.AddSource(model));
    }
    for (size_t index : c.nullIndexes) {
        // A device whose handle is 0 is skipped, and the later devices keep their indexes.
        midi.SetNullHandle(destinations[index]);
        midi.SetNullHandle(sources[index]);
    }

    const std::vector<FoundDevice> found = FindDevices(midi, settings);

    ASSERT_EQ(found.size(), c.found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        const auto index = static_cast<size_t>(c.found[i]);
        EXPECT_EQ(found[i].destination, destinations[index]);
        EXPECT_EQ(found[i].source, sources[index]);
        EXPECT_EQ(found[i].model, *c.models[index]);
    }
    // The whole search must make exactly one listing call.
    EXPECT_EQ(midi.counters().listings, 1) << "one listing for the whole search";
}

INSTANTIATE_TEST_SUITE_P(Endpoints, DiscoveryTableTest, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(MidiTransportTest, TwinsGetHandlesOfTheirOwnAndAreChosenByThem)
{
    test::ResourceFolder folder("twins");
    folder.Write("velk.ini", "[midi]\nModelX=x\nModelY=x\n[x]\nbinfile=x.bin\n");
    const Settings settings = Settings::Read(folder.path() / "velk.ini");
    const auto first = midi.AttachDevice("ModelX", std::make_shared<ScriptedDevice>());
    const auto other = midi.AttachDevice("ModelY", std::make_shared<ScriptedDevice>());
    const auto second = midi.AttachDevice("ModelX", std::make_shared<ScriptedDevice>());

    const std::vector<FoundDevice> found = FindDevices(midi, settings);

    ASSERT_EQ(found.size(), 3u);
    // Twins are numbered in discovery order as " #1", " #2"; a model seen only once keeps its
    // plain name.
    EXPECT_EQ(found[0].handle, "ModelX #1");
    EXPECT_EQ(found[1].handle, "ModelY");
    EXPECT_EQ(found[2].handle, "ModelX #2");
    EXPECT_EQ(found[0].source, first.source);
    EXPECT_EQ(found[1].source, other.source);
    EXPECT_EQ(found[2].source, second.source);

    struct Choice {
        const char* choice;
        std::vector<MidiObject> destinations;
    };
    // An empty choice takes every device, a numbered handle takes one twin, a model name in any
    // case takes all its twins, and an unknown handle takes none.
    for (const Choice& c : {Choice{"", {first.destination, other.destination, second.destination}},
                            Choice{"ModelX #2", {second.destination}},
                            Choice{"modelx", {first.destination, second.destination}},
                            Choice{"ModelY", {other.destination}},
                            Choice{"ModelX #3", {}}}) {
        std::vector<MidiObject> chosen;
        for (const FoundDevice& device : ChooseDevices(found, c.choice))
            chosen.push_back(device.destination);
        EXPECT_EQ(chosen, c.destinations) << c.choice;
    }
}

TEST_F(MidiTransportTest, OpeningBindsTheDevicesOwnEndpoints)
{
    midi.AttachDevice("ModelX", std::make_shared<ScriptedDevice>());
    const auto ends = midi.AttachDevice("ModelX", std::make_shared<ScriptedDevice>());

    // The second ModelX is the one opened, so the connection must use that device's endpoints and
    // not those of the first device with the same model.
    MidiConnection& connection = Connect(ends);

    // Opening makes the output port, then the input port, and connects once without logging.
    EXPECT_THAT(midi.PortNames(), ElementsAre("Velk Output", "Velk Input"));
    EXPECT_EQ(midi.counters().connects, 1);
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(connection.device().destination, ends.destination);
}

// An endpoint that went (or changed its model) between discovery and the
// opening leaves nothing open and says which one is missing.
TEST_F(MidiTransportTest, OpeningFailsOnAnEndpointThatIsNoLongerTheDevices)
{
    struct Case {
        const char* name;
        void (*change)(VirtualMidi&, const VirtualMidi::DeviceEndpoints&);
        const char* line;
    };
    const Case cases[] = {
        {"destination gone", [](VirtualMidi& m, const auto& e) { m.RemoveEndpoint(e.destination); },
         "ERROR: Error initialising midi output device.\t(Common/Update/Midi:297)"},
        {"destination renamed",
         [](VirtualMidi& m, const auto& e) { m.SetModelName(e.destination, "ModelY"); },
         "ERROR: Error initialising midi output device.\t(Common/Update/Midi:297)"},
        {"source gone", [](VirtualMidi& m, const auto& e) { m.RemoveEndpoint(e.source); },
         "ERROR: Error opening midi input device.\t(Common/Update/Midi:217)"},
    };
    for (const Case& c : cases) {
        // Each case gets a backend of its own, so removed or renamed endpoints never reach the
        // fixture's midi; only the clock is shared.
        VirtualMidi backend(VirtualMidi::Delivery::Inline, &clock);
        const auto ends = backend.AttachDevice("ModelX", std::make_shared<ScriptedDevice>());
        const FoundDevice device = test::DeviceAt(backend, ends.destination, ends.source);
        const std::unique_ptr<MidiClient> own = MidiClient::Open(backend);
        // The change comes after discovery and client creation, and log.Clear keeps only what the
        // opening logs.
        c.change(backend, ends);
        log.Clear();

        // The destination is checked before the source, and a renamed destination counts as gone.
        EXPECT_EQ(MidiConnection::Open(backend, own->handle(), clock, device), nullptr) << c.name;

        EXPECT_THAT(log.lines(), ElementsAre(c.line)) << c.name;
        // Any port made before the failure is gone as well.
        EXPECT_THAT(backend.PortNames(), IsEmpty()) << c.name;
    }
}

TEST_F(MidiTransportTest, ClosingDisconnectsAndDisposesThePorts)
{
    const auto ends = midi.AttachDevice("ModelX", std::make_shared<ScriptedDevice>());
    Connect(ends);

    // Resetting link destroys the connection made by Connect, which disconnects and disposes both
    // ports.
    link.reset();

    EXPECT_THAT(midi.PortNames(), IsEmpty());
    EXPECT_EQ(midi.counters().disconnects, 1);
}

TEST_F(MidiTransportTest, RefusedPacketSendsAreLoggedWithTheirStatus)
{
    MidiConnection& connection =
        Connect(midi.AttachDevice("ModelX", std::make_shared<ScriptedDevice>()));
    // The status shows up in the log in upper-case hex.
    midi.SetSendStatus(0x1F2e);
    const uint8_t bytes[] = {0x90, 0x40, 0x7F};

    connection.send_packet(bytes, 3);
    // Each send logs its own failure, under its own name and line.
    connection.SendPacketWithTimeStamp(bytes, 3, 12345);

    EXPECT_THAT(log.lines(),
                ElementsAre("ERROR: send_packet status:0x1F2E\t(Common/Update/Midi:362)",
                            "ERROR: SendPacketWithTimeStamp status:0x1F2E\t"
                            "(Common/Update/Midi:381)"));
}

// A platform that refuses the connection: said once, with its status; the
// connection is there all the same and its sends fail, each said.
TEST_F(MidiTransportTest, RefusedConnectionIsLoggedAndItsSendsFail)
{
    auto device = std::make_shared<ScriptedDevice>();
    const auto ends = midi.AttachDevice("ModelX", device);
    const FoundDevice found = test::DeviceAt(midi, ends.destination, ends.source);
    // This client handle never came from MidiClient::Open, so the platform refuses the connection.
    constexpr MidiObject kNoSuchClient = 12345;
    log.Clear();

    const std::unique_ptr<MidiConnection> connection =
        MidiConnection::Open(midi, kNoSuchClient, clock, found);

    // The connection is returned anyway, with no ports, and every later send reports the refusal's
    // status.
    ASSERT_NE(connection, nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], ::testing::MatchesRegex(
                                    "ERROR: Connect status:0xFFFFFFCE\t\\(Common/Update/Midi:[0-9]+\\)"));
    EXPECT_THAT(midi.PortNames(), IsEmpty());
    log.Clear();
    const uint8_t bytes[] = {0x90, 0x40, 0x7F};
    connection->send_packet(bytes, 3);
    connection->SendSysex(bytes, 3);
    EXPECT_THAT(log.lines(), ElementsAre("ERROR: send_packet status:0xFFFFFFCE\t(Common/Update/Midi:362)",
                                         ::testing::StartsWith("ERROR: SendSysex status:0xFFFFFFCE")));
    // Nothing reached the device.
    EXPECT_THAT(device->packets(), IsEmpty());
}

TEST_F(MidiTransportTest, SysexGoesOutInPacketsOfAtMost250Bytes)
{
    auto device = std::make_shared<ScriptedDevice>();
    MidiConnection& connection = Connect(midi.AttachDevice("ModelX", device));
    Bytes message(600);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i);

    for (int32_t length : {600, 528, 250, 0}) {
        // Seeds the receive state with five bytes and the complete flag, so the send's clearing
        // can be seen.
        connection.StoreRx(Bytes(5, 0x01), true);
        const size_t before = device->packets().size();

        // The message is cut into 250-byte packets: 600 bytes give 250, 250 and 100; 528 give 250,
        // 250 and 28; 250 give one packet; 0 give none.
        connection.SendSysexPackets(message.data(), length);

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
        EXPECT_EQ(connection.GetRxLength(), 0);  // the receive state is cleared even for 0 bytes
        EXPECT_FALSE(connection.GetRxComplete());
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

// Bytes before F0 are dropped, F0 restarts the buffer, bytes after F7 are appended while the
// complete flag stays set, and status bytes inside a message are kept. The buffer holds at most
// 2048 bytes: an overlong message keeps F0 and 2047 bytes, never completes, and the next F0 starts
// over.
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
    static void Feed(MidiConnection& connection, const Bytes& stream, size_t packetSize,
                     size_t perList)
    {
        std::vector<MidiPacket> packets;
        // Packet size 0 means one packet holding the whole stream; taking at least 1 keeps the
        // loop step above zero.
        const size_t size = packetSize ? packetSize : std::max<size_t>(stream.size(), 1);
        for (size_t offset = 0; offset < stream.size(); offset += size)
            packets.push_back({0, std::span(stream).subspan(offset,
                                                            std::min(size, stream.size() - offset))});
        // The same rule for lists: 0 means one list holding every packet.
        const size_t lists = perList ? perList : std::max<size_t>(packets.size(), 1);
        for (size_t first = 0; first < packets.size(); first += lists)
            MidiConnection::MidiReadProc(
                std::span(packets).subspan(first, std::min(lists, packets.size() - first)),
                &connection);
    }
};

TEST_P(ReceiveStreamTest, WholeSplitOrByteByByteGiveTheSameBuffer)
{
    const StreamCase& c = GetParam();
    struct Cut {
        size_t packetSize, perList;
    };
    // The whole stream at once, 3-byte packets two per list, single bytes, and 250-byte packets
    // one per list must all leave the same state.
    for (const Cut cut : {Cut{0, 0}, Cut{3, 2}, Cut{1, 1}, Cut{250, 1}}) {
        // An unbound connection has no ports; the bytes are fed to it directly.
        const std::unique_ptr<MidiConnection> connection = MidiConnection::Unbound(clock);
        Feed(*connection, c.stream, cut.packetSize, cut.perList);
        EXPECT_EQ(connection->RxBytes(), c.buffer) << "packets of " << cut.packetSize;
        EXPECT_EQ(connection->GetRxComplete(), c.complete) << "packets of " << cut.packetSize;
    }
}

INSTANTIATE_TEST_SUITE_P(States, ReceiveStreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(MidiTransportTest, WaitWithTimeoutZeroSeesOnlyAnAlreadyCompleteMessage)
{
    const std::unique_ptr<MidiConnection> connection = MidiConnection::Unbound(clock);
    // With nothing received, the wait fails after sleeping once on the fake clock.
    EXPECT_FALSE(connection->WaitSysexComplete(0));
    for (uint8_t byte : Bytes{0xF0, 0x01, 0xF7})
        connection->ProcessMidiByte(byte);
    // An already complete message is seen without sleeping, so the sleep count stays at 1.
    EXPECT_TRUE(connection->WaitSysexComplete(0));
    EXPECT_EQ(clock.sleepCalls(), 1u);  // the one failed wait slept once
}

// Once a request names the header of its reply, only the first message with
// that header answers it; whatever else completes meanwhile is dropped.
TEST_F(MidiTransportTest, OnlyTheFirstMessageWithTheExpectedHeaderAnswers)
{
    const Bytes ack = {0xF0, 0x00, 0x05, 0xF7};          // the standard Erase acknowledgement
    const Bytes identity = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    const Bytes otherAck = {0xF0, 0x00, 0x06, 0xF7};      // another command's
    const Bytes qr7Ack = {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x02, 0x00, 0x03, 0x1B, 0xF7};
    struct Case {
        const char* name;
        ReplyHeader header;
        std::vector<Bytes> arriving;
        std::optional<Bytes> reply;
        uint64_t dropped;
    };
    // The header that the standard Erase reply starts with.
    const ReplyHeader erase = StandardReplyHeader(BootloaderCommand::Erase);
    // Each completed message that is not taken counts as dropped, a second matching reply
    // included. A real-time byte (0xF8) inside a message is left out of it, while a status byte
    // (0x90) cuts the message, so nothing completes and nothing is dropped. The QR7 header matches
    // only its own code.
    const Case cases[] = {
        {"ForeignBefore", erase, {identity, ack}, ack, 1},
        {"AnotherCommandsAck", erase, {otherAck, ack}, ack, 1},
        {"ForeignBehind", erase, {ack, identity, Bytes{0xF0, 0x43, 0x10, 0xF7}}, ack, 2},
        {"SecondReply", erase, {ack, ack}, ack, 1},
        {"RealtimeInside", erase, {Bytes{0xF0, 0x00, 0xF8, 0x05, 0xF7}}, ack, 0},
        {"CutByAStatusByte", erase, {Bytes{0xF0, 0x00, 0x90, 0x05, 0xF7}}, std::nullopt, 0},
        {"OnlyForeign", erase, {identity}, std::nullopt, 1},
        {"PackedAck", QR7ReplyHeader(0x03), {ack, qr7Ack}, qr7Ack, 1},
        {"PackedAckOfAnotherCode", QR7ReplyHeader(0x02), {qr7Ack}, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<MidiConnection> connection = MidiConnection::Unbound(clock);
        // The header is set before the send, and the send starts the request the header applies
        // to.
        connection->ExpectReply(c.header);
        const Bytes request = {0xF0, 0x01, 0xF7};
        connection->SendSysexPackets(request.data(), static_cast<int32_t>(request.size()));
        for (const Bytes& message : c.arriving)
            for (const uint8_t byte : message)
                connection->ProcessMidiByte(byte);
        // A timeout of 0 returns only a reply that has already been taken.
        const auto reply = connection->ReceiveReply(0);
        ASSERT_EQ(reply.has_value(), c.reply.has_value());
        if (reply) {
            EXPECT_EQ(Bytes(reply->begin(), reply->end()), *c.reply);
        }
        EXPECT_EQ(connection->DroppedMessages(), c.dropped);
    }
}

// A copy of the reply the request before got cannot answer another request;
// a retry of that request takes it, and after a timeout nothing counts until
// the next request.
TEST_F(MidiTransportTest, CopiesAndLateRepliesAnswerNoOtherRequest)
{
    const std::unique_ptr<MidiConnection> connection = MidiConnection::Unbound(clock);
    connection->ExpectReply(StandardReplyHeader(BootloaderCommand::Write));
    const Bytes ack = {0xF0, 0x00, 0x01, 0xF7};
    const Bytes first = {0xF0, 0x01, 0xF7}, second = {0xF0, 0x02, 0xF7};
    auto send = [&](const Bytes& request) {
        connection->SendSysexPackets(request.data(), static_cast<int32_t>(request.size()));
    };
    auto arrive = [&] {
        for (const uint8_t byte : ack)
            connection->ProcessMidiByte(byte);
    };
    send(first);
    arrive();
    EXPECT_TRUE(connection->WaitSysexComplete(0));
    // A new request: the copy of the first answer that arrives now is not taken for it and is
    // dropped, the first drop.
    send(second);
    arrive();  // a copy of the answer to `first`
    EXPECT_FALSE(connection->WaitSysexComplete(0));
    // Sending the same request again after it went unanswered lets the next matching message
    // count.
    send(second);  // the retry after an unanswered attempt takes it
    arrive();
    EXPECT_TRUE(connection->WaitSysexComplete(0));
    send(second);
    arrive();  // the same request again: the same answer counts
    EXPECT_TRUE(connection->WaitSysexComplete(0));

    send(first);
    // Nothing arrives within 10 ms, so this request times out.
    EXPECT_FALSE(connection->WaitSysexComplete(10));
    arrive();  // late
    // A reply that comes after the timeout is dropped, the second drop.
    EXPECT_FALSE(connection->WaitSysexComplete(0));
    EXPECT_EQ(connection->DroppedMessages(), 2u);
}

TEST_F(MidiTransportTest, WaitGivesUpJustAfterItsTimeoutAcrossTheTickWrap)
{
    const std::unique_ptr<MidiConnection> connection = MidiConnection::Unbound(clock);
    // The second start lies 700 ms before the 32-bit tick counter wraps, so the wait's end falls
    // past the wrap.
    for (uint32_t start : {1000u, 0xFFFFFFFFu - 700u}) {
        // The unsigned difference wraps around when start is below the current tick, which still
        // lands the clock exactly on start.
        clock.Advance(static_cast<uint32_t>(start - clock.NowMs()));
        ASSERT_EQ(GetTickMs(), start);
        EXPECT_FALSE(connection->WaitSysexComplete(2000));
        // Both waits give up 2001 ms after their start, on the first tick past the timeout,
        // measured modulo 2^32.
        EXPECT_EQ(static_cast<uint32_t>(GetTickMs() - start), 2001u);
    }
}

TEST_F(MidiTransportTest, LateReplyEndsTheWaitWhenItArrives)
{
    const MidiObject source = midi.AddSource("ModelX");
    MidiConnection& connection = Connect(midi.AddDestination("ModelX"), source);
    const Bytes reply = {0xF0, 0x01, 0x02, 0xF7};
    // The reply arrives 1500 ms later on the fake clock.
    midi.Emit(source, reply, {.delayMs = 1500});
    const uint32_t start = GetTickMs();

    int32_t length = -1;
    const uint8_t* message = connection.ReceiveSysex(2000, &length);

    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Bytes(message, message + length), reply);
    // The wait returns as soon as the reply is complete, not at the 2000 ms timeout.
    EXPECT_EQ(static_cast<uint32_t>(GetTickMs() - start), 1500u);
}

TEST_F(MidiTransportTest, ReceiveTakesTheWholeMessageAndLeavesTheBufferConsumed)
{
    const std::unique_ptr<MidiConnection> connection = MidiConnection::Unbound(clock);
    int32_t length = -7;
    EXPECT_EQ(connection->ReceiveSysex(10, &length), nullptr);
    // On timeout neither the returned pointer nor the length is written.
    EXPECT_EQ(length, -7);  // untouched on timeout

    for (uint8_t byte : Bytes{0xF0, 0x01, 0x02, 0xF7})
        connection->ProcessMidiByte(byte);
    const uint8_t* message = connection->ReceiveSysex(10, &length);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(Bytes(message, message + length), (Bytes{0xF0, 0x01, 0x02, 0xF7}));
    // Taking the message empties the buffer.
    EXPECT_EQ(connection->GetRxLength(), 0);

    // Consumed: stray bytes are dropped, and a wait without a send returns
    // at once, since the completion flag stays set until the next send.
    connection->ProcessMidiByte(0x33);
    EXPECT_EQ(connection->GetRxLength(), 0);
    EXPECT_TRUE(connection->WaitSysexComplete(0));
}

TEST_F(MidiTransportTest, SendSysexHandsTheWholeMessageToThePlatformAndClearsReception)
{
    auto device = std::make_shared<ScriptedDevice>();
    MidiConnection& connection = Connect(midi.AttachDevice("ModelX", device));
    // Seeds nine bytes and the complete flag, so the send's clearing can be seen.
    connection.StoreRx(Bytes(9, 0x01), true);
    const uint32_t start = GetTickMs();
    {
        // The message lives on the stack of an inner block and is gone once SendSysex returns, so
        // the device must already hold a full copy by then.
        const uint8_t onStack[] = {0xF0, 0x00, 0x06, 0x01, 0xF7};
        connection.SendSysex(onStack, sizeof onStack);
    }
    EXPECT_THAT(device->packets(), ElementsAre(Bytes{0xF0, 0x00, 0x06, 0x01, 0xF7}));
    EXPECT_EQ(GetTickMs(), start);  // completed at once: no wait
    EXPECT_EQ(connection.GetRxLength(), 0);
    // The send cleared the receive state.
    EXPECT_FALSE(connection.GetRxComplete());
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(MidiTransportTest, SendSysexGivesUpOnARequestThePlatformNeverCompletes)
{
    MidiConnection& connection =
        Connect(midi.AttachDevice("ModelX", std::make_shared<ScriptedDevice>()));
    // The platform never reports the SysEx request as done.
    midi.SetSysexCompletes(false);
    const uint8_t message[] = {0xF0, 0x00, 0x08, 0xF7};
    const uint32_t start = GetTickMs();

    connection.SendSysex(message, sizeof message);

    // SendSysex waits kSysexSendTimeoutMs, 2000 ms going by the log text, gives up one tick later,
    // and logs once.
    EXPECT_EQ(static_cast<uint32_t>(GetTickMs() - start), kSysexSendTimeoutMs + 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], ::testing::StartsWith("ERROR: SendSysex: not sent after 2000 ms"));
}

// Two threads: the worker sends requests and waits for each reply while the
// backend's MIDI thread delivers them. Run under ThreadSanitizer in CI.
TEST(MidiTransportThreads, RepliesCollectedOnTheMidiThreadReachTheWorkerWhole)
{
    // A real clock and threaded delivery, so replies are collected on the backend's MIDI thread
    // rather than inline.
    RealClock clock;
    VirtualMidi midi(VirtualMidi::Delivery::Thread);
    auto device = std::make_shared<ScriptedDevice>();
    device->reply = [](std::span<const uint8_t> packet) {
        // Echo the request's last data byte in a reply cut into small packets.
        return Bytes{0xF0, 0x7D, packet[packet.size() - 2], 0xF7};
    };
    // One byte per packet, so each reply reaches the connection through many separate deliveries.
    device->replyOptions.packetSize = 1;
    const auto ends = midi.AttachDevice("ModelX", device);
    const std::unique_ptr<MidiClient> client = MidiClient::Open(midi);
    ASSERT_NE(client, nullptr);
    const std::unique_ptr<MidiConnection> connection = MidiConnection::Open(
        midi, client->handle(), clock, test::DeviceAt(midi, ends.destination, ends.source));
    ASSERT_NE(connection, nullptr);

    int good = 0;
    for (int i = 0; i < 200; ++i) {
        // Masking with 0x7F keeps the counter below 0x80, a data byte, and the reply echoes it, so
        // each reply can be told apart from the one before.
        const uint8_t request[] = {0xF0, 0x00, static_cast<uint8_t>(i & 0x7F), 0xF7};
        // The loop alternates between the two send paths.
        if (i % 2)
            connection->SendSysex(request, sizeof request);
        else
            connection->SendSysexPackets(request, sizeof request);
        int32_t length = 0;
        // Real time: far beyond any delivery, so that a loaded machine
        // does not turn a late reply into a missing one.
        const uint8_t* reply = connection->ReceiveSysex(30000, &length);
        // Only a reply that carries this request's byte counts, so a stale reply counts as a
        // failure.
        if (reply && Bytes(reply, reply + length) == Bytes{0xF0, 0x7D, request[2], 0xF7})
            ++good;
    }
    EXPECT_EQ(good, 200);
}

}  // namespace
}  // namespace velk
