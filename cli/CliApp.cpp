#include "cli/CliApp.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>

#include "Common/Update/Midi.h"
#include "Common/Update/Settings.h"
#include "Common/Update/Updater.h"
#include "frontend/Outcomes.h"
#include "frontend/Platform.h"
#include "frontend/UpdateLock.h"
#include "support/Clock.h"
#include "support/Log.h"
#include "support/Resources.h"

namespace velk::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kVersion[] = "velk-update-cli 0.1.0";

// The Updater of the run in progress, for RequestStop.
std::atomic<Updater*> gRunning{nullptr};
static_assert(std::atomic<Updater*>::is_always_lock_free);

// A stage's facts before its report: the result when none comes.
Facts Unreported(Stage stage, int32_t result)
{
    Facts facts;
    facts.stage = stage;
    facts.result = result;
    return facts;
}

// Shows the reports of one run: plain lines, a progress bar on a terminal,
// or one JSON object per line. Called on the thread that runs the Updater.
class Reporter final : public iUpdate {
public:
    enum class Mode { Plain, Terminal, Json };

    Reporter(std::ostream& out, Mode mode) : out_(out), mode_(mode) {}

    // --- what the Updater reports ---
    void searchReported(const Facts& facts) override { search_ = facts; }
    void connectionReported(const Facts& facts) override { connect_ = facts; }
    void phaseReported(Phase phase, int, const char* message) override
    {
        const std::string text = message;
        const bool writing = phase == Phase::Writing || phase == Phase::Retrying;
        if (writing && !writing_) {
            writing_ = true;
            blocks_ = 0;
            writingStart_ = SteadyClock::now();
        } else if (!writing) {
            writing_ = false;
        }
        if (mode_ == Mode::Json)
            Json({{"type", "status"}, {"text", text}});
        else
            Line(text);
    }
    void uploadProgress(double progress) override
    {
        if (writing_)
            ++blocks_;
        if (!started_) {
            started_ = true;
            updateStart_ = SteadyClock::now();
        }
        const double previous = progress_;
        progress_ = progress;
        switch (mode_) {
        case Mode::Json:
            if (progress != previous || !shownAny_)
                Json({{"type", "progress"}, {"percent", progress}});
            break;
        case Mode::Plain:
            if (std::floor(progress) != std::floor(previous) || !shownAny_)
                out_ << static_cast<int>(progress) << "%" << std::endl;
            break;
        case Mode::Terminal:
            DrawBar(false);
            break;
        }
        shownAny_ = true;
    }
    void updateReported(const Facts& facts) override { update_ = facts; }

    // --- what the program shows ---
    // A progress line the update wrote to standard output.
    void OutputLine(std::string_view line)
    {
        if (mode_ == Mode::Json)
            Json({{"type", "output"}, {"text", std::string(line)}});
        else
            Line(std::string(line));
    }
    void Result(const char* stage, const Facts& facts, json extra = json::object())
    {
        ClearBar();
        const Outcome outcome = DescribeOutcome(facts, Wording::Terminal);
        const std::string headline = outcome.headline.value_or("");
        if (mode_ == Mode::Json) {
            json event = {{"type", "result"}, {"stage", stage}, {"code", facts.result},
                          {"failure", outcome.failure}};
            if (!headline.empty())
                event["headline"] = headline;
            event["details"] = outcome.details;
            event.update(extra);
            Json(event);
            return;
        }
        if (!headline.empty())
            out_ << headline << "\n";
        if (!outcome.details.empty())
            out_ << outcome.details << "\n";
        out_ << std::flush;
    }
    void Note(const std::string& text)
    {
        if (mode_ == Mode::Json)
            Json({{"type", "note"}, {"text", text}});
        else
            Line(text);
    }

    // Each stage's facts; until reported, the result when a report never comes.
    const Facts& search() const { return search_; }
    const Facts& connection() const { return connect_; }
    const Facts& update() const { return update_; }

private:
    void Json(const json& event) { out_ << event.dump() << std::endl; }

    void Line(const std::string& text)
    {
        ClearBar();
        out_ << text << "\n";
        if (mode_ == Mode::Terminal && started_)
            DrawBar(true);
        out_ << std::flush;
    }

