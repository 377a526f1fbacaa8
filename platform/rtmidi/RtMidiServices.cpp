#include "platform/rtmidi/RtMidiServices.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <poll.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>
#include <tuple>

#include "support/Log.h"
#include "support/TaskThread.h"

namespace velk {
namespace {

constexpr char kSource[] = "platform/rtmidi";
// A SysEx message is joined up to this size; longer ones are not sent.
constexpr size_t kMaxSysexBytes = 65536;

// The longest message each API delivers whole from one client to another,
// found by sending SysEx of every size around the limit from an RtMidiOut
// to an RtMidiIn of another client (with room for it in its buffer), with
// and without a short message right behind it, and checking what arrives.
// - ALSA (Linux 6.1's sequencer, the receiving client's default pool of 200
//   cells of 28 bytes): alone, up to 5,572 bytes (199 cells) arrive whole;
//   with a short message queued behind it, up to about 5,500. Longer ones
//   are lost without a word up to about 16 KB (the receiving client cannot
//   take the event; only its RtMidi input prints an error), beyond that the
//   sending client's pool refuses and RtMidi reports an error. The limit
//   keeps 8 cells of the receiving pool for what queues behind: 192 cells.
// - JACK: 16,379 bytes, whatever the period: RtMidi queues each message,
//   with a 4-byte length, in a 16 KiB ring buffer for the process callback,
//   and a message that does not fit is lost without a word.
// A longer message is refused before it is sent.
constexpr size_t kMaxAlsaMessageBytes = 192 * 28;
constexpr size_t kMaxJackMessageBytes = 16379;
// JACK makes a new connection take effect at a later process cycle; what
// is sent before then is lost.
constexpr auto kJackConnectSettle = std::chrono::milliseconds(100);

RtMidi::Api ToRtMidi(RtMidiServices::Api api)
{
    return api == RtMidiServices::Api::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

bool Compiled(RtMidi::Api api)
{
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    return std::find(apis.begin(), apis.end(), api) != apis.end();
}

bool JackServerRunning()
{
    jack_status_t status{};
    jack_client_t* client = jack_client_open("velk-probe", JackNoStartServer, &status);
    if (!client)
        return false;
    jack_client_close(client);
    return true;
}

// Where an RtMidi object reports its errors: logged, and remembered so that
// the call that caused one can return a status.
struct ErrorRecord {
    std::mutex mutex;
    bool failed = false;

    static void Callback(RtMidiError::Type type, const std::string& text, void* user)
    {
        auto* record = static_cast<ErrorRecord*>(user);
        if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) {
            LogText("MIDI: %s", text.c_str());
        } else {
            LogError(kSource, __LINE__, "%s", text.c_str());
        }
        std::lock_guard lock(record->mutex);
        record->failed = record->failed || type != RtMidiError::DEBUG_WARNING;
    }
    void Clear()
    {
        std::lock_guard lock(mutex);
        failed = false;
    }
    bool Failed()
    {
        std::lock_guard lock(mutex);
        return failed;
    }
};

// An RtMidi object of a client named `name` whose errors go to `errors`; an
// input keeps SysEx, with room for whole replies (ALSA hands SysEx over in
// events of the buffer's size). Throws RtMidiError.
std::unique_ptr<RtMidiOut> MakeOutput(RtMidiServices::Api api, const std::string& name,
                                      ErrorRecord& errors)
{
    auto out = std::make_unique<RtMidiOut>(ToRtMidi(api), name);
    out->setErrorCallback(ErrorRecord::Callback, &errors);
    return out;
}
std::unique_ptr<RtMidiIn> MakeInput(RtMidiServices::Api api, const std::string& name,
                                    ErrorRecord& errors)
{
    auto in = std::make_unique<RtMidiIn>(ToRtMidi(api), name);
    in->setErrorCallback(ErrorRecord::Callback, &errors);
    in->ignoreTypes(false, true, true);
    in->setBufferSize(4096, 4);
    return in;
}

// The read callback of the input port, handed to RtMidi. Guarded so that
// once the port is cut off, no call reaches the transport any more.
struct Delivery {
    std::mutex mutex;
    bool active = false;
    MidiReadCallback proc = nullptr;
    void* readContext = nullptr;

