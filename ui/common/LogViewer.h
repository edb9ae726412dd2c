#pragma once

#include "tasks/Reporter.h"
#include "ui/common/TextViewer.h"

#include <QElapsedTimer>
#include <QTimer>

#include <deque>
#include <utility>

namespace Quillon {

// A text viewer that appends a job's messages as coloured lines.
//
// A busy job sends hundreds of thousands of lines; appending each one as it arrives would keep the GUI thread
// busy for seconds. Messages are therefore queued and appended in batches when the event loop runs, each
// batch limited in time, so that the window keeps answering while a flood arrives.
//
// A job may run for days, so the view keeps only the most recent lines: the earlier ones are dropped, and a
// grey line at the top says how many. The whole log is in the job's log file.
class LogViewer : public TextViewer
{
    Q_OBJECT

public:
    static constexpr int defaultMaximumLines = 100000;

    explicit LogViewer(QWidget* parent = nullptr);

    // Queues one message; it appears with the next batch, or at once while the viewer is hidden.
    void appendMessage(const QString& msg, MessageCategory category);

    // Appends every queued message now.
    void flush();

    // How many of the most recent lines the view keeps (at least 1); lines past it are dropped at once.
    void setMaximumLines(int lines);
    int maximumLines() const { return m_maximumLines; }
    // How many lines have been dropped from the top so far.
    qint64 droppedLines() const { return m_droppedLines; }

private:
    struct Message
    {
        QString text;
        MessageCategory category;
        int lines;
    };

    // Appends queued messages until none is left or the time budget is spent.
    void appendBatch(qint64 budgetMs);
    // Drops queued messages that would be dropped from the view as soon as they were shown.
    void dropQueuedOverflow();
    // Drops the oldest shown lines beyond the maximum and words the line at the top.
    void dropShownOverflow();

    std::deque<Message> m_pending;
    qint64 m_pendingLines = 0;
    QTimer m_batchTimer;
    // The first message goes into the document's first, empty line; every later one into a new line.
    bool m_hasLines = false;
    int m_maximumLines = defaultMaximumLines;
    qint64 m_droppedLines = 0;
    // Whether the first line of the document is the line that counts the dropped ones.
    bool m_hasDroppedLine = false;
};

} // namespace Quillon
