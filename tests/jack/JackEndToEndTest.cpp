// End to end over the real MIDI systems, JACK and the ALSA sequencer:
// velk-sim runs as its own process and the engine talks to it through the
// RtMidi backend, in real time. The JACK cases skip when no JACK server runs
// (start one with `jackd -r -d dummy -p 256`); the ALSA cases skip without
// /dev/snd/seq (scripts/alsa-vm runs them in a guest that has one).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <regex>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Updater.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "platform/rtmidi/RtMidiServices.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// A velk-sim process, stopped with SIGTERM when the object goes. Its log
// goes to `log` when given, else to the test's standard error.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args, const fs::path& log = {})
    {
        const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "velk-sim";
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (!log.empty()) {
                const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(fd, STDERR_FILENO);
            }
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            std::string path = program.string();
            argv.push_back(path.data());
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        ready_ = pid_ > 0 && ReadsReady(out[0]);
        close(out[0]);
    }
    ~SimProcess()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        // A process that ignores SIGTERM for that long is killed.
        const auto deadline = std::chrono::steady_clock::now() + kStopPatience;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool ready() const { return ready_; }
    // Pulls the plug: the process dies at once, its ports with it.
    void Kill()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Asks the device to write its flash file now.
    void AskForFlash() const { kill(pid_, SIGUSR1); }

private:
    // Far beyond what starting or stopping takes on a loaded machine: only a
    // process that hangs reaches them.
    static constexpr std::chrono::seconds kStartPatience{30};
    static constexpr std::chrono::seconds kStopPatience{10};

    // True once the first line the process writes says "ready"; false when
    // it says something else, closes its output or says nothing within
    // kStartPatience.
    static bool ReadsReady(int fd)
    {
        const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd readable{fd, POLLIN, 0};
            const int polled = poll(&readable, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled <= 0)
                return false;
            char c = 0;
            if (read(fd, &c, 1) != 1)
                return false;
            if (c == '\n')
                return line.find("ready") != std::string::npos;
            line += c;
        }
    }

    pid_t pid_ = -1;
    bool ready_ = false;
};

