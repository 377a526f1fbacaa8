// Diagnostic log: one line per call, "<time> <program>[<pid>:<tid>] <text>"
// on standard error. The formatters expand the caller's format into a
// 512-byte buffer (a longer message is cut at 511 characters) and hand the
// result to their fixed line format as plain text, so a '%' produced by the
// expansion reaches the log unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velk {

// "<message>\t(<file>:<line>)"
void LogMessage(const char* file, int32_t line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "<message>"
void LogText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "ERROR: <message>\t(<file>:<line>)"
void LogError(const char* file, int32_t line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Receives each log line's text, without the prefix. Called on the thread
// that logs, possibly several at once.
using LogSink = std::function<void(std::string_view text)>;

// Replaces where lines go; an empty sink restores standard error. Returns
// the sink it replaced.
LogSink SetLogSink(LogSink sink);

// Observers see each log line's text too, wherever the sink sends it: a
// window that shows this run's lines. An observer is called on the thread
// that logs, one line at a time, and must return at once; it may log or add
// and remove observers itself. AddLogObserver returns the id that removes
// it; once RemoveLogObserver has returned, the observer is not running and
// is never called again, so what it refers to may go.
using LogObserverId = uint64_t;
LogObserverId AddLogObserver(LogSink observer);
void RemoveLogObserver(LogObserverId id);

// The prefix standard error lines carry: time stamp and program[pid:tid].
std::string LogPrefix();

// Writes one line, prefix included, to standard error in a single write.
void WriteLogLineToStderr(std::string_view text);

// Progress lines the update writes to standard output ("Finished",
// "Reset sent"). A front end that owns standard output (a progress bar, a
// stream of JSON) takes them with SetOutputSink; an empty sink restores
// plain lines on standard output. Returns the sink it replaced.
using OutputSink = std::function<void(std::string_view line)>;
OutputSink SetOutputSink(OutputSink sink);
void WriteOutputLine(std::string_view line);

}  // namespace velk
