/*
 * Tests VirtualMidi, an in-process MIDI backend, in its two delivery modes. In Thread mode a
 * backend thread delivers and Flush waits for work that is already due. In Inline mode sends,
 * device echoes and read callbacks run on the caller's thread, and delays wait on a VirtualClock.
 * A Rig wires an EchoDevice to a client connection whose read callback fills a Recorder, so most
 * tests drive Send, SendSysex or Emit and then compare what the device received with what the
 * Recorder saw. Other tests cover the endpoint listing, failure knobs, invalid handles,
 * MidiServices' default SysEx path and a simulated link whose byte rate spaces messages out on the
 * clock.
 */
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
#include <tuple>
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
    // The deadline is fixed once, so the whole wait is bounded by kPatience however often `done`
    // is polled.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        // Checked only after `done` has failed, so a condition that holds on the last poll before
        // the deadline still passes.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // A short sleep keeps the poll from spinning a core while the MIDI thread works.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Returns the bytes 0, 1, ..., count-1, each index cast to uint8_t, so values wrap past 255:
// Range(10) is 0..9, and in Range(300) index 256 holds 0.
Bytes Range(size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// What a connection's read callback was given, call by call.
class Recorder {
public:
    // One read-callback invocation, keeping its packets grouped so tests can check how an emission
    // was cut into packet lists.
    struct Call {
        std::vector<Bytes> packets;
    };

    // Matches MidiReadCallback, and `readContext` must be the Recorder. Each packet's bytes are
    // copied out, so the record does not depend on the list after the callback returns.
    static void Read(MidiPacketList packets, void* readContext)
    {
        auto* self = static_cast<Recorder*>(readContext);
        Call call;
        for (const MidiPacket& packet : packets)
            call.packets.emplace_back(packet.bytes.begin(), packet.bytes.end());
        // Only the append is locked, so the copying above runs outside it. notify_all wakes any
        // WaitForCalls.
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(std::move(call));
        self->changed_.notify_all();
    }

    // Returns a copy taken under the lock, so a test can iterate it while the MIDI thread keeps
    // appending.
    std::vector<Call> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Every packet, in arrival order, whatever call it came in.
    std::vector<Bytes> packets() const
    {
        // Flattens one snapshot of calls(): calls {{a, b}, {c}} give {a, b, c}.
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
        // The predicate covers spurious wakeups and calls that had all arrived before the wait
        // began. wait_for returns false only when the count is still short at timeout.
        return changed_.wait_for(lock, kPatience, [&] { return calls_.size() >= count; });
    }

private:
    // Mutable so the const accessors can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

// Sends back whatever it receives, with `options`.
class EchoDevice final : public VirtualDevice {
public:
    // `options` is applied to every echo, for example a delayMs that holds the reply back.
    explicit EchoDevice(EmitOptions options = {}) : options_(options) {}

    // Records the packet and the thread it came on, then echoes it through the link.
    void Receive(std::span<const uint8_t> packet, const DeviceLink& link) override
    {
        {
            // The lock is released before Emit, so in Inline mode the echo, which can reach a read
            // callback on this same thread, does not run under this device's lock.
            std::lock_guard lock(mutex_);
            received_.emplace_back(packet.begin(), packet.end());
            // The set of thread ids lets a test tell Inline delivery (caller's thread only) from
            // Thread delivery.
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

// An echo device and a client with a connection to it.
struct Rig {
    // Builds the device, the backend, a client and one connection in that order. Failures here are
    // recorded with EXPECT and construction goes on.
    explicit Rig(Mode mode, VirtualClock* clock = nullptr, EmitOptions echo = {})
        : device(std::make_shared<EchoDevice>(echo)), midi(mode, clock)
    {
        // Registers the device under model name "Echo", which yields its destination and source
        // endpoint handles.
        endpoints = midi.AttachDevice("Echo", device);
        EXPECT_EQ(midi.ClientCreate("client", &client), 0);
        // The main connection, whose echoes reach `recorder`.
        EXPECT_EQ(Open(&Recorder::Read, &recorder, &connection), 0);
    }

    // Another connection of the client to the device, its ports named
    // "out" and "in", what the device emits going to `read`.
    MidiStatus Open(MidiReadCallback read, void* context, MidiObject* opened)
    {
        // Spec order: client, the destination sends go to with its port name, the source heard
        // from with its port name, then the callback and its context.
        return midi.Connect({client, endpoints.destination, "out", endpoints.source, "in", read,
                             context},
                            opened);
    }

    // Each byte vector becomes one packet of a single list, so Send({a, b}) is one Send call
    // carrying two packets.
    MidiStatus Send(std::vector<Bytes> packets)
    {
        std::vector<MidiPacket> list;
        for (const Bytes& bytes : packets)
            list.push_back({0, bytes});
        return midi.Send(connection, list);
    }

    // Declared before `midi`, so they outlive its MIDI thread.
    Recorder recorder;
    // Shared so a test can keep the device alive after the Rig is gone.
    std::shared_ptr<EchoDevice> device;
    // The device is also declared before `midi`, so it too is destroyed only after the backend.
    VirtualMidi midi;
    VirtualMidi::DeviceEndpoints endpoints;
    // Stays 0 until ClientCreate fills it. The listing test expects no valid handle to be 0.
    MidiObject client = 0;
    MidiObject connection = 0;
};

// Runs each TEST_P once per delivery mode.
class BothModes : public ::testing::TestWithParam<Mode> {};

// The empty prefix and the name generator give suite names ending in "Thread" and "Inline".
INSTANTIATE_TEST_SUITE_P(, BothModes, ::testing::Values(Mode::Thread, Mode::Inline),
                         [](const ::testing::TestParamInfo<Mode>& param) {
                             return param.param == Mode::Thread ? "Thread" : "Inline";
                         });

TEST_P(BothModes, SendReachesTheDeviceAndItsEchoTheReadCallback)
{
    Rig rig(GetParam());
    const Bytes first{0x90, 0x40, 0x7F};
    const Bytes second{0xF0, 0x01, 0x02, 0xF7};

    // One Send with two packets. The device echoes each packet separately, so the Recorder should
    // see two calls of one packet each.
    ASSERT_EQ(rig.Send({first, second}), 0);
    if (GetParam() == Mode::Inline) {
        EXPECT_EQ(rig.recorder.calls().size(), 2u) << "inline: delivered before Send returns";
    }
    // In Thread mode this waits for the queued deliveries; Inline has already delivered.
    rig.midi.Flush();

    EXPECT_THAT(rig.device->received(), ElementsAre(first, second));
    const auto calls = rig.recorder.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0].packets, ElementsAre(first));
    EXPECT_THAT(calls[1].packets, ElementsAre(second));
    // Inline: the device ran only on the test thread. Thread: it ran on another thread, so the set
    // differs.
    const bool onCaller = rig.device->threads() == std::set{std::this_thread::get_id()};
    EXPECT_EQ(onCaller, GetParam() == Mode::Inline);
}

// Counts completion callbacks, records whether `complete` was already set when the callback ran,
// and records which request it was given.
struct Completion {
    int calls = 0;
    bool sawComplete = false;
    MidiSysexSendRequest* request = nullptr;

    static void Proc(MidiSysexSendRequest* request)
    {
        auto* self = static_cast<Completion*>(request->completionRefCon);
        ++self->calls;
        // Read inside the callback so a test can check that `complete` is set before the callback
        // runs, not after.
        self->sawComplete = request->complete.load(std::memory_order_acquire);
        self->request = request;
    }
};

// A request for `message`, reporting to `completion` when it is given.
void Fill(MidiSysexSendRequest& request, const Bytes& message, Completion* completion = nullptr)
{
    // The request points into `message`, so the message must outlive the request's delivery.
    request.data = message.data();
    request.bytesToSend = static_cast<uint32_t>(message.size());
    // Without a Completion, completionProc and completionRefCon keep their default-constructed
    // values.
    if (completion != nullptr) {
        request.completionProc = &Completion::Proc;
        request.completionRefCon = completion;
    }
}

TEST_P(BothModes, SysexRequestArrivesAsOnePacketThenCompletes)
{
    Rig rig(GetParam());
    // A 300-byte message framed by 0xF0 and 0xF7. The device should receive it as one packet, not
    // cut up.
    const Bytes message = [] {
        Bytes bytes = Range(300);
        bytes.front() = 0xF0;
        bytes.back() = 0xF7;
        return bytes;
    }();
    Completion completion;
    MidiSysexSendRequest request;
    Fill(request, message, &completion);

    // Inline completes the request before SendSysex returns; Thread completes it by the time Flush
    // returns.
    ASSERT_EQ(rig.midi.SendSysex(rig.connection, &request), 0);
    if (GetParam() == Mode::Inline) {
        EXPECT_TRUE(request.complete.load()) << "inline: complete before SendSysex returns";
    }
    rig.midi.Flush();

    EXPECT_THAT(rig.device->received(), ElementsAre(message));
    EXPECT_TRUE(request.complete.load());
    EXPECT_EQ(completion.calls, 1);
    EXPECT_TRUE(completion.sawComplete) << "complete is set before the callback";
    EXPECT_EQ(completion.request, &request);
    // The echo comes back as one packet too.
    EXPECT_THAT(rig.recorder.packets(), ElementsAre(message));
}

TEST_P(BothModes, SysexThatNeverCompletesIsNeverTouchedAgain)
{
    Rig rig(GetParam());
    // With completion off, the backend should neither deliver the request nor touch it again.
    rig.midi.SetSysexCompletes(false);
    const Bytes message{0xF0, 0x7D, 0xF7};
    Completion completion;
    auto request = std::make_unique<MidiSysexSendRequest>();
    Fill(*request, message, &completion);

    EXPECT_EQ(rig.midi.SendSysex(rig.connection, request.get()), 0);
    request.reset();  // the caller gives up; a later touch is a use after free
    rig.midi.Flush();

    EXPECT_THAT(rig.device->received(), IsEmpty());
    // `completion` is still alive on the stack, so any late callback would show up as a nonzero
    // count.
    EXPECT_EQ(completion.calls, 0);
}

// Emit options are {delayMs, packetSize, packetsPerList}, with 0 meaning no limit. For 10 bytes:
// {4, 0} gives packets 4, 4, 2 in one list; {4, 2} gives lists {4, 4} and {2}; {3, 1} gives one
// packet per call; {20, 5} and {0, 3} give a single 10-byte packet.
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
        // A fresh Rig per case, so earlier cases' calls are not counted.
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
        // Joining every packet must give back the original bytes, with none lost or reordered.
        EXPECT_EQ(joined, bytes);
    }
}

// Three ways of cutting the connection off. Disconnect and disposing the client also remove the
// connection's "out" and "in" ports; removing the source leaves them.
TEST_P(BothModes, NothingArrivesOnceTheConnectionIsCutOff)
{
    struct Case {
        const char* what;
        std::function<MidiStatus(Rig&)> cut;
        std::vector<std::string> portsLeft;
    };
    const Case cases[] = {
        {"disconnect", [](Rig& r) { return r.midi.Disconnect(r.connection); }, {}},
        {"client dispose", [](Rig& r) { return r.midi.ClientDispose(r.client); }, {}},
        {"source removed",
         [](Rig& r) {
             r.midi.RemoveEndpoint(r.endpoints.source);
             return MidiStatus{0};
         },
         {"out", "in"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(GetParam());
        // One delivery first, to show the connection worked before it was cut.
        ASSERT_EQ(rig.Send({{0x01}}), 0);
        rig.midi.Flush();
        ASSERT_EQ(rig.recorder.calls().size(), 1u);

        EXPECT_EQ(c.cut(rig), 0);
        EXPECT_FALSE(rig.midi.IsConnected(rig.connection, rig.endpoints.source));
        EXPECT_EQ(rig.midi.PortNames(), c.portsLeft);
        // An Emit straight on the source after the cut must not add a call.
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
            // Each sender flushes concurrently with the others and with the thread below.
            rig.midi.Flush();
        });
    }
    // Meanwhile: listing, renaming, and a second connection coming and going.
    threads.emplace_back([&rig] {
        // The device's endpoints list as destination then source, so index 1 is the source.
        for (int i = 0; i < kSends; ++i) {
            const std::vector<MidiEndpoint> listed = rig.midi.Endpoints();
            ASSERT_EQ(listed.size(), 2u);
            EXPECT_EQ(listed[1].handle, rig.endpoints.source);
            // Toggles the source's model name, starting with "Renamed" at i = 0.
            rig.midi.SetModelName(rig.endpoints.source, i % 2 ? "Echo" : "Renamed");
            MidiObject connection = 0;
            // `other` is disconnected before it goes out of scope, so no callback can reach it
            // afterwards.
            Recorder other;
            ASSERT_EQ(rig.Open(&Recorder::Read, &other, &connection), 0);
            EXPECT_EQ(rig.midi.Disconnect(connection), 0);
        }
    });
    for (auto& thread : threads)
        thread.join();
    rig.midi.Flush();

    const auto received = rig.device->received();
    // 4 senders × 100 sends = 400 packets, all of them delivered.
    ASSERT_EQ(received.size(), size_t{kThreads * kSends});
    std::vector<int> next(kThreads, 0);
    // next[t] is the index expected from sender t: packet {2, 5} must follow {2, 0} through {2,
    // 4}.
    for (const Bytes& packet : received)
        EXPECT_EQ(packet[1], next[packet[0]]++) << "sender " << int{packet[0]};
    // Echoes reach the Recorder in the same order the device received them.
    EXPECT_EQ(rig.recorder.packets(), received);
}

// After Disconnect returns, its callback must not run: neither a call already in progress nor a
// queued one.
TEST(VirtualMidiThread, NoCallbackRunsAfterDisconnectReturns)
{
    Rig rig(Mode::Thread);
    // The callback counts its calls and notices any that overlaps or follows
    // the return of Disconnect. Its first call stays in the callback until
    // Disconnect has been called.
    struct Watch {
        std::atomic<int> calls{0};
        std::atomic<bool> disposing{false};
        std::atomic<bool> disposed{false};
        std::atomic<int> late{0};
        static void Read(MidiPacketList, void* readContext)
        {
            auto* self = static_cast<Watch*>(readContext);
            // `late` is checked both on entry and on exit, which catches a call that begins after
            // Disconnect returned and one that was still running when it returned.
            if (self->disposed.load())
                ++self->late;
            if (self->calls.fetch_add(1) == 0) {
                // Bounded, so that a test that failed early does not hang here.
                WaitUntil([self] { return self->disposing.load(); });
                // Time for a Disconnect that does not wait for us to return.
                for (int i = 0; i < 1000 && !self->disposed.load(); ++i)
                    std::this_thread::yield();
            }
            if (self->disposed.load())
                ++self->late;
        }
    } watch;
    MidiObject watched = 0;
    // A second connection to the same source, alongside the Rig's own.
    ASSERT_EQ(rig.Open(&Watch::Read, &watch, &watched), 0);

    constexpr int kEmissions = 1000;
    // 1000 clock bytes, so many are still queued while the first callback is held inside.
    for (int i = 0; i < kEmissions; ++i)
        rig.midi.Emit(rig.endpoints.source, Bytes{0xF8});
    const bool called = WaitUntil([&watch] { return watch.calls.load() > 0; });
    // Set before the assertion, so the held callback is released even when the assertion fails.
    // Disconnect below should then block until that callback returns.
    watch.disposing = true;
    ASSERT_TRUE(called) << "no emission reached the watched connection";
    // Expected to wait for the in-progress callback. The callback's yield loop gives a Disconnect
    // that does not wait time to return and set `disposed` while the callback is still running.
    ASSERT_EQ(rig.midi.Disconnect(watched), 0);
    watch.disposed = true;
    const int callsAtDispose = watch.calls.load();
    rig.midi.Flush();

    EXPECT_EQ(watch.late.load(), 0);
    EXPECT_EQ(watch.calls.load(), callsAtDispose);
    // If every emission had already been delivered, the test would not exercise queued work.
    EXPECT_LT(callsAtDispose, kEmissions) << "disconnected with emissions still queued";
    // Only the watched connection is cut, so the Recorder's connection receives all 1000
    // emissions.
    EXPECT_EQ(rig.recorder.calls().size(), size_t{kEmissions})
        << "the other connection gets them all";
}

TEST(VirtualMidiThread, DeliversByDueTimeAndFlushDoesNotWaitForLaterWork)
{
    Rig rig(Mode::Thread);
    const MidiObject source = rig.endpoints.source;
    constexpr std::chrono::milliseconds kDelay{1000};
    const auto start = std::chrono::steady_clock::now();
    // 3,600,000 ms is one hour. Flush must not wait for it.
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

    // Waits for 0x03, 0x04 and the one-second 0x02. The hour-long emission is not counted.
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
    // Every echo is delayed 50 ms on the virtual clock.
    Rig rig(Mode::Inline, &clock, {.delayMs = 50});
    ASSERT_EQ(rig.Send({{0x42}}), 0);
    // The device gets the message at once. Only its echo waits on the clock.
    EXPECT_EQ(rig.device->received().size(), 1u);
    EXPECT_THAT(rig.recorder.calls(), IsEmpty());
    // At 49 ms the echo is not due; at 50 it is delivered within Advance.
    clock.Advance(49);
    EXPECT_THAT(rig.recorder.calls(), IsEmpty());
    clock.Advance(1);
    EXPECT_THAT(rig.recorder.packets(), ElementsAre(Bytes{0x42}));

    // With no clock, the test expects the 50 ms delay to be skipped and the echo delivered at
    // once.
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
        // A bare source with no device behind it.
        const MidiObject source = midi.AddSource("Src");
        MidiObject client = 0;
        MidiObject connection = 0;
        ASSERT_EQ(midi.ClientCreate("c", &client), 0);
        // Destination 0 makes a listen-only connection.
        ASSERT_EQ(midi.Connect({client, 0, "out", source, "in", &Recorder::Read, &recorder},
                               &connection),
                  0);
        midi.Emit(source, Bytes{0x01}, {.delayMs = 10});
    }
    // The clock and the Recorder outlive the backend. Advancing past the delay must not deliver
    // the emission the destroyed backend had scheduled.
    clock.Advance(10);
    EXPECT_THAT(recorder.calls(), IsEmpty());
}

