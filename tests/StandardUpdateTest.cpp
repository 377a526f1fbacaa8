// Whole updates of a simulated standard-dialect device through the virtual
// MIDI backend, in virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Updater.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "sim/StandardDevice.h"
#include "sim/DeviceServer.h"
#include "support/Sha256.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using test::Bytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t kFlash = 0x1E000;
constexpr uint16_t kPid = 0x01A1;

Bytes ExpectedFlash(const Bytes& image)
{
    return test::ExpectedStandardFlash(image);
}

class StandardUpdateTest : public test::VirtualMidiTest {
protected:
    void SetUp() override
    {
        VirtualMidiTest::SetUp();
        // velk.ini maps the MIDI name "Velk VX1" to section vx1. Its version=2.4.1 is the second
        // version in "connected:" reports, after the device's 2.3.4. Its pid=01A1 must match the
        // device's kPid, or connect ends with result 9.
        folder.Write("velk.ini",
                     "[midi]\nVelk VX1=vx1\n[vx1]\nbinfile=image.bin\nversion=2.4.1\npid=01A1\n");
        // The member initialiser has already built `device` before SetUp runs, so it can be
        // published here under the name velk.ini maps.
        server = sim::DeviceServer::Publish(midi, "Velk VX1", device);
        // Only the folder path is passed here. ProductIdTextHasFourUpperCaseDigits rewrites
        // velk.ini after SetUp and its new pid still applies, so the ini is read no earlier than
        // findVelk.
        updater = std::make_unique<Updater>(midi, folder.path(), std::make_shared<FakeDriverRegistry>());
        updater->setDelegate(recorder);
        updater->start();
    }
    void TearDown() override
    {
        // The updater was built on the base fixture's `midi`, so it is destroyed before the base
        // teardown runs.
        updater.reset();
        VirtualMidiTest::TearDown();
    }

    // Unplugs the device and plugs in `next` under the same model name.
    void ReplaceDevice(std::shared_ptr<sim::StandardDevice> next)
    {
        // The old server is unpublished before the new device is published, so two devices never
        // answer under "Velk VX1" at once. The old device's message log goes with it.
        server.reset();
        device = std::move(next);
        server = sim::DeviceServer::Publish(midi, "Velk VX1", device);
    }
    // The updater needs these steps in this order: find the port by name, open MIDI I/O, then
    // connect. Connect opens the image and sends EnterBootloader and Version. The result is true
    // only for connect result 0.
    bool Connect()
    {
        updater->findVelk();
        updater->startMidiIO();
        return updater->connect();
    }
    // The commands the device received, in order.
    std::vector<BootloaderCommand> Commands() const
    {
        // Messages that carry no command byte are skipped. The rest are cast to BootloaderCommand
        // in the order they arrived.
        std::vector<BootloaderCommand> commands;
        for (const sim::Message& message : device->Messages())
            if (message.command)
                commands.push_back(static_cast<BootloaderCommand>(*message.command));
        return commands;
    }
    size_t Count(BootloaderCommand command) const
    {
        // This counts over the device's whole log, so a test that wants one update's share takes a
        // count beforehand and subtracts it.
        const auto commands = Commands();
        return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
    }
    // The messages of `command` the device received, in order.
    std::vector<sim::Message> Requests(BootloaderCommand command) const
    {
        std::vector<sim::Message> requests;
        // Comparing the optional command with a byte is false when the message has no command, so
        // such messages never match.
        for (const sim::Message& message : device->Messages())
            if (message.command == static_cast<uint8_t>(command))
                requests.push_back(message);
        return requests;
    }

    test::ResourceFolder folder{"velk-standard"};
    std::unique_ptr<sim::DeviceServer> server;
    std::shared_ptr<sim::StandardDevice> device =
        std::make_shared<sim::StandardDevice>(kPid, sim::FirmwareVersion{2, 3, 4});
    std::shared_ptr<test::UpdateRecorder> recorder = std::make_shared<test::UpdateRecorder>();
    std::unique_ptr<Updater> updater;
};

