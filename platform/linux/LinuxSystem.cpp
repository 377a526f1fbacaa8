// The System functions on Linux.
#include "platform/System.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

extern char* program_invocation_short_name;  // glibc

namespace velk {
namespace {

// An absolute path from the environment variable `name`; nothing when it is
// unset, empty or relative (which the XDG folders may not be).
std::optional<std::filesystem::path> AbsoluteFromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

// The handler OnInterrupt installed; read in the signal handler.
std::atomic<void (*)()> gInterruptHandler{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

void OnSigint(int)
{
    if (void (*handler)() = gInterruptHandler.load())
        handler();
}

}  // namespace

int ProcessId()
{
    return static_cast<int>(::getpid());
}

long ThreadId()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

const char* ProgramName()
{
    return program_invocation_short_name;
}

std::optional<std::filesystem::path> ProgramPath()
{
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return program;
}

std::filesystem::path LockFilePath(std::string_view name)
{
    if (const auto runtime = AbsoluteFromEnvironment("XDG_RUNTIME_DIR"))
        return *runtime / (std::string(name) + ".lock");
    return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid()) + ".lock";
}

std::optional<std::filesystem::path> StateFolder(std::string_view program)
{
    if (const auto state = AbsoluteFromEnvironment("XDG_STATE_HOME"))
        return *state / program;
    if (const auto home = AbsoluteFromEnvironment("HOME"))
        return *home / ".local" / "state" / program;
    return std::nullopt;
}

int DeviceAccessError(const std::filesystem::path& path)
{
    return ::access(path.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
}

bool IsTerminal(StandardStream stream)
{
    const int fd = stream == StandardStream::Input    ? STDIN_FILENO
                   : stream == StandardStream::Output ? STDOUT_FILENO
                                                      : STDERR_FILENO;
    return ::isatty(fd) != 0;
}

void WriteToStandardError(std::string_view text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void OnInterrupt(void (*handler)())
{
    gInterruptHandler = handler;
    // No SA_RESTART: a blocking call that Ctrl-C interrupts returns EINTR.
    struct sigaction action {};
    action.sa_handler = OnSigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

void KeepTimersExact()
{
    // Timer slack of 1 ns: the default 50 us would be added to every wake.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace velk