// A device published through MidiPublisher: found by its name, fed what a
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
    // Records what the host sent, then emits it back with a 20 ms delay. fed.device is filled by
    // DevicePublish before any packet arrives.
    auto receive = [](std::span<const uint8_t> bytes, void* context) {
        auto* self = static_cast<Fed*>(context);
        self->packets.emplace_back(bytes.begin(), bytes.end());
        self->midi->DeviceEmit(self->device, bytes, 20);
    };
    // Publishing goes through the MidiPublisher interface that VirtualMidi implements.
    MidiPublisher& publisher = midi;
    ASSERT_EQ(publisher.DevicePublish("Dev", receive, &fed, &fed.device), 0);
    ASSERT_NE(fed.device, 0u);
    const std::vector<MidiEndpoint> listed = midi.Endpoints();
    // One published device lists as a destination and a source, both with its model name.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].kind, MidiEndpoint::Kind::Destination);
    EXPECT_EQ(listed[1].kind, MidiEndpoint::Kind::Source);
    const MidiObject destination = listed[0].handle;
    const MidiObject source = listed[1].handle;
    EXPECT_EQ(listed[0].model, "Dev");
    EXPECT_EQ(listed[1].model, "Dev");

    MidiObject client = 0, connection = 0;
    ASSERT_EQ(midi.ClientCreate("host", &client), 0);
    ASSERT_EQ(midi.Connect({client, destination, "out", source, "in", &Recorder::Read, &recorder},
                           &connection),
              0);
    const Bytes first{0xF0, 0x01, 0xF7};
    const MidiPacket packet{0, first};
    // Inline mode, so the device is fed before Send returns.
    ASSERT_EQ(midi.Send(connection, {&packet, 1}), 0);
    EXPECT_THAT(fed.packets, ElementsAre(first));
    // The reply is due at 20 ms, so it is absent at 19 and present at 20.
    clock.Advance(19);
    EXPECT_THAT(recorder.calls(), IsEmpty());
    clock.Advance(1);
    EXPECT_THAT(recorder.packets(), ElementsAre(first));

    // A reply still on its way when the device goes is never delivered.
    ASSERT_EQ(midi.Send(connection, {&packet, 1}), 0);
    // Withdrawn while the second reply is still on the clock.
    ASSERT_EQ(publisher.DeviceWithdraw(fed.device), 0);
    EXPECT_THAT(midi.Endpoints(), IsEmpty());
    EXPECT_FALSE(midi.IsConnected(connection, source));
    // Past the reply's due time, only the first reply has ever arrived.
    clock.Advance(20);
    EXPECT_EQ(recorder.packets().size(), 1u);
    // Sending to the withdrawn device fails, and the device is not fed again, so it still has 2
    // packets.
    EXPECT_NE(midi.Send(connection, {&packet, 1}), 0);
    EXPECT_EQ(fed.packets.size(), 2u);
    // A withdrawn handle is rejected both for emitting and for a second withdrawal.
    EXPECT_NE(publisher.DeviceEmit(fed.device, first, 0), 0);
    EXPECT_NE(publisher.DeviceWithdraw(fed.device), 0);
}

