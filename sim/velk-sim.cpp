// velk-sim: simulated Velk devices on the real MIDI system (ALSA or JACK).
// Each device presents a client named as its model with an input port "in"
// and an output port "out", answers the bootloader dialect of its model,
// logs one line per message received, and can write its flash to a file
// whenever it is reset (and when velk-sim gets SIGUSR1). One velk-sim
// presents several devices: --count of each --model, each with a flash and
// a state of its own. SIGINT or SIGTERM end it cleanly; --withdraw-after
// closes a device's ports while the process goes on.
//
// Threads: the MIDI backend feeds each device on a thread of its own and
// sends its replies when due (see DeviceServer); the main thread waits for
// signals and withdraws the devices that ask for it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Dialect.h"
#include "Common/Update/PackedProtocol.h"
#include "Common/Update/Settings.h"
#include "platform/MidiBackends.h"
#include "sim/DeviceServer.h"
#include "sim/QR7Device.h"
#include "sim/StandardDevice.h"
#include "support/Log.h"
#include "support/Resources.h"
#include "support/TaskThread.h"

namespace velk::sim {
namespace {

struct Options {
    std::vector<std::string> models;
    uint32_t count = 1;                 // devices of each model
    // "standard" or "qr7", and the product id in hexadecimal: one for every
    // model or one for each; none: from velk.ini.
    std::vector<std::string> dialects;
    std::vector<std::string> pids;
    std::string firmware = "1.0.0";
    std::string resources;
    std::string midiApi;
    std::string flashFile;
    std::string rawMidi;  // a raw MIDI device file to serve instead of ports
    uint32_t replyDelayMs = 0;
    std::vector<std::string> silentFirst, drop, corrupt, truncate, silentAfter, delay, wrongAck;
    std::string withdrawAfter;  // COMMAND=N
    // Noise on the wire (see sim::Noise): a foreign message behind every
    // reply or every noiseEveryMs, copies and stale replies, chatter.
    std::string noiseForeign;  // hexadecimal bytes
    uint32_t noiseForeignDelayMs = 1;
    uint32_t noiseEveryMs = 0;
    uint32_t noiseDuplicate = 0, noiseStale = 0;
    bool noiseChatter = false;
};

// The most devices of one model: each takes two clients, and JACK renames
// the clients of a taken name with "-01" up to "-99".
constexpr uint32_t kMaxCount = 32;

// What velk-sim tells apart between the dialects.
struct DialectTraits {
    std::span<const char* const> commands;  // command names by code; "?": no command
    const char* label;                       // how the log names the dialect
    bool reportsProductId;                   // served with a product id
};

const DialectTraits& TraitsOf(DialectKind dialect)
{
    static const char* const standard[] = {"?", "Write", "?", "ReadBack", "Checksum",
                                           "Erase", "EnterBootloader", "Reset", "Version"};
    static const char* const packed[] = {"?", "EnterBootloader", "SetAddress", "Erase",
                                         "Write", "ReadBack", "Reset", "Version"};
    static const DialectTraits standardTraits{standard, "standard", true};
    static const DialectTraits packedTraits{packed, "QR7", false};
    return dialect == DialectKind::QR7 ? packedTraits : standardTraits;
}

// A command of the dialect by name, or by number (below 0x80).
std::optional<uint8_t> CommandCode(const std::string& name, DialectKind dialect)
{
    const std::span<const char* const> commands = TraitsOf(dialect).commands;
    for (size_t code = 0; code < commands.size(); ++code)
        if (name != "?" && name == commands[code])
            return static_cast<uint8_t>(code);
    try {
        size_t used = 0;
        const unsigned long code = std::stoul(name, &used, 0);
        if (used == name.size() && code < 0x80)
            return static_cast<uint8_t>(code);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string CommandName(uint8_t code, DialectKind dialect)
{
    const std::span<const char* const> commands = TraitsOf(dialect).commands;
    if (code < commands.size())
        return commands[code];
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", code);
    return text;
}

std::set<uint32_t> Occurrences(const std::string& list)
{
    std::set<uint32_t> numbers;
    size_t at = 0;
    while (at < list.size()) {
        const size_t comma = list.find(',', at);
        numbers.insert(static_cast<uint32_t>(std::stoul(list.substr(at, comma - at))));
        at = comma == std::string::npos ? list.size() : comma + 1;
    }
    return numbers;
}

// Applies "COMMAND=VALUE" knobs to a table of faults; throws on a bad one.
// "F07E7F0601F7" or "F0 7E 7F 06 01 F7" as bytes; throws on anything else.
Bytes ParseHex(const std::string& text)
{
    Bytes bytes;
    std::string digits;
    for (const char c : text) {
        if (c == ' ' || c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw CLI::ValidationError("--noise-foreign", "not hexadecimal: '" + text + "'");
        digits += c;
    }
    if (digits.size() % 2 != 0)
        throw CLI::ValidationError("--noise-foreign", "an odd number of digits: '" + text + "'");
    for (size_t at = 0; at < digits.size(); at += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(at, 2), nullptr, 16)));
    return bytes;
}

void ApplyKnobs(const std::vector<std::string>& knobs, DialectKind dialect,
                std::map<uint8_t, CommandFaults>& faults,
                const std::function<void(CommandFaults&, const std::string&)>& apply)
{
    for (const std::string& knob : knobs) {
        const size_t equals = knob.find('=');
        const std::optional<uint8_t> code =
            CommandCode(knob.substr(0, equals), dialect);
        if (equals == std::string::npos || !code)
            throw CLI::ValidationError("fault", "expected COMMAND=VALUE, got '" + knob + "'");
        apply(faults[*code], knob.substr(equals + 1));
    }
}

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gDump = 0;  // SIGUSR1: write the flash file now

// Serves the device on a raw MIDI device file (the route of a USB device,
// or snd-virmidi's end of a sequencer port) until SIGINT or SIGTERM: what is
// read from it is fed to the device, the replies are written to it, each
// when due. `afterFeed` runs after each read; `idle` every 100 ms.
int ServeRawMidi(const std::string& path, SimDevice& device, const std::function<void()>& ready,
                 const std::function<void()>& afterFeed, const std::function<void()>& idle)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "velk-sim: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return 3;
    }
    ready();
    {
        TaskThread sender;
        auto write = [fd](const std::vector<uint8_t>& bytes) {
            size_t written = 0;
            while (written < bytes.size()) {
                const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0) {
                    LogError("sim/velk-sim", __LINE__, "writing the raw MIDI device: %s",
                             std::strerror(errno));
                    return;
                }
                written += static_cast<size_t>(put);
            }
        };
        uint8_t buffer[512];
        while (!gStop) {
            idle();
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0)
                continue;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                continue;
            device.Feed({buffer, static_cast<size_t>(got)},
                        [&](std::span<const uint8_t> bytes, uint32_t delayMs) {
                            sender.Post(delayMs, [write, reply = std::vector<uint8_t>(
                                                             bytes.begin(), bytes.end())] {
                                write(reply);
                            });
                        });
            afterFeed();
        }
    }
    ::close(fd);
    return 0;
}

