// The update engine: discovers the one supported device, connects to it,
// and erases and reprograms it, reporting everything through its iUpdate
// delegate.
//
// Threads: the owner creates the Updater and calls start() on its own
// thread; each long operation then runs as one task on a worker thread, one
// at a time (the Updater has no lock and is not re-entrant). Reports are made
// on that worker thread. The properties are atomic: any thread may read one
// while a worker writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Update/DeviceProfile.h"
#include "Common/Update/Dialect.h"
#include "Common/Update/Midi.h"
#include "Common/Update/iUpdate.h"
#include "platform/DriverRegistry.h"
#include "support/InputFile.h"
#include "support/Resources.h"

namespace velk {

// A value read and written whole under its own lock.
template <class T>
class Guarded {
public:
    explicit Guarded(T value = T{}) : value_(std::move(value)) {}
    T get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value)
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_;
};

using Text = std::optional<std::string>;  // text or absent

class Updater {
public:
    // The title that selects the QR7 bootloader dialect.
    static constexpr const char* kQR7Title = velk::kQR7Title;

    // `midi`: the MIDI system the devices are found on (kept alive by the
    // caller while the Updater lives). `resources`: the folder that holds
    // velk.ini and the firmware images (by default the program's own;
    // without one there is no settings file). `drivers`: where the device's
    // driver is looked up (by default the system's kernel modules). The
    // waits and pauses run on `clock` (by default the one installed when the
    // Updater is made), which outlives the Updater.
    explicit Updater(MidiServices& midi,
                     std::optional<std::filesystem::path> resources = DefaultResourcesFolder(),
                     std::shared_ptr<DriverRegistry> drivers = nullptr, Clock* clock = nullptr);
    // Closes an open image and everything start() and startMidiIO() opened.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Opens the MIDI client.
    void start();
    void stopMIDIClient();
    // Closes the device's input and output if they are open.
    void stopMidiIO();
    // Closes everything; always true.
    bool shutdown();
    // Opens output then input to the device named by discovery; a half-open
    // state is not kept.
    bool startMidiIO();

    // --- choices a front end makes before discovery ---
    // Writes the image at `path` instead of the one the settings file names,
    // with every check that one gets; its version is `version`, or unknown
    // when empty. An empty path goes back to the settings' image.
    void chooseImage(std::string path, std::string version = {});
    // Considers only the device whose handle is `choice`, else the devices
    // whose model name it is (without regard to ASCII case): the others are
    // never opened or sent anything. Empty: every device.
    void chooseDevice(std::string choice);
    // Searches use `settings`, the settings file as the caller read it once
    // (`problem`: why it could not be read), instead of reading it at each
    // search.
    void useSettings(Settings settings, std::string problem = {});

    // --- discovery ---
    // Finds the one supported device among the MIDI destinations, fills the
    // profile from the settings file and checks the driver. Reports
    // searchEnded with 0, 1, 2 or 10; returns bReadyForConnection.
    bool findVelk();
    // Every supported device the last search found, chosen or not.
    std::vector<FoundDevice> devicesFound() const { return devicesFound_.get(); }
    // The one device the last search settled on; nothing unless it found
    // exactly one. Worker thread, or any thread between tasks.
    const std::optional<FoundDevice>& device() const { return device_; }

    // --- connection ---
    // Opens the image, enters the bootloader in the device's dialect and
    // reads its version. Reports connectedVersion with 0 or 6 to 9; returns
    // bReadyForUpgrade.
    bool connect();
    // The product id the bootloader reported, as four hex digits.
    std::string getFoundPIDAsString() const;
    // The image's file name as the settings file gives it.
    std::string getUpgradeFileName() const;

    // --- update ---
    // Erases, then writes the image in the device's dialect. Every way out
    // makes exactly one uploadFinished report and closes the image.
    bool upgrade();
    // Has the device erase its flash; on failure reports 5 and closes the image.
    bool erase();
    // Asks a running update to stop (any thread). It stops before its next
    // block, never inside an exchange, and reports 11; once the last block
    // is written it finishes. Cleared when the update ends.
    void requestStop() { stopRequested_ = true; }
    // Verification after writing: once the last block is
    // written, before the checksum (standard) or the reset (QR7), every
    // written block is addressed and read back again; one that differs is
    // written again (five attempts) and read back once more, and if it
    // still differs the update fails with 3. Writing then runs the progress
    // from 0 to 80 and verification from 80 to 90. Off, nothing changes on
    // the wire. On for every device when set; otherwise on only for a
    // dialect whose device does not check the whole image (QR7), unless
    // setNoVerify turns that off too. Set before the update starts.
    void setVerifyAfterWriting(bool verify) { verifyAfterWriting_ = verify; }
    bool verifyAfterWriting() const { return verifyAfterWriting_; }
    // Turns off the verification a dialect has by default (a wrong flash of
    // such a device may then go unnoticed); setVerifyAfterWriting(true)
    // still wins.
    void setNoVerify(bool noVerify) { noVerify_ = noVerify; }
    // Whether an update in `dialect` verifies after writing.
    bool verifies(const Dialect& dialect) const
    {
        return verifyAfterWriting_ || (!dialect.checksWholeImage() && !noVerify_);
    }

    // True while the firmware image is held (from a successful connect until
    // the update, or a failed bootloader entry, closes it).
    bool isImageOpen() const { return mFp.has_value(); }

    // The profile the last discovery filled.
    const DeviceProfile& deviceProfile() const { return mVelkInfo; }
    // The connection to the device while the MIDI I/O is started.
    MidiConnection* connection() const { return connection_.get(); }