// An endpoint as a value that prints and compares.
using Listed = std::tuple<MidiObject, bool /* source */, std::optional<std::string> /* model */,
                          std::optional<std::string> /* port */>;

// Turns the endpoint listing into tuples that gmock can print and compare.
std::vector<Listed> ListingOf(VirtualMidi& midi)
{
    std::vector<Listed> listed;
    for (const MidiEndpoint& endpoint : midi.Endpoints())
        listed.emplace_back(endpoint.handle, endpoint.kind == MidiEndpoint::Kind::Source,
                            endpoint.model, endpoint.port);
    return listed;
}

TEST(VirtualMidi, ListsDestinationsThenSourcesInCreationOrder)
{
    VirtualMidi midi(Mode::Inline);
    const std::string longName = std::string(300, 'x') + "\xC3\xA9";  // UTF-8 é at the end
    // "Hidden" is later set to report a null handle, so it lists with handle 0 until that is
    // undone.
    const MidiObject hidden = midi.AddDestination("Hidden");
    const auto device = midi.AttachDevice("Device", std::make_shared<EchoDevice>());
    // An endpoint without a model name lists with neither model nor port.
    const MidiObject unreadable = midi.AddDestination(std::nullopt);
    const MidiObject longSource = midi.AddSource(longName);
    midi.SetNullHandle(hidden);

    // Each with its model name, which is also its port name.
    EXPECT_THAT(ListingOf(midi),
                ElementsAre(Listed{0, false, "Hidden", "Hidden"},
                            Listed{device.destination, false, "Device", "Device"},
                            Listed{unreadable, false, std::nullopt, std::nullopt},
                            Listed{device.source, true, "Device", "Device"},
                            Listed{longSource, true, longName, longName}));
    // Only the one Endpoints call above has been counted as a listing.
    EXPECT_EQ(midi.counters().listings, 1);

    midi.SetModelName(device.source, std::nullopt);
    midi.SetModelName(unreadable, "Named");
    midi.SetNullHandle(hidden, false);
    EXPECT_THAT(ListingOf(midi),
                ElementsAre(Listed{hidden, false, "Hidden", "Hidden"},
                            Listed{device.destination, false, "Device", "Device"},
                            Listed{unreadable, false, "Named", "Named"},
                            Listed{device.source, true, std::nullopt, std::nullopt},
                            Listed{longSource, true, longName, longName}));
    // Removing the device's destination leaves 4 of the 5 endpoints.
    midi.RemoveEndpoint(device.destination);
    EXPECT_EQ(ListingOf(midi).size(), 4u);

    // One handle space, never reused.
    MidiObject client = 0;
    MidiObject connection = 0;
    ASSERT_EQ(midi.ClientCreate("c", &client), 0);
    // A null context is acceptable here because nothing is emitted on this connection.
    ASSERT_EQ(midi.Connect({client, 0, "o", longSource, "i", &Recorder::Read, nullptr}, &connection),
              0);
    ASSERT_EQ(midi.ClientDispose(client), 0);
    MidiObject again = 0;
    ASSERT_EQ(midi.ClientCreate("c", &again), 0);
    // Endpoints, clients and connections share one handle space: a client created after a dispose
    // gets a new handle, so all 8 differ and none is 0.
    const std::set<MidiObject> all{hidden, device.destination, device.source, unreadable,
                                   longSource, client, connection, again};
    EXPECT_EQ(all.size(), 8u);
    EXPECT_FALSE(all.contains(0));
}