    void ClearBar()
    {
        if (mode_ == Mode::Terminal && barShown_) {
            out_ << "\r\x1b[2K" << std::flush;
            barShown_ = false;
        }
    }

    // [#########-----------]  45%  20.1 blocks/s  0:42 left
    void DrawBar(bool force)
    {
        const auto now = SteadyClock::now();
        if (!force && barShown_ && now - lastDraw_ < std::chrono::milliseconds(50) &&
            std::floor(progress_) == std::floor(drawnProgress_))
            return;
        lastDraw_ = now;
        drawnProgress_ = progress_;
        constexpr int kWidth = 30;
        const double percent = std::clamp(progress_, 0.0, 100.0);
        const int filled = static_cast<int>(percent * kWidth / 100.0);
        std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                          std::string(static_cast<size_t>(kWidth - filled), '-') + "]";
        char text[128];
        std::snprintf(text, sizeof text, "%s %3d%%", bar.c_str(), static_cast<int>(percent));
        std::string line = text;
        const double writingSeconds =
            std::chrono::duration<double>(now - writingStart_).count();
        if (writing_ && writingSeconds > 0.2) {
            std::snprintf(text, sizeof text, "  %.1f blocks/s", blocks_ / writingSeconds);
            line += text;
        }
        const double elapsed = std::chrono::duration<double>(now - updateStart_).count();
        if (percent > 1.0 && percent < 100.0 && elapsed > 1.0) {
            const auto left = static_cast<int>(elapsed / percent * (100.0 - percent));
            std::snprintf(text, sizeof text, "  %d:%02d left", left / 60, left % 60);
            line += text;
        }
        out_ << "\r\x1b[2K" << line << std::flush;
        barShown_ = true;
    }

    std::ostream& out_;
    const Mode mode_;
    Facts search_ = Unreported(Stage::Search, UpdateResult::kNoDevice);
    Facts connect_ = Unreported(Stage::Connect, UpdateResult::kNoBootloader);
    Facts update_ = Unreported(Stage::Update, UpdateResult::kWriteFailed);
    bool writing_ = false;
    bool started_ = false;
    bool shownAny_ = false;
    bool barShown_ = false;
    double progress_ = 0.0;
    double drawnProgress_ = -1.0;
    int blocks_ = 0;
    SteadyClock::time_point writingStart_{}, updateStart_{}, lastDraw_{};
};

// Sends the diagnostic log to standard error and, with --log, to a file too,
// for the life of the object.
class LogSetup {
public:
    bool Open(const std::string& path)
    {
        file_.open(path, std::ios::app);
        if (!file_)
            return false;
        previous_ = SetLogSink([this](std::string_view text) {
            WriteLogLineToStderr(text);
            std::lock_guard lock(mutex_);
            file_ << LogPrefix() << text << '\n' << std::flush;
        });
        installed_ = true;
        return true;
    }
    ~LogSetup()
    {
        if (installed_)
            SetLogSink(std::move(previous_));
    }

private:
    std::mutex mutex_;
    std::ofstream file_;
    LogSink previous_;
    bool installed_ = false;
};

// Puts something back when the run ends, however it ends.
template <class Undo>
class Restore {
public:
    explicit Restore(Undo undo) : undo_(std::move(undo)) {}
    ~Restore() { undo_(); }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    Undo undo_;
};

std::string Section(const std::optional<std::filesystem::path>& resources, const std::string& model)
{
    if (!resources)
        return "";
    const Settings settings = Settings::Read(*resources / kSettingsFileName);
    const ModelSettings* listed = settings.Find(model);
    return listed ? listed->section : "";
}

