/*
 * Checks the logging front end. LogError, LogMessage and LogText each format one line, LogCapture
 * collects it, and every observer added with AddLogObserver receives the same text until
 * RemoveLogObserver. Format arguments are expanded once, and the message part is cut at 511
 * characters before any prefix or suffix is added. The stderr writer is checked on its own for the
 * prefix it adds. Observer tests cover an observer that removes itself from inside its call and a
 * removal made while other threads keep logging.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "support/Log.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(Log, EachFormatterWritesItsFixedLineFormat)
{
    LogCapture log;
    // The file and line passed in form the bracketed suffix; LogMessage adds no "ERROR: " prefix,
    // and LogText adds neither prefix nor suffix.
    LogError("Common/Update/Updater", 42, "Unable to start MIDI client");
    LogMessage("Common/Update/Midi", 7, "%d blocks", 3);
    LogText("plain %s", "text");
    EXPECT_THAT(log.lines(),
                ElementsAre("ERROR: Unable to start MIDI client\t(Common/Update/Updater:42)",
                            "3 blocks\t(Common/Update/Midi:7)", "plain text"));
}

TEST(Log, PercentFromTheExpansionIsNotExpandedAgain)
{
    LogCapture log;
    // The argument is inserted as plain text: its % sequences, %n among them, are never taken as
    // conversions.
    LogText("%s", "100% done %d %s");
    LogError("f", 1, "%s", "%n%n%n");
    EXPECT_THAT(log.lines(), ElementsAre("100% done %d %s", "ERROR: %n%n%n\t(f:1)"));
}

TEST(Log, LongMessagesAreCutAt511Characters)
{
    LogCapture log;
    const std::string longText(2000, 'x');
    LogText("%s", longText.c_str());
    LogError("file", 9, "%s", longText.c_str());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(511, 'x'));
    // The 511-character cut applies to the message alone; the prefix and suffix are added around
    // it afterwards.
    EXPECT_EQ(lines[1], "ERROR: " + std::string(511, 'x') + "\t(file:9)");
}

TEST(Log, StandardErrorLinesCarryTimeAndProgramPidAndThread)
{
    ::testing::internal::CaptureStderr();
    WriteLogLineToStderr("ERROR: x\t(y:1)");
    const std::string written = ::testing::internal::GetCapturedStderr();
    const std::string pid = std::to_string(getpid());
    // The prefix is the date, the time to the millisecond and the program name, followed by the
    // process id and a thread number in brackets; the line ends with a newline.
    EXPECT_THAT(written, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3} "
                                      "[^ ]+\\[" + pid + ":[0-9]+\\] ERROR: x\t\\(y:1\\)\n"));
}

TEST(Log, ObserversSeeEveryLineBesideTheSinkUntilRemoved)
{
    LogCapture log;
    std::vector<std::string> first;
    std::vector<std::string> second;
    const LogObserverId firstId = AddLogObserver([&](std::string_view t) { first.emplace_back(t); });
    const LogObserverId secondId =
        AddLogObserver([&](std::string_view t) { second.emplace_back(t); });
    LogError("f", 3, "lost %s", "block");
    // From here on only the second observer sees lines, and after the next removal only the sink
    // does.
    RemoveLogObserver(firstId);
    LogText("after");
    RemoveLogObserver(secondId);
    LogText("unseen");
    EXPECT_THAT(log.lines(), ElementsAre("ERROR: lost block\t(f:3)", "after", "unseen"));
    EXPECT_THAT(first, ElementsAre("ERROR: lost block\t(f:3)"));
    EXPECT_THAT(second, ElementsAre("ERROR: lost block\t(f:3)", "after"));
}

TEST(Log, AnObserverMayLogAndRemoveItself)
{
    LogCapture log;
    std::vector<std::string> seen;
    LogObserverId id = 0;
    // id is captured by reference and holds the real value once AddLogObserver returns, so the
    // observer removes the id it was given.
    id = AddLogObserver([&](std::string_view t) {
        seen.emplace_back(t);
        RemoveLogObserver(id);
        LogText("from the observer");
    });
    LogText("first");
    LogText("second");
    EXPECT_THAT(seen, ElementsAre("first"));
    // The nested line reaches the sink before "second" but not the observer, because the observer
    // removed itself before logging it.
    EXPECT_THAT(log.lines(), ElementsAre("first", "from the observer", "second"));
}

TEST(Log, ARemovedObserverIsNeverRunningAgainWhileOthersLog)
{
    LogCapture log;
    std::atomic<bool> removed{false};
    std::atomic<bool> calledAfterRemoval{false};
    std::atomic<int> calls{0};
    const LogObserverId id = AddLogObserver([&](std::string_view) {
        if (removed.load())
            calledAfterRemoval = true;
        ++calls;
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 3; ++i)
        loggers.emplace_back([&] {
            while (!stop.load())
                LogText("busy");
        });
    // Waits until the loggers are really calling the observer, so the removal happens while calls
    // are in flight.
    while (calls.load() < 100)
        std::this_thread::yield();
    RemoveLogObserver(id);
    // Set only after RemoveLogObserver returns, so the test passes only if no call to the observer
    // is still running or starts after the removal.
    removed = true;
    for (int i = 0; i < 100; ++i)
        LogText("more");
    stop = true;
    for (std::thread& logger : loggers)
        logger.join();
    EXPECT_FALSE(calledAfterRemoval.load());
}

}  // namespace
}  // namespace velk
