/*
 * Checks how the Updater discovers a device, against the base fixture's virtual MIDI backend and a
 * fake driver registry. Each test writes a velk.ini into a resources folder and attaches devices,
 * then has findVelk search through Discover. It checks what the delegate's searchEnded heard and
 * the resulting profile, dialect, image path and driver version. The results seen are 0 for one
 * device found, 1 for none, 2 for too many and 10 for a loaded driver that is too old. Further
 * tests cover the shipped settings, CompareVersions and LinuxDriverRegistry against a folder laid
 * out like the system's.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/Update/Updater.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "platform/linux/LinuxDriverRegistry.h"
#include "support/Ini.h"
#include "support/Resources.h"
#include "support/VersionCompare.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// What the delegate heard of each discovery.
struct SearchReport {
    // deviceGiven keeps a null device apart from an empty name, since both are stored as "".
    bool deviceGiven;
    std::string device;
    int32_t result;
    // The defaulted equality lets ElementsAre compare whole reports.
    bool operator==(const SearchReport&) const = default;
};

// Only searchEnded is overridden, so the recorder keeps nothing but discovery results.
struct SearchRecorder : iUpdate {
    std::vector<SearchReport> reports;
    void searchEnded(const char* device, int32_t result) override
    {
        reports.push_back({device != nullptr, device ? device : "", result});
    }
};

// A folder to write a settings file into, the fake driver registry, and
// the virtual MIDI backend of the base fixture.
class DiscoveryTest : public test::VirtualMidiTest {
protected:
    void SetUp() override
    {
        VirtualMidiTest::SetUp();
        // The resources folder lies inside a folder of the test's own, so
        // that files can be put just outside it.
        folder_ = base_.path() / "resources";
        fs::create_directories(folder_);
    }
    void TearDown() override
    {
        // The Updater is destroyed before the base fixture tears down the MIDI backend it was
        // given.
        updater_.reset();
        VirtualMidiTest::TearDown();
    }

    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before any search reads it.
    void WriteIni(const std::string& text) { std::ofstream(folder_ / "velk.ini") << text; }
    void AddDevice(const std::string& model)
    {
        midi.AttachDevice(model, std::make_shared<test::ScriptedDevice>());
    }
    // The Updater is made once, with the recorder as its delegate, and every call runs findVelk
    // again. A later call therefore searches again with the same Updater against the settings file
    // as it is now. Tests that need a fresh Updater reset updater_ first.
    Updater& Discover()
    {
        if (!updater_) {
            updater_ = std::make_unique<Updater>(midi, folder_, drivers);
            updater_->setDelegate(recorder);
            updater_->start();
        }
        updater_->findVelk();
        return *updater_;
    }
    std::vector<SearchReport> Reports() const { return recorder->reports; }

    // drivers reaches the Updater only when the Updater is made, so a replacement takes effect
    // only after updater_ is reset.
    std::shared_ptr<FakeDriverRegistry> drivers = std::make_shared<FakeDriverRegistry>();
    std::shared_ptr<SearchRecorder> recorder = std::make_shared<SearchRecorder>();
    test::ResourceFolder base_{"velk-discovery"};
    fs::path folder_;
    std::unique_ptr<Updater> updater_;
};

TEST_F(DiscoveryTest, NoDestinationsAtAllFindsNoDevice)
{
    WriteIni("[midi]\nModelX=devx\n");
    const Updater& updater = Discover();
    EXPECT_FALSE(updater.bReadyForConnection());
    EXPECT_THAT(Reports(), ElementsAre(SearchReport{false, "", 1}));
}

TEST_F(DiscoveryTest, SettingsThatListNoModelAreReported)
{
    AddDevice("ModelX");
    // The null entry means no settings file at all; the other file has a section but no [midi]
    // models.
    for (const char* ini : {static_cast<const char*>(nullptr), "[devx]\nbinfile=x.bin\n"}) {
        recorder->reports.clear();
        updater_.reset();
        // The previous pass's file is removed, so the null case truly has none.
        fs::remove(folder_ / "velk.ini");
        if (ini)
            WriteIni(ini);
        test::LogCapture lines;

        Discover();

        EXPECT_THAT(Reports(), ElementsAre(SearchReport{false, "", 1}));
        // Exactly one log line is allowed, so the reason is logged once and nothing else is.
        ASSERT_EQ(lines.lines().size(), 1u);
        EXPECT_THAT(lines.lines()[0], ::testing::HasSubstr(ini ? "lists no MIDI models"
                                                               : "No settings file (velk.ini)"));
    }
}

TEST_F(DiscoveryTest, SettingsFilesThatCannotBeReadAreRefusedSayingWhy)
{
    using Keep = std::shared_ptr<void>;
    // Keep holds whatever object creates the special file (a FIFO or a socket), so the file lasts
    // until the case ends.
    struct Case {
        const char* name;
        std::function<Keep(const fs::path&)> make;  // makes the settings file at the path
        const char* why;
    };
    const Case cases[] = {
        {"NamedPipeNobodyWrites",
         [](const fs::path& p) { return Keep(std::make_shared<test::UnattendedFifo>(p)); },
         "velk.ini is a named pipe (FIFO), not a file"},
        {"Socket", [](const fs::path& p) { return Keep(std::make_shared<test::UnixSocketFile>(p)); },
         "velk.ini is a socket, not a file"},
        {"EndlessDevice",
         [](const fs::path& p) {
             // /dev/zero is a character device that would never reach end of file if read.
             fs::create_symlink("/dev/zero", p);
             return Keep();
         },
         "velk.ini is a character device, not a file"},
        {"Directory",
         [](const fs::path& p) {
             fs::create_directory(p);
             return Keep();
         },
         "velk.ini is a directory, not a file"},
        {"SymbolicLinkLoop",
         [](const fs::path& p) {
             // The link names itself, so opening it loops.
             fs::create_symlink("velk.ini", p);
             return Keep();
         },
         "velk.ini cannot be opened: it is a symbolic link loop"},
        {"LongerThanASettingsFileMayBe",
         [](const fs::path& p) {
             // The 19 bytes of settings plus kMaxIniFileBytes newlines give the 1048595 bytes in
             // the message, 19 more than the 1048576 limit.
             std::ofstream(p) << "[midi]\nModelX=devx\n" << std::string(kMaxIniFileBytes, '\n');
             return Keep();
         },
         "velk.ini is 1048595 bytes, more than a settings file may have (1048576)"},
    };
    AddDevice("ModelX");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->reports.clear();
        updater_.reset();
        // remove_all is used because the Directory case leaves a folder behind, which remove alone
        // would not delete if it had contents.
        fs::remove_all(folder_ / "velk.ini");
        const Keep kept = c.make(folder_ / "velk.ini");
        test::LogCapture lines;

        Discover();

        EXPECT_THAT(Reports(), ElementsAre(SearchReport{false, "", 1}));
        ASSERT_EQ(lines.lines().size(), 1u);
        EXPECT_THAT(lines.lines()[0], ::testing::StartsWith("ERROR: The settings file cannot be "
                                                            "read: "));
        EXPECT_THAT(lines.lines()[0], ::testing::HasSubstr(c.why));
        fs::remove_all(folder_ / "velk.ini");
    }
}

TEST_F(DiscoveryTest, OneListedDeviceFillsTheProfileWithDefaults)
{
    WriteIni("[midi]\nModelX=devx\n[devx]\nbinfile=devx.bin\npid=0102\n");
    // A destination whose model is not listed in [midi] is ignored, so exactly one device is
    // found.
    midi.AddDestination("Unlisted");
    AddDevice("ModelX");

    const Updater& updater = Discover();

    EXPECT_THAT(Reports(), ElementsAre(SearchReport{true, "ModelX", 0}));
    const DeviceProfile& profile = updater.deviceProfile();
    EXPECT_STREQ(profile.deviceName, "ModelX");
    EXPECT_STREQ(profile.binFileName, "devx.bin");
    // pid=0102 is read as hexadecimal, giving 0x0102.
    EXPECT_EQ(profile.PID, 0x0102);
    // The title, version, mindriver and bundleid keys are absent, so these fields take their
    // defaults.
    EXPECT_STREQ(profile.appTitle, "Velk Firmware Update");
    EXPECT_STREQ(profile.versionString, "Unknown");
    EXPECT_STREQ(profile.minDriverVersion, "0.0.0");
    EXPECT_STREQ(profile.bundleID, "");
    EXPECT_EQ(updater.dialect(), DialectKind::Standard);
    EXPECT_TRUE(updater.bReadyForConnection());
    EXPECT_EQ(updater.driverVersion(), "Not found");
    // devx.bin was never written into the resources folder, so no image path is set.
    EXPECT_EQ(updater.binPath(), std::nullopt);  // no such file among the resources
}

TEST_F(DiscoveryTest, ImagePathIsSetOnlyForAFileInsideTheResources)
{
    // Every name below names a file that exists, so that only the guard
    // against names reaching outside the folder can refuse one.
    std::ofstream(folder_ / "devx.bin") << "image";
    // outside.bin sits in the test's own folder, one level above resources, so "../outside.bin"
    // names an existing file.
    std::ofstream(base_.path() / "outside.bin") << "not a resource";
    fs::create_directories(folder_ / "sub");
    struct Case {
        std::string binfile;
        bool taken;
    };
    const Case cases[] = {
        {"devx.bin", true},
        {"sub/../devx.bin", false},  // any ".." part
        {"../outside.bin", false},
        {"../resources/devx.bin", false},
        {(base_.path() / "outside.bin").string(), false},  // absolute
        {(folder_ / "devx.bin").string(), false},          // absolute, even inside
        {"", false},
    };
    AddDevice("ModelX");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binfile);
        if (!c.binfile.empty()) {
            // Each non-empty name resolves to an existing regular file (an absolute name replaces
            // folder_ in the join), so only the name's form can be refused.
            ASSERT_TRUE(fs::is_regular_file(folder_ / c.binfile));
        }
        WriteIni("[midi]\nModelX=devx\n[devx]\nbinfile=" + c.binfile + "\n");
        Updater& updater = Discover();
        EXPECT_EQ(updater.binPath(),
                  c.taken ? std::optional((folder_ / c.binfile).string()) : std::nullopt);
        if (!c.taken) {
            // With no image path, connect fails and no image is left open.
            updater.startMidiIO();
            EXPECT_FALSE(updater.connect());
            EXPECT_FALSE(updater.isImageOpen());
        }
    }
}

TEST_F(DiscoveryTest, TwoListedDestinationsAreTooMany)
{
    WriteIni("[midi]\nModelX=devx\nModelY=devy\n[devx]\nversion=1.0.0\n");
    AddDevice("ModelX");
    // Listing both models and having a destination for each makes two candidates, even though
    // ModelY has no device behind it.
    midi.AddDestination("ModelY");  // a second listed destination, device or not

    const Updater& updater = Discover();

    EXPECT_THAT(Reports(), ElementsAre(SearchReport{false, "", 2}));
    EXPECT_FALSE(updater.bReadyForConnection());
    // Both candidates are kept in devicesFound even though the search fails with 2.
    EXPECT_EQ(updater.devicesFound().size(), 2u);
}

// A chosen model narrows the search to its destinations; a chosen image
// replaces the one the settings name, wherever it lies.
TEST_F(DiscoveryTest, AChosenDeviceNarrowsTheSearchAndAChosenImageReplacesTheListedOne)
{
    WriteIni("[midi]\nModelX=devx\nModelY=devy\n[devx]\nbinfile=devx.bin\n"
             "[devy]\nbinfile=devy.bin\n");
    std::ofstream(folder_ / "devx.bin") << "image";
    std::ofstream(folder_ / "devy.bin") << "image";
    AddDevice("ModelX");
    AddDevice("ModelY");
    struct Case {
        std::string device, image;
        int32_t result;
        std::string found, binPath;
    };
    const std::string outside = (base_.path() / "given.bin").string();
    // The empty choice leaves both devices, giving 2. "modely" matches ModelY without regard to
    // case and reports the listed spelling. The unlisted ModelZ gives 1. A chosen image outside
    // the resources is still taken as given.
    const Case cases[] = {
        {"", "", 2, "", ""},
        {"ModelX", "", 0, "ModelX", (folder_ / "devx.bin").string()},
        {"modely", "", 0, "ModelY", (folder_ / "devy.bin").string()},
        {"ModelZ", "", 1, "", ""},
        {"ModelY", outside, 0, "ModelY", outside},
    };
    // This first search creates updater_, so that a device and an image can be chosen before each
    // later search.
    Discover();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " " + c.image);
        updater_->chooseDevice(c.device);
        updater_->chooseImage(c.image);
        Updater& updater = Discover();
        EXPECT_EQ(Reports().back(), (SearchReport{c.result == 0, c.found, c.result}));
        if (c.result == 0) {
            EXPECT_EQ(updater.binPath(), c.binPath);
        }
    }
}

TEST_F(DiscoveryTest, ModelKeysMatchWithoutRegardToCaseAndNeedAValue)
{
    struct Case {
        const char* ini;
        int32_t result;
    };
    const Case cases[] = {
        {"[MIDI]\nabc=devx\n", 0},
        {"[midi]\nABC=\n", 1},
        {"[midi]\nABC =devx\n", 1},  // spaces belong to the key
        {"[other]\nABC=devx\n", 1},
    };
    AddDevice("ABC");
    for (const Case& c : cases) {
        // updater_ is kept across cases, so each search must read the rewritten file anew.
        recorder->reports.clear();
        WriteIni(c.ini);
        Discover();
        ASSERT_EQ(Reports().size(), 1u);
        EXPECT_EQ(Reports()[0].result, c.result) << c.ini;
    }
}

TEST_F(DiscoveryTest, UnreadableOrOverlongModelNamesNeverMatchAndTheSearchGoesOn)
{
    const std::string longName(64, 'L');
    WriteIni("[midi]\nModelX=devx\n" + longName + "=devx\n");
    const MidiObject unreadable = midi.AddDestination("ModelX");
    // The first ModelX destination has no readable model name, and the 64-character name is too
    // long to match; both are skipped, and the attached ModelX is still the single device found.
    midi.SetModelName(unreadable, std::nullopt);
    midi.AddDestination(longName);
    AddDevice("ModelX");

    Discover();

    EXPECT_THAT(Reports(), ElementsAre(SearchReport{true, "ModelX", 0}));
}

TEST_F(DiscoveryTest, ProductIdIsReadAsHexadecimal)
{
    struct Case {
        const char* line;
        uint16_t pid;
    };
    const Case cases[] = {
        {"pid=12ab\n", 0x12AB}, {"pid=0x12AB\n", 0x12AB}, {"", 0},
        {"pid=1FFFF\n", 0xFFFF}, {"pid= 7f junk\n", 0x7F}, {"pid=zz\n", 0},
    };
    AddDevice("ModelX");
    for (const Case& c : cases) {
        WriteIni(std::string("[midi]\nModelX=devx\n[devx]\n") + c.line);
        EXPECT_EQ(Discover().deviceProfile().PID, c.pid) << c.line;
    }
}

TEST_F(DiscoveryTest, OnlyTheExactQR7TitleSelectsThePackedDialect)
{
    struct Case {
        const char* title;  // nullptr: no title line
        DialectKind dialect;
    };
    // Only the exact title, with the same case and no trailing space, selects QR7.
    const Case cases[] = {
        {"Velk:QR7 Firmware Update", DialectKind::QR7},
        {"velk:qr7 firmware update", DialectKind::Standard},
        {"Velk:QR7 Firmware Update ", DialectKind::Standard},
        {nullptr, DialectKind::Standard},  // and a standard device after a QR7 one is standard again
    };
    AddDevice("ModelX");
    for (const Case& c : cases) {
        WriteIni(std::string("[midi]\nModelX=devx\n[devx]\n") +
                 (c.title ? std::string("title=") + c.title + "\n" : ""));
        // updater_ is kept across cases, so the dialect must be set again from each file and not
        // left over from the previous one.
        EXPECT_EQ(Discover().dialect(), c.dialect) << (c.title ? c.title : "(none)");
    }
}

TEST_F(DiscoveryTest, ValuesLongerThanTheirFieldsAreCut)
{
    WriteIni("[midi]\nModelX=devx\n[devx]\nversion=" + std::string(40, 'v') +
             "\nmindriver=" + std::string(20, '9') + "\n");
    AddDevice("ModelX");
    const DeviceProfile& profile = Discover().deviceProfile();
    // 40 characters are cut to 31 and 20 are cut to 15.
    EXPECT_EQ(std::string(profile.versionString), std::string(31, 'v'));
    EXPECT_EQ(std::string(profile.minDriverVersion), std::string(15, '9'));
}

TEST_F(DiscoveryTest, DriverCheckRefusesOnlyALoadedDriverOlderThanTheMinimum)
{
    // Versions: nullptr for "cannot be read" (installed) and "absent" (shown).
    struct Case {
        const char* name;
        const char* mindriver;  // nullptr: no mindriver line
        bool installed;
        const char* installedVersion;
        bool loaded;
        int32_t result;
        const char* driverVersion;
    };
    // 1.9.2 is older than 1.10.0 because 9 < 10 as numbers, and only a driver that is both loaded
    // and too old gives 10. Because "1.2" orders before "1.2.0", 1.2.0 meets the minimum. A
    // missing mindriver counts as "0.0.0", and a version that cannot be read gives no refusal and
    // no driver version.
    const Case cases[] = {
        {"LoadedAndTooOld", "1.10.0", true, "1.9.2", true, 10, "1.9.2"},
        {"InstalledNotLoaded", "1.10.0", true, "1.9.2", false, 0, "1.9.2"},
        {"NotFound", "1.10.0", false, nullptr, false, 0, "Not found"},
        {"ShorterMinimumOrdersFirst", "1.2", true, "1.2.0", true, 0, "1.2.0"},
        {"EqualVersions", "1.10.0", true, "1.10.0", true, 0, "1.10.0"},
        {"NoMinimumMeansZero", nullptr, true, "0.0.1", true, 0, "0.0.1"},
        {"VersionUnreadable", "9.0.0", true, nullptr, true, 0, nullptr},
    };
    auto text = [](const char* value) {
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    AddDevice("ModelX");
    for (const Case& c : cases) {
        recorder->reports.clear();
        // A new registry is made for each case; it takes effect because updater_ is reset below.
        drivers = std::make_shared<FakeDriverRegistry>();
        if (c.installed)
            drivers->Install("snd_velk", {text(c.installedVersion), c.loaded});
        updater_.reset();
        WriteIni(std::string("[midi]\nModelX=devx\n[devx]\nbundleid=snd_velk\n") +
                 (c.mindriver ? std::string("mindriver=") + c.mindriver + "\n" : ""));

        const Updater& updater = Discover();

        EXPECT_THAT(Reports(), ElementsAre(SearchReport{true, "ModelX", c.result})) << c.name;
        EXPECT_EQ(updater.driverVersion(), text(c.driverVersion)) << c.name;
        // Even a result of 10 leaves the device ready for connection.
        EXPECT_TRUE(updater.bReadyForConnection()) << c.name;
    }
}

TEST_F(DiscoveryTest, LaterSearchKeepsTheProfileButClosesTheEarlierPorts)
{
    WriteIni("[midi]\nModelX=devx\n[devx]\nversion=3.0.0\n");
    AddDevice("ModelX");
    Updater& updater = Discover();
    ASSERT_TRUE(updater.startMidiIO());

    // Renaming the destination's model leaves no listed device for the second search.
    midi.SetModelName(test::EndpointsNamed(midi, "ModelX").destination, "Gone");
    Discover();

    // The second search closes the ports opened by the first and is no longer ready, yet the
    // profile keeps the first search's version.
    EXPECT_FALSE(updater.bMidiIOStarted());
    EXPECT_FALSE(updater.bReadyForConnection());
    EXPECT_STREQ(updater.deviceProfile().versionString, "3.0.0");
    EXPECT_EQ(Reports().back().result, 1);
}

TEST(Resources, ShippedSettingsAreFoundBesideTheProgram)
{
    const std::optional<fs::path> folder = DefaultResourcesFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(fs::is_regular_file(*folder / "velk.ini"));
    // An Updater with no MIDI still takes its settings path from the default resources folder.
    EXPECT_EQ(Updater(NoMidi()).iniPath(), (*folder / "velk.ini").string());
}

TEST(Resources, ShippedSettingsListAStandardAndAQR7Model)
{
    const std::string ini = (*DefaultResourcesFolder() / "velk.ini").string();
    std::shared_ptr<FakeDriverRegistry> drivers = std::make_shared<FakeDriverRegistry>();
    for (const char* section : {"vx1", "qr7"}) {
        for (const char* key : {"binfile", "version", "pid", "mindriver"}) {
            char value[128];
            // The default of "" leaves an absent key empty, and that fails the check.
            ReadIniString(section, key, "", value, sizeof value, ini.c_str());
            EXPECT_STRNE(value, "") << section << "." << key;
        }
    }
    char title[128];
    ReadIniString("qr7", "title", "", title, sizeof title, ini.c_str());
    EXPECT_STREQ(title, Updater::kQR7Title);
}

TEST(VersionCompare, DigitRunsCompareByValue)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Digit runs compare by value, so "01.2" equals "1.2" and "2" is before "10". Extra trailing
    // text makes a string greater, as with "1.2.0a" after "1.2.0". The 20-digit runs still compare
    // correctly, even though they exceed 64 bits.
    const Case cases[] = {
        {"1.10.0", "1.9.2", 1},  {"1.2", "1.2.0", -1},      {"1.2.0", "1.2.0", 0},
        {"01.2", "1.2", 0},      {"0.0.0", "0.0.1", -1},    {"1.2.0a", "1.2.0", 1},
        {"1.2a", "1.2b", -1},    {"2", "10", -1},           {"", "0", -1},
        {"99999999999999999999", "99999999999999999998", 1},
    };
    for (const Case& c : cases) {
        const int order = CompareVersions(c.a, c.b);
        // Only the sign of the result counts, and the reversed call must give the opposite sign.
        EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
        const int reverse = CompareVersions(c.b, c.a);
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order) << c.b << " vs " << c.a;
    }
}

// The kernel-module registry against a folder laid out like the system's.
TEST(LinuxDriverRegistry, LoadedModulesHaveVersionsAndListedOnesAreLocated)
{
    const test::ResourceFolder folder("velk-driver-root");
    const fs::path& root = folder.path();
    // A folder under sys/module marks a loaded module, and its version file gives the version;
    // "plain" has no version file.
    fs::create_directories(root / "sys/module/snd_usb_velk");
    std::ofstream(root / "sys/module/snd_usb_velk/version") << "1.3.0\n";
    fs::create_directories(root / "sys/module/plain");
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    // The registry looks under lib/modules for the running kernel's release, which uname supplies.
    const fs::path modules = root / "lib/modules" / system.release;
    fs::create_directories(modules);
    // snd-velk-old is listed in modules.dep but has no sys/module folder, so it is located but not
    // loaded; its '-' and the id's '_' match alike.
    std::ofstream(modules / "modules.dep") << "kernel/sound/usb/snd-velk-old.ko.xz: kernel/x.ko\n";
    // etc exists, so "../../etc" can be refused only for the form of the id.
    fs::create_directories(root / "etc");

    LinuxDriverRegistry registry(root);
    struct Case {
        const char* id;
        bool located, loaded;
        const char* version;  // nullptr: none
    };
    const Case cases[] = {
        {"snd_usb_velk", true, true, "1.3.0"},
        {"snd-usb-velk", true, true, "1.3.0"},  // '-' and '_' alike
        {"plain", true, true, nullptr},         // no version declared
        {"snd_velk_old", true, false, nullptr},
        {"absent", false, false, nullptr},
        {"../../etc", false, false, nullptr},
        {"", false, false, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(registry.InfoPath(c.id).has_value(), c.located) << c.id;
        EXPECT_EQ(registry.IsLoaded(c.id), c.loaded) << c.id;
        // value_or turns an absent version into "(none)", so the case's nullptr can be compared as
        // text.
        EXPECT_EQ(registry.Version(c.id).value_or("(none)"), c.version ? c.version : "(none)")
            << c.id;
    }
}

}  // namespace
}  // namespace velk
