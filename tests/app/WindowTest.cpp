// The window: the real controller driving the real widgets of
// VelkUpdateWindow.ui. Engine steps are recorded instead of started; a test
// runs them (or calls the delegate's callbacks itself) on a worker thread,
// joins it and then lets the GUI thread carry out what was posted. The
// device is simulated on the virtual MIDI backend, inline, in virtual time.
#include <QAbstractButton>
#include <QAction>
#include <QColor>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QTimer>
#include <QtTest>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Common/Update/Midi.h"
#include "Common/Update/Updater.h"
#include "app/VelkUpdateController.h"
#include "app/VelkUpdateWindow.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "sim/QR7Device.h"
#include "sim/Simulation.h"
#include "sim/StandardDevice.h"
#include "support/Clock.h"
#include "support/Log.h"
#include "support/Resources.h"

namespace velk {
namespace {

const QString kRecommendation = QStringLiteral(
    "We recommend that you close all Audio and MIDI applications before proceeding.\n\n"
    "It will take 3-5 minutes to reprogram your Velk firmware.\n\nPress Connect to continue.");
const QString kNoDeviceInfo = QStringLiteral(
    "Please check your Velk device is connected and powered on.\n\n"
    "Now close this window and re-run the update app.");
const QString kSeveralDevicesInfo = QStringLiteral(
    "Please ensure that the Velk device you want to test is the only one connected.\n\n"
    "Now close this window and re-run the update app.");
const QString kDriverTooOldInfo = QStringLiteral(
    "Your Velk Driver is too old.\n\nPlease uninstall your Velk driver. Then re-run this update "
    "app.");
const QString kConnectionFailure = QStringLiteral(
    "There was a problem during connection\n\nNow close this window and re-run the update app.");
const QString kUpdateSucceeded = QStringLiteral(
    "Firmware update completed successfully.\n\nPlease REBOOT your Velk device\n"
    "(Power Off then Power On)");

const QColor kBlack(Qt::black);

// A stage's report with only its result; tests add the facts they need.
Facts Reported(Stage stage, int32_t result)
{
    Facts facts;
    facts.stage = stage;
    facts.result = result;
    return facts;
}
const QColor kRed(Qt::red);

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void launchSearchesWithEverythingDisabled();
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

    QLabel* deviceLabel() const { return window_->findChild<QLabel*>("deviceLabel"); }
    QLabel* infoLabel() const { return window_->findChild<QLabel*>("infoLabel"); }
    QAbstractButton* connectButton() const
    {
        return window_->findChild<QAbstractButton*>("connectButton");
    }
    QAbstractButton* updateButton() const
    {
        return window_->findChild<QAbstractButton*>("updateButton");
    }
    QProgressBar* progressBar() const { return window_->findChild<QProgressBar*>("progressBar"); }
    QAction* refreshAction() const { return window_->findChild<QAction*>("refreshAction"); }
    QColor infoColour() const { return infoLabel()->palette().color(QPalette::WindowText); }
    Updater& updater() const { return *window_->controller().updater(); }
    QStringList logLines() const
    {
        std::lock_guard lock(logMutex_);
        return logLines_;
    }

