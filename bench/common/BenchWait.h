#pragma once

#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace Bench {

// Runs the event loop until condition holds, looking every 10 ms, at most timeoutMs; whether it holds.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            loop.quit();
        }
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start(10);
    if (!condition()) {
        loop.exec();
    }
    return condition();
}

} // namespace Bench