Bytes ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const fs::path& path)
{
    const Bytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The time stamp of the first log line in `log` that holds `text`
// ("2026-12-13 13:33:25.339 program[pid:tid] text"); nothing without one.
std::optional<std::chrono::system_clock::time_point> LogTime(const std::string& log,
                                                             const std::string& text)
{
    const size_t at = log.find(text);
    if (at == std::string::npos)
        return std::nullopt;
    const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    std::tm local{};
    int millis = 0;
    if (std::sscanf(log.c_str() + start, "%d-%d-%d %d:%d:%d.%d", &local.tm_year, &local.tm_mon,
                    &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &millis) != 7)
        return std::nullopt;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
           std::chrono::milliseconds(millis);
}

// velk-update-cli with `args`, its standard output and error into `output`,
// its lock and kept logs in `folder`.
pid_t StartCli(const fs::path& folder, const fs::path& output, std::vector<std::string> args)
{
    std::string program =
        (fs::read_symlink("/proc/self/exe").parent_path() / "velk-update-cli").string();
    std::vector<char*> argv{program.data()};
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t cli = fork();
    if (cli == 0) {
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        setenv("XDG_STATE_HOME", folder.c_str(), 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return cli;
}

// The exit status of a velk-update-cli started with StartCli, and when it
// ended; killed (and the test failed) when it runs beyond `patience`.
std::pair<int, std::chrono::system_clock::time_point> WaitForCli(pid_t cli,
                                                                 std::chrono::seconds patience)
{
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (waitpid(cli, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(cli, SIGKILL);
            waitpid(cli, &status, 0);
            ADD_FAILURE() << "velk-update-cli did not finish";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {status, std::chrono::system_clock::now()};
}

// What a command prints on its standard output; empty when it cannot run.
std::string Output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, got);
        pclose(pipe);
    }
    return text;
}

class EndToEndTest : public ::testing::TestWithParam<RtMidiServices::Api> {
protected:
    void SetUp() override
    {
        std::string why;
        if (!RtMidiServices::ChooseApi(api(), &why)) {
            if (api() == RtMidiServices::Api::Jack)
                GTEST_SKIP() << "JACK end-to-end tests need a JACK server (" << why
                             << "): start one with `jackd -r -d dummy -p 256`";
            GTEST_SKIP() << "ALSA end-to-end tests need the ALSA sequencer (" << why
                         << "): run them in a guest with `scripts/alsa-vm " << Program()
                         << " --gtest_filter='Alsa/*'`";
        }
        services = std::make_unique<RtMidiServices>(api());
        // Model names of this run only, so other devices on the server do not count.
        const std::string suffix = std::to_string(getpid());
        vx = "Velk Test VX " + suffix;
        qr = "Velk Test QR " + suffix;
        folder.Write("velk.ini", "[midi]\n" + vx + "=vx\n" + qr + "=qr\n" +
                                     "[vx]\nbinfile=vx.bin\nversion=2.0.0\npid=0A11\n"
                                     "[qr]\ntitle=Velk:QR7 Firmware Update\nbinfile=qr.bin\n"
                                     "version=2.0.0\n");
        StartUpdater();
    }
    // A new updater, its reports going to `recorder`, for one update.
    void StartUpdater()
    {
        updater.reset();
        recorder->Clear();
        updater = std::make_unique<Updater>(*services, folder.path(),
                                            std::make_shared<FakeDriverRegistry>());
        updater->setDelegate(recorder);
        updater->start();
    }
    void TearDown() override
    {
        updater.reset();
        services.reset();
    }

    std::unique_ptr<SimProcess> StartSim(const std::string& model, const std::string& dialect,
                                         std::vector<std::string> more = {},
                                         const fs::path& log = {})
    {
        std::vector<std::string> args = {"--model", model, "--dialect", dialect,
                                         "--flash-file", FlashFile(model)};
        args.insert(args.end(), more.begin(), more.end());
        return StartSimWith(args, log);
    }
    // velk-sim with `args` on this test's API, with product id 0A11 and
    // firmware 1.2.3.
    std::unique_ptr<SimProcess> StartSimWith(std::vector<std::string> args,
                                             const fs::path& log = {})
    {
        args.insert(args.begin(), {"--midi-api", RtMidiServices::ApiName(api()), "--pid", "0A11",
                                   "--firmware", "1.2.3"});
        auto sim = std::make_unique<SimProcess>(args, log);
        EXPECT_TRUE(sim->ready()) << "velk-sim did not start";
        return sim;
    }
    std::string FlashFile(const std::string& model) const
    {
        return (folder.path() / (model + ".flash")).string();
    }
    // The device's flash, as it writes it when asked (the file it writes at
    // the reset is not waited for: JACK may drop a message when a client
    // misses its period, and the reset is not acknowledged).
    Bytes Flash(const SimProcess& sim, const std::string& model, size_t size) const
    {
        return FlashOf(sim, FlashFile(model), size);
    }
    Bytes FlashOf(const SimProcess& sim, const fs::path& file, size_t size) const
    {
        fs::remove(file);
        sim.AskForFlash();
        for (int i = 0; i < 100; ++i) {
            std::error_code error;
            if (fs::file_size(file, error) == size)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ReadFile(file);
    }

    // A whole update of a standard velk-sim of `model` (listed as "vx") to
    // `image`, with the device's flash compared.
    void UpdatesTheStandardDevice(const std::string& model, const Bytes& image,
                                  std::vector<std::string> simArgs = {})
    {
        folder.Write("vx.bin", image);
        const auto sim = StartSim(model, "standard", std::move(simArgs));
        ASSERT_TRUE(updater->findVelk());
        ASSERT_TRUE(updater->startMidiIO());
        ASSERT_TRUE(updater->connect());
        EXPECT_EQ(recorder->Reports().back(), "connected: 0 1.2.3 2.0.0");

        ASSERT_TRUE(updater->upgrade());

        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
        EXPECT_TRUE(Flash(*sim, model, 0x1E000) == test::ExpectedStandardFlash(image));
    }

    // A whole update of a QR7 velk-sim of `model` (listed as "qr") to
    // `image`, with the device's flash compared.
    void UpdatesTheQR7Device(const std::string& model, const Bytes& image,
                             std::vector<std::string> simArgs = {})
    {
        folder.Write("qr.bin", image);
        const auto sim = StartSim(model, "qr7", std::move(simArgs));
        ASSERT_TRUE(updater->findVelk());
        ASSERT_TRUE(updater->startMidiIO());
        ASSERT_TRUE(updater->connect());

        ASSERT_TRUE(updater->upgrade());

        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
        Bytes expected(0x70040, 0xFF);
        std::copy(image.begin(), image.end(), expected.begin());
        EXPECT_TRUE(Flash(*sim, model, 0x70040) == expected);
    }

    RtMidiServices::Api api() const { return GetParam(); }
    static std::string Program() { return fs::read_symlink("/proc/self/exe").string(); }

    test::ResourceFolder folder{"velk-e2e"};
    std::unique_ptr<RtMidiServices> services;
    std::shared_ptr<test::UpdateRecorder> recorder = std::make_shared<test::UpdateRecorder>();
    std::unique_ptr<Updater> updater;
    std::string vx, qr;
};

TEST_P(EndToEndTest, DiscoveryFindsExactlyTheSimulatedModels)
{
    EXPECT_FALSE(updater->findVelk());
    EXPECT_EQ(recorder->Reports().back(), "search: 1 (none)");

    const auto first = StartSim(vx, "standard");
    EXPECT_TRUE(updater->findVelk());
    EXPECT_EQ(recorder->Reports().back(), "search: 0 " + vx);

    const auto second = StartSim(qr, "qr7");
    EXPECT_FALSE(updater->findVelk());
    EXPECT_EQ(recorder->Reports().back(), "search: 2 (none)");
}

TEST_P(EndToEndTest, StandardDeviceIsUpdated)
{
    // 470 blocks: few checksum steps, most of the flash written.
    UpdatesTheStandardDevice(vx, test::PatternImage(470 * 256 - 100));
}

TEST_P(EndToEndTest, QR7DeviceIsUpdated)
{
    UpdatesTheQR7Device(qr, test::PatternImage(1000, 3));
}

// A noisy wire: other senders' SysEx behind every reply or every 100 ms,
// copies and stale replies, channel and realtime chatter. Only the device's
// replies answer; every update of either dialect ends with the exact flash.
TEST_P(EndToEndTest, NoiseOnTheWireLeavesEveryUpdateExact)
{
    struct Case {
        const char* name;
        std::vector<std::string> noise;
    };
    const Case cases[] = {
        {"IdentityRequestBehindEveryReply", {"--noise-foreign", "F07E7F0601F7"}},
        {"AnotherMakersDumpBehindEveryReply",
         {"--noise-foreign", "F0430010203040506070F7", "--noise-foreign-delay", "0"}},
        {"ForeignEvery100Ms", {"--noise-every", "100"}},
        {"CopiesStaleRepliesAndChatter",
         {"--noise-duplicate", "3", "--noise-stale", "4", "--noise-chatter"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("standard");
            UpdatesTheStandardDevice(vx, test::PatternImage(470 * 256 - 100, 7), c.noise);
        }
        {
            SCOPED_TRACE("QR7");
            UpdatesTheQR7Device(qr, test::PatternImage(1500, 9), c.noise);
        }
    }
}

// With verification after writing, every block goes to the device and is
// read back a second time once all are written.
TEST_P(EndToEndTest, QR7DeviceIsUpdatedAndVerified)
{
    test::LogCapture log;
    const Bytes image = test::PatternImage(1000, 5);
    folder.Write("qr.bin", image);
    const auto sim = StartSim(qr, "qr7");
    ASSERT_TRUE(updater->findVelk());
    ASSERT_TRUE(updater->startMidiIO());
    ASSERT_TRUE(updater->connect());
    updater->setVerifyAfterWriting(true);

    ASSERT_TRUE(updater->upgrade());

    EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Verified 16 blocks") != std::string::npos;
    }));
    Bytes expected(0x70040, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    EXPECT_TRUE(Flash(*sim, qr, 0x70040) == expected);
}

TEST_P(EndToEndTest, DeviceThatGoesSilentMidUploadFailsTheWrite)
{
    folder.Write("vx.bin", test::PatternImage(2000));
    const auto sim = StartSim(vx, "standard", {"--silent-after", "Write=3"});
    ASSERT_TRUE(updater->findVelk());
    ASSERT_TRUE(updater->startMidiIO());
    ASSERT_TRUE(updater->connect());

    EXPECT_FALSE(updater->upgrade());

    EXPECT_EQ(recorder->Reports().back(), "finished: 3 Write/ Verify Failed");
}

// A device unplugged mid-upload (velk-sim killed): the write fails at once,
// not after the attempts of a device that is merely silent.
TEST_P(EndToEndTest, DeviceKilledMidUploadFailsTheWriteWithinTwoSeconds)
{
    folder.Write("vx.bin", test::PatternImage(400 * 256));
    auto sim = StartSim(vx, "standard");
    ASSERT_TRUE(updater->findVelk());
    ASSERT_TRUE(updater->startMidiIO());
    ASSERT_TRUE(updater->connect());

    std::chrono::steady_clock::time_point killedAt;
    std::thread unplug([&] {
        while (recorder->Progress().empty() || recorder->Progress().back() < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        killedAt = std::chrono::steady_clock::now();
        sim->Kill();
    });
    EXPECT_FALSE(updater->upgrade());
    const auto endedAt = std::chrono::steady_clock::now();
    unplug.join();

    EXPECT_EQ(recorder->Reports().back(), "finished: 3 Write/ Verify Failed");
    EXPECT_LT(endedAt - killedAt, std::chrono::seconds(2));
}

// A device whose ports close cleanly mid-upload (velk-sim withdraws it and
// goes on, as the bridge of an unplugged USB device closes its ports): the
// update ends as when the process dies, well within two seconds.
TEST_P(EndToEndTest, DeviceWithdrawnMidUploadFailsTheWriteWithinTwoSeconds)
{
    struct Case {
        std::string model, dialect, binfile;
        test::Bytes image;
        std::string withdrawAfter;
    };
    const Case cases[] = {
        {vx, "standard", "vx.bin", test::PatternImage(400 * 256), "Write=20"},
        {vx, "standard", "vx.bin", test::PatternImage(400 * 256), "ReadBack=30"},
        {qr, "qr7", "qr.bin", test::PatternImage(1000, 3), "SetAddress=5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialect + " device withdrawn after " + c.withdrawAfter);
        test::LogCapture log;
        StartUpdater();
        folder.Write(c.binfile, c.image);
        const fs::path simLog = folder.path() / "sim.log";
        const auto sim = StartSim(c.model, c.dialect, {"--withdraw-after", c.withdrawAfter}, simLog);
        ASSERT_TRUE(updater->findVelk());
        ASSERT_TRUE(updater->startMidiIO());
        ASSERT_TRUE(updater->connect());

        EXPECT_FALSE(updater->upgrade());
        const auto endedAt = std::chrono::system_clock::now();

        EXPECT_EQ(recorder->Reports().back(), "finished: 3 Write/ Verify Failed");
        const std::string simText = ReadText(simLog);
        const auto withdrawnAt = LogTime(simText, "closing its ports");
        ASSERT_TRUE(withdrawnAt) << simText;
        EXPECT_LT(endedAt - *withdrawnAt, std::chrono::seconds(2));
        std::printf("[ measured ] %s: ended %lld ms after the withdrawal\n", c.withdrawAfter.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               endedAt - *withdrawnAt)
                                               .count()));
        const std::vector<std::string> lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("The device " + c.model + " was disconnected") != std::string::npos;
        }));
    }
}

