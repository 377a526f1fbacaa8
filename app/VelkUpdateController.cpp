#include "app/VelkUpdateController.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "Common/Update/Updater.h"
#include "frontend/Outcomes.h"
#include "frontend/UpdateLock.h"
#include "support/Log.h"

namespace velk {
namespace {

// The window's exit statuses besides the results: nothing was updated, and
// an update stopped on request (as the terminal program's Ctrl-C).
constexpr int kNotUpdated = 20;
constexpr int kStoppedStatus = 130;


const char kUnexpectedResult[] = "Unexpected result:%d";

// The engine's status texts, marked for translation. The window shows its
// translation only when the engine's text is the one given here (for a
// retry, with its attempt); any other text is shown as the engine gave it.
struct PhaseText {
    Phase phase;
    const char* text;
};
constexpr std::array kPhaseTexts{
    PhaseText{Phase::Erasing,
              QT_TRANSLATE_NOOP("velk::VelkUpdateController", "Erasing Firmware...")},
    PhaseText{Phase::Writing,
              QT_TRANSLATE_NOOP("velk::VelkUpdateController", "Firmware update in progress...")},
    PhaseText{
        Phase::Retrying,
        QT_TRANSLATE_NOOP("velk::VelkUpdateController",
                          "Firmware update in progress...\nUnexpected response. Retrying: %1")},
    PhaseText{Phase::Checksum,
              QT_TRANSLATE_NOOP("velk::VelkUpdateController", "Calculating checksum...")},
    PhaseText{Phase::Verifying,
              QT_TRANSLATE_NOOP("velk::VelkUpdateController", "Verifying firmware...")},
    PhaseText{Phase::WaitingForReset,
              QT_TRANSLATE_NOOP("velk::VelkUpdateController", "Waiting for reset...")},
};

// A callback's text, copied: valid after the callback has returned.
QString Copy(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// Each %N of `format` (N from 1 to 9) replaced by args[N-1] in one pass, so
// that a '%' in a device's name is never taken for a place holder.
QString FillIn(const QString& format, const std::vector<std::string>& args)
{
    QString text;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar next = i + 1 < format.size() ? format[i + 1] : QChar();
        if (format[i] == u'%' && next >= u'1' && next <= u'9' &&
            static_cast<size_t>(next.unicode() - u'1') < args.size()) {
            text += QString::fromStdString(args[static_cast<size_t>(next.unicode() - u'1')]);
            ++i;
            continue;
        }
        text += format[i];
    }
    return text;
}

// An outcome's text in the user's language (as it stands without a
// translation).
QString Translated(const OutcomeText& text)
{
    QString translated;
    for (const TextPiece& piece : text)
        translated +=
            FillIn(QCoreApplication::translate(kOutcomeTextContext, piece.format), piece.args);
    return translated;
}

// The engine's status text in the user's language, when it is one the
// window knows.
QString TranslatedPhase(Phase phase, int attempt, const QString& message)
{
    for (const PhaseText& known : kPhaseTexts) {
        if (known.phase != phase)
            continue;
        const QString source = FillIn(QString::fromUtf8(known.text), {std::to_string(attempt)});
        if (source == message)
            return FillIn(QCoreApplication::translate("velk::VelkUpdateController", known.text),
                          {std::to_string(attempt)});
    }
    return message;
}

// WCAG's relative luminance of a colour, 0 (black) to 1 (white).
double Luminance(const QColor& colour)
{
    const auto linear = [](float channel) {
        const double c = channel;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) +
           0.0722 * linear(rgb.blueF());
}

double Contrast(const QColor& a, const QColor& b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void SetText(const QPointer<QLabel>& label, const QString& text)
{
    if (label)
        label->setText(text);
}

void SetEnabled(const QPointer<QAbstractButton>& button, bool enabled)
{
    if (button)
        button->setEnabled(enabled);
}

void SetProgress(const QPointer<QProgressBar>& bar, double progress)
{
    // The bar counts whole percent; it reaches 100 only at 100.
    if (bar)
        bar->setValue(static_cast<int>(std::clamp(std::floor(progress), 0.0, 100.0)));
}

}  // namespace

QColor FailureTextColour(const QColor& background)
{
    // Pure red's hue, made darker (on a light background) or lighter (on a
    // dark one) step by step until it reads well; black or white at the end
    // of the road always do.
    constexpr double kMinimumContrast = 4.5;
    const bool lightBackground = Luminance(background) > 0.18;
    for (int step = 0; step <= 50; ++step) {
        const double lightness = lightBackground ? 0.5 - step * 0.01 : 0.5 + step * 0.01;
        const QColor red = QColor::fromHslF(0.0f, 1.0f, static_cast<float>(lightness));
        if (Contrast(red, background) >= kMinimumContrast)
            return red;
    }
    return lightBackground ? QColor(Qt::black) : QColor(Qt::white);
}

std::shared_ptr<VelkUpdateController> VelkUpdateController::create(Options options)
{
    return std::shared_ptr<VelkUpdateController>(
        new VelkUpdateController(std::move(options)), [](VelkUpdateController* controller) {
            // The last owner may be a report that was still running on a
            // worker: a QObject goes on its own thread.
            if (QThread::currentThread() == controller->thread())
                delete controller;
            else
                controller->deleteLater();
        });
}

VelkUpdateController::VelkUpdateController(Options options) : options_(std::move(options))
{
    if (!options_.runTask)
        options_.runTask = [](std::function<void()> task) {
            QThreadPool::globalInstance()->start(std::move(task));
        };
    // A device's ports come and go in a burst: one search once it is over.
    researchTimer_.setSingleShot(true);
    researchTimer_.setInterval(300);
    connect(&researchTimer_, &QTimer::timeout, this, [this] {
        if (awaitingDevice_ && !stepRunning_)
            refreshAction();
    });
}

VelkUpdateController::~VelkUpdateController()
{
    if (observed_ != nullptr)
        observed_->RemoveEndpointsObserver(endpointsObserver_);
}

void VelkUpdateController::setDeviceChoice(QComboBox* choice)
{
    deviceChoice_ = choice;
    if (!deviceChoice_)
        return;
    deviceChoice_->setPlaceholderText(tr("Choose a device..."));
    deviceChoice_->hide();
    // Only the user's own pick searches: filling the list does not.
    connect(deviceChoice_, &QComboBox::activated, this, [this](int index) {
        if (deviceChoice_ && index >= 0)
            chooseAction(deviceChoice_->itemText(index));
    });
}

void VelkUpdateController::setVerifyAfterWriting(bool verify)
{
    verifyAfterWriting_ = verify;
}

void VelkUpdateController::endpointsChanged()
{
    if (awaitingDevice_)
        researchTimer_.start();
}

QString VelkUpdateController::stopQuestion()
{
    return tr("Quitting now leaves the device in its bootloader without firmware. Running the "
              "updater again recovers it.\n\nStop the update and quit?");
}

bool VelkUpdateController::confirmClose()
{
    if (!updating_)
        return true;
    if (quitWhenStopped_)
        return false;  // already stopping: the program quits once it has
    QMessageBox question(QMessageBox::Warning, tr("Velk Firmware Update"), stopQuestion(),
                         QMessageBox::NoButton, infoLabel_ ? infoLabel_->window() : nullptr);
    QPushButton* keep = question.addButton(tr("&Keep Updating"), QMessageBox::RejectRole);
    QPushButton* stop = question.addButton(tr("&Stop and Quit"), QMessageBox::DestructiveRole);
    question.setDefaultButton(keep);
    question.setEscapeButton(keep);
    question.exec();
    if (question.clickedButton() != stop)
        return !updating_;
    return stopAndQuit();
}

bool VelkUpdateController::stopAndQuit()
{
    if (!updating_)
        return true;
    if (quitWhenStopped_)
        return false;
    quitWhenStopped_ = true;
    if (pastWriting_) {
        // Nothing stops between the last block and the reset.
        LogText("Every block is written: the update ends by itself, then the program quits");
        SetText(infoLabel_, PastWritingText());
        return false;
    }
    LogText("Stopping the update before its next block, then quitting");
    SetText(infoLabel_, tr("Stopping after this block..."));
    if (updater_)
        updater_->requestStop();
    return false;
}

QString VelkUpdateController::PastWritingText()
{
    return tr("Every block is written: the update cannot stop now. It ends by itself within a "
              "minute, and then this window closes.");
}

template <class Change>
void VelkUpdateController::post(Change change)
{
    // With the controller as context the change is discarded if the
    // controller is destroyed before it runs.
    QMetaObject::invokeMethod(this, std::move(change), Qt::QueuedConnection);
}

void VelkUpdateController::awakeFromNib()
{
    setUIStateRefreshing();
    MidiServices& midi = options_.midi ? *options_.midi : NoMidi();
    updater_ = std::make_shared<Updater>(midi, options_.resources, options_.drivers);
    updater_->setDelegate(weak_from_this());
    updater_->start();
    // Any thread; removed before the controller goes.
    observed_ = &midi;
    endpointsObserver_ = observed_->AddEndpointsObserver([weak = weak_from_this()] {
        if (const std::shared_ptr<VelkUpdateController> self = weak.lock())
            self->post([raw = self.get()] { raw->endpointsChanged(); });
    });
    if (progressBar_) {
        progressBar_->setRange(0, 100);  // determinate
        progressBar_->setValue(0);
    }
    startStep([](Updater& updater) { updater.findVelk(); });
}

// --- UI states ---------------------------------------------------------------

void VelkUpdateController::setUIStateRefreshing()
{
    disableAllButtons();
    SetProgress(progressBar_, 0);
    SetText(deviceLabel_, QString());
    // The list stays in place, unchangeable, until the search has answered.
    if (deviceChoice_)
        deviceChoice_->setEnabled(false);
    setInfoFailure(false);
    SetText(infoLabel_, tr("Searching..."));
}

void VelkUpdateController::setUIStateConnecting()
{
    disableAllButtons();
    SetText(infoLabel_, tr("Connecting..."));
}

void VelkUpdateController::setUIStateUpdating()
{
    disableAllButtons();
    SetProgress(progressBar_, 0);
    SetText(infoLabel_, tr("Updating..."));
}

void VelkUpdateController::setUIStateFinished()
{
    SetEnabled(connectButton_, false);
    SetEnabled(updateButton_, false);
}

void VelkUpdateController::disableAllButtons()
{
    SetEnabled(connectButton_, false);
    SetEnabled(updateButton_, false);
}

void VelkUpdateController::updateButtonTerminates()
{
    bUpdateButtonTerminates_ = true;
    SetEnabled(updateButton_, true);
    if (updateButton_)
        updateButton_->setText(tr("&Close"));
    leadOn(updateButton_);
}

void VelkUpdateController::clearSearchClose()
{
    if (!bUpdateButtonTerminates_ || closeIsFinal_)
        return;
    bUpdateButtonTerminates_ = false;
    if (updateButton_)
        updateButton_->setText(tr("&Update"));
}

void VelkUpdateController::leadOn(QAbstractButton* button)
{
    for (QAbstractButton* each : {connectButton_.data(), updateButton_.data()})
        if (auto* push = qobject_cast<QPushButton*>(each))
            push->setDefault(each == button);
    if (button)
        button->setFocus(Qt::OtherFocusReason);
}

void VelkUpdateController::setInfoFailure(bool failure)
{
    infoShowsFailure_ = failure;
    if (!infoLabel_)
        return;
    if (!failure) {
        // No colour of its own: the label follows the window's palette.
        infoLabel_->setPalette(QPalette());
        return;
    }
    QPalette palette;
    palette.setColor(QPalette::WindowText,
                     FailureTextColour(infoLabel_->palette().color(QPalette::Window)));
    infoLabel_->setPalette(palette);
}

void VelkUpdateController::paletteChanged()
{
    if (infoShowsFailure_)
        setInfoFailure(true);
}

// --- actions -----------------------------------------------------------------

void VelkUpdateController::refreshAction()
{
    // The Updater runs one step at a time.
    if (stepRunning_)
        return;
    search(std::string());
}

void VelkUpdateController::chooseAction(const QString& handle)
{
    if (stepRunning_)
        return;
    search(handle.toStdString());
}

void VelkUpdateController::search(const std::string& choice)
{
    setUIStateRefreshing();
    startStep([choice](Updater& updater) {
        updater.chooseDevice(choice);
        updater.findVelk();
    });
}

void VelkUpdateController::offerChoice(const std::vector<FoundDevice>& devices)
{
    if (!deviceChoice_)
        return;
    if (devices.empty()) {
        deviceChoice_->hide();
        deviceChoice_->clear();
        return;
    }
    deviceChoice_->clear();
    for (const FoundDevice& device : devices)
        deviceChoice_->addItem(QString::fromStdString(device.handle));
    deviceChoice_->setCurrentIndex(-1);  // none until the user picks one
    deviceChoice_->setEnabled(true);
    deviceChoice_->show();
}

void VelkUpdateController::connectAction()
{
    // One updater at a time, from the first message to the device on.
    UpdateLock::Refusal refusal;
    lock_ = options_.lockPath.empty() ? UpdateLock::Acquire(&refusal)
                                      : UpdateLock::Acquire(options_.lockPath, &refusal);
    // The search has ended (the engine is idle): its device stays as found.
    const std::optional<FoundDevice>& device = updater_->device();
    if (lock_ && device && !lock_->ClaimDevice(device->handle, &refusal))
        lock_.reset();
    if (!lock_) {
        setInfoFailure(true);
        SetText(infoLabel_, QString::fromStdString(refusal.text));
        leadOn(connectButton_);
        return;
    }
    awaitingDevice_ = false;
    setInfoFailure(false);  // a refusal before this one was shown in red
    setUIStateConnecting();
    startStep([](Updater& updater) {
        // A failure to open MIDI shows as the connection's result.
        updater.startMidiIO();
        updater.connect();
    });
}

void VelkUpdateController::updateAction()
{
    if (bUpdateButtonTerminates_) {
        QCoreApplication::quit();
        return;
    }
    setUIStateUpdating();
    updating_ = true;
    pastWriting_ = false;
    if (updater_)
        updater_->setVerifyAfterWriting(verifyAfterWriting_);
    // A determinate bar has no animation to start: the reports move it.
    startStep([](Updater& updater) { updater.upgrade(); });
}

void VelkUpdateController::startStep(std::function<void(Updater&)> step)
{
    if (!updater_)
        return;
    setStepRunning(true);
    // The task's own reference keeps the Updater alive until the step ends,
    // even if the window goes first.
    options_.runTask([updater = updater_, controller = weak_from_this(),
                      step = std::move(step)] {
        step(*updater);
        // Posted after every report of the step, so it runs after them.
        if (const std::shared_ptr<VelkUpdateController> self = controller.lock())
            self->post([raw = self.get()] { raw->setStepRunning(false); });
    });
}

void VelkUpdateController::setStepRunning(bool running)
{
    if (stepRunning_ == running)
        return;
    stepRunning_ = running;
    emit stepRunningChanged(running);
}

// --- iUpdate -----------------------------------------------------------------

// Worker thread: copies, then posts; the change runs on the GUI thread.
void VelkUpdateController::searchReported(const Facts& facts)
{
    post([this, facts] {
        const Outcome outcome = DescribeOutcome(facts, Wording::Window);
        if (!outcome.known) {
            LogText(kUnexpectedResult, facts.result);
            return;
        }
        foundDevice_ = QString::fromStdString(facts.device);
        exitStatus_ = outcome.failure ? facts.result : kNotUpdated;
        awaitingDevice_ = facts.result == UpdateResult::kNoDevice ||
                          facts.result == UpdateResult::kSeveralDevices;
        setInfoFailure(false);
        SetText(deviceLabel_, outcome.headlineText ? Translated(*outcome.headlineText) : QString());
        // Several devices: the user picks one (the list is this search's).
        std::vector<FoundDevice> choices;
        if (facts.result == UpdateResult::kSeveralDevices && updater_)
            choices = updater_->devicesFound();
        if (choices.size() < 2)
            choices.clear();
        offerChoice(choices);
        SetText(infoLabel_,
                choices.empty()
                    ? Translated(outcome.detailsText)
                    : tr("Choose the Velk device to update below, or connect only that one."));
        if (outcome.failure) {
            updateButtonTerminates();
            if (!choices.empty()) {
                // Enter must not close the window while the user chooses.
                leadOn(nullptr);
                deviceChoice_->setFocus(Qt::OtherFocusReason);
            }
            return;
        }
        clearSearchClose();
        SetEnabled(connectButton_, true);
        leadOn(connectButton_);
    });
}

// Worker thread: copies, then posts; the change runs on the GUI thread.
void VelkUpdateController::connectionReported(const Facts& facts)
{
    post([this, facts] {
        const Outcome outcome = DescribeOutcome(facts, Wording::Window);
        if (outcome.headlineText)
            SetText(deviceLabel_, Translated(*outcome.headlineText));
        if (!outcome.known)
            LogText(kUnexpectedResult, facts.result);
        if (!outcome.failure) {
            SetText(infoLabel_, Translated(outcome.detailsText));
            SetEnabled(updateButton_, true);
            leadOn(updateButton_);
            return;
        }
        setInfoFailure(true);
        SetText(infoLabel_, Translated(outcome.detailsText));
        exitStatus_ = facts.result;
        closeIsFinal_ = true;
        lock_.reset();
        updateButtonTerminates();
    });
}

// Worker thread: copies the text (valid only during the call), then posts.
void VelkUpdateController::phaseReported(Phase phase, int attempt, const char* message)
{
    post([this, phase, attempt, message = Copy(message)] {
        if (phase == Phase::Checksum || phase == Phase::Verifying ||
            phase == Phase::WaitingForReset)
            pastWriting_ = true;
        // A stop asked for stays said until it happens.
        if (quitWhenStopped_) {
            SetText(infoLabel_, pastWriting_ ? PastWritingText() : tr("Stopping after this block..."));
            return;
        }
        SetText(infoLabel_, TranslatedPhase(phase, attempt, message));
    });
}

// Worker thread: posts; the change runs on the GUI thread.
void VelkUpdateController::uploadProgress(double progress)
{
    post([this, progress] { SetProgress(progressBar_, progress); });
}

// Worker thread: copies, then posts; the change runs on the GUI thread.
void VelkUpdateController::updateReported(const Facts& facts)
{
    post([this, facts] {
        const Outcome outcome = DescribeOutcome(facts, Wording::Window);
        setInfoFailure(outcome.failure);
        SetText(infoLabel_, Translated(outcome.detailsText));
        exitStatus_ = facts.result == UpdateResult::kStopped ? kStoppedStatus : facts.result;
        closeIsFinal_ = true;
        updating_ = false;
        lock_.reset();
        setUIStateFinished();
        updateButtonTerminates();
        if (quitWhenStopped_)
            QCoreApplication::quit();
    });
}

}  // namespace velk