void OnSignal(int signal)
{
    if (signal == SIGUSR1)
        gDump = 1;
    else
        gStop = 1;
}

// The file the device numbered `number` (from 1, over all devices) writes
// its flash to: FILE for the first, FILE.2, FILE.3 ... for the others.
std::string FlashFileOf(const std::string& file, size_t number)
{
    if (file.empty() || number == 1)
        return file;
    return file + "." + std::to_string(number);
}

// One device velk-sim presents.
struct Served {
    std::string model;
    std::string name;       // how the log names it: the model alone, "MODEL #K" among several
    std::string prefix;     // what starts its log lines: nothing alone, "MODEL #K: " among several
    DialectKind dialect = DialectKind::Standard;
    std::string flashFile;  // empty: none
    std::shared_ptr<SimDevice> device;
    std::shared_ptr<QR7Device> qr7Device;
    std::function<Bytes()> flash;
    std::function<uint32_t()> resets;
    std::optional<uint8_t> withdrawCommand;  // --withdraw-after, in the device's dialect
    uint32_t withdrawAfter = 0;

    // The thread that feeds the device (the main thread once it is no longer fed).
    uint32_t resetsSeen = 0;
    uint64_t received = 0;
    std::mutex flashMutex;  // one write of the flash file at a time

    std::atomic<bool> withdrawDue{false};  // set on the feeding thread, under Wake::mutex
    bool withdrawn = false;                // main thread
    std::unique_ptr<DeviceServer> server;  // main thread
};