    static void Callback(double, std::vector<unsigned char>* message, void* user)
    {
        auto* delivery = static_cast<Delivery*>(user);
        std::lock_guard lock(delivery->mutex);
        if (!delivery->active || !delivery->proc || !message || message->empty())
            return;
        const MidiPacket packet{0, {message->data(), message->size()}};
        delivery->proc({&packet, 1}, delivery->readContext);
    }
};

}  // namespace

struct RtMidiServices::Impl {
    struct Client {
        std::string name;
        std::unique_ptr<RtMidiOut> out;
        std::unique_ptr<RtMidiIn> in;
        ErrorRecord outErrors;
        ErrorRecord inErrors;
        Delivery delivery;
        MidiObject outputPort = 0;
        MidiObject inputPort = 0;
        MidiObject outConnectedTo = 0;  // the destination `out` is open on
        MidiObject inConnectedTo = 0;   // the source `in` is open on
        std::vector<uint8_t> sysex;     // a SysEx message being joined
        size_t sysexBytes = 0;          // its length, also past what is kept
        bool inSysex = false;
        bool callbackSet = false;       // `in` delivers to `delivery`
    };
    // A device this program publishes. Its threads stop before the RtMidi
    // objects go.
    struct Published {
        ErrorRecord inErrors;
        ErrorRecord outErrors;
        std::unique_ptr<RtMidiIn> in;
        std::unique_ptr<RtMidiOut> out;
        DeviceReceiveCallback proc = nullptr;
        void* context = nullptr;
        TaskThread receiver;  // runs `proc`
        TaskThread sender;    // sends the emissions when due

        // RtMidi's input callback: queues the message (it may run in JACK's
        // process callback, which must not wait).
        static void Callback(double, std::vector<unsigned char>* message, void* user)
        {
            auto* published = static_cast<Published*>(user);
            if (!message || message->empty())
                return;
            published->receiver.Post(0, [published, bytes = *message] {
                published->proc(bytes, published->context);
            });
        }
        ~Published()
        {
            // Nothing arrives once the input is closed; then the threads end.
            try {
                if (in)
                    in->cancelCallback();
                in.reset();
            } catch (const RtMidiError& error) {
                LogError(kSource, __LINE__, "%s", error.what());
            }
            receiver.Stop();
            sender.Stop();
        }
    };
    struct Port {
        MidiObject client = 0;
        std::string name;
        bool input = false;
    };
    // A connection: the client's output port, bound to its destination when
    // the first send goes out, and its input port, open on its source.
    struct Connection {
        MidiObject outputPort = 0;
        MidiObject inputPort = 0;
        MidiObject source = 0;  // 0: none
        MidiObject destination = 0;
    };
    struct Endpoint {
        bool source = false;
        std::string portName;
        uint64_t departures = 0;  // of its port's place when it was listed
    };

    RtMidiServices::Api api;
    RtMidiServices* owner = nullptr;

    // Endpoint changes, told by the system as they happen: JACK's port
    // registrations through a client of its own, the ALSA sequencer's
    // announcements (ports and clients that start and exit) through a port
    // of its own on a thread of its own.
    jack_client_t* jackWatch = nullptr;
    std::thread alsaWatch;
    int alsaWake[2] = {-1, -1};  // a pipe: a byte stops alsaWatch

    // A port that goes away is another endpoint when a port of the same
    // name comes back (a device plugged in again, a client that reopens
    // its ports, a freed ALSA client number handed to the next client):
    // each place a port can take counts its departures, and an endpoint is
    // its name together with that count. The places are JACK's full port
    // names and the ALSA sequencer's client and port numbers. Written on
    // the watcher's thread, read on the worker's; never held across a call
    // into RtMidi, JACK or ALSA.
    std::mutex departuresMutex;
    std::map<std::string, uint64_t> departures;  // by port name (JACK) or "C:P" (ALSA)
    std::map<int, uint64_t> clientDepartures;    // by ALSA client number