    std::unique_ptr<VirtualClock> clock_;
    std::optional<ScopedClock> installedClock_;
    std::unique_ptr<sim::Simulation> simulation_;
    std::unique_ptr<VelkUpdateWindow> window_;
    std::deque<std::function<void()>> steps_;  // GUI thread
    mutable std::mutex logMutex_;
    QStringList logLines_;  // any thread, under logMutex_
    LogSink previousLog_;
};

void WindowTest::init()
{
    previousLog_ = SetLogSink([this](std::string_view text) {
        std::lock_guard lock(logMutex_);
        logLines_.append(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    });
    clock_ = std::make_unique<VirtualClock>(1000);
    installedClock_.emplace(*clock_);
    ClearMidiTransport();
}

void WindowTest::cleanup()
{
    window_.reset();
    steps_.clear();
    QCoreApplication::sendPostedEvents();
    simulation_.reset();
    ClearMidiTransport();
    installedClock_.reset();
    clock_.reset();
    SetLogSink(std::move(previousLog_));
    logLines_.clear();
}

bool WindowTest::launch(const QString& model, std::optional<uint16_t> productId)
{
    const std::optional<std::filesystem::path> resources = DefaultResourcesFolder();
    if (!resources) {
        qWarning("The build's resources folder (bin/resources) is missing.");
        return false;
    }
    std::string error;
    sim::Simulation::Options options;
    options.delivery = VirtualMidi::Delivery::Inline;
    options.clock = clock_.get();
    options.productId = productId;
    simulation_ = sim::Simulation::Start(*resources, model.toStdString(), &error, options);
    if (!simulation_) {
        qWarning("%s", error.c_str());
        return false;
    }

    VelkUpdateController::Options controllerOptions;
    controllerOptions.resources = resources;
    controllerOptions.drivers = std::make_shared<FakeDriverRegistry>();
    controllerOptions.runTask = [this](std::function<void()> task) {
        steps_.push_back(std::move(task));
    };
    window_ = std::make_unique<VelkUpdateWindow>(std::move(controllerOptions));
    window_->show();
    return QTest::qWaitForWindowExposed(window_.get());
}

void WindowTest::runSteps()
{
    while (!steps_.empty()) {
        std::function<void()> step = std::move(steps_.front());
        steps_.pop_front();
        std::thread worker(std::move(step));
        worker.join();
        QCoreApplication::sendPostedEvents();
    }
}

void WindowTest::report(const std::function<void(iUpdate&)>& call)
{
    const std::shared_ptr<iUpdate> delegate = updater().delegate().lock();
    QVERIFY(delegate);
    std::thread worker([&] { call(*delegate); });
    worker.join();
    QCoreApplication::sendPostedEvents();
}

void WindowTest::launchSearchesWithEverythingDisabled()
{
    QVERIFY(launch());
    QVERIFY(!connectButton()->isEnabled());
    QVERIFY(!updateButton()->isEnabled());
    QCOMPARE(connectButton()->text(), QStringLiteral("Connect"));
    QCOMPARE(updateButton()->text(), QStringLiteral("Update"));
    QCOMPARE(deviceLabel()->text(), QString());
    QCOMPARE(infoLabel()->text(), QStringLiteral("Searching..."));
    QCOMPARE(infoColour(), kBlack);
    QCOMPARE(progressBar()->minimum(), 0);
    QCOMPARE(progressBar()->maximum(), 100);
    QCOMPARE(progressBar()->value(), 0);
    QCOMPARE(steps_.size(), size_t{1});

    // The one step is the search: it finds the simulated device.
    runSteps();
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
    QVERIFY(connectButton()->isEnabled());
}

void WindowTest::searchOutcomes_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("device");  // null: no name given
    QTest::addColumn<QString>("driverVersion");
    QTest::addColumn<QString>("deviceText");
    QTest::addColumn<QString>("infoText");
    QTest::addColumn<bool>("connectEnabled");
    QTest::addColumn<bool>("updateEnabled");
    QTest::addColumn<QString>("updateTitle");
    QTest::addColumn<QStringList>("log");

    QTest::newRow("one device, driver acceptable")
        << 0 << "Model A" << "" << "Found: Model A" << kRecommendation << true << false << "Update"
        << QStringList{};
    QTest::newRow("no device") << 1 << QString() << "" << "No Velk Device Found" << kNoDeviceInfo
                               << false << true << "Close" << QStringList{};
    QTest::newRow("several devices")
        << 2 << QString() << "" << "More than one Velk Device Found!" << kSeveralDevicesInfo
        << false << true << "Close" << QStringList{};
    QTest::newRow("driver too old")
        << 10 << "Model A" << "1.0.3" << "Found: Model A with driver: 1.0.3" << kDriverTooOldInfo
        << false << true << "Close" << QStringList{};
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

    report([&](iUpdate& delegate) {
        Facts facts = Reported(Stage::Search, result);
        facts.device = device.toStdString();
        facts.driverVersion = driverVersion.toStdString();
        delegate.searchReported(facts);
    });

    QTEST(deviceLabel()->text(), "deviceText");
    QTEST(infoLabel()->text(), "infoText");
    QCOMPARE(infoColour(), kBlack);
    QTEST(connectButton()->isEnabled(), "connectEnabled");
    QTEST(updateButton()->isEnabled(), "updateEnabled");
    QTEST(updateButton()->text(), "updateTitle");
    QTEST(logLines().mid(logBefore.size()), "log");
}

void WindowTest::connectionOutcomes_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("midiIOStarted");
    QTest::addColumn<QString>("deviceText");
    QTest::addColumn<QString>("infoText");
    QTest::addColumn<QColor>("infoColour");
    QTest::addColumn<bool>("updateEnabled");
    QTest::addColumn<QString>("updateTitle");
    QTest::addColumn<QStringList>("log");