// Wakes the main thread when a device is due to be withdrawn.
struct Wake {
    std::mutex mutex;
    std::condition_variable changed;
};

// The dialect and product id of each model: as given (once for all models
// or once for each), else from velk.ini. False, said on standard error,
// when velk.ini must tell and does not list the model.
bool ModelDetails(const Options& options, std::vector<DialectKind>& dialects,
                  std::vector<std::string>& pids)
{
    auto given = [](const std::vector<std::string>& values, size_t model) {
        return values.empty() ? std::string() : values[values.size() == 1 ? 0 : model];
    };
    std::optional<Settings> settings;
    std::filesystem::path ini;
    for (size_t m = 0; m < options.models.size(); ++m) {
        std::optional<DialectKind> dialect = DialectNamed(given(options.dialects, m));
        std::string pid = given(options.pids, m);
        // A QR7 reports no product id, so a given dialect of qr7 needs nothing more.
        const bool needPid = (!dialect || TraitsOf(*dialect).reportsProductId) && pid.empty();
        if (!options.resources.empty() || !dialect || needPid) {
            if (!settings) {
                const std::filesystem::path folder =
                    options.resources.empty() ? DefaultResourcesFolder().value_or("")
                                              : std::filesystem::path(options.resources);
                ini = folder / kSettingsFileName;
                settings = Settings::Read(ini);
            }
            const ModelSettings* listed = settings->Find(options.models[m]);
            if (!listed && (!dialect || needPid)) {
                std::fprintf(stderr,
                             "velk-sim: '%s' is not listed in %s; give --dialect and --pid\n",
                             options.models[m].c_str(), ini.c_str());
                return false;
            }
            if (listed && !dialect)
                dialect = listed->dialect;
            if (listed && pid.empty()) {
                char text[8];
                std::snprintf(text, sizeof text, "%04X",
                              static_cast<unsigned>(listed->profile.PID));
                pid = text;
            }
        }
        dialects.push_back(*dialect);
        pids.push_back(pid);
    }
    return true;
}

