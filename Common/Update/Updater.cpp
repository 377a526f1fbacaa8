/*
 * Drives one firmware update through three stages. findVelk reads the settings and picks the
 * single matching MIDI device and its image. connect loads the image into memory, brings the
 * device into its bootloader and checks its product id. upgrade erases the flash, writes and reads
 * back each block, optionally verifies the whole image, lets the dialect close, and then waits out
 * the reset. Each stage sends a Facts record to the delegate; phases and progress go the same way.
 * A Dialect made for the device's kind does the wire exchanges, while the Updater keeps the image
 * mFp, the open connection and the address counters. startMidiIO needs the device that findVelk
 * chose, connect needs the ports that startMidiIO opens, and upgrade needs the image that connect
 * loads.
 */
#include "Common/Update/Updater.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "Common/Update/Midi.h"
#include "support/Clock.h"
#include "support/Log.h"
#include "support/Sha256.h"
#include "support/VersionCompare.h"

namespace velk {
namespace {

constexpr char kSource[] = "Common/Update/Updater";

constexpr char kInProgress[] = "Firmware update in progress...";
constexpr char kRetrying[] = "Firmware update in progress...\nUnexpected response. Retrying: %d";
constexpr char kWaitingForReset[] = "Waiting for reset...";
constexpr char kUploadComplete[] = "Upload complete";
constexpr char kWriteFailed[] = "Write/ Verify Failed";
constexpr char kEraseFailed[] = "Erase Failed...";
constexpr char kChecksumFailed[] = "Checksum Failed...";
constexpr char kVerifying[] = "Verifying firmware...";

// The progress of writing (0 to 90 as the dialect counts it); with
// verification after writing, writing takes it to 80 only.
double WritingProgress(double progress, bool verify)
{
    // Example: with verification on, 45 becomes 40 and 90 becomes 80, and nothing above 80 is
    // reported. With verification off, the value passes through unchanged.
    return verify ? std::min(progress * 80.0 / 90.0, 80.0) : progress;
}
constexpr char kStoppedText[] =
    "Update stopped. The device is in its bootloader without complete firmware: "
    "running the update again recovers it.";

}  // namespace

Updater::Updater(MidiServices& midi, std::optional<std::filesystem::path> resources,
                 std::shared_ptr<DriverRegistry> drivers, Clock* clock)
    : midi_(midi), clock_(clock ? *clock : CurrentClock()), resources_(std::move(resources)),
      drivers_(drivers ? std::move(drivers) : SystemDriverRegistry())
{
    initialiseProperties();
}

Updater::~Updater()
{
    // The image is dropped first; then shutdown closes the ports before the client.
    closeBinFile();
    shutdown();
}

void Updater::initialiseProperties()
{
    bMidiClientStarted_ = false;
    bMidiIOStarted_ = false;
    bReadyForConnection_ = false;
    bReadyForUpgrade_ = false;
    dialect_ = DialectKind::Standard;
    driverVersion_.set("Not checked");
    Text ini;
    if (resources_) {
        const std::filesystem::path path = *resources_ / kSettingsFileName;
        // Anything by that name counts as the settings file, a symbolic link
        // loop too: the search then says what it is instead of that it is missing.
        std::error_code error;
        // symlink_status does not follow the link, so a dangling link also counts as present here.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error)))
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
    client_ = MidiClient::Open(midi_);
    bMidiClientStarted_ = client_ != nullptr;
    if (!bMidiClientStarted_)
        LogError(kSource, __LINE__, "Unable to start MIDI client");
    return bMidiClientStarted_;
}

void Updater::stopMIDIClient()
{
    if (!bMidiClientStarted_)
        return;
    stopMidiIO();
    client_.reset();
    bMidiClientStarted_ = false;
}

void Updater::stopMidiIO()
{
    if (!bMidiIOStarted_)
        return;
    connection_.reset();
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
    if (!device_) {
        LogError(kSource, __LINE__, "No device was found to connect to");
        return false;
    }
    // Without a client, handle 0 is passed.
    connection_ = MidiConnection::Open(midi_, client_ ? client_->handle() : 0, clock_, *device_);
    if (!connection_)
        return false;
    bMidiIOStarted_ = true;
    return true;
}

void Updater::chooseImage(std::string path, std::string version)
{
    chosenImage_.set(std::move(path));
    chosenImageVersion_.set(std::move(version));
}

void Updater::chooseDevice(std::string choice)
{
    chosenDevice_.set(std::move(choice));
}

void Updater::useSettings(Settings settings, std::string problem)
{
    handedSettings_.set(HandedSettings{std::move(settings), std::move(problem)});
}

bool Updater::findVelk()
{
    // No port stays bound to an earlier device.
    stopMidiIO();
    bReadyForConnection_ = false;

    // Unless the caller read them for the run, the settings are read anew
    // at each search: a corrected file counts.
    const Text ini = iniPath();
    std::string unreadable;
    Settings settings;
    // Settings handed over by useSettings take the place of the file. Their problem text is logged
    // as if the file had been read.
    if (std::optional<HandedSettings> handed = handedSettings_.get()) {
        settings = std::move(handed->settings);
        unreadable = std::move(handed->problem);
    } else if (ini) {
        settings = Settings::Read(*ini, &unreadable);
    }
    // At most one of these reasons is logged, and the search goes on even with no models, finding
    // nothing.
    if (!unreadable.empty())
        LogError(kSource, __LINE__, "The settings file cannot be read: %s; no device can be "
                                    "recognised",
                 unreadable.c_str());
    else if (!ini)
        LogError(kSource, __LINE__, "No settings file (%s) in the resources folder %s: "
                                    "no device can be recognised",
                 kSettingsFileName, resources_ ? resources_->c_str() : "(none found)");
    else if (settings.models().empty())
        LogError(kSource, __LINE__, "The settings file %s lists no MIDI models in a [midi] "
                                    "section: no device can be recognised",
                 ini->c_str());
    std::vector<FoundDevice> found = FindDevices(midi_, settings);
    // ChooseDevices narrows the found devices by the chosen device, while devicesFound_ keeps the
    // full list.
    const std::vector<FoundDevice> matching = ChooseDevices(found, chosenDevice_.get());
    devicesFound_.set(std::move(found));
    device_.reset();
    // Exactly one match is needed. None gives kNoDevice, two or more give kSeveralDevices, and
    // device_ then stays empty.
    int32_t result = matching.size() == 1 ? UpdateResult::kSuccess
                     : matching.empty() ? UpdateResult::kNoDevice
                                        : UpdateResult::kSeveralDevices;
    if (result == UpdateResult::kSuccess) {
        device_ = matching.front();
        mVelkInfo = ProfileOf(*device_);
        Text bin;
        // An image chosen by the caller overrides the one the settings name. Without either,
        // binPath_ is empty and openBinFile refuses to go on.
        if (std::string chosen = chosenImage_.get(); !chosen.empty()) {
            bin = std::move(chosen);
        } else if (resources_) {
            if (auto path = ResourcePath(*resources_, mVelkInfo.binFileName))
                bin = path->string();
        }
        binPath_.set(std::move(bin));
        bReadyForConnection_ = true;
        // A driver that is too old still leaves bReadyForConnection_ true, so findVelk returns
        // true; only the reported result says kDriverTooOld.
        result = driverCheck() ? UpdateResult::kSuccess : UpdateResult::kDriverTooOld;
        dialect_ = device_->settings.dialect;
    }
    const Facts facts = currentFacts(Stage::Search, result);
    delegate_.notify([&](iUpdate& d) { d.searchReported(facts); });
    return bReadyForConnection_;
}

bool Updater::driverCheck()
{
    const std::string bundleID = mVelkInfo.bundleID;
    if (!getDriverInfoPath(bundleID)) {
        driverVersion_.set("Not found");
        // When no driver is found at all, the check passes.
        return true;
    }
    // A located driver whose version cannot be read is acceptable.
    const Text installed = drivers_->Version(bundleID);
    driverVersion_.set(installed);
    if (!installed)
        return true;
    // The driver is refused only when all of these hold: it is found, its version is read,
    // CompareVersions ranks the minimum above it, and it is loaded.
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

Facts Updater::currentFacts(Stage stage, int32_t result) const
{
    Facts facts;
    facts.stage = stage;
    facts.result = result;
    if (bReadyForConnection_)
        facts.device = mVelkInfo.deviceName;
    facts.driverVersion = driverVersion().value_or("");
    const std::string chosenImage = chosenImage_.get();
    // The image name and the offered version come from the caller's chosen image when there is
    // one, otherwise from the profile.
    facts.imageName = chosenImage.empty() ? std::string(mVelkInfo.binFileName) : chosenImage;
    facts.imagePath = binPath().value_or("");
    facts.imageBytes = fileSize_;
    facts.imageSha256 = imageSha256_.get();
    if (stage == Stage::Connect && result == UpdateResult::kOpenFailed)
        facts.problem = imageProblem_.get();
    facts.productId = getFoundPIDAsString();
    facts.midiStarted = bMidiIOStarted_;
    if (stage == Stage::Connect && result == UpdateResult::kSuccess) {
        facts.currentVersion = deviceFirmware().value_or("");
        facts.offeredVersion =
            chosenImage.empty() ? std::string(mVelkInfo.versionString) : chosenImageVersion_.get();
    }
    return facts;
}

bool Updater::connect()
{
    bReadyForUpgrade_ = false;
    int32_t result = openBinFile();
    if (result == UpdateResult::kSuccess) {
        // The dialect is made with connection_ even when that is null. enterBootloader checks
        // connection_ before the dialect can use it.
        const std::unique_ptr<Dialect> dialect = MakeDialect(dialect_, connection_.get());
        result = enterBootloader(*dialect);
    }
    bReadyForUpgrade_ = result == UpdateResult::kSuccess;
    const Facts facts = currentFacts(Stage::Connect, result);
    delegate_.notify([&](iUpdate& d) { d.connectionReported(facts); });
    return bReadyForUpgrade_;
}

int32_t Updater::openBinFile()
{
    // An image an earlier connection left is let go.
    closeBinFile();
    imageSha256_.set({});
    imageProblem_.set({});

    const Text bin = binPath();
    // This fallback path is built only for the error message when no image path is known.
    const std::string path =
        bin ? *bin
            : (resources_ ? (*resources_ / mVelkInfo.binFileName).string()
                          : std::string(mVelkInfo.binFileName));
    if (!bin) {
        LogError(kSource, __LINE__, "Failed to open %s", path.c_str());
        imageProblem_.set(path + ": the settings file names no image in the resources folder");
        return UpdateResult::kOpenFailed;
    }
    // A pipe, socket or device is refused before it is opened: nothing here
    // waits for a writer or wakes a device.
    InputFile file = InputFile::Open(path);
    switch (file.status()) {
    case InputFile::Status::Opened:
        break;
    case InputFile::Status::OpenFailed:
        LogError(kSource, __LINE__, "Failed to open %s", path.c_str());
        imageProblem_.set(path + ": " +
                          (file.kind() == FileKind::SymlinkLoop ? "a symbolic link loop"
                                                                : std::strerror(file.error())));
        LogError(kSource, __LINE__, "%s", imageProblem_.get().c_str());
        return UpdateResult::kOpenFailed;
    case InputFile::Status::StatusFailed:
        LogError(kSource, __LINE__, "fstat error: [%s]", std::strerror(file.error()));
        imageProblem_.set(path + ": its status cannot be read: " + std::strerror(file.error()));
        return UpdateResult::kOpenFailed;
    case InputFile::Status::NotRegular:
        if (file.kind() == FileKind::Directory) {
            LogError(kSource, __LINE__, "This is a directory path, no file found [%s]",
                     path.c_str());
        } else {
            LogError(kSource, __LINE__, "Invalid path, no file found [%s]", path.c_str());
            LogError(kSource, __LINE__, "%s is %s, not a file: it was not opened", path.c_str(),
                     FileKindName(file.kind()));
        }
        imageProblem_.set(path + " is " + FileKindName(file.kind()) + ", not a file");
        return UpdateResult::kOpenFailed;
    }
    const int32_t result = loadImage(file, path);
    if (result != UpdateResult::kSuccess)
        return result;
    // The counters are reset only after a good load, so a failed connect leaves them as they were.
    fileAddressCount_ = 0;
    romAddressCount_ = 0;
    return UpdateResult::kSuccess;
}

int32_t Updater::loadImage(InputFile& file, const std::string& path)
{
    // Only the bytes the flash can take are kept; those beyond it are
    // looked at once, as they go by, and may only be 0xFF padding.
    const auto flash = static_cast<uint64_t>(MakeDialect(dialect_)->flashBytes());
    Image image;
    image.bytes.reserve(static_cast<size_t>(
        std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(file.size(), 0)), flash)));
    Sha256 sha;
    uint64_t total = 0;
    bool dataBeyondFlash = false;
    const InputFile::ReadStatus read = file.ReadAll([&](std::span<const uint8_t> chunk) {
        // The digest covers every byte of the file, including those beyond the flash that are
        // never kept.
        sha.Add(chunk);
        // Example: with total 122000, a 4096-byte chunk and a 122880-byte flash, kept is 880. The
        // other 3216 bytes must all be 0xFF.
        const size_t kept = static_cast<size_t>(std::min<uint64_t>(
            chunk.size(), total < flash ? flash - total : 0));
        const std::span<const uint8_t> beyond = chunk.subspan(kept);
        image.bytes.insert(image.bytes.end(), chunk.begin(), beyond.begin());
        dataBeyondFlash = dataBeyondFlash || std::any_of(beyond.begin(), beyond.end(),
                                                         [](uint8_t byte) { return byte != 0xFF; });
        total += chunk.size();
    });
    if (read == InputFile::ReadStatus::ReadFailed) {
        LogError(kSource, __LINE__, "Failed to read %s: %s", path.c_str(),
                 std::strerror(file.error()));
        imageProblem_.set(path + ": reading it failed: " + std::strerror(file.error()));
        return UpdateResult::kOpenFailed;
    }
    if (read == InputFile::ReadStatus::Changed) {
        LogError(kSource, __LINE__,
                 "Image %s changed while it was read (being written or replaced?): "
                 "it is not used", path.c_str());
        imageProblem_.set(path + " changed while it was read");
        return UpdateResult::kOpenFailed;
    }
    fileSize_ = static_cast<int64_t>(total);
    if (total == 0) {
        // Erasing the device to write nothing would leave it without firmware.
        LogError(kSource, __LINE__, "Image %s is empty", path.c_str());
        imageProblem_.set(path + " is empty");
        return UpdateResult::kOpenFailed;
    }
    if (dataBeyondFlash) {
        // Bytes beyond the flash are never sent: they may only be padding.
        LogError(kSource, __LINE__,
                 "Image %s is %llu bytes, more than the %llu bytes of the device's flash, "
                 "and holds data beyond it",
                 path.c_str(), static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(flash));
        imageProblem_.set(path + " is " + std::to_string(total) + " bytes, more than the " +
                          std::to_string(flash) + " bytes of the device's flash, and holds data "
                          "beyond it");
        return UpdateResult::kOpenFailed;
    }
    const std::string digest = sha.FinishHex();
    LogMessage(kSource, __LINE__, "Image %s: %llu bytes, SHA-256 %s", path.c_str(),
               static_cast<unsigned long long>(total), digest.c_str());
    imageSha256_.set(digest);
    // The image replaces mFp only after every check has passed, with its read position at the
    // start.
    mFp = std::move(image);
    return UpdateResult::kSuccess;
}

void Updater::closeBinFile()
{
    mFp.reset();
}

int32_t Updater::enterBootloader(Dialect& dialect)
{
    if (!connection_) {
        // No port is open to the device: nothing could reach it.
        LogError(kSource, __LINE__, "The device's MIDI ports are not open");
        closeBinFile();
        return UpdateResult::kNoBootloader;
    }
    bool answered = false;
    // Each stage tries up to kAttempts times and stops early once the link reports the device
    // gone.
    for (int attempt = 0; attempt < kAttempts && !answered && !deviceGone(); ++attempt)
        answered = dialect.enterBootloader();
    if (!answered) {
        closeBinFile();
        return UpdateResult::kNoBootloader;
    }

    // 0xFFFF is the PID reported when the version reply carries no product id; the PID is compared
    // only when one is present.
    foundPID = 0xFFFF;
    std::optional<DeviceVersion> version;
    for (int attempt = 0; attempt < kAttempts && !version && !deviceGone(); ++attempt)
        version = dialect.queryVersion();
    if (!version) {
        closeBinFile();
        return UpdateResult::kNoVersion;
    }
    if (version->productId) {
        foundPID = *version->productId;
        if (foundPID != mVelkInfo.PID) {
            closeBinFile();
            return UpdateResult::kPidMismatch;
        }
    }
    deviceFirmware_.set(std::to_string(version->major) + "." + std::to_string(version->minor) +
                        "." + std::to_string(version->patch));
    return UpdateResult::kSuccess;
}

std::string Updater::getFoundPIDAsString() const
{
    char text[8];
    // For example, 0x01AB gives "01AB" and 0xFFFF gives "FFFF".
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(foundPID));
    return text;
}

