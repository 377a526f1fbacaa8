// Whole updates of a simulated QR7 (packed dialect) device through the
// virtual MIDI backend, in virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/Update/PackedProtocol.h"
#include "Common/Update/Updater.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "sim/QR7Device.h"
#include "sim/DeviceServer.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using test::Bytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr size_t kFlash = 0x70040;

class QR7UpdateTest : public test::VirtualMidiTest {
protected:
    void SetUp() override
    {
        VirtualMidiTest::SetUp();
        folder.Write("velk.ini", "[midi]\nVelk QR7=qr7\n[qr7]\ntitle=Velk:QR7 Firmware Update\n"
                                 "binfile=qr7.bin\nversion=1.6.0\npid=01A7\n");
        server = sim::DeviceServer::Publish(midi, "Velk QR7", device);
        updater = std::make_unique<Updater>(midi, folder.path(), std::make_shared<FakeDriverRegistry>());
        updater->setDelegate(recorder);
        updater->start();
        // The exchanges of writing alone; verification has tests of its own.
        updater->setNoVerify(true);
    }
    void TearDown() override
    {
        updater.reset();
        VirtualMidiTest::TearDown();
    }

    bool Connect()
    {
        updater->findVelk();
        updater->startMidiIO();
        return updater->connect();
    }
    size_t Count(QR7Command command) const { return device->RequestCount(command); }
    // The messages of `command` the device received, in order.
    std::vector<sim::Message> Requests(QR7Command command) const
    {
        std::vector<sim::Message> requests;
        for (const sim::Message& message : device->Messages())
            if (message.command == static_cast<uint8_t>(command))
                requests.push_back(message);
        return requests;
    }
    // The addresses of the SetAddress requests, in order.
    std::vector<uint32_t> Addresses() const
    {
        std::vector<uint32_t> addresses;
        for (const sim::Message& message : device->Messages())
            if (message.command == static_cast<uint8_t>(QR7Command::SetAddress))
                addresses.push_back(message.address);
        return addresses;
    }

    test::ResourceFolder folder{"velk-qr7"};
    std::unique_ptr<sim::DeviceServer> server;
    std::shared_ptr<sim::QR7Device> device =
        std::make_shared<sim::QR7Device>(sim::FirmwareVersion{1, 10, 3});
    std::shared_ptr<test::UpdateRecorder> recorder = std::make_shared<test::UpdateRecorder>();
    std::unique_ptr<Updater> updater;
};

