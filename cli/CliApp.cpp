#include "cli/CliApp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>

#include "Common/Update/Midi.h"
#include "Common/Update/Settings.h"
#include "Common/Update/Updater.h"
#include "frontend/Outcomes.h"
#include "frontend/Platform.h"
#include "frontend/UpdateLock.h"
#include "platform/System.h"
#include "support/Clock.h"
#include "support/Ini.h"
#include "support/InputFile.h"
#include "support/Log.h"
#include "support/Resources.h"
#include "support/VersionCompare.h"

namespace velk::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kVersion[] = "velk-update-cli 0.1.0";

// The Updater of the run in progress, for RequestStop.
std::atomic<Updater*> gRunning{nullptr};
static_assert(std::atomic<Updater*>::is_always_lock_free);
// Set while erasing and writing, for StopSignalled.
std::atomic<bool> gUpdating{false};
// What stop signals did: a Ctrl-C warned; a stop was asked for, ending the
// run with gStopStatus.
std::atomic<bool> gWarned{false};
std::atomic<bool> gStopAsked{false};
std::atomic<int> gStopStatus{kExitInterrupted};
// Once the update is past its last block a stop is no longer possible: 1
// during the checks (checksum, verification), 2 during the reset wait.
std::atomic<int> gPastWriting{0};
// Set while a --json run goes on: a signal that ends it at once still
// writes its last object.
std::atomic<bool> gJsonMode{false};

}  // namespace

