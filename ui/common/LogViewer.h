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
class LogViewer : public TextViewer
{
    Q_OBJECT

public:
    explicit LogViewer(QWidget* parent = nullptr);

    // Queues one message; it appears with the next batch, or at once while the viewer is hidden.
    void appendMessage(const QString& msg, MessageCategory category);

    // Appends every queued message now.
    void flush();

private:
    // Appends queued messages until none is left or the time budget is spent.
    void appendBatch(qint64 budgetMs);

    std::deque<std::pair<QString, MessageCategory>> m_pending;
    QTimer m_batchTimer;
    // The first message goes into the document's first, empty line; every later one into a new line.
    bool m_hasLines = false;
};

} // namespace Quillon
