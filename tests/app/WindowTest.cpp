// The window: the real controller driving the real widgets of
// VelkUpdateWindow.ui. Engine steps are recorded instead of started; a test
// runs them (or calls the delegate's callbacks itself) on a worker thread,
// joins it and then lets the GUI thread carry out what was posted. The
// device is simulated on the virtual MIDI backend, inline, in virtual time.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <future>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Midi.h"
#include "Common/Update/Updater.h"
#include "app/VelkUpdateController.h"
#include "app/VelkUpdateWindow.h"
#include "frontend/Platform.h"
#include "frontend/UpdateLock.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "sim/DeviceServer.h"
#include "sim/QR7Device.h"
#include "sim/Simulation.h"
#include "sim/StandardDevice.h"
#include "support/Clock.h"
#include "support/Log.h"
#include "support/Resources.h"

namespace velk {
namespace {

// The info text a search with result 0 (one device, acceptable driver) leaves in the window; the
// one-device search row and the device-choice test compare the label against it whole.
const QString kRecommendation = QStringLiteral(
    "We recommend that you close all Audio and MIDI applications before proceeding.\n\n"
    "It will take 3-5 minutes to reprogram your Velk firmware.\n\nPress Connect to continue.");
// The window searches again by itself: it says so, and asks for no rerun.
const QString kNoDeviceInfo = QStringLiteral(
    "Please check your Velk device is connected and powered on.\n\n"
    "Plug in the device; this window will find it.");
// Shown for search result 2; like the no-device text, it promises a new search on its own instead
// of asking for a rerun.
const QString kSeveralDevicesInfo = QStringLiteral(
    "Please ensure that the Velk device you want to test is the only one connected.\n\n"
    "This window searches again whenever a device is plugged in or out.");
// Shown for search result 10, where the device label also names the installed driver's version.
const QString kDriverTooOldInfo = QStringLiteral(
    "Your Velk Driver is too old.\n\nPlease uninstall your Velk driver. Then re-run this update "
    "app.");
// The info text for every connection result other than 0, always shown in the failure colour; the
// product-id row of the whole-update test ends on it too.
const QString kConnectionFailure = QStringLiteral(
    "There was a problem during connection\n\nNow close this window and re-run the update app.");
// The info text after update result 0; the whole-update, key and device-choice tests all end on
// it.
const QString kUpdateSucceeded = QStringLiteral(
    "Firmware update completed successfully.\n\nPlease REBOOT your Velk device\n"
    "(Power Off then Power On)");

// How the message is coloured: in the palette's text colour, or as a failure.
const QString kText = QStringLiteral("text");

// A stage's report with only its result; tests add the facts they need.
Facts Reported(Stage stage, int32_t result)
{
    // Every other member keeps the value Facts gives it by default, so a test sets only the facts
    // its row checks.
    Facts facts;
    facts.stage = stage;
    facts.result = result;
    return facts;
}
// What infoColour reports when the label's text colour is the one FailureTextColour derives from
// the window's background.
const QString kFailure = QStringLiteral("failure");

}  // namespace

// Each private slot is one Qt Test case; init and cleanup run around every one, so each case gets
// a fresh virtual clock, log capture, simulation and window, while lockFolder_ lives for the whole
// fixture.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first case.
    void initTestCase();
    // Runs before every case, including each row of a data-driven one.
    void init();
    // Runs after every case, even a failed one, and undoes init and launch in the reverse order.
    void cleanup();

    void launchSearchesWithEverythingDisabled();
    // A _data slot fills a table; Qt Test runs the slot of the same name once per row, where
    // QFETCH and QTEST read the row's columns.
    void searchOutcomes_data();
    void searchOutcomes();
    void connectionOutcomes_data();
    void connectionOutcomes();
    void updateOutcomes_data();
    void updateOutcomes();
    void statusTextIsCopiedBeforeItsBufferIsReused();
    void closeQuitsWithoutStartingAStep_data();
    void closeQuitsWithoutStartingAStep();
    void refreshWaitsForTheRunningStep();
    void reportsAfterTheWindowIsGoneAreDropped();
    void wholeUpdateThroughTheButtons_data();
    void wholeUpdateThroughTheButtons();
    void refreshAfterASearchFailureLeadsToAnUpdate_data();
    void refreshAfterASearchFailureLeadsToAnUpdate();
    void keysWalkAWholeUpdate_data();
    void keysWalkAWholeUpdate();
    void aHeldEnterStopsAtTheOffer();
    void enterPressesTheFocusedButtonOnly_data();
    void enterPressesTheFocusedButtonOnly();
    void failuresReadWellOnAnyPalette_data();
    void failuresReadWellOnAnyPalette();
    void detailsHoldTheRunsLogLines();
    void aboutNamesVersionsFolderAndImage();
    void aDeviceThatArrivesIsSearchedFor();
    void severalDevicesAreOfferedAndOnlyTheChosenOneIsWritten();
    void aDeviceThatGoesRebuildsTheChoice();
    void anotherUpdaterKeepsConnectAvailable();
    void theLockIsHeldFromConnectToTheUpdatesEnd();
    void closingDuringTheUpdateAsksAndStopsBetweenBlocks_data();
    void closingDuringTheUpdateAsksAndStopsBetweenBlocks();
    void verifyAfterWritingIsRememberedAndReadsEveryBlockBackTwice();

private:
    // Starts the simulated `model` and opens the window (which starts its
    // first search, recorded).
    // False (with a warning) when it could not.
    [[nodiscard]] bool launch(const QString& model = QStringLiteral("Velk VX1"),
                              std::optional<uint16_t> productId = std::nullopt);
    // Runs every recorded step, one at a time, each on a worker thread,
    // then what it posted.
    void runSteps();
    // Calls the Updater's delegate from a worker thread, then carries out
    // what the call posted.
    void report(const std::function<void(iUpdate&)>& call);
    // Carries out one step of a Close-test scenario (see its data).
    void play(const QString& step);
    // Renames the simulated device's endpoints, which is how a test unplugs and replugs it.
    void nameDevice(const std::string& name);

    // Each widget is looked up by its object name in the .ui; the tests use the pointer without
    // checking it.
    QLabel* deviceLabel() const { return window_->findChild<QLabel*>("deviceLabel"); }
    QLabel* infoLabel() const { return window_->findChild<QLabel*>("infoLabel"); }
    QComboBox* deviceChoice() const { return window_->findChild<QComboBox*>("deviceChoice"); }
    // The handles the choice offers, in its order.
    QStringList offered() const
    {
        // itemText is the handle the controller put in the choice, so the list can be compared to
        // names such as "Velk VX1 #2".
        QStringList handles;
        for (int i = 0; i < deviceChoice()->count(); ++i)
            handles << deviceChoice()->itemText(i);
        return handles;
    }
    // Publishes `twin` as a second Velk VX1 beside the simulation's own.
    [[nodiscard]] bool addTwin(const std::shared_ptr<sim::StandardDevice>& twin)
    {
        // Published on the simulation's own VirtualMidi under the same model name, so a search
        // sees two Velk VX1 devices; the server stays in twinServer_ so the twin stays plugged in
        // until cleanup.
        twinServer_ = sim::DeviceServer::Publish(simulation_->midi(), "Velk VX1", twin);
        // Publish gives null when it could not publish, and the caller's QVERIFY then stops the
        // test.
        return twinServer_ != nullptr;
    }
    QAbstractButton* connectButton() const
    {
        return window_->findChild<QAbstractButton*>("connectButton");
    }
    QAbstractButton* updateButton() const
    {
        return window_->findChild<QAbstractButton*>("updateButton");
    }
    // Its range and value are checked after launch, Update and Close.
    QProgressBar* progressBar() const { return window_->findChild<QProgressBar*>("progressBar"); }
    // The F5 search; disabled while a step is recorded or running.
    QAction* refreshAction() const { return window_->findChild<QAction*>("refreshAction"); }
    // kText, kFailure, or the colour's name when it is neither.
    QString infoColour() const
    {
        // The label's own palette, which the controller recolours; it is compared with the
        // window's palette, which the label's colour does not change.
        const QColor colour = infoLabel()->palette().color(QPalette::WindowText);
        if (colour == window_->palette().color(QPalette::WindowText))
            return kText;
        // The failure colour depends on the background, so a palette change alters what kFailure
        // matches; the palette test relies on this.
        if (colour == FailureTextColour(window_->palette().color(QPalette::Window)))
            return kFailure;
        // A "#rrggbb" name, so a mismatch reads plainly in QCOMPARE's output.
        return colour.name();
    }
    // A button's title as it reads, without its mnemonic's marker.
    static QString title(const QAbstractButton* button) { return button->text().remove(u'&'); }
    // The controller's Updater, reached through the window, so the window must exist.
    Updater& updater() const { return *window_->controller().updater(); }
    // A copy taken under the mutex, because the log sink appends from worker threads as well as
    // the GUI thread.
    QStringList logLines() const
    {
        std::lock_guard lock(logMutex_);
        return logLines_;
    }

