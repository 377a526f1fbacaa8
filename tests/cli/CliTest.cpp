// velk-update-cli run in process against the simulated device, in virtual
// time: exit statuses, confirmation, output modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Midi.h"
#include "cli/CliApp.h"
#include "frontend/UpdateLock.h"
#include "sim/DeviceServer.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "sim/StandardDevice.h"
#include "support/Resources.h"
#include "tests/TestSupport.h"

namespace velk::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CliTest : public ::testing::Test {
public:
    void SetUp() override { ClearMidiTransport(); }
    void TearDown() override { ClearMidiTransport(); }

    struct Outcome {
        int status;
        std::string out, err;
    };

    // Runs the program with `args`; `input` is what a person types.
    Outcome RunCli(std::vector<std::string> args, const std::string& input = "",
                   bool terminal = false)
    {
        std::ostringstream out, err;
        std::istringstream in(input);
        Environment env(out, err, in);
        env.outIsTerminal = terminal;
        env.inIsTerminal = terminal;
        env.simulation.delivery = VirtualMidi::Delivery::Inline;
        env.simulation.clock = &clock;
        env.simulation.productId = productId;
        env.configureDevice = [this](sim::SimDevice& device) {
            if (configure)
                configure(device);
        };
        env.services = services;
        env.drivers = drivers;
        env.lockPath = lockFolder.path() / "velk-update.lock";
        env.stateFolder = lockFolder.path() / "state";
        const int status = velk::cli::Run(args, env);
        return {status, out.str(), err.str()};
    }

    test::ResourceFolder lockFolder{"velk-cli-lock"};
    VirtualClock clock{5000};
    ScopedClock installed{clock};
    test::LogCapture log;
    std::shared_ptr<FakeDriverRegistry> drivers = std::make_shared<FakeDriverRegistry>();
    std::function<void(sim::SimDevice&)> configure;
    std::optional<uint16_t> productId;
    MidiServices* services = nullptr;
};