std::string JsonLine(const json& event)
{
    return event.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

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

    // `quiet`: only the line that ends the run (Finish) is shown.
    Reporter(std::ostream& out, Mode mode, bool quiet) : out_(out), mode_(mode), quiet_(quiet) {}

    // From here on the run's last line is shown, even when quiet.
    void Finish() { quiet_ = false; }

    // --- what the Updater reports ---
    void searchReported(const Facts& facts) override { search_ = facts; }
    void connectionReported(const Facts& facts) override { connect_ = facts; }
    void phaseReported(Phase phase, int, const char* message) override
    {
        const std::string text = message;
        if (phase == Phase::Checksum || phase == Phase::Verifying)
            gPastWriting = std::max(gPastWriting.load(), 1);
        else if (phase == Phase::WaitingForReset)
            gPastWriting = 2;
        const bool writing = phase == Phase::Writing || phase == Phase::Retrying;
        if (writing && !writing_) {
            writing_ = true;
            blocks_ = 0;
            writingStart_ = SteadyClock::now();
        } else if (!writing) {
            writing_ = false;
        }
        if (quiet_)
            return;
        if (mode_ == Mode::Json)
            Json({{"type", "status"}, {"text", text}});
        else
            Line(text);
    }
    void uploadProgress(double progress) override
    {
        if (quiet_)
            return;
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
        if (quiet_)
            return;
        if (mode_ == Mode::Json)
            Json({{"type", "output"}, {"text", std::string(line)}});
        else
            Line(std::string(line));
    }
    // A stage's end; `cause`, when known, says why it failed, on the line
    // after the headline.
    void Result(const char* stage, const Facts& facts, json extra = json::object(),
                const std::string& cause = {})
    {
        if (quiet_)
            return;
        ClearBar();
        const Outcome outcome = DescribeOutcome(facts, Wording::Terminal);
        const std::string headline = outcome.headline.value_or("");
        if (mode_ == Mode::Json) {
            json event = {{"type", "result"}, {"stage", stage}, {"code", facts.result},
                          {"failure", outcome.failure}};
            if (!headline.empty())
                event["headline"] = headline;
            if (!cause.empty())
                event["cause"] = cause;
            event["details"] = outcome.details;
            event.update(extra);
            Json(event);
            return;
        }
        if (!headline.empty())
            out_ << headline << "\n";
        if (!cause.empty())
            out_ << cause << "\n";
        if (!outcome.details.empty())
            out_ << outcome.details << "\n";
        out_ << std::flush;
    }
    void Note(const std::string& text, const json& extra = json::object())
    {
        if (quiet_)
            return;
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
    void Json(const json& event) { out_ << JsonLine(event) << std::endl; }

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
        // A frame like the one on screen is not drawn again.
        if (!force && barShown_ && line == drawnLine_)
            return;
        lastDraw_ = now;
        drawnProgress_ = progress_;
        drawnLine_ = line;
        out_ << "\r\x1b[2K" << line << std::flush;
        barShown_ = true;
    }

    std::ostream& out_;
    const Mode mode_;
    bool quiet_;
    std::string drawnLine_;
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

// One file the diagnostic log goes to. Each line is written in one write;
// the first line the file does not take (a full disk, an I/O error, a pipe
// that nobody empties) is said once on standard error, and the file takes
// no more.
class LogFile {
public:
    // `what` names the file and `after` says where the log goes once it
    // fails, in the message said then.
    LogFile(const char* what, const char* after) : what_(what), after_(after) {}

    // Opens `path` for appending (creating it unless `exclusive` forbids an
    // existing one); false with errno's reason in `*why`. The open never
    // waits: a named pipe that nothing reads is refused.
    bool Open(const std::string& path, bool exclusive, std::string* why)
    {
        const int fd = ::open(path.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                  (exclusive ? O_EXCL : 0),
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
            errno = error;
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
        return true;
    }

    bool isOpen() const { return fd_ >= 0; }
    bool failed() const { return !error_.empty(); }
    const std::string& path() const { return path_; }

    void Append(const std::string& line, std::ostream& err)
    {
        if (fd_ < 0 || !error_.empty())
            return;
        const char* data = line.data();
        size_t left = line.size();
        while (left > 0) {
            const ssize_t written = ::write(fd_, data, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                Failed(written < 0 ? errno : EIO, err);
                return;
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
    }

    // Closes the file; "" when every line reached it, else why it is
    // incomplete ("PATH: No space left on device").
    std::string Close(std::ostream& err)
    {
        if (fd_ >= 0) {
            // Errors a file system reports only when the data is written out.
            if (regular_ && error_.empty() && ::fsync(fd_) != 0 && errno != EINVAL)
                Failed(errno, err);
            if (::close(fd_) != 0 && error_.empty() && errno != EINTR)
                Failed(errno, err);
            fd_ = -1;
        }
        return error_;
    }

private:
    void Failed(int error, std::ostream& err)
    {
        error_ = path_ + ": " + std::strerror(error);
        err << "velk-update-cli: " << what_ << " " << path_ << " cannot be written ("
            << std::strerror(error) << ")" << after_ << "\n" << std::flush;
    }

    const char* what_;
    const char* after_;
    int fd_ = -1;
    bool regular_ = false;
    std::string path_;
    std::string error_;  // why the file is incomplete, once it is
};

// Where the diagnostic log goes for the life of the object: the log of this
// run kept among the last few in the state folder, the --log file, and
// standard error (-v, or once the --log file fails).
class LogSetup {
public:
    static constexpr size_t kRunsKept = 10;

    LogSetup(std::ostream& err, bool toStderr) : err_(err), toStderr_(toStderr)
    {
        previous_ = SetLogSink([this](std::string_view text) { Write(text); });
    }

    // The --log file; false with the reason in `*why`.
    bool OpenUserLog(const std::string& path, std::string* why)
    {
        std::lock_guard lock(mutex_);
        return user_.Open(path, false, why);
    }

    // A new file for this run's log in `folder` (made when missing), the
    // oldest beyond the last kRunsKept removed. A folder that cannot be
    // written is said once; the run goes on without it.
    void OpenRunLog(const std::filesystem::path& folder)
    {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        const std::string base = (folder / (std::string(kRunLogPrefix) + stamp + "-" +
                                            std::to_string(ProcessId())))
                                     .string();
        std::string why;
        bool opened = false;
        {
            std::lock_guard lock(mutex_);
            for (int n = 1; n <= 99 && !opened; ++n) {
                char suffix[8];
                std::snprintf(suffix, sizeof suffix, "-%02d.log", n);
                opened = run_.Open(base + suffix, true, &why);
                if (!opened && errno != EEXIST)
                    break;
            }
        }
        if (!opened) {
            err_ << "velk-update-cli: no log of this run is kept: " << folder.string() << ": "
                 << why << "\n" << std::flush;
            return;
        }
        Prune(folder);
    }

    // The log of this run; empty when none is kept.
    std::string runLogPath() const { return run_.isOpen() ? run_.path() : ""; }

    // Stops logging and closes the files; "" when every line reached the
    // --log file, else why it is incomplete.
    std::string Close()
    {
        if (installed_) {
            SetLogSink(std::move(previous_));
            installed_ = false;
        }
        std::lock_guard lock(mutex_);
        run_.Close(err_);
        return user_.Close(err_);
    }

    ~LogSetup() { Close(); }

private:
    static constexpr char kRunLogPrefix[] = "velk-update-cli-";

    void Write(std::string_view text)
    {
        const std::string line = LogPrefix().append(text) + '\n';
        std::lock_guard lock(mutex_);
        user_.Append(line, err_);
        run_.Append(line, err_);
        // A --log file that failed hands its lines to standard error.
        if (toStderr_ || user_.failed())
            err_ << line << std::flush;
    }

    // Removes the oldest run logs beyond kRunsKept; names sort by their time.
    void Prune(const std::filesystem::path& folder)
    {
        std::vector<std::filesystem::path> logs;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(kRunLogPrefix) && name.ends_with(".log") &&
                entry.is_regular_file(error))
                logs.push_back(entry.path());
        }
        std::sort(logs.begin(), logs.end());
        for (size_t i = 0; i + kRunsKept < logs.size(); ++i)
            std::filesystem::remove(logs[i], error);
    }

    std::ostream& err_;
    const bool toStderr_;
    std::mutex mutex_;
    LogFile user_{"the log file", "; from here on the log goes to standard error only"};
    LogFile run_{"the log of this run", ""};
    LogSink previous_;
    bool installed_ = true;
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

// What the command line asked for.
struct Options {
    std::string resources, midiApi, simulate, image, imageVersion, device;
    bool list = false, yes = false, allowOlder = false, verbose = false, quiet = false;
    bool verify = false, noVerify = false;
    double waitSeconds = 0;
};

// What the run found out about its surroundings, for the line that says why
// no device was found.
struct Surroundings {
    std::optional<std::filesystem::path> resources;
    // The settings file, read once for the whole run.
    Settings settings;
    std::string settingsWhy;      // why there are no settings, said to the user
    std::string settingsProblem;  // why the file could not be read
    std::string noMidiReason;
    MidiServices* midi = &NoMidi();  // the MIDI system in use
};

// The settings as this run reads them, and why there are none when there
// are none: no resources folder, no velk.ini (with its path), one that
// cannot be read or lists no model; `*problem` is the reader's own reason
// when it could not read the file.
Settings ReadSettings(const std::optional<std::filesystem::path>& resources, std::string* why,
                      std::string* problem)
{
    if (!resources) {
        *why = "No settings file: no resources folder with velk.ini was found beside the "
               "program; give one with --resources DIR.";
        return {};
    }
    const std::string ini = (*resources / kSettingsFileName).string();
    const FileKind kind = InspectPath(ini);
    if (kind == FileKind::Missing) {
        *why = "No settings file: " + ini + " does not exist, so no device can be recognised.";
        return {};
    }
    if (kind != FileKind::Regular) {
        *why = "No settings file: " + ini + " is " + FileKindName(kind) + ", not a file.";
        return {};
    }
    Settings settings = Settings::Read(ini, problem);
    if (!problem->empty())
        *why = "The settings file cannot be read: " + *problem + ".";
    else if (settings.models().empty())
        *why = "The settings file " + ini + " lists no MIDI models in its [midi] section.";
    return settings;
}

// Why the search ended as it did, when more can be said than the headline
// does; empty otherwise.
std::string SearchCause(const Facts& search, const Surroundings& around, const Options& options,
                        const std::vector<FoundDevice>& found)
{
    if (search.result != UpdateResult::kNoDevice && search.result != UpdateResult::kSeveralDevices)
        return {};
    const Settings& settings = around.settings;
    if (!around.settingsWhy.empty())
        return around.settingsWhy;
    if (!around.noMidiReason.empty())
        return "No MIDI system: " + around.noMidiReason + ".";
    const std::vector<MidiEndpoint> endpoints = ReadEndpoints(*around.midi);
    if (search.result == UpdateResult::kSeveralDevices) {
        // Each by the handle that chooses it, with its model where that differs.
        std::string list;
        for (const FoundDevice& device : ChooseDevices(found, options.device)) {
            list += (list.empty() ? "" : ", ") + device.handle;
            if (device.handle != device.model)
                list += " (" + device.model + ")";
        }
        return "Supported devices found: " + list + ".";
    }
    if (options.device.empty())
        return {};
    const bool present =
        std::any_of(endpoints.begin(), endpoints.end(), [&](const MidiEndpoint& endpoint) {
            return endpoint.kind == MidiEndpoint::Kind::Destination && endpoint.handle != 0 &&
                   endpoint.model && SameIniName(*endpoint.model, options.device);
        });
    if (!present)
        return "No MIDI device is named " + options.device + " (--list shows them).";
    if (!settings.Find(options.device))
        return options.device + " is not a model velk.ini supports (it lists " +
               settings.ListedNames() + ").";
    return {};
}

std::string Section(const Settings& settings, const std::string& model)
{
    const ModelSettings* listed = settings.Find(model);
    return listed ? listed->section : "";
}

// Returns 0, or 1 when there is no MIDI system to list.
int List(Reporter::Mode mode, Environment& env, const Surroundings& around)
{
    if (!around.noMidiReason.empty()) {
        const std::string cause = "No MIDI system: " + around.noMidiReason + ".";
        if (mode == Reporter::Mode::Json)
            env.out << JsonLine(json{{"type", "result"}, {"stage", "list"}, {"code", 1},
                            {"failure", true}, {"headline", "No MIDI system"}, {"cause", cause}})
                    << std::endl;
        else
            env.out << "No MIDI system\n" << cause << "\n" << std::flush;
        return 1;
    }
    const Settings& settings = around.settings;
    const std::string& why = around.settingsWhy;
    MidiServices& services = *around.midi;
    // The supported devices first, each with the handle --device takes.
    const std::vector<FoundDevice> devices = FindDevices(services, settings);
    if (mode != Reporter::Mode::Json)
        env.out << "Velk devices:" << (devices.empty() ? " none" : "") << "\n";
    for (const FoundDevice& device : devices) {
        if (mode == Reporter::Mode::Json)
            env.out << JsonLine(json{{"type", "device"},
                            {"handle", device.handle},
                            {"model", device.model},
                            {"port", device.port},
                            {"section", device.settings.section}})
                    << std::endl;
        else
            env.out << "  " << device.handle << "  model " << device.model << ", port "
                    << device.port << "\n";
    }
    struct Direction {
        const char* name;
        MidiEndpoint::Kind kind;
    };
    const Direction directions[] = {
        {"destination", MidiEndpoint::Kind::Destination},
        {"source", MidiEndpoint::Kind::Source},
    };
    const std::vector<MidiEndpoint> endpoints = ReadEndpoints(services);
    for (const Direction& direction : directions) {
        const bool none = std::none_of(endpoints.begin(), endpoints.end(),
                                       [&](const MidiEndpoint& e) { return e.kind == direction.kind; });
        if (mode != Reporter::Mode::Json)
            env.out << (direction.name[0] == 'd' ? "MIDI destinations:" : "MIDI sources:")
                    << (none ? " none" : "") << "\n";
        for (const MidiEndpoint& endpoint : endpoints) {
            if (endpoint.kind != direction.kind || endpoint.handle == 0)
                continue;
            const bool readable = endpoint.model.has_value();
            const std::string model = endpoint.model.value_or("");
            const std::string section = readable ? Section(settings, model) : "";
            if (mode == Reporter::Mode::Json) {
                env.out << JsonLine(json{{"type", "endpoint"},
                                {"direction", direction.name},
                                {"model", readable ? model : ""},
                                {"supported", !section.empty()},
                                {"section", section}})
                        << std::endl;
            } else {
                env.out << "  " << (readable ? model : "(model name unreadable)") << "  "
                        << (section.empty() ? "not supported" : "supported (" + section + ")")
                        << "\n";
            }
        }
    }
    // Nothing can be supported without settings: say why.
    if (!why.empty()) {
        if (mode == Reporter::Mode::Json)
            env.out << JsonLine(json{{"type", "note"}, {"text", why}}) << std::endl;
        else
            env.out << why << "\n";
    }
    env.out << std::flush;
    return 0;
}

// Searches again whenever the MIDI endpoints change (and every half second
// besides, for a system that does not tell), until exactly one supported
// device is found or `seconds` have passed on the tick clock. Between
// searches it sleeps until a change is told or the next search is due.
void WaitForDevice(MidiServices& services, Updater& updater, const Reporter& reporter,
                   double seconds)
{
    struct Changes {
        std::mutex mutex;
        std::condition_variable event;
        bool changed = false;
    } changes;
    const uint64_t observer = services.AddEndpointsObserver([&changes] {
        {
            std::lock_guard lock(changes.mutex);
            changes.changed = true;
        }
        changes.event.notify_all();
    });
    Clock& clock = CurrentClock();
    const uint32_t start = clock.NowMs();
    const auto limitMs = static_cast<uint32_t>(std::llround(seconds * 1000));
    constexpr uint32_t kPollMs = 500;
    uint32_t lastSearch = start;
    while (reporter.search().result != UpdateResult::kSuccess) {
        {
            std::unique_lock lock(changes.mutex);
            for (;;) {
                const uint32_t now = clock.NowMs();
                if (changes.changed || TimedOut(start, now, limitMs) ||
                    TimedOut(lastSearch, now, kPollMs - 1))
                    break;
                const uint32_t toLimit = limitMs - static_cast<uint32_t>(now - start) + 1;
                const uint32_t toPoll = kPollMs - static_cast<uint32_t>(now - lastSearch);
                clock.Wait(changes.event, lock, std::min(toLimit, toPoll));
            }
            changes.changed = false;
        }
        if (TimedOut(start, clock.NowMs(), limitMs))
            break;
        lastSearch = clock.NowMs();
        updater.findVelk();
    }
    services.RemoveEndpointsObserver(observer);
}


// The line that ends a run, shown once the log is closed: a stage's result
// (with its cause, when known) or a note.
struct FinalLine {
    const char* stage = "";
    Facts facts;
    json extra = json::object();
    std::optional<std::string> note;
    std::string cause;
};

// A version the guard can order: digits first ("2.4.1"), not "Unknown".
bool Comparable(const std::string& version)
{
    return !version.empty() && version[0] >= '0' && version[0] <= '9';
}

// Asks `question`; true for a yes. A JSON stream gets the question as one
// of its objects.
bool Confirmed(Environment& env, Reporter::Mode mode, const char* question)
{
    if (mode == Reporter::Mode::Json)
        env.out << JsonLine(json{{"type", "question"}, {"text", question}}) << std::endl;
    else
        env.out << question << " [y/N] " << std::flush;
    std::string answer;
    std::getline(env.in, answer);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

// Everything from the resources to the update's end; the line that ends the
// run goes to `*last` instead of being shown. Returns the exit status.
int RunSteps(Environment& env, const std::shared_ptr<Reporter>& reporter, Reporter::Mode mode,
             const Options& options, std::optional<FinalLine>* last)
{
    auto endWith = [&](int status, const char* stage, const Facts& facts, json extra,
                       std::string cause = {}) {
        *last = FinalLine{stage, facts, std::move(extra), std::nullopt, std::move(cause)};
        return status;
    };
    auto endWithNote = [&](int status, const char* stage, std::string note) {
        *last = FinalLine{stage, Facts{}, json::object(), std::move(note), {}};
        return status;
    };

    OutputSink previousOutput =
        SetOutputSink([reporter](std::string_view line) { reporter->OutputLine(line); });
    Restore restoreOutput([&] { SetOutputSink(std::move(previousOutput)); });

    Surroundings around;
    around.resources = options.resources.empty()
                           ? DefaultResourcesFolder()
                           : std::optional<std::filesystem::path>(options.resources);
    around.settings = ReadSettings(around.resources, &around.settingsWhy, &around.settingsProblem);

    // The MIDI system: the tests' services, else a simulated device or the
    // real one.
    std::unique_ptr<Platform> platform;
    if (env.services && options.simulate.empty()) {
        around.midi = env.services;
        around.noMidiReason = env.noMidiReason;
    } else {
        std::string error;
        sim::Simulation::Options simulation = env.simulation;
        simulation.settings = &around.settings;
        platform = Platform::Open({options.simulate, options.midiApi, around.resources,
                                   simulation},
                                  &error);
        if (!platform) {
            env.err << "velk-update-cli: " << error << "\n";
            return kExitUsage;
        }
        if (platform->simulation() && env.configureDevice)
            env.configureDevice(platform->simulation()->device());
        around.midi = &platform->midi();
        around.noMidiReason = platform->noMidiReason();
        if (!around.noMidiReason.empty())
            LogText("No MIDI system: %s", around.noMidiReason.c_str());
    }
    std::shared_ptr<DriverRegistry> drivers = env.drivers;
    if (!drivers && platform)
        drivers = platform->drivers();

    // Closed (ports and client, with whatever that logs) before the last line.
    auto updater = std::make_unique<Updater>(*around.midi, around.resources, drivers);
    Restore closeUpdater([&] { updater.reset(); });
    updater->setDelegate(reporter);
    updater->chooseDevice(options.device);
    updater->useSettings(around.settings, around.settingsProblem);
    if (!options.image.empty())
        updater->chooseImage(options.image, options.imageVersion);
    updater->start();

    if (options.list)
        return List(mode, env, around);

    // Search.
    updater->findVelk();
    if (options.waitSeconds > 0 && (reporter->search().result == UpdateResult::kNoDevice ||
                                    reporter->search().result == UpdateResult::kSeveralDevices)) {
        char text[96];
        std::snprintf(text, sizeof text, "Waiting up to %g s for one Velk device...",
                      options.waitSeconds);
        reporter->Note(text);
        WaitForDevice(*around.midi, *updater, *reporter, options.waitSeconds);
    }
    const Facts search = reporter->search();
    json searchExtra = {{"device", search.device}};
    if (const std::optional<FoundDevice>& found = updater->device())
        searchExtra["handle"] = found->handle;
    if (search.result != UpdateResult::kSuccess)
        return endWith(search.result, "search", search, searchExtra,
                       SearchCause(search, around, options, updater->devicesFound()));
    reporter->Result("search", search, searchExtra);

    // Nobody can be asked without a terminal: that is known before the
    // device is sent anything, so it is left as it was found.
    if (!options.yes && !env.inIsTerminal)
        return endWithNote(kExitDeclined, "connect",
                           "Not updating: there is no terminal to ask and --yes was not given. "
                           "Nothing was sent to the device; pass --yes to update without a "
                           "question.");

    // One updater at a time: the lock is taken before the first message to
    // the device and held to the end of the run.
    UpdateLock::Refusal refusal;
    const std::unique_ptr<UpdateLock> lock =
        env.lockPath.empty() ? UpdateLock::Acquire(&refusal)
                             : UpdateLock::Acquire(env.lockPath, &refusal);
    if (!lock || !lock->ClaimDevice(updater->device()->handle, &refusal))
        return endWithNote(refusal.kind == UpdateLock::Refusal::Kind::Held ? kExitBusy
                                                                           : kExitLockUnusable,
                           "connect", refusal.text + " Nothing was sent to the device.");

    // Connect: bootloader and versions.
    updater->startMidiIO();
    updater->connect();
    const Facts connection = reporter->connection();
    json connectExtra = {{"current", connection.currentVersion},
                         {"offered", connection.offeredVersion}};
    if (connection.result == UpdateResult::kSuccess)
        connectExtra.update({{"image", connection.imagePath},
                             {"bytes", connection.imageBytes},
                             {"sha256", connection.imageSha256}});
    if (connection.result != UpdateResult::kSuccess)
        return endWith(connection.result, "connect", connection, connectExtra,
                       connection.problem);
    reporter->Result("connect", connection, connectExtra);

    // The image against the device's firmware, when both versions are
    // known: an older one only when asked for, the same one only when
    // confirmed.
    const std::string& current = connection.currentVersion;
    const std::string& offered = connection.offeredVersion;
    const int order = Comparable(offered) && Comparable(current) ? CompareVersions(offered, current)
                                                                 : 1;
    if (order < 0 && !options.allowOlder)
        return endWithNote(kExitOlder, "update", "Not updating: the image's version " + offered +
                                           " is older than the device's " + current +
                                           " (--allow-older installs it). Nothing was erased; "
                                           "the device waits in its bootloader until it is "
                                           "powered off and on.");
    if (order < 0)
        reporter->Note("The image's version " + offered + " is older than the device's " +
                       current + ": installing it as --allow-older asks.");

    // Confirm: nothing is erased without a yes.
    if (!options.yes) {
        if (!Confirmed(env, mode, order == 0 ? "Reinstall the same version?" : "Update?"))
            return endWithNote(kExitDeclined, "update",
                               "Update cancelled. Nothing was erased; the device waits in its "
                               "bootloader until it is powered off and on.");
    }

    // Update.
    gStopAsked = false;
    gWarned = false;
    gPastWriting = 0;
    gStopStatus = kExitInterrupted;
    if (env.onUpdating)
        env.onUpdating(true);
    gRunning = updater.get();
    gUpdating = true;
    updater->setVerifyAfterWriting(options.verify);
    updater->setNoVerify(options.noVerify);
    updater->upgrade();
    gUpdating = false;
    gRunning = nullptr;
    if (env.onUpdating)
        env.onUpdating(false);
    const Facts update = reporter->update();
    return endWith(update.result == UpdateResult::kStopped ? gStopStatus.load() : update.result,
                   "update", update, {{"text", update.message}});
}

// Where the logs of the last runs are kept: env.stateFolder when set, else
// the user's state folder for velk-update; nothing without either.
std::optional<std::filesystem::path> StateFolder(const Environment& env)
{
    if (!env.stateFolder.empty())
        return env.stateFolder;
    return velk::StateFolder("velk-update");
}

constexpr char kFooter[] = R"(Exit status:
  0    the device was updated
  1    no supported device was found
  2    more than one supported device was found (choose one with --device)
  3-5  writing, the checksum or the erase failed: run velk-update-cli again
  6    the image cannot be used (missing, unreadable, empty, larger than the flash)
  7-9  the bootloader did not answer, gave no version, or is another product
  10   the device's driver is too old
  20   the update was not confirmed; nothing was erased
  21   another updater is running (the message names it); nothing was sent
  22   the image is older than the device's firmware (see --allow-older)
  23   the updater's lock cannot be used (the message says how to mend it); nothing was sent
  64   bad options
  70   an error nobody foresaw (a fault of this program)
  74   the update succeeded but the --log file is incomplete
  129  stopped by SIGHUP (the terminal was closed), between two blocks
  130  stopped by Ctrl-C (pressed twice while writing: between two blocks)
  143  stopped by SIGTERM, between two blocks

Examples:
  velk-update-cli --list
      show the MIDI devices and which of them can be updated
  velk-update-cli --device "Velk VX1" --image velk-vx1-beta.bin --image-version 2.5.0
      write a given image to one of several connected devices

Replies:
  Only the device's own replies count: any other message that reaches the
  updater's input while it waits (another program's SysEx, a copy, a late
  reply) is dropped and logged, and the wait goes on. The QR7 reads every
  block back once all are written unless --no-verify is given.

Files:
  $XDG_STATE_HOME/velk-update/  the logs of the last 10 runs (by default
                                under ~/.local/state); a failed run names its own)";

}  // namespace

void RequestStop(int exitStatus)
{
    gStopStatus = exitStatus;
    gStopAsked = true;
    if (Updater* running = gRunning.load())
        running->requestStop();
}

void StopSignalled(StopSignal signal)
{
    using namespace std::string_view_literals;
    const int status = ExitStatusOf(signal);
    if (gUpdating && !gStopAsked && gPastWriting != 0) {
        // Nothing stops between the last block and the reset; a second
        // signal still ends the program at once.
        gStopAsked = true;
        WriteToStandardError(
            gPastWriting == 2
                ? "\nEvery block is written and the device is restarting: the update cannot "
                  "stop now and ends by itself within 12 seconds.\n"sv
                : "\nEvery block is written; the check and the device's restart are left: the "
                  "update cannot stop now and ends by itself within a minute.\n"sv);
        return;
    }
    if (gUpdating && !gStopAsked) {
        if (signal == StopSignal::Interrupt && !gWarned.exchange(true)) {
            WriteToStandardError(
                "\nStopping now leaves the device in its bootloader without firmware; running "
                "the update again recovers it. Press Ctrl-C again to stop anyway.\n"sv);
            return;
        }
        WriteToStandardError("\nStopping after this block...\n"sv);
        RequestStop(status);
        return;
    }
    if (gUpdating && gPastWriting != 0)
        WriteToStandardError("\nStopped before the update finished: the device may stay in "
                             "its bootloader; running the update again recovers it.\n"sv);
    else if (gUpdating)
        WriteToStandardError("\nStopped. The device is in its bootloader without complete "
                             "firmware: running the update again recovers it.\n"sv);
    else
        WriteToStandardError("\nStopped.\n"sv);
    if (gJsonMode) {
        // Made before: a signal handler formats nothing.
        WriteToStandardOutput(
            signal == StopSignal::Terminate
                ? R"({"code":143,"failure":true,"headline":"Stopped by SIGTERM","stage":"run","type":"result"})"
                  "\n"sv
            : signal == StopSignal::HangUp
                ? R"({"code":129,"failure":true,"headline":"Stopped by SIGHUP","stage":"run","type":"result"})"
                  "\n"sv
                : R"({"code":130,"failure":true,"headline":"Stopped by Ctrl-C","stage":"run","type":"result"})"
                  "\n"sv);
    }
    std::_Exit(status);
}

int Run(const std::vector<std::string>& args, Environment& env)
{
    CLI::App app{"Updates the firmware of a Velk USB-MIDI device from a terminal.",
                 "velk-update-cli"};
    app.footer(kFooter);
    app.get_formatter()->column_width(32);
    Options options;
    std::string logFile;
    bool jsonMode = false;
    app.add_option("--resources", options.resources, "folder holding velk.ini and the images")
        ->type_name("DIR");
    app.add_option("--midi-api", options.midiApi, "MIDI system: alsa or jack (default: ALSA when "
                                          "/dev/snd/seq exists, else JACK)")
        ->type_name("API")
        ->check(CLI::IsMember(Platform::MidiApiNames()));
    app.add_option("--simulate", options.simulate,
                   "update a built-in simulated device of this model")
        ->type_name("MODEL");
    app.add_flag("--list", options.list, "list the supported devices with their handles, and the MIDI endpoints");
    app.add_option("--device", options.device,
                   "update this device among several: its handle, or its model name, as "
                   "--list shows them")
        ->type_name("DEVICE");
    CLI::Option* image =
        app.add_option("--image", options.image,
                       "write this image instead of the one velk.ini names for the model")
            ->type_name("FILE");
    app.add_option("--image-version", options.imageVersion,
                   "the version of the --image file, for the downgrade check")
        ->type_name("X.Y.Z")
        ->needs(image)
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                static const std::regex kVersion("[0-9]+(\\.[0-9]+)*");
                return std::regex_match(value, kVersion)
                           ? ""
                           : "a version is numbers between dots (2.4.1), not '" + value + "'";
            },
            ""));
    app.add_flag("--allow-older", options.allowOlder,
                 "install an image older than the device's firmware");
    app.add_flag("-y,--yes", options.yes, "update (or reinstall) without asking");
    CLI::Option* verifyFlag =
        app.add_flag("--verify", options.verify,
                     "read every block back again once the image is written (a QR7 always "
                     "does, unless --no-verify)");
    app.add_flag("--no-verify", options.noVerify,
                 "do not read a QR7's blocks back again: faster, but a wrong flash may then be "
                 "reported as success")
        ->excludes(verifyFlag);
    app.add_option("--wait", options.waitSeconds,
                   "wait up to SECONDS for exactly one supported device to appear")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 86400.0).description(""));
    app.add_flag("--json", jsonMode, "one JSON object per line for each report");
    app.add_option("--log", logFile, "also write the diagnostic log to this file")
        ->type_name("FILE");
    CLI::Option* verbose =
        app.add_flag("-v,--verbose", options.verbose, "show the diagnostic log on standard error");
    app.add_flag("-q,--quiet", options.quiet, "show only the final line and errors")
        ->excludes(verbose);
    app.set_version_flag("--version", kVersion);

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error, env.out, env.err);
        if (status == 0)
            return 0;
        // A script that asked for JSON gets its last object here too.
        if (std::find(args.begin(), args.end(), "--json") != args.end())
            env.out << JsonLine({{"type", "result"}, {"stage", "options"}, {"code", kExitUsage},
                                 {"failure", true}, {"headline", error.what()}})
                    << std::endl;
        return kExitUsage;
    }

    const Reporter::Mode mode = jsonMode             ? Reporter::Mode::Json
                                : env.outIsTerminal ? Reporter::Mode::Terminal
                                                    : Reporter::Mode::Plain;
    auto reporter = std::make_shared<Reporter>(env.out, mode, options.quiet);
    gJsonMode = mode == Reporter::Mode::Json;

    LogSetup log(env.err, options.verbose);
    std::string whyNoLog;
    if (!logFile.empty() && !log.OpenUserLog(logFile, &whyNoLog)) {
        env.err << "velk-update-cli: cannot write the log file " << logFile << ": " << whyNoLog
                << "; nothing was done\n";
        if (mode == Reporter::Mode::Json)
            env.out << JsonLine({{"type", "result"}, {"stage", "options"}, {"code", kExitUsage},
                                 {"failure", true},
                                 {"headline", "cannot write the log file " + logFile + ": " +
                                                  whyNoLog + "; nothing was done"}})
                    << std::endl;
        return kExitUsage;
    }
    // A listing (which shell completion runs too) keeps no log of its own.
    if (const auto folder = StateFolder(env); folder && !options.list)
        log.OpenRunLog(*folder);
    const std::string runLog = log.runLogPath();

    std::optional<FinalLine> last;
    int status = RunSteps(env, reporter, mode, options, &last);
    // Every log line is written (or lost) by now: the last line can say so.
    const std::string logError = log.Close();
    reporter->Finish();
    json extra = json::object();
    if (!logError.empty())
        extra["log_error"] = logError;
    if ((status != 0 || !logError.empty()) && !runLog.empty())
        extra["log"] = runLog;
    // A run that did its job but could not keep its log whole says so in
    // its status.
    const int finalStatus = status == 0 && !logError.empty() ? kExitLogFailed : status;
    if (last && last->note) {
        if (mode == Reporter::Mode::Json) {
            // The last object is the run's result, its code the exit status.
            json event = {{"type", "result"}, {"stage", last->stage}, {"code", finalStatus},
                          {"failure", finalStatus != 0}, {"headline", *last->note}};
            event.update(extra);
            env.out << JsonLine(event) << std::endl;
        } else {
            reporter->Note(*last->note, extra);
        }
    } else if (last) {
        last->extra.update(extra);
        // The code is the exit status; the engine's own, where it differs
        // (a stop, a log that failed), is kept beside it.
        if (finalStatus != last->facts.result) {
            last->extra["result"] = last->facts.result;
            last->extra["code"] = finalStatus;
        }
        reporter->Result(last->stage, last->facts, last->extra, last->cause);
    }
    if (status != 0 && !runLog.empty() && mode != Reporter::Mode::Json)
        reporter->Note("The log of this run: " + runLog);
    if (!logError.empty()) {
        // Where the lines it lacks are.
        const std::string whole = options.verbose ? "the whole log went to standard error"
                                  : !runLog.empty()
                                      ? "the whole log is in " + runLog
                                      : "the log from then on went to standard error";
        const std::string text = "The log file is incomplete (" + logError + "); " + whole + ".";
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
