// What the terminal front end shows for each outcome: the window's own
// texts, in one place.
#pragma once

#include <cstdint>
#include <string>

namespace velk::cli {

struct Outcome {
    std::string headline;  // the window's device line
    std::string details;   // the window's message area
    bool failure = false;
};

// `device`: the model name; `driverVersion`: the installed driver's.
Outcome SearchOutcome(int32_t code, const std::string& device, const std::string& driverVersion);
// `fileName`, `foundPid`, `midiStarted`: what the Updater tells after the attempt.
Outcome ConnectOutcome(int32_t code, const std::string& current, const std::string& offered,
                       const std::string& fileName, const std::string& foundPid, bool midiStarted);
Outcome UpdateOutcome(int32_t code, const std::string& text);

}  // namespace velk::cli