int List(Reporter::Mode mode, Environment& env, const std::optional<std::filesystem::path>& resources)
{
    MidiServices& services = CurrentMidiServices();
    struct Direction {
        const char* name;
        uint32_t (MidiServices::*count)();
        MidiObject (MidiServices::*at)(uint32_t);
    };
    const Direction directions[] = {
        {"destination", &MidiServices::NumberOfDestinations, &MidiServices::Destination},
        {"source", &MidiServices::NumberOfSources, &MidiServices::Source},
    };
    for (const Direction& direction : directions) {
        const uint32_t count = (services.*direction.count)();
        if (mode != Reporter::Mode::Json)
            env.out << (direction.name[0] == 'd' ? "MIDI destinations:" : "MIDI sources:")
                    << (count == 0 ? " none" : "") << "\n";
        for (uint32_t i = 0; i < count; ++i) {
            const MidiObject endpoint = (services.*direction.at)(i);
            if (endpoint == 0)
                continue;
            char model[kModelNameSize];
            const bool readable = ReadEndpointModel(endpoint, model);
            const std::string section = readable ? Section(resources, model) : "";
            if (mode == Reporter::Mode::Json) {
                env.out << json{{"type", "endpoint"},
                                {"direction", direction.name},
                                {"model", readable ? model : ""},
                                {"supported", !section.empty()},
                                {"section", section}}
                               .dump()
                        << std::endl;
            } else {
                env.out << "  " << (readable ? model : "(model name unreadable)") << "  "
                        << (section.empty() ? "not supported" : "supported (" + section + ")")
                        << "\n";
            }
        }
    }
    env.out << std::flush;
    return 0;
}

// Searches again whenever the MIDI endpoints change (and every half second
// besides, for a system that does not tell), until exactly one supported
// device is found or `seconds` have passed on the tick clock. Returns the
// last search's result.
int32_t WaitForDevice(Updater& updater, const Reporter& reporter, double seconds)
{
    std::atomic<bool> changed{false};
    MidiServices& services = CurrentMidiServices();
    const uint64_t observer = services.AddEndpointsObserver([&changed] { changed = true; });
    const uint32_t start = GetTickMs();
    const auto limitMs = static_cast<uint32_t>(std::llround(seconds * 1000));
    constexpr uint32_t kPollMs = 500;
    constexpr int32_t kStepMs = 10;
    uint32_t lastSearch = start;
    int32_t result = reporter.search().result;
    while (result != UpdateResult::kSuccess && !TimedOut(start, GetTickMs(), limitMs)) {
        SleepMs(kStepMs);
        if (!changed.exchange(false) && !TimedOut(lastSearch, GetTickMs(), kPollMs - 1))
            continue;
        lastSearch = GetTickMs();
        updater.findVelk();
        result = reporter.search().result;
    }
    services.RemoveEndpointsObserver(observer);
    return result;
}

}  // namespace

void RequestStop()
{
    if (Updater* running = gRunning.load())
        running->requestStop();
}

