#include "app/VelkUpdateController.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPalette>
#include <QProgressBar>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <utility>

#include "Common/Update/Updater.h"
#include "frontend/Outcomes.h"
#include "support/Log.h"

namespace velk {
namespace {

// What the window shows. %1 and %2 take the texts in order.
const char kSearching[] = "Searching...";
const char kConnecting[] = "Connecting...";
const char kUpdating[] = "Updating...";
const char kClose[] = "Close";

const char kUnexpectedResult[] = "Unexpected result:%d";

// A callback's text, copied: valid after the callback has returned.
QString Copy(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

QString FromStd(const std::string& text)
{
    return QString::fromStdString(text);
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
    updater_ = std::make_shared<Updater>(options_.resources, options_.drivers);
    updater_->setDelegate(weak_from_this());
    updater_->start();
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
    setInfoColour(Qt::black);
    SetText(infoLabel_, kSearching);
}

void VelkUpdateController::setUIStateConnecting()
{
    disableAllButtons();
    SetText(infoLabel_, kConnecting);
}

void VelkUpdateController::setUIStateUpdating()
{
    disableAllButtons();
    SetProgress(progressBar_, 0);
    SetText(infoLabel_, kUpdating);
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
        updateButton_->setText(kClose);
}

void VelkUpdateController::setInfoColour(Qt::GlobalColor colour)
{
    if (!infoLabel_)
        return;
    QPalette palette = infoLabel_->palette();
    palette.setColor(QPalette::WindowText, colour);
    infoLabel_->setPalette(palette);
}

// --- actions -----------------------------------------------------------------

void VelkUpdateController::refreshAction()
{
    // The Updater runs one step at a time.
    if (stepRunning_)
        return;
    setUIStateRefreshing();
    startStep([](Updater& updater) { updater.findVelk(); });
}

void VelkUpdateController::connectAction()
{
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
    // A determinate bar has no animation to start: the reports move it.
    startStep([](Updater& updater) { updater.upgrade(); });
}

void VelkUpdateController::startStep(void (*step)(Updater& updater))
{
    if (!updater_)
        return;
    setStepRunning(true);
    // The task's own reference keeps the Updater alive until the step ends,
    // even if the window goes first.
    options_.runTask([updater = updater_, controller = weak_from_this(), step] {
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
        SetText(deviceLabel_, FromStd(outcome.headline.value_or("")));
        SetText(infoLabel_, FromStd(outcome.details));
        if (outcome.failure)
            updateButtonTerminates();
        else
            SetEnabled(connectButton_, true);
    });
}

// Worker thread: copies, then posts; the change runs on the GUI thread.
void VelkUpdateController::connectionReported(const Facts& facts)
{
    post([this, facts] {
        const Outcome outcome = DescribeOutcome(facts, Wording::Window);
        if (outcome.headline)
            SetText(deviceLabel_, FromStd(*outcome.headline));
        if (!outcome.known)
            LogText(kUnexpectedResult, facts.result);
        if (!outcome.failure) {
            SetText(infoLabel_, FromStd(outcome.details));
            SetEnabled(updateButton_, true);
            return;
        }
        setInfoColour(Qt::red);
        SetText(infoLabel_, FromStd(outcome.details));
        updateButtonTerminates();
    });
}

// Worker thread: copies the text (valid only during the call), then posts.
void VelkUpdateController::phaseReported(Phase, int, const char* message)
{
    post([this, message = Copy(message)] { SetText(infoLabel_, message); });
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
        if (outcome.failure)
            setInfoColour(Qt::red);
        SetText(infoLabel_, FromStd(outcome.details));
        setUIStateFinished();
        updateButtonTerminates();
    });
}

}  // namespace velk
