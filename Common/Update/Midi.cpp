#include "Common/Update/Midi.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/Clock.h"
#include "support/Ini.h"
#include "support/Log.h"

namespace velk {

MidiTransportState MidiTransport;

namespace {

constexpr char kSource[] = "Common/Update/Midi";
// The transport's error lines carry these fixed line numbers.
constexpr int32_t kLineOpenInput = 217;
constexpr int32_t kLineOpenOutput = 297;
constexpr int32_t kLineSendPacket = 362;
constexpr int32_t kLineSendPacketWithTimeStamp = 381;

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;

MidiServices& Services()
{
    return CurrentMidiServices();
}

// One step of a wait: SleepMs(1), except that in real time it ends as soon
// as `done` holds (read under rxMutex), on the notification of rxEvent. In
// virtual time SleepMs(1) advances the clock, which a wait on rxEvent would
// not; so there it stays a sleep.
template <class Done>
void WaitStep(Done done)
{
    if (dynamic_cast<RealClock*>(&CurrentClock()) == nullptr) {
        SleepMs(1);
        return;
    }
    std::unique_lock lock(MidiTransport.rxMutex);
    MidiTransport.rxEvent.wait_for(lock, std::chrono::milliseconds(1), done);
}

// Visits endpoints 0..count-1 and returns the first whose model name equals
// deviceName; 0 when none does.
template <class Lookup>
MidiObject FindEndpoint(uint32_t count, Lookup lookup)
{
    for (uint32_t index = 0; index < count; ++index) {
        const MidiObject endpoint = lookup(index);
        if (endpoint == 0)
            continue;
        char model[kModelNameSize];
        if (ReadEndpointModel(endpoint, model) &&
            std::strcmp(model, MidiTransport.deviceName) == 0)
            return endpoint;
    }
    return 0;
}

void SendOnePacket(const uint8_t* data, int32_t length, uint64_t timeStamp,
                   const char* name, int32_t logLine)
{
    if (length < 0 || length > 0xFFFF) {
        LogError(kSource, logLine, "%s length:%d", name, length);
        return;
    }
    const MidiPacket packet{timeStamp,
                            {data, static_cast<size_t>(length)}};
    const MidiStatus status = Services().Send(MidiTransport.outputPort,
                                              MidiTransport.destination, {&packet, 1});
    if (status != 0)
        LogError(kSource, logLine, "%s status:0x%X", name, static_cast<unsigned>(status));
}

}  // namespace

void ClearMidiTransport()
{
    MidiTransportState& t = MidiTransport;
    t.client = t.outputPort = t.destination = t.inputPort = t.source = 0;
    t.deviceGone = false;
    t.endpointsObserver = 0;
    t.observedServices = nullptr;
    t.sysexRequest.destination = 0;
    t.sysexRequest.data = nullptr;
    t.sysexRequest.bytesToSend = 0;
    t.sysexRequest.complete.store(false);
    t.sysexRequest.completionProc = nullptr;
    t.sysexRequest.completionRefCon = nullptr;
    std::lock_guard lock(t.rxMutex);
    std::fill(std::begin(t.rxBuffer), std::end(t.rxBuffer), uint8_t{0});
    std::fill(std::begin(t.rxReply), std::end(t.rxReply), uint8_t{0});
    t.rxLength = 0;
    t.rxComplete = false;
    t.endpointsChanged = false;
    std::fill(std::begin(t.deviceName), std::end(t.deviceName), '\0');
}

void SetMidiDeviceName(std::string_view name)
{
    const size_t length = std::min(name.size(), kDeviceNameSize - 1);
    std::memcpy(MidiTransport.deviceName, name.data(), length);
    MidiTransport.deviceName[length] = '\0';
}

bool ReadEndpointModel(MidiObject endpoint, char (&name)[kModelNameSize])
{
    name[0] = '\0';
    const std::optional<std::string> model = Services().ModelName(endpoint);
    if (!model || model->size() >= kModelNameSize ||
        model->find('\0') != std::string::npos)
        return false;
    std::memcpy(name, model->c_str(), model->size() + 1);
    return true;
}

int32_t MatchMidiDevice(const Settings& settings, DeviceProfile& profile,
                        const ModelSettings** model, std::string_view only)
{
    MidiServices& services = Services();
    const uint32_t count = services.NumberOfDestinations();
    if (count == 0)
        return 1;

    const ModelSettings* matched = nullptr;
    int matches = 0;
    for (uint32_t index = 0; index < count; ++index) {
        const MidiObject endpoint = services.Destination(index);
        char name[kModelNameSize];
        if (endpoint == 0 || !ReadEndpointModel(endpoint, name))
            continue;
        if (!only.empty() && !SameIniName(name, only))
            continue;
        const ModelSettings* listed = settings.Find(name);
        if (!listed)
            continue;
        matched = listed;
        SetMidiDeviceName(name);
        std::memcpy(profile.deviceName, name, std::strlen(name) + 1);
        ++matches;
    }
    if (matches != 1)
        return matches == 0 ? 1 : 2;

    // The device's model name stays as the endpoint spells it.
    char deviceName[sizeof profile.deviceName];
    std::memcpy(deviceName, profile.deviceName, sizeof deviceName);
    profile = matched->profile;
    std::memcpy(profile.deviceName, deviceName, sizeof deviceName);
    if (model)
        *model = matched;
    return 0;
}

bool OpenMidiClient()
{
    // rxMutex lives as long as the process; there is nothing to initialise.
    MidiServices& services = Services();
    services.ClientCreate(kMidiClientName, &MidiTransport.client);
    if (MidiTransport.client == 0)
        return false;
    MidiTransport.deviceGone = false;
    {
        std::lock_guard lock(MidiTransport.rxMutex);
        MidiTransport.endpointsChanged = false;
    }
    if (MidiTransport.endpointsObserver == 0) {
        MidiTransport.endpointsObserver = services.AddEndpointsObserver([] {
            {
                std::lock_guard lock(MidiTransport.rxMutex);
                MidiTransport.endpointsChanged = true;
            }
            MidiTransport.rxEvent.notify_all();
        });
        MidiTransport.observedServices = &services;
    }
    return true;
}

void CloseMidiClient()
{
    if (MidiTransport.endpointsObserver != 0 && MidiTransport.observedServices == &Services())
        Services().RemoveEndpointsObserver(MidiTransport.endpointsObserver);
    MidiTransport.endpointsObserver = 0;
    MidiTransport.observedServices = nullptr;
    if (MidiTransport.client == 0)
        return;
    Services().ClientDispose(MidiTransport.client);
    MidiTransport.client = 0;
}

bool MidiDeviceGone()
{
    MidiTransportState& t = MidiTransport;
    if (t.deviceGone || t.client == 0)
        return t.deviceGone;
    {
        std::lock_guard lock(t.rxMutex);
        if (!t.endpointsChanged)
            return false;
        t.endpointsChanged = false;
    }
    MidiServices& services = Services();
    auto listed = [](MidiObject endpoint, uint32_t count, auto lookup) {
        if (endpoint == 0)
            return true;  // not opened: nothing to lose
        for (uint32_t index = 0; index < count; ++index)
            if (lookup(index) == endpoint)
                return true;
        return false;
    };
    const bool destination = listed(t.destination, services.NumberOfDestinations(),
                                    [&](uint32_t i) { return services.Destination(i); });
    const bool source = listed(t.source, services.NumberOfSources(),
                               [&](uint32_t i) { return services.Source(i); });
    if (destination && source)
        return false;
    t.deviceGone = true;
    LogError(kSource, __LINE__, "The device %s was disconnected: its MIDI %s gone",
             t.deviceName, destination ? "source is" : source ? "destination is" : "ports are");
    return true;
}

bool OpenMidiOutput()
{
    MidiServices& services = Services();
    services.OutputPortCreate(MidiTransport.client, kMidiOutputPortName,
                              &MidiTransport.outputPort);
    const uint32_t count = services.NumberOfDestinations();
    const MidiObject destination =
        count == 0 ? 0
                   : FindEndpoint(count, [&](uint32_t i) { return services.Destination(i); });
    if (destination != 0) {
        MidiTransport.destination = destination;
        return true;
    }
    LogError(kSource, kLineOpenOutput, "Error initialising midi output device.");
    // The caller closes only what opened; give the port back now.
    if (MidiTransport.outputPort != 0)
        services.PortDispose(MidiTransport.outputPort);
    MidiTransport.outputPort = 0;
    return false;
}

void CloseMidiOutput()
{
    if (MidiTransport.outputPort != 0)
        Services().PortDispose(MidiTransport.outputPort);
    MidiTransport.outputPort = 0;
}

bool OpenMidiInput()
{
    MidiServices& services = Services();
    services.InputPortCreate(MidiTransport.client, kMidiInputPortName, MidiReadProc, nullptr,
                             &MidiTransport.inputPort);
    const uint32_t count = services.NumberOfSources();
    const MidiObject source =
        count == 0 ? 0 : FindEndpoint(count, [&](uint32_t i) { return services.Source(i); });
    if (source != 0) {
        MidiTransport.source = source;
        services.PortConnectSource(MidiTransport.inputPort, source, nullptr);
        return true;
    }
    LogError(kSource, kLineOpenInput, "Error opening midi input device.");
    if (MidiTransport.inputPort != 0)
        services.PortDispose(MidiTransport.inputPort);
    MidiTransport.inputPort = 0;
    return false;
}

void CloseMidiInput()
{
    MidiServices& services = Services();
    if (MidiTransport.source != 0)
        services.PortDisconnectSource(MidiTransport.inputPort, MidiTransport.source);
    if (MidiTransport.inputPort != 0)
        services.PortDispose(MidiTransport.inputPort);
    MidiTransport.source = 0;
    MidiTransport.inputPort = 0;
}

void send_packet(const uint8_t* data, int32_t length)
{
    SendOnePacket(data, length, 0, "send_packet", kLineSendPacket);
}

void SendPacketWithTimeStamp(const uint8_t* data, int32_t length, uint64_t timeStamp)
{
    SendOnePacket(data, length, timeStamp, "SendPacketWithTimeStamp",
                  kLineSendPacketWithTimeStamp);
}

void SendSysexPackets(const uint8_t* data, int32_t length)
{
    SetRxLength(0);
    SetRxComplete(false);
    for (int32_t offset = 0; offset < length; offset += kMaxPacketBytes)
        send_packet(data + offset, std::min(kMaxPacketBytes, length - offset));
}

void SendSysex(const uint8_t* data, uint32_t length)
{
    MidiSysexSendRequest& request = MidiTransport.sysexRequest;
    if (length > kMaxSysexBytes) {
        LogError(kSource, __LINE__, "SendSysex: %u bytes do not fit in %zu", length,
                 kMaxSysexBytes);
        return;
    }
    // The platform reads the data after this call may have given up on it,
    // so it is sent from the transport's own buffer, not the caller's.
    if (length > 0)
        std::memcpy(MidiTransport.sysexData, data, length);
    request.destination = MidiTransport.destination;
    request.data = MidiTransport.sysexData;
    request.bytesToSend = length;
    request.complete.store(false);
    request.completionProc = SysexSendDone;
    request.completionRefCon = nullptr;

    SetRxLength(0);
    SetRxComplete(false);

    const MidiStatus status = Services().SendSysex(&request);
    if (status != 0) {
        LogError(kSource, __LINE__, "%s status:0x%X", "SendSysex", static_cast<unsigned>(status));
        return;
    }
    const uint32_t start = GetTickMs();
    while (!request.complete.load(std::memory_order_acquire)) {
        if (MidiDeviceGone())
            return;
        if (TimedOut(start, GetTickMs(), kSysexSendTimeoutMs)) {
            LogError(kSource, __LINE__, "SendSysex: not sent after %u ms", kSysexSendTimeoutMs);
            return;
        }
        WaitStep([&request] {
            return request.complete.load(std::memory_order_acquire) ||
                   MidiTransport.endpointsChanged;
        });
    }
}

void SysexSendDone(MidiSysexSendRequest*)
{
    // `complete` is set; taking the lock orders this after a waiter's check.
    { std::lock_guard lock(MidiTransport.rxMutex); }
    MidiTransport.rxEvent.notify_all();
}

void MidiReadProc(MidiPacketList packets, void*, void*)
{
    for (const MidiPacket& packet : packets)
        for (const uint8_t byte : packet.bytes)
            ProcessMidiByte(byte);
}

void ProcessMidiByte(uint8_t byte)
{
    // One hold of the lock per byte: a send that clears the state cannot fall
    // between reading the length and storing behind it.
    MidiTransportState& t = MidiTransport;
    {
        std::lock_guard lock(t.rxMutex);
        if (byte == kSysexStart) {
            t.rxLength = 0;
            t.rxComplete = false;
        } else if (t.rxLength == 0) {
            return;
        }
        if (t.rxLength < 0 || t.rxLength >= static_cast<int32_t>(kRxBufferSize))
            return;  // a message longer than the buffer is dropped from here on
        t.rxBuffer[t.rxLength++] = byte;
        if (byte != kSysexEnd)
            return;
        t.rxComplete = true;
    }
    t.rxEvent.notify_all();
}

bool WaitSysexComplete(uint32_t timeoutMs)
{
    const uint32_t start = GetTickMs();
    if (TimedOut(start, GetTickMs(), timeoutMs))
        return false;
    for (;;) {
        if (GetRxComplete())
            return true;
        if (MidiDeviceGone())
            return false;
        WaitStep([] { return MidiTransport.rxComplete || MidiTransport.endpointsChanged; });
        if (TimedOut(start, GetTickMs(), timeoutMs))
            return false;
    }
}

const uint8_t* ReceiveSysex(uint32_t timeoutMs, int32_t* length)
{
    if (!WaitSysexComplete(timeoutMs))
        return nullptr;
    MidiTransportState& t = MidiTransport;
    std::lock_guard lock(t.rxMutex);
    std::memcpy(t.rxReply, t.rxBuffer, static_cast<size_t>(t.rxLength));
    *length = t.rxLength;
    t.rxLength = 0;
    return t.rxReply;
}

std::optional<std::span<const uint8_t>> ReceiveReply(uint32_t timeoutMs)
{
    int32_t length = 0;
    const uint8_t* reply = ReceiveSysex(timeoutMs, &length);
    if (reply == nullptr)
        return std::nullopt;
    return std::span<const uint8_t>(reply, static_cast<size_t>(std::max(length, 0)));
}

void SetRxComplete(bool complete)
{
    std::lock_guard lock(MidiTransport.rxMutex);
    MidiTransport.rxComplete = complete;
}

bool GetRxComplete()
{
    std::lock_guard lock(MidiTransport.rxMutex);
    return MidiTransport.rxComplete;
}

void SetRxLength(int32_t length)
{
    std::lock_guard lock(MidiTransport.rxMutex);
    MidiTransport.rxLength = std::clamp(length, 0, static_cast<int32_t>(kRxBufferSize));
}

void IncRxLength()
{
    std::lock_guard lock(MidiTransport.rxMutex);
    if (MidiTransport.rxLength < static_cast<int32_t>(kRxBufferSize))
        ++MidiTransport.rxLength;
}

int32_t GetRxLength()
{
    std::lock_guard lock(MidiTransport.rxMutex);
    return MidiTransport.rxLength;
}

}  // namespace velk