TEST_F(QR7UpdateTest, ImagesEndUpInTheFlashPaddedWith0xFF)
{
    struct Case {
        const char* name;
        size_t size;
        uint32_t lastAddress;  // of the last block written
    };
    const Case cases[] = {
        {"PartialSecondBlock", 100, 64},
        {"WholeBlocksThenABlankOne", 128, 128},
        {"WholeFlash", kFlash, 0x70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = test::PatternImage(c.size, 7);
        folder.Write("qr7.bin", image);
        const size_t before = Addresses().size();
        const uint32_t resets = device->ResetCount();

        ASSERT_TRUE(Connect());
        EXPECT_EQ(updater->fileSize(), static_cast<int64_t>(c.size));
        EXPECT_TRUE(updater->upgrade());

        Bytes expected(kFlash, 0xFF);
        std::copy(image.begin(), image.end(), expected.begin());
        EXPECT_TRUE(device->Flash() == expected);
        const std::vector<uint32_t> all = Addresses();
        const std::vector<uint32_t> addresses(all.begin() + static_cast<long>(before), all.end());
        ASSERT_EQ(addresses.size(), c.lastAddress / 64 + 1);
        for (size_t i = 0; i < addresses.size(); ++i)
            ASSERT_EQ(addresses[i], i * 64);
        EXPECT_EQ(device->ResetCount(), resets + 1);
        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
        EXPECT_EQ(recorder->Progress().back(), 100.0);
        EXPECT_FALSE(updater->isImageOpen());
    }
}

TEST_F(QR7UpdateTest, TheDeviceGetsTheImageAsItWasAtConnectThoughTheFileIsRewrittenMeanwhile)
{
    const Bytes original = test::PatternImage(100, 7);
    folder.Write("qr7.bin", original);
    ASSERT_TRUE(Connect());
    EXPECT_THAT(log.lines(), Contains(HasSubstr(": 100 bytes, SHA-256 8c06bf1e47164853b8e9bedbf366f6"
                                                "6170b0172d730177a68082098956dd0f81")));
    // Once the first block is on its way, the file becomes another, longer image.
    device->SetReplyHook([&, rewritten = false](uint8_t command, uint32_t, auto&) mutable {
        if (command == static_cast<uint8_t>(QR7Command::Write) && !rewritten) {
            folder.Write("qr7.bin", test::PatternImage(1000, 8));
            rewritten = true;
        }
    });

    EXPECT_TRUE(updater->upgrade());

    Bytes expected(kFlash, 0xFF);
    std::copy(original.begin(), original.end(), expected.begin());
    EXPECT_TRUE(device->Flash() == expected);
    EXPECT_EQ(Addresses(), (std::vector<uint32_t>{0, 64}));
    EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
}

TEST_F(QR7UpdateTest, ReportsAndProgressOfA128ByteImage)
{
    folder.Write("qr7.bin", test::PatternImage(128));
    uint64_t sleepsAtReset = 0;
    device->SetReplyHook([&](uint8_t command, uint32_t, auto&) {
        if (command == static_cast<uint8_t>(QR7Command::Reset))
            sleepsAtReset = clock.sleepCalls();
    });
    ASSERT_TRUE(Connect());
    ::testing::internal::CaptureStdout();
    const bool updated = updater->upgrade();
    // The capture ends before any assertion can leave the test.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(updated);

    EXPECT_EQ(out, "Finished\nReset sent\n");
    EXPECT_THAT(recorder->Reports(),
                ElementsAre("search: 0 Velk QR7", "connected: 0 1.10.3 1.6.0",
                            "message: Erasing Firmware...",
                            "message: Firmware update in progress...",
                            "message: Waiting for reset...", "finished: 0 Upload complete"));
    const std::vector<double> progress = recorder->Progress();
    // Three blocks, then the reset wait's 90 to 100, each whole percent once.
    ASSERT_EQ(progress.size(), 3u + 11u);
    EXPECT_EQ(progress[0], 0.0);
    EXPECT_EQ(progress[1], 45.0);  // before the block at 64
    EXPECT_EQ(progress[2], 90.0);  // before the blank block at 128
    // The reset wait's 12000 steps of 1 ms: 90 at step 1 (as the wait
    // begins), 91 at step 1200, ..., 99 at step 10800, 100 at step 12000
    // (11999 ms in); the update ends 12000 ms in.
    const std::vector<uint32_t> times = recorder->ProgressTimes();
    const uint32_t resetStart = recorder->TimeOf("message: Waiting for reset...");
    for (size_t percent = 0; percent <= 10; ++percent) {
        SCOPED_TRACE(percent);
        EXPECT_EQ(progress[3 + percent], 90.0 + static_cast<double>(percent));
        const uint32_t step = percent == 0 ? 1 : static_cast<uint32_t>(percent) * 1200;
        EXPECT_EQ(times[3 + percent] - resetStart, step - 1);
    }
    EXPECT_EQ(recorder->TimeOf("finished: 0 Upload complete") - resetStart, 12000u);
    // It sleeps from one value to the next, not step by step: ten sleeps
    // up to 100, one more to the end.
    EXPECT_EQ(clock.sleepCalls() - sleepsAtReset, 11u);
}

// The pauses the device relies on, in virtual time: 100 ms before a block
// is tried again, 12 s for the reset. The device answers at once, so they
// are all the time the update takes.
TEST_F(QR7UpdateTest, PausesLastTheirFullTime)
{
    folder.Write("qr7.bin", test::PatternImage(128));
    device->SetFaults(QR7Command::ReadBack, {.corruptReply = {1}, .corruptPosition = 11});
    ASSERT_TRUE(Connect());
    const uint32_t start = GetTickMs();

    ASSERT_TRUE(updater->upgrade());

    const uint32_t total = GetTickMs() - start;
    const auto addresses = Requests(QR7Command::SetAddress);
    const auto readBacks = Requests(QR7Command::ReadBack);
    ASSERT_EQ(addresses.size(), 4u);
    ASSERT_EQ(addresses[1].address, 0u);  // the first block again, after its bad read-back
    const uint32_t retryPause = addresses[1].atMs - readBacks[0].atMs;
    EXPECT_GE(retryPause, 100u);
    EXPECT_EQ(retryPause, 100u);

    const uint32_t resetWait = recorder->TimeOf("finished: 0 Upload complete") -
                               Requests(QR7Command::Reset).back().atMs;
    EXPECT_GE(resetWait, 12000u);
    EXPECT_EQ(resetWait, 12000u);

    EXPECT_EQ(total, 100u + 12000u);
}

// Each step of a block waits for the answer to the one before, or for its
// 2000 ms to run out: the Write only once the address is acknowledged, the
// read-back only once the Write is answered or given up on.
TEST_F(QR7UpdateTest, EachStepOfABlockGoesOutOnlyAfterTheAnswerBefore)
{
    struct Case {
        const char* name;
        sim::CommandFaults address, write;
        uint32_t writeGapMs;     // from each SetAddress to its Write
        uint32_t readBackGapMs;  // from each Write to its ReadBack
    };
    const Case cases[] = {
        {"WriteAnsweredAfter1500ms", {}, {.delayMs = 1500}, 0, 1500},
        {"WriteAnsweredAsTheWaitEnds", {}, {.delayMs = 2000}, 0, 2000},
        {"WriteNotAnswered", {}, {.dropReply = {1, 2}}, 0, 2001},
        {"AddressAnsweredAfter700ms", {.delayMs = 700}, {}, 700, 0},
    };
    const Bytes image = test::PatternImage(100, 3);  // two blocks
    folder.Write("qr7.bin", image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->ClearFaults();
        device->SetFaults(QR7Command::SetAddress, c.address);
        device->SetFaults(QR7Command::Write, c.write);
        ASSERT_TRUE(Connect());
        device->TakeMessages();

        EXPECT_TRUE(updater->upgrade());

        const auto addresses = Requests(QR7Command::SetAddress);
        const auto writes = Requests(QR7Command::Write);
        const auto readBacks = Requests(QR7Command::ReadBack);
        ASSERT_EQ(addresses.size(), 2u);
        ASSERT_EQ(writes.size(), 2u);
        ASSERT_EQ(readBacks.size(), 2u);
        for (size_t block = 0; block < 2; ++block) {
            EXPECT_EQ(writes[block].atMs - addresses[block].atMs, c.writeGapMs) << block;
            EXPECT_EQ(readBacks[block].atMs - writes[block].atMs, c.readBackGapMs) << block;
        }
        Bytes expected(kFlash, 0xFF);
        std::copy(image.begin(), image.end(), expected.begin());
        EXPECT_TRUE(device->Flash() == expected);
        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
    }
}

TEST_F(QR7UpdateTest, EmptyImageIsRefusedBeforeAnythingIsSent)
{
    folder.Write("qr7.bin", Bytes{});
    EXPECT_FALSE(Connect());
    EXPECT_EQ(recorder->Reports().back(), "connected: 6 (none) (none)");
    EXPECT_TRUE(device->Messages().empty());
    EXPECT_THAT(log.lines(), Contains(HasSubstr("is empty")));
}

TEST_F(QR7UpdateTest, BootloaderEntryOutcomes)
{
    struct Case {
        const char* name;
        std::function<void(sim::QR7Device&)> fault;
        int32_t result;
        size_t enterMessages, versionMessages;
        const char* foundPid;
    };
    const Case cases[] = {
        {"AnsweredOnTheThirdAttempt",
         [](auto& d) { d.SetFaults(QR7Command::EnterBootloader, {.silentFirst = 2}); }, 0, 3, 1,
         "FFFF"},
        {"NoAnswerAtAll", [](auto& d) { d.SetFaults(QR7Command::EnterBootloader, {.silentFirst = 9}); },
         7, 5, 0, "0000"},
        {"VersionWithAWrongFirstByte",
         [](auto& d) { d.SetWrongAck(QR7Command::Version, {1, 2, 3, 4, 5}, 0x01); }, 8, 1, 5,
         "FFFF"},
        {"WrongEntryAcknowledgement",
         [](auto& d) { d.SetWrongAck(QR7Command::EnterBootloader, {1, 2, 3, 4, 5}, 0x07); }, 7, 5,
         0, "0000"},
    };
    folder.Write("qr7.bin", test::PatternImage(100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        device = std::make_shared<sim::QR7Device>(sim::FirmwareVersion{1, 10, 3});
        c.fault(*device);
        server = sim::DeviceServer::Publish(midi, "Velk QR7", device);
        updater = std::make_unique<Updater>(midi, folder.path(), std::make_shared<FakeDriverRegistry>());
        updater->setDelegate(recorder);
        updater->start();
        // The exchanges of writing alone; verification has tests of its own.
        updater->setNoVerify(true);

        EXPECT_EQ(Connect(), c.result == 0);

        const std::string versions = c.result == 0 ? " 1.10.3 1.6.0" : " (none) (none)";
        EXPECT_EQ(recorder->Reports().back(), "connected: " + std::to_string(c.result) + versions);
        EXPECT_EQ(Count(QR7Command::EnterBootloader), c.enterMessages);
        EXPECT_EQ(Count(QR7Command::Version), c.versionMessages);
        EXPECT_EQ(updater->getFoundPIDAsString(), c.foundPid);
        EXPECT_EQ(updater->isImageOpen(), c.result == 0);
        EXPECT_EQ(Count(QR7Command::Erase), 0u);
    }
}

TEST_F(QR7UpdateTest, EraseAcknowledgedWithAnotherCodeIsRetried)
{
    folder.Write("qr7.bin", test::PatternImage(100));
    device->SetWrongAck(QR7Command::Erase, {1}, 0x07);
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(updater->upgrade());
    EXPECT_EQ(Count(QR7Command::Erase), 2u);

    device->SetWrongAck(QR7Command::Erase, {3, 4, 5, 6, 7}, 0x07);
    ASSERT_TRUE(updater->connect());
    recorder->Clear();
    EXPECT_FALSE(updater->upgrade());
    EXPECT_EQ(Count(QR7Command::Erase), 2u + 5u);
    EXPECT_EQ(Count(QR7Command::SetAddress), 2u);  // only the first update's blocks
    EXPECT_THAT(recorder->Reports(),
                ElementsAre("message: Erasing Firmware...", "finished: 5 Erase Failed..."));
    EXPECT_FALSE(updater->isImageOpen());
}

TEST_F(QR7UpdateTest, BlocksAreRetriedUntilTheirReadBackMatches)
{
    const std::string retry =
        "message: Firmware update in progress...\nUnexpected response. Retrying: ";
    folder.Write("qr7.bin", test::PatternImage(100));

    // One fault on the first block. Only a read-back that differs and an
    // address acknowledged with another code make it go out again; the
    // Write's acknowledgement and the read-back's own code are not judged.
    struct Case {
        const char* name;
        std::function<void(sim::QR7Device&)> fault;
        std::vector<uint32_t> addresses;  // of the SetAddress requests, in order
        size_t writes;
    };
    const Case cases[] = {
        {"ReadBackDiffers",
         [](auto& d) {
             d.SetFaults(QR7Command::ReadBack, {.corruptReply = {1}, .corruptPosition = 11});
         },
         {0, 0, 64}, 3},
        {"AddressAcknowledgedWithTheWriteCode",
         [](auto& d) { d.SetWrongAck(QR7Command::SetAddress, {1}, 0x04); }, {0, 0, 64}, 2},
        {"WriteAcknowledgedWithTheReadBackCode",
         [](auto& d) { d.SetWrongAck(QR7Command::Write, {1}, 0x05); }, {0, 64}, 2},
        {"ReadBackWithTheWriteCode",
         [](auto& d) { d.SetWrongAck(QR7Command::ReadBack, {1}, 0x04); }, {0, 64}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device = std::make_shared<sim::QR7Device>(sim::FirmwareVersion{1, 10, 3});
        server.reset();
        server = sim::DeviceServer::Publish(midi, "Velk QR7", device);
        c.fault(*device);
        recorder->Clear();
        ASSERT_TRUE(Connect());

        EXPECT_TRUE(updater->upgrade());

        const bool retried = c.addresses.size() > 2;
        std::vector<std::string> expected = {"search: 0 Velk QR7", "connected: 0 1.10.3 1.6.0",
                                             "message: Erasing Firmware...",
                                             "message: Firmware update in progress..."};
        if (retried) {
            expected.push_back(retry + "1");
            expected.push_back("message: Firmware update in progress...");
        }
        expected.push_back("message: Waiting for reset...");
        expected.push_back("finished: 0 Upload complete");
        EXPECT_EQ(recorder->Reports(), expected);
        EXPECT_EQ(Addresses(), c.addresses);  // the same block, resent whole
        EXPECT_EQ(Count(QR7Command::Write), c.writes);
        Bytes flash(kFlash, 0xFF);
        const Bytes image = test::PatternImage(100);
        std::copy(image.begin(), image.end(), flash.begin());
        EXPECT_TRUE(device->Flash() == flash);
    }
}

// Five attempts on a block, then the update fails without a reset.
TEST_F(QR7UpdateTest, ABlockFailsAfterFiveAttempts)
{
    const std::string retry =
        "message: Firmware update in progress...\nUnexpected response. Retrying: ";
    struct Case {
        const char* name;
        std::function<void(sim::QR7Device&)> fault;
        size_t writes, readBacks;  // of the first block
    };
    const Case cases[] = {
        // Addresses go unanswered: nothing is written.
        {"SilentAfterTheErase", [](auto& d) { d.SetFaults(QR7Command::Erase, {.silentAfter = 1}); },
         0, 0},
        {"ReadBackAlwaysDiffers",
         [](auto& d) {
             d.SetFaults(QR7Command::ReadBack,
                         {.corruptReply = {1, 2, 3, 4, 5}, .corruptPosition = 11});
         },
         5, 5},
    };
    folder.Write("qr7.bin", test::PatternImage(100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->ClearFaults();
        c.fault(*device);
        ASSERT_TRUE(Connect());
        recorder->Clear();
        device->TakeMessages();
        const uint32_t resets = device->ResetCount();
        ::testing::internal::CaptureStdout();

        EXPECT_FALSE(updater->upgrade());

        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_THAT(recorder->Reports(),
                    ElementsAre("message: Erasing Firmware...",
                                "message: Firmware update in progress...", retry + "1",
                                retry + "2", retry + "3", retry + "4",
                                "finished: 3 Write/ Verify Failed"));
        EXPECT_THAT(Addresses(), ElementsAre(0u, 0u, 0u, 0u, 0u));
        EXPECT_EQ(Requests(QR7Command::Write).size(), c.writes);
        EXPECT_EQ(Requests(QR7Command::ReadBack).size(), c.readBacks);
        EXPECT_EQ(device->ResetCount(), resets);
        EXPECT_TRUE(Requests(QR7Command::Reset).empty());
        EXPECT_FALSE(updater->isImageOpen());
    }
}

TEST_F(QR7UpdateTest, ImagesWithDataBeyondTheFlashAreRefusedBeforeAnythingIsSent)
{
    Bytes image = test::PatternImage(kFlash);
    image.resize(kFlash + 1000, 0xFF);
    folder.Write("qr7.bin", image);
    ASSERT_TRUE(Connect());  // blank padding is fine, and stays unsent
    ASSERT_TRUE(updater->upgrade());
    EXPECT_EQ(Addresses().back(), 0x70000u);

    image.back() = 0x12;
    folder.Write("qr7.bin", image);
    const size_t messages = device->Messages().size();
    EXPECT_FALSE(updater->connect());
    EXPECT_EQ(recorder->Reports().back(), "connected: 6 (none) (none)");
    EXPECT_EQ(device->Messages().size(), messages);
    EXPECT_THAT(log.lines(), Contains(HasSubstr("459816 bytes, more than the 458816 bytes")));
}

TEST_F(QR7UpdateTest, ABlockIsNotWrittenUntilItsAddressIsAcknowledged)
{
    // The device never hears the second block's address: a write then would
    // land on the first block, whose read-back would match as well.
    const Bytes image = test::PatternImage(192, 5);
    folder.Write("qr7.bin", image);
    device->SetFaults(QR7Command::SetAddress, {.loseRequest = {2}});
    ASSERT_TRUE(Connect());

    EXPECT_TRUE(updater->upgrade());

    Bytes expected(kFlash, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    EXPECT_TRUE(device->Flash() == expected);
    // The lost address is sent again before the block is written.
    EXPECT_THAT(Addresses(), ElementsAre(0u, 64u, 64u, 128u, 192u));
}

}  // namespace
}  // namespace velk