std::string Updater::getUpgradeFileName() const
{
    return mVelkInfo.binFileName;
}

// --- update ---------------------------------------------------------------

// A dialect's closing steps report as the Updater does.
// A dialect's closing steps report as the Updater does; with verification
// on, what stands for writing takes the progress up to 80 only.
class Updater::UploadSteps final : public UploadReports {
public:
    // UploadSteps keeps references to the updater, the dialect and the written blocks, so it must
    // not outlive the uploadWith call that makes it.
    UploadSteps(Updater& updater, Dialect& dialect, const std::vector<uint8_t>& written,
                bool verify)
        : updater_(updater), dialect_(dialect), written_(written), verify_(verify)
    {
    }
    void phase(Phase phase, const char* text) override { updater_.reportPhase(phase, 0, text); }
    void progress(double progress) override
    {
        updater_.reportProgress(WritingProgress(progress, verify_));
    }
    bool verifyWritten() override
    {
        // With verification off, this check passes at once.
        return !verify_ || updater_.verifyPass(dialect_, written_);
    }

private:
    Updater& updater_;
    Dialect& dialect_;
    const std::vector<uint8_t>& written_;
    const bool verify_;
};

void Updater::reportPhase(Phase phase, int attempt, const char* message) const
{
    delegate_.notify([&](iUpdate& d) { d.phaseReported(phase, attempt, message); });
}