// The same seen from velk-update-cli: it ends, naming the disconnection,
// within two seconds of the device's withdrawal, not after the attempts a
// silent device gets.
TEST_P(EndToEndTest, CliEndsWithinTwoSecondsOfItsDeviceWithdrawn)
{
    folder.Write("vx.bin", test::PatternImage(400 * 256));
    const fs::path simLog = folder.path() / "sim.log";
    const auto sim = StartSim(vx, "standard", {"--withdraw-after", "Write=20"}, simLog);
    const fs::path output = folder.path() / "cli.out";
    const pid_t cli = StartCli(folder.path(), output,
                               {"--resources", folder.path().string(), "--midi-api",
                                RtMidiServices::ApiName(api()), "--yes", "-v"});
    ASSERT_GE(cli, 0);

    const auto [status, endedAt] = WaitForCli(cli, std::chrono::seconds(120));

    const std::string text = ReadText(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << text;
    EXPECT_NE(text.find("Write/ Verify Failed"), std::string::npos) << text;
    const std::string simText = ReadText(simLog);
    const auto withdrawnAt = LogTime(simText, "closing its ports");
    const auto noticedAt = LogTime(text, "The device " + vx + " was disconnected");
    ASSERT_TRUE(withdrawnAt) << simText;
    ASSERT_TRUE(noticedAt) << text;
    EXPECT_LT(*noticedAt - *withdrawnAt, std::chrono::seconds(2));
    EXPECT_LT(endedAt - *withdrawnAt, std::chrono::seconds(2));
    std::printf("[ measured ] noticed %lld ms, ended %lld ms after the withdrawal\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           *noticedAt - *withdrawnAt)
                                           .count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           endedAt - *withdrawnAt)
                                           .count()));
}

