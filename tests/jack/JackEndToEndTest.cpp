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
#include <cstdio>
#include <regex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/Update/Updater.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "platform/rtmidi/RtMidiServices.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// A velk-sim process, stopped with SIGTERM when the object goes.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args)
    {
        const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "velk-sim";
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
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
                                         std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--model", model, "--midi-api",
                                         RtMidiServices::ApiName(api()), "--dialect",
                                         dialect, "--pid", "0A11", "--firmware", "1.2.3",
                                         "--flash-file", (folder.path() / (model + ".flash")).string()};
        args.insert(args.end(), more.begin(), more.end());
        auto sim = std::make_unique<SimProcess>(args);
        EXPECT_TRUE(sim->ready()) << "velk-sim did not start";
        return sim;
    }
    // The device's flash, as it writes it when asked (the file it writes at
    // the reset is not waited for: JACK may drop a message when a client
    // misses its period, and the reset is not acknowledged).
    Bytes Flash(const SimProcess& sim, const std::string& model, size_t size) const
    {
        const fs::path file = folder.path() / (model + ".flash");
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
    const Bytes image = test::PatternImage(1000, 3);
    folder.Write("qr.bin", image);
    const auto sim = StartSim(qr, "qr7");
    ASSERT_TRUE(updater->findVelk());
    ASSERT_TRUE(updater->startMidiIO());
    ASSERT_TRUE(updater->connect());

    ASSERT_TRUE(updater->upgrade());

    EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
    Bytes expected(0x70040, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    EXPECT_TRUE(Flash(*sim, qr, 0x70040) == expected);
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

// velk-update-cli --wait started before the device: it takes the device
// once it appears and updates it.
TEST_P(EndToEndTest, WaitingCliTakesADeviceStartedAfterIt)
{
    // Most of the flash written: few checksum steps.
    folder.Write("vx.bin", test::PatternImage(470 * 256 - 100));
    const fs::path output = folder.path() / "cli.out";
    const pid_t cli = fork();
    ASSERT_GE(cli, 0);
    if (cli == 0) {
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
        setenv("XDG_STATE_HOME", folder.path().c_str(), 1);
        const std::string program =
            (fs::read_symlink("/proc/self/exe").parent_path() / "velk-update-cli").string();
        execl(program.c_str(), program.c_str(), "--resources", folder.path().c_str(),
              "--midi-api", RtMidiServices::ApiName(api()), "--wait", "60", "--yes",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto sim = StartSim(vx, "standard");

    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waitpid(cli, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(cli, SIGKILL);
            waitpid(cli, &status, 0);
            ADD_FAILURE() << "velk-update-cli did not finish";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const Bytes printed = ReadFile(output);
    const std::string text(printed.begin(), printed.end());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("Waiting up to 60 s"), std::string::npos) << text;
    EXPECT_NE(text.find("Firmware update completed successfully."), std::string::npos) << text;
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