void Updater::reportProgress(double progress) const
{
    delegate_.notify([&](iUpdate& d) { d.uploadProgress(progress); });
}

bool Updater::fail(const char* message, int32_t result)
{
    closeBinFile();
    // The stop request is cleared so that the next run does not stop at its first block.
    stopRequested_ = false;
    Facts facts = currentFacts(Stage::Update, result);
    facts.message = message;
    delegate_.notify([&](iUpdate& d) { d.updateReported(facts); });
    return false;
}

void Updater::readImage(uint8_t* block, size_t size, bool* atEnd)
{
    const size_t left = mFp->bytes.size() - mFp->position;
    const size_t got = std::min(size, left);
    std::copy_n(mFp->bytes.begin() + static_cast<std::ptrdiff_t>(mFp->position), got, block);
    mFp->position += got;
    *atEnd = got < size;
}

bool Updater::upgrade()
{
    if (!mFp) {
        // Nothing is erased without an image to write.
        LogError(kSource, __LINE__, "No firmware image is open: connect first");
        return fail(kEraseFailed, UpdateResult::kEraseFailed);
    }
    // erase has already reported its own failure through fail.
    if (!erase())
        return false;
    // A fresh dialect is made for the upload, so any state it keeps, such as a running CRC, starts
    // empty.
    const std::unique_ptr<Dialect> dialect = MakeDialect(dialect_, connection_.get());
    return uploadWith(*dialect);
}

