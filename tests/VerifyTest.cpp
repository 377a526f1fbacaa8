// Verification after writing, in both dialects, in virtual time: every block
// read back a second time, a block that differs written again, and no wrong
// flash reported as success, the double fault the packed dialect cannot see
// within one exchange included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/PackedProtocol.h"
#include "Common/Update/Updater.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "sim/DeviceServer.h"
#include "sim/QR7Device.h"
#include "sim/StandardDevice.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using test::Bytes;

class VerifyTest : public test::VirtualMidiTest {
protected:
    void SetUp() override
    {
        VirtualMidiTest::SetUp();
        folder.Write("velk.ini", test::kBothDialectsSettings);
    }
    void TearDown() override
    {
        updater.reset();
        server.reset();
        VirtualMidiTest::TearDown();
    }
    // A fresh device of the dialect, the updater connected to it with
    // verification `verify`.
    void Connect(DialectKind dialect, bool verify, const Bytes& image)
    {
        updater.reset();
        server.reset();
        recorder->Clear();
        folder.Write("image.bin", image);
        if (dialect == DialectKind::QR7) {
            auto made = std::make_shared<sim::QR7Device>(sim::FirmwareVersion{1, 0, 0});
            flash = [made] { return made->Flash(); };
            device = made;
        } else {
            auto made = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
            flash = [made] { return made->Flash(); };
            device = made;
        }
        server = sim::DeviceServer::Publish(midi, test::BothDialectsModel(dialect), device);
        updater = std::make_unique<Updater>(midi, folder.path(), std::make_shared<FakeDriverRegistry>());
        updater->setDelegate(recorder);
        updater->start();
        updater->setVerifyAfterWriting(verify);
        updater->setNoVerify(!verify);
        ASSERT_TRUE(updater->findVelk());
        ASSERT_TRUE(updater->startMidiIO());
        ASSERT_TRUE(updater->connect());
    }
    static Bytes Expected(DialectKind dialect, const Bytes& image)
    {
        if (dialect == DialectKind::Standard)
            return test::ExpectedStandardFlash(image);
        Bytes expected(sim::QR7Device::kFlashSize, 0xFF);
        std::copy(image.begin(), image.end(), expected.begin());
        return expected;
    }

    test::ResourceFolder folder{"velk-verify"};
    std::shared_ptr<sim::SimDevice> device;
    std::function<Bytes()> flash;
    std::unique_ptr<sim::DeviceServer> server;
    std::shared_ptr<test::UpdateRecorder> recorder = std::make_shared<test::UpdateRecorder>();
    std::unique_ptr<Updater> updater;
};

// The commands of each dialect the cases count or watch for.
struct Commands {
    uint8_t write, readBack;
    uint8_t finish;  // what follows the last block: the checksum, or the reset
};

Commands CommandsOf(DialectKind dialect)
{
    constexpr auto standard = [](BootloaderCommand c) { return static_cast<uint8_t>(c); };
    constexpr auto packed = [](QR7Command c) { return static_cast<uint8_t>(c); };
    if (dialect == DialectKind::QR7)
        return {packed(QR7Command::Write), packed(QR7Command::ReadBack), packed(QR7Command::Reset)};
    return {standard(BootloaderCommand::Write), standard(BootloaderCommand::ReadBack),
            standard(BootloaderCommand::Checksum)};
}

size_t BlockBytes(DialectKind dialect)
{
    return MakeDialect(dialect)->blockBytes();
}

// The QR7, whose device checks no whole image, verifies unless told not to;
// the standard dialect only when asked; asking wins over the opt-out.
TEST_F(VerifyTest, EachDialectVerifiesByItsDefaultUnlessToldOtherwise)
{
    struct Case {
        DialectKind dialect;
        bool verify, noVerify;
        bool verifies;
    };
    const Case cases[] = {
        {DialectKind::QR7, false, false, true},       {DialectKind::QR7, false, true, false},
        {DialectKind::QR7, true, true, true},         {DialectKind::Standard, false, false, false},
        {DialectKind::Standard, true, false, true},   {DialectKind::Standard, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(DialectName(c.dialect)) + (c.verify ? " verify" : "") +
                     (c.noVerify ? " no-verify" : ""));
        const Bytes image = test::PatternImage(4 * BlockBytes(c.dialect));
        Connect(c.dialect, false, image);
        updater->setVerifyAfterWriting(c.verify);
        updater->setNoVerify(c.noVerify);

        ASSERT_TRUE(updater->upgrade());

        const size_t blocks = 5;  // four whole ones and the blank one behind them
        EXPECT_EQ(device->RequestCount(CommandsOf(c.dialect).readBack),
                  (c.verifies ? 2 : 1) * blocks);
        EXPECT_TRUE(flash() == Expected(c.dialect, image));
    }
}

