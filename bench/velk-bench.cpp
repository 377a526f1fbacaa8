// velk-bench: whole updates of both dialects against the simulated devices,
// in real time, over the virtual MIDI backend with a modelled link (a serial
// line of a given byte rate each way). Each run is measured against its
// floor: the time every byte that crossed the link takes at that rate, plus
// the pauses the update prescribes. The ratio of the wall time to the floor
// is the overhead that is ours (the engine's waits, the backend's threads).
//
// Each run happens in a child process of its own, so that its CPU time and
// its peak memory are its own.
//
// CPU, each as a share of one core over the run's wall time:
// - process: every thread of the run's process: the thread that runs the
//   update, and the virtual backend's MIDI thread, which models the link,
//   runs the simulated device and hands its replies to the updater's
//   receive callback.
// - updater: what is the updater's own, engine plus receive:
//   - engine: the thread that runs the update (its requests, waits and
//     pauses), measured in place by its CPU clock;
//   - receive: the updater's receive callback, which runs on the MIDI
//     thread; measured after the run by feeding every byte the device sent,
//     in order, to a connection's receive path on one thread.
// - device: the simulated device's work, measured the same way, by feeding
//   every message it received, in order, to a fresh device of the model.
// - backend: the rest of the process: the virtual backend's MIDI thread,
//   its link model and deliveries (what the platform's MIDI service does
//   with a real device).
// The replayed figures are estimates: what runs inside the MIDI thread
// cannot be told apart by a thread's clock. The CPU target holds the
// updater's figure.
//
//   velk-bench [--short] [--dialect standard|qr7|all] [--rate din|usb|all|BYTES_PER_S]
//              [--image-bytes N] [--resources DIR] [--verify] [--strict]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Update/Midi.h"
#include "Common/Update/QR7Dialect.h"
#include "Common/Update/Settings.h"
#include "Common/Update/StandardDialect.h"
#include "Common/Update/Updater.h"
#include "Common/Update/iUpdate.h"
#include "sim/Simulation.h"
#include "support/Clock.h"
#include "support/Log.h"
#include "support/Resources.h"

