// The RtMidi backend's contract for long messages, over the real MIDI
// system: a SysEx message of the longest size the API delivers whole
// arrives whole at another client, and a longer one is refused with a
// status and a log line instead of being lost. Each API's case skips,
// saying why, when it is not available: `scripts/alsa-vm
// build/bin/velk_alsa_tests` runs the ALSA case in a guest with the ALSA
// sequencer; the JACK case needs a running JACK server.
#include <gtest/gtest.h>

#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtmidi/RtMidiServices.h"
#include "support/Log.h"

namespace velk {
namespace {

using Api = RtMidiServices::Api;
using Bytes = std::vector<uint8_t>;

// Far beyond any delivery on a loaded machine: only a lost message waits
// that long.
constexpr auto kArrivalPatience = std::chrono::seconds(10);

// Another client with an input port, as a device would have: it keeps
// every message that arrives. Its input buffer takes any message whole (on
// ALSA a message longer than the buffer is lost at the receiving end).
class Sink {
public:
    Sink(Api api, const std::string& name)
        : in_(api == Api::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK, name)
    {
        in_.ignoreTypes(false, true, true);
        in_.setBufferSize(65536, 4);
        in_.setCallback(&Sink::Callback, this);
        in_.openVirtualPort("in");
    }
    ~Sink() { in_.cancelCallback(); }

    // The messages that arrived up to and including `last`; empty when
    // `last` did not arrive in time.
    std::vector<Bytes> ReceivedUntil(const Bytes& last)
    {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, kArrivalPatience, [&] {
                return !messages_.empty() && messages_.back() == last;
            }))
            return {};
        return messages_;
    }

private:
    static void Callback(double, std::vector<unsigned char>* message, void* user)
    {
        auto* sink = static_cast<Sink*>(user);
        {
            std::lock_guard lock(sink->mutex_);
            sink->messages_.emplace_back(message->begin(), message->end());
        }
        sink->arrived_.notify_all();
    }

    RtMidiIn in_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Bytes> messages_;
};

Bytes Sysex(size_t size, uint8_t fill)
{
    Bytes message(size, fill);
    message.front() = 0xF0;
    message.back() = 0xF7;
    return message;
}

class SysexLimitTest : public ::testing::TestWithParam<Api> {
protected:
    void SetUp() override
    {
        std::string why;
        if (!RtMidiServices::ChooseApi(GetParam(), &why))
            GTEST_SKIP() << RtMidiServices::ApiName(GetParam()) << " is not available (" << why
                         << ")";
        const std::string suffix = std::to_string(getpid());
        sink = std::make_unique<Sink>(GetParam(), "Velk Sink " + suffix);
        services = std::make_unique<RtMidiServices>(GetParam());
        ASSERT_EQ(services->ClientCreate("Velk Sender " + suffix, &client), 0);
        for (const MidiEndpoint& endpoint : services->Endpoints())
            if (endpoint.kind == MidiEndpoint::Kind::Destination &&
                endpoint.model == "Velk Sink " + suffix)
                destination = endpoint.handle;
        ASSERT_NE(destination, 0u) << "the sink's input port is not among the destinations";
        ASSERT_EQ(services->Connect({client, destination, "Velk Output", 0, "Velk Input"},
                                    &connection),
                  0);
        previousSink = SetLogSink([this](std::string_view text) {
            std::lock_guard lock(logMutex);
            log.emplace_back(text);
        });
    }
    void TearDown() override
    {
        SetLogSink(previousSink);
        services.reset();
        sink.reset();
    }

    // Sends `message` through Send in packets of at most 256 bytes, as the
    // transport hands them over.
    MidiStatus SendInPackets(const Bytes& message)
    {
        std::vector<MidiPacket> packets;
        for (size_t at = 0; at < message.size(); at += 256)
            packets.push_back({0, {message.data() + at, std::min<size_t>(256, message.size() - at)}});
        return services->Send(connection, packets);
    }
    MidiStatus SendAsRequest(const Bytes& message)
    {
        MidiSysexSendRequest request;
        request.data = message.data();
        request.bytesToSend = static_cast<uint32_t>(message.size());
        return services->SendSysex(connection, &request);
    }
    std::vector<std::string> Log()
    {
        std::lock_guard lock(logMutex);
        return log;
    }

    std::unique_ptr<Sink> sink;
    std::unique_ptr<RtMidiServices> services;
    MidiObject client = 0, connection = 0, destination = 0;
    LogSink previousSink;
    std::mutex logMutex;
    std::vector<std::string> log;
};

TEST_P(SysexLimitTest, LongestMessageArrivesWholeAndLongerOnesAreRefusedWithAWord)
{
    const size_t longest = RtMidiServices::MaxMessageBytes(GetParam());
    struct Case {
        const char* how;
        size_t size;
        bool packets;
    };
    const Case cases[] = {
        {"request, longest", longest, false},
        {"packets, longest", longest, true},
        {"request, one byte more", longest + 1, false},
        {"packets, one byte more", longest + 1, true},
        {"packets, beyond what is joined", 70000, true},
    };
    uint8_t fill = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + ", " + std::to_string(c.size) + " bytes");
        const Bytes message = Sysex(c.size, ++fill);
        {
            std::lock_guard lock(logMutex);
            log.clear();
        }
        const MidiStatus status = c.packets ? SendInPackets(message) : SendAsRequest(message);
        // A short message after it: once it is in, the long one has arrived
        // or never will (one port delivers in order).
        const Bytes marker = Sysex(8, ++fill);
        ASSERT_EQ(SendAsRequest(marker), 0);
        const std::vector<Bytes> received = sink->ReceivedUntil(marker);
        ASSERT_FALSE(received.empty()) << "the marker did not arrive";
        const bool arrived = received.size() >= 2 && received[received.size() - 2] == message;
        if (c.size <= longest) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(arrived) << "the message did not arrive whole";
        } else {
            EXPECT_EQ(status, RtMidiServices::kTooLong);
            EXPECT_FALSE(arrived);
            const std::vector<std::string> lines = Log();
            const std::string expected = "A " + std::to_string(c.size) + "-byte MIDI message is refused";
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(expected) != std::string::npos;
            })) << "no log line says \"" << expected << "\"";
        }
    }
}

std::string ApiLabel(const ::testing::TestParamInfo<Api>& api)
{
    return api.param == Api::Alsa ? "Alsa" : "Jack";
}

INSTANTIATE_TEST_SUITE_P(Api, SysexLimitTest, ::testing::Values(Api::Alsa, Api::Jack), ApiLabel);

}  // namespace
}  // namespace velk
