// velk-update: the window front end of the Velk firmware updater.
//
//   velk-update [--simulate MODEL] [--resources DIR] [--midi-api alsa|jack]
//
// Without a display it says so and exits with 69: velk-update-cli is the
// update in a terminal.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QSocketNotifier>

#include <atomic>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/RunLog.h"
#include "app/VelkUpdateWindow.h"
#include "frontend/Platform.h"
#include "platform/System.h"
#include "support/Log.h"
#include "support/Resources.h"

namespace {

// --help and --version only print: they need no window system.
bool OnlyPrints(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        for (const char* option : {"-h", "--help", "-?", "--help-all", "-v", "--version"})
            if (std::strcmp(argv[i], option) == 0)
                return true;
    return false;
}

void Fail(const std::string& message)
{
    std::fprintf(stderr, "velk-update: %s\n", message.c_str());
}

// Exit status when there is no window system to open the window on.
constexpr int kExitNoDisplay = 69;
// Exit status for bad options, as velk-update-cli's.
constexpr int kExitUsage = 64;

const char* Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

[[noreturn]] void NoDisplay(const std::string& why)
{
    Fail(why + "; to update from a terminal, run velk-update-cli (velk-update-cli --help)");
    std::fflush(stderr);
    std::_Exit(kExitNoDisplay);
}

// Runs in a signal handler: the first stop signal is handed to the event
// loop; the next ends the program at once.
void StopSignalled(velk::StopSignal signal)
{
    static std::atomic<bool> signalled{false};
    if (!signalled.exchange(true)) {
        velk::NotifyStopSignal(signal);
        return;
    }
    using namespace std::string_view_literals;
    velk::WriteToStandardError("\nStopped.\n"sv);
    std::_Exit(velk::ExitStatusOf(signal));
}

// True when Qt has a window system to try: a platform chosen in
// QT_QPA_PLATFORM (offscreen, vnc ...), an X display or a Wayland one.
bool HaveWindowSystem()
{
    return Environment("QT_QPA_PLATFORM") != nullptr || Environment("DISPLAY") != nullptr ||
           Environment("WAYLAND_DISPLAY") != nullptr;
}

// Qt ends the process with a fatal message when no platform plugin starts,
// for example when DISPLAY names a display that cannot be opened. While the
// application object is made, Qt's messages are held back: a failed start
// becomes one line that says what to do instead, and otherwise the held
// messages are written out as Qt would have.
std::vector<std::string>& HeldMessages()
{
    static std::vector<std::string> held;
    return held;
}

void HoldStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg && text.contains(QStringLiteral("platform plugin"))) {
        const char* display = Environment("DISPLAY");
        NoDisplay(display != nullptr
                      ? std::string("cannot open the window: the display ") + display +
                            " could not be opened"
                      : std::string("cannot open the window: no window system could be started"));
    }
    if (type == QtFatalMsg) {
        for (const std::string& line : HeldMessages())
            std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
        std::abort();
    }
    HeldMessages().push_back(qFormatLogMessage(type, context, text).toStdString());
}

// Options are read before a window system is needed: without one the
// application object is a plain one, so that bad options and --help are
// answered as anywhere, and the lack of a display is said afterwards.
std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv)
{
    if (OnlyPrints(argc, argv) || !HaveWindowSystem())
        return std::make_unique<QCoreApplication>(argc, argv);
    const QtMessageHandler previous = qInstallMessageHandler(HoldStartMessage);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    for (const std::string& line : HeldMessages())
        std::fprintf(stderr, "%s\n", line.c_str());
    HeldMessages().clear();
    return app;
}


constexpr char kFaultNote[] =
    "This is a fault of velk-update. If an update was running, the device may be in its "
    "bootloader: running the update again recovers it.";