// Two sessions (each its own runtime folder, so each its own user lock)
// update one device: the second is refused before it sends anything, naming
// the first, and the first ends with an exact flash.
TEST_P(EndToEndTest, SecondSessionIsRefusedTheDeviceTheFirstIsUpdating)
{
    const Bytes image = test::PatternImage(470 * 256 - 100);
    folder.Write("vx.bin", image);
    const fs::path simLog = folder.path() / "sim.log";
    const std::string file = FlashFile("sessions");
    auto sim = StartSimWith({"--model", vx, "--dialect", "standard", "--flash-file", file,
                             "--reply-delay", "4"},
                            simLog);
    const std::vector<std::string> args = {"--resources", folder.path().string(), "--midi-api",
                                           RtMidiServices::ApiName(api()), "--yes"};
    const test::ResourceFolder first("velk-e2e-session-1");
    const test::ResourceFolder second("velk-e2e-session-2");
    const pid_t updating = StartCli(first.path(), first.path() / "cli.out", args);
    ASSERT_GE(updating, 0);
    // Once it writes, the second session starts.
    for (int i = 0; i < 3000 && ReadText(simLog).find("received Write") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t refused = StartCli(second.path(), second.path() / "cli.out", args);
    ASSERT_GE(refused, 0);

    const int refusedStatus = WaitForCli(refused, std::chrono::seconds(60)).first;
    const std::string refusedText = ReadText(second.path() / "cli.out");
    EXPECT_TRUE(WIFEXITED(refusedStatus) && WEXITSTATUS(refusedStatus) == 21) << refusedText;
    EXPECT_NE(refusedText.find("process " + std::to_string(updating) + " of user"),
              std::string::npos)
        << refusedText;
    EXPECT_NE(refusedText.find("Nothing was sent to the device."), std::string::npos)
        << refusedText;

    const int updatedStatus = WaitForCli(updating, std::chrono::seconds(120)).first;
    const std::string updatedText = ReadText(first.path() / "cli.out");
    EXPECT_TRUE(WIFEXITED(updatedStatus) && WEXITSTATUS(updatedStatus) == 0) << updatedText;
    EXPECT_TRUE(FlashOf(*sim, file, 0x1E000) == test::ExpectedStandardFlash(image));
    sim.reset();
    // One updater entered the bootloader, once.
    const std::string simText = ReadText(simLog);
    const size_t entered = simText.find("received EnterBootloader");
    ASSERT_NE(entered, std::string::npos) << simText;
    EXPECT_EQ(simText.find("received EnterBootloader", entered + 1), std::string::npos)
        << simText;
}

// velk-update-cli with two devices of one model: --list gives each a handle
// of its own; without --device it exits 2 having sent neither anything; the
// second's handle updates that one alone.
TEST_P(EndToEndTest, CliTellsTwinsApartByTheirHandles)
{
    folder.Write("vx.bin", test::PatternImage(470 * 256 - 100));
    const fs::path simLog = folder.path() / "sim.log";
    const std::string file = FlashFile("twins");
    auto sim = StartSimWith(
        {"--model", vx, "--count", "2", "--dialect", "standard", "--flash-file", file}, simLog);
    const std::vector<std::string> common = {"--resources", folder.path().string(), "--midi-api",
                                             RtMidiServices::ApiName(api())};
    auto runCli = [&](std::vector<std::string> more, const char* name) {
        more.insert(more.begin(), common.begin(), common.end());
        const fs::path output = folder.path() / name;
        const pid_t cli = StartCli(folder.path(), output, more);
        EXPECT_GE(cli, 0);
        const int status = cli < 0 ? -1 : WaitForCli(cli, std::chrono::seconds(120)).first;
        return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(output)};
    };

    const auto [listed, list] = runCli({"--list", "--json"}, "list.out");
    ASSERT_EQ(listed, 0) << list;
    std::vector<std::string> handles;
    for (size_t at = list.find("\"handle\":\""); at != std::string::npos;
         at = list.find("\"handle\":\"", at + 1)) {
        const size_t start = at + 10;
        handles.push_back(list.substr(start, list.find('"', start) - start));
    }
    ASSERT_EQ(handles.size(), 2u) << list;
    EXPECT_NE(handles[0], handles[1]);

    const auto [several, severalText] = runCli({"--yes"}, "several.out");
    EXPECT_EQ(several, 2) << severalText;
    EXPECT_NE(severalText.find(handles[0]), std::string::npos) << severalText;
    EXPECT_NE(severalText.find(handles[1]), std::string::npos) << severalText;

    const auto [chosen, chosenText] = runCli({"--device", handles[1], "--yes"}, "chosen.out");
    EXPECT_EQ(chosen, 0) << chosenText;
    EXPECT_TRUE(FlashOf(*sim, file, 0x1E000) == Bytes(0x1E000, 0xFF));
    sim.reset();
    const std::string simText = ReadText(simLog);
    EXPECT_NE(simText.find(vx + " #2: received Write"), std::string::npos) << simText;
    EXPECT_NE(simText.find(vx + " #1: 0 messages received, 0 resets"), std::string::npos)
        << simText;
}