// Each case writes image.bin, connects and updates the same device. It then checks the logged size
// and digest, the checksum sent, the flash, one more reset, a closed image and the ROM address
// count.
TEST_F(StandardUpdateTest, ImagesOfEverySizeEndUpExactlyInTheFlash)
{
    struct Case {
        const char* name;
        Bytes image;
        uint32_t checksum;  // the whole image checksum the Checksum message carries
    };
    // `padded` is the whole-flash pattern followed by 0xFF up to 200000 bytes. Its checksum equals
    // WholeFlash's, so the padding is left out of the checksum even though the logged digest
    // covers it.
    Bytes padded = test::PatternImage(kFlash);
    padded.resize(200000, 0xFF);  // blank padding beyond the flash is allowed
    // The checksums are those of test::kKnownImageChecksums.
    const Case cases[] = {
        {"TwoWholeBlocks", test::PatternImage(512), 0xF46AD92A},
        {"PartialLastBlock", test::PatternImage(1000), 0xF065ACC5},
        {"WholeFlash", test::PatternImage(kFlash), 0x5EB7F857},
        {"PaddedBeyondTheFlash", padded, 0x5EB7F857},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.Write("image.bin", c.image);
        // The device and the log outlive each case, so resets and log lines are counted from this
        // point.
        const uint32_t resets = device->ResetCount();
        const size_t linesBefore = log.lines().size();

        // The previous update left the image closed, and the image is read at connect, so each
        // case connects again.
        ASSERT_TRUE(Connect());
        // The digest is of the whole file, padding beyond the flash included.
        Sha256 whole;
        whole.Add(c.image);
        const std::vector<std::string> lines = log.lines();
        // Only lines logged since this case began are searched, so an earlier case's line cannot
        // satisfy the match.
        EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore),
                                             lines.end()),
                    Contains(HasSubstr(std::to_string(c.image.size()) + " bytes, SHA-256 " +
                                       whole.FinishHex())));
        EXPECT_TRUE(updater->upgrade());

        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
        // The Checksum message carries the checksum in its address field. Only the last one is
        // checked, because the log still holds earlier cases' messages.
        EXPECT_EQ(Requests(BootloaderCommand::Checksum).back().address, c.checksum);
        EXPECT_TRUE(device->Flash() == ExpectedFlash(c.image));
        EXPECT_EQ(device->ResetCount(), resets + 1);  // the checksum was accepted
        EXPECT_FALSE(updater->isImageOpen());
        // The count is 0x1E000 for images of 512 bytes and up, so it follows the flash size, not
        // the image size.
        EXPECT_EQ(updater->romAddressCount(), 0x1E000);
    }
}

// Uses a 1000-byte image to check stdout, the order of reports, each progress value, and, in
// virtual time, when the reset-wait values arrive and how many sleeps the wait takes.
TEST_F(StandardUpdateTest, ReportsComeInOrderWithTheirProgress)
{
    folder.Write("image.bin", test::PatternImage(1000));
    uint64_t sleepsAtReset = 0;
    // The hook runs as the device answers a command. On Reset it records the clock's sleep count,
    // marking where the reset wait begins.
    device->SetReplyHook([&](uint8_t command, uint32_t, auto&) {
        if (command == static_cast<uint8_t>(BootloaderCommand::Reset))
            sleepsAtReset = clock.sleepCalls();
    });
    ASSERT_TRUE(Connect());
    ::testing::internal::CaptureStdout();
    const bool updated = updater->upgrade();
    // The capture ends before any assertion can leave the test.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(updated);

    // "Reset sent" appears only because the checksum was accepted.
    // SilentChecksumFailsWithoutAReset sees just the first line.
    EXPECT_EQ(out, "Finished\nReset sent\n");
    EXPECT_THAT(recorder->Reports(),
                ElementsAre("search: 0 Velk VX1", "connected: 0 2.3.4 2.4.1",
                            "message: Erasing Firmware...",
                            "message: Firmware update in progress...",
                            "message: Calculating checksum...", "message: Waiting for reset...",
                            "finished: 0 Upload complete"));
    const std::vector<double> progress = recorder->Progress();
    // This repeats the arithmetic in float before widening to double, because EXPECT_EQ compares
    // exactly. For example, block 1 gives 256 * 90 / 122879, about 0.1875.
    auto scaled = [](int32_t address) {
        return static_cast<double>(static_cast<float>(address) * 90.0f / 122879.0f);
    };
    // Four blocks, 952 checksum steps of 128 bytes, then the reset wait's
    // 90 to 100, each whole percent once.
    ASSERT_EQ(progress.size(), 4u + 952u + 11u);
    // Blocks are 256 bytes, so the four blocks of a 1000-byte image report their start addresses
    // 0, 256, 512 and 768.
    for (int block = 0; block < 4; ++block)
        EXPECT_EQ(progress[static_cast<size_t>(block)], scaled(block * 256));
    // Checksum steps report 1152, 1280, … up to 122880. That is (122880 - 1152) / 128 + 1 = 952
    // values, at indexes 4 to 955.
    EXPECT_EQ(progress[4], scaled(1024 + 128));
    // 122880 * 90 / 122879 is just over 90, the top of the writing and checksum range.
    EXPECT_EQ(progress[955], scaled(0x1E000));
    // Writing and checksum climb to just over 90 (the whole range over
    // 122879).
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.begin() + 956));
    // The reset wait's 3000 steps of 1 ms: 90 at step 1 (as the wait
    // begins), 91 at step 300, ..., 100 at step 3000 (2999 ms in); the
    // update ends 3000 ms in.
    const std::vector<uint32_t> times = recorder->ProgressTimes();
    // Reset-wait times are measured from the report that starts the wait.
    const uint32_t resetStart = recorder->TimeOf("message: Waiting for reset...");
    for (size_t percent = 0; percent <= 10; ++percent) {
        SCOPED_TRACE(percent);
        EXPECT_EQ(progress[956 + percent], 90.0 + static_cast<double>(percent));
        // Percent 0 is stamped at step 1, which is 0 ms into the wait. Percent p is stamped at
        // step 300p, which is 300p - 1 ms in. For example, 91 arrives at 299 ms and 100 at 2999
        // ms.
        const uint32_t step = percent == 0 ? 1 : static_cast<uint32_t>(percent) * 300;
        EXPECT_EQ(times[956 + percent] - resetStart, step - 1);
    }
    // The wait ends 1 ms after 100 is shown.
    EXPECT_EQ(recorder->TimeOf("finished: 0 Upload complete") - resetStart, 3000u);
    // It sleeps from one value to the next, not step by step: ten sleeps
    // up to 100, one more to the end.
    EXPECT_EQ(clock.sleepCalls() - sleepsAtReset, 11u);
}

