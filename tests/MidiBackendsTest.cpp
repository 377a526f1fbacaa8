// The table of real MIDI backends: which row is opened, and what is said
// when none can be, over rows that stand for the ALSA sequencer and JACK.
#include "platform/MidiBackends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/virtual/VirtualMidi.h"

namespace velk {
namespace {

// Every refused row gives this same reason, so the expected messages can be built from it.
constexpr const char* kRefused =
    "the ALSA sequencer /dev/snd/seq cannot be opened (Permission denied)";

// NotBuilt makes the row's first predicate return false, which the code under test treats as a row
// left out of the build.
enum class Seen { Usable, Absent, Refused, NotBuilt };

// A fake table plus a record of what was asked of it, so the tests can check that no more rows are
// checked or created than needed.
struct Rows {
    std::vector<MidiBackend> rows;
    std::vector<std::string> checked;  // rows whose state was asked, in order
    std::vector<std::string> created;
};

// A row named `name` that is in the state `seen`, noting in `log` what is
// asked of it.
MidiBackend Row(Rows& log, const std::string& name, const std::string& needs,
                const std::string& absent, Seen seen, const std::string& library = "Lib 1.0")
{
    // The row's parts, in order: its name, what it needs, whether it was built, its library
    // version, its state, how to create its services, and an empty publisher slot.
    return {name,
            needs,
            [seen] { return seen != Seen::NotBuilt; },
            [library] { return library; },
            [&log, name, absent, seen] {
                log.checked.push_back(name);
                if (seen == Seen::Refused)
                    return MidiBackendState{false, true, kRefused};
                // A usable row gives no reason; an absent row gives its `absent` text.
                return MidiBackendState{seen == Seen::Usable, false,
                                        seen == Seen::Usable ? "" : absent};
            },
            [&log, name]() -> std::unique_ptr<MidiServices> {
                log.created.push_back(name);
                // Inline delivery keeps the created services on this thread, with no real MIDI
                // system involved.
                return std::make_unique<VirtualMidi>(VirtualMidi::Delivery::Inline);
            },
            {}};  // no publisher
}

void MakeRows(Rows& log, Seen alsa, Seen jack)
{
    // ALSA comes first because, when no name is requested, rows are tried in table order.
    log.rows = {Row(log, "alsa", "the ALSA sequencer (/dev/snd/seq)",
                    "the ALSA sequencer (/dev/snd/seq) is not available", alsa),
                Row(log, "jack", "a JACK server", "no JACK server is running", jack)};
}

TEST(MidiBackends, OpensTheRowAskedForOrTheFirstUsableAndSaysWhyNone)
{
    struct Case {
        const char* name;
        Seen alsa, jack;
        std::string requested;
        std::string opened;                // the row opened; empty: none
        std::string why;                   // when none is opened
        std::vector<std::string> checked;  // the rows whose state was asked
    };
    // With no request, checking stops at the first usable row; a requested row is the only one
    // checked. When none opens, the result is still present, with an empty name, null services and
    // a reason. Two absent rows join their needs as "neither ... nor ...", and a refusal is added
    // after the absent row's reason. NotBuilt rows are never checked.
    const Case cases[] = {
        {"AlsaFirst", Seen::Usable, Seen::Usable, "", "alsa", "", {"alsa"}},
        {"JackWithoutSequencer", Seen::Absent, Seen::Usable, "", "jack", "", {"alsa", "jack"}},
        {"JackWhenSequencerRefused", Seen::Refused, Seen::Usable, "", "jack", "", {"alsa", "jack"}},
        {"Neither", Seen::Absent, Seen::Absent, "", "",
         "neither the ALSA sequencer (/dev/snd/seq) nor a JACK server is available",
         {"alsa", "jack"}},
        {"RefusedAndNoJack", Seen::Refused, Seen::Absent, "", "",
         std::string("no JACK server is running, and ") + kRefused, {"alsa", "jack"}},
        {"AlsaAskedRefused", Seen::Refused, Seen::Usable, "alsa", "", kRefused, {"alsa"}},
        {"AlsaAskedAbsent", Seen::Absent, Seen::Usable, "alsa", "",
         "the ALSA sequencer (/dev/snd/seq) is not available", {"alsa"}},
        {"JackAsked", Seen::Usable, Seen::Usable, "jack", "jack", "", {"jack"}},
        {"JackAskedAbsent", Seen::Usable, Seen::Absent, "jack", "", "no JACK server is running",
         {"jack"}},
        {"OnlyJackBuilt", Seen::NotBuilt, Seen::Absent, "", "", "no JACK server is running",
         {"jack"}},
        {"NoneBuilt", Seen::NotBuilt, Seen::NotBuilt, "", "",
         "this program was built without a real MIDI system (only --simulate works)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rows log;
        MakeRows(log, c.alsa, c.jack);
        std::string error;
        const std::optional<OpenedMidi> opened = OpenMidiBackend(c.requested, &error, log.rows);
        ASSERT_TRUE(opened) << error;
        // error is set only for requests that are refused; a backend that cannot be opened is not
        // a refused request.
        EXPECT_EQ(error, "");
        EXPECT_EQ(opened->name, c.opened);
        EXPECT_EQ(opened->services != nullptr, !c.opened.empty());
        EXPECT_EQ(opened->why, c.why);
        EXPECT_EQ(log.checked, c.checked);
        EXPECT_EQ(log.created, c.opened.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.opened});
    }
}

TEST(MidiBackends, RefusesANameNoBuiltRowHas)
{
    struct Case {
        const char* name;
        Seen alsa, jack;
        std::string requested;
        std::string error;
    };
    // The error names only the rows that were built, and no row is checked or created.
    const Case cases[] = {
        {"Unknown", Seen::Usable, Seen::Usable, "coremidi",
         "--midi-api takes alsa or jack, not 'coremidi'"},
        {"NotBuilt", Seen::Usable, Seen::NotBuilt, "jack", "--midi-api takes alsa, not 'jack'"},
        {"NoneBuilt", Seen::NotBuilt, Seen::NotBuilt, "alsa",
         "--midi-api: this program was built without a real MIDI system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rows log;
        MakeRows(log, c.alsa, c.jack);
        std::string error;
        EXPECT_FALSE(OpenMidiBackend(c.requested, &error, log.rows));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(log.checked.empty());
        EXPECT_TRUE(log.created.empty());
    }
}

// Publishing opens only a row that can publish, by the same choice.
TEST(MidiBackends, PublisherIsOpenedOnlyOnARowThatCanPublish)
{
    struct Case {
        const char* name;
        std::string requested;
        bool alsaPublishes;
        std::string opened;  // the row opened; empty: none
        std::string error;   // when the request is refused
        std::vector<std::string> checked;
    };
    // With no request, the first row that has a publisher is taken; a named row that cannot
    // publish is refused before its state is asked.
    const Case cases[] = {
        {"FirstThatPublishes", "", false, "jack", "", {"jack"}},
        {"FirstOfBoth", "", true, "alsa", "", {"alsa"}},
        {"AskedForOneThatCannot", "alsa", false, "", "--midi-api: alsa cannot publish devices", {}},
        {"AskedForOneThatCan", "jack", false, "jack", "", {"jack"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rows log;
        MakeRows(log, Seen::Usable, Seen::Usable);
        for (MidiBackend& row : log.rows) {
            // Leaving alsa's createPublisher empty, as Row made it, is what marks alsa as unable
            // to publish.
            if (row.name == "alsa" && !c.alsaPublishes)
                continue;
            row.createPublisher = [&log, name = row.name]() -> std::unique_ptr<MidiPublisher> {
                log.created.push_back(name);
                return std::make_unique<VirtualMidi>(VirtualMidi::Delivery::Inline);
            };
        }
        std::string error;
        const std::optional<OpenedPublisher> opened = OpenMidiPublisher(c.requested, &error, log.rows);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(log.checked, c.checked);
        if (!c.error.empty()) {
            EXPECT_FALSE(opened);
            continue;
        }
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->name, c.opened);
        EXPECT_NE(opened->publisher, nullptr);
        EXPECT_EQ(log.created, std::vector<std::string>{c.opened});
    }
}

TEST(MidiBackends, NamesAndLibrariesOfTheRowsBuilt)
{
    Rows log;
    // pipe was not built, so it is left out of both lists, and RtLib's version appears once even
    // though two rows share it.
    log.rows = {Row(log, "alsa", "", "", Seen::Absent, "RtLib 5.0.0"),
                Row(log, "jack", "", "", Seen::Absent, "RtLib 5.0.0"),
                Row(log, "pipe", "", "", Seen::NotBuilt, "PipeLib 2"),
                Row(log, "net", "", "", Seen::Usable, "NetLib 1")};
    EXPECT_EQ(MidiBackendNames(log.rows), (std::vector<std::string>{"alsa", "jack", "net"}));
    EXPECT_EQ(MidiLibraryVersions(log.rows), "RtLib 5.0.0, NetLib 1");
    EXPECT_EQ(MidiLibraryVersions({}), "");
    // Neither list asks any row for its state.
    EXPECT_TRUE(log.checked.empty());
}

}  // namespace
}  // namespace velk