// The endpoints of a model as the backend lists them, in its order.
struct ModelEndpoints {
    std::vector<MidiObject> destinations, sources;
    std::map<MidiObject, std::string> ports;  // each one's port name ("" when unreadable)
};
ModelEndpoints EndpointsOf(MidiServices& services, const std::string& model)
{
    ModelEndpoints found;
    for (const MidiEndpoint& endpoint : services.Endpoints()) {
        if (endpoint.model != model)
            continue;
        (endpoint.kind == MidiEndpoint::Kind::Destination ? found.destinations : found.sources)
            .push_back(endpoint.handle);
        found.ports[endpoint.handle] = endpoint.port.value_or("");
    }
    return found;
}

// Whole SysEx messages that reach an input port.
struct Replies {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;

    static void Callback(MidiPacketList packets, void* readContext)
    {
        auto* replies = static_cast<Replies*>(readContext);
        for (const MidiPacket& packet : packets) {
            if (packet.bytes.empty() || packet.bytes.back() != 0xF7)
                continue;
            {
                std::lock_guard lock(replies->mutex);
                ++replies->count;
            }
            replies->arrived.notify_all();
        }
    }
    // Far beyond a round trip: only a lost reply waits that long.
    bool WaitFor(int total)
    {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return count >= total; });
    }
};