namespace velk::bench {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// DIN MIDI: 31,250 baud, 10 bits a byte (start, 8 data, stop).
constexpr double kDinBytesPerSecond = 31250.0 / 10.0;
// A USB-class link.
constexpr double kUsbBytesPerSecond = 100000.0;

// The pauses the update prescribes: one per checksum step, the wait for the
// device's reset (the dialect's), and one before each retry.
constexpr double kChecksumStepPauseS = kChecksumStepPauseMs / 1000.0;
constexpr double kRetryPauseS = kRetryPauseMs / 1000.0;

// The targets the numbers are held to. Each request the updater makes waits
// for its answer before the next goes out, so every exchange pays, above the
// wire time, the wake-up of the MIDI thread when the answer has crossed the
// link and the hand-off from it to the updater's thread: tens of
// microseconds each on a virtual machine. At 31,250 baud that is lost in
// the wire time; at 100,000 bytes/s the Velk QR7's 3,000-odd exchanges
// (three for each 64-byte block) make it 1-2 % of the floor, which is why the
// target there is looser. The report shows that cost per request.
constexpr double kDinTargetRatio = 1.01;
constexpr double kUsbTargetRatio = 1.05;
constexpr double kTargetCpuShare = 0.01;  // the updater's own
constexpr double kTargetPeakMB = 20.0;

struct Case {
    DialectKind dialect = DialectKind::Standard;
    double rate = 0;          // bytes per second
    size_t imageBytes = 0;    // 0: the shipped image, whole
    bool verify = false;      // verification after writing
};

// What a run sends back to the parent through a pipe.
struct Outcome {
    bool ran = false;         // the simulation started
    int32_t search = -1;
    int32_t connect = -1;
    int32_t upload = -1;
    uint64_t imageBytes = 0;
    uint64_t bytesToDevice = 0;
    uint64_t bytesFromDevice = 0;
    uint32_t checksumSteps = 0;
    uint32_t retries = 0;
    uint32_t requests = 0;  // the messages the device received
    bool resetWaited = false;
    double wallS = 0;
    // The wall time of the phases: exchanges (up to the checksum steps, or
    // to verification or the reset wait without them), checksum steps,
    // verification (to the reset wait), reset wait.
    double exchangesS = 0;
    double checksumS = 0;
    double verifyS = 0;
    double resetS = 0;
    double cpuS = 0;        // the process
    double engineCpuS = 0;  // the thread that ran the update
    double deviceCpuS = 0;  // the simulated device's work, replayed
    double receiveCpuS = 0;  // the updater's receive callback, replayed
    long peakKB = 0;
    char error[256] = {};
};

// What the runs of each dialect differ in.
struct DialectRuns {
    const char* label;       // how the report names the dialect
    const char* model;       // the shipped model that speaks it
    double resetWaitS;       // the wait for the device's reset
    size_t shortImageBytes;  // --short, at 31,250 baud: the part of the image sent
};

const DialectRuns& RunsOf(DialectKind dialect)
{
    static constexpr DialectRuns standard{"standard", "Velk VX1", kStandardResetWaitMs / 1000.0,
                                          8192};
    static constexpr DialectRuns qr7{"QR7", "Velk QR7", kQR7ResetWaitMs / 1000.0, 16384};
    return dialect == DialectKind::QR7 ? qr7 : standard;
}

std::string RateLabel(double rate)
{
    char text[64];
    if (rate == kDinBytesPerSecond)
        std::snprintf(text, sizeof text, "31250 baud");
    else
        std::snprintf(text, sizeof text, "%.0f B/s", rate);
    return text;
}

double TargetRatio(double rate)
{
    return rate <= kDinBytesPerSecond ? kDinTargetRatio : kUsbTargetRatio;
}

// Counts the prescribed pauses as the update reports them, and notes when
// the checksum steps and the reset wait begin and when the update ends.
class PauseCounter final : public iUpdate {
public:
    void searchEnded(const char*, int32_t result) override { search = result; }
    void connectedVersion(const char*, const char*, int32_t result) override { connect = result; }
    void phaseReported(Phase phase, int, const char*) override
    {
        checksumPhase_ = phase == Phase::Checksum;
        if (checksumPhase_)
            checksumStart = SteadyClock::now();
        if (phase == Phase::Verifying)
            verifyStart = SteadyClock::now();
        if (phase == Phase::WaitingForReset) {
            resetWaited = true;
            resetStart = SteadyClock::now();
        }
        if (phase == Phase::Retrying)
            ++retries;
    }
    void uploadProgress(double) override
    {
        if (checksumPhase_)
            ++checksumSteps;  // each step reports once, then pauses
    }
    void uploadFinished(const char*, int32_t result) override
    {
        checksumPhase_ = false;
        upload = result;
        end = SteadyClock::now();
    }

