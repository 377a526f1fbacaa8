// What the programs ask of the operating system besides MIDI and drivers:
// who the process is, where the user's files go, the terminal, Ctrl-C.
// Each platform's folder under platform/ implements it (Linux:
// platform/linux/LinuxSystem.cpp). Reasons for a failure are errno values,
// as <cerrno> names them and std::strerror says them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// This process's id and the calling thread's, as the system's tools show
// them.
int ProcessId();
long ThreadId();

// The name the running program was started by, without its folder
// ("velk-update-cli"); valid for the life of the process.
const char* ProgramName();

// The running program's file, symbolic links resolved; nothing when the
// system does not say.
std::optional<std::filesystem::path> ProgramPath();

// The folder for this user's locks of `program`: the user's runtime folder
// ($XDG_RUNTIME_DIR) when it is set and absolute, else "lock" in the
// program's state folder (StateFolder), made for this user alone (mode 0700)
// when missing. Only the user can make files in either, so nobody else can
// take the user's lock first. Nothing, with why in `*why`, when neither can
// be used: no runtime or home folder known, or a "lock" folder that is not a
// folder of the user's own, or open to others.
std::optional<std::filesystem::path> LockFolder(std::string_view program, std::string* why);
// The name of the running process `pid` (its command, "velk-update-cli");
// nothing when there is none or the system does not say.
std::optional<std::string> ProcessName(long pid);
// The folder where `program` keeps this user's state (the logs of its last
// runs): `program` under $XDG_STATE_HOME, else under ~/.local/state; nothing
// when neither is known.
std::optional<std::filesystem::path> StateFolder(std::string_view program);

// 0 when this process may open the device node at `path` for reading and
// writing; else why not (ENOENT, EACCES ...).
int DeviceAccessError(const std::filesystem::path& path);

enum class StandardStream { Input, Output, Error };

// True when the stream is a terminal (a person is there to read or type).
bool IsTerminal(StandardStream stream);

// Writes `text` to standard error, in one write when the system takes it
// whole (a log line is never split among another process's lines). Safe in
// an interrupt handler: it allocates nothing and takes no lock.
void WriteToStandardError(std::string_view text);
// The same for standard output.
void WriteToStandardOutput(std::string_view text);

// The signals that ask a program to stop: Ctrl-C at the terminal, a
// request to end (a service stop, a shutdown), the terminal gone (closed,
// logged out).
enum class StopSignal { Interrupt, Terminate, HangUp };

// The exit status of a program that stops because of `signal`, as shells
// report one killed by it: 130, 143, 129.
int ExitStatusOf(StopSignal signal);

// The signal's name as the system's tools say it: "SIGINT", "SIGTERM", "SIGHUP".
const char* NameOf(StopSignal signal);

// From now on each stop signal calls `handler` instead of ending the
// program. The handler may run in a signal handler, on any thread: it may
// only touch lock-free atomics, WriteToStandardError, NotifyStopSignal and
// std::_Exit.
void OnStopSignals(void (*handler)(StopSignal signal));

// For an event loop that must hear of a stop signal (a window): a file
// descriptor that becomes readable after each NotifyStopSignal, read from
// with TakeStopSignal. Safe in a signal handler.
int StopSignalDescriptor();
void NotifyStopSignal(StopSignal signal);
// The signal a readable StopSignalDescriptor tells of; nothing when none is
// waiting.
std::optional<StopSignal> TakeStopSignal();

// Asks the system to wake the calling thread's timed waits at their due
// time, without the slack it may add to save power. Where there is no such
// slack, nothing.
void KeepTimersExact();

}  // namespace velk
