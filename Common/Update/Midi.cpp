#include "Common/Update/Midi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "support/Clock.h"
#include "support/Ini.h"
#include "support/Log.h"

namespace velk {
namespace {

constexpr char kSource[] = "Common/Update/Midi";
// The transport's error lines carry these fixed line numbers.
constexpr int32_t kLineOpenInput = 217;
constexpr int32_t kLineOpenOutput = 297;
constexpr int32_t kLineSendPacket = 362;
constexpr int32_t kLineSendPacketWithTimeStamp = 381;

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;
constexpr uint8_t kFirstRealTime = 0xF8;

// The endpoint of `kind` listed under `handle` in `endpoints`; nullptr when
// there is none.
const MidiEndpoint* Listed(const std::vector<MidiEndpoint>& endpoints, MidiEndpoint::Kind kind,
                           MidiObject handle)
{
    for (const MidiEndpoint& endpoint : endpoints)
        if (endpoint.kind == kind && endpoint.handle == handle)
            return &endpoint;
    return nullptr;
}

// Whether `handle` is listed as an endpoint of `kind` with the model name `model`.
bool StillThere(const std::vector<MidiEndpoint>& endpoints, MidiEndpoint::Kind kind,
                MidiObject handle, const std::string& model)
{
    const MidiEndpoint* endpoint = handle == 0 ? nullptr : Listed(endpoints, kind, handle);
    return endpoint != nullptr && endpoint->model == model;
}

// SysEx requests a connection gave up on while the platform still held
// them: kept here, whole, for the platform to complete (or not) whenever it
// will. Only a platform that fails to report a send leaves any.
std::mutex gAbandonedMutex;
std::vector<std::shared_ptr<void>> gAbandoned;

bool SameHeader(const ReplyHeader& a, const ReplyHeader& b)
{
    return a.length == b.length && a.bytes == b.bytes && a.mask == b.mask;
}

void Abandon(std::shared_ptr<void> slot)
{
    std::lock_guard lock(gAbandonedMutex);
    gAbandoned.push_back(std::move(slot));
}


}  // namespace

std::vector<MidiEndpoint> ReadEndpoints(MidiServices& services)
{
    std::vector<MidiEndpoint> endpoints = services.Endpoints();
    for (MidiEndpoint& endpoint : endpoints) {
        const std::optional<std::string>& model = endpoint.model;
        if (model && (model->size() >= kModelNameSize || model->find('\0') != std::string::npos))
            endpoint.model.reset();
    }
    return endpoints;
}

std::vector<FoundDevice> FindDevices(MidiServices& services, const Settings& settings)
{
    // The usable endpoints with a readable model name, in the system's order.
    std::vector<const MidiEndpoint*> destinations;
    std::vector<const MidiEndpoint*> sources;
    const std::vector<MidiEndpoint> endpoints = ReadEndpoints(services);
    for (const MidiEndpoint& endpoint : endpoints)
        if (endpoint.handle != 0 && endpoint.model)
            (endpoint.kind == MidiEndpoint::Kind::Destination ? destinations : sources)
                .push_back(&endpoint);
    std::vector<FoundDevice> found;
    for (const MidiEndpoint* destination : destinations) {
        const ModelSettings* listed = settings.Find(*destination->model);
        if (!listed)
            continue;
        FoundDevice device;
        device.model = *destination->model;
        device.destination = destination->handle;
        device.settings = *listed;
        const std::optional<std::string>& port = destination->port;
        device.port = port && !port->empty() ? *port : device.model;
        found.push_back(std::move(device));
    }

    // The k-th destination of a model goes with the k-th source of that model.
    std::map<std::string, size_t> taken;
    for (FoundDevice& device : found) {
        size_t& skip = taken[device.model];
        size_t seen = 0;
        for (const MidiEndpoint* source : sources) {
            if (*source->model != device.model)
                continue;
            if (seen++ == skip) {
                device.source = source->handle;
                break;
            }
        }
        ++skip;
    }

    // Handles: the port name, numbered where several are alike.
    std::map<std::string, int> alike;
    for (const FoundDevice& device : found)
        ++alike[device.port];
    std::map<std::string, int> numbered;
    for (FoundDevice& device : found) {
        device.handle = device.port;
        if (alike[device.port] > 1)
            device.handle += " #" + std::to_string(++numbered[device.port]);
    }
    return found;
}

std::vector<FoundDevice> ChooseDevices(const std::vector<FoundDevice>& devices,
                                       std::string_view choice)
{
    if (choice.empty())
        return devices;
    for (const FoundDevice& device : devices)
        if (device.handle == choice)
            return {device};
    std::vector<FoundDevice> chosen;
    for (const FoundDevice& device : devices)
        if (SameIniName(device.model, choice))
            chosen.push_back(device);
    return chosen;
}

DeviceProfile ProfileOf(const FoundDevice& device)
{
    DeviceProfile profile = device.settings.profile;
    // The device's model name stays as the endpoint spells it.
    const size_t length = std::min(device.model.size(), sizeof profile.deviceName - 1);
    std::memcpy(profile.deviceName, device.model.data(), length);
    profile.deviceName[length] = '\0';
    return profile;
}

// --- MidiClient ---

std::unique_ptr<MidiClient> MidiClient::Open(MidiServices& services)
{
    MidiObject handle = 0;
    services.ClientCreate(kMidiClientName, &handle);
    if (handle == 0)
        return nullptr;
    return std::unique_ptr<MidiClient>(new MidiClient(services, handle));
}

MidiClient::~MidiClient()
{
    services_.ClientDispose(handle_);
}

// --- MidiConnection ---

MidiConnection::MidiConnection(MidiServices& services, MidiObject client, Clock& clock,
                               FoundDevice device)
    : services_(services), clock_(clock), device_(std::move(device)), client_(client), sysex_(std::make_unique<SysexSlot>())
{
    sysex_->signal = signal_;
    request_.reserve(kMaxSysexBytes);
    lastReply_.reserve(kRxBufferSize);
}

bool ReplyHeader::Matches(std::span<const uint8_t> message) const
{
    if (message.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if ((message[i] & mask[i]) != (bytes[i] & mask[i]))
            return false;
    return true;
}

std::unique_ptr<MidiConnection> MidiConnection::Open(MidiServices& services, MidiObject client,
                                                     Clock& clock, const FoundDevice& device)
{
    std::unique_ptr<MidiConnection> connection(
        new MidiConnection(services, client, clock, device));
    MidiConnection& c = *connection;

    // Changes are watched from before the endpoints are looked at, so that
    // none falls between the look and the watch.
    c.endpointsObserver_ = services.AddEndpointsObserver([&c] {
        {
            std::lock_guard lock(c.rxMutex_);
            c.endpointsChanged_ = true;
        }
        c.rxEvent_.notify_all();
    });

    // One listing for both looks: the destination first, then the source.
    const std::vector<MidiEndpoint> endpoints = ReadEndpoints(services);
    if (!StillThere(endpoints, MidiEndpoint::Kind::Destination, device.destination,
                    device.model)) {
        LogError(kSource, kLineOpenOutput, "Error initialising midi output device.");
        return nullptr;
    }
    if (!StillThere(endpoints, MidiEndpoint::Kind::Source, device.source, device.model)) {
        LogError(kSource, kLineOpenInput, "Error opening midi input device.");
        return nullptr;
    }
    c.destination_ = device.destination;
    c.source_ = device.source;

    MidiConnectionSpec spec;
    spec.client = c.client_;
    spec.destination = c.destination_;
    spec.outputPortName = kMidiOutputPortName;
    spec.source = c.source_;
    spec.inputPortName = kMidiInputPortName;
    spec.readProc = MidiReadProc;
    spec.readContext = &c;
    const MidiStatus status = services.Connect(spec, &c.connection_);
    if (status != 0 || c.connection_ == 0) {
        // Its sends fail and are logged, as those of a refused port always were.
        c.connection_ = 0;
        LogError(kSource, __LINE__, "Connect status:0x%X", static_cast<unsigned>(status));
    }
    return connection;
}

std::unique_ptr<MidiConnection> MidiConnection::Unbound(Clock& clock)
{
    return std::unique_ptr<MidiConnection>(new MidiConnection(NoMidi(), 0, clock, {}));
}

MidiConnection::~MidiConnection()
{
    if (connection_ != 0)
        services_.Disconnect(connection_);
    if (endpointsObserver_ != 0)
        services_.RemoveEndpointsObserver(endpointsObserver_);
    // A request the platform has not completed stays with the platform.
    if (sysex_->started && !sysex_->request.complete.load(std::memory_order_acquire))
        Abandon(std::shared_ptr<SysexSlot>(std::move(sysex_)));
}

bool MidiConnection::LookForDevice()
{
    const std::vector<MidiEndpoint> endpoints = services_.Endpoints();
    const bool destination =
        destination_ == 0 || Listed(endpoints, MidiEndpoint::Kind::Destination, destination_);
    const bool source = source_ == 0 || Listed(endpoints, MidiEndpoint::Kind::Source, source_);
    if (destination && source)
        return true;
    deviceGone_ = true;
    LogError(kSource, __LINE__, "The device %s was disconnected: its MIDI %s gone",
             device_.model.c_str(),
             destination ? "source is" : source ? "destination is" : "ports are");
    return false;
}

bool MidiConnection::DeviceGone()
{
    if (deviceGone_)
        return true;
    {
        std::lock_guard lock(rxMutex_);
        if (!endpointsChanged_)
            return false;
        endpointsChanged_ = false;
    }
    return !LookForDevice();
}

template <class Done>
bool MidiConnection::WaitFor(uint32_t startMs, uint32_t timeoutMs, Done done)
{
    for (;;) {
        {
            std::unique_lock lock(rxMutex_);
            for (;;) {
                if (done())
                    return true;
                if (endpointsChanged_)
                    break;
                const auto elapsed = static_cast<uint32_t>(clock_.NowMs() - startMs);
                if (elapsed > timeoutMs)
                    return false;
                clock_.Wait(rxEvent_, lock, timeoutMs - elapsed + 1);
                if (TimedOut(startMs, clock_.NowMs(), timeoutMs))
                    return false;
            }
        }
        if (DeviceGone())
            return false;
    }
}

void MidiConnection::SendOnePacket(const uint8_t* data, int32_t length, uint64_t timeStamp,
                                   const char* name, int32_t logLine)
{
    if (length < 0 || length > 0xFFFF) {
        LogError(kSource, logLine, "%s length:%d", name, length);
        return;
    }
    const MidiPacket packet{timeStamp, {data, static_cast<size_t>(length)}};
    const MidiStatus status = services_.Send(connection_, {&packet, 1});
    if (status != 0)
        LogError(kSource, logLine, "%s status:0x%X", name, static_cast<unsigned>(status));
}

void MidiConnection::send_packet(const uint8_t* data, int32_t length)
{
    SendOnePacket(data, length, 0, "send_packet", kLineSendPacket);
}

void MidiConnection::SendPacketWithTimeStamp(const uint8_t* data, int32_t length,
                                             uint64_t timeStamp)
{
    SendOnePacket(data, length, timeStamp, "SendPacketWithTimeStamp",
                  kLineSendPacketWithTimeStamp);
}

void MidiConnection::ExpectReply(const ReplyHeader& header)
{
    std::lock_guard lock(rxMutex_);
    expected_ = header;
}

uint64_t MidiConnection::DroppedMessages()
{
    std::lock_guard lock(rxMutex_);
    return dropped_;
}

void MidiConnection::BeginRequest(const uint8_t* request, size_t length)
{
    // A reply that missed its deadline may still be on its way: it is given
    // the settle time to arrive (and be dropped) before anything is asked.
    // Only another request with a reply of the same header could take it
    // for its own: a retry may take its first attempt's late answer.
    const bool differs = !std::equal(request_.begin(), request_.end(), request,
                                     request + (request != nullptr ? length : 0));
    if (settleFromMs_) {
        bool sameHeader = false;
        {
            std::lock_guard lock(rxMutex_);
            sameHeader = expected_ && timedOutHeader_ && SameHeader(*expected_, *timedOutHeader_);
        }
        if (differs && sameHeader)
            clock_.SleepUntil(*settleFromMs_, kReplySettleMs);
        settleFromMs_.reset();
    }
    LogDropped();
    std::lock_guard lock(rxMutex_);
    // A copy of the answer the last request just got cannot answer another
    // one. After a request that went unanswered nothing is known: acks carry
    // no more than their command, and the next one looks like the last.
    copyGuard_ = replyHeld_ && differs;
    rxLength_ = 0;
    rxComplete_ = false;
    replyHeld_ = false;
    settling_ = false;
    staging_ = false;
    stageLength_ = 0;
    if (request != nullptr && length > 0)
        request_.assign(request, request + length);
    else
        request_.clear();
}

void MidiConnection::LogDropped()
{
    DropNote notes[kDropNotes];
    size_t count = 0;
    uint64_t dropped = 0;
    {
        std::lock_guard lock(rxMutex_);
        count = dropNoteCount_;
        std::copy_n(dropNotes_, count, notes);
        dropped = droppedUnlogged_;
        dropNoteCount_ = 0;
        droppedUnlogged_ = 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const DropNote& note = notes[i];
        char head[3 * sizeof note.head + 4] = "";
        size_t at = 0;
        const auto shown = std::min<size_t>(static_cast<size_t>(note.length), sizeof note.head);
        for (size_t b = 0; b < shown; ++b)
            at += static_cast<size_t>(std::snprintf(head + at, sizeof head - at, "%s%02X",
                                                    b == 0 ? "" : " ", note.head[b]));
        if (static_cast<size_t>(note.length) > shown)
            std::snprintf(head + at, sizeof head - at, " ...");
        LogMessage(kSource, __LINE__, "Dropped a SysEx message of %d bytes (%s): %s",
                   note.length, note.why, head);
    }
    if (dropped > count)
        LogMessage(kSource, __LINE__, "Dropped %llu more SysEx messages",
                   static_cast<unsigned long long>(dropped - count));
}

void MidiConnection::SendSysexPackets(const uint8_t* data, int32_t length)
{
    BeginRequest(data, static_cast<size_t>(std::max(length, 0)));
    for (int32_t offset = 0; offset < length; offset += kMaxPacketBytes)
        send_packet(data + offset, std::min(kMaxPacketBytes, length - offset));
}

void MidiConnection::SendSysex(const uint8_t* data, uint32_t length)
{
    if (sysex_->started && !sysex_->request.complete.load(std::memory_order_acquire)) {
        // The platform still holds the last request: the next one gets a
        // slot of its own.
        Abandon(std::shared_ptr<SysexSlot>(std::move(sysex_)));
        sysex_ = std::make_unique<SysexSlot>();
        sysex_->signal = signal_;
    }
    MidiSysexSendRequest& request = sysex_->request;
    if (length > kMaxSysexBytes) {
        LogError(kSource, __LINE__, "SendSysex: %u bytes do not fit in %zu", length,
                 kMaxSysexBytes);
        return;
    }
    // The platform reads the data after this call may have given up on it,
    // so it is sent from the connection's own buffer, not the caller's.
    if (length > 0)
        std::memcpy(sysex_->data, data, length);
    request.data = sysex_->data;
    request.bytesToSend = length;
    request.complete.store(false);
    request.completionProc = SysexSendDone;
    request.completionRefCon = sysex_.get();

    BeginRequest(data, length);

    const MidiStatus status = services_.SendSysex(connection_, &request);
    sysex_->started = status == 0;
    if (status != 0) {
        LogError(kSource, __LINE__, "%s status:0x%X", "SendSysex", static_cast<unsigned>(status));
        return;
    }
    const uint32_t start = clock_.NowMs();
    const bool sent = WaitFor(start, kSysexSendTimeoutMs, [&request] {
        return request.complete.load(std::memory_order_acquire);
    });
    if (!sent && !deviceGone_)
        LogError(kSource, __LINE__, "SendSysex: not sent after %u ms", kSysexSendTimeoutMs);
}

void MidiConnection::SysexSendDone(MidiSysexSendRequest* request)
{
    Signal& signal = *static_cast<SysexSlot*>(request->completionRefCon)->signal;
    // `complete` is set; taking the lock orders this after a waiter's check.
    { std::lock_guard lock(signal.rxMutex); }
    signal.rxEvent.notify_all();
}

// The platform's packets carry no sender (RtMidi does not report one): the
// input port is connected only to the device's source, but any other client
// may connect to it as well. What is not the device's reply is told apart by
// its content instead, in JudgeStaged.
void MidiConnection::MidiReadProc(MidiPacketList packets, void* readContext)
{
    auto* self = static_cast<MidiConnection*>(readContext);
    for (const MidiPacket& packet : packets)
        for (const uint8_t byte : packet.bytes)
            self->ProcessMidiByte(byte);
}

void MidiConnection::ProcessMidiByte(uint8_t byte)
{
    // One hold of the lock per byte: a send that clears the state cannot fall
    // between reading the length and storing behind it.
    {
        std::lock_guard lock(rxMutex_);
        if (expected_) {
            // Realtime bytes may fall inside a message and are not part of it;
            // any other status byte ends a message unfinished.
            if (byte >= kFirstRealTime)
                return;
            if (byte == kSysexStart) {
                staging_ = true;
                stageLength_ = 0;
            } else if (!staging_) {
                return;
            } else if ((byte & 0x80) != 0 && byte != kSysexEnd) {
                staging_ = false;
                return;
            }
            if (stageLength_ >= static_cast<int32_t>(kRxBufferSize))
                return;  // too long to be a reply: it never completes
            rxStage_[stageLength_++] = byte;
            if (byte != kSysexEnd)
                return;
            staging_ = false;
            JudgeStaged();
            if (!rxComplete_)
                return;
        } else {
        if (byte == kSysexStart) {
            rxLength_ = 0;
            rxComplete_ = false;
        } else if (rxLength_ == 0) {
            return;
        }
        if (rxLength_ < 0 || rxLength_ >= static_cast<int32_t>(kRxBufferSize))
            return;  // a message longer than the buffer is dropped from here on
        rxBuffer_[rxLength_++] = byte;
        if (byte != kSysexEnd)
            return;
        rxComplete_ = true;
        }
    }
    rxEvent_.notify_all();
}

void MidiConnection::JudgeStaged()
{
    const std::span<const uint8_t> message(rxStage_, static_cast<size_t>(stageLength_));
    const char* why = nullptr;
    if (settling_)
        why = "after its request's wait ended";
    else if (replyHeld_)
        why = "behind the reply";
    else if (!expected_->Matches(message))
        why = "not the reply to the request";
    else if (copyGuard_ &&
             std::equal(message.begin(), message.end(), lastReply_.begin(), lastReply_.end()))
        why = "a copy of the previous reply";
    if (why == nullptr) {
        std::copy(message.begin(), message.end(), rxBuffer_);
        rxLength_ = stageLength_;
        rxComplete_ = true;
        replyHeld_ = true;
        lastReply_.assign(message.begin(), message.end());
        return;
    }
    ++dropped_;
    ++droppedUnlogged_;
    if (dropNoteCount_ < kDropNotes) {
        DropNote& note = dropNotes_[dropNoteCount_++];
        note.why = why;
        note.length = stageLength_;
        std::copy_n(message.begin(), std::min(message.size(), sizeof note.head), note.head);
    }
}

bool MidiConnection::WaitSysexComplete(uint32_t timeoutMs)
{
    if (deviceGone_)
        return GetRxComplete();
    const uint32_t start = clock_.NowMs();
    const bool answered = WaitFor(start, timeoutMs, [this] { return rxComplete_; });
    if (!answered) {
        std::lock_guard lock(rxMutex_);
        if (expected_ && !rxComplete_) {
            settling_ = true;
            timedOutHeader_ = expected_;
            settleFromMs_ = clock_.NowMs();
        }
    }
    LogDropped();
    if (answered)
        return true;
    // Unanswered: a device that went without a word is noticed here.
    if (!deviceGone_)
        LookForDevice();
    return false;
}

const uint8_t* MidiConnection::ReceiveSysex(uint32_t timeoutMs, int32_t* length)
{
    if (!WaitSysexComplete(timeoutMs))
        return nullptr;
    std::lock_guard lock(rxMutex_);
    std::memcpy(rxReply_, rxBuffer_, static_cast<size_t>(rxLength_));
    *length = rxLength_;
    rxLength_ = 0;
    return rxReply_;
}

std::optional<std::span<const uint8_t>> MidiConnection::ReceiveReply(uint32_t timeoutMs)
{
    int32_t length = 0;
    const uint8_t* reply = ReceiveSysex(timeoutMs, &length);
    if (reply == nullptr)
        return std::nullopt;
    return std::span<const uint8_t>(reply, static_cast<size_t>(std::max(length, 0)));
}

void MidiConnection::SetRxComplete(bool complete)
{
    std::lock_guard lock(rxMutex_);
    rxComplete_ = complete;
}

bool MidiConnection::GetRxComplete()
{
    std::lock_guard lock(rxMutex_);
    return rxComplete_;
}

void MidiConnection::SetRxLength(int32_t length)
{
    std::lock_guard lock(rxMutex_);
    rxLength_ = std::clamp(length, 0, static_cast<int32_t>(kRxBufferSize));
}

void MidiConnection::IncRxLength()
{
    std::lock_guard lock(rxMutex_);
    if (rxLength_ < static_cast<int32_t>(kRxBufferSize))
        ++rxLength_;
}

int32_t MidiConnection::GetRxLength()
{
    std::lock_guard lock(rxMutex_);
    return rxLength_;
}

std::vector<uint8_t> MidiConnection::RxBytes()
{
    std::lock_guard lock(rxMutex_);
    return {rxBuffer_, rxBuffer_ + rxLength_};
}

void MidiConnection::StoreRx(std::span<const uint8_t> bytes, bool complete)
{
    std::lock_guard lock(rxMutex_);
    const size_t n = std::min(bytes.size(), kRxBufferSize);
    std::copy_n(bytes.begin(), n, rxBuffer_);
    rxLength_ = static_cast<int32_t>(n);
    rxComplete_ = complete;
}

}  // namespace velk