    // The ALSA client and port numbers RtMidi puts at the end of a port
    // name ("Velk VX1:in 128:0"); nothing when the name has none.
    static std::optional<std::pair<int, int>> AlsaAddress(const std::string& name)
    {
        int client = 0, port = 0;
        char end = 0;
        const size_t space = name.rfind(' ');
        if (space == std::string::npos ||
            std::sscanf(name.c_str() + space + 1, "%d:%d%c", &client, &port, &end) != 2)
            return std::nullopt;
        return std::pair{client, port};
    }
    uint64_t DeparturesOf(const std::string& name)
    {
        std::lock_guard lock(departuresMutex);
        if (api == RtMidiServices::Api::Jack) {
            const auto found = departures.find(name);
            return found == departures.end() ? 0 : found->second;
        }
        const auto address = AlsaAddress(name);
        if (!address)
            return 0;
        const auto port = departures.find(std::to_string(address->first) + ":" +
                                          std::to_string(address->second));
        const auto client = clientDepartures.find(address->first);
        return (port == departures.end() ? 0 : port->second) +
               (client == clientDepartures.end() ? 0 : client->second);
    }
    void Departed(const std::string& place)
    {
        std::lock_guard lock(departuresMutex);
        ++departures[place];
    }

    // JACK's notification thread: short, and it must not wait for the
    // worker (which may be waiting for the server).
    static void OnJackPort(jack_port_id_t id, int registered, void* self)
    {
        auto* impl = static_cast<Impl*>(self);
        if (!registered) {
            // The port's record keeps its name until the id is used again.
            if (jack_port_t* port = jack_port_by_id(impl->jackWatch, id))
                impl->Departed(jack_port_name(port));
        }
        impl->owner->NotifyEndpointsChanged();
    }
    void StartWatching()
    {
        if (api == RtMidiServices::Api::Jack) {
            jack_status_t status{};
            jackWatch = jack_client_open("velk-watch", JackNoStartServer, &status);
            if (jackWatch == nullptr ||
                jack_set_port_registration_callback(jackWatch, &OnJackPort, this) != 0 ||
                jack_activate(jackWatch) != 0) {
                LogError(kSource, __LINE__, "JACK port changes cannot be watched");
                if (jackWatch != nullptr)
                    jack_client_close(jackWatch);
                jackWatch = nullptr;
            }
            return;
        }
        snd_seq_t* seq = nullptr;
        int port = -1;
        if (pipe2(alsaWake, O_CLOEXEC) != 0 ||
            snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0 ||
            snd_seq_set_client_name(seq, "velk-watch") < 0 ||
            (port = snd_seq_create_simple_port(
                 seq, "changes", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                 SND_SEQ_PORT_TYPE_APPLICATION)) < 0 ||
            snd_seq_connect_from(seq, port, SND_SEQ_CLIENT_SYSTEM,
                                 SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
            LogError(kSource, __LINE__, "ALSA sequencer port changes cannot be watched");
            if (seq != nullptr)
                snd_seq_close(seq);
            return;
        }
        alsaWatch = std::thread([this, seq] {
            WatchAlsa(seq);
            snd_seq_close(seq);
        });
    }
    void StopWatching()
    {
        if (jackWatch != nullptr) {
            jack_client_close(jackWatch);
            jackWatch = nullptr;
        }
        if (alsaWatch.joinable()) {
            const char stop = 0;
            while (write(alsaWake[1], &stop, 1) < 0 && errno == EINTR) {
            }
            alsaWatch.join();
        }
        for (int& fd : alsaWake) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
    }
    // The ALSA sequencer's announcements, until a byte comes on alsaWake.
    void WatchAlsa(snd_seq_t* seq)
    {
        const int count = snd_seq_poll_descriptors_count(seq, POLLIN);
        std::vector<pollfd> fds(1 + static_cast<size_t>(std::max(count, 0)));
        fds[0] = {alsaWake[0], POLLIN, 0};
        snd_seq_poll_descriptors(seq, fds.data() + 1, static_cast<unsigned>(fds.size() - 1),
                                 POLLIN);
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                LogError(kSource, __LINE__, "watching the ALSA sequencer: %s",
                         std::strerror(errno));
                return;
            }
            if (fds[0].revents != 0)
                return;
            bool changed = false;
            for (;;) {
                snd_seq_event_t* event = nullptr;
                const int got = snd_seq_event_input(seq, &event);
                if (got == -ENOSPC) {
                    // Announcements were lost: what went is not known.
                    changed = true;
                    continue;
                }
                if (got < 0)
                    break;
                if (event == nullptr)
                    continue;
                const snd_seq_addr_t& address = event->data.addr;
                switch (event->type) {
                case SND_SEQ_EVENT_PORT_EXIT:
                    Departed(std::to_string(address.client) + ":" + std::to_string(address.port));
                    changed = true;
                    break;
                case SND_SEQ_EVENT_CLIENT_EXIT: {
                    std::lock_guard lock(departuresMutex);
                    ++clientDepartures[address.client];
                    changed = true;
                    break;
                }
                case SND_SEQ_EVENT_PORT_START:
                case SND_SEQ_EVENT_PORT_CHANGE:
                case SND_SEQ_EVENT_CLIENT_START:
                case SND_SEQ_EVENT_CLIENT_CHANGE:
                    changed = true;
                    break;
                default:
                    break;
                }
            }
            if (changed)
                owner->NotifyEndpointsChanged();
        }
    }