    // Clicks the button titled `title` of the question box that opens next.
    // `asked` gets the question's text.
    static constexpr int kQuestionTurns = 500;
    // The first try runs at once and each later one 10 ms after the last, so with 500 tries the
    // box has about five seconds to appear before the answer is given up.
    void answerQuestion(const QString& title, QString* asked, int turnsLeft = kQuestionTurns);

    // One temporary folder for every case; the lock file the controller uses and the one the lock
    // tests acquire are both inside it at the same path.
    QTemporaryDir lockFolder_;
    // Made anew in init, so the virtual time of one case never carries into the next.
    std::unique_ptr<VirtualClock> clock_;
    // While engaged, the clock is installed for the code under test; cleanup ends the installation
    // before it destroys the clock.
    std::optional<ScopedClock> installedClock_;
    // Made by launch and gone in cleanup; launch in the verify test replaces it after resetting it
    // by hand.
    std::unique_ptr<sim::Simulation> simulation_;
    // Destroyed first in cleanup, so the controller is gone before the simulation and drivers it
    // was given.
    std::unique_ptr<VelkUpdateWindow> window_;
    std::unique_ptr<sim::DeviceServer> twinServer_;  // a second device, when a test adds one
    // Shared with the controller; tests install driver versions into it to make a search find an
    // old or an acceptable driver.
    std::shared_ptr<FakeDriverRegistry> drivers_;
    // The controller's runTask pushes each engine step here instead of starting it, so the test
    // decides when and on which thread every step runs.
    std::deque<std::function<void()>> steps_;  // GUI thread
    // Mutable so that the const logLines can lock it.
    mutable std::mutex logMutex_;
    QStringList logLines_;  // any thread, under logMutex_
    // The sink that was installed before init, put back in cleanup.
    LogSink previousLog_;
};

void WindowTest::initTestCase()
{
    // What the window remembers goes to a test location, not the user's.
    QStandardPaths::setTestModeEnabled(true);
    // Clears what an earlier run remembered, such as Verify after Writing, so the first launch of
    // the verify test finds it unchecked.
    QSettings(QStringLiteral("velk-update"), QStringLiteral("velk-update")).clear();
}

void WindowTest::init()
{
    // A quit an earlier case asked for outside an event loop would end the
    // next one (a question's) at once; the application's own loop, run for
    // a moment, clears it.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::Quit);
    // The zero timer ends the loop as soon as it starts; running it once lets the application
    // handle whatever else was still pending.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    // Captures every log line from any thread under logMutex_, so tests can compare the lines a
    // step or report added.
    previousLog_ = SetLogSink([this](std::string_view text) {
        std::lock_guard lock(logMutex_);
        logLines_.append(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    });
    // A fresh virtual clock per case; launch hands it to the simulation.
    clock_ = std::make_unique<VirtualClock>(1000);
    // Installed only after the log sink, and uninstalled before the clock it points to is
    // destroyed.
    installedClock_.emplace(*clock_);
}

void WindowTest::cleanup()
{
    window_.reset();
    // A recorded step can hold the Updater alive, as the dropped-reports test shows; clearing the
    // queue releases it without running it.
    steps_.clear();
    // Events still posted are handled now, while the simulation and drivers they may reach still
    // exist.
    QCoreApplication::sendPostedEvents();
    // The twin was published on the simulation's MIDI, so its server goes before the simulation.
    twinServer_.reset();
    simulation_.reset();
    drivers_.reset();
    // Puts back the default palette the palette test replaced for the whole application.
    QApplication::setPalette(QPalette());
    installedClock_.reset();
    clock_.reset();
    // Restores the sink saved in init before the captured lines are cleared.
    SetLogSink(std::move(previousLog_));
    logLines_.clear();
}

bool WindowTest::launch(const QString& model, std::optional<uint16_t> productId)
{
    // Holds the firmware images and velk.ini; without it neither the simulation nor the controller
    // can start.
    const std::optional<std::filesystem::path> resources = DefaultResourcesFolder();
    if (!resources) {
        qWarning("The build's resources folder (bin/resources) is missing.");
        return false;
    }
    std::string error;
    sim::Simulation::Options options;
    // Inline delivery means a message reaches the simulated device within the send call that sends
    // it.
    options.delivery = VirtualMidi::Delivery::Inline;
    options.clock = clock_.get();
    // nullopt leaves the simulated device with the product id velk.ini gives; another value makes
    // a connection fail on the product id check.
    options.productId = productId;
    // Start fills error and returns null on failure; the warning carries that text into the test's
    // output.
    simulation_ = sim::Simulation::Start(*resources, model.toStdString(), &error, options);
    if (!simulation_) {
        qWarning("%s", error.c_str());
        return false;
    }

    VelkUpdateController::Options controllerOptions;
    controllerOptions.resources = resources;
    // A fresh registry per launch; a test installs a driver version into it before the search step
    // runs.
    drivers_ = std::make_shared<FakeDriverRegistry>();
    controllerOptions.drivers = drivers_;
    controllerOptions.midi = &simulation_->midi();
    // The same file the lock tests acquire, so the window and the test compete for one lock.
    controllerOptions.lockPath = lockFolder_.filePath("velk-update.lock").toStdString();
    // Records the step instead of running it; runSteps, report or a test's own thread runs it
    // later.
    controllerOptions.runTask = [this](std::function<void()> task) {
        steps_.push_back(std::move(task));
    };
    window_ = std::make_unique<VelkUpdateWindow>(std::move(controllerOptions));
    window_->show();
    // False when the window is not exposed in time, so a test's QVERIFY(launch()) also covers
    // that.
    return QTest::qWaitForWindowExposed(window_.get());
}

void WindowTest::runSteps()
{
    // Checked again after each step, so a step that a posted result records, such as a search the
    // window starts again, is also run.
    while (!steps_.empty()) {
        std::function<void()> step = std::move(steps_.front());
        steps_.pop_front();
        // Each step runs on a thread of its own and is joined before anything it posted is
        // handled, so what reaches the GUI thread is complete and always in the same order.
        std::thread worker(std::move(step));
        worker.join();
        // Hands the GUI thread what the step posted, such as the delegate's reports, the way the
        // event loop would.
        QCoreApplication::sendPostedEvents();
    }
}

void WindowTest::report(const std::function<void(iUpdate&)>& call)
{
    // The delegate is held weakly; the lock gives null once the controller that owns it is gone.
    const std::shared_ptr<iUpdate> delegate = updater().delegate().lock();
    // QVERIFY returns only from report; the calling test goes on, with the failure recorded.
    QVERIFY(delegate);
    // Captures by reference; joining before returning keeps call and delegate alive for the whole
    // run of the thread.
    std::thread worker([&] { call(*delegate); });
    worker.join();
    QCoreApplication::sendPostedEvents();
}

void WindowTest::launchSearchesWithEverythingDisabled()
{
    QVERIFY(launch());
    QVERIFY(!connectButton()->isEnabled());
    QVERIFY(!updateButton()->isEnabled());
    QCOMPARE(title(connectButton()), QStringLiteral("Connect"));
    QCOMPARE(title(updateButton()), QStringLiteral("Update"));
    QCOMPARE(deviceLabel()->text(), QString());
    QCOMPARE(infoLabel()->text(), QStringLiteral("Searching..."));
    QCOMPARE(infoColour(), kText);
    QCOMPARE(progressBar()->minimum(), 0);
    QCOMPARE(progressBar()->maximum(), 100);
    QCOMPARE(progressBar()->value(), 0);
    // Opening the window records exactly one step, its first search, and runs nothing.
    QCOMPARE(steps_.size(), size_t{1});

    // The one step is the search: it finds the simulated device.
    runSteps();
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
    QVERIFY(connectButton()->isEnabled());
}

void WindowTest::searchOutcomes_data()
{
    // Search results as the rows use them: 0 one device, 1 none, 2 several, 10 driver too old, and
    // 5 a value the window does not expect.
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("device");  // null: no name given
    QTest::addColumn<QString>("driverVersion");
    QTest::addColumn<QString>("deviceText");
    QTest::addColumn<QString>("infoText");
    QTest::addColumn<bool>("connectEnabled");
    QTest::addColumn<bool>("updateEnabled");
    QTest::addColumn<QString>("updateTitle");
    QTest::addColumn<QStringList>("log");

    // One device leaves Update disabled, still titled Update, until Connect has been pressed.
    QTest::newRow("one device, driver acceptable")
        << 0 << "Model A" << "" << "Found: Model A" << kRecommendation << true << false << "Update"
        << QStringList{};
    // Each failed search turns the Update button into an enabled Close.
    QTest::newRow("no device") << 1 << QString() << "" << "No Velk Device Found" << kNoDeviceInfo
                               << false << true << "Close" << QStringList{};
    QTest::newRow("several devices")
        << 2 << QString() << "" << "More than one Velk Device Found!" << kSeveralDevicesInfo
        << false << true << "Close" << QStringList{};
    QTest::newRow("driver too old")
        << 10 << "Model A" << "1.0.3" << "Found: Model A with driver: 1.0.3" << kDriverTooOldInfo
        << false << true << "Close" << QStringList{};
    // The name fills the text once: its "%2" is not taken for the version.
    QTest::newRow("a name with a place holder in it")
        << 10 << "Model %2" << "1.0.3" << "Found: Model %2 with driver: 1.0.3" << kDriverTooOldInfo
        << false << true << "Close" << QStringList{};
    // An unexpected result changes nothing on screen and only logs the value it got.
    QTest::newRow("unexpected result stays searching")
        << 5 << "Model A" << "" << "" << "Searching..." << false << false << "Update"
        << QStringList{"Unexpected result:5"};
}

void WindowTest::searchOutcomes()
{
    QFETCH(int, result);
    QFETCH(QString, device);
    QFETCH(QString, driverVersion);
    QVERIFY(launch());
    const QStringList logBefore = logLines();

    // The report is made from a worker thread, as the engine would make it, and carried out on the
    // GUI thread afterwards.
    report([&](iUpdate& delegate) {
        Facts facts = Reported(Stage::Search, result);
        facts.device = device.toStdString();
        facts.driverVersion = driverVersion.toStdString();
        delegate.searchReported(facts);
    });

    QTEST(deviceLabel()->text(), "deviceText");
    QTEST(infoLabel()->text(), "infoText");
    QCOMPARE(infoColour(), kText);
    QTEST(connectButton()->isEnabled(), "connectEnabled");
    QTEST(updateButton()->isEnabled(), "updateEnabled");
    QTEST(title(updateButton()), "updateTitle");
    // Only the lines logged during the report: the ones from before it are skipped by their count.
    QTEST(logLines().mid(logBefore.size()), "log");
    // The window's exit status: a failed search's result; else nothing updated.
    const bool failed = result == 1 || result == 2 || result == 10;
    // Result 5 leaves the window searching, so no exit status is checked for it.
    if (result != 5)
        QCOMPARE(window_->controller().exitStatus(), failed ? result : 20);
}

void WindowTest::connectionOutcomes_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("midiIOStarted");
    QTest::addColumn<QString>("deviceText");
    QTest::addColumn<QString>("infoText");
    QTest::addColumn<QString>("infoColour");
    QTest::addColumn<bool>("updateEnabled");
    QTest::addColumn<QString>("updateTitle");
    QTest::addColumn<QStringList>("log");

    // A connection with result 0 offers the update, quoting the current and offered versions from
    // the facts.
    QTest::newRow("connected") << 0 << true << "Found: Velk VX1"
                               << "Connected Device Firmware Version 1.2.0\n\nUpdate to Version "
                                  "1.3.0?"
                               << kText << true << "Update" << QStringList{};
    // Result 6 names the image that would not open in the device label.
    QTest::newRow("image did not open")
        << 6 << true << "Could not open file: velk-vx1.bin" << kConnectionFailure << kFailure << true
        << "Close" << QStringList{};
    // Result 7 reads one of two ways depending on whether MIDI I/O had started.
    QTest::newRow("no bootloader, MIDI open")
        << 7 << true << "Cannot start bootloader" << kConnectionFailure << kFailure << true << "Close"
        << QStringList{};
    QTest::newRow("no bootloader, MIDI not open")
        << 7 << false << "Could not start MIDI IO" << kConnectionFailure << kFailure << true << "Close"
        << QStringList{};
    // Result 8; the palette test reports it to show a failure.
    QTest::newRow("no version") << 8 << true << "Version check failed" << kConnectionFailure
                                << kFailure << true << "Close" << QStringList{};
    // No bootloader has answered: the product id the Updater holds is 0.
    QTest::newRow("product ids differ")
        << 9 << true << "PIDs do not match. Found 0000" << kConnectionFailure << kFailure << true
        << "Close" << QStringList{};
    // A result the window does not know reads as an unknown error and is logged with its value.
    QTest::newRow("unexpected result") << 3 << true << "Unknown error" << kConnectionFailure
                                       << kFailure << true << "Close"
                                       << QStringList{"Unexpected result:3"};
}

