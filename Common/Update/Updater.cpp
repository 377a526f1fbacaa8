#include "Common/Update/Updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Midi.h"
#include "Common/Update/PackedProtocol.h"
#include "support/Clock.h"
#include "support/Log.h"
#include "support/VersionCompare.h"

namespace velk {
namespace {

constexpr char kSource[] = "Common/Update/Updater";

// Every request waits this long for its reply, and is tried this often.
constexpr uint32_t kReplyTimeoutMs = 2000;
constexpr int kAttempts = 5;
constexpr int32_t kRetryPauseMs = 100;

constexpr char kInProgress[] = "Firmware update in progress...";
constexpr char kRetrying[] = "Firmware update in progress...\nUnexpected response. Retrying: %d";
constexpr char kWaitingForReset[] = "Waiting for reset...";
constexpr char kUploadComplete[] = "Upload complete";
constexpr char kWriteFailed[] = "Write/ Verify Failed";

// Standard dialect: the flash range, the checksum steps and the reset wait.
constexpr int32_t kStandardLastAddress = 0x1DFFF;
constexpr int32_t kStandardChecksumLimit = 0x1DFFE;
constexpr float kStandardProgressDivisor = 122879.0f;
constexpr int32_t kChecksumStepBytes = 128;
constexpr int32_t kChecksumStepPauseMs = 50;
constexpr int kStandardResetSteps = 3000;

// QR7 dialect: 64-byte blocks up to and including the one at 0x70000.
constexpr size_t kQR7BlockSize = 64;
constexpr int32_t kQR7LastBlockAddress = 0x70000;
constexpr int kQR7ResetSteps = 12000;


// Sleeps until `targetMs` after `startMs` on the tick clock. Pauses made of
// many steps are timed from their start, so the slack of each sleep does not
// add up; when the steps keep time, each is one SleepMs of the step's length.
void SleepUntil(uint32_t startMs, int64_t targetMs)
{
    const auto elapsed = static_cast<int64_t>(static_cast<uint32_t>(GetTickMs() - startMs));
    SleepMs(static_cast<int32_t>(std::max<int64_t>(targetMs - elapsed, 0)));
}

}  // namespace

Updater::Updater(std::optional<std::filesystem::path> resources,
                 std::shared_ptr<DriverRegistry> drivers)
    : resources_(std::move(resources)),
      drivers_(drivers ? std::move(drivers) : SystemDriverRegistry())
{
    initialiseProperties();
}

Updater::~Updater()
{
    closeBinFile();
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

    // The settings are read anew at each search: a corrected file counts.
    const Text ini = iniPath();
    const Settings settings = ini ? Settings::Read(*ini) : Settings{};
    if (!ini)
        LogError(kSource, __LINE__, "No settings file (%s) in the resources folder %s: "
                                    "no device can be recognised",
                 kSettingsFileName, resources_ ? resources_->c_str() : "(none found)");
    else if (settings.models().empty())
        LogError(kSource, __LINE__, "The settings file %s lists no MIDI models in a [midi] "
                                    "section: no device can be recognised",
                 ini->c_str());
    const ModelSettings* model = nullptr;
    int32_t result = MatchMidiDevice(settings, mVelkInfo, &model);
    if (result == UpdateResult::kSuccess) {
        Text bin;
        if (resources_) {
            if (auto path = ResourcePath(*resources_, mVelkInfo.binFileName))
                bin = path->string();
        }
        binPath_.set(std::move(bin));
        bReadyForConnection_ = true;
        result = driverCheck() ? UpdateResult::kSuccess : UpdateResult::kDriverTooOld;
        velkIsQR7_ = model->dialect == DialectKind::QR7;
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

// --- connection -----------------------------------------------------------

bool Updater::connect()
{
    bReadyForUpgrade_ = false;
    int32_t result = openBinFile();
    if (result == UpdateResult::kSuccess)
        result = velkIsQR7_ ? initQR7Bootloader() : initBootloader();
    bReadyForUpgrade_ = result == UpdateResult::kSuccess;

    if (bReadyForUpgrade_) {
        const std::string current = deviceFirmware().value_or("");
        const char* offered = mVelkInfo.versionString;
        delegate_.notify([&](iUpdate& d) { d.connectedVersion(current.c_str(), offered, 0); });
    } else {
        delegate_.notify([&](iUpdate& d) { d.connectedVersion(nullptr, nullptr, result); });
    }
    return bReadyForUpgrade_;
}

int32_t Updater::openBinFile()
{
    // A stream an earlier connection left open is not leaked.
    closeBinFile();

    const Text bin = binPath();
    const std::string path =
        bin ? *bin
            : (resources_ ? (*resources_ / mVelkInfo.binFileName).string()
                          : std::string(mVelkInfo.binFileName));
    if (!bin) {
        LogError(kSource, __LINE__, "Failed to open %s", path.c_str());
        return UpdateResult::kOpenFailed;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LogError(kSource, __LINE__, "Failed to open %s", path.c_str());
        return UpdateResult::kOpenFailed;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        LogError(kSource, __LINE__, "fstat error: [%s]", std::strerror(errno));
        ::close(fd);
        return UpdateResult::kOpenFailed;
    }
    ::close(fd);
    if (S_ISDIR(status.st_mode)) {
        LogError(kSource, __LINE__, "This is a directory path, no file found [%s]", path.c_str());
        return UpdateResult::kOpenFailed;
    }
    if (!S_ISREG(status.st_mode)) {
        LogError(kSource, __LINE__, "Invalid path, no file found [%s]", path.c_str());
        return UpdateResult::kOpenFailed;
    }

    mFp = std::fopen(path.c_str(), "rb");
    if (!mFp) {
        LogError(kSource, __LINE__, "Failed to open %s", path.c_str());
        return UpdateResult::kOpenFailed;
    }
    if (!imageFitsFlash(path)) {
        closeBinFile();
        return UpdateResult::kOpenFailed;
    }
    if (velkIsQR7_) {
        std::fseek(mFp, 0, SEEK_END);
        fileSize_ = std::ftell(mFp);
    }
    std::rewind(mFp);
    fileAddressCount_ = 0;
    romAddressCount_ = 0;
    return UpdateResult::kSuccess;
}

bool Updater::imageFitsFlash(const std::string& path)
{
    const int64_t flash = velkIsQR7_ ? kQR7FlashBytes : kStandardFlashBytes;
    if (std::fseek(mFp, 0, SEEK_END) != 0) {
        LogError(kSource, __LINE__, "Failed to read %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    const int64_t size = std::ftell(mFp);
    if (size == 0) {
        // Erasing the device to write nothing would leave it without firmware.
        LogError(kSource, __LINE__, "Image %s is empty", path.c_str());
        return false;
    }
    if (size <= flash)
        return true;
    // Bytes beyond the flash are never sent: they may only be padding.
    std::fseek(mFp, flash, SEEK_SET);
    int byte;
    while ((byte = std::fgetc(mFp)) == 0xFF) {
    }
    if (byte == EOF && !std::ferror(mFp))
        return true;
    LogError(kSource, __LINE__,
             "Image %s is %lld bytes, more than the %lld bytes of the device's flash, "
             "and holds data beyond it",
             path.c_str(), static_cast<long long>(size), static_cast<long long>(flash));
    return false;
}

void Updater::closeBinFile()
{
    if (mFp) {
        std::fclose(mFp);
        mFp = nullptr;
    }
}

int32_t Updater::initBootloader()
{
    bool answered = false;
    for (int attempt = 0; attempt < kAttempts && !answered; ++attempt) {
        SendBootMessage(BootloaderCommand::EnterBootloader, 0, nullptr, 0);
        answered = WaitSysexComplete(kReplyTimeoutMs);
    }
    if (!answered) {
        closeBinFile();
        return UpdateResult::kNoBootloader;
    }

    foundPID = 0xFFFF;
    uint8_t major = 0, minor = 0, patch = 0;
    bool versionRead = false;
    for (int attempt = 0; attempt < kAttempts && !versionRead; ++attempt) {
        SendBootMessage(BootloaderCommand::Version, 0, nullptr, 0);
        versionRead = ReadBootVersion(kReplyTimeoutMs, &major, &minor, &patch, &foundPID);
    }
    if (!versionRead) {
        closeBinFile();
        return UpdateResult::kNoVersion;
    }
    if (foundPID != mVelkInfo.PID) {
        closeBinFile();
        return UpdateResult::kPidMismatch;
    }
    deviceFirmware_.set(std::to_string(major) + "." + std::to_string(minor) + "." +
                        std::to_string(patch));
    return UpdateResult::kSuccess;
}

int32_t Updater::initQR7Bootloader()
{
    const uint8_t enter[] = {static_cast<uint8_t>(QR7Command::EnterBootloader)};
    bool answered = false;
    for (int attempt = 0; attempt < kAttempts && !answered; ++attempt) {
        SendPackedMessage(enter, 1);
        answered = CheckPackedAck(kReplyTimeoutMs, enter[0]);
    }
    if (!answered) {
        closeBinFile();
        return UpdateResult::kNoBootloader;
    }

    foundPID = 0xFFFF;
    const uint8_t version[] = {static_cast<uint8_t>(QR7Command::Version)};
    uint8_t major = 0, minor = 0, patch = 0;
    bool versionRead = false;
    for (int attempt = 0; attempt < kAttempts && !versionRead; ++attempt) {
        SendPackedMessage(version, 1);
        versionRead = ReadPackedVersion(kReplyTimeoutMs, &major, &minor, &patch);
    }
    if (!versionRead) {
        closeBinFile();
        return UpdateResult::kNoVersion;
    }
    deviceFirmware_.set(std::to_string(major) + "." + std::to_string(minor) + "." +
                        std::to_string(patch));
    return UpdateResult::kSuccess;
}

std::string Updater::getFoundPIDAsString() const
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(foundPID));
    return text;
}

std::string Updater::getUpgradeFileName() const
{
    return mVelkInfo.binFileName;
}

// --- update ---------------------------------------------------------------

void Updater::reportMessage(const char* message) const
{
    delegate_.notify([&](iUpdate& d) { d.uploadMessage(message); });
}

void Updater::reportProgress(double progress) const
{
    delegate_.notify([&](iUpdate& d) { d.uploadProgress(progress); });
}

void Updater::reportFinished(const char* message, int32_t result) const
{
    delegate_.notify([&](iUpdate& d) { d.uploadFinished(message, result); });
}

bool Updater::readImage(uint8_t* block, size_t size, bool* atEnd)
{
    const size_t got = std::fread(block, 1, size, mFp);
    if (std::ferror(mFp)) {
        LogError(kSource, __LINE__, "Failed to read %s", binPath().value_or("").c_str());
        return false;
    }
    *atEnd = got < size;
    return true;
}

bool Updater::upgrade()
{
    if (!mFp) {
        // Nothing is erased without an image to write.
        LogError(kSource, __LINE__, "No firmware image is open: connect first");
        reportFinished("Erase Failed...", UpdateResult::kEraseFailed);
        return false;
    }
    if (!erase())
        return false;
    return velkIsQR7_ ? uploadQR7() : upload();
}

bool Updater::erase()
{
    reportMessage("Erasing Firmware...");
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (velkIsQR7_) {
            const uint8_t erase[] = {static_cast<uint8_t>(QR7Command::Erase)};
            SendPackedMessage(erase, 1);
            if (CheckPackedAck(kReplyTimeoutMs, erase[0]))
                return true;
        } else {
            SendBootMessage(BootloaderCommand::Erase, 0, nullptr, 0);
            if (WaitSysexComplete(kReplyTimeoutMs))
                return true;
        }
    }
    closeBinFile();
    reportFinished("Erase Failed...", UpdateResult::kEraseFailed);
    return false;
}

bool Updater::upload()
{
    ResetKeystream();
    uint8_t block[kBootBlockSize];
    uint32_t imageCrc = 0;
    bool announce = true;
    char retryText[96];
    auto progress = [this] {
        // Single precision, as the progress has always been computed.
        reportProgress(static_cast<double>(static_cast<float>(romAddressCount_) * 90.0f /
                                           kStandardProgressDivisor));
    };

    // Writing: each block is keystreamed, written and read back.
    bool atEnd = false;
    while (!atEnd) {
        if (announce) {
            reportMessage(kInProgress);
            announce = false;
        }
        progress();
        std::memset(block, 0xFF, sizeof block);
        if (!readImage(block, sizeof block, &atEnd)) {
            closeBinFile();
            reportFinished(kWriteFailed, UpdateResult::kWriteFailed);
            return false;
        }
        for (uint8_t& byte : block)
            byte = ApplyKeystream(byte);
        imageCrc = Crc16AddWords(imageCrc, block, sizeof block);

        const auto address = static_cast<uint32_t>(romAddressCount_.load());
        bool verified = false;
        for (int attempt = 0; attempt < kAttempts && !verified; ++attempt) {
            if (attempt > 0) {
                std::snprintf(retryText, sizeof retryText, kRetrying, attempt);
                reportMessage(retryText);
                SleepMs(kRetryPauseMs);
                announce = true;
            }
            SendBootMessageChunked(BootloaderCommand::Write, address, block, sizeof block, true);
            WaitSysexComplete(kReplyTimeoutMs);  // its answer changes nothing
            SendBootMessageChunked(BootloaderCommand::ReadBack, address, nullptr, 0, true);
            verified = CheckBootReadBack(kReplyTimeoutMs, block, sizeof block);
        }
        if (!verified) {
            closeBinFile();
            reportFinished(kWriteFailed, UpdateResult::kWriteFailed);
            return false;
        }
        fileAddressCount_ += static_cast<int32_t>(kBootBlockSize);
        romAddressCount_ += static_cast<int32_t>(kBootBlockSize);
        if (romAddressCount_ > kStandardLastAddress)
            break;
    }

    // Checksum: the rest of the flash counts as 0xFF.
    std::memset(block, 0xFF, sizeof block);
    reportMessage("Calculating checksum...");
    const uint32_t checksumStart = GetTickMs();
    for (int64_t step = 1; romAddressCount_ <= kStandardChecksumLimit; ++step) {
        imageCrc = Crc16AddWords(imageCrc, block, sizeof block);
        romAddressCount_ += kChecksumStepBytes;
        progress();
        SleepUntil(checksumStart, step * kChecksumStepPauseMs);
    }
    imageCrc = Crc16Finish(imageCrc);
    SendBootMessage(BootloaderCommand::Checksum, imageCrc, nullptr, 0);
    const bool answered = WaitSysexComplete(kReplyTimeoutMs);
    WriteOutputLine("Finished");
    if (!answered) {
        closeBinFile();
        reportFinished("Checksum Failed...", UpdateResult::kChecksumFailed);
        return false;
    }

    // Reset, and time for the device to restart.
    SendBootMessage(BootloaderCommand::Reset, 0, nullptr, 0);
    WriteOutputLine("Reset sent");
    finishAfterReset(kStandardResetSteps);
    return true;
}

void Updater::finishAfterReset(int steps)
{
    // Progress climbs from 90 to 100 over `steps` milliseconds while the
    // device restarts.
    reportMessage(kWaitingForReset);
    const uint32_t resetStart = GetTickMs();
    const int stepsPerPercent = steps / 10;
    for (int step = 1; step <= steps; ++step) {
        reportProgress(90 + step / stepsPerPercent);
        SleepUntil(resetStart, step);
    }
    closeBinFile();
    reportFinished(kUploadComplete, UpdateResult::kSuccess);
}

bool Updater::uploadQR7()
{
    uint8_t write[2 + kQR7BlockSize] = {static_cast<uint8_t>(QR7Command::Write), 0x40};
    const uint8_t readBack[] = {static_cast<uint8_t>(QR7Command::ReadBack), 0x40};
    bool announce = true;
    bool written = false;
    char retryText[96];

    bool atEnd = false;
    while (!atEnd) {
        if (announce) {
            reportMessage(kInProgress);
            announce = false;
        }
        const int64_t size = fileSize_;
        // An empty image shows no progress rather than dividing by zero.
        reportProgress(size > 0 ? static_cast<double>(static_cast<float>(romAddressCount_) *
                                                      90.0f / static_cast<float>(size))
                                : 0.0);
        std::memset(write + 2, 0xFF, kQR7BlockSize);
        if (!readImage(write + 2, kQR7BlockSize, &atEnd)) {
            closeBinFile();
            reportFinished(kWriteFailed, UpdateResult::kWriteFailed);
            return false;
        }

        const auto address = static_cast<uint32_t>(fileAddressCount_.load());
        const uint8_t setAddress[] = {static_cast<uint8_t>(QR7Command::SetAddress),
                                      static_cast<uint8_t>(address >> 24),
                                      static_cast<uint8_t>(address >> 16),
                                      static_cast<uint8_t>(address >> 8),
                                      static_cast<uint8_t>(address)};
        written = false;
        bool verified = false;
        for (int attempt = 0; attempt < kAttempts && !verified; ++attempt) {
            if (attempt > 0) {
                std::snprintf(retryText, sizeof retryText, kRetrying, attempt);
                reportMessage(retryText);
                SleepMs(kRetryPauseMs);
                announce = true;
            }
            // A Write whose SetAddress was lost would land on the previous
            // block, where its read-back matches too: nothing is written
            // before the device has acknowledged the address. The Write's
            // own acknowledgement changes nothing; its read-back decides.
            SendPackedMessage(setAddress, sizeof setAddress);
            if (!CheckPackedAck(kReplyTimeoutMs, setAddress[0]))
                continue;
            SendPackedMessage(write, sizeof write);
            CheckPackedAck(kReplyTimeoutMs, write[0]);
            SendPackedMessage(readBack, sizeof readBack);
            verified = CheckPackedVerify(kReplyTimeoutMs, write, kQR7BlockSize);
        }
        if (!verified) {
            closeBinFile();
            reportFinished(kWriteFailed, UpdateResult::kWriteFailed);
            return false;
        }
        fileAddressCount_ += static_cast<int32_t>(kQR7BlockSize);
        romAddressCount_ += static_cast<int32_t>(kQR7BlockSize);
        written = true;
        if (romAddressCount_ > kQR7LastBlockAddress)
            break;
    }

    WriteOutputLine("Finished");
    const uint8_t reset[] = {static_cast<uint8_t>(QR7Command::Reset)};
    SendPackedMessage(reset, 1);
    WriteOutputLine("Reset sent");
    finishAfterReset(kQR7ResetSteps);
    return written;
}

}  // namespace velk
