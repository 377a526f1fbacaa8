// velk-update-cli run in process against the simulated device, in virtual
// time: exit statuses, confirmation, output modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Midi.h"
#include "Common/Update/StandardDialect.h"
#include "cli/CliApp.h"
#include "frontend/Outcomes.h"
#include "frontend/Platform.h"
#include "platform/linux/AlsaSequencer.h"
#include "frontend/UpdateLock.h"
#include "platform/SystemLock.h"
#include "sim/DeviceServer.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "sim/StandardDevice.h"
#include "support/Resources.h"
#include "support/Sha256.h"
#include "tests/TestSupport.h"

namespace velk::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixture whose fields feed every run: a test sets fields, then calls RunCli, which builds a fresh
// Environment from their current values. A change therefore holds for every later run in the same
// test, which is why the case loops reset the fields they touch.
class CliTest : public ::testing::Test {
public:

    // What one run leaves behind: the value Run returned and all it wrote to standard output and
    // standard error.
    struct Outcome {
        int status;
        std::string out, err;
    };

    // Runs the program with `args`; `input` is what a person types.
    Outcome RunCli(std::vector<std::string> args, const std::string& input = "",
                   bool terminal = false)
    {
        // Each run gets its own streams, so its output never mixes with an earlier run's. A
        // confirmation prompt reads its answer from `input`, and an empty `input` gives it nothing
        // to read.
        std::ostringstream out, err;
        std::istringstream in(input);
        Environment env(out, err, in);
        // One flag sets both sides, so no test can have a terminal for output without one for
        // input.
        env.outIsTerminal = terminal;
        env.inIsTerminal = terminal;
        // Simulated devices answer inline and time moves only on the fixture's virtual clock. A
        // ten-second --wait therefore costs no real time.
        env.simulation.delivery = VirtualMidi::Delivery::Inline;
        env.simulation.clock = &clock;
        // Left empty unless a test sets it; the mismatch cases set 0x0001 so that the run ends
        // with "PIDs do not match".
        env.simulation.productId = productId;
        env.simulation.firmware = firmware;
        env.noMidiReason = noMidiReason;
        // The lambda reads `configure` through `this` each time a device is made, so a test may
        // reassign or clear it between runs. When it is null, the device has no hooks and no
        // faults.
        env.configureDevice = [this](sim::SimDevice& device) {
            if (configure)
                configure(device);
        };
        // Null unless a test installs its own VirtualMidi; runs that pass --simulate leave it
        // null.
        env.services = services;
        env.drivers = drivers;
        // lockFile is a path under this test's folder, so runs never meet a real updater's lock.
        // After lockFile.clear() the run must find its lock from the environment instead.
        env.lockPath = lockFile;
        // Kept logs go under the test's own folder; TheLogIsKeptAndShownOnlyWhenAskedFor counts
        // the entries here.
        env.stateFolder = lockFolder.path() / "state";
        // `args` holds only the options, with no program name in front.
        const int status = velk::cli::Run(args, env);
        return {status, out.str(), err.str()};
    }

    test::ResourceFolder lockFolder{"velk-cli-lock"};
    // Empty: the user's own lock, where the environment says.
    std::filesystem::path lockFile = lockFolder.path() / "velk-update.lock";
    VirtualClock clock{5000};
    // Installs `clock` for as long as the fixture lives. The wait tests compare GetTickMs() with
    // the times the devices record, and that only works if both read this clock.
    ScopedClock installed{clock};
    test::LogCapture log;
    // Each test starts with an empty registry; the exit-status test replaces it for each case, so
    // the driver installed in DriverTooOld cannot reach the cases after it.
    std::shared_ptr<FakeDriverRegistry> drivers = std::make_shared<FakeDriverRegistry>();
    std::function<void(sim::SimDevice&)> configure;
    std::optional<uint16_t> productId;
    // 1.0.0 is older than the shipped image's 2.4.1, so a plain run goes on to write the image.
    sim::FirmwareVersion firmware{1, 0, 0};
    MidiServices* services = nullptr;
    // An empty string means MIDI is available; TheCauseFollowsTheHeadline sets it so the run ends
    // with "No MIDI system".
    std::string noMidiReason;
};

// Counts the erase requests a simulated device receives.
std::function<void(sim::SimDevice&)> CountErases(int* erases)
{
    // The returned callback keeps only the pointer, so `*erases` must outlive every run that uses
    // it. The hook adds the bool, which is 1 for an Erase request and 0 for any other command.
    return [erases](sim::SimDevice& device) {
        device.SetReplyHook([erases](uint8_t command, uint32_t, std::vector<sim::Emission>&) {
            *erases += command == static_cast<uint8_t>(BootloaderCommand::Erase);
        });
    };
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    // Creates or truncates the file; an empty vector gives the empty image that the bad-image test
    // needs.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The lines of a --json run, each parsed.
std::vector<nlohmann::json> JsonEvents(const std::string& out)
{
    // getline yields no empty line after the final newline, but any other line that is not JSON
    // makes parse throw. Callers wrap this in ASSERT_NO_THROW for that reason.
    std::istringstream lines(out);
    std::string line;
    std::vector<nlohmann::json> events;
    while (std::getline(lines, line))
        events.push_back(nlohmann::json::parse(line));
    return events;
}

TEST_F(CliTest, ExitStatusIsTheResultCodeThatEndedTheRun)
{
    // Each case makes exactly one thing go wrong, then checks the exit status and a text that
    // names the failure.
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
                 // The first 9 EnterBootloader requests go unanswered, which is enough for the run
                 // to give up with status 7.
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
                 // Drops the device's reply to a Checksum request, and the run ends with status 4.
                 d.SetFaults(BootloaderCommand::Checksum, {.dropReply = {1}});
             };
         },
         4, "Checksum Failed..."},
        {"WriteFailed",
         [](CliTest& t) {
             t.configure = [](sim::SimDevice& d) {
                 // The ReadBack reply carries other bytes from position 5 on, so the read-back
                 // data no longer matches what was written and the run ends with status 3.
                 d.SetFaults(BootloaderCommand::ReadBack,
                             {.corruptReply = {1, 2, 3, 4, 5}, .corruptPosition = 5});
             };
         },
         3, "Write/ Verify Failed"},
    };
    // Every field a setUp may change is reset first, so each case starts from the fixture's
    // defaults.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drivers = std::make_shared<FakeDriverRegistry>();
        configure = nullptr;
        productId.reset();
        c.setUp(*this);

        // --yes skips the confirmation; without it, no case would get as far as its fault.
        const Outcome outcome = RunCli({"--simulate", "Velk VX1", "--yes"});

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_THAT(outcome.out, HasSubstr(c.shown));
    }
}