    std::mutex mutex;  // everything below; the worker's calls
    MidiObject lastHandle = 0;
    std::map<MidiObject, std::unique_ptr<Client>> clients;
    std::map<MidiObject, std::unique_ptr<Published>> published;
    std::map<MidiObject, Port> ports;
    std::map<MidiObject, Connection> connections;
    std::map<MidiObject, Endpoint> endpoints;
    // By direction (source or not), name and departures of its place.
    std::map<std::tuple<bool, std::string, uint64_t>, MidiObject> endpointByName;

    Client* AnyClient()
    {
        return clients.empty() ? nullptr : clients.begin()->second.get();
    }
    Client* ClientOf(MidiObject port)
    {
        const auto found = ports.find(port);
        if (found == ports.end())
            return nullptr;
        const auto client = clients.find(found->second.client);
        return client == clients.end() ? nullptr : client->second.get();
    }

    MidiObject HandleFor(bool source, const std::string& name)
    {
        const uint64_t departed = DeparturesOf(name);
        auto [it, added] = endpointByName.try_emplace({source, name, departed}, 0);
        if (added) {
            it->second = ++lastHandle;
            endpoints[it->second] = {source, name, departed};
        }
        return it->second;
    }
    // False once the endpoint's port went away: a port of its name now is
    // another endpoint.
    bool Current(const Endpoint& endpoint)
    {
        return DeparturesOf(endpoint.portName) == endpoint.departures;
    }

    template <class Object>
    static std::vector<std::string> PortNames(Object& object)
    {
        std::vector<std::string> names;
        try {
            const unsigned count = object.getPortCount();
            for (unsigned i = 0; i < count; ++i)
                names.push_back(object.getPortName(i));
        } catch (const RtMidiError& error) {
            LogError(kSource, __LINE__, "%s", error.what());
        }
        return names;
    }