// Sets the fault knobs and --withdraw-after on every device whose dialect
// has the command they name; throws on a bad one and on one that names a
// command no device's dialect has.
void ApplyFaults(const Options& options, const std::vector<std::unique_ptr<Served>>& devices)
{
    using Apply = std::function<void(CommandFaults&, const std::string&)>;
    const std::vector<std::pair<const std::vector<std::string>*, Apply>> knobs = {
        {&options.silentFirst,
         [](CommandFaults& f, const std::string& v) {
             f.silentFirst = static_cast<uint32_t>(std::stoul(v));
         }},
        {&options.drop,
         [](CommandFaults& f, const std::string& v) { f.dropReply = Occurrences(v); }},
        {&options.corrupt,
         [](CommandFaults& f, const std::string& v) {
             f.corruptReply = Occurrences(v);
             f.corruptPosition = 11;
         }},
        {&options.truncate,
         [](CommandFaults& f, const std::string& v) { f.truncateReply = Occurrences(v); }},
        {&options.silentAfter,
         [](CommandFaults& f, const std::string& v) {
             f.silentAfter = static_cast<uint32_t>(std::stoul(v));
         }},
        {&options.delay,
         [](CommandFaults& f, const std::string& v) {
             f.delayMs = static_cast<uint32_t>(std::stoul(v));
         }},
    };
    auto dialectsHave = [&](const std::string& knob) {
        const std::string name = knob.substr(0, knob.find('='));
        return std::any_of(devices.begin(), devices.end(), [&](const auto& served) {
            return CommandCode(name, served->dialect).has_value();
        });
    };
    for (const auto& [values, apply] : knobs) {
        for (const std::string& knob : *values) {
            if (!dialectsHave(knob))
                throw CLI::ValidationError("fault", "expected COMMAND=VALUE, got '" + knob + "'");
        }
    }
    for (const auto& served : devices) {
        std::map<uint8_t, CommandFaults> faults;
        for (const auto& [values, apply] : knobs) {
            std::vector<std::string> own;
            std::copy_if(values->begin(), values->end(), std::back_inserter(own),
                         [&](const std::string& knob) {
                             return CommandCode(knob.substr(0, knob.find('=')), served->dialect)
                                 .has_value();
                         });
            ApplyKnobs(own, served->dialect, faults, apply);
        }
        for (const auto& [code, fault] : faults)
            served->device->SetFaults(code, fault);
        served->device->SetReplyDelay(options.replyDelayMs);
        Noise noise;
        const Bytes foreign = ParseHex(options.noiseForeign);  // checked here, once
        if (options.noiseEveryMs == 0)
            noise.foreign = foreign;
        noise.foreignDelayMs = options.noiseForeignDelayMs;
        noise.duplicateEvery = options.noiseDuplicate;
        noise.duplicateDelayMs = 1;
        noise.staleEvery = options.noiseStale;
        noise.staleDelayMs = 1;
        noise.channelAndRealtime = options.noiseChatter;
        served->device->SetNoise(noise);
    }

    for (const std::string& knob : options.wrongAck) {
        // COMMAND=OCCURRENCES:CODE
        const size_t equals = knob.find('='), colon = knob.rfind(':');
        const auto code = CommandCode(knob.substr(0, equals), DialectKind::QR7);
        const bool anyQR7 = std::any_of(devices.begin(), devices.end(), [](const auto& served) {
            return served->dialect == DialectKind::QR7;
        });
        if (!anyQR7 || !code || equals == std::string::npos || colon == std::string::npos ||
            colon < equals)
            throw CLI::ValidationError("--wrong-ack",
                                       "expected COMMAND=LIST:CODE for a QR7, got '" + knob + "'");
        for (const auto& served : devices)
            if (served->qr7Device)
                served->qr7Device->SetWrongAck(
                    static_cast<QR7Command>(*code),
                    Occurrences(knob.substr(equals + 1, colon - equals - 1)),
                    static_cast<uint8_t>(std::stoul(knob.substr(colon + 1), nullptr, 0)));
    }

    if (!options.withdrawAfter.empty()) {
        // COMMAND=N: each device counts its own requests.
        const std::string& knob = options.withdrawAfter;
        const size_t equals = knob.find('=');
        const uint32_t after = equals == std::string::npos
                                   ? 0
                                   : static_cast<uint32_t>(std::stoul(knob.substr(equals + 1)));
        if (equals == std::string::npos || after == 0 || !dialectsHave(knob))
            throw CLI::ValidationError("--withdraw-after",
                                       "expected COMMAND=N (N from 1), got '" + knob + "'");
        for (const auto& served : devices) {
            served->withdrawCommand = CommandCode(knob.substr(0, equals), served->dialect);
            served->withdrawAfter = after;
        }
    }
}

