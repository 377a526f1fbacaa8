// velk-update: the window front end of the Velk firmware updater.
//
//   velk-update [--simulate MODEL] [--resources DIR]
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/VelkUpdateWindow.h"
#include "platform/rtmidi/RtMidiServices.h"
#include "sim/Simulation.h"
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

}  // namespace

int main(int argc, char** argv)
{
    // The MIDI backend outlives the application object, whose destructor
    // waits for an engine step still running when the window closes.
    std::unique_ptr<velk::sim::Simulation> simulation;
    std::unique_ptr<velk::RtMidiServices> realMidi;

    const std::unique_ptr<QCoreApplication> app =
        OnlyPrints(argc, argv) ? std::make_unique<QCoreApplication>(argc, argv)
                               : std::make_unique<QApplication>(argc, argv);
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
    parser.process(*app);
    if (!parser.positionalArguments().isEmpty()) {
        Fail("unexpected argument '" + parser.positionalArguments().constFirst().toStdString() +
             "'; see --help");
        return 1;
    }

    std::optional<std::filesystem::path> resources = velk::DefaultResourcesFolder();
    if (parser.isSet(resourcesOption))
        resources = std::filesystem::path(parser.value(resourcesOption).toStdString());

    // The MIDI backend is chosen here: the simulated device, or the real MIDI
    // system (ALSA or JACK).
    std::optional<velk::RtMidiServices::Api> requestedApi;
    if (parser.isSet(midiApiOption)) {
        requestedApi = velk::RtMidiServices::ApiByName(parser.value(midiApiOption).toStdString());
        if (!requestedApi) {
            Fail("--midi-api takes alsa or jack");
            return 1;
        }
    }
    if (!parser.isSet(simulateOption)) {
        std::string why;
        if (const auto api = velk::RtMidiServices::ChooseApi(requestedApi, &why)) {
            realMidi = std::make_unique<velk::RtMidiServices>(*api);
            velk::SetMidiServices(realMidi.get());
        } else {
            // The window then finds no device and says so.
            Fail("no MIDI system: " + why);
        }
    }
    if (parser.isSet(simulateOption)) {
        if (!resources) {
            Fail("no resources folder (velk.ini) beside the program or in "
                 "../share/velk-update; choose one with --resources DIR");
            return 1;
        }
        std::string error;
        simulation = velk::sim::Simulation::Start(
            *resources, parser.value(simulateOption).toStdString(), &error);
        if (!simulation) {
            Fail(error);
            return 1;
        }
    }

    if (!qobject_cast<QApplication*>(app.get())) {
        Fail("-h, -v, --help and --version stand alone; see --help");
        return 1;
    }
    QGuiApplication::setDesktopFileName(QStringLiteral("velk-update"));
    QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("velk-update")));

    velk::VelkUpdateController::Options options;
    options.resources = resources;
    velk::VelkUpdateWindow window(std::move(options));
    window.show();
    // Closing the last window quits; nothing is shut down explicitly.
    return QCoreApplication::exec();
}
