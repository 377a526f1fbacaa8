#include "platform/virtual/VirtualMidi.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/System.h"
#include "support/Clock.h"

// Locking:
// - Core::mutex guards all state (clients, connections, endpoints, knobs,
//   counters, the job queue). It is never held while a device, a receiver,
//   a read callback or a completion callback runs.
// - Core::delivery is held while a read callback runs, and taken by
//   Disconnect, ClientDispose and RemoveEndpoint before they change
//   anything; so once they return no callback of the connection is running,
//   and since a delivery re-checks the connection under it, none will start.
//   In Inline mode it is also held while a device runs, which serialises
//   devices exactly as the MIDI thread does in Thread mode. It is recursive
//   so that a device's emission (and a callback that breaks the rules and
//   calls back in) on the same thread cannot deadlock.
// - The MIDI thread steps aside, before taking `delivery`, while a call that
//   cuts a connection off waits for it (Core::cutters), so a steady stream of
//   deliveries cannot starve Disconnect.
// - Order: delivery before mutex, never the other way round. The
//   VirtualClock's own lock may be taken under mutex (it is never held while
//   an action runs).
//
// The link (SetLinkRate): each endpoint has a line, reserved in turn by what
// crosses it; a line is free again once the last byte of the message on it
// has crossed. In Thread mode a job that must cross is queued first at the
// time it is ready; the MIDI thread then reserves the line from that time on
// and queues the job again for the time it arrives. Times are the jobs' due
// times, not the moment the MIDI thread got round to them, so the link's
// timing does not depend on the thread's wake-up latency. In Inline mode the
// line is reserved at once and the arrival is scheduled on the VirtualClock.

