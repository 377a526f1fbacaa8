// What the Updater reports to its delegate, and the result codes it reports.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
}  // namespace UpdateResult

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
