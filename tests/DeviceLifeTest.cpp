// A device that goes away in the middle of an exchange, and an update asked
// to stop: both end at once with their stage's result, in virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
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

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class DeviceLifeTest : public test::VirtualMidiTest {
protected:
    void SetUp() override
    {
        VirtualMidiTest::SetUp();
        folder.Write("velk.ini", test::kBothDialectsSettings);
        folder.Write("image.bin", test::PatternImage(2048));
    }
    void TearDown() override
    {
        updater.reset();
        server.reset();
        VirtualMidiTest::TearDown();
    }
    void Plug(DialectKind dialect)
    {
        if (dialect == DialectKind::QR7)
            device = std::make_shared<sim::QR7Device>(sim::FirmwareVersion{1, 0, 0});
        else
            device = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
        server = sim::DeviceServer::Publish(midi, test::BothDialectsModel(dialect), device);
        updater = std::make_unique<Updater>(midi, folder.path(), std::make_shared<FakeDriverRegistry>());
        updater->setDelegate(recorder);
        updater->start();
    }
    // Unplugs the device 1 ms after it received the `occurrence`-th request
    // of `command`, which it leaves unanswered unless `answered`.
    void UnplugAt(uint8_t command, uint32_t occurrence, bool answered = false)
    {
        RemoveAt(command, occurrence, answered, [](const MidiEndpoint&) { return true; });
    }
    // As UnplugAt, but only the endpoints `goes` picks are removed.
    void RemoveAt(uint8_t command, uint32_t occurrence, bool answered,
                  std::function<bool(const MidiEndpoint&)> goes)
    {
        device->SetReplyHook([this, command, occurrence, answered, goes](
                                 uint8_t got, uint32_t count, std::vector<sim::Emission>& replies) {
            if (got != command || count != occurrence)
                return;
            if (!answered)
                replies.clear();
            clock.After(1, [this, goes] {
                unpluggedAtMs = GetTickMs();
                // Destinations first, then sources.
                for (const MidiEndpoint& endpoint : midi.Endpoints())
                    if (goes(endpoint))
                        midi.RemoveEndpoint(endpoint.handle);
            });
        });
    }
    bool Connect()
    {
        return updater->findVelk() && updater->startMidiIO() && updater->connect();
    }

    test::ResourceFolder folder{"velk-device-life"};
    std::shared_ptr<sim::SimDevice> device;
    std::unique_ptr<sim::DeviceServer> server;
    std::shared_ptr<test::UpdateRecorder> recorder = std::make_shared<test::UpdateRecorder>();
    std::unique_ptr<Updater> updater;
    uint32_t unpluggedAtMs = 0;
};