int Run(const std::vector<std::string>& args, Environment& env)
{
    CLI::App app{"Updates the firmware of a Velk USB-MIDI device from a terminal.",
                 "velk-update-cli"};
    std::string resourcesOption, midiApi, simulate, logFile;
    bool list = false, jsonMode = false, yes = false;
    double waitSeconds = 0;
    app.add_option("--resources", resourcesOption, "folder holding velk.ini and the images");
    app.add_option("--midi-api", midiApi, "MIDI system: alsa or jack (default: ALSA when "
                                          "/dev/snd/seq exists, else JACK)")
        ->check(CLI::IsMember(Platform::MidiApiNames()));
    app.add_option("--simulate", simulate, "update a built-in simulated device of this model");
    app.add_flag("--list", list, "list the MIDI endpoints and whether velk.ini supports them");
    app.add_flag("--json", jsonMode, "one JSON object per line for each report");
    app.add_option("--log", logFile, "also write the diagnostic log to this file");
    app.add_flag("-y,--yes", yes, "update without asking");
    app.add_option("--wait", waitSeconds,
                   "wait up to SECONDS for exactly one supported device to appear")
        ->check(CLI::Range(0.0, 86400.0));
    app.set_version_flag("--version", kVersion);

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error, env.out, env.err);
        return status == 0 ? 0 : kExitUsage;
    }

    const Reporter::Mode mode = jsonMode             ? Reporter::Mode::Json
                                : env.outIsTerminal ? Reporter::Mode::Terminal
                                                    : Reporter::Mode::Plain;
    auto reporter = std::make_shared<Reporter>(env.out, mode);

    LogSetup log;
    if (!logFile.empty() && !log.Open(logFile)) {
        env.err << "velk-update-cli: cannot write the log file " << logFile << "\n";
        return kExitUsage;
    }
    OutputSink previousOutput =
        SetOutputSink([reporter](std::string_view line) { reporter->OutputLine(line); });
    Restore restoreOutput([&] { SetOutputSink(std::move(previousOutput)); });

    std::optional<std::filesystem::path> resources =
        resourcesOption.empty() ? DefaultResourcesFolder()
                                : std::optional<std::filesystem::path>(resourcesOption);
    if (!resources)
        env.err << "velk-update-cli: no resources folder with velk.ini was found beside the "
                   "program; give one with --resources DIR\n";
    else if (!std::filesystem::is_regular_file(*resources / kSettingsFileName))
        env.err << "velk-update-cli: " << (*resources / kSettingsFileName).string()
                << " does not exist: no device can be recognised\n";

    // The MIDI system: the tests' services, else a simulated device or the
    // real one.
    std::unique_ptr<Platform> platform;
    MidiServices* previousServices = &CurrentMidiServices();
    Restore restoreServices([&] { SetMidiServices(previousServices); });
    if (env.services && simulate.empty()) {
        SetMidiServices(env.services);
    } else {
        // Without velk.ini there is no model to simulate; said above.
        if (!simulate.empty() && !resources)
            return kExitUsage;
        std::string error;
        platform = Platform::Open({simulate, midiApi, resources, env.simulation}, &error);
        if (!platform) {
            env.err << "velk-update-cli: " << error << "\n";
            return kExitUsage;
        }
        if (platform->simulation() && env.configureDevice)
            env.configureDevice(platform->simulation()->device());
        if (!platform->noMidiReason().empty())
            env.err << "velk-update-cli: no MIDI system: " << platform->noMidiReason() << "\n";
    }
    std::shared_ptr<DriverRegistry> drivers = env.drivers;
    if (!drivers && platform)
        drivers = platform->drivers();

    auto updater = std::make_unique<Updater>(resources, drivers);
    Restore closeUpdater([&] { updater.reset(); });
    updater->setDelegate(reporter);
    updater->start();

    if (list)
        return List(mode, env, resources);

    // Search.
    updater->findVelk();
    if (waitSeconds > 0 && (reporter->search().result == UpdateResult::kNoDevice ||
                            reporter->search().result == UpdateResult::kSeveralDevices)) {
        char text[96];
        std::snprintf(text, sizeof text, "Waiting up to %g s for one Velk device...", waitSeconds);
        reporter->Note(text);
        WaitForDevice(*updater, *reporter, waitSeconds);
    }
    const int32_t search = reporter->search().result;
    reporter->Result("search", reporter->search(), {{"device", reporter->search().device}});
    if (search != UpdateResult::kSuccess)
        return search;

    // One updater at a time: the lock is taken before the first message to
    // the device and held to the end of the run.
    std::string refusal;
    const std::unique_ptr<UpdateLock> lock =
        env.lockPath.empty() ? UpdateLock::Acquire(&refusal)
                             : UpdateLock::Acquire(env.lockPath, &refusal);
    if (!lock) {
        reporter->Note(refusal + " Nothing was sent to the device.");
        return kExitBusy;
    }

    // Connect: bootloader and versions.
    updater->startMidiIO();
    updater->connect();
    const Facts& connection = reporter->connection();
    const int32_t connect = connection.result;
    reporter->Result("connect", connection,
                     {{"current", connection.currentVersion},
                      {"offered", connection.offeredVersion}});
    if (connect != UpdateResult::kSuccess)
        return connect;

    // Confirm: nothing is erased without a yes.
    if (!yes) {
        if (!env.inIsTerminal) {
            reporter->Note("Not updating: there is no terminal to ask and --yes was not given. "
                           "Nothing was erased.");
            return kExitDeclined;
        }
        env.out << "Update? [y/N] " << std::flush;
        std::string answer;
        std::getline(env.in, answer);
        if (answer != "y" && answer != "Y" && answer != "yes" && answer != "Yes") {
            reporter->Note("Update cancelled. Nothing was erased; the device waits in its "
                           "bootloader until it is powered off and on.");
            return kExitDeclined;
        }
    }

    // Update.
    if (env.onUpdating)
        env.onUpdating(true);
    gRunning = updater.get();
    updater->upgrade();
    gRunning = nullptr;
    if (env.onUpdating)
        env.onUpdating(false);
    const int32_t update = reporter->update().result;
    reporter->Result("update", reporter->update(), {{"text", reporter->update().message}});
    return update == UpdateResult::kStopped ? kExitInterrupted : update;
}

}  // namespace velk::cli
