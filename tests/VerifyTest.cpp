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
    void Connect(bool qr7, bool verify, const Bytes& image)
    {
        updater.reset();
        server.reset();
        recorder->Clear();
        folder.Write("image.bin", image);
        if (qr7) {
            auto made = std::make_shared<sim::QR7Device>(sim::FirmwareVersion{1, 0, 0});
            flash = [made] { return made->Flash(); };
            device = made;
        } else {
            auto made = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
            flash = [made] { return made->Flash(); };
            device = made;
        }
        server = sim::DeviceServer::Publish(midi, qr7 ? "Velk QR7" : "Velk VX1", device);
        updater = std::make_unique<Updater>(midi, folder.path(), std::make_shared<FakeDriverRegistry>());
        updater->setDelegate(recorder);
        updater->start();
        updater->setVerifyAfterWriting(verify);
        ASSERT_TRUE(updater->findVelk());
        ASSERT_TRUE(updater->startMidiIO());
        ASSERT_TRUE(updater->connect());
    }
    static Bytes Expected(bool qr7, const Bytes& image)
    {
        if (!qr7)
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

uint8_t ReadBackOf(bool qr7)
{
    return qr7 ? static_cast<uint8_t>(QR7Command::ReadBack)
               : static_cast<uint8_t>(BootloaderCommand::ReadBack);
}

// Every block is read back twice, writing takes the progress to 80 and
// verifying from 80 to 90, and the flash holds the image.
TEST_F(VerifyTest, EveryBlockIsReadBackASecondTime)
{
    for (const bool qr7 : {false, true}) {
        SCOPED_TRACE(qr7 ? "QR7" : "standard");
        const Bytes image = test::PatternImage(qr7 ? 10 * 64 - 5 : 10 * 256 - 5);
        Connect(qr7, true, image);

        ASSERT_TRUE(updater->upgrade());

        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
        EXPECT_EQ(device->RequestCount(ReadBackOf(qr7)), 20u);
        EXPECT_TRUE(flash() == Expected(qr7, image));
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
        Connect(true, verify, image);
        device->SetFaults(setAddress, {.loseRequest = {4}});
        device->SetReplyHook([setAddress](uint8_t command, uint32_t occurrence,
                                          std::vector<sim::Emission>& replies) {
            if (command == setAddress && occurrence == 3 && !replies.empty())
                replies.push_back({replies.front().bytes, 1});
        });

        ASSERT_TRUE(updater->upgrade());

        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
        EXPECT_EQ(flash() == Expected(true, image), verify);
    }
}

// A block that reads back wrong whatever is written fails the update with 3
// before the checksum or the reset.
TEST_F(VerifyTest, ABlockThatStaysWrongFailsTheUpdate)
{
    for (const bool qr7 : {false, true}) {
        SCOPED_TRACE(qr7 ? "QR7" : "standard");
        Connect(qr7, true, test::PatternImage(6 * (qr7 ? 64 : 256) - 10));
        // A read-back that does not follow a write (verification's own)
        // comes back with one bit flipped.
        const uint8_t readBack = ReadBackOf(qr7);
        const uint8_t write = qr7 ? static_cast<uint8_t>(QR7Command::Write)
                                  : static_cast<uint8_t>(BootloaderCommand::Write);
        device->SetReplyHook([readBack, write, last = uint8_t{0}](
                                 uint8_t command, uint32_t, std::vector<sim::Emission>& replies) mutable {
            if (command == readBack && last != write)
                for (sim::Emission& reply : replies)
                    reply.bytes[reply.bytes.size() / 2] ^= 0x01;
            last = command;
        });

        EXPECT_FALSE(updater->upgrade());

        EXPECT_EQ(recorder->Reports().back(), "finished: 3 Write/ Verify Failed");
        const uint8_t finish = qr7 ? static_cast<uint8_t>(QR7Command::Reset)
                                   : static_cast<uint8_t>(BootloaderCommand::Checksum);
        EXPECT_EQ(device->RequestCount(finish), 0u);
        EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr("stays wrong")));
    }
}

}  // namespace
}  // namespace velk