    // Opens `object` on the port named `name`; false when it is gone or
    // RtMidi refused.
    template <class Object>
    bool OpenOn(Object& object, ErrorRecord& errors, const std::string& name,
                const std::string& portName)
    {
        const std::vector<std::string> names = PortNames(object);
        const auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end())
            return false;
        errors.Clear();
        try {
            if (object.isPortOpen())
                object.closePort();
            object.openPort(static_cast<unsigned>(found - names.begin()), portName);
        } catch (const RtMidiError& error) {
            LogError(kSource, __LINE__, "%s", error.what());
            return false;
        }
        if (errors.Failed())
            return false;
        if (api == RtMidiServices::Api::Jack)
            std::this_thread::sleep_for(kJackConnectSettle);
        return true;
    }

    // Makes the client's output object send to `destination`.
    MidiStatus ConnectOutput(Client& client, MidiObject destination, const std::string& portName)
    {
        if (client.outConnectedTo == destination && client.out->isPortOpen())
            return 0;
        const auto endpoint = endpoints.find(destination);
        if (endpoint == endpoints.end() || endpoint->second.source)
            return kInvalidObject;
        client.outConnectedTo = 0;
        if (!Current(endpoint->second) ||
            !OpenOn(*client.out, client.outErrors, endpoint->second.portName, portName))
            return kEndpointGone;
        client.outConnectedTo = destination;
        return 0;
    }

    MidiStatus SendMessage(Client& client, const uint8_t* data, size_t size)
    {
        if (size > RtMidiServices::MaxMessageBytes(api)) {
            LogError(kSource, __LINE__,
                     "A %zu-byte MIDI message is refused: %s delivers at most %zu bytes whole",
                     size, RtMidiServices::ApiName(api), RtMidiServices::MaxMessageBytes(api));
            return RtMidiServices::kTooLong;
        }
        // Should the system refuse it all the same, RtMidi reports an error
        // through the error callback (logged there): the send is refused.
        client.outErrors.Clear();
        try {
            client.out->sendMessage(data, size);
        } catch (const RtMidiError& error) {
            LogError(kSource, __LINE__, "%s", error.what());
            return kRefused;
        }
        return client.outErrors.Failed() ? kRefused : 0;
    }

    // Sends `bytes`, joining the pieces of a SysEx message into one.
    MidiStatus SendJoined(Client& client, std::span<const uint8_t> bytes)
    {
        if (!client.inSysex && (bytes.empty() || bytes.front() != 0xF0))
            return bytes.empty() ? 0 : SendMessage(client, bytes.data(), bytes.size());
        MidiStatus status = 0;
        for (const uint8_t byte : bytes) {
            if (byte == 0xF0) {
                client.sysex.clear();
                client.sysexBytes = 0;
                client.inSysex = true;
            } else if (!client.inSysex) {
                continue;  // stray bytes after a message's end
            }
            ++client.sysexBytes;
            if (client.sysex.size() < kMaxSysexBytes)
                client.sysex.push_back(byte);
            if (byte == 0xF7) {
                client.inSysex = false;
                if (client.sysexBytes == client.sysex.size()) {
                    status = SendMessage(client, client.sysex.data(), client.sysex.size());
                } else {
                    LogError(kSource, __LINE__,
                             "A %zu-byte MIDI message is refused: %s delivers at most %zu bytes whole",
                             client.sysexBytes, RtMidiServices::ApiName(api),
                             RtMidiServices::MaxMessageBytes(api));
                    status = kTooLong;
                }
                client.sysex.clear();
            }
        }
        return status;
    }
};

std::optional<RtMidiServices::Api> RtMidiServices::ApiByName(const std::string& name)
{
    if (name == "alsa")
        return Api::Alsa;
    if (name == "jack")
        return Api::Jack;
    return std::nullopt;
}

bool RtMidiServices::Built(Api api)
{
    return Compiled(api == Api::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK);
}

std::string RtMidiServices::LibraryVersion()
{
    return RtMidi::getVersion();
}

size_t RtMidiServices::MaxMessageBytes(Api api)
{
    return api == Api::Alsa ? kMaxAlsaMessageBytes : kMaxJackMessageBytes;
}

const char* RtMidiServices::ApiName(Api api)
{
    return api == Api::Alsa ? "alsa" : "jack";
}

std::optional<RtMidiServices::Api> RtMidiServices::ChooseApi(std::optional<Api> requested,
                                                              std::string* why)
{
    std::error_code error;
    const bool alsa = Compiled(RtMidi::LINUX_ALSA) && std::filesystem::exists("/dev/snd/seq", error);
    auto jack = [] { return Compiled(RtMidi::UNIX_JACK) && JackServerRunning(); };
    if (requested == Api::Alsa) {
        if (alsa)
            return Api::Alsa;
        *why = "the ALSA sequencer (/dev/snd/seq) is not available";
        return std::nullopt;
    }
    if (requested == Api::Jack) {
        if (jack())
            return Api::Jack;
        *why = "no JACK server is running";
        return std::nullopt;
    }
    if (alsa)
        return Api::Alsa;
    if (jack())
        return Api::Jack;
    *why = "neither the ALSA sequencer (/dev/snd/seq) nor a JACK server is available";
    return std::nullopt;
}

std::string RtMidiServices::ModelOfPort(const std::string& portName,
                                        const std::vector<std::string>& allNames)
{
    auto clientOf = [](const std::string& name) { return name.substr(0, name.find(':')); };
    static const std::regex renamed("(.*)-[0-9][0-9]");
    auto baseOf = [](const std::string& client) {
        std::smatch match;
        return std::regex_match(client, match, renamed) ? std::optional(match[1].str())
                                                        : std::nullopt;
    };
    const std::string client = clientOf(portName);
    const std::optional<std::string> base = baseOf(client);
    if (!base)
        return client;
    // JACK's renamed clients of one name: the name's own client, or a
    // second renamed one (the first of several devices of a model gone).
    for (const std::string& other : allNames) {
        const std::string otherClient = clientOf(other);
        if (otherClient == *base || (otherClient != client && baseOf(otherClient) == base))
            return *base;
    }
    return client;
}

