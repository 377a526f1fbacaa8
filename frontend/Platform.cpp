#include "frontend/Platform.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/System.h"

#if VELK_WITH_RTMIDI
#include "platform/rtmidi/RtMidiServices.h"
#endif

namespace velk {

struct Platform::RealMidi {
#if VELK_WITH_RTMIDI
    std::unique_ptr<RtMidiServices> services;
#endif
};

std::vector<std::string> Platform::MidiApiNames()
{
#if VELK_WITH_RTMIDI
    return {"alsa", "jack"};
#else
    return {};
#endif
}

std::string Platform::MidiLibraryVersion()
{
#if VELK_WITH_RTMIDI
    return "RtMidi " + RtMidiServices::LibraryVersion();
#else
    return {};
#endif
}

std::string Platform::SequencerRefusal(const std::filesystem::path& device,
                                      int (*check)(const std::filesystem::path&))
{
    std::error_code missing;
    if (!std::filesystem::exists(device, missing))
        return {};
    const int error = (check ? check : DeviceAccessError)(device);
    if (error == 0)
        return {};
    std::string why = "the ALSA sequencer " + device.string() + " cannot be opened (" +
                      std::strerror(error) + ")";
    if (error == EACCES || error == EPERM)
        why += ": to be allowed, add your user to the audio group "
               "(sudo usermod -aG audio $USER) and log in again";
    return why;
}

std::unique_ptr<Platform> Platform::Open(const PlatformOptions& options, std::string* error)
{
    std::unique_ptr<Platform> platform(new Platform);
    platform->drivers_ = SystemDriverRegistry();

    if (!options.simulate.empty()) {
        if (!options.resources) {
            *error = "no resources folder (velk.ini) beside the program or in "
                     "../share/velk-update; choose one with --resources DIR";
            return nullptr;
        }
        platform->simulation_ = sim::Simulation::Start(*options.resources, options.simulate,
                                                       error, options.simulation);
        if (!platform->simulation_)
            return nullptr;
        platform->midiSystem_ = "simulated";
        platform->midi_ = &platform->simulation_->midi();
        return platform;
    }

    platform->real_ = std::make_unique<RealMidi>();
#if VELK_WITH_RTMIDI
    std::optional<RtMidiServices::Api> requested;
    if (!options.midiApi.empty()) {
        requested = RtMidiServices::ApiByName(options.midiApi);
        if (!requested) {
            *error = "--midi-api takes alsa or jack, not '" + options.midiApi + "'";
            return nullptr;
        }
    }
    std::string why;
    // A sequencer the user may not open is said as such; unless ALSA was
    // asked for, JACK serves instead when a server runs.
    std::optional<RtMidiServices::Api> chosen;
    const std::string refused =
        requested == RtMidiServices::Api::Jack ? "" : SequencerRefusal("/dev/snd/seq");
    if (refused.empty()) {
        chosen = RtMidiServices::ChooseApi(requested, &why);
    } else if (requested == RtMidiServices::Api::Alsa) {
        why = refused;
    } else {
        chosen = RtMidiServices::ChooseApi(RtMidiServices::Api::Jack, &why);
        if (!chosen)
            why = "no JACK server is running, and " + refused;
    }
    if (const auto api = chosen) {
        platform->real_->services = std::make_unique<RtMidiServices>(*api);
        platform->midiSystem_ = RtMidiServices::ApiName(*api);
        platform->midi_ = platform->real_->services.get();
    } else {
        platform->noMidiReason_ = why;
    }
#else
    if (!options.midiApi.empty()) {
        *error = "--midi-api: this program was built without a real MIDI system";
        return nullptr;
    }
    platform->noMidiReason_ = "this program was built without a real MIDI system "
                              "(only --simulate works)";
#endif
    return platform;
}

Platform::~Platform() = default;

}  // namespace velk
