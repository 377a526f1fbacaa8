/*
 * Turns an ALSA sequencer device that exists but is refused into a message for the user, naming
 * the device and the errno text, and adding the audio-group remedy when the refusal is a
 * permission error.
 */
#include "platform/linux/AlsaSequencer.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/System.h"

namespace velk {

std::string AlsaSequencerRefusal(const std::filesystem::path& device,
                                 int (*check)(const std::filesystem::path&))
{
    std::error_code missing;
    // A missing device, or one whose existence cannot be checked, is no refusal: empty.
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

}  // namespace velk
