// The shipped velk.ini and images update a simulated device of each shipped
// model, found and read from the build tree's resources folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Common/Update/Updater.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "sim/QR7Device.h"
#include "sim/StandardDevice.h"
#include "sim/DeviceServer.h"
#include "support/Ini.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using ShippedModelsTest = test::VirtualMidiTest;

// Reads the whole file as bytes; a file that cannot be opened reads as nothing, so the result is
// empty and the ASSERT_FALSE below stops the case.
test::Bytes ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return test::Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ShippedModelsTest, EachShippedModelUpdatesFromTheShippedImage)
{
    // Dereferenced without a check: the test needs the resources folder to be found.
    const std::filesystem::path resources = *DefaultResourcesFolder();
    const std::string ini = (resources / "velk.ini").string();
    struct Case {
        const char* model;
        DialectKind dialect;  // as the shipped velk.ini gives it
    };
    const Case cases[] = {
        {"Velk VX1", DialectKind::Standard},
        {"Velk QR7", DialectKind::QR7},
    };
    for (const auto& [model, dialect] : cases) {
        SCOPED_TRACE(model);
        char section[128], pid[128], binfile[128];
        // The [midi] section maps the model name to a section name, and that section gives the hex
        // product id and the image file name; a missing key reads as an empty string.
        ReadIniString("midi", model, "", section, sizeof section, ini.c_str());
        ReadIniString(section, "pid", "", pid, sizeof pid, ini.c_str());
        ReadIniString(section, "binfile", "", binfile, sizeof binfile, ini.c_str());
        const test::Bytes image = ReadFile(resources / binfile);
        ASSERT_FALSE(image.empty());

        std::shared_ptr<sim::SimDevice> device;
        // For the standard device the pid string is parsed as hex, so "BE5F" becomes 0xBE5F;
        // std::stoul throws on an empty or non-numeric value.
        if (dialect == DialectKind::QR7)
            device = std::make_shared<sim::QR7Device>(sim::FirmwareVersion{1, 0, 0});
        else
            device = std::make_shared<sim::StandardDevice>(
                static_cast<uint16_t>(std::stoul(pid, nullptr, 16)), sim::FirmwareVersion{1, 0, 0});
        // Published under the model name, which is what the updater looks for; the server lives
        // until the end of this iteration.
        const auto server = sim::DeviceServer::Publish(midi, model, device);

        auto recorder = std::make_shared<test::UpdateRecorder>();
        Updater updater(midi, resources, std::make_shared<FakeDriverRegistry>());
        updater.setDelegate(recorder);
        updater.start();
        // Each step is asserted, so a failing one stops the case before the next is tried.
        ASSERT_TRUE(updater.findVelk());
        EXPECT_EQ(updater.dialect(), dialect);
        ASSERT_TRUE(updater.startMidiIO());
        ASSERT_TRUE(updater.connect());
        ASSERT_TRUE(updater.upgrade());
        EXPECT_EQ(recorder->Reports().back(), "finished: 0 Upload complete");
        if (dialect == DialectKind::QR7) {
            const test::Bytes flash = static_cast<sim::QR7Device&>(*device).Flash();
            // Compares the image with the first image.size() bytes of the simulated flash; only
            // the QR7 device's flash is checked here.
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        }
    }
}

}  // namespace
}  // namespace velk