void WindowTest::connectionOutcomes()
{
    QFETCH(int, result);
    QFETCH(bool, midiIOStarted);
    QVERIFY(launch());
    // The search step runs for real and finds the simulated device, which enables Connect.
    runSteps();  // the search finds the device and reads its section
    QTest::mouseClick(connectButton(), Qt::LeftButton);
    QCOMPARE(infoLabel()->text(), QStringLiteral("Connecting..."));
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
    QVERIFY(!connectButton()->isEnabled());
    QVERIFY(!updateButton()->isEnabled());
    // The one step is the connection, recorded and never run; the report below stands in for its
    // result.
    QCOMPARE(steps_.size(), size_t{1});
    const QStringList logBefore = logLines();

    report([&](iUpdate& delegate) {
        Facts facts = Reported(Stage::Connect, result);
        facts.device = "Velk VX1";
        facts.imageName = "velk-vx1.bin";
        // The product id is given as text; the failure row shows it as the window's text does.
        facts.productId = "0000";  // no bootloader has answered
        facts.midiStarted = midiIOStarted;
        if (result == 0) {
            facts.currentVersion = "1.2.0";
            facts.offeredVersion = "1.3.0";
        }
        delegate.connectionReported(facts);
    });

    QTEST(deviceLabel()->text(), "deviceText");
    QTEST(infoLabel()->text(), "infoText");
    QTEST(infoColour(), "infoColour");
    QVERIFY(!connectButton()->isEnabled());
    QTEST(updateButton()->isEnabled(), "updateEnabled");
    QTEST(title(updateButton()), "updateTitle");
    QTEST(logLines().mid(logBefore.size()), "log");
}

void WindowTest::updateOutcomes_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("infoText");
    QTest::addColumn<QString>("infoColour");

    // The outcome text is the Updater's message; for a success the window shows its own text
    // instead.
    QTest::newRow("written and verified")
        << 0 << "Upload complete" << kUpdateSucceeded << kText;
    // For a failure the message itself is shown, followed by the advice to close and rerun.
    QTest::newRow("checksum failed")
        << 4 << "Checksum Failed..."
        << "Checksum Failed...\n\nNow close this window and re-run the update app." << kFailure;
}

void WindowTest::updateOutcomes()
{
    QFETCH(int, result);
    QFETCH(QString, outcome);
    QVERIFY(launch());
    runSteps();
    QTest::mouseClick(connectButton(), Qt::LeftButton);
    // Unlike the outcome rows above, this connection really runs against the simulated device, so
    // Update becomes available.
    runSteps();  // connects to the simulated device
    QVERIFY(updateButton()->isEnabled());
    // Set by hand so the next check shows that pressing Update resets the bar to 0.
    progressBar()->setValue(50);
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    QCOMPARE(infoLabel()->text(), QStringLiteral("Updating..."));
    QCOMPARE(progressBar()->value(), 0);
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
    QVERIFY(!connectButton()->isEnabled());
    QVERIFY(!updateButton()->isEnabled());
    // The one step is the update, recorded and not run, so the report below decides the outcome.
    QCOMPARE(steps_.size(), size_t{1});

    report([&](iUpdate& delegate) {
        delegate.phaseReported(Phase::Erasing, 0, "Erasing Firmware...");
        // The bar takes whole values: 42.7 shows as 42, not 43.
        delegate.uploadProgress(42.7);
        Facts facts = Reported(Stage::Update, result);
        facts.message = outcome.toStdString();
        delegate.updateReported(facts);
    });

    QTEST(infoLabel()->text(), "infoText");
    QTEST(infoColour(), "infoColour");
    QCOMPARE(progressBar()->value(), 42);  // the outcome leaves the bar alone
    QVERIFY(!connectButton()->isEnabled());
    // Either outcome leaves one enabled button, Close.
    QVERIFY(updateButton()->isEnabled());
    QCOMPARE(title(updateButton()), QStringLiteral("Close"));
}

