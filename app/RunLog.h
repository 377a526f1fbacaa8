// This run's diagnostic log lines, for the window's details area. From its
// creation it observes every log line (support/Log.h), whichever thread logs
// it, and hands each to the GUI thread in a queued call, so that lines()
// and lineAdded only ever change there, in the order the lines were logged.
// Create it early (in main, before the MIDI system opens) to catch the lines
// logged before the window exists.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "support/Log.h"

namespace velk {

class RunLog final : public QObject {
    Q_OBJECT

public:
    // At most this many lines are kept; older ones make room (standard error
    // still has them).
    static constexpr qsizetype kMaxLines = 2000;

    explicit RunLog(QObject* parent = nullptr);
    // Stops observing before anything else goes: no line arrives afterwards.
    ~RunLog() override;
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // GUI thread.
    const QStringList& lines() const { return lines_; }

signals:
    // GUI thread, once per line, after lines() has it.
    void lineAdded(const QString& line);

private:
    void add(const QString& line);

    LogObserverId observer_ = 0;  // set once, in the constructor
    QStringList lines_;           // GUI thread
};

}  // namespace velk
