/*
 * Builds each stage's Outcome from its Facts as a list of TextPiece formats with their arguments,
 * then flattens those pieces with Fill and Plain into the plain headline and details. The pieces
 * are kept as well, for a front end that translates them. DescribeOutcome dispatches on the stage
 * to Search, Connect or Update. Each of these switches on the result and picks the window's or the
 * terminal's words where they differ. Every Outcome here is assembled by Make from the same pieces
 * it flattens, so the plain text and the pieces agree. A result that a stage does not handle comes
 * out with known false.
 */
#include "frontend/Outcomes.h"

#include <utility>

// Marks a format for Qt's translation tools, which read this file; the text
// itself is the format.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif

namespace velk {
namespace {

// These pieces carry no arguments, so Fill copies them unchanged; both start with a blank line so
// they form their own paragraph.
const TextPiece kRerun{
    QT_TRANSLATE_NOOP("velk::Outcomes", "\n\nNow close this window and re-run the update app."),
    {}};
// The terminal's words where the window's speak of the window.
const TextPiece kRunAgain{QT_TRANSLATE_NOOP("velk::Outcomes", "\n\nRun velk-update-cli again."),
                          {}};

// Connect and Update failures end with this piece; Search chooses kWatching, kWatchingSeveral or
// kRunAgain inline instead.
const TextPiece& Rerun(Wording wording)
{
    return wording == Wording::Window ? kRerun : kRunAgain;
}

// The window searches again by itself whenever a device is plugged in or
// out: it says so instead of asking to be closed and run again.
const TextPiece kWatching{
    QT_TRANSLATE_NOOP("velk::Outcomes", "\n\nPlug in the device; this window will find it."),
    {}};
const TextPiece kWatchingSeveral{
    QT_TRANSLATE_NOOP("velk::Outcomes",
                      "\n\nThis window searches again whenever a device is plugged in or out."),
    {}};

const TextPiece kRecommendation{
    QT_TRANSLATE_NOOP(
        "velk::Outcomes",
        "We recommend that you close all Audio and MIDI applications before proceeding.\n\n"
        "It will take 3-5 minutes to reprogram your Velk firmware."),
    {}};
// The window then waits for its Connect button; the terminal goes on.
const TextPiece kPressConnect{QT_TRANSLATE_NOOP("velk::Outcomes", "\n\nPress Connect to continue."),
                              {}};

// With no headline, outcome.headline stays empty, meaning the device line stays as it was; `known`
// defaults to true for the stages' named results.
Outcome Make(std::optional<OutcomeText> headline, OutcomeText details, bool failure,
             bool known = true)
{
    Outcome outcome;
    if (headline)
        outcome.headline = Plain(*headline);
    outcome.details = Plain(details);
    outcome.failure = failure;
    outcome.known = known;
    // These moves must come after both Plain calls, because they leave headline and details
    // moved-from.
    outcome.headlineText = std::move(headline);
    outcome.detailsText = std::move(details);
    return outcome;
}

// known is false, so the window changes nothing and the terminal reports it; result 42 gives the
// headline "Unexpected result:42" with empty details.
Outcome Unexpected(int32_t result)
{
    return Make(OutcomeText{{QT_TRANSLATE_NOOP("velk::Outcomes", "Unexpected result:%1"),
                             {std::to_string(result)}}},
                {}, true, false);
}

Outcome Search(const Facts& facts, Wording wording)
{
    switch (facts.result) {
    case UpdateResult::kSuccess: {
        OutcomeText details{kRecommendation};
        // The window adds "Press Connect to continue." because it waits for its button; the
        // terminal goes on by itself.
        if (wording == Wording::Window)
            details.push_back(kPressConnect);
        // The headline fills %1 with facts.device.
        return Make(OutcomeText{{QT_TRANSLATE_NOOP("velk::Outcomes", "Found: %1"), {facts.device}}},
                    std::move(details), false);
    }
    case UpdateResult::kNoDevice:
        return Make(
            OutcomeText{{QT_TRANSLATE_NOOP("velk::Outcomes", "No Velk Device Found"), {}}},
            {{QT_TRANSLATE_NOOP("velk::Outcomes",
                                "Please check your Velk device is connected and powered on."),
              {}},
             wording == Wording::Window ? kWatching : kRunAgain},
            true);
    case UpdateResult::kSeveralDevices:
        // The terminal can pick one device, so its words point to --device and --list; the window
        // can only ask that one device be connected.
        return Make(
            OutcomeText{
                {QT_TRANSLATE_NOOP("velk::Outcomes", "More than one Velk Device Found!"), {}}},
            {wording == Wording::Window
                 ? TextPiece{QT_TRANSLATE_NOOP("velk::Outcomes",
                                               "Please ensure that the Velk device you want to "
                                               "test is the only one connected."),
                             {}}
                 : TextPiece{QT_TRANSLATE_NOOP("velk::Outcomes",
                                               "Choose one with --device HANDLE (--list shows "
                                               "them), or connect only that one."),
                             {}},
             wording == Wording::Window ? kWatchingSeveral : kRunAgain},
            true);
    case UpdateResult::kDriverTooOld:
        return Make(
            OutcomeText{{QT_TRANSLATE_NOOP("velk::Outcomes", "Found: %1 with driver: %2"),
                         {facts.device, facts.driverVersion}}},
            {wording == Wording::Window
                 ? TextPiece{QT_TRANSLATE_NOOP("velk::Outcomes",
                                               "Your Velk Driver is too old.\n\nPlease "
                                               "uninstall your Velk driver. Then re-run this "
                                               "update app."),
                             {}}
                 : TextPiece{QT_TRANSLATE_NOOP("velk::Outcomes",
                                               "Your Velk Driver is too old.\n\nPlease "
                                               "uninstall your Velk driver. Then run "
                                               "velk-update-cli again."),
                             {}}},
            true);
    default:
        return Unexpected(facts.result);
    }
}

Outcome Connect(const Facts& facts, Wording wording)
{
    // The window asks its question with both versions. The terminal branch below states the
    // current version, then "Image of unknown version: " when offeredVersion is empty or "Image
    // Version %1: " otherwise. It ends with the image path, size and SHA-256; for example,
    // imageBytes 1024 appears as "(1024 bytes, SHA-256 ...)".
    if (facts.result == UpdateResult::kSuccess && wording == Wording::Window)
        return Make(
            std::nullopt,
            {{QT_TRANSLATE_NOOP("velk::Outcomes",
                                "Connected Device Firmware Version %1\n\nUpdate to Version %2?"),
              {facts.currentVersion, facts.offeredVersion}}},
            false);
    // The terminal asks its own question after this; it names the very file
    // it is about to write, which may be one given on its command line, and
    // whose version it may not know.
    if (facts.result == UpdateResult::kSuccess)
        return Make(
            std::nullopt,
            {{QT_TRANSLATE_NOOP("velk::Outcomes", "Connected Device Firmware Version %1\n\n"),
              {facts.currentVersion}},
             facts.offeredVersion.empty()
                 ? TextPiece{QT_TRANSLATE_NOOP("velk::Outcomes", "Image of unknown version: "), {}}
                 : TextPiece{QT_TRANSLATE_NOOP("velk::Outcomes", "Image Version %1: "),
                             {facts.offeredVersion}},
             {QT_TRANSLATE_NOOP("velk::Outcomes", "%1 (%2 bytes, SHA-256 %3)"),
              {facts.imagePath, std::to_string(facts.imageBytes), facts.imageSha256}}},
            false);
    TextPiece headline;
    // Only the default case below clears this flag; the four named connect failures stay known
    // even though they fail.
    bool known = true;
    switch (facts.result) {
    case UpdateResult::kOpenFailed:
        headline = {QT_TRANSLATE_NOOP("velk::Outcomes", "Could not open file: %1"),
                    {facts.imageName}};
        break;
    case UpdateResult::kNoBootloader:
        headline = {facts.midiStarted
                        ? QT_TRANSLATE_NOOP("velk::Outcomes", "Cannot start bootloader")
                        : QT_TRANSLATE_NOOP("velk::Outcomes", "Could not start MIDI IO"),
                    {}};
        break;
    case UpdateResult::kNoVersion:
        headline = {QT_TRANSLATE_NOOP("velk::Outcomes", "Version check failed"), {}};
        break;
    case UpdateResult::kPidMismatch:
        headline = {QT_TRANSLATE_NOOP("velk::Outcomes", "PIDs do not match. Found %1"),
                    {facts.productId}};
        break;
    default:
        headline = {QT_TRANSLATE_NOOP("velk::Outcomes", "Unknown error"), {}};
        known = false;
        break;
    }
    return Make(OutcomeText{std::move(headline)},
                {{QT_TRANSLATE_NOOP("velk::Outcomes", "There was a problem during connection"), {}},
                 Rerun(wording)},
                true, known);
}

Outcome Update(const Facts& facts, Wording wording)
{
    // On failure the Updater's message goes in as an argument of "%1", not as a format, so any '%'
    // in it is never filled; this piece is not marked for translation.
    if (facts.result == UpdateResult::kSuccess)
        return Make(
            std::nullopt,
            {{QT_TRANSLATE_NOOP("velk::Outcomes",
                                "Firmware update completed successfully.\n\nPlease REBOOT your "
                                "Velk device\n(Power Off then Power On)"),
              {}}},
            false);
    // The Updater's own words for what failed.
    return Make(std::nullopt, {{"%1", {facts.message}}, Rerun(wording)}, true);
}

}  // namespace

std::string Fill(std::string_view format, const std::vector<std::string>& args)
{
    std::string text;
    text.reserve(format.size());
    // A single pass, copying one character at a time unless it starts a usable %N.
    for (size_t i = 0; i < format.size(); ++i) {
        // At the last character next is '\0', so a trailing '%' is copied as it is.
        const char next = i + 1 < format.size() ? format[i + 1] : '\0';
        // Only one digit from 1 to 9 counts: "%10" with two args gives args[0] followed by '0',
        // and "%3" with two args is copied unchanged.
        if (format[i] == '%' && next >= '1' && next <= '9' &&
            static_cast<size_t>(next - '1') < args.size()) {
            text += args[static_cast<size_t>(next - '1')];
            // This skips the digit; the inserted argument is never rescanned, so a "%1" inside an
            // argument stays literal.
            ++i;
            continue;
        }
        text += format[i];
    }
    return text;
}

std::string Plain(const OutcomeText& text)
{
    std::string plain;
    for (const TextPiece& piece : text)
        plain += Fill(piece.format, piece.args);
    return plain;
}

Outcome DescribeOutcome(const Facts& facts, Wording wording)
{
    switch (facts.stage) {
    case Stage::Search:
        return Search(facts, wording);
    case Stage::Connect:
        return Connect(facts, wording);
    case Stage::Update:
        return Update(facts, wording);
    }
    // Reached only for a stage value outside the three handled above; it reports the result as
    // unexpected.
    return Unexpected(facts.result);
}

}  // namespace velk