void WindowTest::statusTextIsCopiedBeforeItsBufferIsReused()
{
    QVERIFY(launch());
    report([](iUpdate& delegate) {
        char buffer[64];
        std::strcpy(buffer, "Firmware update in progress...");
        // The phase text is handed over in a buffer that the reporter still owns.
        delegate.phaseReported(Phase::Writing, 0, buffer);
        // Overwritten after the call returns but before report lets the GUI thread handle the
        // post, so the label reading the first text shows it was copied when reported.
        std::memset(buffer, 'x', sizeof buffer - 1);
    });
    QCOMPARE(infoLabel()->text(), QStringLiteral("Firmware update in progress..."));
}

void WindowTest::play(const QString& step)
{
    // "search:1" gives the name "search" and the code 1; a step without a colon, such as "run",
    // gets code 0.
    const QStringList parts = step.split(':');
    const QString& what = parts.front();
    const int code = parts.size() > 1 ? parts[1].toInt() : 0;
    if (what == "search")
        report([code](iUpdate& delegate) { delegate.searchReported(Reported(Stage::Search, code)); });
    else if (what == "connected")
        report([code](iUpdate& delegate) {
            delegate.connectionReported(Reported(Stage::Connect, code));
        });
    else if (what == "finished")
        report([code](iUpdate& delegate) {
            Facts facts = Reported(Stage::Update, code);
            // A fixed message, since the Close checks do not read it.
            facts.message = "Write/ Verify Failed";
            delegate.updateReported(facts);
        });
    else if (what == "run")
        runSteps();
    else if (what == "refresh")
        refreshAction()->trigger();
    else if (what == "connect")
        QTest::mouseClick(connectButton(), Qt::LeftButton);
    else if (what == "update")
        QTest::mouseClick(updateButton(), Qt::LeftButton);
    else
        QFAIL(qPrintable("unknown step " + step));
}

void WindowTest::closeQuitsWithoutStartingAStep_data()
{
    // Steps: "search:N", "connected:N", "finished:N" report N from a worker;
    // "run" runs the recorded engine steps; "refresh", "connect" and
    // "update" are the user's.
    QTest::addColumn<QStringList>("steps");
    // Search result 1 means no device, which leaves Close.
    QTest::newRow("after a failed search") << QStringList{"search:1"};
    // The connection step stays recorded after "connect": the report stands in for it, and the
    // steps counted below include it.
    QTest::newRow("after a failed connection") << QStringList{"run", "connect", "connected:8"};
    // Update result 3 is not one the update rows use; the window still ends on Close.
    QTest::newRow("after a failed update")
        << QStringList{"run", "connect", "run", "update", "finished:3"};
    // A connection's Close is final: the Update button a later search and
    // connection enable still quits.
    QTest::newRow("after a failed connection, a later search and connection succeed")
        << QStringList{"run", "connect", "connected:8", "run", "refresh", "run", "connect", "run"};
}

void WindowTest::closeQuitsWithoutStartingAStep()
{
    QFETCH(QStringList, steps);
    QVERIFY(launch());
    for (const QString& step : steps) {
        play(step);
        // play's QFAIL and QVERIFY return only from play, so the test stops here itself.
        if (QTest::currentTestFailed())
            return;
    }
    // Whatever is still recorded; pressing Close must add nothing to it.
    const size_t stepsBefore = steps_.size();
    QVERIFY(updateButton()->isEnabled());
    QCOMPARE(title(updateButton()), QStringLiteral("Close"));
    // The controller's flag that the Update button now quits instead of starting a step.
    QVERIFY(window_->controller().bUpdateButtonTerminates());
    // Set by hand so the check after the quit shows that Close leaves the bar alone.
    progressBar()->setValue(33);

    // Pressed inside the application's event loop, which it must end.
    QTimer::singleShot(0, updateButton(),
                       [this] { QTest::mouseClick(updateButton(), Qt::LeftButton); });
    QTimer guard;  // only so that a failure cannot hang the run
    guard.setSingleShot(true);
    // exit(1) makes exec return 1, which fails the comparison instead of waiting forever.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(60000);
    // exec returns 0 only when Close ended the loop, not when the guard did.
    QCOMPARE(QCoreApplication::exec(), 0);

    QCOMPARE(steps_.size(), stepsBefore);
    QCOMPARE(progressBar()->value(), 33);
}

void WindowTest::refreshWaitsForTheRunningStep()
{
    QVERIFY(launch());
    // The first search is recorded, so F5 is unavailable until it has run.
    QVERIFY(!refreshAction()->isEnabled());
    refreshAction()->trigger();
    // Calling the controller directly, past the disabled action, must not record a second search
    // either: the controller itself waits for the running step.
    window_->controller().refreshAction();
    QCOMPARE(steps_.size(), size_t{1});

    runSteps();
    QVERIFY(refreshAction()->isEnabled());
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
    // With nothing running, F5 records a new search and puts the window back into its searching
    // state.
    refreshAction()->trigger();
    QCOMPARE(steps_.size(), size_t{1});
    QVERIFY(!refreshAction()->isEnabled());
    QCOMPARE(deviceLabel()->text(), QString());
    QCOMPARE(infoLabel()->text(), QStringLiteral("Searching..."));
    QVERIFY(!connectButton()->isEnabled());
}

void WindowTest::reportsAfterTheWindowIsGoneAreDropped()
{
    QVERIFY(launch());
    // Carried out while the window is there, a stray result is logged ...
    report([](iUpdate& delegate) { delegate.searchReported(Reported(Stage::Search, 5)); });
    // ... but one posted just before the window goes is discarded with the
    // controller.
    {
        const std::shared_ptr<iUpdate> delegate = updater().delegate().lock();
        QVERIFY(delegate);
        // Posted but not yet handled: the window is destroyed before it is.
        std::thread([&delegate] { delegate->searchReported(Reported(Stage::Search, 6)); }).join();
    }
    // Weak references, so the checks below can tell when the delegate and the Updater are
    // destroyed.
    const std::weak_ptr<iUpdate> delegate = updater().delegate();
    const std::weak_ptr<Updater> weakUpdater = window_->controller().updater();
    window_.reset();
    // The delegate goes with the window's controller, not with the Updater.
    QVERIFY(delegate.expired());
    // The result posted before the window went is handled now and finds nothing, so "Unexpected
    // result:6" is never logged.
    QCoreApplication::sendPostedEvents();

    // The search step outlives the window: it keeps the Updater alive until
    // it ends, and its report finds no delegate.
    QVERIFY(!weakUpdater.expired());
    // The recorded search still holds the Updater; running it to its end releases the last owner.
    runSteps();
    QVERIFY(weakUpdater.expired());
    // Only the report made while the window existed was logged.
    QCOMPARE(logLines().filter("Unexpected result"), QStringList{"Unexpected result:5"});
}

void WindowTest::wholeUpdateThroughTheButtons_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("productId");  // -1: the one velk.ini gives
    QTest::addColumn<QString>("deviceText");
    QTest::addColumn<QString>("infoText");
    QTest::addColumn<QString>("infoColour");
    QTest::addColumn<int>("progress");
    QTest::addColumn<uint32_t>("resets");

    // A successful update ends with the device reset once, after the last block.
    QTest::newRow("standard dialect") << "Velk VX1" << -1 << "Found: Velk VX1" << kUpdateSucceeded
                                      << kText << 100 << 1u;
    QTest::newRow("QR7 dialect") << "Velk QR7" << -1 << "Found: Velk QR7" << kUpdateSucceeded
                                 << kText << 100 << 1u;
    // A product id other than velk.ini's fails the connection: the id is shown as four hex digits,
    // nothing is written and the device is never reset.
    QTest::newRow("another product id") << "Velk VX1" << 0x01A2
                                        << "PIDs do not match. Found 01A2" << kConnectionFailure
                                        << kFailure << 0 << 0u;
}