// Two devices of one model from one velk-sim: two destinations and two
// sources of that model, each port with a name of its own, and the k-th
// destination answers on the k-th source.
TEST_P(EndToEndTest, TwinsAreTwoDevicesOfOneModelPairedInListOrder)
{
    const fs::path simLog = folder.path() / "sim.log";
    auto sim = StartSim(vx, "standard", {"--count", "2"}, simLog);
    Replies replies;
    MidiObject client = 0;
    ASSERT_EQ(services->ClientCreate("Velk Twins Test", &client), 0);

    const ModelEndpoints twins = EndpointsOf(*services, vx);

    ASSERT_EQ(twins.destinations.size(), 2u);
    ASSERT_EQ(twins.sources.size(), 2u);
    std::set<std::string> names;
    for (const auto& endpoints : {twins.destinations, twins.sources})
        for (const MidiObject endpoint : endpoints)
            names.insert(twins.ports.at(endpoint));
    EXPECT_EQ(names.size(), 4u);
    EXPECT_FALSE(names.contains(""));

    uint8_t query[kBootMessageCapacity];
    const size_t length =
        BuildBootMessage(BootloaderCommand::Version, 0, nullptr, 0, query, sizeof query);
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE("twin " + std::to_string(k + 1) + ": " +
                     twins.ports.at(twins.destinations[k]) + " and " +
                     twins.ports.at(twins.sources[k]));
        MidiObject connection = 0;
        ASSERT_EQ(services->Connect({client, twins.destinations[k], "out", twins.sources[k], "in",
                                     &Replies::Callback, &replies},
                                    &connection),
                  0);
        const MidiPacket packet{0, {query, length}};
        ASSERT_EQ(services->Send(connection, {&packet, 1}), 0);
        EXPECT_TRUE(replies.WaitFor(static_cast<int>(k) + 1));
        services->Disconnect(connection);
    }
    services->ClientDispose(client);
    // One query reached each device (its log line may follow its reply).
    sim.reset();
    const std::string simText = ReadText(simLog);
    for (const std::string& twin : {vx + " #1", vx + " #2"}) {
        const std::string line = twin + ": received Version";
        const size_t first = simText.find(line);
        EXPECT_NE(first, std::string::npos) << simText;
        EXPECT_EQ(simText.find(line, first + 1), std::string::npos) << simText;
    }
}

// Two devices of one model in two processes: when the first goes, the
// second keeps its model name (on JACK its clients are the renamed
// "<model>-02" and "<model>-03").
TEST_P(EndToEndTest, SecondOfTwoDevicesKeepsItsModelWhenTheFirstGoes)
{
    auto first = StartSim(vx, "standard");
    const auto second = StartSim(vx, "standard");
    MidiObject client = 0;
    ASSERT_EQ(services->ClientCreate("Velk Twins Test", &client), 0);
    const ModelEndpoints both = EndpointsOf(*services, vx);
    ASSERT_EQ(both.destinations.size(), 2u);
    ASSERT_EQ(both.sources.size(), 2u);

    first.reset();

    const ModelEndpoints left = EndpointsOf(*services, vx);
    ASSERT_EQ(left.destinations.size(), 1u);
    ASSERT_EQ(left.sources.size(), 1u);
    EXPECT_EQ(left.destinations[0], both.destinations[1]);
    EXPECT_EQ(left.sources[0], both.sources[1]);
    services->ClientDispose(client);
}

// A port that goes away and comes back under its name (a device unplugged
// and plugged in again) is another endpoint: the old handles are neither
// listed nor accepted, so an update of the old device notices its removal
// even when a port of its name is back by the time it looks.
TEST_P(EndToEndTest, PortThatComesBackUnderItsNameIsAnotherEndpoint)
{
    RtMidiServices publisher(api());
    const auto ignore = [](std::span<const uint8_t>, void*) {};
    MidiObject device = 0;
    ASSERT_EQ(publisher.DevicePublish(vx, ignore, nullptr, &device), 0);
    MidiObject client = 0;
    ASSERT_EQ(services->ClientCreate("Velk Reuse Test", &client), 0);
    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
    const uint64_t observer = services->AddEndpointsObserver([&] {
        {
            std::lock_guard lock(mutex);
            ++changes;
        }
        changed.notify_all();
    });
    const ModelEndpoints before = EndpointsOf(*services, vx);
    ASSERT_EQ(before.destinations.size(), 1u);
    ASSERT_EQ(before.sources.size(), 1u);

    ASSERT_EQ(publisher.DeviceWithdraw(device), 0);
    ASSERT_EQ(publisher.DevicePublish(vx, ignore, nullptr, &device), 0);

    // Until the system has told of both departures (each change is looked
    // at; far beyond the time that takes).
    ModelEndpoints after;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::unique_lock lock(mutex);
        const int seen = changes;
        lock.unlock();
        after = EndpointsOf(*services, vx);
        if (after.destinations.size() == 1 && after.sources.size() == 1 &&
            after.destinations[0] != before.destinations[0] && after.sources[0] != before.sources[0])
            break;
        lock.lock();
        if (!changed.wait_until(lock, deadline, [&] { return changes != seen; }))
            break;
    }
    services->RemoveEndpointsObserver(observer);

    ASSERT_EQ(after.destinations.size(), 1u);
    ASSERT_EQ(after.sources.size(), 1u);
    EXPECT_EQ(after.ports.at(after.destinations[0]), before.ports.at(before.destinations[0]));
    EXPECT_EQ(after.ports.at(after.sources[0]), before.ports.at(before.sources[0]));
    EXPECT_NE(after.destinations[0], before.destinations[0]);
    EXPECT_NE(after.sources[0], before.sources[0]);
    // A refused connection leaves nothing open: the next one can be made.
    auto listen = [&](MidiObject source, MidiObject* connection) {
        return services->Connect({client, 0, "out", source, "in", &Replies::Callback, nullptr},
                                 connection);
    };
    MidiObject connection = 0;
    EXPECT_EQ(listen(before.sources[0], &connection), RtMidiServices::kEndpointGone);
    EXPECT_EQ(connection, 0u);
    EXPECT_EQ(listen(after.sources[0], &connection), 0);
    services->ClientDispose(client);
}

