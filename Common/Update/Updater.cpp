#include "Common/Update/Updater.h"

#include <cstring>
#include <system_error>

#include "Common/Update/Midi.h"
#include "platform/linux/LinuxDriverRegistry.h"
#include "support/Log.h"
#include "support/VersionCompare.h"

namespace velk {
namespace {

constexpr char kSource[] = "Common/Update/Updater";

}  // namespace

Updater::Updater(std::optional<std::filesystem::path> resources,
                 std::shared_ptr<DriverRegistry> drivers)
    : resources_(std::move(resources)),
      drivers_(drivers ? std::move(drivers) : std::make_shared<LinuxDriverRegistry>())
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

bool Updater::findVelk()
{
    // No port stays bound to an earlier device.
    stopMidiIO();
    bReadyForConnection_ = false;

    const Text ini = iniPath();
    int32_t result = MatchMidiDevice(ini ? ini->c_str() : "", mVelkInfo);
    if (result == UpdateResult::kSuccess) {
        Text bin;
        if (resources_) {
            if (auto path = ResourcePath(*resources_, mVelkInfo.binFileName))
                bin = path->string();
        }
        binPath_.set(std::move(bin));
        bReadyForConnection_ = true;
        result = driverCheck() ? UpdateResult::kSuccess : UpdateResult::kDriverTooOld;
        velkIsQR7_ = std::strcmp(mVelkInfo.appTitle, kQR7Title) == 0;
    }
    const char* device = bReadyForConnection_ ? mVelkInfo.deviceName : nullptr;
    delegate_.notify([&](iUpdate& d) { d.searchEnded(device, result); });
    return bReadyForConnection_;
}

bool Updater::driverCheck()
{
    const std::string bundleID = mVelkInfo.bundleID;
    if (!getDriverInfoPath(bundleID)) {
        driverVersion_.set("Not found");
        return true;
    }
    // A located driver whose version cannot be read is acceptable.
    const Text installed = drivers_->Version(bundleID);
    driverVersion_.set(installed);
    if (!installed)
        return true;
    const bool tooOld = CompareVersions(mVelkInfo.minDriverVersion, *installed) > 0;
    return !(driverIsLoaded(bundleID) && tooOld);
}

Text Updater::getDriverInfoPath(const std::string& bundleID)
{
    return drivers_->InfoPath(bundleID);
}

bool Updater::driverIsLoaded(const std::string& bundleID)
{
    return drivers_->IsLoaded(bundleID);
}

}  // namespace velk
