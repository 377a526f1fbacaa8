#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/System.h"

namespace velk {
namespace {

// Sets (or, for nullptr, removes) an environment variable for its life.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        Set(value);
    }
    ~ScopedVariable() { Set(old_ ? old_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void Set(const char* value)
    {
        if (value)
            ::setenv(name_, value, 1);
        else
            ::unsetenv(name_);
    }

    const char* name_;
    std::optional<std::string> old_;
};

// The user's lock file and state folder come from the XDG folders when they
// are absolute paths; else the lock goes to /tmp under the user's id and the
// state under the home folder.
TEST(System, PerUserFilesGoWhereTheEnvironmentSays)
{
    struct Case {
        const char* name;
        const char* runtime;  // XDG_RUNTIME_DIR; nullptr: unset
        const char* state;    // XDG_STATE_HOME
        const char* home;     // HOME
        std::string lock;     // empty: the /tmp one
        std::optional<std::string> stateFolder;
    };
    const Case cases[] = {
        {"XdgFolders", "/run/user/1000", "/home/u/state", "/home/u",
         "/run/user/1000/velk-update.lock", "/home/u/state/velk-update"},
        {"NoXdgFolders", nullptr, nullptr, "/home/u", "", "/home/u/.local/state/velk-update"},
        {"EmptyXdgFolders", "", "", "/home/u", "", "/home/u/.local/state/velk-update"},
        {"RelativeFolders", "run", "state", "home", "", std::nullopt},
        {"NothingSet", nullptr, nullptr, nullptr, "", std::nullopt},
    };
    const std::string sharedLock = "/tmp/velk-update-" + std::to_string(::getuid()) + ".lock";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime);
        const ScopedVariable state("XDG_STATE_HOME", c.state);
        const ScopedVariable home("HOME", c.home);
        EXPECT_EQ(LockFilePath("velk-update"), c.lock.empty() ? sharedLock : c.lock);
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
