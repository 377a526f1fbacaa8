// The main window: the controls of VelkUpdateWindow.ui and the controller
// that drives them. Creating the window connects the controls to the
// controller and starts the first search.
//
// Besides the controller's controls it has a details area (closed until the
// user opens it) with this run's diagnostic log lines and a Copy button,
// Help > About, and Enter for the button that leads on.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/RunLog.h"
#include "app/VelkUpdateController.h"

namespace Ui {
class VelkUpdateWindow;
}

namespace velk {

class VelkUpdateWindow final : public QMainWindow {
    Q_OBJECT

public:
    // `runLog`: the run's log lines so far (it must outlive the window); by
    // default the window collects them from its own creation on.
    explicit VelkUpdateWindow(VelkUpdateController::Options options, RunLog* runLog = nullptr,
                              QWidget* parent = nullptr);
    explicit VelkUpdateWindow(QWidget* parent = nullptr)
        : VelkUpdateWindow(VelkUpdateController::Options{}, nullptr, parent)
    {
    }
    ~VelkUpdateWindow() override;
    VelkUpdateWindow(const VelkUpdateWindow&) = delete;
    VelkUpdateWindow& operator=(const VelkUpdateWindow&) = delete;

    VelkUpdateController& controller() const { return *controller_; }

    // What Help > About says: the program's, Qt's and the MIDI library's
    // versions, the resources folder and the firmware image (the found
    // device's, or each model's while none is found).
    QString aboutText() const;

    // A stop signal: what "Stop and Quit" does, unasked; the window closes
    // now when nothing is running, else once the update has stopped.
    void stopAndQuit();

protected:
    // Enter and Return press the focused button; where nothing that takes
    // keys has the focus, the button that leads on. In a text or the device
    // choice they press nothing.
    void keyPressEvent(QKeyEvent* event) override;
    // A held Enter presses nothing more: its repeats are dropped before they
    // reach a button, so that holding it through Connect cannot start the
    // update the moment it is offered.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    // During erase and upload closing asks first (see
    // VelkUpdateController::confirmClose); otherwise the window closes.
    void closeEvent(QCloseEvent* event) override;

private:
    void showAbout();
    void showDetails(bool shown);
    void copyDetails();

    const std::unique_ptr<Ui::VelkUpdateWindow> ui_;  // GUI thread
    // GUI thread; what About reports.
    const std::optional<std::filesystem::path> resources_;
    QPointer<RunLog> runLog_;                          // GUI thread
    // GUI thread. Lives as long as the window, unless a report still running
    // on a worker holds it a moment longer.
    std::shared_ptr<VelkUpdateController> controller_;
};

}  // namespace velk