RtMidiServices::RtMidiServices(Api api) : api_(api), impl_(std::make_unique<Impl>())
{
    impl_->api = api;
    impl_->owner = this;
    impl_->StartWatching();
}

RtMidiServices::~RtMidiServices()
{
    impl_->StopWatching();
    std::vector<MidiObject> clients;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& [handle, client] : impl_->clients)
            clients.push_back(handle);
    }
    for (MidiObject client : clients)
        ClientDispose(client);
    std::map<MidiObject, std::unique_ptr<Impl::Published>> published;
    {
        std::lock_guard lock(impl_->mutex);
        published.swap(impl_->published);
    }
}

MidiStatus RtMidiServices::ClientCreate(const std::string& name, MidiObject* client)
{
    *client = 0;
    auto created = std::make_unique<Impl::Client>();
    created->name = name;
    try {
        created->out = MakeOutput(api_, name, created->outErrors);
        created->in = MakeInput(api_, name, created->inErrors);
    } catch (const RtMidiError& error) {
        LogError(kSource, __LINE__, "%s", error.what());
        return kNoClient;
    }
    std::lock_guard lock(impl_->mutex);
    *client = ++impl_->lastHandle;
    impl_->clients[*client] = std::move(created);
    return 0;
}

MidiStatus RtMidiServices::ClientDispose(MidiObject client)
{
    std::unique_ptr<Impl::Client> gone;
    {
        std::lock_guard lock(impl_->mutex);
        const auto found = impl_->clients.find(client);
        if (found == impl_->clients.end())
            return kInvalidObject;
        gone = std::move(found->second);
        impl_->clients.erase(found);
        std::erase_if(impl_->connections, [&](const auto& connection) {
            const auto port = impl_->ports.find(connection.second.outputPort);
            return port != impl_->ports.end() && port->second.client == client;
        });
        std::erase_if(impl_->ports, [&](const auto& port) { return port.second.client == client; });
    }
    {
        std::lock_guard lock(gone->delivery.mutex);
        gone->delivery.active = false;
    }
    try {
        if (gone->callbackSet)
            gone->in->cancelCallback();
        gone->in.reset();
        gone->out.reset();
    } catch (const RtMidiError& error) {
        LogError(kSource, __LINE__, "%s", error.what());
    }
    return 0;
}

MidiStatus RtMidiServices::OutputPortCreate(MidiObject client, const std::string& name,
                                            MidiObject* port)
{
    *port = 0;
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->clients.find(client);
    if (found == impl_->clients.end())
        return kInvalidObject;
    if (found->second->outputPort != 0)
        return kPortBusy;
    *port = ++impl_->lastHandle;
    impl_->ports[*port] = {client, name, false};
    found->second->outputPort = *port;
    return 0;
}

MidiStatus RtMidiServices::InputPortCreate(MidiObject client, const std::string& name,
                                           MidiReadCallback readProc, void* readContext,
                                           MidiObject* port)
{
    *port = 0;
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->clients.find(client);
    if (found == impl_->clients.end())
        return kInvalidObject;
    Impl::Client& owner = *found->second;
    if (owner.inputPort != 0)
        return kPortBusy;
    *port = ++impl_->lastHandle;
    impl_->ports[*port] = {client, name, true};
    owner.inputPort = *port;
    std::lock_guard delivery(owner.delivery.mutex);
    owner.delivery.proc = readProc;
    owner.delivery.readContext = readContext;
    try {
        // The callback stays set when the port is disposed: a new port of
        // the client delivers through the same one.
        if (!owner.callbackSet)
            owner.in->setCallback(Delivery::Callback, &owner.delivery);
        owner.callbackSet = true;
    } catch (const RtMidiError& error) {
        LogError(kSource, __LINE__, "%s", error.what());
    }
    return 0;
}

