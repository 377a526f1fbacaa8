#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/System.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

// The user's lock folder and state folder come from the XDG folders when
// they are absolute paths; else the lock goes to a folder of the user's
// alone under the state folder, which is under the home folder.
TEST(System, PerUserFilesGoWhereTheEnvironmentSays)
{
    const test::ResourceFolder home("velk-home");
    const std::string h = home.path().string();
    struct Case {
        const char* name;
        const char* runtime;  // XDG_RUNTIME_DIR; nullptr: unset
        const char* state;    // XDG_STATE_HOME
        const char* home;     // HOME
        std::optional<std::string> lock;
        std::optional<std::string> stateFolder;
    };
    const Case cases[] = {
        {"XdgFolders", "/run/user/1000", "/home/u/state", "/home/u", "/run/user/1000",
         "/home/u/state/velk-update"},
        {"NoXdgFolders", nullptr, nullptr, h.c_str(), h + "/.local/state/velk-update/lock",
         h + "/.local/state/velk-update"},
        {"EmptyXdgFolders", "", "", h.c_str(), h + "/.local/state/velk-update/lock",
         h + "/.local/state/velk-update"},
        {"RelativeFolders", "run", "state", "home", std::nullopt, std::nullopt},
        {"NothingSet", nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime);
        const test::ScopedVariable state("XDG_STATE_HOME", c.state);
        const test::ScopedVariable homeVariable("HOME", c.home);
        std::string why;
        const auto lock = LockFolder("velk-update", &why);
        EXPECT_EQ(lock ? std::optional(lock->string()) : std::nullopt, c.lock) << why;
        if (lock && c.runtime == nullptr) {
            EXPECT_EQ(std::filesystem::status(*lock).permissions(),
                      std::filesystem::perms::owner_all);
        }
        const auto folder = StateFolder("velk-update");
        EXPECT_EQ(folder ? std::optional(folder->string()) : std::nullopt, c.stateFolder);
    }
}

std::atomic<int> gStops[3];

// Each stop signal reaches the handler as what it is, the program lives on,
// and one that is handed on reaches an event loop's descriptor.
TEST(System, StopSignalsCallTheHandlerInsteadOfEndingTheProgram)
{
    OnStopSignals([](StopSignal signal) {
        ++gStops[static_cast<int>(signal)];
        NotifyStopSignal(signal);
    });
    struct Case {
        int number;
        StopSignal stop;
        int exitStatus;
    };
    const Case cases[] = {{SIGINT, StopSignal::Interrupt, 130},
                          {SIGTERM, StopSignal::Terminate, 143},
                          {SIGHUP, StopSignal::HangUp, 129}};
    for (const Case& c : cases) {
        SCOPED_TRACE(NameOf(c.stop));
        std::raise(c.number);
        EXPECT_EQ(gStops[static_cast<int>(c.stop)], 1);
        EXPECT_EQ(TakeStopSignal(), c.stop);
        EXPECT_EQ(ExitStatusOf(c.stop), c.exitStatus);
    }
    EXPECT_EQ(TakeStopSignal(), std::nullopt);
    for (const Case& c : cases)
        std::signal(c.number, SIG_DFL);
}

}  // namespace
}  // namespace velk
