#include "Common/Update/Updater.h"

#include <system_error>

#include "Common/Update/Midi.h"
#include "support/Log.h"

namespace velk {
namespace {

constexpr char kSource[] = "Common/Update/Updater";
constexpr char kSettingsFileName[] = "velk.ini";

}  // namespace

Updater::Updater(std::optional<std::filesystem::path> resources)
    : resources_(std::move(resources))
{
    initialiseProperties();
}

Updater::~Updater()
{
    if (mFp) {
        std::fclose(mFp);
        mFp = nullptr;
    }
    shutdown();
}

void Updater::initialiseProperties()
{
    bMidiClientStarted_ = false;
    bMidiIOStarted_ = false;
    bReadyForConnection_ = false;
    bReadyForUpgrade_ = false;
    velkIsQR7_ = false;
    driverVersion_.set("Not checked");
    Text ini;
    if (resources_) {
        const std::filesystem::path path = *resources_ / kSettingsFileName;
        std::error_code error;
        if (std::filesystem::exists(path, error))
            ini = path.string();
    }
    iniPath_.set(std::move(ini));
}

void Updater::start()
{
    startMIDIClient();
}

bool Updater::startMIDIClient()
{
    bMidiClientStarted_ = OpenMidiClient();
    if (!bMidiClientStarted_)
        LogError(kSource, __LINE__, "Unable to start MIDI client");
    return bMidiClientStarted_;
}

void Updater::stopMIDIClient()
{
    if (!bMidiClientStarted_)
        return;
    CloseMidiClient();
    bMidiClientStarted_ = false;
}

void Updater::stopMidiIO()
{
    if (!bMidiIOStarted_)
        return;
    CloseMidiInput();
    CloseMidiOutput();
    bMidiIOStarted_ = false;
}

bool Updater::shutdown()
{
    // The ports go before the client that owns them.
    stopMidiIO();
    stopMIDIClient();
    return true;
}

bool Updater::startMidiIO()
{
    // Ports of an earlier connection are closed, not leaked.
    stopMidiIO();
    if (!OpenMidiOutput())
        return false;
    if (!OpenMidiInput()) {
        CloseMidiOutput();
        return false;
    }
    bMidiIOStarted_ = true;
    return true;
}

}  // namespace velk
