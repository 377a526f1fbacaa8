// velk-sim: a simulated Velk device on the real MIDI system (ALSA or JACK).
// It presents a client named as the model with an input port "in" and an
// output port "out", answers the bootloader dialect of the model, logs one
// line per message received, and can write its flash to a file whenever
// the device is reset (and when it gets SIGUSR1). SIGINT or SIGTERM end it
// cleanly.
//
// Threads: the MIDI backend feeds the device on a thread of its own and
// sends its replies when due (see DeviceServer); the main thread waits for
// signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <fstream>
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
#include "Common/Update/PackedProtocol.h"
#include "Common/Update/Settings.h"
#include "frontend/Platform.h"
#include "sim/DeviceServer.h"
#include "sim/QR7Device.h"
#include "sim/StandardDevice.h"
#include "support/Log.h"
#include "support/Resources.h"
#include "support/TaskThread.h"

namespace velk::sim {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string model;
    std::string dialect;  // "standard" or "qr7"; empty: from velk.ini
    std::string pid;      // hexadecimal; empty: from velk.ini
    std::string firmware = "1.0.0";
    std::string resources;
    std::string midiApi;
    std::string flashFile;
    std::string rawMidi;  // a raw MIDI device file to serve instead of ports
    uint32_t replyDelayMs = 0;
    std::vector<std::string> silentFirst, drop, corrupt, truncate, silentAfter, delay, wrongAck;
};