bool Updater::erase()
{
    if (!connection_) {
        LogError(kSource, __LINE__, "The device's MIDI ports are not open: nothing is erased");
        return fail(kEraseFailed, UpdateResult::kEraseFailed);
    }
    const std::unique_ptr<Dialect> dialect = MakeDialect(dialect_, connection_.get());
    reportPhase(Phase::Erasing, 0, "Erasing Firmware...");
    for (int attempt = 0; attempt < kAttempts && !deviceGone(); ++attempt)
        if (dialect->erase())
            return true;
    return fail(kEraseFailed, UpdateResult::kEraseFailed);
}

bool Updater::uploadWith(Dialect& dialect)
{
    const size_t blockBytes = dialect.blockBytes();
    std::vector<uint8_t> block(blockBytes);
    bool announce = true;
    // What was written, block after block, for verification.
    std::vector<uint8_t> written;
    const bool verify = verifies(dialect);

    // Each block is read, prepared, written and read back.
    bool atEnd = false;
    while (!atEnd) {
        if (announce) {
            reportPhase(Phase::Writing, 0, kInProgress);
            announce = false;
        }
        // The progress is reported for the address of the block about to be written, so the first
        // report is 0.
        reportProgress(WritingProgress(dialect.writeProgress(romAddressCount_, fileSize_), verify));
        // A stop request is honoured only between blocks; a block already being written finishes
        // or fails first.
        if (stopRequested_) {
            LogError(kSource, __LINE__, "Update stopped on request before the block at 0x%X",
                     static_cast<unsigned>(romAddressCount_.load()));
            return fail(kStoppedText, UpdateResult::kStopped);
        }
        // The block is filled with 0xFF before reading, so the image's final partial block goes
        // out padded with 0xFF.
        std::fill(block.begin(), block.end(), uint8_t{0xFF});
        readImage(block.data(), blockBytes, &atEnd);
        dialect.prepareBlock(block.data());

        const auto address = static_cast<uint32_t>(romAddressCount_.load());
        // writeWithRetries sets announce after a retry, so the Writing phase is announced again at
        // the next block.
        if (!writeWithRetries(dialect, address, block.data(), &announce))
            return fail(kWriteFailed, UpdateResult::kWriteFailed);
        if (verify)
            written.insert(written.end(), block.begin(), block.end());
        fileAddressCount_ += static_cast<int32_t>(blockBytes);
        romAddressCount_ += static_cast<int32_t>(blockBytes);
        // Example: for the QR7, writing the block at 0x70000 makes the counter 0x70040, which is
        // above 0x70000, so the loop ends. Image bytes past that point are never read.
        if (romAddressCount_ > dialect.lastBlockAddress())
            break;
    }

    UploadSteps steps(*this, dialect, written, verify);
    // romAddressCount_ is handed to finish as the written count; a dialect may advance it further,
    // as the standard checksum padding does.
    const int32_t finished = dialect.finish(steps, romAddressCount_);
    if (finished != UpdateResult::kSuccess)
        return fail(finished == UpdateResult::kWriteFailed ? kWriteFailed : kChecksumFailed,
                    finished);
    finishAfterReset(dialect.resetWaitMs());
    return true;
}