void WindowTest::wholeUpdateThroughTheButtons()
{
    QFETCH(QString, model);
    QFETCH(int, productId);
    // -1 stands for no override, so the simulation keeps velk.ini's product id.
    QVERIFY(launch(model, productId < 0 ? std::nullopt
                                        : std::optional(static_cast<uint16_t>(productId))));
    runSteps();

    // The user presses whichever button leads on, until only "Close" is left.
    for (int presses = 0; presses < 2 && title(updateButton()) != "Close"; ++presses) {
        // Connect while it is enabled, else Update.
        QAbstractButton* next = connectButton()->isEnabled() ? connectButton() : updateButton();
        QVERIFY(next->isEnabled());
        QTest::mouseClick(next, Qt::LeftButton);
        runSteps();
    }

    QTEST(deviceLabel()->text(), "deviceText");
    QTEST(infoLabel()->text(), "infoText");
    QTEST(infoColour(), "infoColour");
    QTEST(progressBar()->value(), "progress");
    QVERIFY(!connectButton()->isEnabled());
    QVERIFY(updateButton()->isEnabled());
    QCOMPARE(title(updateButton()), QStringLiteral("Close"));
    const sim::SimDevice& device = simulation_->device();
    // The reference casts throw std::bad_cast if the dialect and the device's class do not match.
    const uint32_t resets = simulation_->dialect() == DialectKind::QR7
                                ? dynamic_cast<const sim::QR7Device&>(device).ResetCount()
                                : dynamic_cast<const sim::StandardDevice&>(device).ResetCount();
    QTEST(resets, "resets");
}

// The simulated device's endpoints take the model name `name`: another name
// unplugs it as far as a search can tell, its own plugs it in again.
void WindowTest::nameDevice(const std::string& name)
{
    VirtualMidi& midi = simulation_->midi();
    // Every endpoint, source and destination alike, so a search finds the device's ports either
    // all under the new name or none.
    for (const MidiEndpoint& endpoint : midi.Endpoints())
        midi.SetModelName(endpoint.handle, name);
}

void WindowTest::refreshAfterASearchFailureLeadsToAnUpdate_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("deviceText");
    // "unplugged" is done by renaming the endpoints, not by removing them.
    QTest::newRow("no device") << "unplugged" << "No Velk Device Found";
    QTest::newRow("driver too old") << "old driver" << "Found: Velk VX1 with driver: 1.0.0";
}

void WindowTest::refreshAfterASearchFailureLeadsToAnUpdate()
{
    QFETCH(QString, failure);
    QVERIFY(launch());
    // A name other than the model's hides the device from the search.
    if (failure == "unplugged")
        nameDevice("Other Synth");
    else
        drivers_->Install("snd_usb_velk", {"1.0.0", true});
    runSteps();
    QTEST(deviceLabel()->text(), "deviceText");
    QCOMPARE(title(updateButton()), QStringLiteral("Close"));

    // The user mends it and searches again (F5).
    if (failure == "unplugged")
        nameDevice("Velk VX1");
    else
        drivers_->Install("snd_usb_velk", {"1.3.0", true});
    // The search runs again with the device back or the driver updated.
    refreshAction()->trigger();
    runSteps();
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
    // A later successful search drops the Close state a failed search left; a failed connection's
    // Close, in the Close test, does not go.
    QVERIFY(!window_->controller().bUpdateButtonTerminates());
    QCOMPARE(title(updateButton()), QStringLiteral("Update"));
    // Update stays disabled until Connect has succeeded.
    QVERIFY(!updateButton()->isEnabled());

    QTest::mouseClick(connectButton(), Qt::LeftButton);
    runSteps();
    QCOMPARE(title(updateButton()), QStringLiteral("Update"));
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    // Pressing Update after the new search records the update itself instead of quitting.
    QVERIFY(steps_.size() == 1);  // the update, not a quit
    runSteps();
    QCOMPARE(infoLabel()->text(), kUpdateSucceeded);
    // The update really ran to its end on the simulated device: it was reset once.
    QCOMPARE(dynamic_cast<const sim::StandardDevice&>(simulation_->device()).ResetCount(), 1u);
    QCOMPARE(title(updateButton()), QStringLiteral("Close"));
}

void WindowTest::keysWalkAWholeUpdate_data()
{
    // Each key is pressed where the focus is; "details" first moves the
    // focus into the opened details area.
    QTest::addColumn<QString>("where");
    // Key and modifiers together, so one column holds both Return and Alt+C.
    QTest::addColumn<QKeyCombination>("first");
    QTest::addColumn<QKeyCombination>("second");
    // Return and the keypad's Enter must both press the focused button.
    QTest::newRow("Enter on the focused button") << "button" << QKeyCombination(Qt::Key_Return)
                                                 << QKeyCombination(Qt::Key_Enter);
    // Alt plus the mnemonic letters of Connect and Update.
    QTest::newRow("mnemonics") << "button" << QKeyCombination(Qt::ALT, Qt::Key_C)
                               << QKeyCombination(Qt::ALT, Qt::Key_U);
}

void WindowTest::keysWalkAWholeUpdate()
{
    QFETCH(QString, where);
    QFETCH(QKeyCombination, first);
    QFETCH(QKeyCombination, second);
    QVERIFY(launch());
    // Key events and focus need the window active; the wait below makes sure the platform has made
    // it so.
    QApplication::setActiveWindow(window_.get());
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    runSteps();

    // Presses key where the focus is and waits until the button that leads on has been clicked,
    // then runs the step that click recorded.
    const auto press = [&](QKeyCombination key) {
        if (where == "details") {
            if (!window_->findChild<QWidget*>("detailsPanel")->isVisible())
                window_->findChild<QAbstractButton*>("detailsButton")->click();
            window_->findChild<QWidget*>("detailsText")->setFocus();
        }
        QWidget* focus = window_->focusWidget();
        QVERIFY(focus);
        // The button a press should reach: Connect while it is enabled, else Update.
        QAbstractButton* leading =
            connectButton()->isEnabled() ? connectButton() : updateButton();
        QSignalSpy clicked(leading, &QAbstractButton::clicked);
        QTest::keyClick(focus, key.key(), key.keyboardModifiers());
        // A mnemonic presses its button visibly: the click follows on a timer.
        QVERIFY(!clicked.isEmpty() || leading->isDown());
        // Blocks until events arrive, such as the timer that completes a mnemonic's visible press,
        // and loops until the click is seen.
        while (clicked.isEmpty())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        runSteps();
    };
    // At first the focus and the default both sit on Connect, so Enter presses it.
    QCOMPARE(window_->focusWidget(), connectButton());
    QVERIFY(qobject_cast<QPushButton*>(connectButton())->isDefault());
    press(first);
    // The simulated device runs 1.0.0 and the image offers 2.4.1.
    QCOMPARE(infoLabel()->text(),
             QStringLiteral("Connected Device Firmware Version 1.0.0\n\nUpdate to Version 2.4.1?"));
    // After a connection the focus and the default move to Update, so a second Enter goes on.
    QCOMPARE(window_->focusWidget(), updateButton());
    QVERIFY(qobject_cast<QPushButton*>(updateButton())->isDefault());
    QVERIFY(!qobject_cast<QPushButton*>(connectButton())->isDefault());
    QCOMPARE(window_->controller().exitStatus(), 20);  // nothing updated yet
    press(second);
    QCOMPARE(infoLabel()->text(), kUpdateSucceeded);
    // A finished update exits with 0, replacing the 20 of nothing updated.
    QCOMPARE(window_->controller().exitStatus(), 0);
    QCOMPARE(title(updateButton()), QStringLiteral("Close"));
    QCOMPARE(window_->focusWidget(), updateButton());
    QVERIFY(qobject_cast<QPushButton*>(updateButton())->isDefault());
}

void WindowTest::enterPressesTheFocusedButtonOnly_data()
{
    // Where the focus is when Enter is pressed at the update's offer, and
    // whether that starts the update.
    QTest::addColumn<QString>("focus");
    QTest::addColumn<bool>("updates");
    QTest::newRow("Copy") << "copyButton" << false;
    QTest::newRow("the details text") << "detailsText" << false;
    QTest::newRow("the details button") << "detailsButton" << false;
    QTest::newRow("Update") << "updateButton" << true;
    // With no focused widget, Enter goes to the window and reaches the default button, Update.
    QTest::newRow("nowhere") << "" << true;
}

