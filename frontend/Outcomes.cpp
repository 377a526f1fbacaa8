#include "frontend/Outcomes.h"

namespace velk {
namespace {

constexpr char kRerun[] = "\n\nNow close this window and re-run the update app.";
constexpr char kRecommendation[] =
    "We recommend that you close all Audio and MIDI applications before proceeding.\n\n"
    "It will take 3-5 minutes to reprogram your Velk firmware.";
// The window then waits for its Connect button; the terminal goes on.
constexpr char kPressConnect[] = "\n\nPress Connect to continue.";

Outcome Unexpected(int32_t result)
{
    return {"Unexpected result:" + std::to_string(result), "", true, false};
}

Outcome Search(const Facts& facts, Wording wording)
{
    switch (facts.result) {
    case UpdateResult::kSuccess:
        return {"Found: " + facts.device,
                std::string(kRecommendation) + (wording == Wording::Window ? kPressConnect : ""),
                false, true};
    case UpdateResult::kNoDevice:
        return {"No Velk Device Found",
                std::string("Please check your Velk device is connected and powered on.") + kRerun,
                true, true};
    case UpdateResult::kSeveralDevices:
        return {"More than one Velk Device Found!",
                std::string("Please ensure that the Velk device you want to test is the only one "
                            "connected.") +
                    kRerun,
                true, true};
    case UpdateResult::kDriverTooOld:
        return {"Found: " + facts.device + " with driver: " + facts.driverVersion,
                "Your Velk Driver is too old.\n\nPlease uninstall your Velk driver. Then re-run "
                "this update app.",
                true, true};
    default:
        return Unexpected(facts.result);
    }
}

Outcome Connect(const Facts& facts)
{
    if (facts.result == UpdateResult::kSuccess)
        return {std::nullopt,
                "Connected Device Firmware Version " + facts.currentVersion +
                    "\n\nUpdate to Version " + facts.offeredVersion + "?",
                false, true};
    std::string headline;
    bool known = true;
    switch (facts.result) {
    case UpdateResult::kOpenFailed:
        headline = "Could not open file: " + facts.imageName;
        break;
    case UpdateResult::kNoBootloader:
        headline = facts.midiStarted ? "Cannot start bootloader" : "Could not start MIDI IO";
        break;
    case UpdateResult::kNoVersion:
        headline = "Version check failed";
        break;
    case UpdateResult::kPidMismatch:
        headline = "PIDs do not match. Found " + facts.productId;
        break;
    default:
        headline = "Unknown error";
        known = false;
        break;
    }
    return {headline, std::string("There was a problem during connection") + kRerun, true, known};
}

Outcome Update(const Facts& facts)
{
    if (facts.result == UpdateResult::kSuccess)
        return {std::nullopt,
                "Firmware update completed successfully.\n\nPlease REBOOT your Velk device\n"
                "(Power Off then Power On)",
                false, true};
    return {std::nullopt, facts.message + kRerun, true, true};
}

}  // namespace

Outcome DescribeOutcome(const Facts& facts, Wording wording)
{
    switch (facts.stage) {
    case Stage::Search:
        return Search(facts, wording);
    case Stage::Connect:
        return Connect(facts);
    case Stage::Update:
        return Update(facts);
    }
    return Unexpected(facts.result);
}

}  // namespace velk
