// The MIDI transport: one client for the whole process, an output port bound
// to the device's destination and an input port connected to its source
// (both found by the device's model name), the packet and SysEx senders, and
// the receive buffer that collects the device's SysEx reply.
//
// Threads: the open, close, send and wait operations run on the Updater's
// worker thread, one at a time. MidiReadProc and ProcessMidiByte run on the
// platform's MIDI thread. They meet only in rxBuffer, rxLength and
// rxComplete, which are guarded by rxMutex. The waits poll once a
// millisecond; in real time rxEvent also wakes them at once when a message
// completes or the platform reports a SysEx request sent.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <optional>
#include <string_view>

#include "Common/Update/DeviceProfile.h"
#include "Common/Update/Settings.h"
#include "platform/MidiServices.h"

namespace velk {

inline constexpr size_t kRxBufferSize = 2048;
inline constexpr size_t kDeviceNameSize = 1024;
// An endpoint's model name must fit in this many bytes, terminator included.
inline constexpr size_t kModelNameSize = 64;
// SysEx goes out through send_packet in packets of at most this many bytes.
inline constexpr int32_t kMaxPacketBytes = 250;
// The longest SysEx message the transport sends as one platform request.
inline constexpr size_t kMaxSysexBytes = 2048;
// How long SendSysex waits for the platform to report a request sent. The
// longest message (528 bytes) takes about 170 ms on a 31,250 baud link.
inline constexpr uint32_t kSysexSendTimeoutMs = 2000;

inline constexpr char kMidiClientName[] = "DAVA Vero";
inline constexpr char kMidiOutputPortName[] = "Velk Output";
inline constexpr char kMidiInputPortName[] = "Velk Input";

struct MidiTransportState {
    MidiObject client = 0;
    MidiObject outputPort = 0;
    MidiObject destination = 0;  // the only endpoint anything is sent to
    MidiObject inputPort = 0;
    MidiObject source = 0;       // the only endpoint anything is received from
    MidiSysexSendRequest sysexRequest;
    uint8_t sysexData[kMaxSysexBytes] = {};  // what sysexRequest points at

    // Written by the MIDI thread, under rxMutex: the message being collected
    // or the last one completed, from its 0xF0 through its 0xF7.
    uint8_t rxBuffer[kRxBufferSize] = {};
    int32_t rxLength = 0;      // bytes in rxBuffer; rxMutex
    bool rxComplete = false;   // a 0xF7 was stored; rxMutex
    std::mutex rxMutex;
    // Notified (after rxMutex is released) when a 0xF7 is stored and when a
    // SysEx request completes.
    std::condition_variable rxEvent;

    // Worker thread only: the reply ReceiveSysex took out of rxBuffer.
    uint8_t rxReply[kRxBufferSize] = {};

    // The device's model name, set by discovery before the ports are opened.
    char deviceName[kDeviceNameSize] = {};

    // Removal. The platform's endpoints observer (registered while the
    // client is open) sets endpointsChanged, under rxMutex, and notifies
    // rxEvent; the worker then looks whether the destination and the source
    // are still there, and once they are not, deviceGone holds until the
    // client is closed: every wait ends at once.
    bool endpointsChanged = false;  // rxMutex
    bool deviceGone = false;        // worker thread only
    uint64_t endpointsObserver = 0;
    MidiServices* observedServices = nullptr;
};

// The one transport of the process.
extern MidiTransportState MidiTransport;

// Returns the record to its state at program start, without calling the
// platform. For tests, between cases; nothing may be open.
void ClearMidiTransport();

// Copies `name` into deviceName, cut to fit.
void SetMidiDeviceName(std::string_view name);

// Reads an endpoint's model name into `name`. False when it cannot be read
// or does not fit in kModelNameSize - 1 bytes; such an endpoint never matches.
bool ReadEndpointModel(MidiObject endpoint, char (&name)[kModelNameSize]);

// Looks every MIDI destination's model name up among the models of
// `settings`. Returns 0 when exactly one is listed (the profile is then
// filled from its device section, and `*model` points at it when given), 1
// when none is, 2 when several are. Every match writes its model name into
// deviceName and into the profile's deviceName. A non-empty `only` limits
// the search to the destinations whose model name it is (compared without
// regard to ASCII case): every other destination is passed over.
int32_t MatchMidiDevice(const Settings& settings, DeviceProfile& profile,
                        const ModelSettings** model = nullptr, std::string_view only = {});

// --- client and ports ---
bool OpenMidiClient();
void CloseMidiClient();
// Binds the output port to the first destination whose model is deviceName.
bool OpenMidiOutput();
void CloseMidiOutput();
// Connects the input port to the first source whose model is deviceName.
bool OpenMidiInput();
void CloseMidiInput();

// --- sending ---
// One packet to the destination now; a refused send is logged, not returned.
void send_packet(const uint8_t* data, int32_t length);
void SendPacketWithTimeStamp(const uint8_t* data, int32_t length, uint64_t timeStamp);
// Clears the receive state, then sends the message in packets of at most
// kMaxPacketBytes, without waiting.
void SendSysexPackets(const uint8_t* data, int32_t length);
// Clears the receive state, then sends the message as one platform request
// and returns once the platform reports it sent (or after
// kSysexSendTimeoutMs, logged). The data may live on the caller's stack.
void SendSysex(const uint8_t* data, uint32_t length);
// Completion callback of the SysEx request: wakes SendSysex's wait.
void SysexSendDone(MidiSysexSendRequest* request);

// --- receiving (MIDI thread) ---
void MidiReadProc(MidiPacketList packets, void* readContext, void* sourceContext);
// 0xF0 restarts the buffer; other bytes are dropped while it is empty and
// appended otherwise (also behind a 0xF7); 0xF7 completes the message. Bytes
// beyond kRxBufferSize are dropped, so an over-long message never completes.
void ProcessMidiByte(uint8_t byte);

// --- removal (worker thread) ---
// True once the device's destination or source has disappeared while the
// client was open (looked at whenever the platform reports a change; the
// first look logs the disconnection). A wait then ends at once, unanswered.
bool MidiDeviceGone();

// --- waiting (worker thread) ---
// True once a complete message is in the buffer; false when more than
// `timeoutMs` pass on the tick clock first. Changes nothing.
bool WaitSysexComplete(uint32_t timeoutMs);
// Waits as WaitSysexComplete, then takes the message: returns it (valid until
// the next call) with its length in `*length`, and empties the buffer so that
// later bytes are dropped until the next 0xF0. On timeout returns nullptr and
// leaves `*length` untouched.
const uint8_t* ReceiveSysex(uint32_t timeoutMs, int32_t* length);
// ReceiveSysex as a span: the reply (valid until the next call), or nothing
// on timeout.
std::optional<std::span<const uint8_t>> ReceiveReply(uint32_t timeoutMs);

// --- locked accessors of the receive state ---
void SetRxComplete(bool complete);
bool GetRxComplete();
void SetRxLength(int32_t length);
void IncRxLength();
int32_t GetRxLength();

}  // namespace velk