// One velk-sim, devices of two models and dialects, each with its own
// flash: the update reaches the chosen one (the second, whose flash file is
// FILE.2); the other's flash and state stay as they were.
TEST_P(EndToEndTest, UpdateReachesOnlyTheChosenOfSeveralDevices)
{
    // Most of the flash written: few checksum steps.
    const Bytes image = test::PatternImage(470 * 256 - 100);
    folder.Write("vx.bin", image);
    const fs::path simLog = folder.path() / "sim.log";
    const std::string file = FlashFile("several");
    auto sim = StartSimWith({"--model", qr, "--model", vx, "--dialect", "qr7", "--dialect",
                                   "standard", "--flash-file", file},
                                  simLog);
    updater->chooseDevice(vx);
    ASSERT_TRUE(updater->findVelk());
    ASSERT_TRUE(updater->startMidiIO());
    ASSERT_TRUE(updater->connect());

    ASSERT_TRUE(updater->upgrade());

    EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
    EXPECT_TRUE(FlashOf(*sim, file + ".2", 0x1E000) == test::ExpectedStandardFlash(image));
    EXPECT_TRUE(FlashOf(*sim, file, 0x70040) == Bytes(0x70040, 0xFF));
    sim.reset();
    const std::string simText = ReadText(simLog);
    EXPECT_NE(simText.find(vx + " #2: received Write"), std::string::npos) << simText;
    EXPECT_EQ(simText.find(qr + " #1: received"), std::string::npos) << simText;
    EXPECT_NE(simText.find(qr + " #1: 0 messages received, 0 resets"), std::string::npos) << simText;
}

// Twins: two devices of one model, told apart only by their handles. The
// plain search sends neither anything; the second's handle updates it alone.
TEST_P(EndToEndTest, TwinIsChosenByItsHandleAndUpdatedAlone)
{
    const Bytes image = test::PatternImage(470 * 256 - 100);
    folder.Write("vx.bin", image);
    const fs::path simLog = folder.path() / "sim.log";
    const std::string file = FlashFile("twins");
    auto sim = StartSimWith(
        {"--model", vx, "--count", "2", "--dialect", "standard", "--flash-file", file}, simLog);

    EXPECT_FALSE(updater->findVelk());
    const std::vector<FoundDevice> found = updater->devicesFound();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NE(found[0].handle, found[1].handle);
    EXPECT_NE(found[0].handle, vx);
    EXPECT_NE(found[1].handle, vx);

    updater->chooseDevice(found[1].handle);
    ASSERT_TRUE(updater->findVelk());
    ASSERT_TRUE(updater->startMidiIO());
    ASSERT_TRUE(updater->connect());
    ASSERT_TRUE(updater->upgrade());

    EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
    EXPECT_TRUE(FlashOf(*sim, file + ".2", 0x1E000) == test::ExpectedStandardFlash(image));
    EXPECT_TRUE(FlashOf(*sim, file, 0x1E000) == Bytes(0x1E000, 0xFF));
    sim.reset();
    const std::string simText = ReadText(simLog);
    EXPECT_NE(simText.find(vx + " #2: received Write"), std::string::npos) << simText;
    EXPECT_NE(simText.find(vx + " #1: 0 messages received, 0 resets"), std::string::npos)
        << simText;
}

// velk-update-cli --wait started before the device: it takes the device
// once it appears and updates it.
TEST_P(EndToEndTest, WaitingCliTakesADeviceStartedAfterIt)
{
    // Most of the flash written: few checksum steps.
    folder.Write("vx.bin", test::PatternImage(470 * 256 - 100));
    const fs::path output = folder.path() / "cli.out";
    const pid_t cli = StartCli(folder.path(), output,
                               {"--resources", folder.path().string(), "--midi-api",
                                RtMidiServices::ApiName(api()), "--wait", "60", "--yes"});
    ASSERT_GE(cli, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto sim = StartSim(vx, "standard");

    const int status = WaitForCli(cli, std::chrono::seconds(120)).first;
    const Bytes printed = ReadFile(output);
    const std::string text(printed.begin(), printed.end());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("Waiting up to 60 s"), std::string::npos) << text;
    EXPECT_NE(text.find("Firmware update completed successfully."), std::string::npos) << text;
}

