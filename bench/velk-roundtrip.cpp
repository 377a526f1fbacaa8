// velk-roundtrip: the round trip of one request over the real MIDI system,
// program to program: a version query sent through the RtMidi backend to a
// device presented by velk-sim (started beforehand), timed from the send to
// the whole reply's arrival, many times in a row. Prints the median, the
// 99th percentile and the worst.
//
//   velk-roundtrip --model MODEL [--midi-api alsa|jack] [--exchanges N]
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "platform/rtmidi/RtMidiServices.h"

namespace velk {
namespace {

using Clock = std::chrono::steady_clock;

// Far beyond any round trip: only a lost reply waits that long.
constexpr auto kReplyPatience = std::chrono::seconds(2);

// Where the input port's callback counts whole replies.
struct Replies {
    // Held by the callback while it counts and by Run while it reads the count, so the two threads
    // never race on it.
    std::mutex mutex;
    std::condition_variable arrived;
    // Only ever grows; Run compares it against a copy taken before each send rather than resetting
    // it.
    uint64_t count = 0;

    // Counts a reply only when some packet in the list ends with 0xF7, the end of a SysEx message.
    // A reply delivered over several calls is therefore counted once, at the call carrying its
    // last byte.
    static void Callback(MidiPacketList packets, void* readContext)
    {
        auto* replies = static_cast<Replies*>(readContext);
        bool ended = false;
        for (const MidiPacket& packet : packets)
            ended = ended || (!packet.bytes.empty() && packet.bytes.back() == 0xF7);
        if (!ended)
            return;
        {
            std::lock_guard lock(replies->mutex);
            ++replies->count;
        }
        // Notified after the lock is released, so the woken waiter can take the mutex at once.
        replies->arrived.notify_all();
    }
};

// Returns 0 after all exchanges, 1 when the device is absent or a send or reply fails, and 3 when
// the MIDI client cannot be created.
int Run(const std::string& model, RtMidiServices::Api api, uint32_t exchanges)
{
    RtMidiServices services(api);
    Replies replies;
    MidiObject client = 0;
    if (services.ClientCreate("Velk Roundtrip", &client)) {
        std::fprintf(stderr, "velk-roundtrip: cannot open the MIDI ports\n");
        return 3;
    }
    MidiObject destination = 0, source = 0;
    // A zero handle means no endpoint of that kind matched. When several match, the last one
    // listed is used.
    for (const MidiEndpoint& endpoint : services.Endpoints())
        if (endpoint.model == model)
            (endpoint.kind == MidiEndpoint::Kind::Destination ? destination : source) =
                endpoint.handle;
    MidiObject connection = 0;
    if (!destination || !source ||
        services.Connect({client, destination, "Velk Output", source, "Velk Input",
                          &Replies::Callback, &replies},
                         &connection)) {
        std::fprintf(stderr, "velk-roundtrip: no device '%s' on %s (start velk-sim first)\n",
                     model.c_str(), RtMidiServices::ApiName(api));
        return 1;
    }

    uint8_t query[kBootMessageCapacity];
    // Built once and sent unchanged in every exchange; `length` is what the summary reports as
    // bytes out.
    const size_t length = BuildBootMessage(BootloaderCommand::Version, 0, nullptr, 0, query,
                                           sizeof query);
    std::vector<double> micros;
    micros.reserve(exchanges);
    for (uint32_t i = 0; i < exchanges; ++i) {
        MidiSysexSendRequest request;
        request.data = query;
        request.bytesToSend = static_cast<uint32_t>(length);
        // The count is copied before the send so that a reply arriving before the wait starts
        // still satisfies the wait. The lock is dropped across the send so the callback is not
        // held up.
        std::unique_lock lock(replies.mutex);
        const uint64_t before = replies.count;
        lock.unlock();
        const auto sent = Clock::now();
        if (services.SendSysex(connection, &request)) {
            std::fprintf(stderr, "velk-roundtrip: sending failed\n");
            return 1;
        }
        lock.lock();
        // The predicate covers spurious wakeups and a reply that landed between the send and this
        // call.
        if (!replies.arrived.wait_for(lock, kReplyPatience, [&] { return replies.count > before; })) {
            std::fprintf(stderr, "velk-roundtrip: no reply to query %u\n", i + 1);
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    std::sort(micros.begin(), micros.end());
    // Takes the sorted sample at index floor(share × size), clamped to the last one. For 1000
    // samples, 0.99 picks index 990; for a single sample, every share picks index 0.
    auto at = [&](double share) {
        return micros[std::min(micros.size() - 1, static_cast<size_t>(share * static_cast<double>(micros.size())))];
    };
    std::printf("round trip over %s, %u version queries (%zu bytes out): median %.0f us, "
                "p99 %.0f us, worst %.0f us\n",
                RtMidiServices::ApiName(api), exchanges, length, at(0.5), at(0.99), micros.back());
    return 0;
}

}  // namespace
}  // namespace velk

int main(int argc, char** argv)
{
    std::string model, apiName = "alsa";
    uint32_t exchanges = 1000;
    CLI::App app{"The round trip of a version query to velk-sim over the real MIDI system."};
    app.add_option("--model", model, "the model velk-sim presents")->required();
    app.add_option("--midi-api", apiName, "alsa or jack")->check(CLI::IsMember({"alsa", "jack"}));
    // The lower bound of 1 keeps `micros` non-empty, so `back()` and `at` in Run always have a
    // sample.
    app.add_option("--exchanges", exchanges, "how many queries")->check(CLI::Range(1u, 1000000u));
    CLI11_PARSE(app, argc, argv);
    std::string why;
    // An empty result comes with its reason in `why`, which is printed before exiting with 3.
    const auto api = velk::RtMidiServices::ChooseApi(velk::RtMidiServices::ApiByName(apiName), &why);
    if (!api) {
        std::fprintf(stderr, "velk-roundtrip: no MIDI system: %s\n", why.c_str());
        return 3;
    }
    return velk::Run(model, *api, exchanges);
}