MidiStatus RtMidiServices::PortDispose(MidiObject port)
{
    std::lock_guard lock(impl_->mutex);
    Impl::Client* client = impl_->ClientOf(port);
    if (!client)
        return kInvalidObject;
    const bool input = impl_->ports[port].input;
    impl_->ports.erase(port);
    try {
        if (input) {
            {
                std::lock_guard delivery(client->delivery.mutex);
                client->delivery.active = false;
            }
            client->inputPort = 0;
            client->inConnectedTo = 0;
            if (client->in->isPortOpen())
                client->in->closePort();
        } else {
            client->outputPort = 0;
            client->outConnectedTo = 0;
            client->inSysex = false;
            if (client->out->isPortOpen())
                client->out->closePort();
        }
    } catch (const RtMidiError& error) {
        LogError(kSource, __LINE__, "%s", error.what());
    }
    return 0;
}

MidiStatus RtMidiServices::PortConnectSource(MidiObject port, MidiObject source)
{
    std::lock_guard lock(impl_->mutex);
    Impl::Client* client = impl_->ClientOf(port);
    const auto endpoint = impl_->endpoints.find(source);
    if (!client || !impl_->ports[port].input || endpoint == impl_->endpoints.end() ||
        !endpoint->second.source)
        return kInvalidObject;
    if (!impl_->Current(endpoint->second))
        return kEndpointGone;
    {
        std::lock_guard delivery(client->delivery.mutex);
        client->delivery.active = true;
    }
    if (!impl_->OpenOn(*client->in, client->inErrors, endpoint->second.portName,
                       impl_->ports[port].name)) {
        std::lock_guard delivery(client->delivery.mutex);
        client->delivery.active = false;
        return kEndpointGone;
    }
    client->inConnectedTo = source;
    return 0;
}

MidiStatus RtMidiServices::PortDisconnectSource(MidiObject port, MidiObject source)
{
    std::lock_guard lock(impl_->mutex);
    Impl::Client* client = impl_->ClientOf(port);
    if (!client || client->inConnectedTo != source)
        return kInvalidObject;
    {
        std::lock_guard delivery(client->delivery.mutex);
        client->delivery.active = false;
    }
    client->inConnectedTo = 0;
    try {
        if (client->in->isPortOpen())
            client->in->closePort();
    } catch (const RtMidiError& error) {
        LogError(kSource, __LINE__, "%s", error.what());
    }
    return 0;
}

std::vector<MidiEndpoint> RtMidiServices::Endpoints()
{
    std::lock_guard lock(impl_->mutex);
    Impl::Client* client = impl_->AnyClient();
    if (!client)
        return {};
    // Each of RtMidi's lists read once; on JACK a model name depends on them all.
    const std::vector<std::string> outputs = Impl::PortNames(*client->out);
    const std::vector<std::string> inputs = Impl::PortNames(*client->in);
    std::vector<std::string> all;
    if (api_ == Api::Jack) {
        all = outputs;
        all.insert(all.end(), inputs.begin(), inputs.end());
    }
    std::vector<MidiEndpoint> endpoints;
    for (const bool source : {false, true}) {
        for (const std::string& name : source ? inputs : outputs)
            endpoints.push_back({impl_->HandleFor(source, name),
                                 source ? MidiEndpoint::Kind::Source
                                        : MidiEndpoint::Kind::Destination,
                                 ModelOfPort(name, all), name});
    }
    return endpoints;
}

MidiStatus RtMidiServices::Connect(const MidiConnectionSpec& spec, MidiObject* connection)
{
    *connection = 0;
    Impl::Connection opened;
    opened.destination = spec.destination;
    opened.source = spec.source;
    MidiStatus status = OutputPortCreate(spec.client, spec.outputPortName, &opened.outputPort);
    if (status == 0)
        status = InputPortCreate(spec.client, spec.inputPortName, spec.readProc, spec.readContext,
                                 &opened.inputPort);
    if (status == 0 && spec.source != 0)
        status = PortConnectSource(opened.inputPort, spec.source);
    if (status != 0) {
        // Nothing is left open.
        if (opened.inputPort != 0)
            PortDispose(opened.inputPort);
        if (opened.outputPort != 0)
            PortDispose(opened.outputPort);
        return status;
    }
    std::lock_guard lock(impl_->mutex);
    *connection = ++impl_->lastHandle;
    impl_->connections[*connection] = opened;
    return 0;
}