    std::optional<SteadyClock::time_point> checksumStart;
    std::optional<SteadyClock::time_point> verifyStart;
    std::optional<SteadyClock::time_point> resetStart;
    SteadyClock::time_point end;
    int32_t search = -1;
    int32_t connect = -1;
    int32_t upload = -1;
    uint32_t checksumSteps = 0;
    uint32_t retries = 0;
    bool resetWaited = false;

private:
    bool checksumPhase_ = false;
};

double Seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// The CPU time of the calling thread.
double ThreadCpuSeconds()
{
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

struct ReplayedCpu {
    double deviceS = 0;   // the device's
    double receiveS = 0;  // the updater's receive path's
};

// The CPU time, on this thread, that a fresh device of `model` takes over
// `messages` (what the device of that model received in a run, in order),
// and that the updater's receive path takes over the device's replies.
ReplayedCpu ReplayCpuSeconds(const fs::path& resources, const std::string& model,
                             const std::vector<sim::Message>& messages)
{
    sim::Simulation::Options options;
    options.delivery = VirtualMidi::Delivery::Inline;
    std::string error;
    const auto replay = sim::Simulation::Start(resources, model, &error, options);
    if (!replay)
        return {};
    std::vector<sim::Bytes> replies;
    replies.reserve(messages.size());
    const sim::SimDevice::Reply keep = [&replies](std::span<const uint8_t> bytes, uint32_t) {
        replies.emplace_back(bytes.begin(), bytes.end());
    };
    ReplayedCpu cpu;
    double before = ThreadCpuSeconds();
    for (const sim::Message& message : messages)
        replay->device().Feed(message.raw, keep);
    cpu.deviceS = ThreadCpuSeconds() - before;

    RealClock clock;
    const auto connection = MidiConnection::Unbound(clock);
    before = ThreadCpuSeconds();
    for (const sim::Bytes& reply : replies)
        for (const uint8_t byte : reply)
            connection->ProcessMidiByte(byte);
    cpu.receiveS = ThreadCpuSeconds() - before;
    return cpu;
}

// In the child: one whole update, as the front ends run it.
Outcome RunCase(const Case& c, const fs::path& resources)
{
    Outcome outcome;
    SetOutputSink([](std::string_view) {});  // "Finished", "Reset sent"
    std::string error;
    const auto simulation = sim::Simulation::Start(resources, RunsOf(c.dialect).model, &error);
    if (!simulation) {
        std::snprintf(outcome.error, sizeof outcome.error, "%s", error.c_str());
        return outcome;
    }
    outcome.ran = true;
    simulation->midi().SetLinkRate(c.rate);
    auto counter = std::make_shared<PauseCounter>();

    const double cpuBefore = CpuSeconds();
    const double engineCpuBefore = ThreadCpuSeconds();
    const auto start = SteadyClock::now();
    {
        Updater updater(simulation->midi(), resources);
        updater.setDelegate(counter);
        updater.start();
        // Verification exactly as asked, for either dialect: the packed one
        // verifies by default, which --verify shows against its absence.
        updater.setVerifyAfterWriting(c.verify);
        updater.setNoVerify(!c.verify);
        if (updater.findVelk() && updater.startMidiIO() && updater.connect())
            updater.upgrade();
        outcome.wallS = std::chrono::duration<double>(SteadyClock::now() - start).count();
        outcome.engineCpuS = ThreadCpuSeconds() - engineCpuBefore;
        outcome.cpuS = CpuSeconds() - cpuBefore;
    }
    const std::vector<sim::Message> requests = simulation->device().Messages();
    outcome.requests = static_cast<uint32_t>(requests.size());
    const ReplayedCpu replayed = ReplayCpuSeconds(resources, RunsOf(c.dialect).model, requests);
    outcome.deviceCpuS = replayed.deviceS;
    outcome.receiveCpuS = replayed.receiveS;
    const VirtualMidi::LinkTraffic traffic = simulation->midi().linkTraffic();
    outcome.bytesToDevice = traffic.bytesToDevices;
    outcome.bytesFromDevice = traffic.bytesFromDevices;
    outcome.search = counter->search;
    outcome.connect = counter->connect;
    outcome.upload = counter->upload;
    outcome.checksumSteps = counter->checksumSteps;
    outcome.retries = counter->retries;
    outcome.resetWaited = counter->resetWaited;
    if (counter->resetStart) {
        const auto seconds = [](auto from, auto to) {
            return std::chrono::duration<double>(to - from).count();
        };
        const auto verifyStart = counter->verifyStart.value_or(*counter->resetStart);
        const auto exchangesEnd = counter->checksumStart.value_or(verifyStart);
        outcome.exchangesS = seconds(start, exchangesEnd);
        outcome.checksumS = seconds(exchangesEnd, verifyStart);
        outcome.verifyS = seconds(verifyStart, *counter->resetStart);
        outcome.resetS = seconds(*counter->resetStart, counter->end);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    outcome.peakKB = usage.ru_maxrss;
    return outcome;
}

// Runs the case in a child process and returns what it measured.
Outcome RunInChild(const Case& c, const fs::path& resources)
{
    Outcome outcome;
    int fds[2];
    if (pipe(fds) != 0) {
        std::snprintf(outcome.error, sizeof outcome.error, "pipe: %s", std::strerror(errno));
        return outcome;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::snprintf(outcome.error, sizeof outcome.error, "fork: %s", std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return outcome;
    }
    if (child == 0) {
        close(fds[0]);
        const Outcome result = RunCase(c, resources);
        const auto* bytes = reinterpret_cast<const char*>(&result);
        size_t written = 0;
        while (written < sizeof result) {
            const ssize_t n = write(fds[1], bytes + written, sizeof result - written);
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    auto* bytes = reinterpret_cast<char*>(&outcome);
    size_t got = 0;
    while (got < sizeof outcome) {
        const ssize_t n = read(fds[0], bytes + got, sizeof outcome - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != sizeof outcome) {
        outcome = Outcome{};
        std::snprintf(outcome.error, sizeof outcome.error, "the run ended without a result (status %d)",
                      status);
    }
    return outcome;
}

std::string ImageName(const fs::path& shipped, DialectKind dialect)
{
    const Settings settings = Settings::Read(shipped / kSettingsFileName);
    const ModelSettings* model = settings.Find(RunsOf(dialect).model);
    return model ? model->profile.binFileName : "";
}

// Puts velk.ini and the image of the case's model, cut to its size, into
// `folder`. Returns the image's size, or nothing (and says why) on failure.
std::optional<uint64_t> PrepareResources(const fs::path& shipped, const fs::path& folder,
                                         const Case& c)
{
    std::error_code error;
    fs::copy_file(shipped / kSettingsFileName, folder / kSettingsFileName,
                  fs::copy_options::overwrite_existing, error);
    const std::string name = ImageName(shipped, c.dialect);
    if (error || name.empty()) {
        std::fprintf(stderr, "velk-bench: no settings or image name in %s\n", shipped.c_str());
        return std::nullopt;
    }
    std::ifstream in(shipped / name, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad() || image.empty()) {
        std::fprintf(stderr, "velk-bench: cannot read %s\n", (shipped / name).c_str());
        return std::nullopt;
    }
    if (c.imageBytes > 0 && c.imageBytes < image.size())
        image.resize(c.imageBytes);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    if (!out) {
        std::fprintf(stderr, "velk-bench: cannot write %s\n", (folder / name).c_str());
        return std::nullopt;
    }
    return image.size();
}

struct Verdict {
    bool succeeded = false;
    bool targetsMet = false;
};

Verdict Report(const Case& c, const Outcome& o, uint64_t imageBytes)
{
    const std::string label = std::string(RunsOf(c.dialect).label) + " " + RateLabel(c.rate) +
                              (c.verify ? " verified" : "");
    if (!o.ran || o.upload != UpdateResult::kSuccess) {
        std::printf("%s: FAILED (search %d, connect %d, update %d) %s\n", label.c_str(), o.search,
                    o.connect, o.upload, o.error);
        return {};
    }
    const double wireS = static_cast<double>(o.bytesToDevice + o.bytesFromDevice) / c.rate;
    const double resetWaitS = o.resetWaited ? RunsOf(c.dialect).resetWaitS : 0;
    const double checksumPausesS = o.checksumSteps * kChecksumStepPauseS;
    const double pausesS = checksumPausesS + resetWaitS + o.retries * kRetryPauseS;
    const double floorS = wireS + pausesS;
    const double ratio = o.wallS / floorS;
    const double cpuShare = o.cpuS / o.wallS;
    const double engineShare = o.engineCpuS / o.wallS;
    const double receiveShare = o.receiveCpuS / o.wallS;
    const double updaterShare = engineShare + receiveShare;
    const double deviceShare = o.deviceCpuS / o.wallS;
    const double exchangesOverS = o.exchangesS + o.verifyS - (wireS + o.retries * kRetryPauseS);
    const double perRequestUs = o.requests > 0 ? exchangesOverS * 1e6 / o.requests : 0;
    const double backendShare =
        std::max(o.cpuS - o.engineCpuS - o.receiveCpuS - o.deviceCpuS, 0.0) / o.wallS;
    const double peakMB = static_cast<double>(o.peakKB) / 1024.0;
    const double target = TargetRatio(c.rate);
    const bool met = ratio <= target && updaterShare <= kTargetCpuShare && peakMB < kTargetPeakMB;
    char verifying[64] = "";
    if (c.verify)
        std::snprintf(verifying, sizeof verifying, " verification %.2f s;", o.verifyS);
    const std::string verification = verifying;
    std::printf(
        "%s: floor %.2f s wall %.2f s ratio %.3f cpu: updater %.2f%% (engine %.2f%%, receive "
        "%.2f%%), device %.2f%%, backend %.2f%%, process %.2f%%; peak %.1f MB "
        "(image %.1f KB; %.1f KB to the device, %.1f KB back; wire %.2f s, pauses %.2f s; "
        "%u checksum steps, %u retries;%s over the floor: exchanges %+.2f s (%u requests, "
        "%+.0f us each), checksum steps %+.2f s, reset wait %+.2f s; targets: ratio %.2f, "
        "updater cpu %.0f%%, peak %.0f MB: %s)\n",
        label.c_str(), floorS, o.wallS, ratio, updaterShare * 100.0, engineShare * 100.0,
        receiveShare * 100.0, deviceShare * 100.0, backendShare * 100.0, cpuShare * 100.0,
        peakMB,
        static_cast<double>(imageBytes) / 1024.0, static_cast<double>(o.bytesToDevice) / 1024.0,
        static_cast<double>(o.bytesFromDevice) / 1024.0, wireS, pausesS, o.checksumSteps,
        o.retries, verification.c_str(),
        exchangesOverS, o.requests, perRequestUs, o.checksumS - checksumPausesS,
        o.resetS - resetWaitS, target, kTargetCpuShare * 100.0, kTargetPeakMB,
        met ? "met" : "MISSED");
    std::fflush(stdout);
    return {true, met};
}

int Main(int argc, char** argv)
{
    CLI::App app{"Whole updates against the simulated devices over a modelled link, each "
                 "measured against its floor"};
    bool shortMode = false;
    std::string dialect = "all";
    std::string rate = "all";
    size_t imageBytes = 0;
    std::string resourcesOption;
    bool strict = false;
    app.add_flag("--short", shortMode,
                 "smaller cases, about two minutes in all (full-size images at the USB-class "
                 "rate, cut images at 31,250 baud)");
    app.add_option("--dialect", dialect, "standard, qr7 or all")
        ->check(CLI::IsMember({"standard", "qr7", "all"}));
    app.add_option("--rate", rate,
                   "din (31,250 baud: 3,125 bytes/s), usb (100,000 bytes/s), all, or a rate in "
                   "bytes per second");
    app.add_option("--image-bytes", imageBytes, "cut every image to this many bytes");
    app.add_option("--resources", resourcesOption, "the folder of velk.ini and the images");
    app.add_flag("--strict", strict, "exit with status 3 when a target is missed");
    bool verify = false;
    app.add_flag("--verify", verify,
                 "run each case with verification after writing and report its time");
    CLI11_PARSE(app, argc, argv);

    std::vector<double> rates;
    if (rate == "din" || rate == "all")
        rates.push_back(kDinBytesPerSecond);
    if (rate == "usb" || rate == "all")
        rates.push_back(kUsbBytesPerSecond);
    if (rates.empty()) {
        char* end = nullptr;
        const double value = std::strtod(rate.c_str(), &end);
        if (end == rate.c_str() || *end != '\0' || !(value > 0)) {
            std::fprintf(stderr, "velk-bench: --rate: din, usb, all or a positive number\n");
            return 64;
        }
        rates.push_back(value);
    }

    std::optional<fs::path> shipped;
    if (!resourcesOption.empty())
        shipped = fs::path(resourcesOption);
    else
        shipped = DefaultResourcesFolder();
    if (!shipped) {
        std::fprintf(stderr, "velk-bench: no resources folder; use --resources\n");
        return 64;
    }

    std::vector<Case> cases;
    for (const DialectKind kind : kDialectKinds) {
        if (dialect != "all" && DialectNamed(dialect) != kind)
            continue;
        for (const double r : rates) {
            Case c{kind, r, imageBytes, verify};
            // Short: at 31,250 baud a part of the image (the standard
            // dialect's checksum steps then cover the rest of the flash).
            if (shortMode && imageBytes == 0 && r <= kDinBytesPerSecond)
                c.imageBytes = RunsOf(kind).shortImageBytes;
            cases.push_back(c);
        }
    }

    char pattern[] = "/tmp/velk-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
        std::fprintf(stderr, "velk-bench: mkdtemp: %s\n", std::strerror(errno));
        return 1;
    }
    const fs::path folder(made);

    std::printf("velk-bench: %zu run%s (%s mode), each a whole update in real time\n",
                cases.size(), cases.size() == 1 ? "" : "s", shortMode ? "short" : "full");
    std::fflush(stdout);
    bool allSucceeded = true;
    bool allMet = true;
    for (const Case& c : cases) {
        const std::optional<uint64_t> size = PrepareResources(*shipped, folder, c);
        if (!size) {
            allSucceeded = false;
            break;
        }
        const Verdict verdict = Report(c, RunInChild(c, folder), *size);
        allSucceeded = allSucceeded && verdict.succeeded;
        allMet = allMet && verdict.targetsMet;
    }
    std::error_code error;
    fs::remove_all(folder, error);

    if (!allSucceeded)
        return 1;
    std::printf("%s\n", allMet ? "all targets met" : "some targets missed");
    return strict && !allMet ? 3 : 0;
}

}  // namespace
}  // namespace velk::bench

int main(int argc, char** argv)
{
    return velk::bench::Main(argc, argv);
}