void WindowTest::enterPressesTheFocusedButtonOnly()
{
    QFETCH(QString, focus);
    QFETCH(bool, updates);
    QVERIFY(launch());
    QApplication::setActiveWindow(window_.get());
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    runSteps();
    QTest::mouseClick(connectButton(), Qt::LeftButton);
    runSteps();
    QVERIFY(qobject_cast<QPushButton*>(updateButton())->isDefault());
    // The details panel is opened so its text and Copy button can take the focus.
    if (!window_->findChild<QWidget*>("detailsPanel")->isVisible())
        window_->findChild<QAbstractButton*>("detailsButton")->click();

    QWidget* target = focus.isEmpty() ? nullptr : window_->findChild<QWidget*>(focus);
    if (target) {
        target->setFocus();
        QCOMPARE(window_->focusWidget(), target);
    } else {
        if (QWidget* focused = window_->focusWidget())
            focused->clearFocus();
        QCOMPARE(window_->focusWidget(), nullptr);
    }
    // Sent to the focused widget, or to the window when nothing has the focus.
    QTest::keyClick(target ? target : window_.get(), Qt::Key_Return);
    // One recorded step means the update started; none means Enter pressed something else or
    // nothing.
    QCOMPARE(steps_.size(), updates ? size_t{1} : size_t{0});
    // No Erase in either case: recorded steps are never run here.
    QCOMPARE(simulation_->device().RequestCount(BootloaderCommand::Erase), 0u);
}

void WindowTest::aHeldEnterStopsAtTheOffer()
{
    QVERIFY(launch());
    runSteps();
    QTest::keyClick(connectButton(), Qt::Key_Return);
    runSteps();
    QCOMPARE(window_->focusWidget(), updateButton());

    // Enter is still held: its repeats reach the offered Update button.
    for (int repeat = 0; repeat < 3; ++repeat) {
        // The last argument marks the event as an autorepeat, as a held key sends after its first
        // press.
        QKeyEvent held(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"),
                       true);
        // Delivered at once, straight to the Update button that now has the focus.
        QApplication::sendEvent(updateButton(), &held);
    }
    // No step was recorded: the repeats did not start the update the first press only offered.
    QVERIFY(steps_.empty());
    QCOMPARE(title(updateButton()), QStringLiteral("Update"));
    QVERIFY(updateButton()->isEnabled());
}

void WindowTest::failuresReadWellOnAnyPalette_data()
{
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QColor>("text");
    // Backgrounds from light to black, including a mid grey where both black and white text are
    // close to the limit.
    QTest::newRow("light") << QColor(0xEF, 0xEF, 0xEF) << QColor(Qt::black);
    QTest::newRow("white") << QColor(Qt::white) << QColor(Qt::black);
    QTest::newRow("dark") << QColor(0x35, 0x35, 0x35) << QColor(Qt::white);
    QTest::newRow("black") << QColor(Qt::black) << QColor(0xDD, 0xDD, 0xDD);
    QTest::newRow("mid grey") << QColor(0x80, 0x80, 0x80) << QColor(Qt::black);
}

void WindowTest::failuresReadWellOnAnyPalette()
{
    QFETCH(QColor, background);
    QFETCH(QColor, text);
    // Starts from the application's palette so only the window and text colours differ between
    // rows.
    const auto paletteOf = [](const QColor& window, const QColor& windowText) {
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::Window, window);
        palette.setColor(QPalette::WindowText, windowText);
        return palette;
    };
    // WCAG's contrast ratio of two colours.
    const auto contrast = [](const QColor& a, const QColor& b) {
        const auto luminance = [](const QColor& c) {
            const auto linear = [](double v) {
                // Undoes the gamma of each channel value in 0..1: 0x80 gives about 0.502 and then
                // about 0.216.
                return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) +
                   0.0722 * linear(c.blueF());
        };
        const double la = luminance(a);
        const double lb = luminance(b);
        // From 1 for equal colours to 21 for black on white: (1 + 0.05) / (0 + 0.05) = 21.
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    const auto checkFailureColour = [&](const QColor& against) {
        const QColor shown = infoLabel()->palette().color(QPalette::WindowText);
        // At least 4.5 to 1 against the background; mid grey (luminance about 0.216) reaches about
        // 5.3 against black.
        QVERIFY2(contrast(shown, against) >= 4.5, qPrintable(shown.name() + " on " + against.name()));
        // Red must be over twice the larger of green and blue, so #C00000 passes; black is allowed
        // as well.
        QVERIFY2(shown.red() > 2 * std::max(shown.green(), shown.blue()) || shown == Qt::black,
                 qPrintable(shown.name() + " is not red"));
    };

    // Set before the window exists, so the window starts with this palette.
    QApplication::setPalette(paletteOf(background, text));
    QVERIFY(launch());
    runSteps();
    // Before any failure the label keeps the palette's own text colour.
    QCOMPARE(infoLabel()->palette().color(QPalette::WindowText), text);
    QTest::mouseClick(connectButton(), Qt::LeftButton);
    // Connection result 8 shows the failure that is coloured.
    report([](iUpdate& delegate) { delegate.connectionReported(Reported(Stage::Connect, 8)); });
    checkFailureColour(background);

    // The theme changes while the failure is shown: the red follows it.
    const QColor inverted = QColor::fromRgb(255 - background.red(), 255 - background.green(),
                                            255 - background.blue());
    QApplication::setPalette(paletteOf(inverted, text));
    QCoreApplication::processEvents();  // the palette reaches the window
    QCoreApplication::sendPostedEvents();  // and then the message
    checkFailureColour(inverted);
}

