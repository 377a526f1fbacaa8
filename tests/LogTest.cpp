#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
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
    EXPECT_EQ(lines[1], "ERROR: " + std::string(511, 'x') + "\t(file:9)");
}

TEST(Log, StandardErrorLinesCarryTimeAndProgramPidAndThread)
{
    ::testing::internal::CaptureStderr();
    WriteLogLineToStderr("ERROR: x\t(y:1)");
    const std::string written = ::testing::internal::GetCapturedStderr();
    const std::string pid = std::to_string(getpid());
    EXPECT_THAT(written, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3} "
                                      "[^ ]+\\[" + pid + ":[0-9]+\\] ERROR: x\t\\(y:1\\)\n"));
}

}  // namespace
}  // namespace velk
