/*
 * Builds the table of real MIDI backends once and chooses one row from it for the updater or the
 * simulator. Choose keeps the built rows, narrows them to the one named when a name is given,
 * drops those that cannot do what is asked, and returns the first whose state() is usable. When
 * none is usable, it returns the rows' reasons merged into one message. An empty optional with
 * `*error` set means the request itself names nothing usable. A value without a row means nothing
 * could be opened here.
 */
#include "platform/MidiBackends.h"

#include <algorithm>

// The rows: each real MIDI backend built in adds its own here, in the order
// they are tried when none is asked for.
#if VELK_WITH_RTMIDI
#include "platform/rtmidi/RtMidiBackends.h"
// Expands inside the lambda that fills the table, where `rows` is in scope; without RtMidi it
// expands to nothing and the table stays empty.
#define VELK_RTMIDI_ROWS AppendRtMidiBackends(rows);
#else
#define VELK_RTMIDI_ROWS
#endif

namespace velk {

std::span<const MidiBackend> MidiBackends()
{
    // The table is filled on the first call only; the returned span refers to this static vector
    // and stays valid for the rest of the program.
    static const std::vector<MidiBackend> table = [] {
        std::vector<MidiBackend> rows;
        VELK_RTMIDI_ROWS
        return rows;
    }();
    return table;
}

namespace {

std::string Join(const std::vector<std::string>& items, const std::string& separator)
{
    std::string joined;
    for (const std::string& item : items)
        joined += (joined.empty() ? "" : separator) + item;
    return joined;
}

// "a or b", "a, b or c".
std::string JoinOr(const std::vector<std::string>& items)
{
    if (items.size() < 2)
        return Join(items, "");
    // For {"a", "b", "c"}: Join({"a", "b"}, ", ") gives "a, b", then " or c" is added. One item
    // comes back as it is; none gives "".
    return Join({items.begin(), items.end() - 1}, ", ") + " or " + items.back();
}

// Why none of `rows` (their states `states`) can be opened: each one's
// reason; "neither ... nor ... is available" when none is there at all.
std::string WhyNone(const std::vector<const MidiBackend*>& rows,
                    const std::vector<MidiBackendState>& states)
{
    std::vector<std::string> absent;
    std::vector<std::string> refused;
    std::vector<std::string> needs;
    for (size_t i = 0; i < rows.size(); ++i) {
        (states[i].refused ? refused : absent).push_back(states[i].why);
        needs.push_back(rows[i]->needs);
    }
    // Nothing refused: a single row gives its own reason, and several give their needs, such as
    // "neither A nor B is available".
    if (refused.empty())
        return rows.size() == 1 ? absent.front() : "neither " + Join(needs, " nor ") + " is available";
    absent.insert(absent.end(), refused.begin(), refused.end());
    return Join(absent, ", and ");
}

}  // namespace

std::vector<std::string> MidiBackendNames(std::span<const MidiBackend> rows)
{
    std::vector<std::string> names;
    for (const MidiBackend& row : rows)
        if (row.built())
            names.push_back(row.name);
    return names;
}

std::string MidiLibraryVersions(std::span<const MidiBackend> rows)
{
    std::vector<std::string> versions;
    for (const MidiBackend& row : rows) {
        if (!row.built())
            continue;
        std::string version = row.libraryVersion();
        // Two rows on the same library version give a single entry, kept in first-seen order.
        if (std::find(versions.begin(), versions.end(), version) == versions.end())
            versions.push_back(std::move(version));
    }
    return Join(versions, ", ");
}

namespace {

// The row OpenMidiBackend and OpenMidiPublisher open among `rows` (those
// that can do what is asked), by `requested` as they say, and why none is.
struct Choice {
    const MidiBackend* row = nullptr;  // nullptr when none can be opened
    std::string why;
};

std::optional<Choice> Choose(const std::string& requested, std::string* error,
                             std::span<const MidiBackend> rows,
                             bool (*able)(const MidiBackend& row))
{
    std::vector<const MidiBackend*> built;
    for (const MidiBackend& row : rows)
        if (row.built())
            built.push_back(&row);
    if (!requested.empty()) {
        if (built.empty()) {
            *error = "--midi-api: this program was built without a real MIDI system";
            return std::nullopt;
        }
        const auto named = std::find_if(built.begin(), built.end(),
                                        [&](const MidiBackend* row) { return row->name == requested; });
        if (named == built.end()) {
            *error = "--midi-api takes " + JoinOr(MidiBackendNames(rows)) + ", not '" + requested + "'";
            return std::nullopt;
        }
        if (!able(**named)) {
            *error = "--midi-api: " + requested + " cannot publish devices";
            return std::nullopt;
        }
        built = {*named};
    }
    // When a name was given, `built` already holds only that row, which passed `able`, so nothing
    // is erased.
    std::erase_if(built, [&](const MidiBackend* row) { return !able(*row); });
    if (built.empty())
        return Choice{nullptr,
                      "this program was built without a real MIDI system "
                      "(only --simulate works)"};
    std::vector<MidiBackendState> states;
    // Rows are asked in table order, and the loop stops at the first usable one, so later rows'
    // state() is never called.
    for (const MidiBackend* row : built) {
        states.push_back(row->state());
        if (states.back().usable)
            return Choice{row, {}};
    }
    // Here every row in `built` has its state in `states`, in step, as WhyNone indexes both
    // together.
    return Choice{nullptr, WhyNone(built, states)};
}

}  // namespace

std::optional<OpenedMidi> OpenMidiBackend(const std::string& requested, std::string* error,
                                          std::span<const MidiBackend> rows)
{
    const std::optional<Choice> choice =
        Choose(requested, error, rows, [](const MidiBackend&) { return true; });
    if (!choice)
        return std::nullopt;
    // Not an error: the caller gets a value with no services and the reason why.
    if (!choice->row)
        return OpenedMidi{nullptr, {}, choice->why};
    return OpenedMidi{choice->row->create(), choice->row->name, {}};
}

std::optional<OpenedPublisher> OpenMidiPublisher(const std::string& requested, std::string* error,
                                                 std::span<const MidiBackend> rows)
{
    const std::optional<Choice> choice = Choose(
        requested, error, rows, [](const MidiBackend& row) { return bool(row.createPublisher); });
    if (!choice)
        return std::nullopt;
    if (!choice->row)
        return OpenedPublisher{nullptr, {}, choice->why};
    return OpenedPublisher{choice->row->createPublisher(), choice->row->name, {}};
}

}  // namespace velk
