/*
 * Formats log messages into a fixed buffer and adds a source suffix for LogMessage and LogError.
 * Each line then goes to the current sink, or to standard error with a prefix, and afterwards to
 * each registered observer. The two sinks share one mutex, which is held only while a sink is
 * copied or swapped, so a sink runs unlocked and may replace sinks or log. Observers run under a
 * recursive mutex held through the whole pass. Output lines go to the output sink or, when there
 * is none, to standard output, flushed per line.
 */
#include "support/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/System.h"

namespace velk {
namespace {

// Includes the terminating NUL, so at most 511 characters of a message survive.
constexpr size_t kMessageCapacity = 512;

// Guards both gSink and gOutputSink. It is held only to copy or swap them, never while one runs.
std::mutex gSinkMutex;
LogSink gSink;
OutputSink gOutputSink;

// Held while observers run, so that removing one waits for a call in
// progress; recursive, so that an observer may log or remove itself.
std::recursive_mutex gObserverMutex;
// Entries are kept in the order they were added. Each AddLogObserver takes the next id, starting
// at 1.
std::vector<std::pair<LogObserverId, LogSink>> gObservers;
LogObserverId gLastObserverId = 0;

// Calls each observer that was present when the pass began and is still registered when its turn
// comes. One removed by an earlier observer is skipped, and one added during the pass first sees
// the next line. Because the lock is held throughout, lines from different threads reach the
// observers one at a time.
void Observe(const std::string& text)
{
    std::lock_guard lock(gObserverMutex);
    if (gObservers.empty())
        return;
    // A copy: an observer may change the list while it runs.
    const std::vector<std::pair<LogObserverId, LogSink>> observers = gObservers;
    for (const auto& [id, observer] : observers) {
        const bool stillThere = std::any_of(gObservers.begin(), gObservers.end(),
                                            [id = id](const auto& entry) { return entry.first == id; });
        if (stillThere)
            observer(text);
    }
}

// The sink is copied under the lock and then called without it, because gSinkMutex is not
// recursive and a sink that logs or calls SetLogSink would otherwise deadlock. Observers see the
// line after the sink.
void Emit(const std::string& text)
{
    LogSink sink;
    {
        std::lock_guard lock(gSinkMutex);
        sink = gSink;
    }
    if (sink)
        sink(text);
    else
        WriteLogLineToStderr(text);
    Observe(text);
}

// vsnprintf cuts the expansion to fit the buffer. On a negative return the buffer contents are not
// guaranteed, so they are replaced with an empty message.
void Format(char (&buffer)[kMessageCapacity], const char* format, va_list args)
{
    if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0)
        buffer[0] = '\0';
}

std::string WithSource(const char* prefix, const char* message, const char* file,
                       int32_t line)
{
    std::string text = prefix;
    text += message;
    text += "\t(";
    text += file ? file : "";
    text += ':';
    text += std::to_string(line);
    text += ')';
    return text;
}

}  // namespace

void LogMessage(const char* file, int32_t line, const char* format, ...)
{
    char message[kMessageCapacity];
    va_list args;
    va_start(args, format);
    Format(message, format, args);
    va_end(args);
    Emit(WithSource("", message, file, line));
}

void LogText(const char* format, ...)
{
    char message[kMessageCapacity];
    va_list args;
    va_start(args, format);
    Format(message, format, args);
    va_end(args);
    Emit(message);
}

void LogError(const char* file, int32_t line, const char* format, ...)
{
    char message[kMessageCapacity];
    va_list args;
    va_start(args, format);
    Format(message, format, args);
    va_end(args);
    Emit(WithSource("ERROR: ", message, file, line));
}

// The swap hands the caller the previous sink, so it can put that sink back later.
LogSink SetLogSink(LogSink sink)
{
    std::lock_guard lock(gSinkMutex);
    std::swap(gSink, sink);
    return sink;
}

LogObserverId AddLogObserver(LogSink observer)
{
    std::lock_guard lock(gObserverMutex);
    const LogObserverId id = ++gLastObserverId;
    gObservers.emplace_back(id, std::move(observer));
    return id;
}

// On another thread, taking the lock waits until an Observe pass in progress ends. On the same
// thread the recursive mutex lets an observer remove itself, and the stillThere check in Observe
// skips it for the rest of the pass.
void RemoveLogObserver(LogObserverId id)
{
    std::lock_guard lock(gObserverMutex);
    std::erase_if(gObservers, [id](const auto& entry) { return entry.first == id; });
}

OutputSink SetOutputSink(OutputSink sink)
{
    std::lock_guard lock(gSinkMutex);
    std::swap(gOutputSink, sink);
    return sink;
}

void WriteOutputLine(std::string_view line)
{
    OutputSink sink;
    {
        std::lock_guard lock(gSinkMutex);
        sink = gOutputSink;
    }
    // A sink gets the line without a newline; only the standard output path adds one.
    if (sink) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing here makes each progress line appear at once, even when standard output is fully
    // buffered.
    std::fflush(stdout);
}

std::string LogPrefix()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Keeps only the part below one second, e.g. 12345 ms since the epoch gives 345, printed as
    // ".345".
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch())
                            .count() %
                        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char prefix[160];
    // A program name too long for 160 bytes is cut by snprintf instead of overrunning the buffer.
    std::snprintf(prefix, sizeof prefix, "%s.%03d %s[%d:%ld] ", stamp,
                  static_cast<int>(millis), ProgramName(), ProcessId(), ThreadId());
    return prefix;
}

void WriteLogLineToStderr(std::string_view text)
{
    // Builds the whole line first, so that standard error receives it in one call.
    std::string line = LogPrefix();
    line.append(text);
    line += '\n';
    // A lost log line loses nothing else.
    WriteToStandardError(line);
}

}  // namespace velk
