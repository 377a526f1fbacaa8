/*
 * Maps the Updater's result code for each stage (search, connect, update) to an Outcome: a
 * headline, the details text and whether it is a failure. Each function switches on the code and
 * returns the success text with failure false. A code it does not handle becomes a generic
 * "Unexpected result" or "Unknown error" line. Most failure details end with the same advice to
 * close the window and run the app again (kRerun); the search's too-old-driver text carries its
 * own.
 */
#include "cli/Texts.h"

#include "Common/Update/iUpdate.h"

namespace velk::cli {
namespace {

// It starts with two newlines, so appending it to any details text puts it in a paragraph of its
// own.
constexpr char kRerun[] = "\n\nNow close this window and re-run the update app.";

}  // namespace

Outcome SearchOutcome(int32_t code, const std::string& device, const std::string& driverVersion)
{
    switch (code) {
    case UpdateResult::kSuccess:
        // The window goes on to "Press Connect to continue."; here the
        // program goes on by itself.
        return {"Found: " + device,
                "We recommend that you close all Audio and MIDI applications before "
                "proceeding.\n\nIt will take 3-5 minutes to reprogram your Velk firmware.",
                false};
    case UpdateResult::kNoDevice:
        return {"No Velk Device Found",
                std::string("Please check your Velk device is connected and powered on.") + kRerun,
                true};
    case UpdateResult::kSeveralDevices:
        return {"More than one Velk Device Found!",
                std::string("Please ensure that the Velk device you want to test is the only one "
                            "connected.") +
                    kRerun,
                true};
    case UpdateResult::kDriverTooOld:
        return {"Found: " + device + " with driver: " + driverVersion,
                "Your Velk Driver is too old.\n\nPlease uninstall your Velk driver. Then re-run "
                "this update app.",
                true};
    default:
        // Any other code, say 7, gives the headline "Unexpected result:7" (no space after the
        // colon) with empty details, still marked as a failure.
        return {"Unexpected result:" + std::to_string(code), "", true};
    }
}

Outcome ConnectOutcome(int32_t code, const std::string& current, const std::string& offered,
                       const std::string& fileName, const std::string& foundPid, bool midiStarted)
{
    if (code == UpdateResult::kSuccess)
        return {"", "Connected Device Firmware Version " + current + "\n\nUpdate to Version " +
                        offered + "?",
                false};
    std::string headline;
    switch (code) {
    case UpdateResult::kOpenFailed:
        headline = "Could not open file: " + fileName;
        break;
    case UpdateResult::kNoBootloader:
        // One code covers two causes: with MIDI started, the bootloader did not start; without it,
        // MIDI itself could not be opened.
        headline = midiStarted ? "Cannot start bootloader" : "Could not start MIDI IO";
        break;
    case UpdateResult::kNoVersion:
        headline = "Version check failed";
        break;
    case UpdateResult::kPidMismatch:
        headline = "PIDs do not match. Found " + foundPid;
        break;
    default:
        headline = "Unknown error";
        break;
    }
    // Every failed connect code shares these details; only the headline tells the cases apart.
    return {headline, std::string("There was a problem during connection") + kRerun, true};
}

Outcome UpdateOutcome(int32_t code, const std::string& text)
{
    if (code == UpdateResult::kSuccess)
        return {"", "Firmware update completed successfully.\n\nPlease REBOOT your Velk device\n"
                    "(Power Off then Power On)",
                false};
    // On failure the Updater's own text becomes the details, followed by kRerun, and the headline
    // stays empty.
    return {"", text + kRerun, true};
}

}  // namespace velk::cli
