#include "platform/virtual/VirtualMidi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/Clock.h"

namespace velk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;
using Mode = VirtualMidi::Delivery;

// How long a test waits for the backend's MIDI thread before it fails: far
// beyond any delivery, so that only a delivery that never comes fails it.
constexpr std::chrono::seconds kPatience{30};

// Polls `done` until it holds or kPatience has passed; false then.
template <class Done>
bool WaitUntil(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Bytes Range(size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// What an input port's read callback was given, call by call.
class Recorder {
public:
    struct Call {
        std::vector<Bytes> packets;
        void* sourceContext = nullptr;
    };

    static void Read(MidiPacketList packets, void* readContext, void* sourceContext)
    {
        auto* self = static_cast<Recorder*>(readContext);
        Call call{{}, sourceContext};
        for (const MidiPacket& packet : packets)
            call.packets.emplace_back(packet.bytes.begin(), packet.bytes.end());
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(std::move(call));
        self->changed_.notify_all();
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Every packet, in arrival order, whatever call it came in.
    std::vector<Bytes> packets() const
    {
        std::vector<Bytes> all;
        for (const Call& call : calls())
            all.insert(all.end(), call.packets.begin(), call.packets.end());
        return all;
    }
    // For deliveries Flush does not wait for (delayed in real time). False
    // when they have not all come within kPatience.
    [[nodiscard]] bool WaitForCalls(size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return calls_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

// Sends back whatever it receives, with `options`.
class EchoDevice final : public VirtualDevice {
public:
    explicit EchoDevice(EmitOptions options = {}) : options_(options) {}

    void Receive(std::span<const uint8_t> packet, const DeviceLink& link) override
    {
        {
            std::lock_guard lock(mutex_);
            received_.emplace_back(packet.begin(), packet.end());
            threads_.insert(std::this_thread::get_id());
        }
        link.Emit(packet, options_);
    }

    std::vector<Bytes> received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::set<std::thread::id> threads() const
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    const EmitOptions options_;
    mutable std::mutex mutex_;
    std::vector<Bytes> received_;
    std::set<std::thread::id> threads_;
};

// An echo device wired to a client with an output port and an input port
// connected to the device's source.
struct Rig {
    explicit Rig(Mode mode, VirtualClock* clock = nullptr, EmitOptions echo = {})
        : device(std::make_shared<EchoDevice>(echo)), midi(mode, clock)
    {
        endpoints = midi.AttachDevice("Echo", device);
        EXPECT_EQ(midi.ClientCreate("client", &client), 0);
        EXPECT_EQ(midi.OutputPortCreate(client, "out", &out), 0);
        EXPECT_EQ(midi.InputPortCreate(client, "in", &Recorder::Read, &recorder, &in), 0);
        EXPECT_EQ(midi.PortConnectSource(in, endpoints.source, &sourceTag), 0);
    }

    MidiStatus Send(std::vector<Bytes> packets)
    {
        std::vector<MidiPacket> list;
        for (const Bytes& bytes : packets)
            list.push_back({0, bytes});
        return midi.Send(out, endpoints.destination, list);
    }

    // Declared before `midi`, so they outlive its MIDI thread.
    Recorder recorder;
    std::shared_ptr<EchoDevice> device;
    int sourceTag = 0;
    VirtualMidi midi;
    VirtualMidi::DeviceEndpoints endpoints;
    MidiObject client = 0;
    MidiObject out = 0;
    MidiObject in = 0;
};

class BothModes : public ::testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(, BothModes, ::testing::Values(Mode::Thread, Mode::Inline),
                         [](const ::testing::TestParamInfo<Mode>& param) {
                             return param.param == Mode::Thread ? "Thread" : "Inline";
                         });

TEST_P(BothModes, SendReachesTheDeviceAndItsEchoTheReadCallback)
{
    Rig rig(GetParam());
    const Bytes first{0x90, 0x40, 0x7F};
    const Bytes second{0xF0, 0x01, 0x02, 0xF7};

    ASSERT_EQ(rig.Send({first, second}), 0);
    if (GetParam() == Mode::Inline) {
        EXPECT_EQ(rig.recorder.calls().size(), 2u) << "inline: delivered before Send returns";
    }
    rig.midi.Flush();

    EXPECT_THAT(rig.device->received(), ElementsAre(first, second));
    const auto calls = rig.recorder.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0].packets, ElementsAre(first));
    EXPECT_THAT(calls[1].packets, ElementsAre(second));
    EXPECT_EQ(calls[0].sourceContext, &rig.sourceTag);
    const bool onCaller = rig.device->threads() == std::set{std::this_thread::get_id()};
    EXPECT_EQ(onCaller, GetParam() == Mode::Inline);
}

struct Completion {
    int calls = 0;
    bool sawComplete = false;
    MidiSysexSendRequest* request = nullptr;

    static void Proc(MidiSysexSendRequest* request)
    {
        auto* self = static_cast<Completion*>(request->completionRefCon);
        ++self->calls;
        self->sawComplete = request->complete.load(std::memory_order_acquire);
        self->request = request;
    }
};

TEST_P(BothModes, SysexRequestArrivesAsOnePacketThenCompletes)
{
    Rig rig(GetParam());
    const Bytes message = [] {
        Bytes bytes = Range(300);
        bytes.front() = 0xF0;
        bytes.back() = 0xF7;
        return bytes;
    }();
    Completion completion;
    MidiSysexSendRequest request;
    request.destination = rig.endpoints.destination;
    request.data = message.data();
    request.bytesToSend = static_cast<uint32_t>(message.size());
    request.completionProc = &Completion::Proc;
    request.completionRefCon = &completion;

    ASSERT_EQ(rig.midi.SendSysex(&request), 0);
    if (GetParam() == Mode::Inline) {
        EXPECT_TRUE(request.complete.load()) << "inline: complete before SendSysex returns";
    }
    rig.midi.Flush();

    EXPECT_THAT(rig.device->received(), ElementsAre(message));
    EXPECT_TRUE(request.complete.load());
    EXPECT_EQ(completion.calls, 1);
    EXPECT_TRUE(completion.sawComplete) << "complete is set before the callback";
    EXPECT_EQ(completion.request, &request);
    EXPECT_THAT(rig.recorder.packets(), ElementsAre(message));
}

TEST_P(BothModes, SysexThatNeverCompletesIsNeverTouchedAgain)
{
    Rig rig(GetParam());
    rig.midi.SetSysexCompletes(false);
    const Bytes message{0xF0, 0x7D, 0xF7};
    Completion completion;
    auto request = std::make_unique<MidiSysexSendRequest>();
    request->destination = rig.endpoints.destination;
    request->data = message.data();
    request->bytesToSend = static_cast<uint32_t>(message.size());
    request->completionProc = &Completion::Proc;
    request->completionRefCon = &completion;

    EXPECT_EQ(rig.midi.SendSysex(request.get()), 0);
    request.reset();  // the caller gives up; a later touch is a use after free
    rig.midi.Flush();

    EXPECT_THAT(rig.device->received(), IsEmpty());
    EXPECT_EQ(completion.calls, 0);
}

TEST_P(BothModes, EmissionIsCutIntoPacketsAndPacketLists)
{
    const Bytes bytes = Range(10);
    struct Case {
        size_t packetSize;
        size_t packetsPerList;
        std::vector<std::vector<size_t>> sizes;  // packet sizes, per read-callback call
    };
    const Case cases[] = {
        {0, 0, {{10}}},
        {4, 0, {{4, 4, 2}}},
        {4, 2, {{4, 4}, {2}}},
        {3, 1, {{3}, {3}, {3}, {1}}},
        {20, 5, {{10}}},
        {0, 3, {{10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "packetSize " << c.packetSize << ", packetsPerList "
                                        << c.packetsPerList);
        Rig rig(GetParam());
        rig.midi.Emit(rig.endpoints.source, bytes, {0, c.packetSize, c.packetsPerList});
        rig.midi.Flush();

        std::vector<std::vector<size_t>> sizes;
        Bytes joined;
        for (const auto& call : rig.recorder.calls()) {
            sizes.emplace_back();
            for (const Bytes& packet : call.packets) {
                sizes.back().push_back(packet.size());
                joined.insert(joined.end(), packet.begin(), packet.end());
            }
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(joined, bytes);
    }
}

TEST_P(BothModes, NothingArrivesOnceThePortIsCutOff)
{
    struct Case {
        const char* what;
        std::function<MidiStatus(Rig&)> cut;
        std::vector<std::string> portsLeft;
    };
    const Case cases[] = {
        {"disconnect", [](Rig& r) { return r.midi.PortDisconnectSource(r.in, r.endpoints.source); },
         {"out", "in"}},
        {"port dispose", [](Rig& r) { return r.midi.PortDispose(r.in); }, {"out"}},
        {"client dispose", [](Rig& r) { return r.midi.ClientDispose(r.client); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(GetParam());
        ASSERT_EQ(rig.Send({{0x01}}), 0);
        rig.midi.Flush();
        ASSERT_EQ(rig.recorder.calls().size(), 1u);

        EXPECT_EQ(c.cut(rig), 0);
        EXPECT_FALSE(rig.midi.IsConnected(rig.in, rig.endpoints.source));
        EXPECT_EQ(rig.midi.PortNames(), c.portsLeft);
        rig.midi.Emit(rig.endpoints.source, Bytes{0x02});
        rig.midi.Flush();
        EXPECT_EQ(rig.recorder.calls().size(), 1u);
    }
}

TEST_P(BothModes, ConcurrentSendersEachKeepTheirOrder)
{
    Rig rig(GetParam());
    constexpr int kThreads = 4;
    constexpr int kSends = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&rig, t] {
            for (int i = 0; i < kSends; ++i)
                EXPECT_EQ(rig.Send({{static_cast<uint8_t>(t), static_cast<uint8_t>(i)}}), 0);
            rig.midi.Flush();
        });
    }
    // Meanwhile: enumeration, renaming, and a second port coming and going.
    threads.emplace_back([&rig] {
        for (int i = 0; i < kSends; ++i) {
            EXPECT_EQ(rig.midi.Source(0), rig.endpoints.source);
            rig.midi.SetModelName(rig.endpoints.source, i % 2 ? "Echo" : "Renamed");
            MidiObject port = 0;
            Recorder other;
            ASSERT_EQ(rig.midi.InputPortCreate(rig.client, "other", &Recorder::Read, &other,
                                               &port), 0);
            EXPECT_EQ(rig.midi.PortConnectSource(port, rig.endpoints.source, nullptr), 0);
            EXPECT_EQ(rig.midi.PortDispose(port), 0);
        }
    });
    for (auto& thread : threads)
        thread.join();
    rig.midi.Flush();

    const auto received = rig.device->received();
    ASSERT_EQ(received.size(), size_t{kThreads * kSends});
    std::vector<int> next(kThreads, 0);
    for (const Bytes& packet : received)
        EXPECT_EQ(packet[1], next[packet[0]]++) << "sender " << int{packet[0]};
    EXPECT_EQ(rig.recorder.packets(), received);
}

TEST(VirtualMidiThread, NoCallbackRunsAfterPortDisposeReturns)
{
    Rig rig(Mode::Thread);
    // The callback counts its calls and notices any that overlaps or follows
    // the return of PortDispose. Its first call stays in the callback until
    // PortDispose has been called.
    struct Watch {
        std::atomic<int> calls{0};
        std::atomic<bool> disposing{false};
        std::atomic<bool> disposed{false};
        std::atomic<int> late{0};
        static void Read(MidiPacketList, void* readContext, void*)
        {
            auto* self = static_cast<Watch*>(readContext);
            if (self->disposed.load())
                ++self->late;
            if (self->calls.fetch_add(1) == 0) {
                // Bounded, so that a test that failed early does not hang here.
                WaitUntil([self] { return self->disposing.load(); });
                // Time for a PortDispose that does not wait for us to return.
                for (int i = 0; i < 1000 && !self->disposed.load(); ++i)
                    std::this_thread::yield();
            }
            if (self->disposed.load())
                ++self->late;
        }
    } watch;
    MidiObject port = 0;
    ASSERT_EQ(rig.midi.InputPortCreate(rig.client, "watched", &Watch::Read, &watch, &port), 0);
    ASSERT_EQ(rig.midi.PortConnectSource(port, rig.endpoints.source, nullptr), 0);

    constexpr int kEmissions = 1000;
    for (int i = 0; i < kEmissions; ++i)
        rig.midi.Emit(rig.endpoints.source, Bytes{0xF8});
    const bool called = WaitUntil([&watch] { return watch.calls.load() > 0; });
    watch.disposing = true;
    ASSERT_TRUE(called) << "no emission reached the watched port";
    ASSERT_EQ(rig.midi.PortDispose(port), 0);
    watch.disposed = true;
    const int callsAtDispose = watch.calls.load();
    rig.midi.Flush();

    EXPECT_EQ(watch.late.load(), 0);
    EXPECT_EQ(watch.calls.load(), callsAtDispose);
    EXPECT_LT(callsAtDispose, kEmissions) << "disposed with emissions still queued";
    EXPECT_EQ(rig.recorder.calls().size(), size_t{kEmissions}) << "the other port gets them all";
}

TEST(VirtualMidiThread, DeliversByDueTimeAndFlushDoesNotWaitForLaterWork)
{
    Rig rig(Mode::Thread);
    const MidiObject source = rig.endpoints.source;
    constexpr std::chrono::milliseconds kDelay{1000};
    const auto start = std::chrono::steady_clock::now();
    rig.midi.Emit(source, Bytes{0x01}, {.delayMs = 3'600'000});  // never, within this test
    rig.midi.Emit(source, Bytes{0x02}, {.delayMs = static_cast<uint32_t>(kDelay.count())});
    rig.midi.Emit(source, Bytes{0x03});
    rig.midi.Emit(source, Bytes{0x04});
    rig.midi.Flush();
    // Only when this thread was not held up for the whole delay is 0x02 due
    // after the others.
    const bool inTime = std::chrono::steady_clock::now() - start < kDelay;
    const auto flushed = rig.recorder.packets();
    if (inTime) {
        ASSERT_GE(flushed.size(), 2u);
        EXPECT_EQ(flushed[0], Bytes{0x03});
        EXPECT_EQ(flushed[1], Bytes{0x04});
    }

    ASSERT_TRUE(rig.recorder.WaitForCalls(3));
    if (inTime) {
        EXPECT_THAT(rig.recorder.packets(), ElementsAre(Bytes{0x03}, Bytes{0x04}, Bytes{0x02}));
    } else {
        EXPECT_THAT(rig.recorder.packets(), ::testing::UnorderedElementsAre(
                                                Bytes{0x02}, Bytes{0x03}, Bytes{0x04}));
    }
    // Destroying the backend drops the hour-long emission rather than waiting.
}

TEST(VirtualMidiInline, DelayedEmissionWaitsForTheClock)
{
    VirtualClock clock;
    Rig rig(Mode::Inline, &clock, {.delayMs = 50});
    ASSERT_EQ(rig.Send({{0x42}}), 0);
    EXPECT_EQ(rig.device->received().size(), 1u);
    EXPECT_THAT(rig.recorder.calls(), IsEmpty());
    clock.Advance(49);
    EXPECT_THAT(rig.recorder.calls(), IsEmpty());
    clock.Advance(1);
    EXPECT_THAT(rig.recorder.packets(), ElementsAre(Bytes{0x42}));

    Rig clockless(Mode::Inline, nullptr, {.delayMs = 50});
    ASSERT_EQ(clockless.Send({{0x43}}), 0);
    EXPECT_THAT(clockless.recorder.packets(), ElementsAre(Bytes{0x43}));
}

TEST(VirtualMidiInline, EmissionLeftOnTheClockIsDroppedWithTheBackend)
{
    VirtualClock clock;
    Recorder recorder;
    {
        VirtualMidi midi(Mode::Inline, &clock);
        const MidiObject source = midi.AddSource("Src");
        MidiObject client = 0;
        MidiObject port = 0;
        ASSERT_EQ(midi.ClientCreate("c", &client), 0);
        ASSERT_EQ(midi.InputPortCreate(client, "in", &Recorder::Read, &recorder, &port), 0);
        ASSERT_EQ(midi.PortConnectSource(port, source, nullptr), 0);
        midi.Emit(source, Bytes{0x01}, {.delayMs = 10});
    }
    clock.Advance(10);
    EXPECT_THAT(recorder.calls(), IsEmpty());
}

// A device published through MidiServices: found by its name, fed what a
// host sends, its emissions delayed on the clock; withdrawn, it is gone and
// what it still had on its way is dropped.
TEST(VirtualMidiInline, PublishedDeviceIsFedAndEmitsUntilWithdrawn)
{
    VirtualClock clock;
    Recorder recorder;
    VirtualMidi midi(Mode::Inline, &clock);
    struct Fed {
        VirtualMidi* midi = nullptr;
        MidiObject device = 0;
        std::vector<Bytes> packets;
    } fed{&midi, 0, {}};
    auto receive = [](std::span<const uint8_t> bytes, void* context) {
        auto* self = static_cast<Fed*>(context);
        self->packets.emplace_back(bytes.begin(), bytes.end());
        self->midi->DeviceEmit(self->device, bytes, 20);
    };
    ASSERT_EQ(midi.DevicePublish("Dev", receive, &fed, &fed.device), 0);
    ASSERT_NE(fed.device, 0u);
    ASSERT_EQ(midi.NumberOfDestinations(), 1u);
    ASSERT_EQ(midi.NumberOfSources(), 1u);
    const MidiObject destination = midi.Destination(0);
    const MidiObject source = midi.Source(0);
    EXPECT_EQ(midi.ModelName(destination), "Dev");
    EXPECT_EQ(midi.ModelName(source), "Dev");

    MidiObject client = 0, out = 0, in = 0;
    ASSERT_EQ(midi.ClientCreate("host", &client), 0);
    ASSERT_EQ(midi.OutputPortCreate(client, "out", &out), 0);
    ASSERT_EQ(midi.InputPortCreate(client, "in", &Recorder::Read, &recorder, &in), 0);
    ASSERT_EQ(midi.PortConnectSource(in, source, nullptr), 0);
    const Bytes first{0xF0, 0x01, 0xF7};
    const MidiPacket packet{0, first};
    ASSERT_EQ(midi.Send(out, destination, {&packet, 1}), 0);
    EXPECT_THAT(fed.packets, ElementsAre(first));
    clock.Advance(19);
    EXPECT_THAT(recorder.calls(), IsEmpty());
    clock.Advance(1);
    EXPECT_THAT(recorder.packets(), ElementsAre(first));

    // A reply still on its way when the device goes is never delivered.
    ASSERT_EQ(midi.Send(out, destination, {&packet, 1}), 0);
    ASSERT_EQ(midi.DeviceWithdraw(fed.device), 0);
    EXPECT_EQ(midi.NumberOfDestinations(), 0u);
    EXPECT_EQ(midi.NumberOfSources(), 0u);
    EXPECT_FALSE(midi.IsConnected(in, source));
    clock.Advance(20);
    EXPECT_EQ(recorder.packets().size(), 1u);
    EXPECT_NE(midi.Send(out, destination, {&packet, 1}), 0);
    EXPECT_EQ(fed.packets.size(), 2u);
    EXPECT_NE(midi.DeviceEmit(fed.device, first, 0), 0);
    EXPECT_NE(midi.DeviceWithdraw(fed.device), 0);
}

TEST(VirtualMidi, EnumeratesEndpointsInCreationOrder)
{
    VirtualMidi midi(Mode::Inline);
    const std::string longName = std::string(300, 'x') + "\xC3\xA9";  // UTF-8 é at the end
    const MidiObject hidden = midi.AddDestination("Hidden");
    const auto device = midi.AttachDevice("Device", std::make_shared<EchoDevice>());
    const MidiObject unreadable = midi.AddDestination(std::nullopt);
    const MidiObject longSource = midi.AddSource(longName);
    midi.SetNullHandle(hidden);

    struct Case {
        const char* what;
        std::function<MidiObject(uint32_t)> lookup;
        uint32_t count;
        std::vector<MidiObject> handles;  // by index, one past the end included
    };
    const Case cases[] = {
        {"destinations", [&](uint32_t i) { return midi.Destination(i); }, 3,
         {0, device.destination, unreadable, 0}},
        {"sources", [&](uint32_t i) { return midi.Source(i); }, 2,
         {device.source, longSource, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MidiObject> handles;
        for (uint32_t i = 0; i <= c.count; ++i)
            handles.push_back(c.lookup(i));
        EXPECT_EQ(handles, c.handles);
    }
    EXPECT_EQ(midi.NumberOfDestinations(), 3u);
    EXPECT_EQ(midi.NumberOfSources(), 2u);
    EXPECT_EQ(midi.counters().destinationLookups, 4);
    EXPECT_EQ(midi.counters().sourceLookups, 3);

    EXPECT_EQ(midi.ModelName(hidden), "Hidden");
    EXPECT_EQ(midi.ModelName(device.destination), "Device");
    EXPECT_EQ(midi.ModelName(device.source), "Device");
    EXPECT_EQ(midi.ModelName(unreadable), std::nullopt);
    EXPECT_EQ(midi.ModelName(longSource), longName);
    EXPECT_EQ(midi.ModelName(longSource + 1000), std::nullopt);
    midi.SetModelName(device.source, std::nullopt);
    midi.SetModelName(unreadable, "Named");
    EXPECT_EQ(midi.ModelName(device.source), std::nullopt);
    EXPECT_EQ(midi.ModelName(unreadable), "Named");
    midi.SetNullHandle(hidden, false);
    EXPECT_EQ(midi.Destination(0), hidden);

    // One handle space, never reused.
    MidiObject client = 0;
    MidiObject port = 0;
    ASSERT_EQ(midi.ClientCreate("c", &client), 0);
    ASSERT_EQ(midi.OutputPortCreate(client, "o", &port), 0);
    ASSERT_EQ(midi.ClientDispose(client), 0);
    MidiObject again = 0;
    ASSERT_EQ(midi.ClientCreate("c", &again), 0);
    const std::set<MidiObject> all{hidden, device.destination, device.source, unreadable,
                                   longSource, client, port, again};
    EXPECT_EQ(all.size(), 8u);
    EXPECT_FALSE(all.contains(0));
}

TEST(VirtualMidi, ClientCreationCanBeMadeToFail)
{
    VirtualMidi midi(Mode::Inline);
    midi.SetClientCreateFails(true);
    MidiObject client = 99;
    EXPECT_EQ(midi.ClientCreate("c", &client), VirtualMidi::kClientCreateFailed);
    EXPECT_EQ(client, 0u);
    EXPECT_THAT(midi.ClientNames(), IsEmpty());

    midi.SetClientCreateFails(false);
    EXPECT_EQ(midi.ClientCreate("c", &client), 0);
    EXPECT_NE(client, 0u);
    EXPECT_THAT(midi.ClientNames(), ElementsAre("c"));
}

TEST(VirtualMidi, SendStatusKnobFailsSendsWithoutDelivering)
{
    Rig rig(Mode::Inline);
    rig.midi.SetSendStatus(-10);
    EXPECT_EQ(rig.Send({{0x01}}), -10);
    EXPECT_THAT(rig.device->received(), IsEmpty());
    EXPECT_EQ(rig.midi.counters().sends, 1);

    rig.midi.SetSendStatus(0);
    EXPECT_EQ(rig.Send({{0x02}}), 0);
    EXPECT_THAT(rig.device->received(), ElementsAre(Bytes{0x02}));
}

TEST(VirtualMidi, RejectsInvalidObjects)
{
    Rig rig(Mode::Inline);
    const MidiObject deadClient = [&] {
        MidiObject client = 0;
        EXPECT_EQ(rig.midi.ClientCreate("dead", &client), 0);
        EXPECT_EQ(rig.midi.ClientDispose(client), 0);
        return client;
    }();
    const MidiObject destination = rig.endpoints.destination;
    const MidiObject source = rig.endpoints.source;
    const Bytes bytes{0x01};
    const MidiPacket packet{0, bytes};
    const MidiPacketList list(&packet, 1);
    MidiSysexSendRequest toSource;
    toSource.destination = source;
    toSource.data = bytes.data();
    toSource.bytesToSend = 1;

    struct Case {
        const char* what;
        std::function<MidiStatus(MidiObject* port)> call;
        bool clearsPort = false;  // a failed creation leaves *port 0
    };
    MidiReadCallback read = &Recorder::Read;
    const Case cases[] = {
        {"output port on a disposed client",
         [&](MidiObject* p) { return rig.midi.OutputPortCreate(deadClient, "p", p); }, true},
        {"input port on a disposed client",
         [&](MidiObject* p) { return rig.midi.InputPortCreate(deadClient, "p", read, nullptr, p); },
         true},
        {"input port on an endpoint",
         [&](MidiObject* p) { return rig.midi.InputPortCreate(source, "p", read, nullptr, p); }, true},
        {"dispose a disposed client", [&](MidiObject*) { return rig.midi.ClientDispose(deadClient); }},
        {"send through an input port",
         [&](MidiObject*) { return rig.midi.Send(rig.in, destination, list); }},
        {"send through a client",
         [&](MidiObject*) { return rig.midi.Send(rig.client, destination, list); }},
        {"send to a source", [&](MidiObject*) { return rig.midi.Send(rig.out, source, list); }},
        {"connect an output port",
         [&](MidiObject*) { return rig.midi.PortConnectSource(rig.out, source, nullptr); }},
        {"connect a destination",
         [&](MidiObject*) { return rig.midi.PortConnectSource(rig.in, destination, nullptr); }},
        {"disconnect an unknown port",
         [&](MidiObject*) { return rig.midi.PortDisconnectSource(12345, source); }},
        {"dispose an unknown port", [&](MidiObject*) { return rig.midi.PortDispose(12345); }},
        {"dispose a client as a port", [&](MidiObject*) { return rig.midi.PortDispose(rig.client); }},
        {"sysex to a source", [&](MidiObject*) { return rig.midi.SendSysex(&toSource); }},
        {"sysex without a request", [&](MidiObject*) { return rig.midi.SendSysex(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MidiObject port = 77;
        EXPECT_EQ(c.call(&port), VirtualMidi::kInvalidObject);
        EXPECT_EQ(port, c.clearsPort ? 0u : 77u);
    }
    EXPECT_THAT(rig.device->received(), IsEmpty());
    EXPECT_FALSE(toSource.complete.load());
    EXPECT_THAT(rig.midi.ClientNames(), ElementsAre("client"));
    EXPECT_THAT(rig.midi.PortNames(), ElementsAre("out", "in"));
}

// --- the link ---

TEST(VirtualMidiLink, MessagesArriveOnceTheirBytesHaveCrossedOneAfterAnother)
{
    VirtualClock clock;
    Rig rig(Mode::Inline, &clock);
    rig.midi.SetLinkRate(1000);  // a byte a millisecond
    const Bytes ten = Range(10);
    const Bytes five{0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
    ASSERT_EQ(rig.Send({ten}), 0);
    ASSERT_EQ(rig.Send({five}), 0);
    EXPECT_THAT(rig.device->received(), IsEmpty());

    clock.Advance(9);
    EXPECT_THAT(rig.device->received(), IsEmpty());
    clock.Advance(1);  // t = 10: the first has crossed; its echo starts back
    EXPECT_THAT(rig.device->received(), ElementsAre(ten));
    clock.Advance(4);
    EXPECT_THAT(rig.device->received(), ElementsAre(ten));
    clock.Advance(1);  // t = 15: the second waited for the first
    EXPECT_THAT(rig.device->received(), ElementsAre(ten, five));

    // The echoes: the first arrives at 20; the second, ready at 15, waits
    // for the line back and arrives at 25.
    clock.Advance(4);
    EXPECT_THAT(rig.recorder.packets(), IsEmpty());
    clock.Advance(1);
    EXPECT_THAT(rig.recorder.packets(), ElementsAre(ten));
    clock.Advance(4);
    EXPECT_THAT(rig.recorder.packets(), ElementsAre(ten));
    clock.Advance(1);
    EXPECT_THAT(rig.recorder.packets(), ElementsAre(ten, five));

    const VirtualMidi::LinkTraffic traffic = rig.midi.linkTraffic();
    EXPECT_EQ(traffic.bytesToDevices, 15u);
    EXPECT_EQ(traffic.messagesToDevices, 2u);
    EXPECT_EQ(traffic.bytesFromDevices, 15u);
    EXPECT_EQ(traffic.messagesFromDevices, 2u);
}

TEST(VirtualMidiLink, SysexRequestCompletesWhenItHasCrossed)
{
    VirtualClock clock;
    Rig rig(Mode::Inline, &clock);
    rig.midi.SetLinkRate(1000);
    const Bytes message{0xF0, 0x01, 0x02, 0xF7};
    MidiSysexSendRequest request;
    request.destination = rig.endpoints.destination;
    request.data = message.data();
    request.bytesToSend = static_cast<uint32_t>(message.size());
    ASSERT_EQ(rig.midi.SendSysex(&request), 0);

    clock.Advance(3);
    EXPECT_FALSE(request.complete.load());
    EXPECT_THAT(rig.device->received(), IsEmpty());
    clock.Advance(1);
    EXPECT_TRUE(request.complete.load());
    EXPECT_THAT(rig.device->received(), ElementsAre(message));
    EXPECT_EQ(rig.midi.linkTraffic().bytesToDevices, 4u);
}

TEST(VirtualMidiLink, AnEmissionsDelayPassesBeforeItCrosses)
{
    VirtualClock clock;
    Rig rig(Mode::Inline, &clock, {.delayMs = 5});
    rig.midi.SetLinkRate(1000);
    ASSERT_EQ(rig.Send({{0x01, 0x02}}), 0);
    clock.Advance(2);  // arrived; the echo leaves at 7 and arrives at 9
    EXPECT_EQ(rig.device->received().size(), 1u);
    clock.Advance(6);
    EXPECT_THAT(rig.recorder.packets(), IsEmpty());
    clock.Advance(1);
    EXPECT_THAT(rig.recorder.packets(), ElementsAre(Bytes{0x01, 0x02}));
}

TEST(VirtualMidiLink, FractionsOfAMillisecondAddUp)
{
    VirtualClock clock;
    Rig rig(Mode::Inline, &clock);
    rig.midi.SetLinkRate(3125);  // 0.32 ms a byte
    for (uint8_t byte = 1; byte <= 4; ++byte)
        ASSERT_EQ(rig.Send({{byte}}), 0);
    clock.Advance(1);  // 0.32, 0.64 and 0.96 ms have passed by 1 ms; 1.28 has not
    EXPECT_THAT(rig.device->received(), ElementsAre(Bytes{1}, Bytes{2}, Bytes{3}));
    clock.Advance(1);
    EXPECT_EQ(rig.device->received().size(), 4u);
}

TEST(VirtualMidiLink, WithoutARateEverythingArrivesAtOnceAndIsStillCounted)
{
    VirtualClock clock;
    Rig rig(Mode::Inline, &clock);
    rig.midi.SetLinkRate(1000);
    rig.midi.SetLinkRate(0);
    ASSERT_EQ(rig.Send({{0x01, 0x02, 0x03}}), 0);
    EXPECT_EQ(rig.device->received().size(), 1u);
    EXPECT_EQ(rig.recorder.packets().size(), 1u);
    const VirtualMidi::LinkTraffic traffic = rig.midi.linkTraffic();
    EXPECT_EQ(traffic.bytesToDevices, 3u);
    EXPECT_EQ(traffic.bytesFromDevices, 3u);
}

TEST(VirtualMidiLink, MessagesLeftOnTheLinkAreDroppedWithTheBackend)
{
    VirtualClock clock;
    auto device = std::make_shared<EchoDevice>();
    {
        Rig rig(Mode::Inline, &clock);
        rig.midi.SetLinkRate(1000);
        ASSERT_EQ(rig.Send({{0x01}}), 0);
        device = rig.device;
    }
    clock.Advance(10);
    EXPECT_THAT(device->received(), IsEmpty());
}

TEST(VirtualMidiLink, ThreadModeKeepsTheOrderOfEachDirection)
{
    Rig rig(Mode::Thread);
    rig.midi.SetLinkRate(1'000'000);
    constexpr int kMessages = 50;
    std::vector<Bytes> sent;
    for (int i = 0; i < kMessages; ++i) {
        sent.push_back(Range(static_cast<size_t>(1 + i % 7)));
        sent.back().front() = static_cast<uint8_t>(i);
        ASSERT_EQ(rig.Send({sent.back()}), 0);
    }
    ASSERT_TRUE(rig.recorder.WaitForCalls(kMessages));
    EXPECT_EQ(rig.device->received(), sent);
    EXPECT_EQ(rig.recorder.packets(), sent);
    const VirtualMidi::LinkTraffic traffic = rig.midi.linkTraffic();
    EXPECT_EQ(traffic.messagesToDevices, uint64_t{kMessages});
    EXPECT_EQ(traffic.messagesFromDevices, uint64_t{kMessages});
    EXPECT_EQ(traffic.bytesToDevices, traffic.bytesFromDevices);
}

}  // namespace
}  // namespace velk