int Run(const Options& options)
{
    std::vector<DialectKind> dialects;
    std::vector<std::string> pids;
    if (!ModelDetails(options, dialects, pids))
        return 2;

    FirmwareVersion version;
    unsigned major = 0, minor = 0, patch = 0;
    if (std::sscanf(options.firmware.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3 ||
        major > 255 || minor > 255 || patch > 255) {
        std::fprintf(stderr, "velk-sim: --firmware wants MAJOR.MINOR.PATCH, got '%s'\n",
                     options.firmware.c_str());
        return 2;
    }
    version = {static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
               static_cast<uint8_t>(patch)};

    // The devices: --count of each model, in the order the models are given.
    std::vector<std::unique_ptr<Served>> devices;
    const size_t total = options.models.size() * options.count;
    for (size_t m = 0; m < options.models.size(); ++m) {
        for (uint32_t k = 0; k < options.count; ++k) {
            auto served = std::make_unique<Served>();
            const size_t number = devices.size() + 1;
            served->model = options.models[m];
            served->name =
                total == 1 ? served->model : served->model + " #" + std::to_string(number);
            served->prefix = total == 1 ? std::string() : served->name + ": ";
            served->dialect = dialects[m];
            served->flashFile = FlashFileOf(options.flashFile, number);
            if (served->dialect == DialectKind::QR7) {
                auto qr7Device = std::make_shared<QR7Device>(version);
                served->qr7Device = qr7Device;
                served->device = qr7Device;
                served->flash = [qr7Device] { return qr7Device->Flash(); };
                served->resets = [qr7Device] { return qr7Device->ResetCount(); };
            } else {
                auto standard = std::make_shared<StandardDevice>(
                    static_cast<uint16_t>(std::strtoul(pids[m].c_str(), nullptr, 16)), version);
                served->device = standard;
                served->flash = [standard] { return standard->Flash(); };
                served->resets = [standard] { return standard->ResetCount(); };
            }
            devices.push_back(std::move(served));
        }
    }
    try {
        ApplyFaults(options, devices);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velk-sim: %s\n", error.what());
        return 2;
    }

    Wake wake;
    auto writeFlash = [](Served& served, const char* occasion) {
        std::lock_guard lock(served.flashMutex);
        const Bytes bytes = served.flash();
        std::ofstream file(served.flashFile, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        LogText("%s%s: flash written to %s", served.prefix.c_str(), occasion,
                served.flashFile.c_str());
    };
    // What a device received, one log line a message, its resets (when the
    // flash is written to its file) and whether it is due to be withdrawn.
    // Runs on the thread that feeds it.
    auto afterFeed = [&](Served& served) {
        for (const Message& received : served.device->TakeMessages()) {
            const bool valid = received.wellFormed && received.crcOk;
            ++served.received;
            LogText("%sreceived %s (%zu bytes)%s", served.prefix.c_str(),
                    received.command ? CommandName(*received.command, served.dialect).c_str() : "?",
                    received.raw.size(), valid ? "" : ", ignored: not a valid message");
        }
        if (served.resets() != served.resetsSeen) {
            served.resetsSeen = served.resets();
            if (!served.flashFile.empty())
                writeFlash(served, "reset");
            else
                LogText("%sreset", served.prefix.c_str());
        }
        if (served.withdrawCommand && !served.withdrawDue &&
            served.device->RequestCount(*served.withdrawCommand) >= served.withdrawAfter) {
            {
                std::lock_guard lock(wake.mutex);
                served.withdrawDue = true;
            }
            wake.changed.notify_all();
        }
    };
    auto idle = [&] {
        if (gDump) {
            gDump = 0;
            for (const auto& served : devices)
                if (!served->flashFile.empty())
                    writeFlash(*served, "asked");
        }
    };
    auto ready = [&](const Served& served, const std::string& where) {
        std::printf("velk-sim: %s (%s dialect, firmware %s) ready on %s\n", served.name.c_str(),
                    TraitsOf(served.dialect).label, options.firmware.c_str(), where.c_str());
    };
    // What each device went through; once nothing feeds it any more.
    auto report = [&] {
        for (const auto& served : devices)
            LogText("%s: %llu messages received, %u resets%s", served->name.c_str(),
                    static_cast<unsigned long long>(served->received), served->resetsSeen,
                    served->withdrawn ? ", withdrawn" : "");
    };

    if (!options.rawMidi.empty()) {
        Served& served = *devices.front();
        const int status = ServeRawMidi(
            options.rawMidi, *served.device,
            [&] {
                ready(served, options.rawMidi);
                std::fflush(stdout);
            },
            [&] { afterFeed(served); }, idle);
        report();
        return status;
    }

    std::string error;
    const std::optional<OpenedPublisher> midi = OpenMidiPublisher(options.midiApi, &error);
    if (!midi) {
        std::fprintf(stderr, "velk-sim: %s\n", error.c_str());
        return 2;
    }
    if (!midi->publisher) {
        std::fprintf(stderr, "velk-sim: no MIDI system: %s\n", midi->why.c_str());
        return 3;
    }
    // One device after the other, so that the k-th destination of a model
    // goes with its k-th source (see RtMidiServices).
    for (const auto& served : devices) {
        MidiStatus status = 0;
        Served* fed = served.get();
        served->server = DeviceServer::Publish(*midi->publisher, served->model,
                                               served->device, &status,
                                               [&afterFeed, fed] { afterFeed(*fed); });
        if (!served->server) {
            std::fprintf(stderr, "velk-sim: the MIDI system refused the ports of %s (status %d)\n",
                         served->name.c_str(), status);
            return 3;
        }
    }
    // Every device is there before the first line says so.
    for (const auto& served : devices)
        ready(*served, midi->name);
    std::fflush(stdout);

    // Foreign messages every noiseEveryMs from each device's source,
    // whatever is asked (another client sending into the updater's input).
    const Bytes periodic =
        options.noiseEveryMs == 0          ? Bytes{}
        : options.noiseForeign.empty()     ? Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}
                                           : ParseHex(options.noiseForeign);
    auto nextNoise = std::chrono::steady_clock::now();
    while (!gStop) {
        idle();
        if (!periodic.empty() && std::chrono::steady_clock::now() >= nextNoise) {
            for (const auto& served : devices)
                if (served->server)
                    served->server->Emit(periodic);
            nextNoise += std::chrono::milliseconds(options.noiseEveryMs);
        }
        for (const auto& served : devices) {
            if (!served->withdrawDue || served->withdrawn)
                continue;
            // Its ports close as those of an unplugged device do when its
            // driver closes them: cleanly, while the process goes on.
            LogText("%s: withdrawn after its %s request %u: closing its ports",
                    served->name.c_str(),
                    CommandName(*served->withdrawCommand, served->dialect).c_str(),
                    served->withdrawAfter);
            served->server.reset();
            served->withdrawn = true;
            LogText("%s: its ports are closed", served->name.c_str());
        }
        std::unique_lock lock(wake.mutex);
        const auto wait = periodic.empty()
                              ? std::chrono::milliseconds(100)
                              : std::chrono::milliseconds(std::min<uint32_t>(options.noiseEveryMs, 100));
        wake.changed.wait_for(lock, wait, [&] {
            return std::any_of(devices.begin(), devices.end(), [](const auto& served) {
                return served->withdrawDue && !served->withdrawn;
            });
        });
    }
    for (const auto& served : devices)
        served->server.reset();
    report();
    return 0;
}


constexpr char kFaultNote[] =
    "This is a fault of velk-sim.";

int Main(int argc, char** argv)
{
    velk::sim::Options options;
    CLI::App app{"Simulated Velk devices on the real MIDI system (ALSA or JACK)."};
    app.add_option("--model", options.models,
                   "MIDI model name: the client's name; give it again for devices of other models")
        ->type_name("MODEL")
        ->required();
    app.add_option("--count", options.count,
                   "present N devices of each model, each with its own flash and state")
        ->type_name("N")
        ->check(CLI::Range(1u, velk::sim::kMaxCount))
        ->capture_default_str();
    app.add_option("--dialect", options.dialects,
                   "standard or qr7, once for every model or once for each (default: from velk.ini)")
        ->type_name("DIALECT")
        ->check(CLI::IsMember({"standard", "qr7"}));
    app.add_option("--pid", options.pids,
                   "product id in hexadecimal, once for every model or once for each (default: "
                   "from velk.ini)")
        ->type_name("HEX");
    app.add_option("--firmware", options.firmware, "firmware version MAJOR.MINOR.PATCH")
        ->type_name("X.Y.Z")
        ->capture_default_str();
    app.add_option("--resources", options.resources, "folder of the velk.ini to take the model from")
        ->type_name("DIR");
    app.add_option("--midi-api", options.midiApi, "alsa or jack (default: ALSA when available)")
        ->type_name("API")
        ->check(CLI::IsMember(velk::MidiBackendNames()));
    app.add_option("--flash-file", options.flashFile,
                   "write the flash to this file at each reset and on SIGUSR1; with several "
                   "devices the first writes FILE, the Kth FILE.K")
        ->type_name("FILE");
    app.add_option("--rawmidi", options.rawMidi,
                   "serve a raw MIDI device file (e.g. /dev/snd/midiC0D0) instead of MIDI ports")
        ->type_name("FILE");
    app.add_option("--reply-delay", options.replyDelayMs, "delay every reply by this many ms")
        ->type_name("MS");
    app.add_option("--silent-first", options.silentFirst, "COMMAND=N: ignore its first N requests")
        ->type_name("COMMAND=N");
    app.add_option("--drop", options.drop, "COMMAND=LIST: do not answer these occurrences (1,2,...)")
        ->type_name("COMMAND=LIST");
    app.add_option("--corrupt", options.corrupt, "COMMAND=LIST: flip a bit in these replies")
        ->type_name("COMMAND=LIST");
    app.add_option("--truncate", options.truncate, "COMMAND=LIST: cut these replies short")
        ->type_name("COMMAND=LIST");
    app.add_option("--silent-after", options.silentAfter,
                   "COMMAND=N: answer its Nth request, then nothing more")
        ->type_name("COMMAND=N");
    app.add_option("--delay", options.delay, "COMMAND=MS: answer this command after MS")
        ->type_name("COMMAND=MS");
    app.add_option("--wrong-ack", options.wrongAck,
                   "COMMAND=LIST:CODE (QR7): acknowledge these occurrences with CODE")
        ->type_name("COMMAND=LIST:CODE");
    app.add_option("--noise-foreign", options.noiseForeign,
                   "HEX: send this message (F07E7F0601F7) behind every reply")
        ->type_name("HEX");
    app.add_option("--noise-foreign-delay", options.noiseForeignDelayMs,
                   "MS: how long behind the reply (default 1)");
    app.add_option("--noise-every", options.noiseEveryMs,
                   "MS: send the --noise-foreign message (by default a universal identity "
                   "request) every MS instead, whatever is asked");
    app.add_option("--noise-duplicate", options.noiseDuplicate, "N: send every N-th reply twice");
    app.add_option("--noise-stale", options.noiseStale,
                   "N: follow every N-th reply with a copy of the reply before it");
    app.add_flag("--noise-chatter", options.noiseChatter,
                 "send clock, note, active sensing and controller messages around each reply");
    app.add_option("--withdraw-after", options.withdrawAfter,
                   "COMMAND=N: once a device has received its Nth request, close its ports (as "
                   "an unplugged device's are closed); velk-sim goes on")
        ->type_name("COMMAND=N");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Bad options are usage errors (64), as in the other programs.
        return app.exit(error) == 0 ? 0 : 64;
    }
    for (const auto& [values, name] : {std::pair{&options.dialects, "--dialect"},
                                       std::pair{&options.pids, "--pid"}}) {
        if (values->size() > 1 && values->size() != options.models.size()) {
            std::fprintf(stderr, "velk-sim: %s is given %zu times for %zu models: give it once "
                                 "for all of them or once for each\n",
                         name, values->size(), options.models.size());
            return 64;
        }
    }
    if (!options.rawMidi.empty() && options.models.size() * options.count > 1) {
        std::fprintf(stderr, "velk-sim: --rawmidi serves one device\n");
        return 64;
    }
    if (!options.rawMidi.empty() && !options.withdrawAfter.empty()) {
        std::fprintf(stderr, "velk-sim: --withdraw-after closes MIDI ports; --rawmidi has none\n");
        return 64;
    }

    struct sigaction action {};
    action.sa_handler = velk::sim::OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    return velk::sim::Run(options);
}

}  // namespace
}  // namespace velk::sim

// Nothing a program did not foresee ends it without a word.
int main(int argc, char** argv)
{
    try {
        return velk::sim::Main(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: unexpected error: %s.\n%s\n", "velk-sim", error.what(),
                     velk::sim::kFaultNote);
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected error.\n%s\n", "velk-sim", velk::sim::kFaultNote);
    }
    return 70;
}