// The model name of a port name among all of the system's port names: the
// client's name, JACK's renamed clients of one name counted as that name.
TEST(RtMidiPortNames, ModelOfPort)
{
    const std::vector<std::string> twins = {"Velk VX1:out", "Velk VX1-01:in", "Velk VX1-02:out",
                                            "Velk VX1-03:in"};
    const std::vector<std::string> firstTwinGone = {"Velk VX1-02:out", "Velk VX1-03:in"};
    const std::vector<std::string> ownName = {"Synth-12:out", "Synth-12-01:in"};
    const struct {
        const char* port;
        std::vector<std::string> all;
        const char* model;
    } cases[] = {
        {"Velk VX1:in", {}, "Velk VX1"},
        {"Velk VX1:in 128:0", {}, "Velk VX1"},       // ALSA: the numbers are not part of it
        {"Velk VX1", {}, "Velk VX1"},                // no port part
        {"Velk VX1-01:in", {"Velk VX1:out", "Velk VX1-01:in"}, "Velk VX1"},
        {"Velk VX1-01:in", {"Velk VX1-01:in"}, "Velk VX1-01"},  // alone: its own name
        {"Velk VX1-02:out", twins, "Velk VX1"},
        {"Velk VX1-03:in", twins, "Velk VX1"},
        {"Velk VX1-02:out", firstTwinGone, "Velk VX1"},
        {"Velk VX1-03:in", firstTwinGone, "Velk VX1"},
        {"Synth-12:out", ownName, "Synth-12"},       // a name that looks renamed
        {"Synth-12-01:in", ownName, "Synth-12"},
        {"Mixer-1:out", {"Mixer:out", "Mixer-1:out"}, "Mixer-1"},  // two digits only
        {"Other-01:in", {"Velk VX1:out", "Other-01:in"}, "Other-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(RtMidiServices::ModelOfPort(c.port, c.all), c.model);
    }
}

// What only the ALSA sequencer shows.
using AlsaEndToEndTest = EndToEndTest;

// The programs' client and ports as the ALSA sequencer lists them.
TEST_P(AlsaEndToEndTest, ProgramsPortsAreListedUnderTheirClientName)
{
    const auto sim = StartSim(vx, "standard");
    folder.Write("vx.bin", test::PatternImage(256));
    ASSERT_TRUE(updater->findVelk());
    ASSERT_TRUE(updater->startMidiIO());
    ASSERT_TRUE(updater->connect());  // the output port opens on its first message

    const std::string listing = Output("aconnect -l 2>&1");
    // Each RtMidi object is a client of its own, both named as the program.
    const std::regex output("client [0-9]+: 'DAVA Vero'[^\\n]*\\n(\\s+[0-9]+ '[^']*'\\s*\\n)*?"
                            "\\s+0 'Velk Output");
    const std::regex input("client [0-9]+: 'DAVA Vero'[^\\n]*\\n(\\s+[0-9]+ '[^']*'\\s*\\n)*?"
                           "\\s+0 'Velk Input");
    EXPECT_TRUE(std::regex_search(listing, output)) << listing;
    EXPECT_TRUE(std::regex_search(listing, input)) << listing;
    EXPECT_NE(listing.find("'" + vx + "'"), std::string::npos) << listing;
}

// A device on a raw MIDI port, as a USB device is: snd-virmidi joins the
// sequencer port "Virtual Raw MIDI 0-0" to the raw MIDI file of card 0,
// device 0, which velk-sim serves. The sequencer cuts the device's long
// replies into events of 256 bytes; they must arrive joined.
TEST_P(AlsaEndToEndTest, DeviceOnARawMidiPortIsUpdated)
{
    const std::string model = "Virtual Raw MIDI 0-0";
    const std::string file = "/dev/snd/midiC0D0";
    if (!fs::exists(file) || Output("aconnect -l").find("'" + model + "'") == std::string::npos)
        GTEST_SKIP() << "no " << model << " on " << file << " (the snd-virmidi module)";
    folder.Write("velk.ini", "[midi]\n" + model + "=vx\n"
                             "[vx]\nbinfile=vx.bin\nversion=2.0.0\npid=0A11\n");
    UpdatesTheStandardDevice(model, test::PatternImage(20 * 256 + 7), {"--rawmidi", file});
}

std::string ApiName(const ::testing::TestParamInfo<RtMidiServices::Api>& info)
{
    return info.param == RtMidiServices::Api::Alsa ? "Alsa" : "Jack";
}

INSTANTIATE_TEST_SUITE_P(, EndToEndTest,
                         ::testing::Values(RtMidiServices::Api::Jack, RtMidiServices::Api::Alsa),
                         ApiName);
INSTANTIATE_TEST_SUITE_P(, AlsaEndToEndTest, ::testing::Values(RtMidiServices::Api::Alsa),
                         ApiName);

}  // namespace
}  // namespace velk