bool Updater::writeWithRetries(Dialect& dialect, uint32_t address, const uint8_t* block,
                               bool* retried)
{
    char retryText[96];
    for (int attempt = 0; attempt < kAttempts && !deviceGone(); ++attempt) {
        if (attempt > 0) {
            std::snprintf(retryText, sizeof retryText, kRetrying, attempt);
            reportPhase(Phase::Retrying, attempt, retryText);
            // Retries pause kRetryPauseMs first, so the device gets time before the block is sent
            // again.
            clock_.Sleep(kRetryPauseMs);
            *retried = true;
        }
        if (dialect.writeBlock(address, block))
            return true;
    }
    return false;
}

bool Updater::verifyPass(Dialect& dialect, const std::vector<uint8_t>& written)
{
    const size_t blockBytes = dialect.blockBytes();
    // This is whole blocks only. uploadWith appends full blocks, so the division leaves no
    // remainder.
    const size_t blocks = written.size() / blockBytes;
    auto readsBack = [&](uint32_t address, const uint8_t* block) {
        for (int attempt = 0; attempt < kAttempts && !deviceGone(); ++attempt)
            if (dialect.readBackBlock(address, block))
                return true;
        return false;
    };
    reportPhase(Phase::Verifying, 0, kVerifying);
    for (size_t index = 0; index < blocks; ++index) {
        // Verifying fills 80 to 90: with 100 blocks, block 50 reports 85.
        reportProgress(80.0 + 10.0 * static_cast<double>(index) / static_cast<double>(blocks));
        // Written blocks start at address 0, since openBinFile resets romAddressCount_ before each
        // upload.
        const auto address = static_cast<uint32_t>(index * blockBytes);
        const uint8_t* block = written.data() + index * blockBytes;
        if (readsBack(address, block))
            continue;
        LogError(kSource, __LINE__,
                 "Verifying: the block at 0x%X does not read back as written; writing it again",
                 static_cast<unsigned>(address));
        bool retried = false;
        const bool rewritten = writeWithRetries(dialect, address, block, &retried);
        // A retry replaces the phase with Retrying, so Verifying is announced again afterwards.
        if (retried)
            reportPhase(Phase::Verifying, 0, kVerifying);
        if (!rewritten || !readsBack(address, block)) {
            LogError(kSource, __LINE__, "Verifying: the block at 0x%X stays wrong",
                     static_cast<unsigned>(address));
            return false;
        }
    }
    reportProgress(90.0);
    LogText("Verified %zu blocks", blocks);
    return true;
}