void WindowTest::detailsHoldTheRunsLogLines()
{
    QVERIFY(launch());
    auto* details = window_->findChild<QPlainTextEdit*>("detailsText");
    auto* panel = window_->findChild<QWidget*>("detailsPanel");
    QVERIFY(!panel->isVisible());

    // The engine logs on its worker; the line reaches the GUI thread queued.
    std::thread([] { LogError("Common/Update/Updater", 226, "Failed to open %s", "/x/v.bin"); })
        .join();
    QCoreApplication::sendPostedEvents();
    // The level, the message, a tab, then the file and line in brackets.
    const QString line = QStringLiteral("ERROR: Failed to open /x/v.bin\t(Common/Update/Updater:226)");
    QVERIFY2(details->toPlainText().split(u'\n').contains(line), qPrintable(details->toPlainText()));

    // Opening makes room below the message; closing gives it back.
    const int height = window_->height();
    auto* detailsButton = window_->findChild<QAbstractButton*>("detailsButton");
    detailsButton->click();
    QVERIFY(panel->isVisible());
    QVERIFY(window_->height() > height);
    detailsButton->click();
    QVERIFY(!panel->isVisible());
    QCOMPARE(window_->height(), height);
    // Opened again so the text area and its Copy button below can be checked.
    detailsButton->click();
    QVERIFY(details->isReadOnly());
    QVERIFY(details->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(details->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    // Emptied first, so the comparison cannot pass on what was already there.
    QApplication::clipboard()->clear();
    QTest::mouseClick(window_->findChild<QAbstractButton*>("copyButton"), Qt::LeftButton);
    // Copy takes the whole details text, not just a selection.
    QCOMPARE(QApplication::clipboard()->text(), details->toPlainText());
}

void WindowTest::aboutNamesVersionsFolderAndImage()
{
    QVERIFY(launch());
    const std::filesystem::path resources = *DefaultResourcesFolder();
    // Expects the box to stay a child of the window after trigger returns; deleting it lets the
    // next call find the next box.
    const auto about = [this] {
        window_->findChild<QAction*>("aboutAction")->trigger();
        auto* box = window_->findChild<QMessageBox*>();
        const QString text = box ? box->text() : QString();
        delete box;
        return text;
    };
    // Formatted with the locale, as the about text formats the size.
    const QString size = QLocale().toString(static_cast<qulonglong>(
        std::filesystem::file_size(resources / "velk-vx1.bin")));

    // No device found yet: every model's image.
    QString text = about();
    QVERIFY2(text.startsWith(QStringLiteral("velk-update ")), qPrintable(text));
    // The Qt version the application runs with, which qVersion gives.
    QVERIFY(text.contains(QStringLiteral("Qt ") + QString::fromLatin1(qVersion())));
    const QString midiLibrary = QString::fromStdString(Platform::MidiLibraryVersion());
    // RtMidi is named exactly when the platform reports a MIDI library version.
    QCOMPARE(text.contains(QStringLiteral("RtMidi")), !midiLibrary.isEmpty());
    if (!midiLibrary.isEmpty())
        QVERIFY(text.contains(midiLibrary));
    QVERIFY(text.contains(QString::fromStdString(resources.string())));
    // Before a search finds a device, the text lists each model's image.
    QVERIFY2(text.contains("Velk QR7: velk-qr7.bin") &&
                 text.contains("Velk VX1: velk-vx1.bin, " + size + " bytes, version 2.4.1"),
             qPrintable(text));

    // Once found: the device's own.
    runSteps();
    text = about();
    QVERIFY2(text.contains("Firmware image: velk-vx1.bin, " + size + " bytes, version 2.4.1"),
             qPrintable(text));
    // Once a device is found, only its own image is listed.
    QVERIFY(!text.contains("velk-qr7.bin"));
}

void WindowTest::answerQuestion(const QString& title, QString* asked, int turnsLeft)
{
    // Looks for the box until it is shown (a few turns of its event loop).
    QTimer::singleShot(turnsLeft == kQuestionTurns ? 0 : 10, this, [this, title, asked, turnsLeft] {
        // The question is found among the top-level widgets, since the box may not be a child of
        // the window.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible())
                continue;
            *asked = box->text();
            // Titles are compared without their mnemonic's marker, as title does.
            for (QAbstractButton* button : box->buttons())
                if (button->text().remove(u'&') == title)
                    button->click();
            // The first visible box ends the search whether or not a button matched, so a wrong
            // title leaves the box open.
            return;
        }
        // Each retry counts down, so at most kQuestionTurns more looks are scheduled.
        if (turnsLeft > 0)
            answerQuestion(title, asked, turnsLeft - 1);
    });
}

// While the window says it found no device, endpoints that come (a device
// plugged in) start a search by themselves; once a device is found they
// change nothing.
void WindowTest::aDeviceThatArrivesIsSearchedFor()
{
    QVERIFY(launch());
    // The search that follows finds no Velk device, which puts the window into the no-device
    // state.
    nameDevice("Gone");
    runSteps();
    QCOMPARE(deviceLabel()->text(), QStringLiteral("No Velk Device Found"));

    nameDevice("Velk VX1");
    // Delivers the notice of the changed endpoints; the search it starts may be recorded only a
    // little later, hence QTRY_COMPARE, which retries until its timeout.
    QCoreApplication::sendPostedEvents();
    QTRY_COMPARE(steps_.size(), size_t{1});
    runSteps();
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
    QVERIFY(connectButton()->isEnabled());
    QCOMPARE(title(updateButton()), QStringLiteral("Update"));

    // The same name again once a device is found: the window must not start another search.
    nameDevice("Velk VX1");
    QCoreApplication::sendPostedEvents();
    // Half a second of real time for a search that should not come.
    QTest::qWait(500);
    QCOMPARE(steps_.size(), size_t{0});
}

// Two devices of one model: the window offers both by their handles, with
// none chosen and Connect unavailable. Choosing the second leads to the
// window of one device, and the update writes that one and no other.
void WindowTest::severalDevicesAreOfferedAndOnlyTheChosenOneIsWritten()
{
    QVERIFY(launch());
    const auto twin = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    QVERIFY(addTwin(twin));
    runSteps();

    QCOMPARE(deviceLabel()->text(), QStringLiteral("More than one Velk Device Found!"));
    QVERIFY(deviceChoice()->isVisible());
    QVERIFY(deviceChoice()->isEnabled());
    // Both devices are offered by their handles, numbered in the order they were published.
    QCOMPARE(offered(), (QStringList{"Velk VX1 #1", "Velk VX1 #2"}));
    // Index -1: nothing is chosen, and the placeholder text shows instead.
    QCOMPARE(deviceChoice()->currentIndex(), -1);
    QCOMPARE(deviceChoice()->placeholderText(), QStringLiteral("Choose a device..."));
    QCOMPARE(infoLabel()->text(),
             QStringLiteral("Choose the Velk device to update below, or connect only that one."));
    QVERIFY(!connectButton()->isEnabled());
    // Enter, wherever the focus is, must not press Close meanwhile.
    QCOMPARE(title(updateButton()), QStringLiteral("Close"));
    // Neither button is the default, so Enter cannot press Close while the choice is open.
    QVERIFY(!qobject_cast<QPushButton*>(updateButton())->isDefault());
    QVERIFY(!qobject_cast<QPushButton*>(connectButton())->isDefault());

    // setCurrentIndex does not emit activated, which Qt emits only for a user's choice, so the
    // signal is emitted by hand.
    deviceChoice()->setCurrentIndex(1);
    emit deviceChoice()->activated(1);
    // Choosing a device records a search for that device alone.
    QCOMPARE(steps_.size(), size_t{1});
    runSteps();
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
    QCOMPARE(infoLabel()->text(), kRecommendation);
    QVERIFY(!deviceChoice()->isVisible());
    QVERIFY(connectButton()->isEnabled());
    QCOMPARE(title(updateButton()), QStringLiteral("Update"));
    // The Updater now holds the twin's handle, the second one offered.
    QCOMPARE(QString::fromStdString(updater().device()->handle), QStringLiteral("Velk VX1 #2"));

    const auto& first = dynamic_cast<const sim::StandardDevice&>(simulation_->device());
    // The flash of both devices is kept, to tell afterwards which one was written.
    const sim::Bytes firstFlash = first.Flash();
    const sim::Bytes twinFlash = twin->Flash();
    QTest::mouseClick(connectButton(), Qt::LeftButton);
    runSteps();
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    runSteps();
    QCOMPARE(infoLabel()->text(), kUpdateSucceeded);
    // The twin got messages, new flash and one reset; the first device got no message at all.
    QVERIFY(!twin->Messages().empty());
    QVERIFY(twin->Flash() != twinFlash);
    QCOMPARE(twin->ResetCount(), 1u);
    QVERIFY(first.Messages().empty());
    QVERIFY(first.Flash() == firstFlash);
    QCOMPARE(first.ResetCount(), 0u);
}

// While the choice is offered, a device that goes away leaves it at once:
// the search that follows finds the one left and offers it as the only one.
void WindowTest::aDeviceThatGoesRebuildsTheChoice()
{
    QVERIFY(launch());
    const auto twin = std::make_shared<sim::StandardDevice>(0x01A1, sim::FirmwareVersion{1, 0, 0});
    QVERIFY(addTwin(twin));
    runSteps();
    QCOMPARE(offered().size(), 2);

    // The twin's endpoints (published second) take another model's name.
    VirtualMidi& midi = simulation_->midi();
    // Endpoints are split by kind, so index 1 of each list is the twin's port.
    std::vector<MidiObject> destinations;
    std::vector<MidiObject> sources;
    for (const MidiEndpoint& endpoint : midi.Endpoints())
        (endpoint.kind == MidiEndpoint::Kind::Destination ? destinations : sources)
            .push_back(endpoint.handle);
    QCOMPARE(destinations.size(), size_t{2});
    QCOMPARE(sources.size(), size_t{2});
    // Renaming both of the twin's ports takes it out of any search, as unplugging it would.
    midi.SetModelName(destinations[1], "Gone");
    midi.SetModelName(sources[1], "Gone");
    QCoreApplication::sendPostedEvents();
    // The endpoint change records a new search while the choice is open.
    QTRY_COMPARE(steps_.size(), size_t{1});
    runSteps();
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
    QVERIFY(!deviceChoice()->isVisible());
    // The choice is emptied as well as hidden once only one device is left.
    QCOMPARE(deviceChoice()->count(), 0);
    QVERIFY(connectButton()->isEnabled());
    QCOMPARE(title(updateButton()), QStringLiteral("Update"));
}

// Another updater holds the lock: Connect says so, sends nothing and stays
// available; once the other is done it connects.
void WindowTest::anotherUpdaterKeepsConnectAvailable()
{
    QVERIFY(launch());
    runSteps();
    UpdateLock::Refusal refusal;
    // Acquired at the window's lock path; as long as other holds it, Connect is refused.
    auto other = UpdateLock::Acquire(lockFolder_.filePath("velk-update.lock").toStdString(),
                                     &refusal);
    QVERIFY(other);

    QTest::mouseClick(connectButton(), Qt::LeftButton);
    // A refused Connect records no step.
    QCOMPARE(steps_.size(), size_t{0});
    // The refusal names the process that holds the lock, which here is this test's own process.
    QVERIFY2(infoLabel()->text().contains(
                 QStringLiteral("process %1)").arg(QCoreApplication::applicationPid())),
             qPrintable(infoLabel()->text()));
    QCOMPARE(infoColour(), kFailure);
    QVERIFY(connectButton()->isEnabled());
    // Nothing was sent to the device while the lock was refused.
    QVERIFY(simulation_->device().Messages().empty());

    // Releasing the lock lets the next Connect proceed.
    other.reset();
    QTest::mouseClick(connectButton(), Qt::LeftButton);
    runSteps();
    QVERIFY2(infoLabel()->text().contains(QStringLiteral("Update to Version 2.4.1?")),
             qPrintable(infoLabel()->text()));
    QCOMPARE(infoColour(), kText);  // the refusal's red is gone
}

// From Connect to the end of the update another updater cannot take the
// lock; once the update has ended it can.
void WindowTest::theLockIsHeldFromConnectToTheUpdatesEnd()
{
    QVERIFY(launch());
    runSteps();
    const std::string lockPath = lockFolder_.filePath("velk-update.lock").toStdString();
    // Probes the lock without keeping it: when Acquire succeeds, its handle is a temporary that is
    // released at the end of the expression.
    const auto heldByTheWindow = [&lockPath] {
        UpdateLock::Refusal refusal;
        return UpdateLock::Acquire(lockPath, &refusal) == nullptr &&
               refusal.kind == UpdateLock::Refusal::Kind::Held;
    };
    // A search alone does not take the lock.
    QVERIFY(!heldByTheWindow());

    QTest::mouseClick(connectButton(), Qt::LeftButton);
    runSteps();
    QVERIFY(updateButton()->isEnabled());
    QVERIFY(heldByTheWindow());

    bool heldWhileWriting = false;
    // The hook runs as the device answers requests; at the answer to the second Write the update
    // is in mid-write.
    simulation_->device().SetReplyHook(
        [&](uint8_t command, uint32_t occurrence, std::vector<sim::Emission>&) {
            if (command == static_cast<uint8_t>(BootloaderCommand::Write) && occurrence == 2)
                heldWhileWriting = heldByTheWindow();
        });
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    runSteps();
    QCOMPARE(infoLabel()->text(), kUpdateSucceeded);
    QVERIFY(heldWhileWriting);
    // Once the update has ended the window has released the lock.
    QVERIFY(!heldByTheWindow());
}

// Closing while the device is written asks first; keeping on changes
// nothing, stopping ends the update before its next block and then quits.
void WindowTest::closingDuringTheUpdateAsksAndStopsBetweenBlocks_data()
{
    // Stopped by the user's answer, or by a stop signal (SIGTERM), which
    // does what the answer does without asking.
    QTest::addColumn<bool>("bySignal");
    // The stop the user chooses in the question.
    QTest::newRow("Stop and Quit") << false;
    // The stop a signal makes, by calling stopAndQuit, with no question asked.
    QTest::newRow("stop signal") << true;
}

void WindowTest::closingDuringTheUpdateAsksAndStopsBetweenBlocks()
{
    QFETCH(bool, bySignal);
    QVERIFY(launch());
    runSteps();
    QTest::mouseClick(connectButton(), Qt::LeftButton);
    runSteps();
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    // The update step is recorded but not yet running, so the first question comes before any
    // block is written.
    QCOMPARE(steps_.size(), size_t{1});
    // The window already counts as updating while the update step is only recorded.
    QVERIFY(window_->controller().isUpdating());

    // Before the update step runs: the answer that keeps updating.
    QString asked;
    // The answer is scheduled before close, because close waits in the question's own loop, where
    // the timer then fires.
    answerQuestion(QStringLiteral("Keep Updating"), &asked);
    window_->close();
    QCOMPARE(asked, VelkUpdateController::stopQuestion());
    // "Keep Updating" leaves the window open and changes nothing.
    QVERIFY(window_->isVisible());

    // After the second block, the user closes again and stops.
    sim::SimDevice& device = simulation_->device();
    const auto readBack = static_cast<uint8_t>(BootloaderCommand::ReadBack);
    // Runs on the worker thread when the device answers requests; only the second ReadBack, after
    // the second block, acts.
    device.SetReplyHook([this, readBack, bySignal](uint8_t command, uint32_t occurrence,
                                                   std::vector<sim::Emission>&) {
        if (command != readBack || occurrence != 2)
            return;
        // The worker waits on this until the GUI thread has carried out the stop, so the stop is
        // in place before the next block is written.
        std::promise<void> answered;
        // Queued, so the stop runs on the GUI thread inside the exec loop below.
        QMetaObject::invokeMethod(
            window_.get(),
            [this, &answered, bySignal] {
                QString question;
                if (bySignal) {
                    // Does what the stop signal does, without a question.
                    window_->stopAndQuit();
                } else {
                    answerQuestion(QStringLiteral("Stop and Quit"), &question);
                    window_->close();
                }
                answered.set_value();
            },
            Qt::QueuedConnection);
        // Blocks the worker until the GUI thread has set the promise.
        answered.get_future().wait();
    });
    std::thread worker;
    // The update step is started from inside the event loop, so the GUI thread is in its loop and
    // can carry out the queued stop.
    QTimer::singleShot(0, this, [this, &worker] {
        std::function<void()> step = std::move(steps_.front());
        steps_.pop_front();
        // Kept, not joined, until exec has returned.
        worker = std::thread(std::move(step));
    });
    QTimer guard;  // only so that a failure cannot hang the run
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(60000);
    // exec returns 0 when the stopped update quits the application.
    QCOMPARE(QCoreApplication::exec(), 0);
    // The step ends by itself after the stop; joining it here means its results are in place for
    // the checks below.
    worker.join();

    // Exactly two blocks were written: the stop came after the second block's read-back and before
    // a third Write.
    QCOMPARE(device.RequestCount(BootloaderCommand::Write), 2u);
    // No checksum request: the update stopped before it got that far.
    QCOMPARE(device.RequestCount(BootloaderCommand::Checksum), 0u);
    QVERIFY(!window_->controller().isUpdating());
    QVERIFY2(infoLabel()->text().startsWith(QStringLiteral("Update stopped.")),
             qPrintable(infoLabel()->text()));
    // A stopped update exits with 130.
    QCOMPARE(window_->controller().exitStatus(), 130);
}

// Device > Verify after Writing: the update reads every block back a second
// time and says so; the choice is there again in the next window.
void WindowTest::verifyAfterWritingIsRememberedAndReadsEveryBlockBackTwice()
{
    QVERIFY(launch());
    auto* verify = window_->findChild<QAction*>("verifyAction");
    QVERIFY(verify);
    QVERIFY(!verify->isChecked());
    // Checked before the update starts, as the user would from the Device menu.
    verify->setChecked(true);
    runSteps();
    QTest::mouseClick(connectButton(), Qt::LeftButton);
    runSteps();
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    // The option cannot change while the update runs.
    QVERIFY(!verify->isEnabled());
    runSteps();
    QCOMPARE(infoLabel()->text(), kUpdateSucceeded);
    // The second read-back is logged once, as a single line containing "Verified ".
    QVERIFY(logLines().filter(QStringLiteral("Verified ")).size() == 1);
    const sim::SimDevice& device = simulation_->device();
    const uint32_t writes = device.RequestCount(BootloaderCommand::Write);
    // Every written block is read back twice, once by the update and once more for this option.
    QCOMPARE(device.RequestCount(BootloaderCommand::ReadBack), 2 * writes);

    // The first window goes, and its posted events are handled, before the simulation it used is
    // destroyed.
    window_.reset();
    QCoreApplication::sendPostedEvents();
    simulation_.reset();
    // The new window reads the choice from the settings the first window stored.
    QVERIFY(launch());
    QVERIFY(window_->findChild<QAction*>("verifyAction")->isChecked());
    // Stored unchecked again, so the settings end as the run found them after initTestCase cleared
    // them.
    window_->findChild<QAction*>("verifyAction")->setChecked(false);
}

}  // namespace velk

// Creates the QApplication the widgets need and runs every private slot in the order they are
// declared.
QTEST_MAIN(velk::WindowTest)
#include "WindowTest.moc"