MidiStatus RtMidiServices::Disconnect(MidiObject connection)
{
    Impl::Connection closing;
    {
        std::lock_guard lock(impl_->mutex);
        const auto found = impl_->connections.find(connection);
        if (found == impl_->connections.end())
            return kInvalidObject;
        closing = found->second;
        impl_->connections.erase(found);
    }
    if (closing.source != 0)
        PortDisconnectSource(closing.inputPort, closing.source);
    PortDispose(closing.inputPort);
    PortDispose(closing.outputPort);
    return 0;
}

MidiStatus RtMidiServices::Send(MidiObject connection, MidiPacketList packets)
{
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->connections.find(connection);
    Impl::Client* client =
        found == impl_->connections.end() ? nullptr : impl_->ClientOf(found->second.outputPort);
    if (!client)
        return kInvalidObject;
    if (const MidiStatus status = impl_->ConnectOutput(*client, found->second.destination,
                                                       impl_->ports[found->second.outputPort].name))
        return status;
    MidiStatus status = 0;
    for (const MidiPacket& packet : packets)
        if (const MidiStatus sent = impl_->SendJoined(*client, packet.bytes))
            status = sent;
    return status;
}

MidiStatus RtMidiServices::SendSysex(MidiObject connection, MidiSysexSendRequest* request)
{
    {
        std::lock_guard lock(impl_->mutex);
        const auto found = impl_->connections.find(connection);
        Impl::Client* client = found == impl_->connections.end()
                                   ? nullptr
                                   : impl_->ClientOf(found->second.outputPort);
        if (!client || request == nullptr)
            return kInvalidObject;
        if (const MidiStatus status = impl_->ConnectOutput(
                *client, found->second.destination, impl_->ports[found->second.outputPort].name))
            return status;
        if (const MidiStatus status =
                impl_->SendMessage(*client, request->data, request->bytesToSend))
            return status;
    }
    // Sent: RtMidi has taken the bytes. The callback is read first: once
    // `complete` is set the caller may free the record.
    const auto completionProc = request->completionProc;
    request->complete.store(true, std::memory_order_release);
    if (completionProc)
        completionProc(request);
    return 0;
}

MidiStatus RtMidiServices::DevicePublish(const std::string& name,
                                         DeviceReceiveCallback receiveProc, void* context,
                                         MidiObject* device)
{
    *device = 0;
    if (receiveProc == nullptr)
        return kInvalidObject;
    auto published = std::make_unique<Impl::Published>();
    published->proc = receiveProc;
    published->context = context;
    try {
        published->out = MakeOutput(api_, name, published->outErrors);
        published->out->openVirtualPort("out");
        published->in = MakeInput(api_, name, published->inErrors);
        published->in->setCallback(Impl::Published::Callback, published.get());
        published->in->openVirtualPort("in");
    } catch (const RtMidiError& error) {
        LogError(kSource, __LINE__, "%s", error.what());
        return kNoClient;
    }
    if (published->inErrors.Failed() || published->outErrors.Failed())
        return kRefused;
    std::lock_guard lock(impl_->mutex);
    *device = ++impl_->lastHandle;
    impl_->published[*device] = std::move(published);
    return 0;
}

MidiStatus RtMidiServices::DeviceEmit(MidiObject device, std::span<const uint8_t> bytes,
                                      uint32_t delayMs)
{
    if (bytes.size() > MaxMessageBytes(api_)) {
        LogError(kSource, __LINE__,
                 "A %zu-byte MIDI message is refused: %s delivers at most %zu bytes whole",
                 bytes.size(), ApiName(api_), MaxMessageBytes(api_));
        return kTooLong;
    }
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->published.find(device);
    if (found == impl_->published.end())
        return kInvalidObject;
    Impl::Published* published = found->second.get();
    published->sender.Post(delayMs, [published, message = std::vector<uint8_t>(
                                                    bytes.begin(), bytes.end())] {
        try {
            published->out->sendMessage(&message);
        } catch (const RtMidiError& error) {
            LogError(kSource, __LINE__, "%s", error.what());
        }
    });
    return 0;
}

MidiStatus RtMidiServices::DeviceWithdraw(MidiObject device)
{
    std::unique_ptr<Impl::Published> gone;
    {
        std::lock_guard lock(impl_->mutex);
        const auto found = impl_->published.find(device);
        if (found == impl_->published.end())
            return kInvalidObject;
        gone = std::move(found->second);
        impl_->published.erase(found);
    }
    return 0;  // `gone` stops its threads and closes its ports
}

}  // namespace velk
