#include "app/RunLog.h"

#include <QMetaObject>

namespace velk {

RunLog::RunLog(QObject* parent) : QObject(parent)
{
    // Any thread: only the queued call touches the object, on its thread.
    observer_ = AddLogObserver([this](std::string_view text) {
        QMetaObject::invokeMethod(
            this,
            [this, line = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))] {
                add(line);
            },
            Qt::QueuedConnection);
    });
}

RunLog::~RunLog()
{
    // Waits for a line being handed over; calls already queued go with the
    // object.
    RemoveLogObserver(observer_);
}

void RunLog::add(const QString& line)
{
    if (lines_.size() >= kMaxLines)
        lines_.removeFirst();
    lines_.append(line);
    emit lineAdded(line);
}

}  // namespace velk