    QTest::newRow("connected") << 0 << true << "Found: Velk VX1"
                               << "Connected Device Firmware Version 1.2.0\n\nUpdate to Version "
                                  "1.3.0?"
                               << kBlack << true << "Update" << QStringList{};
    QTest::newRow("image did not open")
        << 6 << true << "Could not open file: velk-vx1.bin" << kConnectionFailure << kRed << true
        << "Close" << QStringList{};
    QTest::newRow("no bootloader, MIDI open")
        << 7 << true << "Cannot start bootloader" << kConnectionFailure << kRed << true << "Close"
        << QStringList{};
    QTest::newRow("no bootloader, MIDI not open")
        << 7 << false << "Could not start MIDI IO" << kConnectionFailure << kRed << true << "Close"
        << QStringList{};
    QTest::newRow("no version") << 8 << true << "Version check failed" << kConnectionFailure
                                << kRed << true << "Close" << QStringList{};
    // No bootloader has answered: the product id the Updater holds is 0.
    QTest::newRow("product ids differ")
        << 9 << true << "PIDs do not match. Found 0000" << kConnectionFailure << kRed << true
        << "Close" << QStringList{};
    QTest::newRow("unexpected result") << 3 << true << "Unknown error" << kConnectionFailure
                                       << kRed << true << "Close"
                                       << QStringList{"Unexpected result:3"};
}

void WindowTest::connectionOutcomes()
{
    QFETCH(int, result);
    QFETCH(bool, midiIOStarted);
    QVERIFY(launch());
    runSteps();  // the search finds the device and reads its section
    QTest::mouseClick(connectButton(), Qt::LeftButton);
    QCOMPARE(infoLabel()->text(), QStringLiteral("Connecting..."));
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
    QVERIFY(!connectButton()->isEnabled());
    QVERIFY(!updateButton()->isEnabled());
    QCOMPARE(steps_.size(), size_t{1});
    const QStringList logBefore = logLines();

    report([&](iUpdate& delegate) {
        Facts facts = Reported(Stage::Connect, result);
        facts.device = "Velk VX1";
        facts.imageName = "velk-vx1.bin";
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
    QTEST(updateButton()->text(), "updateTitle");
    QTEST(logLines().mid(logBefore.size()), "log");
}

void WindowTest::updateOutcomes_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("infoText");
    QTest::addColumn<QColor>("infoColour");

    QTest::newRow("written and verified")
        << 0 << "Upload complete" << kUpdateSucceeded << kBlack;
    QTest::newRow("checksum failed")
        << 4 << "Checksum Failed..."
        << "Checksum Failed...\n\nNow close this window and re-run the update app." << kRed;
}

void WindowTest::updateOutcomes()
{
    QFETCH(int, result);
    QFETCH(QString, outcome);
    QVERIFY(launch());
    runSteps();
    QTest::mouseClick(connectButton(), Qt::LeftButton);
    runSteps();  // connects to the simulated device
    QVERIFY(updateButton()->isEnabled());
    progressBar()->setValue(50);
    QTest::mouseClick(updateButton(), Qt::LeftButton);
    QCOMPARE(infoLabel()->text(), QStringLiteral("Updating..."));
    QCOMPARE(progressBar()->value(), 0);
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
    QVERIFY(!connectButton()->isEnabled());
    QVERIFY(!updateButton()->isEnabled());
    QCOMPARE(steps_.size(), size_t{1});

    report([&](iUpdate& delegate) {
        delegate.phaseReported(Phase::Erasing, 0, "Erasing Firmware...");
        delegate.uploadProgress(42.7);
        Facts facts = Reported(Stage::Update, result);
        facts.message = outcome.toStdString();
        delegate.updateReported(facts);
    });

    QTEST(infoLabel()->text(), "infoText");
    QTEST(infoColour(), "infoColour");
    QCOMPARE(progressBar()->value(), 42);  // the outcome leaves the bar alone
    QVERIFY(!connectButton()->isEnabled());
    QVERIFY(updateButton()->isEnabled());
    QCOMPARE(updateButton()->text(), QStringLiteral("Close"));
}

void WindowTest::statusTextIsCopiedBeforeItsBufferIsReused()
{
    QVERIFY(launch());
    report([](iUpdate& delegate) {
        char buffer[64];
        std::strcpy(buffer, "Firmware update in progress...");
        delegate.phaseReported(Phase::Writing, 0, buffer);
        std::memset(buffer, 'x', sizeof buffer - 1);
    });
    QCOMPARE(infoLabel()->text(), QStringLiteral("Firmware update in progress..."));
}

void WindowTest::play(const QString& step)
{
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
    QTest::newRow("after a failed search") << QStringList{"search:1"};
    QTest::newRow("after a failed connection") << QStringList{"run", "connect", "connected:8"};
    QTest::newRow("after a failed update")
        << QStringList{"run", "connect", "run", "update", "finished:3"};
    QTest::newRow("after a later search and connection succeed")
        << QStringList{"search:1", "run", "refresh", "run", "connect", "run"};
}

void WindowTest::closeQuitsWithoutStartingAStep()
{
    QFETCH(QStringList, steps);
    QVERIFY(launch());
    for (const QString& step : steps) {
        play(step);
        if (QTest::currentTestFailed())
            return;
    }
    const size_t stepsBefore = steps_.size();
    QVERIFY(updateButton()->isEnabled());
    QCOMPARE(updateButton()->text(), QStringLiteral("Close"));
    QVERIFY(window_->controller().bUpdateButtonTerminates());
    progressBar()->setValue(33);

    // Pressed inside the application's event loop, which it must end.
    QTimer::singleShot(0, updateButton(),
                       [this] { QTest::mouseClick(updateButton(), Qt::LeftButton); });
    QTimer guard;  // only so that a failure cannot hang the run
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(60000);
    QCOMPARE(QCoreApplication::exec(), 0);

    QCOMPARE(steps_.size(), stepsBefore);
    QCOMPARE(progressBar()->value(), 33);
}

void WindowTest::refreshWaitsForTheRunningStep()
{
    QVERIFY(launch());
    QVERIFY(!refreshAction()->isEnabled());
    refreshAction()->trigger();
    window_->controller().refreshAction();
    QCOMPARE(steps_.size(), size_t{1});

    runSteps();
    QVERIFY(refreshAction()->isEnabled());
    QCOMPARE(deviceLabel()->text(), QStringLiteral("Found: Velk VX1"));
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
        std::thread([&delegate] { delegate->searchReported(Reported(Stage::Search, 6)); }).join();
    }
    const std::weak_ptr<iUpdate> delegate = updater().delegate();
    const std::weak_ptr<Updater> weakUpdater = window_->controller().updater();
    window_.reset();
    QVERIFY(delegate.expired());
    QCoreApplication::sendPostedEvents();

    // The search step outlives the window: it keeps the Updater alive until
    // it ends, and its report finds no delegate.
    QVERIFY(!weakUpdater.expired());
    runSteps();
    QVERIFY(weakUpdater.expired());
    QCOMPARE(logLines().filter("Unexpected result"), QStringList{"Unexpected result:5"});
}