// Each case gets a new device with its own faults and a new updater. A failed connect must report
// its result code with "(none)" versions, leave the image closed and erase nothing.
TEST_F(StandardUpdateTest, ConnectionFailuresCloseTheImageAndReportNoVersions)
{
    struct Case {
        const char* name;
        sim::CommandFaults enter, version;
        uint16_t devicePid;
        int32_t result;
        const char* foundPid;
        size_t enterMessages, versionMessages;
    };
    // Two silent entries are answered on the third try. Five silent entries give result 7 and no
    // Version request. Five silent or truncated Version replies give result 8. A wrong product id
    // gives result 9 after one request of each kind.
    const Case cases[] = {
        {"EntryAnsweredOnTheThirdAttempt", {.silentFirst = 2}, {}, kPid, 0, "01A1", 3, 1},
        {"NoBootloader", {.silentFirst = 5}, {}, kPid, 7, "0000", 5, 0},
        {"VersionNeverAnswered", {}, {.silentFirst = 5}, kPid, 8, "FFFF", 1, 5},
        {"ProductIdMismatch", {}, {}, 0x0012, 9, "0012", 1, 1},
        {"TruncatedVersionRepliesAreNoReplies", {}, {.truncateReply = {1, 2, 3, 4, 5}}, kPid, 8,
         "FFFF", 1, 5},
    };
    // One image serves every case; only the device and the updater change.
    folder.Write("image.bin", test::PatternImage(1000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing the device also drops the previous case's message log, so the counts below
        // belong to this case alone.
        ReplaceDevice(
            std::make_shared<sim::StandardDevice>(c.devicePid, sim::FirmwareVersion{2, 3, 4}));
        device->SetFaults(BootloaderCommand::EnterBootloader, c.enter);
        device->SetFaults(BootloaderCommand::Version, c.version);
        updater = std::make_unique<Updater>(midi, folder.path(), std::make_shared<FakeDriverRegistry>());
        updater->setDelegate(recorder);
        updater->start();
        // The recorder is cleared after start, so Reports().back() is this case's connect report.
        recorder->Clear();

        EXPECT_EQ(Connect(), c.result == 0);

        // A failed connect reports "(none)" for both versions, not the device's 2.3.4.
        const std::string versions = c.result == 0 ? " 2.3.4 2.4.1" : " (none) (none)";
        EXPECT_EQ(recorder->Reports().back(), "connected: " + std::to_string(c.result) + versions);
        EXPECT_EQ(updater->bReadyForUpgrade(), c.result == 0);
        EXPECT_EQ(updater->isImageOpen(), c.result == 0);
        EXPECT_EQ(updater->getFoundPIDAsString(), c.foundPid);
        EXPECT_EQ(Count(BootloaderCommand::EnterBootloader), c.enterMessages);
        EXPECT_EQ(Count(BootloaderCommand::Version), c.versionMessages);
        EXPECT_EQ(Count(BootloaderCommand::Erase), 0u);  // nothing erased
    }
}

// With two silent entries, connect waits out two answer timeouts before the third request is
// answered. The device answers at once, so this totals 2 * 2001 = 4002 ms in virtual time.
TEST_F(StandardUpdateTest, EntryRetriesGoOutTwoSecondsApart)
{
    folder.Write("image.bin", test::PatternImage(10));
    device->SetFaults(BootloaderCommand::EnterBootloader, {.silentFirst = 2});
    updater->findVelk();
    updater->startMidiIO();
    // Timing starts after startMidiIO, so only connect's waits are counted.
    const uint32_t start = GetTickMs();
    ASSERT_TRUE(updater->connect());
    // Two waits that ran out (2001 ms each) before the third request.
    EXPECT_EQ(static_cast<uint32_t>(GetTickMs() - start), 2u * 2001u);
}

// The pauses the device relies on, in virtual time: 100 ms before a block
// is tried again, 50 ms for each checksum step, 3 s for the reset. The
// device answers at once, so they are all the time the update takes.
TEST_F(StandardUpdateTest, PausesLastTheirFullTime)
{
    folder.Write("image.bin", test::PatternImage(1000));  // 4 blocks, 952 checksum steps
    // Only the first ReadBack reply is corrupted, at byte 5. Block 0 is written once more, and
    // everything else goes through on the first try.
    device->SetFaults(BootloaderCommand::ReadBack, {.corruptReply = {1}, .corruptPosition = 5});
    ASSERT_TRUE(Connect());
    const uint32_t start = GetTickMs();

    ASSERT_TRUE(updater->upgrade());

    const uint32_t total = GetTickMs() - start;
    const auto writes = Requests(BootloaderCommand::Write);
    const auto readBacks = Requests(BootloaderCommand::ReadBack);
    // Four blocks plus the rewritten first block make five Writes.
    ASSERT_EQ(writes.size(), 5u);
    ASSERT_EQ(writes[1].address, 0u);  // the first block again, after its bad read-back
    // Message times are the device's virtual milliseconds, so gaps are exact. A failing EXPECT_GE
    // shows a pause that was cut short; EXPECT_EQ also catches one that ran long.
    const uint32_t retryPause = writes[1].atMs - readBacks[0].atMs;
    EXPECT_GE(retryPause, 100u);
    EXPECT_EQ(retryPause, 100u);

    // The time from the "Calculating checksum..." report to the last Checksum message is 952 steps
    // of 50 ms, or 47600 ms.
    const uint32_t checksumSteps = Requests(BootloaderCommand::Checksum).back().atMs -
                                   recorder->TimeOf("message: Calculating checksum...");
    EXPECT_GE(checksumSteps, 952u * 50u);
    EXPECT_EQ(checksumSteps, 952u * 50u);

    const uint32_t resetWait = recorder->TimeOf("finished: 0 Upload complete") -
                               Requests(BootloaderCommand::Reset).back().atMs;
    EXPECT_GE(resetWait, 3000u);
    EXPECT_EQ(resetWait, 3000u);

    // Nothing else takes time: 100 + 47600 + 3000 = 50700 ms from the start of upgrade.
    EXPECT_EQ(total, 100u + 952u * 50u + 3000u);
}

// A block is read back only once its Write has been answered, or the wait
// for that answer has run out; a late answer is not taken for the
// read-back's.
TEST_F(StandardUpdateTest, ReadBackGoesOutOnlyAfterTheWriteAnswer)
{
    struct Case {
        const char* name;
        sim::CommandFaults write;
        uint32_t gapMs;  // from each Write to its ReadBack
    };
    // A Write answered after 1500 ms or 2000 ms gets its ReadBack at exactly that moment, with
    // 2000 still counting as in time. With both replies dropped, the ReadBack follows the 2001 ms
    // timeout.
    const Case cases[] = {
        {"AnsweredAfter1500ms", {.delayMs = 1500}, 1500},
        {"AnsweredAsTheWaitEnds", {.delayMs = 2000}, 2000},
        {"NotAnswered", {.dropReply = {1, 2}}, 2001},
    };
    // 300 bytes is one full 256-byte block plus a block of 44 bytes.
    const Bytes image = test::PatternImage(300);  // two blocks
    folder.Write("image.bin", image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are cleared first so the previous case's Write faults do not add to this case's.
        device->ClearFaults();
        device->SetFaults(BootloaderCommand::Write, c.write);
        ASSERT_TRUE(Connect());
        // The same device serves every case. Without emptying its log here, `writes` and
        // `readBacks` would hold every case's messages and the size checks would fail.
        device->TakeMessages();

        EXPECT_TRUE(updater->upgrade());

        const auto writes = Requests(BootloaderCommand::Write);
        const auto readBacks = Requests(BootloaderCommand::ReadBack);
        ASSERT_EQ(writes.size(), 2u);
        ASSERT_EQ(readBacks.size(), 2u);
        for (size_t block = 0; block < 2; ++block) {
            // Each ReadBack asks for the block its Write just sent.
            EXPECT_EQ(readBacks[block].address, writes[block].address);
            EXPECT_EQ(readBacks[block].atMs - writes[block].atMs, c.gapMs) << block;
        }
        EXPECT_TRUE(device->Flash() == ExpectedFlash(image));
        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
    }
}

// Every case must fail connect with result 6 before any message reaches the device or any digest
// is logged. The image must stay closed and the configured file name must still be reported.
TEST_F(StandardUpdateTest, ImagesThatCannotBeWrittenAreRefusedBeforeAnythingIsSent)
{
    // Each case makes "image.bin" (and keeps what must live as long as the
    // case); every line of `logged` must be in the log.
    using Keep = std::shared_ptr<void>;
    struct Case {
        const char* name;
        std::function<Keep(const test::ResourceFolder&)> make;
        std::vector<const char*> logged;
    };
    // Unlike the padded image of the first test, this one has a non-blank byte at 150000, beyond
    // the 122880-byte flash, so its size is refused.
    Bytes overlong = test::PatternImage(kFlash);
    overlong.resize(200000, 0xFF);
    overlong[150000] = 0x00;  // data beyond the flash
    // This is always the configured path, folder/image.bin, whatever the case puts there.
    const auto image = [](const test::ResourceFolder& f) { return f.path() / "image.bin"; };
    // The FIFO and socket cases return their objects through Keep, so those objects stay alive for
    // the rest of the case. A FIFO with no writer would block a reader that opened it.
    const Case cases[] = {
        {"Missing", [](const auto&) { return Keep(); }, {"ERROR: Failed to open "}},
        {"Directory",
         [&](const auto& f) {
             std::filesystem::create_directory(image(f));
             return Keep();
         },
         {"ERROR: This is a directory path, no file found ["}},
        {"CharacterDevice",
         [&](const auto& f) {
             // Reading /dev/null would look like an empty file. The expected log instead names it
             // a character device.
             std::filesystem::create_symlink("/dev/null", image(f));
             return Keep();
         },
         {"ERROR: Invalid path, no file found [", "image.bin is a character device, not a file"}},
        {"NamedPipeNobodyWrites",
         [&](const auto& f) { return Keep(std::make_shared<test::UnattendedFifo>(image(f))); },
         {"ERROR: Invalid path, no file found [", "image.bin is a named pipe (FIFO), not a file"}},
        {"Socket",
         [&](const auto& f) { return Keep(std::make_shared<test::UnixSocketFile>(image(f))); },
         {"ERROR: Invalid path, no file found [", "image.bin is a socket, not a file"}},
        {"SymbolicLinkLoop",
         [&](const auto& f) {
             // A link named image.bin that points at image.bin resolves to itself, so opening it
             // fails with a loop.
             std::filesystem::create_symlink("image.bin", image(f));
             return Keep();
         },
         {"ERROR: Failed to open ", "image.bin: a symbolic link loop"}},
        {"ReadError",  // a regular file whose first read fails
         [&](const auto& f) {
             // The case expects the read error that follows this link: the log must say image.bin
             // gave "Input/output error".
             std::filesystem::create_symlink("/proc/self/mem", image(f));
             return Keep();
         },
         {"ERROR: Failed to read ", "image.bin: Input/output error"}},
        {"DataBeyondTheFlash",
         [&](const auto& f) {
             f.Write("image.bin", overlong);
             return Keep();
         },
         {"200000 bytes, more than the 122880 bytes"}},
        {"Empty",
         [](const auto& f) {
             // An empty file opens and reads without error; it is refused only for being empty.
             f.Write("image.bin", Bytes{});
             return Keep();
         },
         {" is empty"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears whatever kind of entry the previous case left, so `make` starts from
        // nothing.
        std::filesystem::remove_all(image(folder));
        // `kept` lives until the end of this iteration, past the remove_all that deletes the
        // entry.
        const Keep kept = c.make(folder);
        recorder->Clear();
        const size_t linesBefore = log.lines().size();

        EXPECT_FALSE(Connect());

        EXPECT_EQ(recorder->Reports().back(), "connected: 6 (none) (none)");
        const std::vector<std::string> lines = log.lines();
        const std::vector<std::string> logged(lines.begin() + static_cast<long>(linesBefore),
                                              lines.end());
        for (const char* line : c.logged)
            EXPECT_THAT(logged, Contains(HasSubstr(line)));
        // A digest is logged only for an image that was read whole, so none may appear here.
        EXPECT_THAT(logged, Not(Contains(HasSubstr("SHA-256"))));
        // The device's log persists across cases, so a message sent in any case would show up
        // here.
        EXPECT_TRUE(device->Messages().empty());
        EXPECT_FALSE(updater->isImageOpen());
        EXPECT_EQ(updater->getUpgradeFileName(), "image.bin");
        std::filesystem::remove_all(image(folder));
    }
}

// Whether image.bin is rewritten between connect and upgrade or at the first Write answer, the
// flash and checksum must be those of the 1000-byte original read at connect.
TEST_F(StandardUpdateTest, TheDeviceGetsTheImageAsItWasAtConnectWhateverHappensToTheFile)
{
    const Bytes original = test::PatternImage(1000);
    // `later` differs in both content and length, so any use of it would show in the flash or the
    // checksum.
    const Bytes later = test::PatternImage(3000, 2);  // another image, another length
    struct Case {
        const char* name;
        bool duringTheUpload;  // else between connect and update
    };
    const Case cases[] = {{"RewrittenAfterConnect", false}, {"RewrittenDuringTheUpload", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.Write("image.bin", original);
        // This clears any hook from an earlier case; only the upload case installs one.
        device->SetReplyHook(nullptr);
        const size_t linesBefore = log.lines().size();

        ASSERT_TRUE(Connect());
        const std::string path = (folder.path() / "image.bin").string();
        const std::vector<std::string> lines = log.lines();
        EXPECT_THAT(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore),
                                             lines.end()),
                    Contains(HasSubstr("Image " + path + ": 1000 bytes, SHA-256 a8317bfd899b2df2"
                                       "4716f10cb7a6072fba99035fb3b96012c22e34553967b0e3")));
        if (c.duringTheUpload) {
            // Once the first block is on its way.
            device->SetReplyHook([&, rewritten = false](uint8_t command, uint32_t, auto&) mutable {
                if (command == static_cast<uint8_t>(BootloaderCommand::Write) && !rewritten) {
                    folder.Write("image.bin", later);
                    rewritten = true;
                }
            });
        } else {
            folder.Write("image.bin", later);
        }
        EXPECT_TRUE(updater->upgrade());

        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
        EXPECT_TRUE(device->Flash() == ExpectedFlash(original));
        // 0xF065ACC5 is also the checksum the first test expects for the same 1000-byte pattern.
        EXPECT_EQ(Requests(BootloaderCommand::Checksum).back().address, 0xF065ACC5u);
    }
}

// Two more connects on an open image must leave the number of open descriptors unchanged, so each
// connect closes the image it replaces.
TEST_F(StandardUpdateTest, ConnectingAgainClosesTheEarlierImage)
{
    folder.Write("image.bin", test::PatternImage(1000));
    // This counts entries in /proc/self/fd. Both calls count the same way, so any descriptor the
    // iterator itself uses appears in both counts.
    auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    ASSERT_TRUE(Connect());
    const auto before = openFiles();
    ASSERT_TRUE(updater->connect());
    ASSERT_TRUE(updater->connect());
    EXPECT_EQ(openFiles(), before);
}

// First, one unanswered Erase is retried and the update finishes. Then, with 100 silent Erases,
// upgrade gives up after five attempts, each waiting out 2001 ms, and sends no Write.
TEST_F(StandardUpdateTest, EraseRetriesUntilAnsweredAndFailsAfterFiveAttempts)
{
    folder.Write("image.bin", test::PatternImage(300));
    device->SetFaults(BootloaderCommand::Erase, {.silentFirst = 1});
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(updater->upgrade());
    EXPECT_EQ(Count(BootloaderCommand::Erase), 2u);
    EXPECT_THAT(recorder->Reports(), Not(Contains("finished: 5 Erase Failed...")));

    device->SetFaults(BootloaderCommand::Erase, {.silentFirst = 100});
    // The first upgrade closed the image, so the updater must connect again before the second.
    ASSERT_TRUE(updater->connect());
    recorder->Clear();
    const size_t writesBefore = Count(BootloaderCommand::Write);
    const size_t erasesBefore = Count(BootloaderCommand::Erase);
    const uint32_t start = GetTickMs();

    EXPECT_FALSE(updater->upgrade());

    EXPECT_EQ(Count(BootloaderCommand::Erase), erasesBefore + 5);
    EXPECT_EQ(GetTickMs() - start, 5u * 2001u);  // five waits that ran out
    EXPECT_THAT(recorder->Reports(),
                ElementsAre("message: Erasing Firmware...", "finished: 5 Erase Failed..."));
    EXPECT_EQ(Count(BootloaderCommand::Write), writesBefore);  // no upload started
    EXPECT_FALSE(updater->isImageOpen());
}

// 600 bytes makes three blocks. The bad ReadBacks are counted by occurrence, and block 0 is
// retried until it matches, so occurrences 1 to n all fall on block 0's attempts.
TEST_F(StandardUpdateTest, BlocksAreRetriedUntilTheirReadBackMatches)
{
    struct Case {
        const char* name;
        std::set<uint32_t> badReadBacks;  // occurrences of ReadBack answered wrongly
        bool succeeds;
        std::vector<std::string> retries;
    };
    // A retry is one report whose text starts with the progress message and adds a line carrying
    // the retry number.
    const std::string retry = "message: Firmware update in progress...\nUnexpected response. Retrying: ";
    // Five bad read-backs exhaust the attempts: four retries are reported, then the update fails
    // without a fifth.
    const Case cases[] = {
        {"OneBadReadBack", {1}, true, {retry + "1"}},
        {"FourBadReadBacks", {1, 2, 3, 4}, true,
         {retry + "1", retry + "2", retry + "3", retry + "4"}},
        {"FiveBadReadBacks", {1, 2, 3, 4, 5}, false,
         {retry + "1", retry + "2", retry + "3", retry + "4"}},
    };
    folder.Write("image.bin", test::PatternImage(600));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->ClearFaults();
        device->SetFaults(BootloaderCommand::ReadBack, {.corruptReply = c.badReadBacks,
                                                       .corruptPosition = 5});
        ASSERT_TRUE(Connect());
        recorder->Clear();
        // Only messages after this index belong to this case's upgrade.
        const auto before = device->Messages().size();
        ::testing::internal::CaptureStdout();

        EXPECT_EQ(updater->upgrade(), c.succeeds);

        const std::string out = ::testing::internal::GetCapturedStdout();
        std::vector<std::string> retries;
        for (const std::string& report : recorder->Reports())
            if (report.find("Retrying") != std::string::npos)
                retries.push_back(report);
        EXPECT_EQ(retries, c.retries);
        // The first block's Write went out once per attempt, unchanged.
        const auto messages = device->Messages();
        std::vector<Bytes> firstWrites;
        size_t firstReadBacks = 0;
        for (size_t i = before; i < messages.size(); ++i) {
            if (messages[i].command == static_cast<uint8_t>(BootloaderCommand::Write) &&
                messages[i].address == 0)
                firstWrites.push_back(messages[i].raw);
            if (messages[i].command == static_cast<uint8_t>(BootloaderCommand::ReadBack) &&
                messages[i].address == 0)
                ++firstReadBacks;
        }
        // The number of attempts is 1 + 1 = 2, then 4 + 1 = 5, then 5 + 0 = 5, since the failing
        // case has no good attempt.
        const size_t attempts = c.badReadBacks.size() + (c.succeeds ? 1 : 0);
        EXPECT_EQ(firstReadBacks, attempts);
        ASSERT_EQ(firstWrites.size(), attempts);
        // Every retry resends the same bytes for block 0.
        for (const Bytes& write : firstWrites)
            EXPECT_EQ(write, firstWrites.front());
        if (c.succeeds) {
            EXPECT_TRUE(device->Flash() == ExpectedFlash(test::PatternImage(600)));
            // Announced again before the block after the retried one.
            const auto reports = recorder->Reports();
            const auto lastRetry = std::find(reports.begin(), reports.end(), c.retries.back());
            // After the last retry, the progress message is reported again before the next block
            // starts.
            EXPECT_EQ(*(lastRetry + 1), "message: Firmware update in progress...");
            EXPECT_EQ(reports.back(), "finished: 0 Upload complete");
        } else {
            EXPECT_EQ(recorder->Reports().back(), "finished: 3 Write/ Verify Failed");
            // A block that never verifies stops the update before any Checksum, and nothing
            // reaches stdout, not even "Finished".
            EXPECT_TRUE(std::none_of(messages.begin() + static_cast<std::ptrdiff_t>(before),
                                     messages.end(), [](const sim::Message& m) {
                                         return m.command ==
                                                static_cast<uint8_t>(BootloaderCommand::Checksum);
                                     }));
            EXPECT_EQ(out, "");
            EXPECT_FALSE(updater->isImageOpen());
        }
    }
}

TEST_F(StandardUpdateTest, SilentChecksumFailsWithoutAReset)
{
    folder.Write("image.bin", test::PatternImage(700));
    // The Checksum request is sent but its one reply is dropped.
    device->SetFaults(BootloaderCommand::Checksum, {.dropReply = {1}});
    ASSERT_TRUE(Connect());
    ::testing::internal::CaptureStdout();

    EXPECT_FALSE(updater->upgrade());

    // "Finished" is printed before the checksum is checked; "Reset sent" is missing because the
    // checksum never succeeded.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Finished\n");
    EXPECT_EQ(recorder->Reports().back(), "finished: 4 Checksum Failed...");
    EXPECT_THAT(recorder->Reports(), Not(Contains("message: Waiting for reset...")));
    EXPECT_EQ(Count(BootloaderCommand::Reset), 0u);
    EXPECT_FALSE(updater->isImageOpen());
}

TEST_F(StandardUpdateTest, ASecondUpdateInOneProcessIsAsCorrectAsTheFirst)
{
    // The same updater and device run two full connect-and-upgrade cycles with a 5000-byte image.
    // Both cycles must leave the same flash, and the device must see two resets.
    const Bytes image = test::PatternImage(5000);
    folder.Write("image.bin", image);
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(Connect());
        ASSERT_TRUE(updater->upgrade()) << run;
        EXPECT_TRUE(device->Flash() == ExpectedFlash(image)) << run;
    }
    EXPECT_EQ(Count(BootloaderCommand::Reset), 2u);
}