// Command names of both dialects, by code.
std::optional<uint8_t> CommandCode(const std::string& name, bool qr7)
{
    static const std::map<std::string, BootloaderCommand> standard = {
        {"Write", BootloaderCommand::Write},         {"ReadBack", BootloaderCommand::ReadBack},
        {"Checksum", BootloaderCommand::Checksum},   {"Erase", BootloaderCommand::Erase},
        {"EnterBootloader", BootloaderCommand::EnterBootloader},
        {"Reset", BootloaderCommand::Reset},         {"Version", BootloaderCommand::Version}};
    static const std::map<std::string, QR7Command> packed = {
        {"EnterBootloader", QR7Command::EnterBootloader}, {"SetAddress", QR7Command::SetAddress},
        {"Erase", QR7Command::Erase},     {"Write", QR7Command::Write},
        {"ReadBack", QR7Command::ReadBack}, {"Reset", QR7Command::Reset},
        {"Version", QR7Command::Version}};
    if (qr7) {
        if (auto found = packed.find(name); found != packed.end())
            return static_cast<uint8_t>(found->second);
    } else if (auto found = standard.find(name); found != standard.end()) {
        return static_cast<uint8_t>(found->second);
    }
    try {
        size_t used = 0;
        const unsigned long code = std::stoul(name, &used, 0);
        if (used == name.size() && code < 0x80)
            return static_cast<uint8_t>(code);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string CommandName(uint8_t code, bool qr7)
{
    static const char* const standard[] = {"?", "Write", "?", "ReadBack", "Checksum",
                                           "Erase", "EnterBootloader", "Reset", "Version"};
    static const char* const packed[] = {"?", "EnterBootloader", "SetAddress", "Erase",
                                         "Write", "ReadBack", "Reset", "Version"};
    if (qr7 && code < std::size(packed))
        return packed[code];
    if (!qr7 && code < std::size(standard))
        return standard[code];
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
void ApplyKnobs(const std::vector<std::string>& knobs, bool qr7,
                std::map<uint8_t, CommandFaults>& faults,
                const std::function<void(CommandFaults&, const std::string&)>& apply)
{
    for (const std::string& knob : knobs) {
        const size_t equals = knob.find('=');
        const std::optional<uint8_t> code =
            CommandCode(knob.substr(0, equals), qr7);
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

int Run(const Options& options)
{
    // The model's dialect and product id from velk.ini, unless given.
    std::string dialect = options.dialect;
    std::string pid = options.pid;
    // A QR7 reports no product id, so a given dialect of qr7 needs nothing more.
    const bool needPid = dialect != "qr7" && pid.empty();
    if (!options.resources.empty() || dialect.empty() || needPid) {
        const std::filesystem::path folder =
            options.resources.empty() ? DefaultResourcesFolder().value_or("")
                                      : std::filesystem::path(options.resources);
        const std::filesystem::path ini = folder / kSettingsFileName;
        const Settings settings = Settings::Read(ini);
        const ModelSettings* listed = settings.Find(options.model);
        if (!listed && (dialect.empty() || needPid)) {
            std::fprintf(stderr, "velk-sim: '%s' is not listed in %s; give --dialect and --pid\n",
                         options.model.c_str(), ini.c_str());
            return 2;
        }
        if (listed && dialect.empty())
            dialect = DialectName(listed->dialect);
        if (listed && pid.empty()) {
            char text[8];
            std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(listed->profile.PID));
            pid = text;
        }
    }
    const bool qr7 = dialect == "qr7";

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

    std::shared_ptr<SimDevice> device;
    std::function<Bytes()> flash;
    std::function<uint32_t()> resets;
    std::shared_ptr<QR7Device> qr7Device;
    if (qr7) {
        qr7Device = std::make_shared<QR7Device>(version);
        device = qr7Device;
        flash = [qr7Device] { return qr7Device->Flash(); };
        resets = [qr7Device] { return qr7Device->ResetCount(); };
    } else {
        auto standard = std::make_shared<StandardDevice>(
            static_cast<uint16_t>(std::strtoul(pid.c_str(), nullptr, 16)), version);
        device = standard;
        flash = [standard] { return standard->Flash(); };
        resets = [standard] { return standard->ResetCount(); };
    }

    std::map<uint8_t, CommandFaults> faults;
    try {
        ApplyKnobs(options.silentFirst, qr7, faults, [](CommandFaults& f, const std::string& v) {
            f.silentFirst = static_cast<uint32_t>(std::stoul(v));
        });
        ApplyKnobs(options.drop, qr7, faults,
                   [](CommandFaults& f, const std::string& v) { f.dropReply = Occurrences(v); });
        ApplyKnobs(options.corrupt, qr7, faults, [](CommandFaults& f, const std::string& v) {
            f.corruptReply = Occurrences(v);
            f.corruptPosition = 11;
        });
        ApplyKnobs(options.truncate, qr7, faults,
                   [](CommandFaults& f, const std::string& v) { f.truncateReply = Occurrences(v); });
        ApplyKnobs(options.silentAfter, qr7, faults, [](CommandFaults& f, const std::string& v) {
            f.silentAfter = static_cast<uint32_t>(std::stoul(v));
        });
        ApplyKnobs(options.delay, qr7, faults, [](CommandFaults& f, const std::string& v) {
            f.delayMs = static_cast<uint32_t>(std::stoul(v));
        });
        for (const std::string& knob : options.wrongAck) {
            // COMMAND=OCCURRENCES:CODE
            const size_t equals = knob.find('='), colon = knob.rfind(':');
            const auto code = CommandCode(knob.substr(0, equals), true);
            if (!qr7 || !code || equals == std::string::npos || colon == std::string::npos ||
                colon < equals)
                throw CLI::ValidationError("--wrong-ack",
                                           "expected COMMAND=LIST:CODE for a QR7, got '" + knob + "'");
            qr7Device->SetWrongAck(static_cast<QR7Command>(*code),
                                   Occurrences(knob.substr(equals + 1, colon - equals - 1)),
                                   static_cast<uint8_t>(std::stoul(knob.substr(colon + 1), nullptr, 0)));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velk-sim: %s\n", error.what());
        return 2;
    }
    for (const auto& [code, fault] : faults)
        device->SetFaults(code, fault);
    device->SetReplyDelay(options.replyDelayMs);

    // What the device received, one log line a message, and its resets (when
    // the flash is written to the file). Runs on the thread that feeds it.
    std::mutex flashMutex;
    auto writeFlash = [&](const char* occasion) {
        std::lock_guard lock(flashMutex);
        const Bytes bytes = flash();
        std::ofstream file(options.flashFile, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        LogText("%s: flash written to %s", occasion, options.flashFile.c_str());
    };
    uint32_t resetsSeen = 0;
    auto afterFeed = [&] {
        for (const Message& received : device->TakeMessages()) {
            const bool valid = received.wellFormed && received.crcOk;
            LogText("received %s (%zu bytes)%s",
                    received.command ? CommandName(*received.command, qr7).c_str() : "?",
                    received.raw.size(), valid ? "" : ", ignored: not a valid message");
        }
        if (resets() != resetsSeen) {
            resetsSeen = resets();
            if (!options.flashFile.empty())
                writeFlash("reset");
            else
                LogText("reset");
        }
    };
    auto idle = [&] {
        if (gDump) {
            gDump = 0;
            if (!options.flashFile.empty())
                writeFlash("asked");
        }
    };
    auto ready = [&](const std::string& where) {
        std::printf("velk-sim: %s (%s dialect, firmware %s) ready on %s\n", options.model.c_str(),
                    qr7 ? "QR7" : "standard", options.firmware.c_str(), where.c_str());
        std::fflush(stdout);
    };

    if (!options.rawMidi.empty()) {
        return ServeRawMidi(
            options.rawMidi, *device, [&] { ready(options.rawMidi); }, afterFeed, idle);
    }

    std::string error;
    PlatformOptions platformOptions;
    platformOptions.midiApi = options.midiApi;
    const std::unique_ptr<Platform> platform = Platform::Open(platformOptions, &error);
    if (!platform) {
        std::fprintf(stderr, "velk-sim: %s\n", error.c_str());
        return 2;
    }
    if (!platform->noMidiReason().empty()) {
        std::fprintf(stderr, "velk-sim: no MIDI system: %s\n", platform->noMidiReason().c_str());
        return 3;
    }
    MidiStatus status = 0;
    const std::unique_ptr<DeviceServer> server =
        DeviceServer::Publish(platform->midi(), options.model, device, &status, afterFeed);
    if (!server) {
        std::fprintf(stderr, "velk-sim: the MIDI system refused the device's ports (status %d)\n",
                     status);
        return 3;
    }
    ready(platform->midiSystem());
    while (!gStop) {
        idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

}  // namespace
}  // namespace velk::sim

int main(int argc, char** argv)
{
    velk::sim::Options options;
    CLI::App app{"A simulated Velk device on the real MIDI system (ALSA or JACK)."};
    app.add_option("--model", options.model, "MIDI model name: the client's name")
        ->type_name("MODEL")
        ->required();
    app.add_option("--dialect", options.dialect, "standard or qr7 (default: from velk.ini)")
        ->type_name("DIALECT")
        ->check(CLI::IsMember({"standard", "qr7"}));
    app.add_option("--pid", options.pid, "product id in hexadecimal (default: from velk.ini)")
        ->type_name("HEX");
    app.add_option("--firmware", options.firmware, "firmware version MAJOR.MINOR.PATCH")
        ->type_name("X.Y.Z")
        ->capture_default_str();
    app.add_option("--resources", options.resources, "folder of the velk.ini to take the model from")
        ->type_name("DIR");
    app.add_option("--midi-api", options.midiApi, "alsa or jack (default: ALSA when available)")
        ->type_name("API")
        ->check(CLI::IsMember(velk::Platform::MidiApiNames()));
    app.add_option("--flash-file", options.flashFile,
                   "write the flash to this file at each reset and on SIGUSR1")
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Bad options are usage errors (64), as in the other programs.
        return app.exit(error) == 0 ? 0 : 64;
    }

    struct sigaction action {};
    action.sa_handler = velk::sim::OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    return velk::sim::Run(options);
}