    // --- properties ---
    Text driverVersion() const { return driverVersion_.get(); }
    // The device's dialect, chosen by discovery.
    DialectKind dialect() const { return dialect_; }
    bool bMidiIOStarted() const { return bMidiIOStarted_; }
    bool bReadyForConnection() const { return bReadyForConnection_; }
    bool bReadyForUpgrade() const { return bReadyForUpgrade_; }
    std::weak_ptr<iUpdate> delegate() const { return delegate_.get(); }
    void setDelegate(std::weak_ptr<iUpdate> value) { delegate_.set(std::move(value)); }
    bool bMidiClientStarted() const { return bMidiClientStarted_; }
    int64_t fileSize() const { return fileSize_; }
    int32_t fileAddressCount() const { return fileAddressCount_; }
    int32_t romAddressCount() const { return romAddressCount_; }
    Text iniPath() const { return iniPath_.get(); }
    Text binPath() const { return binPath_.get(); }
    Text deviceFirmware() const { return deviceFirmware_.get(); }

private:
    class UploadSteps;

    // Sets the flags and texts to their initial values; run by the constructor.
    void initialiseProperties();
    bool startMIDIClient();
    // True unless the driver is loaded and older than the profile's minimum.
    // Sets driverVersion ("Not found" when the driver cannot be located).
    bool driverCheck();
    Text getDriverInfoPath(const std::string& bundleID);
    bool driverIsLoaded(const std::string& bundleID);
    // Reads the image named by binPath whole into memory, once: 0, or 6
    // (logged) when it is missing, not a regular file (a directory, pipe,
    // socket, device or symbolic link loop, refused without being opened),
    // unreadable, changed while it was read, empty, or longer than the
    // device's flash with data (not 0xFF) beyond it. Logs its size and
    // SHA-256. The update writes and verifies these bytes, never the file.
    int32_t openBinFile();

    void closeBinFile();
    // The facts of a stage's end as they stand.
    Facts currentFacts(Stage stage, int32_t result) const;
    // The connection's exchanges over `dialect`: 0, 7, 8 or 9.
    int32_t enterBootloader(Dialect& dialect);
    // Writes, verifies and finishes the image over `dialect`.
    bool uploadWith(Dialect& dialect);
    // Writes the block at `address` (prepared) in up to five attempts, each
    // retry reported and preceded by its pause; `*retried` is set when one
    // was needed. True once a read-back matched.
    bool writeWithRetries(Dialect& dialect, uint32_t address, const uint8_t* block, bool* retried);
    // The verification pass over the blocks in `written` (as prepared, one
    // after another from address 0): true when each holds its bytes.
    bool verifyPass(Dialect& dialect, const std::vector<uint8_t>& written);
    // Whether the connected device has gone (none connected: not gone).
    bool deviceGone() const { return connection_ && connection_->DeviceGone(); }
    // Closes the image and reports the update's failure; returns false.
    bool fail(const char* message, int32_t result);
    // The end of a successful upload: the reset wait of `steps` milliseconds
    // with its progress, then the image closed and the success reported.
    void finishAfterReset(int steps);
    // Reads the opened image into mFp: 0, or 6 (logged) when it cannot be
    // read, changed meanwhile, is empty, or holds data beyond the flash.
    int32_t loadImage(InputFile& file, const std::string& path);
    void reportPhase(Phase phase, int attempt, const char* message) const;
    void reportProgress(double progress) const;
    // Copies up to `size` image bytes into `block`; `*atEnd` becomes true
    // when the image ended within them.
    void readImage(uint8_t* block, size_t size, bool* atEnd);

    // The firmware image as it was read at connect: the bytes that may be
    // written (at most the flash's; beyond it there was only padding), and
    // how far the upload has taken them.
    struct Image {
        std::vector<uint8_t> bytes;
        size_t position = 0;
    };

    MidiServices& midi_;
    Clock& clock_;
    std::optional<std::filesystem::path> resources_;
    std::shared_ptr<DriverRegistry> drivers_;
    std::unique_ptr<MidiClient> client_;          // from start()
    std::unique_ptr<MidiConnection> connection_;  // from startMidiIO()
    std::optional<FoundDevice> device_;           // the one the last search found
    Guarded<std::vector<FoundDevice>> devicesFound_;

    // Worker-thread fields.
    std::optional<Image> mFp;          // the firmware image, held from connect
    DeviceProfile mVelkInfo{};         // filled by discovery
    uint16_t foundPID = 0;             // product id the bootloader reported

    // Properties.
    Guarded<Text> driverVersion_;
    std::atomic<DialectKind> dialect_{DialectKind::Standard};
    std::atomic<bool> bMidiIOStarted_{false};
    std::atomic<bool> bReadyForConnection_{false};
    std::atomic<bool> bReadyForUpgrade_{false};
    DelegateRef delegate_;   // reports go through delegate_.notify
    std::atomic<bool> bMidiClientStarted_{false};
    std::atomic<int64_t> fileSize_{0};
    std::atomic<int32_t> fileAddressCount_{0};
    std::atomic<int32_t> romAddressCount_{0};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> verifyAfterWriting_{false};
    std::atomic<bool> noVerify_{false};
    Guarded<Text> iniPath_;
    Guarded<Text> binPath_;
    Guarded<Text> deviceFirmware_;
    Guarded<std::string> imageSha256_;
    Guarded<std::string> imageProblem_;  // why the last openBinFile failed
    Guarded<std::string> chosenImage_, chosenImageVersion_, chosenDevice_;
    struct HandedSettings {
        Settings settings;
        std::string problem;
    };
    Guarded<std::optional<HandedSettings>> handedSettings_;  // from useSettings
};

}  // namespace velk
