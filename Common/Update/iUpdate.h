// What the Updater reports to its delegate, and the result codes it reports.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velk {

// Result codes. 0 is success; every other code belongs to one stage:
// 1, 2, 10 to discovery (searchEnded), 6 to 9 to the connection
// (connectedVersion), 3 to 5 to erase and upload (uploadFinished).
namespace UpdateResult {
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kNoDevice = 1;          // no supported device found
inline constexpr int32_t kSeveralDevices = 2;    // more than one found
inline constexpr int32_t kWriteFailed = 3;       // a block failed to write and verify
inline constexpr int32_t kChecksumFailed = 4;    // the checksum got no answer
inline constexpr int32_t kEraseFailed = 5;       // the erase got no acknowledgement
inline constexpr int32_t kOpenFailed = 6;        // the firmware image did not open
inline constexpr int32_t kNoBootloader = 7;      // no answer to the bootloader entry
inline constexpr int32_t kNoVersion = 8;         // no valid version reply
inline constexpr int32_t kPidMismatch = 9;       // the device's product id differs
inline constexpr int32_t kDriverTooOld = 10;     // the loaded driver is too old
inline constexpr int32_t kStopped = 11;          // stopped on request between two blocks
}  // namespace UpdateResult

// The three stages; each ends with one report.
enum class Stage : uint8_t { Search, Connect, Update };

// What erasing and writing are doing; each has its status text.
enum class Phase : uint8_t {
    Erasing,          // "Erasing Firmware..."
    Writing,          // "Firmware update in progress..."
    Retrying,         // a block is written again (attempt 1 to 4)
    Checksum,         // "Calculating checksum..."
    Verifying,        // "Verifying firmware..." (with verification after writing)
    WaitingForReset,  // "Waiting for reset..."
};

// What the end of a stage tells: everything a front end shows for it, so
// that no front end has to ask the Updater afterwards.
struct Facts {
    Stage stage = Stage::Search;
    int32_t result = 0;
    std::string device;          // the model name; empty unless search found one (0, 10)
    std::string driverVersion;   // the installed driver's version, "Not found" if none
    std::string imageName;       // the image's file name as velk.ini gives it, or the
                                 // path of an image the front end chose
    std::string imagePath;       // the image file the connection opens
    int64_t imageBytes = 0;      // the image's size, once it was opened
    std::string imageSha256;     // its SHA-256 (64 hex digits), once it was read
    std::string productId;       // the four hex digits the bootloader reported
    bool midiStarted = false;    // the device's ports were open
    std::string currentVersion;  // the device's firmware (connect 0)
    std::string offeredVersion;  // the image's version (connect 0); empty when unknown
    std::string message;         // the update's final status text
    std::string problem;         // why the image could not be used (connect 6)
};

// The Updater's delegate. Every callback is made synchronously on the thread
// of the running Updater operation (a worker), and must return at once. A
// text argument is valid only during the call; keep a copy to use it later.
// The defaults do nothing: a receiver overrides the reports it wants.
class iUpdate {
public:
    virtual ~iUpdate() = default;

    // Once per discovery. `device`: the model name for results 0 and 10,
    // nullptr for 1 and 2.
    virtual void searchEnded(const char* /*device*/, int32_t /*result*/) {}
    // Once per connection attempt. Both versions nullptr unless result is 0.
    virtual void connectedVersion(const char* /*currentVersion*/,
                                  const char* /*offeredVersion*/, int32_t /*result*/)
    {
    }
    // Any number of status texts during erase and upload.
    virtual void uploadMessage(const char* /*message*/) {}
    // Progress on the scale 0 to 100.
    virtual void uploadProgress(double /*progress*/) {}
    // Once at the end of an update.
    virtual void uploadFinished(const char* /*message*/, int32_t /*result*/) {}

    // The same reports with their facts and phases; the Updater makes these.
    // By default each passes on to the report above, so a receiver overrides
    // whichever form it wants.
    virtual void searchReported(const Facts& facts)
    {
        searchEnded(facts.device.empty() ? nullptr : facts.device.c_str(), facts.result);
    }
    virtual void connectionReported(const Facts& facts)
    {
        const bool connected = facts.result == 0;
        connectedVersion(connected ? facts.currentVersion.c_str() : nullptr,
                         connected ? facts.offeredVersion.c_str() : nullptr, facts.result);
    }
    // `attempt`: which retry of a block (Retrying), else 0.
    virtual void phaseReported(Phase /*phase*/, int /*attempt*/, const char* message)
    {
        uploadMessage(message);
    }
    virtual void updateReported(const Facts& facts)
    {
        uploadFinished(facts.message.c_str(), facts.result);
    }
};

// The Updater's weak reference to its delegate. Any thread may set or read it.
class DelegateRef {
public:
    void set(std::weak_ptr<iUpdate> receiver)
    {
        std::lock_guard lock(mutex_);
        receiver_ = std::move(receiver);
    }
    std::weak_ptr<iUpdate> get() const
    {
        std::lock_guard lock(mutex_);
        return receiver_;
    }
    // Calls `report` with the receiver when one is set and still alive; a
    // report without a receiver is dropped and changes nothing else.
    template <class Report>
    void notify(Report&& report) const
    {
        if (const std::shared_ptr<iUpdate> receiver = get().lock())
            std::forward<Report>(report)(*receiver);
    }

private:
    mutable std::mutex mutex_;
    std::weak_ptr<iUpdate> receiver_;
};

}  // namespace velk
