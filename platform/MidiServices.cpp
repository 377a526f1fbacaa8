/*
 * Gives every backend the shared parts of MidiServices: a default SysEx send that goes out through
 * the backend's own Send and completes the request at once, and the endpoint observers, kept by id
 * under one recursive mutex that stays held while they run. Backends fire the observers with
 * NotifyEndpointsChanged. NoMidi hands out one process-wide backend whose calls all fail except
 * Endpoints.
 */
#include "platform/MidiServices.h"

#include <vector>

namespace velk {
namespace {

// No MIDI system at all: nothing listed, no client to create.
class NoMidiServices final : public MidiServices {
public:
    // Any non-zero status is a failure; every call but Endpoints returns this one.
    static constexpr MidiStatus kUnavailable = -1;

    std::vector<MidiEndpoint> Endpoints() override { return {}; }
    // Zeroes the out handle, so a caller that ignores the status still holds "none".
    MidiStatus ClientCreate(const std::string&, MidiObject* client) override
    {
        *client = 0;
        return kUnavailable;
    }
    MidiStatus ClientDispose(MidiObject) override { return kUnavailable; }
    MidiStatus Connect(const MidiConnectionSpec&, MidiObject* connection) override
    {
        *connection = 0;
        return kUnavailable;
    }
    MidiStatus Disconnect(MidiObject) override { return kUnavailable; }
    MidiStatus Send(MidiObject, MidiPacketList) override { return kUnavailable; }
};

}  // namespace

// The whole message becomes one packet stamped 0 (now); a null request fails with -1 before
// anything is sent.
MidiStatus MidiServices::SendSysex(MidiObject connection, MidiSysexSendRequest* request)
{
    if (request == nullptr)
        return -1;
    const MidiPacket packet{0, {request->data, request->bytesToSend}};
    if (const MidiStatus status = Send(connection, {&packet, 1}))
        return status;
    // Read before `complete` is set: from then on the caller may free the record.
    const auto completionProc = request->completionProc;
    // Release order lets a thread that loads `complete` with acquire see everything done before
    // it.
    request->complete.store(true, std::memory_order_release);
    if (completionProc != nullptr)
        completionProc(request);
    return 0;
}

uint64_t MidiServices::AddEndpointsObserver(std::function<void()> observer)
{
    std::lock_guard lock(observersMutex_);
    // Ids start at 1 and are never reused, so removing a stale id cannot drop a newer observer.
    observers_.emplace(++lastObserver_, std::move(observer));
    return lastObserver_;
}

void MidiServices::RemoveEndpointsObserver(uint64_t id)
{
    std::lock_guard lock(observersMutex_);
    observers_.erase(id);
}

void MidiServices::NotifyEndpointsChanged()
{
    // The mutex is recursive, so an observer may add or remove observers on this thread without
    // deadlock; holding it also makes RemoveEndpointsObserver wait until a running observer
    // returns.
    std::lock_guard lock(observersMutex_);
    // By id: an observer may add or remove observers (on this thread).
    std::vector<uint64_t> ids;
    // Ids are snapshotted first, because an observer that erases entries would invalidate a loop
    // over the map itself.
    for (const auto& [id, observer] : observers_)
        ids.push_back(id);
    for (const uint64_t id : ids) {
        const auto found = observers_.find(id);
        if (found == observers_.end())
            continue;
        // Copied, so an observer that removes itself is not destroyed while it runs.
        const std::function<void()> observer = found->second;
        observer();
    }
}

bool MidiServices::HasEndpointsObservers()
{
    std::lock_guard lock(observersMutex_);
    return !observers_.empty();
}

MidiServices& NoMidi()
{
    // Made on first use and shared by every caller.
    static NoMidiServices none;
    return none;
}

}  // namespace velk
