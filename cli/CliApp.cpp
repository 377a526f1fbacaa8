#include "cli/CliApp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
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
#include "support/InputFile.h"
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
    void Note(const std::string& text, const json& extra = json::object())
    {
        if (mode_ == Mode::Json) {
            json event = {{"type", "note"}, {"text", text}};
            event.update(extra);
            Json(event);
        } else {
            Line(text);
        }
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
// for the life of the object. Each line goes to the file in one write. The
// first line the file does not take (a full disk, an I/O error, a pipe that
// nobody empties) is said once on standard error; from then on the lines go
// to standard error only, and the run's last output says the log is
// incomplete.
class LogSetup {
public:
    explicit LogSetup(std::ostream& err) : err_(err) {}

    // Opens (creates) `path` for appending; false with the reason in `*why`.
    // The open never waits: a named pipe that nothing reads is refused.
    bool Open(const std::string& path, std::string* why)
    {
        const int fd = ::open(path.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                              0666);
        if (fd < 0) {
            const int error = errno;
            const FileKind kind = InspectPath(path);
            if (error == ENXIO && kind == FileKind::Fifo)
                *why = "it is a named pipe (FIFO) that nothing reads";
            else if (error == ENXIO && kind == FileKind::Socket)
                *why = "it is a socket";
            else if (error == ELOOP)
                *why = "it is a symbolic link loop";
            else
                *why = std::strerror(error);
            return false;
        }
        struct stat status {};
        regular_ = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        // A file's writes block as a file's do; a pipe or terminal keeps
        // O_NONBLOCK, so that a reader who stops reading costs log lines,
        // never a stalled update.
        if (regular_)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        fd_ = fd;
        path_ = path;
        previous_ = SetLogSink([this](std::string_view text) {
            WriteLogLineToStderr(text);
            Append(LogPrefix().append(text) + '\n');
        });
        installed_ = true;
        return true;
    }

    // Stops logging to the file and closes it; "" when every line reached
    // it, else why it is incomplete ("PATH: No space left on device").
    std::string Close()
    {
        if (installed_) {
            SetLogSink(std::move(previous_));
            installed_ = false;
        }
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) {
            // Errors a file system reports only when the data is written out.
            if (regular_ && error_.empty() && ::fsync(fd_) != 0 && errno != EINVAL)
                Failed(errno);
            if (::close(fd_) != 0 && error_.empty() && errno != EINTR)
                Failed(errno);
            fd_ = -1;
        }
        return error_;
    }

    ~LogSetup() { Close(); }

private:
    void Append(const std::string& line)
    {
        std::lock_guard lock(mutex_);
        if (fd_ < 0 || !error_.empty())
            return;
        const char* data = line.data();
        size_t left = line.size();
        while (left > 0) {
            const ssize_t written = ::write(fd_, data, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                Failed(written < 0 ? errno : EIO);
                return;
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
    }

    // Called with mutex_ held.
    void Failed(int error)
    {
        error_ = path_ + ": " + std::strerror(error);
        err_ << "velk-update-cli: the log file " << path_ << " cannot be written ("
             << std::strerror(error) << "); from here on the log goes to standard error only\n"
             << std::flush;
    }

    std::ostream& err_;
    std::mutex mutex_;
    int fd_ = -1;
    bool regular_ = false;
    std::string path_;
    std::string error_;  // why the file is incomplete, once it is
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

// What the command line asked for.
struct Options {
    std::string resources, midiApi, simulate;
    bool list = false, yes = false, verify = false;
    double waitSeconds = 0;
};

// Searches again whenever the MIDI endpoints change (and every half second
// besides, for a system that does not tell), until exactly one supported
// device is found or `seconds` have passed on the tick clock.
void WaitForDevice(Updater& updater, const Reporter& reporter, double seconds)
{
    std::atomic<bool> changed{false};
    MidiServices& services = CurrentMidiServices();
    const uint64_t observer = services.AddEndpointsObserver([&changed] { changed = true; });
    const uint32_t start = GetTickMs();
    const auto limitMs = static_cast<uint32_t>(std::llround(seconds * 1000));
    constexpr uint32_t kPollMs = 500;
    constexpr int32_t kStepMs = 10;
    uint32_t lastSearch = start;
    while (reporter.search().result != UpdateResult::kSuccess &&
           !TimedOut(start, GetTickMs(), limitMs)) {
        SleepMs(kStepMs);
        if (!changed.exchange(false) && !TimedOut(lastSearch, GetTickMs(), kPollMs - 1))
            continue;
        lastSearch = GetTickMs();
        updater.findVelk();
    }
    services.RemoveEndpointsObserver(observer);
}

// The line that ends a run, shown once the log is closed: a stage's result
// or a note.
struct FinalLine {
    const char* stage = "";
    Facts facts;
    json extra = json::object();
    std::optional<std::string> note;
};

// Everything from the resources to the update's end; the line that ends the
// run goes to `*last` instead of being shown. Returns the exit status.
int RunSteps(Environment& env, const std::shared_ptr<Reporter>& reporter, Reporter::Mode mode,
             const Options& options, std::optional<FinalLine>* last)
{
    auto endWith = [&](int status, const char* stage, const Facts& facts, json extra) {
        *last = FinalLine{stage, facts, std::move(extra), std::nullopt};
        return status;
    };
    auto endWithNote = [&](int status, std::string note) {
        *last = FinalLine{"", Facts{}, json::object(), std::move(note)};
        return status;
    };

    OutputSink previousOutput =
        SetOutputSink([reporter](std::string_view line) { reporter->OutputLine(line); });
    Restore restoreOutput([&] { SetOutputSink(std::move(previousOutput)); });

    std::optional<std::filesystem::path> resources =
        options.resources.empty() ? DefaultResourcesFolder()
                                  : std::optional<std::filesystem::path>(options.resources);
    if (!resources) {
        env.err << "velk-update-cli: no resources folder with velk.ini was found beside the "
                   "program; give one with --resources DIR\n";
    } else {
        const std::string ini = (*resources / kSettingsFileName).string();
        const FileKind kind = InspectPath(ini);
        if (kind == FileKind::Missing)
            env.err << "velk-update-cli: " << ini << " does not exist: no device can be "
                                                      "recognised\n";
        else if (kind != FileKind::Regular)
            env.err << "velk-update-cli: " << ini << " is " << FileKindName(kind)
                    << ", not a settings file: no device can be recognised\n";
    }

    // The MIDI system: the tests' services, else a simulated device or the
    // real one.
    std::unique_ptr<Platform> platform;
    MidiServices* previousServices = &CurrentMidiServices();
    Restore restoreServices([&] { SetMidiServices(previousServices); });
    if (env.services && options.simulate.empty()) {
        SetMidiServices(env.services);
    } else {
        // Without velk.ini there is no model to simulate; said above.
        if (!options.simulate.empty() && !resources)
            return kExitUsage;
        std::string error;
        platform = Platform::Open({options.simulate, options.midiApi, resources, env.simulation},
                                  &error);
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

    // Closed (ports and client, with whatever that logs) before the last line.
    auto updater = std::make_unique<Updater>(resources, drivers);
    Restore closeUpdater([&] { updater.reset(); });
    updater->setDelegate(reporter);
    updater->start();

    if (options.list)
        return List(mode, env, resources);

    // Search.
    updater->findVelk();
    if (options.waitSeconds > 0 && (reporter->search().result == UpdateResult::kNoDevice ||
                                    reporter->search().result == UpdateResult::kSeveralDevices)) {
        char text[96];
        std::snprintf(text, sizeof text, "Waiting up to %g s for one Velk device...",
                      options.waitSeconds);
        reporter->Note(text);
        WaitForDevice(*updater, *reporter, options.waitSeconds);
    }
    const Facts search = reporter->search();
    const json searchExtra = {{"device", search.device}};
    if (search.result != UpdateResult::kSuccess)
        return endWith(search.result, "search", search, searchExtra);
    reporter->Result("search", search, searchExtra);

    // One updater at a time: the lock is taken before the first message to
    // the device and held to the end of the run.
    std::string refusal;
    const std::unique_ptr<UpdateLock> lock =
        env.lockPath.empty() ? UpdateLock::Acquire(&refusal)
                             : UpdateLock::Acquire(env.lockPath, &refusal);
    if (!lock)
        return endWithNote(kExitBusy, refusal + " Nothing was sent to the device.");

    // Connect: bootloader and versions.
    updater->startMidiIO();
    updater->connect();
    const Facts connection = reporter->connection();
    const json connectExtra = {{"current", connection.currentVersion},
                               {"offered", connection.offeredVersion}};
    if (connection.result != UpdateResult::kSuccess)
        return endWith(connection.result, "connect", connection, connectExtra);
    reporter->Result("connect", connection, connectExtra);

    // Confirm: nothing is erased without a yes.
    if (!options.yes) {
        if (!env.inIsTerminal)
            return endWithNote(kExitDeclined,
                               "Not updating: there is no terminal to ask and --yes was not "
                               "given. Nothing was erased.");
        env.out << "Update? [y/N] " << std::flush;
        std::string answer;
        std::getline(env.in, answer);
        if (answer != "y" && answer != "Y" && answer != "yes" && answer != "Yes")
            return endWithNote(kExitDeclined,
                               "Update cancelled. Nothing was erased; the device waits in its "
                               "bootloader until it is powered off and on.");
    }

    // Update.
    if (env.onUpdating)
        env.onUpdating(true);
    gRunning = updater.get();
    updater->setVerifyAfterWriting(options.verify);
    updater->upgrade();
    gRunning = nullptr;
    if (env.onUpdating)
        env.onUpdating(false);
    const Facts update = reporter->update();
    return endWith(update.result == UpdateResult::kStopped ? kExitInterrupted : update.result,
                   "update", update, {{"text", update.message}});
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
    Options options;
    std::string logFile;
    bool jsonMode = false;
    app.add_option("--resources", options.resources, "folder holding velk.ini and the images");
    app.add_option("--midi-api", options.midiApi, "MIDI system: alsa or jack (default: ALSA when "
                                          "/dev/snd/seq exists, else JACK)")
        ->check(CLI::IsMember(Platform::MidiApiNames()));
    app.add_option("--simulate", options.simulate, "update a built-in simulated device of this model");
    app.add_flag("--list", options.list, "list the MIDI endpoints and whether velk.ini supports them");
    app.add_flag("--json", jsonMode, "one JSON object per line for each report");
    app.add_option("--log", logFile, "also write the diagnostic log to this file");
    app.add_flag("-y,--yes", options.yes, "update without asking");
    app.add_flag("--verify", options.verify,
                 "read every block back again once the image is written");
    app.add_option("--wait", options.waitSeconds,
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

    LogSetup log(env.err);
    std::string whyNoLog;
    if (!logFile.empty() && !log.Open(logFile, &whyNoLog)) {
        env.err << "velk-update-cli: cannot write the log file " << logFile << ": " << whyNoLog
                << "; nothing was done\n";
        return kExitUsage;
    }

    std::optional<FinalLine> last;
    int status = RunSteps(env, reporter, mode, options, &last);
    // Every log line is written (or lost) by now: the last line can say so.
    const std::string logError = log.Close();
    json extra = json::object();
    if (!logError.empty())
        extra["log_error"] = logError;
    if (last && last->note) {
        reporter->Note(*last->note, extra);
    } else if (last) {
        last->extra.update(extra);
        reporter->Result(last->stage, last->facts, last->extra);
    }
    if (!logError.empty()) {
        const std::string text = "The log file is incomplete (" + logError +
                                 "); the whole log went to standard error.";
        if (mode != Reporter::Mode::Json)
            reporter->Note(text);
        else if (!last)
            reporter->Note(text, extra);
        if (status == 0)
            status = kExitLogFailed;
    }
    return status;
}

}  // namespace velk::cli