TEST_F(StandardUpdateTest, EveryWayOutMakesExactlyOneFinalReport)
{
    folder.Write("image.bin", test::PatternImage(300));
    // The first Write is answered and every later one goes unanswered.
    device->SetFaults(BootloaderCommand::Write, {.silentAfter = 1});  // then silent
    ASSERT_TRUE(Connect());
    EXPECT_FALSE(updater->upgrade());
    const auto reports = recorder->Reports();
    // Exactly one "finished:" report is made, however many retries came before it.
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [](const std::string& r) { return r.rfind("finished:", 0) == 0; }),
              1);
    EXPECT_EQ(reports.back(), "finished: 3 Write/ Verify Failed");

    // Without an open image nothing is erased.
    recorder->Clear();
    // The failed upgrade closed the image, so this upgrade reports Erase Failed at once, with no
    // "Erasing Firmware..." message.
    EXPECT_FALSE(updater->upgrade());
    EXPECT_THAT(recorder->Reports(), ElementsAre("finished: 5 Erase Failed..."));
}

TEST_F(StandardUpdateTest, ProductIdTextHasFourUpperCaseDigits)
{
    ReplaceDevice(std::make_shared<sim::StandardDevice>(0x00AB, sim::FirmwareVersion{1, 12, 3}));
    // pid=ab, written in lower case with two digits, still matches 0x00AB. The ini has no version
    // line.
    folder.Write("velk.ini", "[midi]\nVelk VX1=vx1\n[vx1]\nbinfile=image.bin\npid=ab\n");
    folder.Write("image.bin", test::PatternImage(10));
    ASSERT_TRUE(Connect());
    // The id text is padded to four digits and shown in upper case.
    EXPECT_EQ(updater->getFoundPIDAsString(), "00AB");
    // The firmware text joins the three parts with dots, keeping a two-digit part as it is.
    EXPECT_EQ(updater->deviceFirmware(), "1.12.3");
}

}  // namespace
}  // namespace velk
