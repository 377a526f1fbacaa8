/*
 * Wires the generated form to the update controller. It hands the form's controls to the
 * controller, connects buttons and menu actions to its slots, and disables Refresh and Verify
 * while an engine step runs. It mirrors the run log into the details pane. Enter presses are
 * routed by focus, and an auto-repeated Enter is swallowed. Closing and Stop and Quit both ask the
 * controller whether the window may close now, and the About box lists versions, the resources
 * folder and the firmware images from the settings file.
 */
#include "app/VelkUpdateWindow.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Common/Update/Settings.h"
#include "frontend/Platform.h"
#include "support/Resources.h"
#include "ui_VelkUpdateWindow.h"

namespace velk {
namespace {

// What the window remembers between runs.
QSettings RememberedSettings()
{
    // The same organisation and application name, so the remembered values live under that pair in
    // the platform's settings store.
    return QSettings(QStringLiteral("velk-update"), QStringLiteral("velk-update"));
}
const QString kVerifySetting = QStringLiteral("verifyAfterWriting");

QString FromPath(const std::filesystem::path& path)
{
    return QDir::toNativeSeparators(QString::fromStdString(path.string()));
}

}  // namespace

// A null runLog gets a RunLog parented to the window, so it is deleted with it; a log passed in is
// not owned here.
VelkUpdateWindow::VelkUpdateWindow(VelkUpdateController::Options options, RunLog* runLog,
                                   QWidget* parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::VelkUpdateWindow>()),
      resources_(options.resources),
      runLog_(runLog ? runLog : new RunLog(this))
{
    ui_->setupUi(this);
    // options.resources was already copied into resources_ in the initializer list, so moving
    // options here leaves the window its own copy.
    controller_ = VelkUpdateController::create(std::move(options));
    // A raw pointer for the connections below; with the controller as their context they end when
    // its QObject is destroyed.
    VelkUpdateController* controller = controller_.get();

    // Outlets.
    controller->setDeviceLabel(ui_->deviceLabel);
    controller->setInfoLabel(ui_->infoLabel);
    controller->setDeviceChoice(ui_->deviceChoice);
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
    connect(ui_->aboutAction, &QAction::triggered, this, &VelkUpdateWindow::showAbout);

    // Verification after writing: remembered between runs, set before an
    // update starts (not while a step runs).
    ui_->verifyAction->setChecked(RememberedSettings().value(kVerifySetting, false).toBool());
    // The remembered value is applied before toggled is connected, so loading it neither writes it
    // back nor sets the controller twice.
    controller->setVerifyAfterWriting(ui_->verifyAction->isChecked());
    connect(ui_->verifyAction, &QAction::toggled, controller, [controller](bool verify) {
        RememberedSettings().setValue(kVerifySetting, verify);
        controller->setVerifyAfterWriting(verify);
    });
    connect(controller, &VelkUpdateController::stepRunningChanged, ui_->verifyAction,
            [action = ui_->verifyAction](bool running) { action->setEnabled(!running); });

    // The details: every line of the run so far, then each new one.
    ui_->detailsText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Caps the pane at RunLog::kMaxLines blocks; once full, the oldest lines are dropped as new
    // ones arrive.
    ui_->detailsText->setMaximumBlockCount(static_cast<int>(RunLog::kMaxLines));
    // Replays lines logged before the window existed, then follows new ones through lineAdded.
    for (const QString& line : runLog_->lines())
        ui_->detailsText->appendPlainText(line);
    connect(runLog_, &RunLog::lineAdded, ui_->detailsText, &QPlainTextEdit::appendPlainText);
    connect(ui_->detailsButton, &QToolButton::toggled, this, &VelkUpdateWindow::showDetails);
    connect(ui_->copyButton, &QAbstractButton::clicked, this, &VelkUpdateWindow::copyDetails);

    // Both push buttons get the filter so that a held Enter reaching them directly cannot press
    // them again and again.
    for (QPushButton* button : {ui_->connectButton, ui_->updateButton})
        button->installEventFilter(this);

    // Last, so that the first search's reports find every control set and every slot connected.
    controller->awakeFromNib();
}

VelkUpdateWindow::~VelkUpdateWindow() = default;

void VelkUpdateWindow::showDetails(bool shown)
{
    // Nothing to do when the panel already is as asked: for shown true and the panel visible,
    // isHidden() is false and equals !shown, so the window does not grow twice.
    if (ui_->detailsPanel->isHidden() != shown)
        return;
    ui_->detailsButton->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
    // The window grows by the area's height, and gives it back on closing,
    // so that the message above keeps its room.
    const int room = ui_->detailsPanel->minimumSizeHint().height() + ui_->mainLayout->spacing();
    ui_->detailsPanel->setVisible(shown);
    // The window's smallest size follows at once, not after the next event.
    ui_->mainLayout->activate();
    layout()->activate();
    if (shown)
        resize(width(), height() + room);
    else
        resize(width(), std::max(height() - room, minimumSizeHint().height()));
}

void VelkUpdateWindow::copyDetails()
{
    QGuiApplication::clipboard()->setText(ui_->detailsText->toPlainText());
}

namespace {

bool IsEnter(const QKeyEvent& event)
{
    return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
}

}  // namespace

bool VelkUpdateWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Returning true eats the repeat before the button sees it.
        if (IsEnter(*key) && key->isAutoRepeat())
            return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void VelkUpdateWindow::keyPressEvent(QKeyEvent* event)
{
    // A held Enter reaching the window itself is accepted and dropped, so it never presses a
    // button a second time.
    if (IsEnter(*event) && event->isAutoRepeat()) {
        event->accept();
        return;
    }
    if (IsEnter(*event)) {
        // Enter belongs to what has the focus: a focused button is pressed
        // (Copy copies, it never updates); in the details text or the device
        // choice it presses nothing. Only where nothing that takes keys has
        // the focus does it press the button that leads on.
        QWidget* focus = focusWidget();
        if (auto* button = qobject_cast<QAbstractButton*>(focus)) {
            if (button->isEnabled() && button->isVisible())
                button->click();
            event->accept();
            return;
        }
        // Covers the details text and the device choice: they take keys, so Enter is consumed
        // without a press.
        if (focus != nullptr && focus != this && focus->focusPolicy() != Qt::NoFocus) {
            event->accept();
            return;
        }
        // The controller's leadOn makes one of these two the default; the first that is default,
        // enabled and visible is pressed.
        for (QPushButton* button : {ui_->connectButton, ui_->updateButton}) {
            if (button->isDefault() && button->isEnabled() && button->isVisible()) {
                button->click();
                event->accept();
                return;
            }
        }
    }
    QMainWindow::keyPressEvent(event);
}

void VelkUpdateWindow::stopAndQuit()
{
    // When the controller returns false, the window stays open until the stopped update lets the
    // program quit.
    if (controller_->stopAndQuit())
        close();
}

void VelkUpdateWindow::closeEvent(QCloseEvent* event)
{
    // Ignoring the event keeps the window open while the controller's question or pending stop is
    // in force.
    if (controller_->confirmClose())
        event->accept();
    else
        event->ignore();
}

void VelkUpdateWindow::changeEvent(QEvent* event)
{
    // Queued: the controls take the window's new palette after this event.
    if (event->type() == QEvent::PaletteChange)
        QMetaObject::invokeMethod(controller_.get(), &VelkUpdateController::paletteChanged,
                                  Qt::QueuedConnection);
    QMainWindow::changeEvent(event);
}

QString VelkUpdateWindow::aboutText() const
{
    QStringList lines;
    lines << tr("velk-update %1").arg(QStringLiteral(VELK_VERSION));
    lines << tr("Qt %1").arg(QString::fromLatin1(qVersion()));
    // The MIDI library's line appears only when the platform reports a version.
    const std::string midiLibrary = Platform::MidiLibraryVersion();
    if (!midiLibrary.empty())
        lines << QString::fromStdString(midiLibrary);
    lines << QString();

    // Without a resources folder there is no settings file to read, so the text ends here.
    if (!resources_) {
        lines << tr("Resources folder: none found");
        return lines.join(u'\n');
    }
    lines << tr("Resources folder: %1").arg(FromPath(*resources_));

    const Settings settings = Settings::Read(*resources_ / kSettingsFileName);
    const auto describe = [&](const ModelSettings& model) {
        const QString name = QString::fromStdString(model.profile.binFileName);
        const QString version = QString::fromStdString(model.profile.versionString);
        std::error_code error;
        const std::optional<std::filesystem::path> path =
            ResourcePath(*resources_, model.profile.binFileName);
        // The error_code overload does not throw: a missing path gives 0 bytes, and either case is
        // shown as missing.
        const auto bytes = path ? std::filesystem::file_size(*path, error) : 0;
        if (!path || error)
            return tr("%1, missing, version %2").arg(name, version);
        return tr("%1, %2 bytes, version %3")
            .arg(name, QLocale().toString(static_cast<qulonglong>(bytes)), version);
    };
    // When the found model is in the settings, only its image is listed; an unknown or empty name
    // falls through to the full list.
    const QString found = controller_->foundDevice();
    if (const ModelSettings* model =
            found.isEmpty() ? nullptr : settings.Find(found.toStdString())) {
        lines << tr("Firmware image: %1").arg(describe(*model));
        return lines.join(u'\n');
    }
    // An empty model list names the settings file instead of printing an empty heading.
    if (settings.models().empty()) {
        lines << tr("Firmware images: none (%1 lists no model)")
                     .arg(QString::fromLatin1(kSettingsFileName));
        return lines.join(u'\n');
    }
    lines << tr("Firmware images:");
    for (const ModelSettings& model : settings.models())
        lines << tr("%1: %2").arg(QString::fromStdString(model.midiName), describe(model));
    return lines.join(u'\n');
}

void VelkUpdateWindow::showAbout()
{
    // Opened window-modal with open() rather than exec(), so nothing blocks, and WA_DeleteOnClose
    // frees the box when it closes.
    auto* box = new QMessageBox(QMessageBox::Information, tr("About %1").arg(windowTitle()),
                                aboutText(), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->open();
}

}  // namespace velk