TEST(VirtualMidi, ClientCreationCanBeMadeToFail)
{
    VirtualMidi midi(Mode::Inline);
    midi.SetClientCreateFails(true);
    // 99 shows that a failed ClientCreate writes 0 rather than leaving the variable untouched.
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
    // The configured status is returned as is. The send is still counted but not delivered.
    rig.midi.SetSendStatus(-10);
    EXPECT_EQ(rig.Send({{0x01}}), -10);
    EXPECT_THAT(rig.device->received(), IsEmpty());
    // counters().sends counts attempts, including failed ones.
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
    // A connection that only listens: it has nowhere to send.
    MidiObject listener = 0;
    // A connection with destination 0 may listen, but Send and SendSysex on it must fail.
    ASSERT_EQ(rig.midi.Connect({rig.client, 0, "o", source, "i", &Recorder::Read, nullptr},
                               &listener),
              0);
    const Bytes bytes{0x01};
    const MidiPacket packet{0, bytes};
    const MidiPacketList list(&packet, 1);
    MidiSysexSendRequest request;
    Fill(request, bytes);
    MidiReadCallback read = &Recorder::Read;
    // Builds a spec with the given client, destination and source, used to try wrong kinds of
    // object in each slot.
    auto spec = [&](MidiObject client, MidiObject to, MidiObject from) {
        return MidiConnectionSpec{client, to, "p", from, "q", read, nullptr};
    };

    struct Case {
        const char* what;
        std::function<MidiStatus(MidiObject* connection)> call;
        bool clearsConnection = false;  // a failed Connect leaves *connection 0
    };
    const Case cases[] = {
        {"connect on a disposed client",
         [&](MidiObject* c) { return rig.midi.Connect(spec(deadClient, destination, source), c); },
         true},
        {"connect on an endpoint as client",
         [&](MidiObject* c) { return rig.midi.Connect(spec(source, destination, source), c); },
         true},
        {"connect to a source as destination",
         [&](MidiObject* c) { return rig.midi.Connect(spec(rig.client, source, source), c); }, true},
        {"connect to a destination as source",
         [&](MidiObject* c) { return rig.midi.Connect(spec(rig.client, destination, destination), c); },
         true},
        {"dispose a disposed client", [&](MidiObject*) { return rig.midi.ClientDispose(deadClient); }},
        {"send on a client", [&](MidiObject*) { return rig.midi.Send(rig.client, list); }},
        {"send on an endpoint", [&](MidiObject*) { return rig.midi.Send(destination, list); }},
        {"send without a destination", [&](MidiObject*) { return rig.midi.Send(listener, list); }},
        {"disconnect an unknown connection", [&](MidiObject*) { return rig.midi.Disconnect(12345); }},
        {"disconnect a client", [&](MidiObject*) { return rig.midi.Disconnect(rig.client); }},
        {"sysex on an endpoint",
         [&](MidiObject*) { return rig.midi.SendSysex(destination, &request); }},
        {"sysex without a destination",
         [&](MidiObject*) { return rig.midi.SendSysex(listener, &request); }},
        {"sysex without a request",
         [&](MidiObject*) { return rig.midi.SendSysex(rig.connection, nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 77 shows whether a call wrote to *connection: failed Connects must set it to 0, and the
        // other calls must leave it alone.
        MidiObject connection = 77;
        EXPECT_EQ(c.call(&connection), VirtualMidi::kInvalidObject);
        EXPECT_EQ(connection, c.clearsConnection ? 0u : 77u);
    }
    EXPECT_THAT(rig.device->received(), IsEmpty());
    // None of the rejected calls completes the request.
    EXPECT_FALSE(request.complete.load());
    EXPECT_THAT(rig.midi.ClientNames(), ElementsAre("client"));
    // Only the Rig's "out"/"in" and the listener's "o"/"i" ports exist, so no failed Connect left
    // a port behind.
    EXPECT_THAT(rig.midi.PortNames(), ElementsAre("out", "in", "o", "i"));
}

// A backend that leaves SysEx to MidiServices: the message goes out through
// Send as one packet, and the request is complete when the call returns.
TEST(MidiServicesSysex, ByDefaultIsOneSendAndCompletesBeforeReturning)
{
    // Only Send is implemented. SendSysex is MidiServices' own default, which the test expects to
    // pass the whole message to Send as one packet.
    class SendOnly final : public MidiServices {
    public:
        std::vector<MidiEndpoint> Endpoints() override { return {}; }
        MidiStatus ClientCreate(const std::string&, MidiObject*) override { return -1; }
        MidiStatus ClientDispose(MidiObject) override { return -1; }
        MidiStatus Connect(const MidiConnectionSpec&, MidiObject*) override { return -1; }
        MidiStatus Disconnect(MidiObject) override { return -1; }
        MidiStatus Send(MidiObject connection, MidiPacketList packets) override
        {
            std::vector<Bytes> list;
            for (const MidiPacket& packet : packets)
                list.emplace_back(packet.bytes.begin(), packet.bytes.end());
            sent.emplace_back(connection, std::move(list));
            // The configured status is what SendSysex is expected to return.
            return status;
        }
        MidiStatus status = 0;
        std::vector<std::pair<MidiObject, std::vector<Bytes>>> sent;
    };
    // 600 bytes framed as SysEx, still expected to be sent as a single packet.
    Bytes message = Range(600);
    message.front() = 0xF0;
    message.back() = 0xF7;
    struct Case {
        const char* what;
        MidiStatus status;
        bool completes;
    };
    // "refused": Send's nonzero status comes back through SendSysex, and the request is left
    // incomplete with no callback.
    for (const Case& c : {Case{"sent", 0, true}, Case{"refused", -7, false}}) {
        SCOPED_TRACE(c.what);
        SendOnly backend;
        backend.status = c.status;
        Completion completion;
        MidiSysexSendRequest request;
        Fill(request, message, &completion);

        // Handle 42 is never created. It only shows that the connection argument is passed to Send
        // unchanged.
        EXPECT_EQ(backend.SendSysex(42, &request), c.status);

        ASSERT_EQ(backend.sent.size(), 1u);
        EXPECT_EQ(backend.sent[0].first, 42u);
        EXPECT_THAT(backend.sent[0].second, ElementsAre(message));
        EXPECT_EQ(request.complete.load(), c.completes);
        EXPECT_EQ(completion.calls, c.completes ? 1 : 0);
        EXPECT_EQ(completion.sawComplete, c.completes) << "complete is set before the callback";
    }
}

// --- the link ---

TEST(VirtualMidiLink, MessagesArriveOnceTheirBytesHaveCrossedOneAfterAnother)
{
    VirtualClock clock;
    Rig rig(Mode::Inline, &clock);
    // 1000 bytes per second. The ten-byte message takes 10 ms to cross; the five-byte one queues
    // behind it and arrives at 15 ms.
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

    // Each direction carried both messages: 10 + 5 = 15 bytes.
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
    Fill(request, message);
    // Four bytes at one byte per millisecond: the request completes, and the device receives the
    // message, at 4 ms.
    ASSERT_EQ(rig.midi.SendSysex(rig.connection, &request), 0);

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
    // At t = 8 the echo is still crossing; at t = 9 it has arrived.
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
    // Four one-byte sends queued back to back finish at 0.32, 0.64, 0.96 and 1.28 ms. The
    // fractions are carried, not rounded up per byte; rounding each byte up to 1 ms would let only
    // one arrive by 1 ms.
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
    // A rate of 0 turns the link delay off again after the 1000 set above.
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
    // Kept outside the Rig so the device can be inspected after the backend is gone.
    auto device = std::make_shared<EchoDevice>();
    {
        Rig rig(Mode::Inline, &clock);
        rig.midi.SetLinkRate(1000);
        ASSERT_EQ(rig.Send({{0x01}}), 0);
        device = rig.device;
    }
    // The clock outlives the backend. The one-byte message still on the link must not reach the
    // device after the backend is destroyed.
    clock.Advance(10);
    EXPECT_THAT(device->received(), IsEmpty());
}

TEST(VirtualMidiLink, ThreadModeKeepsTheOrderOfEachDirection)
{
    Rig rig(Mode::Thread);
    // A million bytes per second. Messages of 1 to 7 bytes, each starting with its index, must
    // arrive in send order in both directions.
    rig.midi.SetLinkRate(1'000'000);
    constexpr int kMessages = 50;
    std::vector<Bytes> sent;
    for (int i = 0; i < kMessages; ++i) {
        // Sizes cycle through 1..7. The first byte is set to i, so every message is distinct.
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
    // Each message is echoed unchanged, so both directions carry the same number of bytes.
    EXPECT_EQ(traffic.bytesToDevices, traffic.bytesFromDevices);
}

}  // namespace
}  // namespace velk
