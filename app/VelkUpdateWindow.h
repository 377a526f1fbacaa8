// The main window: the controls of VelkUpdateWindow.ui and the controller
// that drives them. Creating the window connects the controls to the
// controller and starts the first search.
#pragma once

#include <QMainWindow>

#include <memory>

#include "app/VelkUpdateController.h"

namespace Ui {
class VelkUpdateWindow;
}

namespace velk {

class VelkUpdateWindow final : public QMainWindow {
    Q_OBJECT

public:
    explicit VelkUpdateWindow(VelkUpdateController::Options options, QWidget* parent = nullptr);
    explicit VelkUpdateWindow(QWidget* parent = nullptr)
        : VelkUpdateWindow(VelkUpdateController::Options{}, parent)
    {
    }
    ~VelkUpdateWindow() override;
    VelkUpdateWindow(const VelkUpdateWindow&) = delete;
    VelkUpdateWindow& operator=(const VelkUpdateWindow&) = delete;

    VelkUpdateController& controller() const { return *controller_; }

private:
    const std::unique_ptr<Ui::VelkUpdateWindow> ui_;  // GUI thread
    // GUI thread. Lives as long as the window, unless a report still running
    // on a worker holds it a moment longer.
    std::shared_ptr<VelkUpdateController> controller_;
};

}  // namespace velk