// Unplugged while it is being asked something: the step ends with its
// stage's result at once, the request is not repeated to a device that is
// gone, and the log says why.
TEST_F(DeviceLifeTest, UnpluggedMidExchangeFailsTheStepAtOnce)
{
    struct Case {
        const char* name;
        DialectKind dialect;
        uint8_t command;
        uint32_t occurrence;
        std::string report;  // how the last report starts
        bool answered = false;  // the request is answered before the device goes
    };
    const auto standard = [](BootloaderCommand c) { return static_cast<uint8_t>(c); };
    const auto packed = [](QR7Command c) { return static_cast<uint8_t>(c); };
    const Case cases[] = {
        {"StandardBootloaderEntry", DialectKind::Standard,
         standard(BootloaderCommand::EnterBootloader), 1, "connected: 7 "},
        {"StandardVersion", DialectKind::Standard, standard(BootloaderCommand::Version), 1,
         "connected: 8 "},
        {"StandardErase", DialectKind::Standard, standard(BootloaderCommand::Erase), 1,
         "finished: 5 Erase Failed..."},
        {"StandardWrite", DialectKind::Standard, standard(BootloaderCommand::ReadBack), 3,
         "finished: 3 Write/ Verify Failed"},
        // The last block's read-back answered: it goes during the checksum's pauses.
        {"StandardChecksumPauses", DialectKind::Standard, standard(BootloaderCommand::ReadBack),
         9, "finished: 4 Checksum Failed", true},
        {"QR7BootloaderEntry", DialectKind::QR7, packed(QR7Command::EnterBootloader), 1,
         "connected: 7 "},
        {"QR7Erase", DialectKind::QR7, packed(QR7Command::Erase), 1,
         "finished: 5 Erase Failed..."},
        {"QR7Write", DialectKind::QR7, packed(QR7Command::ReadBack), 2,
         "finished: 3 Write/ Verify Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(c.dialect);
        UnplugAt(c.command, c.occurrence, c.answered);
        recorder->Clear();
        log.Clear();
        if (Connect()) {
            EXPECT_FALSE(updater->upgrade());
        }
        ASSERT_FALSE(recorder->Reports().empty());
        EXPECT_THAT(recorder->Reports().back(), StartsWith(c.report));
        EXPECT_NE(unpluggedAtMs, 0u);
        EXPECT_LT(GetTickMs() - unpluggedAtMs, 2000u);
        EXPECT_EQ(device->RequestCount(c.command), c.occurrence);
        EXPECT_THAT(recorder->Reports(), Not(Contains(HasSubstr("Retrying"))));
        EXPECT_THAT(log.lines(), Contains(HasSubstr("was disconnected")));
        updater.reset();
        server.reset();
        unpluggedAtMs = 0;
    }
}

// Either of the device's ports going is the device going: the write in
// progress fails at once and the log names the port that went.
TEST_F(DeviceLifeTest, EitherPortGoneIsTheDeviceGone)
{
    struct Case {
        const char* name;
        MidiEndpoint::Kind goes;
        const char* logged;
    };
    const Case cases[] = {
        {"Destination", MidiEndpoint::Kind::Destination, "its MIDI destination is gone"},
        {"Source", MidiEndpoint::Kind::Source, "its MIDI source is gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plug(DialectKind::Standard);
        RemoveAt(static_cast<uint8_t>(BootloaderCommand::ReadBack), 3, false,
                 [&c](const MidiEndpoint& endpoint) { return endpoint.kind == c.goes; });
        recorder->Clear();
        log.Clear();
        ASSERT_TRUE(Connect());
        EXPECT_FALSE(updater->upgrade());
        EXPECT_THAT(recorder->Reports().back(), StartsWith("finished: 3 Write/ Verify Failed"));
        EXPECT_LT(GetTickMs() - unpluggedAtMs, 2000u);
        EXPECT_EQ(device->RequestCount(BootloaderCommand::ReadBack), 3u);
        EXPECT_THAT(log.lines(), Contains(HasSubstr(c.logged)));
        updater.reset();
        // The port left is unplugged too, before the next case plugs a device in.
        for (const MidiEndpoint& endpoint : midi.Endpoints())
            midi.RemoveEndpoint(endpoint.handle);
        server.reset();
    }
}

// A stop asked for during the erase or between blocks takes effect before
// the next block is written; the blocks written stay whole.
TEST_F(DeviceLifeTest, StopRequestEndsTheUpdateBetweenBlocks)
{
    Plug(DialectKind::Standard);
    device->SetReplyHook([this](uint8_t command, uint32_t occurrence, std::vector<sim::Emission>&) {
        if (command == static_cast<uint8_t>(BootloaderCommand::ReadBack) && occurrence == 2)
            updater->requestStop();
    });
    ASSERT_TRUE(Connect());
    EXPECT_FALSE(updater->upgrade());
    EXPECT_THAT(recorder->Reports().back(), HasSubstr("finished: 11 Update stopped."));
    EXPECT_EQ(device->RequestCount(BootloaderCommand::Write), 2u);
    EXPECT_EQ(device->RequestCount(BootloaderCommand::ReadBack), 2u);
    EXPECT_EQ(device->RequestCount(BootloaderCommand::Checksum), 0u);
    EXPECT_FALSE(updater->isImageOpen());

    // The next update is not stopped by the old request.
    device->SetReplyHook({});
    ASSERT_TRUE(Connect());
    EXPECT_TRUE(updater->upgrade());
    EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
}

}  // namespace
}  // namespace velk
