// The System functions on Linux.
#include "platform/System.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

// glibc sets it before main to the part of argv[0] after its last '/'.
extern char* program_invocation_short_name;  // glibc

namespace velk {
namespace {

// An absolute path from the environment variable `name`; nothing when it is
// unset, empty or relative (which the XDG folders may not be).
std::optional<std::filesystem::path> AbsoluteFromEnvironment(const char* name)
{
    // A value not starting with '/' counts as relative.
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

// The handler OnStopSignals installed; read in the signal handler.
std::atomic<void (*)(StopSignal)> gStopHandler{nullptr};
// The handler is read inside a signal handler, where only lock-free atomics may be touched.
static_assert(std::atomic<void (*)(StopSignal)>::is_always_lock_free);

struct SignalOf {
    StopSignal stop;
    int number;
    const char* name;
};
// Maps each StopSignal to its signal number and name; Of, OnSignal, the stop pipe and
// OnStopSignals all go through this one table.
constexpr SignalOf kSignals[] = {
    {StopSignal::Interrupt, SIGINT, "SIGINT"},
    {StopSignal::Terminate, SIGTERM, "SIGTERM"},
    {StopSignal::HangUp, SIGHUP, "SIGHUP"},
};

const SignalOf& Of(StopSignal stop)
{
    for (const SignalOf& signal : kSignals)
        if (signal.stop == stop)
            return signal;
    // Each enum value has a row, so this only keeps the function returning a row.
    return kSignals[0];
}

void OnSignal(int number)
{
    // errno is saved and restored so the interrupted code never sees a value the handler left.
    const int saved = errno;
    void (*handler)(StopSignal) = gStopHandler.load();
    // A signal with no row, or no handler set, does nothing.
    for (const SignalOf& signal : kSignals)
        if (signal.number == number && handler != nullptr)
            handler(signal.stop);
    errno = saved;
}

// The pipe behind StopSignalDescriptor: [0] read, [1] written by the handler.
int gStopPipe[2] = {-1, -1};
std::once_flag gStopPipeOnce;

// Made once per process by whichever of OnStopSignals and StopSignalDescriptor runs first; on
// failure both ends stay -1. Non-blocking, so the handler's write never waits and an empty pipe's
// read returns at once.
void OpenStopPipe()
{
    std::call_once(gStopPipeOnce, [] {
        if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            gStopPipe[0] = gStopPipe[1] = -1;
    });
}

}  // namespace

int ProcessId()
{
    return static_cast<int>(::getpid());
}

long ThreadId()
{
    // The kernel's thread id, as ps and top show it, not a pthread handle.
    return static_cast<long>(::syscall(SYS_gettid));
}

const char* ProgramName()
{
    return program_invocation_short_name;
}

std::optional<std::filesystem::path> ProgramPath()
{
    std::error_code error;
    // /proc/self/exe is a link to the running program's file.
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return program;
}

std::optional<std::filesystem::path> LockFolder(std::string_view program, std::string* why)
{
    // The runtime folder is used as it is, without the ownership checks below.
    if (const auto runtime = AbsoluteFromEnvironment("XDG_RUNTIME_DIR"))
        return *runtime;
    const std::optional<std::filesystem::path> state = StateFolder(program);
    if (!state) {
        *why = "neither XDG_RUNTIME_DIR nor HOME is set to a folder";
        return std::nullopt;
    }
    const std::filesystem::path folder = *state / "lock";
    std::error_code error;
    // Its error is ignored: the mkdir below reports a folder that still cannot be made.
    std::filesystem::create_directories(*state, error);
    // EEXIST is accepted, so a folder already there goes on to the checks; the umask may narrow
    // 0700 further.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot make " + folder.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    // lstat, so a symbolic link named "lock" is seen as a link and refused, not followed.
    if (::lstat(folder.c_str(), &status) != 0) {
        *why = "cannot use " + folder.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Example: a folder of mode 0775 owned by this user fails on its group-write bit.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = folder.string() + " is not a folder of this user's alone";
        return std::nullopt;
    }
    return folder;
}

std::optional<std::string> ProcessName(long pid)
{
    // comm holds the command name, which the kernel cuts to 15 characters.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (pid <= 0 || !std::getline(comm, name) || name.empty())
        return std::nullopt;
    return name;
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
    // access checks with the process's real user and group ids.
    return ::access(path.c_str(), R_OK | W_OK) == 0 ? 0 : errno;
}

bool IsTerminal(StandardStream stream)
{
    const int fd = stream == StandardStream::Input    ? STDIN_FILENO
                   : stream == StandardStream::Output ? STDOUT_FILENO
                                                      : STDERR_FILENO;
    return ::isatty(fd) != 0;
}

namespace {

// Loops because write may take only part of the text; an interrupted call is retried, and any
// other failure or a zero write stops quietly.
void WriteWhole(int fd, std::string_view text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace

void WriteToStandardError(std::string_view text)
{
    WriteWhole(STDERR_FILENO, text);
}

void WriteToStandardOutput(std::string_view text)
{
    WriteWhole(STDOUT_FILENO, text);
}

int ExitStatusOf(StopSignal signal)
{
    // Example: SIGINT is 2 on Linux, giving 130; SIGTERM is 15, giving 143.
    return 128 + Of(signal).number;
}

const char* NameOf(StopSignal signal)
{
    return Of(signal).name;
}

void OnStopSignals(void (*handler)(StopSignal signal))
{
    OpenStopPipe();
    // Stored before the signals are routed to OnSignal, so a signal caught after sigaction already
    // finds the handler.
    gStopHandler = handler;
    // No SA_RESTART: a blocking call that a signal interrupts returns EINTR.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    // Nothing beyond the signal being handled is blocked while OnSignal runs.
    sigemptyset(&action.sa_mask);
    for (const SignalOf& signal : kSignals)
        sigaction(signal.number, &action, nullptr);
}

int StopSignalDescriptor()
{
    OpenStopPipe();
    return gStopPipe[0];
}

void NotifyStopSignal(StopSignal signal)
{
    // The pipe is made before any handler is installed.
    if (gStopPipe[1] < 0)
        return;
    // One byte per signal, its number, so several signals wait as several bytes.
    const auto byte = static_cast<char>(Of(signal).number);
    [[maybe_unused]] const ssize_t written = ::write(gStopPipe[1], &byte, 1);
}

std::optional<StopSignal> TakeStopSignal()
{
    char byte = 0;
    // One byte per call, so each call takes one signal; an empty pipe gives nothing at once.
    if (StopSignalDescriptor() < 0 || ::read(gStopPipe[0], &byte, 1) != 1)
        return std::nullopt;
    // A byte that matches no row gives nothing.
    for (const SignalOf& signal : kSignals)
        if (signal.number == byte)
            return signal.stop;
    return std::nullopt;
}

void KeepTimersExact()
{
    // Timer slack of 1 ns: the default 50 us would be added to every wake.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace velk
