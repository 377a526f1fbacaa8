/*
 * Tests the Updater against the virtual MIDI backend, using the fixture's virtual clock and
 * captured log, and tests DelegateRef on its own. Each Updater test builds an Updater over `midi`,
 * sometimes with a resources folder holding velk.ini and a FakeDriverRegistry. It then calls
 * start, findVelk, startMidiIO and shutdown in that order. Finally it checks the backend's port
 * names, client names and counters, and the captured log lines. findVelk only succeeds when
 * velk.ini names a model (here ModelX) that the backend lists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "Common/Update/Updater.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using test::ScriptedDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

using UpdaterTest = test::VirtualMidiTest;

TEST_F(UpdaterTest, FreshUpdaterHasItsInitialValues)
{
    // With std::nullopt as the resources folder, no settings or image path can be found, and
    // nothing has been started yet.
    const Updater updater(midi, std::nullopt);
    EXPECT_EQ(updater.driverVersion(), "Not checked");
    EXPECT_EQ(updater.dialect(), DialectKind::Standard);
    EXPECT_FALSE(updater.bMidiIOStarted());
    EXPECT_FALSE(updater.bReadyForConnection());
    EXPECT_FALSE(updater.bReadyForUpgrade());
    EXPECT_FALSE(updater.bMidiClientStarted());
    EXPECT_TRUE(updater.delegate().expired());
    EXPECT_EQ(updater.fileSize(), 0);
    EXPECT_EQ(updater.fileAddressCount(), 0);
    EXPECT_EQ(updater.romAddressCount(), 0);
    EXPECT_EQ(updater.iniPath(), std::nullopt);
    EXPECT_EQ(updater.binPath(), std::nullopt);
    EXPECT_EQ(updater.deviceFirmware(), std::nullopt);
}

TEST_F(UpdaterTest, SettingsFileIsTakenFromTheResourcesFolderWhenPresent)
{
    const test::ResourceFolder resources("velk-updater-resources");
    const std::filesystem::path& folder = resources.path();
    // The folder exists but has no velk.ini yet, so iniPath stays empty. A new Updater made after
    // the file is written finds it.
    EXPECT_EQ(Updater(midi, folder).iniPath(), std::nullopt);

    std::ofstream(folder / "velk.ini") << "[midi]\n";
    EXPECT_EQ(Updater(midi, folder).iniPath(), (folder / "velk.ini").string());
}

TEST_F(UpdaterTest, ClientThatCannotStartIsLoggedAndTheUpdaterGoesOn)
{
    // The backend refuses to create the client, so start() fails at its first step. The log must
    // hold exactly one error line, and its source line number is matched by the regex because it
    // can vary.
    midi.SetClientCreateFails(true);
    Updater updater(midi, std::nullopt);
    updater.start();
    EXPECT_FALSE(updater.bMidiClientStarted());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0],
                MatchesRegex("ERROR: Unable to start MIDI client\t\\(Common/Update/Updater:[0-9]+\\)"));
}

TEST_F(UpdaterTest, StoppingWhatNeverStartedCallsNothing)
{
    Updater updater(midi, std::nullopt);
    // Nothing was opened, so the stops and shutdown must make no backend calls. Every counter
    // stays at zero and shutdown still returns true.
    updater.stopMIDIClient();
    updater.stopMidiIO();
    EXPECT_TRUE(updater.shutdown());
    const VirtualMidi::Counters calls = midi.counters();
    EXPECT_EQ(calls.clientsDisposed, 0);
    EXPECT_EQ(calls.connects, 0);
    EXPECT_EQ(calls.disconnects, 0);
}

TEST_F(UpdaterTest, InputThatFailsClosesTheOutputAgain)
{
    test::ResourceFolder resources("velk-updater-no-source");
    resources.Write("velk.ini", "[midi]\nModelX=x\n[x]\nbinfile=x.bin\n");
    // With only a destination, findVelk succeeds but opening the input fails. The output port that
    // was already opened must then be closed, so no port names remain.
    midi.AddDestination("ModelX");  // a destination but no source of the model
    Updater updater(midi, resources.path(), std::make_shared<FakeDriverRegistry>());
    updater.start();
    ASSERT_TRUE(updater.findVelk());
    // Drops the lines logged by start and findVelk, so only the input failure's line is checked.
    log.Clear();

    EXPECT_FALSE(updater.startMidiIO());

    EXPECT_FALSE(updater.bMidiIOStarted());
    EXPECT_THAT(midi.PortNames(), IsEmpty());
    EXPECT_THAT(log.lines(),
                ElementsAre("ERROR: Error opening midi input device.\t(Common/Update/Midi:217)"));
}

TEST_F(UpdaterTest, MidiIOOpensBothPortsAndShutdownClosesEverything)
{
    test::ResourceFolder resources("velk-updater-io");
    resources.Write("velk.ini", "[midi]\nModelX=x\n[x]\nbinfile=x.bin\n");
    // AttachDevice publishes both a destination and a source named ModelX. `ends.source` is what
    // the connection's device must hold.
    const auto ends = midi.AttachDevice("ModelX", std::make_shared<ScriptedDevice>());
    Updater updater(midi, resources.path(), std::make_shared<FakeDriverRegistry>());
    updater.start();
    ASSERT_TRUE(updater.findVelk());

    ASSERT_TRUE(updater.startMidiIO());
    EXPECT_TRUE(updater.bMidiIOStarted());
    EXPECT_THAT(midi.PortNames(), ElementsAre("Velk Output", "Velk Input"));
    ASSERT_NE(updater.connection(), nullptr);
    EXPECT_EQ(updater.connection()->device().source, ends.source);
    EXPECT_EQ(midi.counters().connects, 1);

    // A second startMidiIO replaces the ports instead of adding to them, so there are still
    // exactly two names.
    ASSERT_TRUE(updater.startMidiIO());  // again: the earlier ports are not leaked
    EXPECT_THAT(midi.PortNames(), ElementsAre("Velk Output", "Velk Input"));

    EXPECT_TRUE(updater.shutdown());
    EXPECT_FALSE(updater.bMidiIOStarted());
    EXPECT_FALSE(updater.bMidiClientStarted());
    EXPECT_THAT(midi.PortNames(), IsEmpty());
    EXPECT_THAT(midi.ClientNames(), IsEmpty());
    // Shutting down again when everything is already closed still returns true.
    EXPECT_TRUE(updater.shutdown());
}

// Delegate rules: reports reach a live delegate, only through what it
// overrides; without one, or once it is gone, they are dropped.
struct CountingDelegate : iUpdate {
    int messages = 0;
    // Only uploadMessage is overridden, so the other iUpdate calls made through the ref have no
    // effect here.
    void uploadMessage(const char*) override { ++messages; }
};

TEST(DelegateRef, ReportsReachOnlyALiveReceiver)
{
    DelegateRef ref;
    int reports = 0;
    // No delegate is set, so notify never runs the lambda.
    ref.notify([&](iUpdate&) { ++reports; });  // none set
    EXPECT_EQ(reports, 0);

    auto receiver = std::make_shared<CountingDelegate>();
    ref.set(receiver);
    ref.notify([](iUpdate& d) {
        d.uploadMessage("Erasing Firmware...");
        d.uploadProgress(50.0);            // not overridden: nothing happens
        d.uploadFinished("Upload complete", 0);
    });
    EXPECT_EQ(receiver->messages, 1);

    // Releasing the only owner ends the receiver. Notify must then skip the lambda, so reports
    // stays 0.
    receiver.reset();  // the delegate is gone
    ref.notify([&](iUpdate&) { ++reports; });
    EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace velk