void WindowTest::wholeUpdateThroughTheButtons_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("productId");  // -1: the one velk.ini gives
    QTest::addColumn<QString>("deviceText");
    QTest::addColumn<QString>("infoText");
    QTest::addColumn<QColor>("infoColour");
    QTest::addColumn<int>("progress");
    QTest::addColumn<uint32_t>("resets");

    QTest::newRow("standard dialect") << "Velk VX1" << -1 << "Found: Velk VX1" << kUpdateSucceeded
                                      << kBlack << 100 << 1u;
    QTest::newRow("QR7 dialect") << "Velk QR7" << -1 << "Found: Velk QR7" << kUpdateSucceeded
                                 << kBlack << 100 << 1u;
    QTest::newRow("another product id") << "Velk VX1" << 0x01A2
                                        << "PIDs do not match. Found 01A2" << kConnectionFailure
                                        << kRed << 0 << 0u;
}

void WindowTest::wholeUpdateThroughTheButtons()
{
    QFETCH(QString, model);
    QFETCH(int, productId);
    QVERIFY(launch(model, productId < 0 ? std::nullopt
                                        : std::optional(static_cast<uint16_t>(productId))));
    runSteps();

    // The user presses whichever button leads on, until only "Close" is left.
    for (int presses = 0; presses < 2 && updateButton()->text() != "Close"; ++presses) {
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
    QCOMPARE(updateButton()->text(), QStringLiteral("Close"));
    const sim::SimDevice& device = simulation_->device();
    const uint32_t resets =
        simulation_->isQR7() ? dynamic_cast<const sim::QR7Device&>(device).ResetCount()
                             : dynamic_cast<const sim::StandardDevice&>(device).ResetCount();
    QTEST(resets, "resets");
}

}  // namespace velk

QTEST_MAIN(velk::WindowTest)
#include "WindowTest.moc"
