#include "app/VelkUpdateWindow.h"

#include <utility>

#include "ui_VelkUpdateWindow.h"

namespace velk {

VelkUpdateWindow::VelkUpdateWindow(VelkUpdateController::Options options, QWidget* parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::VelkUpdateWindow>())
{
    ui_->setupUi(this);
    controller_ = VelkUpdateController::create(std::move(options));
    VelkUpdateController* controller = controller_.get();

    // Outlets.
    controller->setDeviceLabel(ui_->deviceLabel);
    controller->setInfoLabel(ui_->infoLabel);
    controller->setConnectButton(ui_->connectButton);
    controller->setUpdateButton(ui_->updateButton);
    controller->setProgressBar(ui_->progressBar);

    // Actions.
    connect(ui_->connectButton, &QAbstractButton::clicked, controller,
            &VelkUpdateController::connectAction);
    connect(ui_->updateButton, &QAbstractButton::clicked, controller,
            &VelkUpdateController::updateAction);
    connect(ui_->refreshAction, &QAction::triggered, controller,
            &VelkUpdateController::refreshAction);
    // A search may start again only once the engine is idle.
    connect(controller, &VelkUpdateController::stepRunningChanged, ui_->refreshAction,
            [action = ui_->refreshAction](bool running) { action->setEnabled(!running); });

    controller->awakeFromNib();
}

VelkUpdateWindow::~VelkUpdateWindow() = default;

}  // namespace velk