TEST_F(CliTest, ExitStatusIsTheResultCodeThatEndedTheRun)
{
    struct Case {
        const char* name;
        std::function<void(CliTest&)> setUp;
        int status;
        const char* shown;
    };
    const Case cases[] = {
        {"Success", [](CliTest&) {}, 0, "Firmware update completed successfully."},
        {"DriverTooOld",
         [](CliTest& t) { t.drivers->Install("snd_usb_velk", {"1.0.0", true}); }, 10,
         "Your Velk Driver is too old."},
        {"NoBootloader",
         [](CliTest& t) {
             t.configure = [](sim::SimDevice& d) {
                 d.SetFaults(BootloaderCommand::EnterBootloader, {.silentFirst = 9});
             };
         },
         7, "Cannot start bootloader"},
        {"ProductIdMismatch", [](CliTest& t) { t.productId = 0x0001; }, 9,
         "PIDs do not match. Found 0001"},
        {"EraseFailed",
         [](CliTest& t) {
             t.configure = [](sim::SimDevice& d) {
                 d.SetFaults(BootloaderCommand::Erase, {.silentFirst = 9});
             };
         },
         5, "Erase Failed...\n\nRun velk-update-cli again."},
        {"ChecksumFailed",
         [](CliTest& t) {
             t.configure = [](sim::SimDevice& d) {
                 d.SetFaults(BootloaderCommand::Checksum, {.dropReply = {1}});
             };
         },
         4, "Checksum Failed..."},
        {"WriteFailed",
         [](CliTest& t) {
             t.configure = [](sim::SimDevice& d) {
                 d.SetFaults(BootloaderCommand::ReadBack,
                             {.corruptReply = {1, 2, 3, 4, 5}, .corruptPosition = 5});
             };
         },
         3, "Write/ Verify Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drivers = std::make_shared<FakeDriverRegistry>();
        configure = nullptr;
        productId.reset();
        c.setUp(*this);

        const Outcome outcome = RunCli({"--simulate", "Velk VX1", "--yes"});

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_THAT(outcome.out, HasSubstr(c.shown));
    }
}

TEST_F(CliTest, SearchFailuresEndTheRun)
{
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    Outcome outcome = RunCli({"--yes"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.out, HasSubstr("No Velk Device Found"));

    midi.AttachDevice("Velk VX1", std::make_shared<test::ScriptedDevice>());
    midi.AttachDevice("Velk QR7", std::make_shared<test::ScriptedDevice>());
    outcome = RunCli({"--yes"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_THAT(outcome.out, HasSubstr("More than one Velk Device Found!"));
}

TEST_F(CliTest, MissingImageIsReportedAndLoggedToTheLogFile)
{
    test::ResourceFolder folder("velk-cli-resources");
    std::filesystem::copy_file(*DefaultResourcesFolder() / "velk.ini", folder.path() / "velk.ini");
    const std::string logFile = (folder.path() / "run.log").string();

    const Outcome outcome =
        RunCli({"--simulate", "Velk VX1", "--yes", "--resources", folder.path().string(), "--log",
                logFile});

    EXPECT_EQ(outcome.status, 6);
    EXPECT_THAT(outcome.out, HasSubstr("Could not open file: velk-vx1.bin"));
    std::ifstream in(logFile);
    const std::string logged((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(logged, HasSubstr("ERROR: Failed to open"));
    EXPECT_THAT(logged, HasSubstr("velk-vx1.bin"));
}

TEST_F(CliTest, ALogThatCannotBeWrittenIsSaidOnceAndTheRunsStatusSaysSo)
{
    test::ResourceFolder folder("velk-cli-log");
    const std::string fifo = (folder.path() / "log.fifo").string();
    const test::UnattendedFifo unread(fifo);
    const std::string socket = (folder.path() / "log.socket").string();
    const test::UnixSocketFile listening(socket);
    struct Case {
        const char* name;
        std::string log;
        bool json;
        bool noBootloader;  // the update itself fails (7)
        int status;
        const char* said;   // on standard error
    };
    const Case cases[] = {
        // The update's own result stays; only a success turns into kExitLogFailed.
        {"FullDevice", "/dev/full", false, false, kExitLogFailed, "No space left on device"},
        {"FullDeviceJson", "/dev/full", true, false, kExitLogFailed, "No space left on device"},
        {"FullDeviceAndAFailedUpdate", "/dev/full", true, true, 7, "No space left on device"},
        // A log that cannot even be opened stops the run before anything is sent.
        {"NamedPipeNobodyReads", fifo, false, false, kExitUsage,
         "it is a named pipe (FIFO) that nothing reads"},
        {"Socket", socket, false, false, kExitUsage, "it is a socket"},
        {"Directory", folder.path().string(), false, false, kExitUsage, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure = [&c](sim::SimDevice& d) {
            if (c.noBootloader)
                d.SetFaults(BootloaderCommand::EnterBootloader, {.silentFirst = 9});
        };
        std::vector<std::string> args = {"--simulate", "Velk VX1", "--yes", "--log", c.log};
        if (c.json)
            args.push_back("--json");

        const Outcome outcome = RunCli(args);

        EXPECT_EQ(outcome.status, c.status);
        const auto said = outcome.err.find(c.said);
        ASSERT_NE(said, std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find(c.said, said + 1), std::string::npos) << "said more than once";
        if (c.status == kExitUsage) {
            EXPECT_EQ(outcome.out, "");  // nothing was done
            continue;
        }
        const std::string lastLine =
            outcome.out.substr(outcome.out.find_last_of('\n', outcome.out.size() - 2) + 1);
        if (c.json) {
            const nlohmann::json last = nlohmann::json::parse(lastLine);
            EXPECT_EQ(last["type"], "result");
            EXPECT_EQ(last["code"], c.noBootloader ? 7 : 0);
            EXPECT_EQ(last["log_error"], "/dev/full: No space left on device");
        } else {
            EXPECT_THAT(outcome.out, HasSubstr("Firmware update completed successfully."));
            EXPECT_EQ(lastLine, "The log file is incomplete (/dev/full: No space left on "
                                "device); the whole log went to standard error.\n");
        }
    }
}

TEST_F(CliTest, NothingIsErasedWithoutAYes)
{
    struct Case {
        const char* name;
        bool terminal;
        const char* typed;
        int status;
    };
    const Case cases[] = {
        {"NoTerminalToAsk", false, "", kExitDeclined},
        {"AnsweredNo", true, "n\n", kExitDeclined},
        {"AnsweredNothing", true, "\n", kExitDeclined},
        {"AnsweredYes", true, "y\n", 0},
    };
    int erases = 0;
    configure = [&erases](sim::SimDevice& device) {
        device.SetReplyHook([&erases](uint8_t command, uint32_t, std::vector<sim::Emission>&) {
            erases += command == static_cast<uint8_t>(BootloaderCommand::Erase);
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        erases = 0;
        const Outcome outcome = RunCli({"--simulate", "Velk VX1"}, c.typed, c.terminal);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(erases, c.status == 0 ? 1 : 0);
        if (c.terminal) {
            EXPECT_THAT(outcome.out, HasSubstr("Update? [y/N]"));
        }
    }
}

TEST_F(CliTest, JsonLinesParseAndEndWithTheResult)
{
    const Outcome outcome = RunCli({"--simulate", "Velk QR7", "--yes", "--json"});
    ASSERT_EQ(outcome.status, 0);
    std::istringstream lines(outcome.out);
    std::string line;
    std::vector<nlohmann::json> events;
    while (std::getline(lines, line))
        events.push_back(nlohmann::json::parse(line));  // throws on anything but JSON
    ASSERT_GT(events.size(), 10u);
    EXPECT_EQ(events.front()["type"], "result");
    EXPECT_EQ(events.front()["stage"], "search");
    EXPECT_EQ(events.back()["type"], "result");
    EXPECT_EQ(events.back()["stage"], "update");
    EXPECT_EQ(events.back()["code"], 0);
    EXPECT_EQ(events.back()["text"], "Upload complete");
    const auto outputs = std::count_if(events.begin(), events.end(),
                                       [](const auto& e) { return e["type"] == "output"; });
    EXPECT_EQ(outputs, 2);  // "Finished" and "Reset sent" stay inside the stream
}

TEST_F(CliTest, ListShowsEveryEndpointAndWhetherItIsSupported)
{
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    midi.AttachDevice("Velk QR7", std::make_shared<test::ScriptedDevice>());
    midi.AddDestination("Other Synth");
    services = &midi;

    const Outcome outcome = RunCli({"--list"});

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "MIDI destinations:\n"
                           "  Velk QR7  supported (qr7)\n"
                           "  Other Synth  not supported\n"
                           "MIDI sources:\n"
                           "  Velk QR7  supported (qr7)\n");
}

TEST_F(CliTest, OnlyATerminalGetsControlSequences)
{
    const Outcome piped = RunCli({"--simulate", "Velk VX1", "--yes"});
    ASSERT_EQ(piped.status, 0);
    EXPECT_THAT(piped.out, Not(HasSubstr("\x1b")));
    EXPECT_THAT(piped.out, Not(HasSubstr("\r")));
    EXPECT_THAT(piped.out, HasSubstr("\n50%\n"));  // one plain line per whole percent

    const Outcome terminal = RunCli({"--simulate", "Velk VX1"}, "y\n", true);
    ASSERT_EQ(terminal.status, 0);
    EXPECT_THAT(terminal.out, HasSubstr("\r\x1b[2K["));
    EXPECT_THAT(terminal.out, HasSubstr(" 100%"));
}

TEST_F(CliTest, BadOptionsAreUsageErrors)
{
    EXPECT_EQ(RunCli({"--midi-api", "oss"}).status, kExitUsage);
    EXPECT_EQ(RunCli({"--simulate", "Nothing Listed", "--yes"}).status, kExitUsage);
    const Outcome help = RunCli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--simulate"));
}

// A second updater refuses before it sends the device anything, naming the
// process that holds the lock; a holder that is killed leaves no lock behind.
TEST_F(CliTest, AnUpdaterHoldingTheLockKeepsASecondOneAway)
{
    const std::filesystem::path lockPath = lockFolder.path() / "velk-update.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        std::string refusal;
        const auto lock = UpdateLock::Acquire(lockPath, &refusal);
        const char taken = lock ? 1 : 0;
        (void)!::write(ready[1], &taken, 1);
        ::pause();
        ::_exit(0);
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, 1);
    auto requests = std::make_shared<int>(0);
    configure = [requests](sim::SimDevice& device) {
        device.SetReplyHook([requests](uint8_t, uint32_t, std::vector<sim::Emission>&) {
            ++*requests;
        });
    };

    Outcome outcome = RunCli({"--simulate", "Velk VX1", "--yes"});
    EXPECT_EQ(outcome.status, kExitBusy);
    EXPECT_THAT(outcome.out, HasSubstr("(process " + std::to_string(holder) + ")"));
    EXPECT_EQ(*requests, 0);

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    outcome = RunCli({"--simulate", "Velk VX1", "--yes"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_GT(*requests, 0);
}

// --wait searches again as soon as the endpoints change; with no device by
// the end of the wait the run ends as a search that found none.
TEST_F(CliTest, WaitTakesADeviceThatArrivesAndGivesUpAtItsEnd)
{
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    const auto device = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    std::unique_ptr<sim::DeviceServer> server;
    const uint32_t start = GetTickMs();
    clock.After(3000, [&] { server = sim::DeviceServer::Publish(midi, "Velk VX1", device); });

    Outcome outcome = RunCli({"--yes", "--wait", "10"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out, HasSubstr("Waiting up to 10 s"));
    ASSERT_FALSE(device->Messages().empty());
    EXPECT_LT(device->Messages().front().atMs - start, 3100u);

    server.reset();
    const uint32_t again = GetTickMs();
    outcome = RunCli({"--yes", "--wait", "2"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.out, HasSubstr("No Velk Device Found"));
    EXPECT_GE(GetTickMs() - again, 2000u);
}

}  // namespace
}  // namespace velk::cli