TEST_F(CliTest, SearchFailuresEndTheRun)
{
    // An empty VirtualMidi with no endpoints; the first run searches it and finds nothing.
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    Outcome outcome = RunCli({"--yes"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.out, HasSubstr("No Velk Device Found"));

    // Two supported models at once make the search ambiguous, which is status 2 rather than 1.
    midi.AttachDevice("Velk VX1", std::make_shared<test::ScriptedDevice>());
    midi.AttachDevice("Velk QR7", std::make_shared<test::ScriptedDevice>());
    outcome = RunCli({"--yes"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_THAT(outcome.out, HasSubstr("More than one Velk Device Found!"));
}

TEST_F(CliTest, MissingImageIsReportedAndLoggedToTheLogFile)
{
    // The folder holds only velk.ini, so the image file it names does not exist there.
    test::ResourceFolder folder("velk-cli-resources");
    std::filesystem::copy_file(*DefaultResourcesFolder() / "velk.ini", folder.path() / "velk.ini");
    const std::string logFile = (folder.path() / "run.log").string();

    const Outcome outcome =
        RunCli({"--simulate", "Velk VX1", "--yes", "--resources", folder.path().string(), "--log",
                logFile});

    EXPECT_EQ(outcome.status, 6);
    EXPECT_THAT(outcome.out, HasSubstr("Could not open file: velk-vx1.bin"));
    std::ifstream in(logFile);
    // Reads the whole log file into a string; "Failed to open" must be logged as an ERROR there as
    // well as shown on standard output.
    const std::string logged((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(logged, HasSubstr("ERROR: Failed to open"));
    EXPECT_THAT(logged, HasSubstr("velk-vx1.bin"));
}

TEST_F(CliTest, ALogThatCannotBeWrittenIsSaidOnceAndTheRunsStatusSaysSo)
{
    test::ResourceFolder folder("velk-cli-log");
    // A FIFO that nothing reads and a socket file that is listening, each used as a --log target.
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
    // Each case has a log target and the output mode. `said` must appear on standard error exactly
    // once.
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
        // Captures `c` by reference; the lambda is replaced on the next iteration before `c`
        // changes.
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
        // A second search starting one byte after the first hit shows the log failure was reported
        // only once.
        EXPECT_EQ(outcome.err.find(c.said, said + 1), std::string::npos) << "said more than once";
        // A log that cannot be opened ends the run at once: standard output must stay empty.
        if (c.status == kExitUsage) {
            EXPECT_EQ(outcome.out, "");  // nothing was done
            continue;
        }
        // The lines logged after the failure go to standard error instead.
        EXPECT_THAT(outcome.err.substr(said), HasSubstr("SHA-256"));
        // The search starts two characters before the end, which skips the final newline. For
        // "a\nbc\n" it finds the newline at index 1 and yields "bc\n", the last line with its
        // newline. The newline is harmless to the JSON parser.
        const std::string lastLine =
            outcome.out.substr(outcome.out.find_last_of('\n', outcome.out.size() - 2) + 1);
        if (c.json) {
            const nlohmann::json last = nlohmann::json::parse(lastLine);
            EXPECT_EQ(last["type"], "result");
            // The code is the exit status; the engine's result beside it.
            EXPECT_EQ(last["code"], c.status);
            // A failed update carries its own result, so only the run that succeeded must report
            // result 0.
            if (!c.noBootloader) {
                EXPECT_EQ(last["result"], 0);
            }
            EXPECT_EQ(last["log_error"], "/dev/full: No space left on device");
            // The "log" field names a file that exists, holding the whole log of the run.
            EXPECT_TRUE(std::filesystem::is_regular_file(last["log"].get<std::string>()));
        } else {
            // The lines the file lacks are in the log of this run.
            EXPECT_THAT(outcome.out, HasSubstr("Firmware update completed successfully."));
            const std::string note = "The log file is incomplete (/dev/full: No space left on "
                                     "device); the whole log is in ";
            ASSERT_THAT(lastLine, ::testing::StartsWith(note));
            // The path lies between the note and the last two characters of the line; the file it
            // names must hold the lines /dev/full refused.
            std::ifstream kept(lastLine.substr(note.size(), lastLine.size() - note.size() - 2));
            const std::string logged((std::istreambuf_iterator<char>(kept)), {});
            EXPECT_THAT(logged, HasSubstr("SHA-256"));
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
    // Counts every bootloader request as well as the erases, so the no-terminal case can show that
    // nothing at all reached the device.
    int erases = 0;
    int requests = 0;
    // The hook captures the counters by reference; they are reset before each case and live to the
    // end of the test.
    configure = [&](sim::SimDevice& device) {
        device.SetReplyHook([&](uint8_t command, uint32_t, std::vector<sim::Emission>&) {
            ++requests;
            erases += command == static_cast<uint8_t>(BootloaderCommand::Erase);
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        erases = 0;
        requests = 0;
        const Outcome outcome = RunCli({"--simulate", "Velk VX1"}, c.typed, c.terminal);
        EXPECT_EQ(outcome.status, c.status);
        // Only a confirmed run erases, and it does so exactly once.
        EXPECT_EQ(erases, c.status == 0 ? 1 : 0);
        if (c.terminal) {
            // With a terminal, the question is asked whatever the answer turns out to be.
            EXPECT_THAT(outcome.out, HasSubstr("Update? [y/N]"));
        } else {
            // Without anyone to ask, the device is not even put into its bootloader.
            EXPECT_EQ(requests, 0);
            EXPECT_THAT(outcome.out, HasSubstr("pass --yes"));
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
    // The same parsing as JsonEvents, done inline.
    while (std::getline(lines, line))
        events.push_back(nlohmann::json::parse(line));  // throws on anything but JSON
    // More than ten lines, so the progress of the write is reported line by line.
    ASSERT_GT(events.size(), 10u);
    // The stream opens with the search's result and closes with the update's, both of type
    // "result".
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
    // The QR7 is both a destination and a source, while "Other Synth" is only a destination. That
    // is why "Other Synth" is missing from the sources part of the expected listing.
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    midi.AttachDevice("Velk QR7", std::make_shared<test::ScriptedDevice>());
    midi.AddDestination("Other Synth");
    services = &midi;

    const Outcome outcome = RunCli({"--list"});

    EXPECT_EQ(outcome.status, 0);
    // Exact text, so the order of the sections and the two-space indent are part of what is
    // checked.
    EXPECT_EQ(outcome.out, "Velk devices:\n"
                           "  Velk QR7  model Velk QR7, port Velk QR7\n"
                           "MIDI destinations:\n"
                           "  Velk QR7  supported (qr7)\n"
                           "  Other Synth  not supported\n"
                           "MIDI sources:\n"
                           "  Velk QR7  supported (qr7)\n");
}

TEST_F(CliTest, OnlyATerminalGetsControlSequences)
{
    // With --yes and no terminal, the progress shows as plain lines, with no escape character and
    // no carriage return.
    const Outcome piped = RunCli({"--simulate", "Velk VX1", "--yes"});
    ASSERT_EQ(piped.status, 0);
    EXPECT_THAT(piped.out, Not(HasSubstr("\x1b")));
    EXPECT_THAT(piped.out, Not(HasSubstr("\r")));
    EXPECT_THAT(piped.out, HasSubstr("\n50%\n"));  // one plain line per whole percent

    // On a terminal the answer is typed, and each redraw returns the cursor, clears the line with
    // ESC[2K, and draws the bar from "[".
    const Outcome terminal = RunCli({"--simulate", "Velk VX1"}, "y\n", true);
    ASSERT_EQ(terminal.status, 0);
    EXPECT_THAT(terminal.out, HasSubstr("\r\x1b[2K["));
    EXPECT_THAT(terminal.out, HasSubstr(" 100%"));
}

TEST_F(CliTest, BadOptionsAreUsageErrors)
{
    // Each line is refused before any device is searched: an unknown MIDI API, a model that is not
    // listed, --image-version without --image, a version that is not numbers, and -q with -v
    // together.
    EXPECT_EQ(RunCli({"--midi-api", "oss"}).status, kExitUsage);
    EXPECT_EQ(RunCli({"--simulate", "Nothing Listed", "--yes"}).status, kExitUsage);
    EXPECT_EQ(RunCli({"--image-version", "2.4.1"}).status, kExitUsage);  // without --image
    EXPECT_EQ(RunCli({"--image", "x.bin", "--image-version", "2.4.x"}).status, kExitUsage);
    EXPECT_EQ(RunCli({"-q", "-v"}).status, kExitUsage);
    // --help succeeds and shows each option, the table of exit statuses, and the examples.
    const Outcome help = RunCli({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* shown : {"--simulate MODEL", "--resources DIR", "--image FILE",
                              "--device DEVICE", "--wait SECONDS", "--log FILE", "Exit status:",
                              "  22   the image is older", "Examples:"})
        EXPECT_THAT(help.out, HasSubstr(shown));
}

// A second updater refuses before it sends the device anything, naming the
// process that holds the user's lock, or, from another session or user with
// a lock of its own, the device's claim (and that updater's user); a holder
// that is killed leaves nothing behind.
TEST_F(CliTest, AnUpdaterHoldingTheLockOrTheDeviceKeepsASecondOneAway)
{
    // Each case forks a holder that takes a lock and keeps it until it is killed. The second case
    // uses a lock at another path and then claims the device, so the refusal comes from the device
    // claim, not from the user's lock.
    struct Case {
        const char* name;
        std::filesystem::path lock;  // the holder's
        bool claimsTheDevice;
        std::string said;            // the refusal's, after the holder's pid
    };
    const Case cases[] = {
        {"TheUsersLock", lockFolder.path() / "velk-update.lock", false, ")"},
        {"TheDeviceFromAnotherSession", lockFolder.path() / "other-session.lock", true,
         " of user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The holder reports through this pipe whether it got what it needed. The parent waits for
        // that byte, so the run never starts before the lock is held.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            UpdateLock::Refusal refusal;
            const auto lock = UpdateLock::Acquire(c.lock, &refusal);
            // For the first case, getting the lock is enough. For the second, the claim on "Velk
            // VX1" must also succeed.
            const bool taken = lock && (!c.claimsTheDevice || lock->ClaimDevice("Velk VX1", &refusal));
            const char byte = taken ? 1 : 0;
            (void)!::write(ready[1], &byte, 1);
            ::pause();
            ::_exit(0);
        }
        // read blocks until the child writes, and a 1 means the lock (and the claim, if any) is
        // held.
        char taken = 0;
        ASSERT_EQ(::read(ready[0], &taken, 1), 1);
        ASSERT_EQ(taken, 1);
        // The counter sits in a shared_ptr copied into the hook, so it stays valid however long
        // the simulated device keeps the hook.
        auto requests = std::make_shared<int>(0);
        configure = [requests](sim::SimDevice& device) {
            device.SetReplyHook(
                [requests](uint8_t, uint32_t, std::vector<sim::Emission>&) { ++*requests; });
        };

        Outcome outcome = RunCli({"--simulate", "Velk VX1", "--yes"});
        EXPECT_EQ(outcome.status, kExitBusy);
        // The refusal names the holder's pid. The user's lock follows it with ")", and a claim
        // from another session follows it with " of user".
        EXPECT_THAT(outcome.out, HasSubstr("process " + std::to_string(holder) + c.said));
        if (c.claimsTheDevice) {
            EXPECT_THAT(outcome.out, HasSubstr("is updating this device (Velk VX1)"));
        }
        // Refused before the first message: the device received no request.
        EXPECT_EQ(*requests, 0);

        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        // With the holder killed, a new run gets the lock and the device at once, so the dead
        // process left nothing that blocks.
        outcome = RunCli({"--simulate", "Velk VX1", "--yes"});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_GT(*requests, 0);
    }
}

// The lock is held from before the first message to the device until the
// run ends: another updater is refused while the blocks are written, and
// can take it once the run is over.
TEST_F(CliTest, TheLockIsHeldUntilTheRunEnds)
{
    // Set only if the Acquire inside the hook fails; it stays empty if that attempt gets the lock.
    std::optional<UpdateLock::Refusal::Kind> refusedWhileWriting;
    configure = [&](sim::SimDevice& device) {
        // The hook runs while the run is writing blocks, at the Write whose occurrence number is
        // 2. The attempt to take the same lock there must be refused as Held.
        device.SetReplyHook([&](uint8_t command, uint32_t occurrence, std::vector<sim::Emission>&) {
            if (command != static_cast<uint8_t>(BootloaderCommand::Write) || occurrence != 2)
                return;
            UpdateLock::Refusal refusal;
            if (!UpdateLock::Acquire(lockFile, &refusal))
                refusedWhileWriting = refusal.kind;
        });
    };

    const Outcome outcome = RunCli({"--simulate", "Velk VX1", "--yes"});

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(refusedWhileWriting, UpdateLock::Refusal::Kind::Held);
    UpdateLock::Refusal refusal;
    // After Run returns, the lock is free again; on failure, the refusal's text is printed.
    EXPECT_NE(UpdateLock::Acquire(lockFile, &refusal), nullptr) << refusal.text;
}

// --wait searches again as soon as the endpoints change; with no device by
// the end of the wait the run ends as a search that found none.
TEST_F(CliTest, WaitTakesADeviceThatArrivesAndGivesUpAtItsEnd)
{
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    const auto device = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    std::unique_ptr<sim::DeviceServer> server;
    // The device is published 3000 ms into the run. It must receive its first message less than
    // 100 ms later, which shows the search reacts to the change instead of waiting out the whole
    // --wait.
    const uint32_t start = GetTickMs();
    clock.After(3000, [&] { server = sim::DeviceServer::Publish(midi, "Velk VX1", device); });

    Outcome outcome = RunCli({"--yes", "--wait", "10"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out, HasSubstr("Waiting up to 10 s"));
    ASSERT_FALSE(device->Messages().empty());
    EXPECT_LT(device->Messages().front().atMs - start, 3100u);

    server.reset();
    const uint32_t again = GetTickMs();
    // Without the server, no device comes, and the run ends with status 1 only after the full two
    // seconds have passed.
    outcome = RunCli({"--yes", "--wait", "2"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.out, HasSubstr("No Velk Device Found"));
    EXPECT_GE(GetTickMs() - again, 2000u);
}

// With two devices found, --wait waits for exactly one: a device that goes
// starts a search at once, which takes the one left.
TEST_F(CliTest, WaitWithTwoDevicesTakesTheOneLeftWhenTheOtherGoes)
{
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    const auto first = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    const auto second = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    // Both are the same model under the same name; while both exist, the search finds two and
    // keeps waiting.
    const auto firstServer = sim::DeviceServer::Publish(midi, "Velk VX1", first);
    auto secondServer = sim::DeviceServer::Publish(midi, "Velk VX1", second);
    const uint32_t start = GetTickMs();
    // Between two of the half-second searches.
    clock.After(3200, [&] { secondServer.reset(); });

    const Outcome outcome = RunCli({"--yes", "--wait", "10"});

    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_THAT(outcome.out, HasSubstr("Waiting up to 10 s"));
    ASSERT_FALSE(first->Messages().empty());
    // The first device's first message falls within 100 ms after the second one goes at 3200 ms.
    // The second device never receives anything.
    EXPECT_GE(first->Messages().front().atMs - start, 3200u);
    EXPECT_LT(first->Messages().front().atMs - start, 3300u);
    EXPECT_TRUE(second->Messages().empty());
}

// --image writes the given file, whatever velk.ini names, and the
// confirmation names it with its size and digest.
TEST_F(CliTest, AnImageGivenOnTheCommandLineIsWritten)
{
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    const auto device = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    const auto server = sim::DeviceServer::Publish(midi, "Velk VX1", device);
    test::ResourceFolder folder("velk-cli-image");
    const std::filesystem::path image = folder.path() / "beta.bin";
    // 1000 bytes, each (i * 7 + 3) modulo 256, so the digest and the written flash depend on every
    // position.
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    WriteFile(image, bytes);
    Sha256 sha;
    sha.Add(bytes);
    const std::string digest = sha.FinishHex();

    // No --simulate and no --resources: the image comes only from --image, and its version only
    // from --image-version.
    const Outcome outcome = RunCli({"--image", image.string(), "--image-version", "2.5.0", "--yes"});

    ASSERT_EQ(outcome.status, 0) << outcome.out;
    // The confirmation gives the device's version, then the image's version, path, size in bytes
    // and SHA-256 on one line.
    EXPECT_THAT(outcome.out, HasSubstr("Connected Device Firmware Version 1.0.0\n\nImage Version "
                                       "2.5.0: " + image.string() + " (1000 bytes, SHA-256 " +
                                       digest + ")\n"));
    // The flash holds the file's blocks as the dialect sends them, and
    // nothing after them.
    std::vector<uint8_t> sent = bytes;
    // Pads the file with 0xFF to four whole blocks, then passes each block through the dialect's
    // prepareBlock, which works on the bytes in place.
    sent.resize(4 * kBootBlockSize, 0xFF);
    StandardDialect dialect;
    for (size_t at = 0; at < sent.size(); at += kBootBlockSize)
        dialect.prepareBlock(sent.data() + at);
    const std::vector<uint8_t> flash = device->Flash();
    EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 4 * kBootBlockSize), sent);
    // Past those four blocks, every byte of the flash must still be 0xFF.
    EXPECT_TRUE(std::all_of(flash.begin() + 4 * kBootBlockSize, flash.end(),
                            [](uint8_t byte) { return byte == 0xFF; }));
}

// Whatever bytes a text holds, its JSON line is valid UTF-8 and parses:
// UTF-8 stays as it is, every other byte becomes U+FFFD.
TEST(JsonLine, IsValidWhateverTheBytesOfItsTexts)
{
    // Valid UTF-8 ("\xC3\xA9") passes through unchanged, while the lone Latin-1 byte 0xE9 becomes
    // EF BF BD, the UTF-8 encoding of U+FFFD.
    EXPECT_EQ(JsonLine({{"text", "Velk VX1 \xC3\xA9"}}), "{\"text\":\"Velk VX1 \xC3\xA9\"}");
    EXPECT_EQ(JsonLine({{"text", "caf\xE9"}}), "{\"text\":\"caf\xEF\xBF\xBD\"}");
    // A fixed seed, so every run of the test sees the same 2000 strings.
    std::mt19937 random(20261213);
    for (int round = 0; round < 2000; ++round) {
        // 0 to 23 random bytes, used as both a key and a value, so keys are tested as well as
        // texts.
        std::string bytes(random() % 24, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random() % 256);
        std::string line;
        ASSERT_NO_THROW(line = JsonLine({{"type", "note"}, {bytes, bytes}}));
        ASSERT_NO_THROW(nlohmann::json::parse(line)) << line;
    }
}

// With --json, a Latin-1 file or port name still makes valid lines, and the
// run ends as it does without --json.
TEST_F(CliTest, NamesThatAreNotUtf8KeepEveryJsonLineValid)
{
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    // A port name with a Latin-1 byte, listed both as a destination and as a source.
    midi.AddDestination("Caf\xE9 Synth");
    midi.AddSource("Caf\xE9 Synth");
    const auto device = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    const auto server = sim::DeviceServer::Publish(midi, "Velk VX1", device);
    test::ResourceFolder folder("velk-cli-latin1");
    // The image path contains Latin-1 bytes too. One run writes this file, and another names a
    // file with such bytes that does not exist.
    const std::filesystem::path image = folder.path() / "vx1-\xE9t\xE9.bin";
    WriteFile(image, std::vector<uint8_t>(1024, 0x5A));

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--list"},
          std::vector<std::string>{"--image", image.string(), "--yes"},
          std::vector<std::string>{"--image", (folder.path() / "gone-\xE9.bin").string(),
                                   "--yes"}}) {
        SCOPED_TRACE(args.back());
        const Outcome plain = RunCli(args);
        std::vector<std::string> json = args;
        json.push_back("--json");
        // Each argument set runs twice, plain and with --json. The JSON run must end with the same
        // status, and every one of its lines must parse.
        const Outcome outcome = RunCli(json);
        EXPECT_EQ(outcome.status, plain.status);
        std::vector<nlohmann::json> events;
        ASSERT_NO_THROW(events = JsonEvents(outcome.out)) << outcome.out;
        ASSERT_FALSE(events.empty());
    }
    // In the JSON listing, the Latin-1 byte shows as U+FFFD.
    EXPECT_THAT(RunCli({"--list", "--json"}).out, HasSubstr("Caf\xEF\xBF\xBD Synth"));
}

// Every check of the model's image holds for a given one; a refused image
// stops the run before the device is sent anything.
TEST_F(CliTest, ABadImageIsRefusedWithItsCauseBeforeAnythingIsSent)
{
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    const auto device = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    const auto server = sim::DeviceServer::Publish(midi, "Velk VX1", device);
    test::ResourceFolder folder("velk-cli-bad-image");
    const std::filesystem::path empty = folder.path() / "empty.bin";
    WriteFile(empty, {});
    const std::filesystem::path tooLong = folder.path() / "long.bin";
    // One byte longer than the flash. The last byte is 0x00, so what lies past the flash is data
    // rather than 0xFF.
    std::vector<uint8_t> beyond(sim::StandardDevice::kFlashSize + 1, 0xFF);
    beyond.back() = 0x00;
    WriteFile(tooLong, beyond);
    const std::filesystem::path fifo = folder.path() / "image.fifo";
    // A FIFO nobody writes; the run must refuse it as not a file.
    const test::UnattendedFifo unread(fifo);
    struct Case {
        const char* name;
        std::filesystem::path image;
        const char* cause;
    };
    // The expected texts state the flash as 122880 bytes, and the file as one byte more.
    const Case cases[] = {
        {"Missing", folder.path() / "missing.bin", "missing.bin: No such file or directory"},
        {"Empty", empty, "empty.bin is empty"},
        {"DataBeyondTheFlash", tooLong,
         "long.bin is 122881 bytes, more than the 122880 bytes of the device's flash"},
        {"Directory", folder.path(), " is a directory, not a file"},
        {"NamedPipe", fifo, "image.fifo is a named pipe (FIFO), not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case runs plain and with --json; the status is kOpenFailed either way.
        for (const bool json : {false, true}) {
            std::vector<std::string> args = {"--image", c.image.string(), "--yes"};
            if (json)
                args.push_back("--json");

            const Outcome outcome = RunCli(args);

            EXPECT_EQ(outcome.status, UpdateResult::kOpenFailed);
            if (json) {
                const nlohmann::json last = JsonEvents(outcome.out).back();
                // In JSON, the headline and the cause are separate fields of the last object.
                EXPECT_EQ(last["headline"], "Could not open file: " + c.image.string());
                EXPECT_THAT(last["cause"].get<std::string>(), HasSubstr(c.cause));
            } else {
                // In plain output, the headline is followed on the next line by the path, and then
                // by the cause.
                EXPECT_THAT(outcome.out, HasSubstr("Could not open file: " + c.image.string() +
                                                   "\n" + c.image.string()));
                EXPECT_THAT(outcome.out, HasSubstr(c.cause));
            }
            // The device is never sent anything, in any case or mode.
            EXPECT_TRUE(device->Messages().empty());
        }
    }
}

// --device picks one of several devices; the other is never sent anything.
TEST_F(CliTest, DeviceChoosesAmongSeveralAndLeavesTheOthersAlone)
{
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    const auto vx1 = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    const auto server = sim::DeviceServer::Publish(midi, "Velk VX1", vx1);
    // A scripted QR7 and a non-Velk destination sit beside the simulated VX1; neither must be
    // touched by any case.
    const auto qr7 = std::make_shared<test::ScriptedDevice>();
    midi.AttachDevice("Velk QR7", qr7);
    midi.AddDestination("Other Synth");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* shown;
    };
    // The model name matches without regard to case. A name with no device, or a device whose
    // model velk.ini does not list, ends with kNoDevice, and two supported devices end with
    // kSeveralDevices.
    const Case cases[] = {
        {"ChosenByModel", {"--device", "Velk VX1"}, 0, "Found: Velk VX1"},
        {"AnyCase", {"--device", "velk vx1"}, 0, "Found: Velk VX1"},
        {"NoChoice", {}, UpdateResult::kSeveralDevices,
         "More than one Velk Device Found!\nSupported devices found: Velk VX1, Velk QR7.\n"
         "Choose one with --device HANDLE"},
        {"NoSuchDevice", {"--device", "Velk VX9"}, UpdateResult::kNoDevice,
         "No Velk Device Found\nNo MIDI device is named Velk VX9 (--list shows them).\n"},
        {"Unsupported", {"--device", "Other Synth"}, UpdateResult::kNoDevice,
         "Other Synth is not a model velk.ini supports (it lists 'Velk VX1', 'Velk VX1 mkII', "
         "'Velk QR7')."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("--yes");

        const Outcome outcome = RunCli(args);

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_THAT(outcome.out, HasSubstr(c.shown));
        // Terminal wording: no text in any case may mention a window.
        EXPECT_THAT(outcome.out, Not(HasSubstr("window")));
        EXPECT_TRUE(qr7->packets().empty());
    }
    // Only the cases that chose the VX1 reach it, and they do.
    EXPECT_FALSE(vx1->Messages().empty());
}

// Two devices of one model: each is listed with a handle of its own, the
// plain search touches neither, and a handle updates exactly that one.
TEST_F(CliTest, TwinsAreToldApartByTheirHandles)
{
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    const auto first = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    const auto second = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    const auto firstServer = sim::DeviceServer::Publish(midi, "Velk VX1", first);
    const auto secondServer = sim::DeviceServer::Publish(midi, "Velk VX1", second);

    // Two devices of one model and one port name get the handles "#1" and "#2" in the listing.
    const Outcome list = RunCli({"--list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_THAT(list.out, HasSubstr("Velk devices:\n"
                                    "  Velk VX1 #1  model Velk VX1, port Velk VX1\n"
                                    "  Velk VX1 #2  model Velk VX1, port Velk VX1\n"));
    const Outcome json = RunCli({"--list", "--json"});
    EXPECT_THAT(json.out, HasSubstr(R"({"handle":"Velk VX1 #2","model":"Velk VX1")"));

    // Without --device, or with the model name that fits both, the run refuses with the list of
    // handles.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--yes"}, {"--device", "Velk VX1", "--yes"}}) {
        const Outcome neither = RunCli(args);
        EXPECT_EQ(neither.status, UpdateResult::kSeveralDevices);
        EXPECT_THAT(neither.out, HasSubstr("Supported devices found: Velk VX1 #1 (Velk VX1), "
                                           "Velk VX1 #2 (Velk VX1).\n"
                                           "Choose one with --device HANDLE"));
    }
    EXPECT_TRUE(first->Messages().empty());
    EXPECT_TRUE(second->Messages().empty());

    // The handle picks the second device only, and the JSON output names it.
    const Outcome chosen = RunCli({"--device", "Velk VX1 #2", "--yes", "--json"});
    EXPECT_EQ(chosen.status, 0);
    EXPECT_THAT(chosen.out, HasSubstr(R"("handle":"Velk VX1 #2")"));
    EXPECT_TRUE(first->Messages().empty());
    EXPECT_FALSE(second->Messages().empty());
}

// An older image is refused before the erase unless --allow-older; the same
// version is reinstalled only when confirmed; an image of unknown version
// is neither.
TEST_F(CliTest, OlderImagesAreRefusedAndTheSameVersionIsAskedFor)
{
    test::ResourceFolder folder("velk-cli-versions");
    // The shipped VX1 image, whose version the expected texts give as 2.4.1. Passing it through
    // --image without --image-version makes its version unknown.
    const std::string shipped = (*DefaultResourcesFolder() / "velk-vx1.bin").string();
    struct Case {
        const char* name;
        sim::FirmwareVersion device;
        std::vector<std::string> args;
        const char* typed;  // nullptr: no terminal
        int status;
        std::string shown;
    };
    // `device` is the firmware version the simulated device reports. A case with `typed` null runs
    // without a terminal, so any question there would end as declined.
    const Case cases[] = {
        {"Older", {3, 0, 0}, {"--yes"}, nullptr, kExitOlder,
         "Not updating: the image's version 2.4.1 is older than the device's 3.0.0"},
        {"OlderAllowed", {3, 0, 0}, {"--yes", "--allow-older"}, nullptr, 0,
         "is older than the device's 3.0.0: installing it"},
        {"OlderAllowedAndAsked", {3, 0, 0}, {"--allow-older"}, "y\n", 0, "Update? [y/N]"},
        {"OlderGivenImage", {2, 10, 0}, {"--yes", "--image", shipped, "--image-version", "2.9.7"},
         nullptr, kExitOlder, "the image's version 2.9.7 is older than the device's 2.10.0"},
        {"SameDeclined", {2, 4, 1}, {}, "n\n", kExitDeclined, "Reinstall the same version? [y/N]"},
        {"SameConfirmed", {2, 4, 1}, {}, "y\n", 0, "Reinstall the same version? [y/N]"},
        {"SameWithYes", {2, 4, 1}, {"--yes"}, nullptr, 0, "completed successfully"},
        {"UnknownVersion", {3, 0, 0}, {"--image", shipped}, "y\n", 0,
         "Image of unknown version: " + shipped},
        {"Newer", {1, 0, 0}, {}, "y\n", 0, "Update? [y/N]"},
    };
    int erases = 0;
    // Installed once; erases is reset before each case, and the same hook counts for every run.
    configure = CountErases(&erases);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        erases = 0;
        firmware = c.device;
        std::vector<std::string> args = {"--simulate", "Velk VX1"};
        args.insert(args.end(), c.args.begin(), c.args.end());

        // `typed` doubles as the terminal flag: only cases that type an answer get a terminal.
        const Outcome outcome = RunCli(args, c.typed ? c.typed : "", c.typed != nullptr);

        EXPECT_EQ(outcome.status, c.status);
        EXPECT_THAT(outcome.out, HasSubstr(c.shown));
        // Exactly one erase on success and none on any refusal, so every refusal happens before
        // erasing.
        EXPECT_EQ(erases, c.status == 0 ? 1 : 0);
        // A newer image, an image of unknown version, and an allowed older one all ask the plain
        // question, never the reinstall one.
        if (std::string(c.name) == "UnknownVersion" || std::string(c.name) == "Newer" ||
            std::string(c.name) == "OlderAllowedAndAsked") {
            EXPECT_THAT(outcome.out, Not(HasSubstr("Reinstall")));
        }
    }
}

// With --json the last object is the run's result, and its code is the exit
// status, for every way a run ends.
TEST_F(CliTest, TheLastJsonObjectIsTheResultWithTheExitStatus)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        sim::FirmwareVersion device;
        bool terminal;
        std::string typed;
        int status;
    };
    // One case for each way a run ends: updated, no terminal to ask, declined, older image, bad
    // option, and a --device that matches nothing.
    const Case cases[] = {
        {"Updated", {"--yes"}, {1, 0, 0}, false, "", 0},
        {"NoTerminalToAsk", {}, {1, 0, 0}, false, "", kExitDeclined},
        {"Declined", {}, {1, 0, 0}, true, "n\n", kExitDeclined},
        {"OlderImage", {"--yes"}, {3, 0, 0}, false, "", kExitOlder},
        {"BadOption", {"--wait", "never"}, {1, 0, 0}, false, "", kExitUsage},
        {"NoSuchModel", {"--yes", "--device", "Velk XX"}, {1, 0, 0}, false, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firmware = c.device;
        std::vector<std::string> args = {"--simulate", "Velk VX1", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome outcome = RunCli(args, c.typed, c.terminal);
        EXPECT_EQ(outcome.status, c.status);
        std::vector<nlohmann::json> events;
        ASSERT_NO_THROW(events = JsonEvents(outcome.out)) << outcome.out;
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["type"], "result");
        EXPECT_EQ(events.back()["code"], c.status);
        // "failure" is true for every nonzero code and false only for 0.
        EXPECT_EQ(events.back()["failure"], c.status != 0);
    }
}

// SIGTERM and SIGHUP during writing stop the update before the next block,
// as the confirming second Ctrl-C does: the run ends with the device's
// state, its log and its JSON result, and the signal's exit status.
TEST_F(CliTest, AStopSignalDuringWritingEndsTheRunBetweenBlocksWithItsStatus)
{
    struct Case {
        StopSignal signal;
        int presses;  // how many arrive at the third block
        int status;
    };
    // Each status is 128 plus the signal's number: 15 for SIGTERM, 1 for SIGHUP, 2 for SIGINT.
    // Interrupt needs two presses to stop.
    const Case cases[] = {{StopSignal::Terminate, 1, 143},
                          {StopSignal::HangUp, 1, 129},
                          {StopSignal::Interrupt, 2, 130}};
    const auto write = static_cast<uint8_t>(BootloaderCommand::Write);
    for (const Case& c : cases) {
        SCOPED_TRACE(NameOf(c.signal));
        test::ResourceFolder folder("velk-cli-signal");
        const std::string logFile = (folder.path() / "run.log").string();
        int writes = 0;
        // The hook counts Write requests and raises the signal, `presses` times, on the third one.
        configure = [&](sim::SimDevice& device) {
            device.SetReplyHook([&](uint8_t command, uint32_t, std::vector<sim::Emission>&) {
                if (command == write && ++writes == 3)
                    for (int press = 0; press < c.presses; ++press)
                        StopSignalled(c.signal);
            });
        };
        const Outcome outcome =
            RunCli({"--simulate", "Velk VX1", "--yes", "--json", "--log", logFile});
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(writes, 3);  // the block being written ends; no other starts
        const nlohmann::json last = JsonEvents(outcome.out).back();
        EXPECT_EQ(last["stage"], "update");
        EXPECT_EQ(last["code"], c.status);
        EXPECT_EQ(last["result"], UpdateResult::kStopped);
        // The result says the device is left in its bootloader without complete firmware.
        EXPECT_THAT(last["text"].get<std::string>(),
                    HasSubstr("The device is in its bootloader without complete firmware"));
        std::ifstream in(logFile);
        const std::string logged((std::istreambuf_iterator<char>(in)), {});
        // The log names the address of the block that was not written.
        EXPECT_THAT(logged, HasSubstr("Update stopped on request before the block at 0x300"));
    }

    // Past the last block nothing stops: the update ends as it would have.
    int checksums = 0;
    configure = [&](sim::SimDevice& device) {
        device.SetReplyHook([&](uint8_t command, uint32_t, std::vector<sim::Emission>&) {
            // The signal arrives during the first Checksum, after every block has been written.
            if (command == static_cast<uint8_t>(BootloaderCommand::Checksum) && ++checksums == 1)
                StopSignalled(StopSignal::Terminate);
        });
    };
    const Outcome finished = RunCli({"--simulate", "Velk VX1", "--yes"});
    EXPECT_EQ(finished.status, 0);
    // The run still returns 0, and Checksum was requested only once.
    EXPECT_EQ(checksums, 1);
}

// Nobody else can take the user's lock, and a lock that cannot be used is
// told apart from one that is held (21): its own status (23) and a remedy.
// Nothing is sent to the device in either case.
TEST_F(CliTest, TheLockIsTheUsersAloneAndItsRefusalsSayWhy)
{
    const test::ResourceFolder home("velk-cli-home");
    const test::ResourceFolder runtime("velk-cli-runtime");
    // inRuntime is where the lock is looked for when XDG_RUNTIME_DIR is set. lockFolderOfHome is
    // the folder used when only HOME is set, with XDG_STATE_HOME unset.
    const std::filesystem::path inRuntime = runtime.path() / "velk-update.lock";
    const std::filesystem::path lockFolderOfHome = home.path() / ".local/state/velk-update/lock";
    // Only root can hand the old file to another owner; as any other user, the file stays the test
    // user's own.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool useRuntime;  // else XDG_RUNTIME_DIR is unset
        bool haveHome;
        std::function<void()> setUp;
        int status;
        std::string said;
    };
    pid_t flockPid = 0;
    // Each case sets XDG_RUNTIME_DIR and HOME, and may put something at the lock's place. It then
    // expects either success or the status and text of the refusal.
    const Case cases[] = {
        // Someone else's file where the lock used to be (/tmp) changes nothing.
        {"SomeoneElsesFileAtTheOldPlace", false, true,
         [&] {
             // A file at the /tmp path, named with the user's uid, must not affect where the lock
             // is taken.
             const std::string old = "/tmp/velk-update-" + std::to_string(::getuid()) + ".lock";
             std::ofstream(old) << "1\n";
             if (root) {
                 ASSERT_EQ(::chown(old.c_str(), 65534, 65534), 0);
             }
         },
         0, ""},
        {"NoRuntimeNorHomeFolder", false, false, [] {}, kExitLockUnusable,
         "neither XDG_RUNTIME_DIR nor HOME is set to a folder"},
        {"LockFolderOpenToOthers", false, true,
         [&] {
             std::filesystem::create_directories(lockFolderOfHome);
             // perms::all gives mode 0777, so others may write to the folder and it must be
             // refused.
             std::filesystem::permissions(lockFolderOfHome, std::filesystem::perms::all);
         },
         kExitLockUnusable, "is not a folder of this user's alone"},
        {"ADirectoryAtTheLock", true, true,
         [&] { std::filesystem::create_directory(inRuntime); }, kExitLockUnusable,
         "Remove that file"},
        {"ANamedPipeAtTheLock", true, true,
         [&] { ASSERT_EQ(::mkfifo(inRuntime.c_str(), 0600), 0); }, kExitLockUnusable,
         "it is not a file of yours"},
        {"HeldByAProcessThatIsNotAnUpdater", true, true,
         [&] {
             // A child runs the flock command on the lock file for 30 seconds; if exec fails, it
             // exits with 127.
             flockPid = ::fork();
             if (flockPid == 0) {
                 ::execlp("flock", "flock", inRuntime.c_str(), "sleep", "30", nullptr);
                 ::_exit(127);
             }
             // Until the system lists the holder.
             for (int i = 0; i < 500 && SystemLock::Take(inRuntime).status() !=
                                            SystemLock::Status::Held;
                  ++i)
                 ::usleep(10000);
         },
         kExitBusy, "(flock, process "},
    };
    // Without a path of its own, each run finds its lock from the environment variables set below.
    lockFile.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case left at both places, so each case starts without a
        // lock file or lock folder.
        std::filesystem::remove_all(home.path() / ".local");
        std::filesystem::remove_all(inRuntime);
        // Each ScopedVariable sets the variable, or unsets it when given nullptr, for the body of
        // this iteration.
        const test::ScopedVariable runtimeVariable(
            "XDG_RUNTIME_DIR", c.useRuntime ? runtime.path().c_str() : nullptr);
        const test::ScopedVariable homeVariable("HOME", c.haveHome ? home.path().c_str() : nullptr);
        const test::ScopedVariable state("XDG_STATE_HOME", nullptr);
        c.setUp();
        auto requests = std::make_shared<int>(0);
        configure = [requests](sim::SimDevice& device) {
            device.SetReplyHook(
                [requests](uint8_t, uint32_t, std::vector<sim::Emission>&) { ++*requests; });
        };
        const Outcome outcome = RunCli({"--simulate", "Velk VX1", "--yes"});
        EXPECT_EQ(outcome.status, c.status) << outcome.out;
        EXPECT_THAT(outcome.out, HasSubstr(c.said));
        // The device receives requests only when the run gets past the lock, which happens only
        // with status 0.
        EXPECT_EQ(*requests > 0, c.status == 0);
        // Ends the flock child so the next case finds the lock free.
        if (flockPid > 0) {
            ::kill(flockPid, SIGKILL);
            ::waitpid(flockPid, nullptr, 0);
            flockPid = 0;
        }
    }
    // Removes the file that the first case created at the /tmp path.
    std::filesystem::remove("/tmp/velk-update-" + std::to_string(::getuid()) + ".lock");
}

// A settings file that gives no model ends a simulated run as it ends a
// run on the MIDI system: no device found, with the same cause.
TEST_F(CliTest, ASimulatedRunReportsABadSettingsFileAsARealOneDoes)
{
    // An empty VirtualMidi, so the run without --simulate finds no endpoints and has only the
    // settings file to go on.
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    struct Case {
        const char* name;
        std::function<void(const test::ResourceFolder&)> make;
    };
    const Case cases[] = {
        {"SymbolicLinkLoop",
         [](const test::ResourceFolder& folder) {
             // velk.ini becomes a symbolic link to itself, so opening it can never reach a file.
             std::filesystem::create_symlink("velk.ini", folder.path() / "velk.ini");
         }},
        {"NoModels", [](const test::ResourceFolder& folder) { folder.Write("velk.ini", "[midi]\n"); }},
        {"Directory",
         [](const test::ResourceFolder& folder) {
             std::filesystem::create_directory(folder.path() / "velk.ini");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ResourceFolder folder("velk-cli-bad-ini");
        c.make(folder);
        const std::vector<std::string> args = {"--resources", folder.path().string(), "--yes"};
        std::vector<std::string> simulated = args;
        simulated.insert(simulated.end(), {"--simulate", "Velk VX1"});
        // The same arguments run once on the MIDI system and once with --simulate; both must end
        // with kNoDevice.
        const Outcome real = RunCli(args);
        const Outcome simulatedRun = RunCli(simulated);
        EXPECT_EQ(real.status, UpdateResult::kNoDevice);
        EXPECT_EQ(simulatedRun.status, real.status);
        // Everything before "Please check", which covers the headline and its cause; both runs
        // must match there.
        const auto headlineAndCause = [](const std::string& out) {
            return out.substr(0, out.find("Please check"));
        };
        EXPECT_THAT(real.out, HasSubstr("No Velk Device Found\n"));
        EXPECT_EQ(headlineAndCause(simulatedRun.out), headlineAndCause(real.out));
    }
}

// When nothing is found because of the surroundings, the line after the
// headline says which, in plain output and in JSON.
TEST_F(CliTest, TheCauseFollowsTheHeadline)
{
    VirtualMidi midi(VirtualMidi::Delivery::Inline, &clock);
    services = &midi;
    // An empty resources folder, so velk.ini is missing.
    test::ResourceFolder empty("velk-cli-no-ini");
    const std::string ini = (empty.path() / "velk.ini").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string noMidi;
        std::string cause;
    };
    const Case cases[] = {
        {"NoSettingsFile", {"--resources", empty.path().string()}, "",
         "No settings file: " + ini + " does not exist, so no device can be recognised."},
        {"NoMidiSystem", {}, "no JACK server is running",
         "No MIDI system: no JACK server is running."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays set after the loop; the --list run below relies on the last value.
        noMidiReason = c.noMidi;
        std::vector<std::string> args = c.args;
        args.push_back("--yes");

        Outcome outcome = RunCli(args);
        EXPECT_EQ(outcome.status, UpdateResult::kNoDevice);
        EXPECT_THAT(outcome.out, HasSubstr("No Velk Device Found\n" + c.cause + "\n"));

        args.push_back("--json");
        outcome = RunCli(args);
        EXPECT_EQ(outcome.status, UpdateResult::kNoDevice);
        // In JSON, the cause has a field of its own, and the details still say to run the command
        // again.
        const nlohmann::json last = JsonEvents(outcome.out).back();
        EXPECT_EQ(last["cause"], c.cause);
        EXPECT_THAT(last["details"].get<std::string>(), HasSubstr("Run velk-update-cli again."));
    }

    noMidiReason = "no JACK server is running";
    // --list with no MIDI system fails with status 1, and shows the headline and the cause.
    const Outcome list = RunCli({"--list"});
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.out, "No MIDI system\nNo MIDI system: no JACK server is running.\n");
}

// The terminal's texts never send the user to a window or its buttons.
TEST(TerminalWording, NeverSpeaksOfTheWindow)
{
    for (const Stage stage : {Stage::Search, Stage::Connect, Stage::Update}) {
        // Covers every result from 0 up to kStopped at each stage, so any code in that range that
        // lacks terminal wording shows up here.
        for (int32_t result = 0; result <= UpdateResult::kStopped; ++result) {
            Facts facts;
            facts.stage = stage;
            facts.result = result;
            facts.device = "Velk VX1";
            facts.message = "Write/ Verify Failed";
            // The headline may be absent; it is then taken as empty, and only the details are
            // checked.
            const velk::Outcome outcome = DescribeOutcome(facts, Wording::Terminal);
            const std::string text = outcome.headline.value_or("") + "\n" + outcome.details;
            SCOPED_TRACE(text);
            for (const char* windowish : {"window", "update app", "Connect to continue"})
                EXPECT_THAT(text, Not(HasSubstr(windowish)));
        }
    }
}

TEST(SequencerRefusal, NamesTheAudioGroupWhenPermissionIsDenied)
{
    test::ResourceFolder folder("velk-seq");
    const std::filesystem::path seq = folder.path() / "seq";
    // An empty file stands at the sequencer's path, so the path exists.
    WriteFile(seq, {});
    // Each function returns the errno that opening the path would give; EACCES means permission
    // denied, and 0 means it opens.
    const auto denied = [](const std::filesystem::path&) { return EACCES; };
    const auto allowed = [](const std::filesystem::path&) { return 0; };
    EXPECT_THAT(AlsaSequencerRefusal(seq, denied),
                HasSubstr("the ALSA sequencer " + seq.string() +
                          " cannot be opened (Permission denied): to be allowed, add your user "
                          "to the audio group"));
    EXPECT_EQ(AlsaSequencerRefusal(seq, allowed), "");
    // A path that does not exist gets no hint, even when the function returns EACCES.
    EXPECT_EQ(AlsaSequencerRefusal(folder.path() / "none", denied), "");
}

// The diagnostic log stays off the terminal unless -v asks for it; each
// run's log is kept (the last ten) and named when the run fails; -q shows
// only the last line.
TEST_F(CliTest, TheLogIsKeptAndShownOnlyWhenAskedFor)
{
    const std::filesystem::path state = lockFolder.path() / "state";
    Outcome outcome = RunCli({"--simulate", "Velk VX1", "--yes"});
    ASSERT_EQ(outcome.status, 0);
    // A plain run that succeeds writes nothing to standard error, and does not name its log.
    EXPECT_EQ(outcome.err, "");
    EXPECT_THAT(outcome.out, Not(HasSubstr("The log of this run")));

    outcome = RunCli({"--simulate", "Velk VX1", "--yes", "-v"});
    EXPECT_THAT(outcome.err, HasSubstr("SHA-256"));

    outcome = RunCli({"--simulate", "Velk VX1", "--yes", "-q"});
    // With -q, a successful run shows only the final message.
    EXPECT_EQ(outcome.out, "Firmware update completed successfully.\n\nPlease REBOOT your Velk "
                           "device\n(Power Off then Power On)\n");

    productId = 0x0001;
    // A failed quiet run starts with its headline and names the file that keeps its log.
    outcome = RunCli({"--simulate", "Velk VX1", "--yes", "-q"});
    EXPECT_EQ(outcome.status, UpdateResult::kPidMismatch);
    const std::string marker = "The log of this run: ";
    const auto at = outcome.out.find(marker);
    ASSERT_NE(at, std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')), "PIDs do not match. Found 0001");
    // The path runs from after the marker to the end of its line.
    const std::string path = outcome.out.substr(at + marker.size(),
                                                outcome.out.find('\n', at) - at - marker.size());
    std::ifstream in(path);
    const std::string logged((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(logged, HasSubstr("SHA-256"));

    VirtualMidi none(VirtualMidi::Delivery::Inline, &clock);
    services = &none;
    // Twelve more runs that fail on top of the four before them; only ten logs remain in the state
    // folder.
    for (int i = 0; i < 12; ++i)
        RunCli({"--yes"});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state),
                            std::filesystem::directory_iterator()),
              10);
}

// The bar is drawn again only when what it shows changes.
TEST_F(CliTest, TheBarNeverDrawsTheSameFrameTwice)
{
    const Outcome outcome = RunCli({"--simulate", "Velk QR7"}, "y\n", true);
    ASSERT_EQ(outcome.status, 0);
    const std::string clear = "\r\x1b[2K";
    std::vector<std::string> frames;
    // Each frame is the text between one clear sequence and the next. For the last clear, next is
    // npos, so substr takes everything to the end of the output.
    for (size_t at = outcome.out.find(clear); at != std::string::npos;) {
        const size_t next = outcome.out.find(clear, at + clear.size());
        frames.push_back(outcome.out.substr(at + clear.size(), next - at - clear.size()));
        at = next;
    }
    ASSERT_GT(frames.size(), 10u);
    // Empty frames are skipped; any two frames in a row that have content must differ.
    for (size_t i = 1; i < frames.size(); ++i)
        if (!frames[i].empty()) {
            EXPECT_NE(frames[i], frames[i - 1]) << "frame " << i;
        }
}

// --verify reads every block back a second time before the reset.
TEST_F(CliTest, VerifyReadsEveryBlockBackAgain)
{
    // The counters sit in shared_ptrs copied into the hook, so they stay valid for as long as the
    // device keeps it.
    auto readBacks = std::make_shared<uint32_t>(0);
    auto writes = std::make_shared<uint32_t>(0);
    configure = [readBacks, writes](sim::SimDevice& device) {
        device.SetReplyHook([readBacks, writes](uint8_t command, uint32_t,
                                                std::vector<sim::Emission>&) {
            if (command == static_cast<uint8_t>(BootloaderCommand::ReadBack))
                ++*readBacks;
            if (command == static_cast<uint8_t>(BootloaderCommand::Write))
                ++*writes;
        });
    };
    const Outcome outcome = RunCli({"--simulate", "Velk VX1", "--yes", "--verify"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_THAT(outcome.out, HasSubstr("Verifying firmware..."));
    EXPECT_GT(*writes, 0u);
    // One read-back follows each write, and --verify adds a second pass over every block, which
    // gives exactly twice as many read-backs as writes.
    EXPECT_EQ(*readBacks, 2 * *writes);
}

}  // namespace
}  // namespace velk::cli
