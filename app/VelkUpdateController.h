// The window's controller: owns the update engine, is its delegate, and
// turns button presses into engine steps and engine reports into what the
// five controls show.
//
// Threads: the controller lives on the GUI thread, and everything but the
// iUpdate callbacks runs there. Each engine step (discovery; opening MIDI
// and connecting; the update) runs as one background task. The Updater makes
// its callbacks on that task's thread; each one copies its arguments and
// posts its steps to the GUI thread as a queued call on the controller,
// which keeps them in the order they were posted.
//
// Lifetime: create it with create(); the Updater holds it weakly as its
// delegate, so a report after the controller is gone is dropped, and a step
// posted before it went is discarded with it. A background task keeps the
// Updater alive until the step ends.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPalette>
#include <QProgressBar>
#include <QString>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Update/Midi.h"
#include "Common/Update/iUpdate.h"
#include "platform/DriverRegistry.h"
#include "platform/MidiServices.h"
#include "support/Resources.h"

namespace velk {

class Updater;

// The colour failures are shown in: a red with a contrast of at least 4.5:1
// against `background`, darker on a light background, lighter on a dark one.
QColor FailureTextColour(const QColor& background);

class VelkUpdateController final : public QObject,
                                   public iUpdate,
                                   public std::enable_shared_from_this<VelkUpdateController> {
    Q_OBJECT

public:
    // Runs one engine step in the background. Called on the GUI thread.
    using TaskRunner = std::function<void(std::function<void()> task)>;

    struct Options {
        // Where velk.ini and the images are (by default the program's own).
        std::optional<std::filesystem::path> resources = DefaultResourcesFolder();
        // Where the device's driver is looked up (by default the system's).
        std::shared_ptr<DriverRegistry> drivers;
        // The MIDI system the device is found on, kept alive by the owner
        // while the controller lives; by default one without endpoints.
        MidiServices* midi = nullptr;
        // By default a task of QThreadPool::globalInstance().
        TaskRunner runTask;
        // The lock that keeps a second updater away; empty: the user's own
        // (UpdateLock::DefaultPath).
        std::filesystem::path lockPath;
    };

    // The controller, shared so that the Updater can hold it weakly. It is
    // always destroyed on the GUI thread: when its last owner lets go
    // elsewhere, the deletion is posted there.
    static std::shared_ptr<VelkUpdateController> create(Options options);
    static std::shared_ptr<VelkUpdateController> create() { return create(Options{}); }

    // Once the controls are set: puts the window into its searching state,
    // creates and starts the Updater and starts the first search.
    void awakeFromNib();

    // --- properties (GUI thread) ---
    std::shared_ptr<Updater> updater() const { return updater_; }
    void setUpdater(std::shared_ptr<Updater> updater) { updater_ = std::move(updater); }
    QLabel* deviceLabel() const { return deviceLabel_; }
    void setDeviceLabel(QLabel* label) { deviceLabel_ = label; }
    // The choice among several devices found: shown (each device's handle,
    // none chosen) only while a search has found more than one.
    QComboBox* deviceChoice() const { return deviceChoice_; }
    void setDeviceChoice(QComboBox* choice);
    QLabel* infoLabel() const { return infoLabel_; }
    void setInfoLabel(QLabel* label) { infoLabel_ = label; }
    QAbstractButton* connectButton() const { return connectButton_; }
    void setConnectButton(QAbstractButton* button) { connectButton_ = button; }
    QAbstractButton* updateButton() const { return updateButton_; }
    void setUpdateButton(QAbstractButton* button) { updateButton_ = button; }
    bool bUpdateButtonTerminates() const { return bUpdateButtonTerminates_; }
    void setBUpdateButtonTerminates(bool value) { bUpdateButtonTerminates_ = value; }
    QProgressBar* progressBar() const { return progressBar_; }
    void setProgressBar(QProgressBar* bar) { progressBar_ = bar; }

    // True from posting an engine step until the GUI thread has shown all
    // of its reports.
    bool isStepRunning() const { return stepRunning_; }
    // The model name the last search found (results 0 and 10); empty when
    // it found none.
    const QString& foundDevice() const { return foundDevice_; }

    // The window's palette changed: the message takes the new colours.
    void paletteChanged();

    // The window is asked to close. Outside erase and upload it may at once.
    // During them a modal question says what stopping means, and by default
    // the update goes on; confirmed, the update stops before its next block
    // and the program quits once it has: the window stays until then.
    // Returns whether the window may close now.
    bool confirmClose();
    // What "Stop and Quit" does, unasked (a stop signal): during erase and
    // upload the update stops before its next block and the program quits
    // once it has. Returns whether the window may close now.
    bool stopAndQuit();
    // True from the update's start until its result is shown.
    bool isUpdating() const { return updating_; }
    // How the run ended, as the window's exit status, in the terminal
    // program's codes: the update's result once one ran (130 when stopped);
    // else the failed search's or connection's result; else 20 (nothing was
    // updated).
    int exitStatus() const { return exitStatus_; }
    // Verification after writing for the updates started from now on.
    void setVerifyAfterWriting(bool verify);
    bool verifyAfterWriting() const { return verifyAfterWriting_; }
    // The text of the question confirmClose() asks.
    static QString stopQuestion();
    // What a stop asked for past the last block says.
    static QString PastWritingText();

    // --- UI states (GUI thread) ---
    void setUIStateRefreshing();
    void setUIStateConnecting();
    void setUIStateUpdating();
    void setUIStateFinished();
    void disableAllButtons();
    void updateButtonTerminates();

    // --- iUpdate (the Updater's worker thread; each copies and posts) ---
    void searchReported(const Facts& facts) override;
    void connectionReported(const Facts& facts) override;
    void phaseReported(Phase phase, int attempt, const char* message) override;
    void uploadProgress(double progress) override;
    void updateReported(const Facts& facts) override;

public slots:
    // --- actions (GUI thread) ---
    // Searches again among all devices; ignored while an engine step runs.
    void refreshAction();
    // The user chose the device with `handle` among several: searches again
    // for it alone. Ignored while an engine step runs.
    void chooseAction(const QString& handle);
    // Connects to the device found.
    void connectAction();
    // Starts the update, or quits once the button has become "Close".
    void updateAction();

signals:
    // An engine step started (true) or has been shown to its end (false).
    void stepRunningChanged(bool running);

public:
    ~VelkUpdateController() override;

private:
    explicit VelkUpdateController(Options options);
    // Endpoints appeared or disappeared: while the window shows that it found
    // no device, or more than one, it searches again (once things settle).
    void endpointsChanged();

    // Posts `step` on the Updater as one background task. GUI thread.
    void startStep(std::function<void(Updater&)> step);
    // Searches for the device `choice` names (empty: any).
    void search(const std::string& choice);
    // Offers the devices the last search found (several), or hides the
    // choice (`devices` empty).
    void offerChoice(const std::vector<FoundDevice>& devices);
    // Runs `change` on the GUI thread, after every change posted before it.
    // Any thread.
    template <class Change>
    void post(Change change);
    void setStepRunning(bool running);
    // The message in the palette's text colour, or (a failure) in red.
    void setInfoFailure(bool failure);
    // Makes `button` the one Enter presses, and gives it the focus.
    void leadOn(QAbstractButton* button);
    // A search failure's Close gives way to a search that finds a device;
    // a connection's or an update's Close is final.
    void clearSearchClose();

    Options options_;                       // GUI thread
    std::shared_ptr<Updater> updater_;      // GUI thread; tasks hold their own reference
    QPointer<QLabel> deviceLabel_;          // GUI thread
    QPointer<QLabel> infoLabel_;            // GUI thread
    QPointer<QComboBox> deviceChoice_;      // GUI thread
    QPointer<QAbstractButton> connectButton_;  // GUI thread
    QPointer<QAbstractButton> updateButton_;   // GUI thread
    bool bUpdateButtonTerminates_ = false;  // GUI thread
    bool closeIsFinal_ = false;             // GUI thread; set by a connection or an update
    bool infoShowsFailure_ = false;         // GUI thread
    QString foundDevice_;                   // GUI thread
    QPointer<QProgressBar> progressBar_;    // GUI thread
    bool stepRunning_ = false;              // GUI thread
    bool updating_ = false;                 // GUI thread
    int exitStatus_ = 20;  // see exitStatus()
    bool pastWriting_ = false;  // the update is past its last block (GUI thread)
    bool verifyAfterWriting_ = false;       // GUI thread
    bool quitWhenStopped_ = false;          // GUI thread: a close was confirmed
    bool awaitingDevice_ = false;           // GUI thread: the search found none, or several
    std::unique_ptr<class UpdateLock> lock_;  // GUI thread: from Connect to the update's end
    QTimer researchTimer_;                  // GUI thread: settles a burst of endpoint changes
    MidiServices* observed_ = nullptr;      // whose endpoints are observed
    uint64_t endpointsObserver_ = 0;
};

}  // namespace velk
