#pragma once

#include <QObject>

#include <atomic>

namespace Quillon {

// A background job: run() executes once on a thread of the global pool. The GUI may ask it to stop;
// each job decides where it looks at the request.
class Task : public QObject
{
    Q_OBJECT

public:
    virtual void run() = 0;

    void cancel() { m_stopRequested.store(true); }
    bool isCanceled() const { return m_stopRequested.load(); }

private:
    std::atomic<bool> m_stopRequested{false};
};

} // namespace Quillon