int Main(int argc, char** argv)
{
    // The MIDI backend outlives the application object, whose destructor
    // waits for an engine step still running when the window closes.
    std::unique_ptr<velk::Platform> platform;

    const std::unique_ptr<QCoreApplication> app = MakeApplication(argc, argv);
    // This run's log lines from here on, for the window's details.
    velk::RunLog runLog;
    QCoreApplication::setApplicationName(QStringLiteral("velk-update"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Updates the firmware of a Velk USB-MIDI device."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption simulateOption(
        QStringLiteral("simulate"),
        QStringLiteral("Run against a simulated device of MODEL, a model name velk.ini lists "
                       "(for example \"Velk VX1\")."),
        QStringLiteral("MODEL"));
    const QCommandLineOption resourcesOption(
        QStringLiteral("resources"),
        QStringLiteral("Read velk.ini and the firmware images from DIR."), QStringLiteral("DIR"));
    const QCommandLineOption midiApiOption(
        QStringLiteral("midi-api"),
        QStringLiteral("The MIDI system: alsa or jack (default: ALSA when /dev/snd/seq exists, "
                       "else a running JACK server)."),
        QStringLiteral("API"));
    parser.addOption(simulateOption);
    parser.addOption(resourcesOption);
    parser.addOption(midiApiOption);
    if (!parser.parse(QCoreApplication::arguments())) {
        Fail(parser.errorText().toStdString() + " See --help.");
        return kExitUsage;
    }
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty()) {
        Fail("unexpected argument '" + parser.positionalArguments().constFirst().toStdString() +
             "'; see --help");
        return kExitUsage;
    }
    if (!qobject_cast<QApplication*>(app.get())) {
        if (!HaveWindowSystem())
            NoDisplay("no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not "
                      "set)");
        Fail("-h, -v, --help and --version stand alone; see --help");
        return kExitUsage;
    }

    std::optional<std::filesystem::path> resources = velk::DefaultResourcesFolder();
    if (parser.isSet(resourcesOption))
        resources = std::filesystem::path(parser.value(resourcesOption).toStdString());

    // The MIDI backend: the simulated device, or the real MIDI system.
    velk::PlatformOptions platformOptions;
    platformOptions.simulate = parser.value(simulateOption).toStdString();
    platformOptions.midiApi = parser.value(midiApiOption).toStdString();
    platformOptions.resources = resources;
    std::string error;
    platform = velk::Platform::Open(platformOptions, &error);
    if (!platform) {
        Fail(error);
        return kExitUsage;
    }
    // Without a MIDI system the window finds no device and says so; the
    // reason is among the window's details.
    if (!platform->noMidiReason().empty())
        velk::LogText("No MIDI system: %s", platform->noMidiReason().c_str());

    QGuiApplication::setDesktopFileName(QStringLiteral("velk-update"));
    QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("velk-update")));

    velk::VelkUpdateController::Options options;
    options.resources = resources;
    options.drivers = platform->drivers();
    options.midi = &platform->midi();
    velk::VelkUpdateWindow window(std::move(options), &runLog);
    // A stop signal (SIGTERM, SIGHUP, Ctrl-C in the terminal that started
    // the window) does what "Stop and Quit" does; the program then ends
    // with the signal's status.
    std::optional<velk::StopSignal> stoppedBy;
    QSocketNotifier stopSignals(velk::StopSignalDescriptor(), QSocketNotifier::Read);
    QObject::connect(&stopSignals, &QSocketNotifier::activated, &window, [&] {
        while (const std::optional<velk::StopSignal> signal = velk::TakeStopSignal()) {
            if (!stoppedBy)
                velk::LogText("Stop signal %s: stopping and quitting", velk::NameOf(*signal));
            stoppedBy = stoppedBy.value_or(*signal);
        }
        window.stopAndQuit();
    });
    velk::OnStopSignals(StopSignalled);
    window.show();
    // Closing the last window quits; nothing is shut down explicitly.
    const int status = QCoreApplication::exec();
    if (stoppedBy)
        return velk::ExitStatusOf(*stoppedBy);
    return status != 0 ? status : window.controller().exitStatus();
}


}  // namespace

// Nothing a program did not foresee ends it without a word.
int main(int argc, char** argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: unexpected error: %s.\n%s\n", "velk-update", error.what(),
                     kFaultNote);
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected error.\n%s\n", "velk-update", kFaultNote);
    }
    return 70;
}