void Updater::finishAfterReset(int steps)
{
    // Progress climbs from 90 to 100 over `steps` milliseconds while the
    // device restarts: step s (from 1, reported s - 1 ms into the wait)
    // stands at 90 + s / (steps / 10). Each value is reported once, at the
    // first step that reaches it, and the wait sleeps from one such step to
    // the next rather than waking every millisecond.
    reportPhase(Phase::WaitingForReset, 0, kWaitingForReset);
    const uint32_t resetStart = clock_.NowMs();
    // Example: with 3000 steps, stepsPerPercent is 300. Step 1 reports 90 at 0 ms, step 300
    // reports 91 at 299 ms, and so on until step 3000 reports 100 at 2999 ms. With fewer than 10
    // steps, stepsPerPercent is 1 and the last report is 90 + steps.
    const int stepsPerPercent = std::max(steps / 10, 1);
    for (int step = 1; step <= steps;) {
        clock_.SleepUntil(resetStart, step - 1);
        const int percent = step / stepsPerPercent;
        reportProgress(90 + percent);
        step = (percent + 1) * stepsPerPercent;  // the first step of the next value
    }
    // The full wait ends at `steps` milliseconds even after the last report, before success is
    // announced.
    clock_.SleepUntil(resetStart, steps);
    closeBinFile();
    stopRequested_ = false;
    Facts facts = currentFacts(Stage::Update, UpdateResult::kSuccess);
    facts.message = kUploadComplete;
    delegate_.notify([&](iUpdate& d) { d.updateReported(facts); });
}

}  // namespace velk