namespace velk {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// A packet carries at most this many bytes; longer runs are split.
constexpr size_t kMaxPacketBytes = 65535;
// Returned when an exception stops a call (out of memory, a device that
// throws in Inline mode).
constexpr MidiStatus kInternalError = -52;

// Runs `body`, turning any exception into `fallback`: nothing throws across
// the MidiServices and MidiPublisher interfaces.
template <typename T, typename Body>
T Shielded(T fallback, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

struct Endpoint {
    bool isSource = false;
    std::optional<std::string> model;
    bool nullHandle = false;
    // Destinations only: who gets what is sent there.
    VirtualMidi::Receiver receiver;
    std::shared_ptr<VirtualDevice> device;
    MidiObject deviceSource = 0;
    bool published = false;  // by DevicePublish
};

// A device published through MidiPublisher: hands what arrives to its
// receive callback until it is withdrawn.
class PublishedDevice final : public VirtualDevice {
public:
    PublishedDevice(DeviceReceiveCallback proc, void* context) : proc_(proc), context_(context) {}
    void Receive(std::span<const uint8_t> packet, const DeviceLink&) override
    {
        std::lock_guard lock(mutex_);
        if (active_ && proc_ != nullptr)
            proc_(packet, context_);
    }
    // Returns once no call of the callback is running (recursive: a device
    // may withdraw itself from its own callback).
    void Withdraw()
    {
        std::lock_guard lock(mutex_);
        active_ = false;
    }

private:
    std::recursive_mutex mutex_;
    bool active_ = true;
    const DeviceReceiveCallback proc_;
    void* const context_;
};

// A client's connection to one device.
struct Connection {
    MidiObject client = 0;
    MidiObject destination = 0;  // 0: it sends nowhere
    std::string outputPortName;
    MidiObject source = 0;       // 0: nothing reaches it (none, or removed)
    std::string inputPortName;
    MidiReadCallback readProc = nullptr;
    void* readContext = nullptr;
};

// Whoever receives what is sent to one destination.
struct Target {
    VirtualMidi::Receiver receiver;
    std::shared_ptr<VirtualDevice> device;
    MidiObject source = 0;

    void Deliver(VirtualMidi& midi, std::span<const uint8_t> packet) const
    {
        if (device)
            device->Receive(packet, DeviceLink(midi, source));
        else if (receiver)
            receiver(packet);
    }
};

// Work for the MIDI thread, run in order of due time, then queue order.
struct Job {
    enum class Kind { Packets, Sysex, Emission };
    Kind kind = Kind::Packets;
    MidiObject target = 0;                       // destination, or source for an emission
    std::vector<std::vector<uint8_t>> packets;   // an emission or a SysEx: one
    MidiSysexSendRequest* request = nullptr;
    EmitOptions options;
    TimePoint flushDue;  // the time Flush counts the job as due (see Enqueue)
    bool crossesLink = false;  // still to cross the link of its target

    size_t Bytes() const
    {
        size_t total = 0;
        for (const auto& packet : packets)
            total += packet.size();
        return total;
    }
};

// The state. Shared so that an emission scheduled on a VirtualClock can
// outlive the VirtualMidi harmlessly.
struct Core {
    std::mutex mutex;
    std::recursive_mutex delivery;
    int cutters = 0;  // calls waiting for `delivery` to cut a connection off
    std::condition_variable cuttersGone;
    bool closed = false;  // the VirtualMidi is gone: deliver nothing more

    MidiObject lastHandle = 0;
    std::map<MidiObject, std::string> clients;  // by handle, hence creation order
    std::map<MidiObject, Connection> connections;
    std::map<MidiObject, Endpoint> endpoints;
    std::vector<MidiObject> destinations;
    std::vector<MidiObject> sources;

    bool clientCreateFails = false;
    MidiStatus sendStatus = 0;
    bool sysexCompletes = true;
    VirtualMidi::Counters counters;

    // The link. Times in nanoseconds: of the steady clock in Thread mode, of
    // the VirtualClock in Inline mode.
    VirtualClock* clock = nullptr;  // Inline mode's clock, if any
    double linkRate = 0;            // bytes per second; 0: no link
    std::map<MidiObject, int64_t> lineFreeAt;  // by endpoint: when its line is free
    VirtualMidi::LinkTraffic traffic;
    uint32_t lastTickMs = 0;   // the clock's tick when last read
    int64_t virtualMs = -1;    // the clock's time, unwrapped; -1: not read yet

    // With the mutex held.
    bool LinkActive() const { return linkRate > 0; }
    // Reserves the line of `endpoint` for `bytes`, from `readyNs` or when it
    // is free, whichever is later; returns when the last byte arrives.
    int64_t Reserve(MidiObject endpoint, size_t bytes, int64_t readyNs)
    {
        int64_t& freeAt = lineFreeAt[endpoint];
        const int64_t start = std::max(readyNs, freeAt);
        freeAt = start + std::llround(static_cast<double>(bytes) * 1e9 / linkRate);
        return freeAt;
    }
    // With the mutex held, Inline mode with a clock: its time in ms, which
    // unlike its tick does not wrap.
    int64_t VirtualNowMs()
    {
        const uint32_t tick = clock->NowMs();
        virtualMs = virtualMs < 0 ? tick : virtualMs + static_cast<uint32_t>(tick - lastTickMs);
        lastTickMs = tick;
        return virtualMs;
    }

    // Inline mode with a link and a clock: reserves the line of `endpoint`
    // for `bytes` from now and runs `arrive` on the clock when they have
    // crossed (at once when that is now).
    void CrossInline(MidiObject endpoint, size_t bytes, std::function<void()> arrive)
    {
        uint64_t delayMs = 0;
        {
            std::lock_guard lock(mutex);
            const int64_t nowMs = VirtualNowMs();
            const int64_t arrival = Reserve(endpoint, bytes, nowMs * 1'000'000);
            const int64_t arrivalMs = (arrival + 999'999) / 1'000'000;
            delayMs = static_cast<uint64_t>(std::max<int64_t>(arrivalMs - nowMs, 0));
        }
        clock->After(delayMs, std::move(arrive));
    }

    // With the mutex held.
    bool IsDestination(MidiObject handle) const
    {
        const auto found = endpoints.find(handle);
        return found != endpoints.end() && !found->second.isSource;
    }
    bool IsSource(MidiObject handle) const
    {
        const auto found = endpoints.find(handle);
        return found != endpoints.end() && found->second.isSource;
    }
    // The destination a send on `connection` goes to; 0 when there is none
    // (no such connection, or its destination is gone).
    MidiObject DestinationOf(MidiObject connection) const
    {
        const auto found = connections.find(connection);
        if (found == connections.end() || !IsDestination(found->second.destination))
            return 0;
        return found->second.destination;
    }

    Target TargetOf(MidiObject destination)
    {
        std::lock_guard lock(mutex);
        const auto found = endpoints.find(destination);
        if (found == endpoints.end())
            return {};
        return {found->second.receiver, found->second.device, found->second.deviceSource};
    }

    // Calls the read callbacks of the connections to `source`.
    // `stepAside`: wait for cutters first (the MIDI thread, which never holds
    // `delivery` on entry).
    void DeliverEmission(MidiObject source, std::span<const uint8_t> bytes,
                         const EmitOptions& options, bool stepAside);
};

// Holds `delivery` for a call that cuts connections off.
class CutLock {
public:
    explicit CutLock(Core& core) : core_(core)
    {
        {
            std::lock_guard lock(core_.mutex);
            ++core_.cutters;
        }
        try {
            core_.delivery.lock();
        } catch (...) {
            Leave();
            throw;
        }
        Leave();
    }
    ~CutLock() { core_.delivery.unlock(); }
    CutLock(const CutLock&) = delete;
    CutLock& operator=(const CutLock&) = delete;

private:
    void Leave()
    {
        {
            std::lock_guard lock(core_.mutex);
            --core_.cutters;
        }
        core_.cuttersGone.notify_all();
    }

    Core& core_;
};

void Core::DeliverEmission(MidiObject source, std::span<const uint8_t> bytes,
                           const EmitOptions& options, bool stepAside)
{
    const size_t packetSize = std::min(
        options.packetSize == 0 ? bytes.size() : options.packetSize, kMaxPacketBytes);
    std::vector<MidiPacket> packets;
    for (size_t at = 0; at < bytes.size(); at += packetSize)
        packets.push_back({0, bytes.subspan(at, std::min(packetSize, bytes.size() - at))});
    if (packets.empty())
        return;
    const size_t perList = options.packetsPerList == 0 ? packets.size() : options.packetsPerList;
    const MidiPacketList all(packets);

    std::vector<MidiObject> connected;
    {
        std::lock_guard lock(mutex);
        for (const auto& [handle, connection] : connections)
            if (connection.source == source)
                connected.push_back(handle);
    }
    for (const MidiObject handle : connected) {
        if (stepAside) {
            std::unique_lock lock(mutex);
            cuttersGone.wait(lock, [&] { return cutters == 0; });
        }
        std::lock_guard deliveryLock(delivery);
        MidiReadCallback readProc = nullptr;
        void* readContext = nullptr;
        {
            // Closed or cut off since the list was made: skip it.
            std::lock_guard lock(mutex);
            if (closed)
                return;
            const auto connection = connections.find(handle);
            if (connection == connections.end() || connection->second.source != source)
                continue;
            readProc = connection->second.readProc;
            readContext = connection->second.readContext;
        }
        if (readProc == nullptr)
            continue;
        for (size_t first = 0; first < all.size(); first += perList)
            readProc(all.subspan(first, std::min(perList, all.size() - first)), readContext);
    }
}

// Sets `complete`, then calls the completion callback. The callback is read
// first: once `complete` is set the caller may free the record.
void CompleteSysex(MidiSysexSendRequest* request)
{
    const auto completionProc = request->completionProc;
    request->complete.store(true, std::memory_order_release);
    if (completionProc != nullptr)
        completionProc(request);
}

// Inline mode: delivers packets that have crossed the link to the target of
// `destination`, then completes `request` if there is one. Nothing happens
// once the backend is gone.
void DeliverCrossed(const std::weak_ptr<Core>& weak, VirtualMidi* owner, MidiObject destination,
                    const std::vector<std::vector<uint8_t>>& packets,
                    MidiSysexSendRequest* request)
{
    const std::shared_ptr<Core> core = weak.lock();
    if (!core)
        return;
    {
        std::lock_guard deliveryLock(core->delivery);
        {
            std::lock_guard lock(core->mutex);
            if (core->closed)
                return;
        }
        const Target target = core->TargetOf(destination);
        for (const auto& packet : packets)
            target.Deliver(*owner, packet);
    }
    if (request != nullptr)
        CompleteSysex(request);
}

}  // namespace

struct VirtualMidi::Impl {
    Impl(VirtualMidi& owner_, Delivery mode_, VirtualClock* clock_)
        : owner(owner_), mode(mode_), clock(clock_), core(std::make_shared<Core>())
    {
        core->clock = clock;
    }

    VirtualMidi& owner;
    const Delivery mode;
    VirtualClock* const clock;
    const std::shared_ptr<Core> core;

    // Thread mode; guarded by core->mutex.
    std::map<std::pair<TimePoint, uint64_t>, Job> queue;
    uint64_t sequence = 0;
    bool stopping = false;
    std::optional<TimePoint> runningFlushDue;  // of the job the MIDI thread is running
    std::optional<TimePoint> runningDue;       // the due time of that job
    std::thread::id workerId;
    std::condition_variable queueChanged;  // to the MIDI thread
    std::condition_variable jobDone;       // to Flush
    std::thread worker;

    bool OnWorker() const { return std::this_thread::get_id() == workerId; }

    // Queues `job` to run `delayMs` from now. With a link it is queued to
    // start crossing then; what the MIDI thread queues counts from the due
    // time of its job rather than from the moment it runs.
    void Enqueue(Job job, uint32_t delayMs)
    {
        TimePoint now = SteadyClock::now();
        {
            std::lock_guard lock(core->mutex);
            job.crossesLink = core->LinkActive();
            if (job.crossesLink && runningDue && OnWorker())
                now = std::min(now, *runningDue);
            const TimePoint due = now + std::chrono::milliseconds(delayMs);
            // What a job emits without delay belongs, for Flush, to that job.
            job.flushDue = delayMs == 0 && runningFlushDue && OnWorker() ? *runningFlushDue : due;
            queue.emplace(std::pair(due, sequence++), std::move(job));
        }
        queueChanged.notify_one();
    }

    // With core->mutex held.
    bool HasWorkDueBy(TimePoint horizon) const
    {
        if (runningFlushDue && *runningFlushDue <= horizon)
            return true;
        return std::any_of(queue.begin(), queue.end(),
                           [&](const auto& entry) { return entry.second.flushDue <= horizon; });
    }

    // The MIDI thread. Jobs still queued when it stops are dropped.
    void RunWorker()
    {
        // Due times are kept to the microsecond, as a platform's MIDI thread
        // (real-time, hence without timer slack) keeps them; a slack would
        // be added to every delivery a link delays.
        KeepTimersExact();
        std::unique_lock lock(core->mutex);
        while (!stopping) {
            if (queue.empty()) {
                queueChanged.wait(lock);
                continue;
            }
            const auto first = queue.begin();
            const TimePoint due = first->first.first;
            if (due > SteadyClock::now()) {
                queueChanged.wait_until(lock, due);
                continue;
            }
            Job job = std::move(first->second);
            queue.erase(first);
            if (job.crossesLink && core->LinkActive()) {
                // Ready to cross: queued again for when it has crossed.
                job.crossesLink = false;
                const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    due.time_since_epoch());
                const TimePoint arrival(std::chrono::duration_cast<SteadyClock::duration>(
                    std::chrono::nanoseconds(core->Reserve(job.target, job.Bytes(), since.count()))));
                job.flushDue = arrival;
                queue.emplace(std::pair(arrival, sequence++), std::move(job));
                jobDone.notify_all();
                continue;
            }
            runningFlushDue = job.flushDue;
            runningDue = due;
            lock.unlock();
            // A device or callback that throws loses the rest of its job,
            // not the thread.
            try {
                RunJob(job);
            } catch (...) {
            }
            lock.lock();
            runningFlushDue.reset();
            runningDue.reset();
            jobDone.notify_all();
        }
    }

    void RunJob(Job& job)
    {
        switch (job.kind) {
        case Job::Kind::Packets: {
            const Target target = core->TargetOf(job.target);
            for (const auto& packet : job.packets)
                target.Deliver(owner, packet);
            break;
        }
        case Job::Kind::Sysex:
            core->TargetOf(job.target).Deliver(owner, job.packets.front());
            CompleteSysex(job.request);
            break;
        case Job::Kind::Emission:
            core->DeliverEmission(job.target, job.packets.front(), job.options, true);
            break;
        }
    }

    MidiObject AddEndpoint(Endpoint endpoint)
    {
        const MidiObject handle = ++core->lastHandle;
        (endpoint.isSource ? core->sources : core->destinations).push_back(handle);
        core->endpoints.emplace(handle, std::move(endpoint));
        return handle;
    }
};

void DeviceLink::Emit(std::span<const uint8_t> bytes, const EmitOptions& options) const
{
    midi_->Emit(source_, bytes, options);
}

VirtualMidi::VirtualMidi(Delivery delivery, VirtualClock* clock)
    : impl_(std::make_unique<Impl>(*this, delivery, clock))
{
    if (delivery == Delivery::Thread) {
        Impl* impl = impl_.get();
        impl->worker = std::thread([impl] { impl->RunWorker(); });
        std::lock_guard lock(impl->core->mutex);
        impl->workerId = impl->worker.get_id();
    }
}

VirtualMidi::~VirtualMidi()
{
    Impl& impl = *impl_;
    if (impl.worker.joinable()) {
        {
            std::lock_guard lock(impl.core->mutex);
            impl.stopping = true;
        }
        impl.queueChanged.notify_all();
        impl.jobDone.notify_all();
        impl.worker.join();
    }
    // Emissions still scheduled on the clock find the core closed.
    std::lock_guard deliveryLock(impl.core->delivery);
    std::lock_guard lock(impl.core->mutex);
    impl.core->closed = true;
}

// --- endpoints and devices ---

MidiObject VirtualMidi::AddDestination(std::optional<std::string> model, Receiver receiver)
{
    MidiObject handle = 0;
    {
        std::lock_guard lock(impl_->core->mutex);
        Endpoint endpoint;
        endpoint.model = std::move(model);
        endpoint.receiver = std::move(receiver);
        handle = impl_->AddEndpoint(std::move(endpoint));
    }
    NotifyEndpointsChanged();
    return handle;
}

MidiObject VirtualMidi::AddSource(std::optional<std::string> model)
{
    MidiObject handle = 0;
    {
        std::lock_guard lock(impl_->core->mutex);
        Endpoint endpoint;
        endpoint.isSource = true;
        endpoint.model = std::move(model);
        handle = impl_->AddEndpoint(std::move(endpoint));
    }
    NotifyEndpointsChanged();
    return handle;
}

VirtualMidi::DeviceEndpoints VirtualMidi::AttachDevice(const std::string& model,
                                                       std::shared_ptr<VirtualDevice> device)
{
    DeviceEndpoints endpoints;
    {
        std::lock_guard lock(impl_->core->mutex);
        Endpoint destination;
        destination.model = model;
        destination.device = std::move(device);
        endpoints.destination = impl_->AddEndpoint(std::move(destination));
        Endpoint source;
        source.isSource = true;
        source.model = model;
        endpoints.source = impl_->AddEndpoint(std::move(source));
        impl_->core->endpoints.at(endpoints.destination).deviceSource = endpoints.source;
    }
    NotifyEndpointsChanged();
    return endpoints;
}

void VirtualMidi::RemoveEndpoint(MidiObject endpoint)
{
    {
        Core& core = *impl_->core;
        const CutLock cut(core);
        std::lock_guard lock(core.mutex);
        const auto found = core.endpoints.find(endpoint);
        if (found == core.endpoints.end())
            return;
        std::erase(found->second.isSource ? core.sources : core.destinations, endpoint);
        core.endpoints.erase(found);
        for (auto& [handle, connection] : core.connections)
            if (connection.source == endpoint)
                connection.source = 0;
    }
    NotifyEndpointsChanged();
}

void VirtualMidi::Emit(MidiObject source, std::span<const uint8_t> bytes,
                       const EmitOptions& options)
{
    Impl& impl = *impl_;
    bool link = false;
    {
        std::lock_guard lock(impl.core->mutex);
        impl.core->traffic.bytesFromDevices += bytes.size();
        ++impl.core->traffic.messagesFromDevices;
        link = impl.core->LinkActive();
    }
    if (impl.mode == Delivery::Thread) {
        Job job;
        job.kind = Job::Kind::Emission;
        job.target = source;
        job.packets.emplace_back(bytes.begin(), bytes.end());
        job.options = options;
        impl.Enqueue(std::move(job), options.delayMs);
    } else if (link && impl.clock != nullptr) {
        // The delay passes, then the bytes cross.
        auto copy = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
        auto cross = [core = std::weak_ptr<Core>(impl.core), source, copy, options] {
            const auto live = core.lock();
            if (!live)
                return;
            live->CrossInline(source, copy->size(), [core, source, copy, options] {
                if (const auto arrived = core.lock())
                    arrived->DeliverEmission(source, *copy, options, false);
            });
        };
        if (options.delayMs > 0)
            impl.clock->After(options.delayMs, std::move(cross));
        else
            cross();
    } else if (options.delayMs > 0 && impl.clock != nullptr) {
        impl.clock->After(options.delayMs,
                          [core = std::weak_ptr<Core>(impl.core), source,
                           copy = std::vector<uint8_t>(bytes.begin(), bytes.end()), options] {
                              if (const auto live = core.lock())
                                  live->DeliverEmission(source, copy, options, false);
                          });
    } else {
        impl.core->DeliverEmission(source, bytes, options, false);
    }
}

void VirtualMidi::Flush()
{
    Impl& impl = *impl_;
    if (impl.mode == Delivery::Inline)
        return;
    std::unique_lock lock(impl.core->mutex);
    // From a device or a callback on the MIDI thread, waiting would never end.
    if (impl.OnWorker())
        return;
    const TimePoint horizon = SteadyClock::now();
    impl.jobDone.wait(lock, [&] { return impl.stopping || !impl.HasWorkDueBy(horizon); });
}

// --- knobs ---

void VirtualMidi::SetNullHandle(MidiObject endpoint, bool null)
{
    std::lock_guard lock(impl_->core->mutex);
    const auto found = impl_->core->endpoints.find(endpoint);
    if (found != impl_->core->endpoints.end())
        found->second.nullHandle = null;
}

void VirtualMidi::SetModelName(MidiObject endpoint, std::optional<std::string> model)
{
    {
        std::lock_guard lock(impl_->core->mutex);
        const auto found = impl_->core->endpoints.find(endpoint);
        if (found == impl_->core->endpoints.end())
            return;
        found->second.model = std::move(model);
    }
    NotifyEndpointsChanged();
}

void VirtualMidi::SetClientCreateFails(bool fails)
{
    std::lock_guard lock(impl_->core->mutex);
    impl_->core->clientCreateFails = fails;
}

void VirtualMidi::SetSendStatus(MidiStatus status)
{
    std::lock_guard lock(impl_->core->mutex);
    impl_->core->sendStatus = status;
}

void VirtualMidi::SetSysexCompletes(bool completes)
{
    std::lock_guard lock(impl_->core->mutex);
    impl_->core->sysexCompletes = completes;
}

// --- the link ---

void VirtualMidi::SetLinkRate(double bytesPerSecond)
{
    std::lock_guard lock(impl_->core->mutex);
    impl_->core->linkRate = std::isfinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
}

VirtualMidi::LinkTraffic VirtualMidi::linkTraffic() const
{
    std::lock_guard lock(impl_->core->mutex);
    return impl_->core->traffic;
}

// --- inspection ---

VirtualMidi::Counters VirtualMidi::counters() const
{
    std::lock_guard lock(impl_->core->mutex);
    return impl_->core->counters;
}

std::vector<std::string> VirtualMidi::ClientNames() const
{
    std::lock_guard lock(impl_->core->mutex);
    std::vector<std::string> names;
    for (const auto& [handle, name] : impl_->core->clients)
        names.push_back(name);
    return names;
}

std::vector<std::string> VirtualMidi::PortNames() const
{
    std::lock_guard lock(impl_->core->mutex);
    std::vector<std::string> names;
    for (const auto& [handle, connection] : impl_->core->connections) {
        names.push_back(connection.outputPortName);
        names.push_back(connection.inputPortName);
    }
    return names;
}

bool VirtualMidi::IsConnected(MidiObject connection, MidiObject source) const
{
    std::lock_guard lock(impl_->core->mutex);
    const auto found = impl_->core->connections.find(connection);
    return found != impl_->core->connections.end() && source != 0 &&
           found->second.source == source;
}

// --- MidiServices ---
// Counters count calls, whether or not they succeed.

MidiStatus VirtualMidi::ClientCreate(const std::string& name, MidiObject* client)
{
    if (client != nullptr)
        *client = 0;
    return Shielded(kInternalError, [&]() -> MidiStatus {
        Core& core = *impl_->core;
        std::lock_guard lock(core.mutex);
        ++core.counters.clientsCreated;
        if (client == nullptr)
            return kInvalidObject;
        if (core.clientCreateFails)
            return kClientCreateFailed;
        const MidiObject handle = ++core.lastHandle;
        core.clients.emplace(handle, name);
        *client = handle;
        return 0;
    });
}

MidiStatus VirtualMidi::ClientDispose(MidiObject client)
{
    return Shielded(kInternalError, [&]() -> MidiStatus {
        Core& core = *impl_->core;
        const CutLock cut(core);
        std::lock_guard lock(core.mutex);
        ++core.counters.clientsDisposed;
        if (core.clients.erase(client) == 0)
            return kInvalidObject;
        std::erase_if(core.connections,
                      [&](const auto& entry) { return entry.second.client == client; });
        return 0;
    });
}

std::vector<MidiEndpoint> VirtualMidi::Endpoints()
{
    return Shielded(std::vector<MidiEndpoint>(), [&] {
        Core& core = *impl_->core;
        std::lock_guard lock(core.mutex);
        ++core.counters.listings;
        std::vector<MidiEndpoint> listed;
        for (const auto* list : {&core.destinations, &core.sources}) {
            for (const MidiObject handle : *list) {
                const Endpoint& endpoint = core.endpoints.at(handle);
                // It has no port name of its own: users see its model's.
                listed.push_back({endpoint.nullHandle ? 0 : handle,
                                  endpoint.isSource ? MidiEndpoint::Kind::Source
                                                    : MidiEndpoint::Kind::Destination,
                                  endpoint.model, endpoint.model});
            }
        }
        return listed;
    });
}

MidiStatus VirtualMidi::Connect(const MidiConnectionSpec& spec, MidiObject* connection)
{
    if (connection != nullptr)
        *connection = 0;
    return Shielded(kInternalError, [&]() -> MidiStatus {
        Core& core = *impl_->core;
        std::lock_guard lock(core.mutex);
        ++core.counters.connects;
        if (connection == nullptr || !core.clients.contains(spec.client) ||
            (spec.destination != 0 && !core.IsDestination(spec.destination)) ||
            (spec.source != 0 && !core.IsSource(spec.source)))
            return kInvalidObject;
        const MidiObject handle = ++core.lastHandle;
        core.connections.emplace(handle, Connection{spec.client, spec.destination,
                                                    spec.outputPortName, spec.source,
                                                    spec.inputPortName, spec.readProc,
                                                    spec.readContext});
        *connection = handle;
        return 0;
    });
}

MidiStatus VirtualMidi::Disconnect(MidiObject connection)
{
    return Shielded(kInternalError, [&]() -> MidiStatus {
        Core& core = *impl_->core;
        const CutLock cut(core);
        std::lock_guard lock(core.mutex);
        ++core.counters.disconnects;
        return core.connections.erase(connection) == 0 ? kInvalidObject : 0;
    });
}

MidiStatus VirtualMidi::Send(MidiObject connection, MidiPacketList packets)
{
    return Shielded(kInternalError, [&]() -> MidiStatus {
        Impl& impl = *impl_;
        Core& core = *impl.core;
        bool link = false;
        MidiObject destination = 0;
        {
            std::lock_guard lock(core.mutex);
            ++core.counters.sends;
            if (core.sendStatus != 0)
                return core.sendStatus;
            destination = core.DestinationOf(connection);
            if (destination == 0)
                return kInvalidObject;
            for (const MidiPacket& packet : packets)
                core.traffic.bytesToDevices += packet.bytes.size();
            ++core.traffic.messagesToDevices;
            link = core.LinkActive();
        }
        if (impl.mode == Delivery::Inline && link && impl.clock != nullptr) {
            std::vector<std::vector<uint8_t>> copies;
            size_t bytes = 0;
            for (const MidiPacket& packet : packets) {
                copies.emplace_back(packet.bytes.begin(), packet.bytes.end());
                bytes += packet.bytes.size();
            }
            core.CrossInline(destination, bytes,
                             [core = std::weak_ptr<Core>(impl.core), owner = this, destination,
                              copies = std::move(copies)] {
                                 DeliverCrossed(core, owner, destination, copies, nullptr);
                             });
            return 0;
        }
        if (impl.mode == Delivery::Inline) {
            std::lock_guard deliveryLock(core.delivery);
            const Target target = core.TargetOf(destination);
            for (const MidiPacket& packet : packets)
                target.Deliver(*this, packet.bytes);
            return 0;
        }
        Job job;
        job.kind = Job::Kind::Packets;
        job.target = destination;
        for (const MidiPacket& packet : packets)
            job.packets.emplace_back(packet.bytes.begin(), packet.bytes.end());
        impl.Enqueue(std::move(job), 0);
        return 0;
    });
}

MidiStatus VirtualMidi::SendSysex(MidiObject connection, MidiSysexSendRequest* request)
{
    return Shielded(kInternalError, [&]() -> MidiStatus {
        Impl& impl = *impl_;
        Core& core = *impl.core;
        bool link = false;
        MidiObject destination = 0;
        {
            std::lock_guard lock(core.mutex);
            ++core.counters.sysexSends;
            destination = core.DestinationOf(connection);
            if (request == nullptr || destination == 0 ||
                (request->data == nullptr && request->bytesToSend > 0))
                return kInvalidObject;
            // Accepted, then forgotten: the caller may give up on the record.
            if (!core.sysexCompletes)
                return 0;
            core.traffic.bytesToDevices += request->bytesToSend;
            ++core.traffic.messagesToDevices;
            link = core.LinkActive();
        }
        const std::span<const uint8_t> data(request->data, request->bytesToSend);
        if (impl.mode == Delivery::Inline && link && impl.clock != nullptr) {
            std::vector<std::vector<uint8_t>> copies{{data.begin(), data.end()}};
            core.CrossInline(destination, data.size(),
                             [core = std::weak_ptr<Core>(impl.core), owner = this, destination,
                              copies = std::move(copies),
                              request] { DeliverCrossed(core, owner, destination, copies, request); });
            return 0;
        }
        if (impl.mode == Delivery::Inline) {
            {
                std::lock_guard deliveryLock(core.delivery);
                core.TargetOf(destination).Deliver(*this, data);
            }
            CompleteSysex(request);
            return 0;
        }
        Job job;
        job.kind = Job::Kind::Sysex;
        job.target = destination;
        job.packets.emplace_back(data.begin(), data.end());
        job.request = request;
        impl.Enqueue(std::move(job), 0);
        return 0;
    });
}

MidiStatus VirtualMidi::DevicePublish(const std::string& name, DeviceReceiveCallback receiveProc,
                                      void* context, MidiObject* device)
{
    if (device != nullptr)
        *device = 0;
    return Shielded(kInternalError, [&]() -> MidiStatus {
        if (device == nullptr || receiveProc == nullptr)
            return kInvalidObject;
        const DeviceEndpoints endpoints =
            AttachDevice(name, std::make_shared<PublishedDevice>(receiveProc, context));
        std::lock_guard lock(impl_->core->mutex);
        impl_->core->endpoints.at(endpoints.destination).published = true;
        *device = endpoints.destination;
        return 0;
    });
}

MidiStatus VirtualMidi::DeviceEmit(MidiObject device, std::span<const uint8_t> bytes,
                                   uint32_t delayMs)
{
    return Shielded(kInternalError, [&]() -> MidiStatus {
        MidiObject source = 0;
        {
            std::lock_guard lock(impl_->core->mutex);
            const auto found = impl_->core->endpoints.find(device);
            if (found == impl_->core->endpoints.end() || !found->second.published)
                return kInvalidObject;
            source = found->second.deviceSource;
        }
        Emit(source, bytes, EmitOptions{.delayMs = delayMs});
        return 0;
    });
}

MidiStatus VirtualMidi::DeviceWithdraw(MidiObject device)
{
    return Shielded(kInternalError, [&]() -> MidiStatus {
        std::shared_ptr<VirtualDevice> published;
        MidiObject source = 0;
        {
            std::lock_guard lock(impl_->core->mutex);
            const auto found = impl_->core->endpoints.find(device);
            if (found == impl_->core->endpoints.end() || !found->second.published)
                return kInvalidObject;
            published = found->second.device;
            source = found->second.deviceSource;
        }
        static_cast<PublishedDevice&>(*published).Withdraw();
        RemoveEndpoint(device);
        RemoveEndpoint(source);
        return 0;
    });
}

}  // namespace velk