// Every block is read back twice, writing takes the progress to 80 and
// verifying from 80 to 90, and the flash holds the image.
TEST_F(VerifyTest, EveryBlockIsReadBackASecondTime)
{
    for (const DialectKind dialect : kDialectKinds) {
        SCOPED_TRACE(DialectName(dialect));
        const Bytes image = test::PatternImage(10 * BlockBytes(dialect) - 5);
        Connect(dialect, true, image);

        ASSERT_TRUE(updater->upgrade());

        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
        EXPECT_EQ(device->RequestCount(CommandsOf(dialect).readBack), 20u);
        EXPECT_TRUE(flash() == Expected(dialect, image));
        // The progress values, split where "Verifying firmware..." came.
        const std::vector<std::string> events = recorder->Events();
        const std::vector<double> progress = recorder->Progress();
        size_t index = 0;
        bool verifying = false, verified = false;
        for (const std::string& event : events) {
            if (event == "message: Verifying firmware...")
                verifying = true;
            if (event == "message: Waiting for reset...")
                verified = true;
            if (event != "progress")
                continue;
            const double value = progress[index++];
            if (!verifying) {
                EXPECT_LE(value, 80.0);
            } else if (!verified) {
                EXPECT_TRUE(value >= 80.0 && value <= 90.0) << value;
            }
        }
        EXPECT_TRUE(verifying);
    }
}

// The packed dialect's double fault: the address request of a block is lost
// and a late copy of the previous address's acknowledgement stands in for
// its answer, so the block lands on the previous one, whose read-back then
// matches. Without verification that is success over a wrong flash; with it
// the pass finds both blocks and writes them again.
TEST_F(VerifyTest, QR7DoubleFaultIsFoundAndMended)
{
    const auto setAddress = static_cast<uint8_t>(QR7Command::SetAddress);
    const Bytes image = test::PatternImage(8 * 64);
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verified" : "not verified");
        Connect(DialectKind::QR7, verify, image);
        device->SetFaults(setAddress, {.loseRequest = {4}});
        device->SetReplyHook([setAddress](uint8_t command, uint32_t occurrence,
                                          std::vector<sim::Emission>& replies) {
            if (command == setAddress && occurrence == 3 && !replies.empty())
                replies.push_back({replies.front().bytes, 1});
        });

        ASSERT_TRUE(updater->upgrade());

        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
        EXPECT_EQ(flash() == Expected(DialectKind::QR7, image), verify);
    }
}

// A block found wrong while verifying is written again; when that write
// itself needs a retry, the status says "Verifying" again once it is done.
TEST_F(VerifyTest, AWriteRetriedWhileVerifyingSaysVerifyingAgain)
{
    for (const DialectKind dialect : kDialectKinds) {
        SCOPED_TRACE(DialectName(dialect));
        const Bytes image = test::PatternImage(4 * BlockBytes(dialect) - 5);
        Connect(dialect, true, image);
        // Read-backs 1-4 follow the writes. The first block's verification
        // reads (5-9) and the read-back of its first rewrite (10) come back
        // wrong; the second rewrite holds.
        const uint8_t readBack = CommandsOf(dialect).readBack;
        device->SetReplyHook([readBack](uint8_t command, uint32_t occurrence,
                                        std::vector<sim::Emission>& replies) {
            if (command == readBack && occurrence >= 5 && occurrence <= 10)
                for (sim::Emission& reply : replies)
                    reply.bytes[reply.bytes.size() / 2] ^= 0x01;
        });

        ASSERT_TRUE(updater->upgrade());

        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
        EXPECT_TRUE(flash() == Expected(dialect, image));
        const std::vector<std::string> reports = recorder->Reports();
        const auto retry = std::find(reports.begin(), reports.end(),
                                     "message: Firmware update in progress...\nUnexpected "
                                     "response. Retrying: 1");
        ASSERT_NE(retry, reports.end());
        ASSERT_NE(retry + 1, reports.end());
        EXPECT_EQ(*(retry + 1), "message: Verifying firmware...");
    }
}

// A block that reads back wrong whatever is written fails the update with 3
// before the checksum or the reset.
TEST_F(VerifyTest, ABlockThatStaysWrongFailsTheUpdate)
{
    for (const DialectKind dialect : kDialectKinds) {
        SCOPED_TRACE(DialectName(dialect));
        Connect(dialect, true, test::PatternImage(6 * BlockBytes(dialect) - 10));
        // A read-back that does not follow a write (verification's own)
        // comes back with one bit flipped.
        const Commands commands = CommandsOf(dialect);
        const uint8_t readBack = commands.readBack, write = commands.write;
        device->SetReplyHook([readBack, write, last = uint8_t{0}](
                                 uint8_t command, uint32_t, std::vector<sim::Emission>& replies) mutable {
            if (command == readBack && last != write)
                for (sim::Emission& reply : replies)
                    reply.bytes[reply.bytes.size() / 2] ^= 0x01;
            last = command;
        });

        EXPECT_FALSE(updater->upgrade());

        EXPECT_EQ(recorder->Reports().back(), "finished: 3 Write/ Verify Failed");
        EXPECT_EQ(device->RequestCount(commands.finish), 0u);
        EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr("stays wrong")));
    }
}

}  // namespace
}  // namespace velk
