#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

// What one run of a program left behind.
struct ProcessRun
{
    int exitCode = -1;     // -1 when the program crashed or did not end
    bool finished = false; // it ended before the deadline
    qint64 elapsedMs = 0;  // from the start to the end (or to the deadline)
    QByteArray out;
    QByteArray err;

    QString outText() const { return QString::fromUtf8(out); }
    QString errText() const { return QString::fromUtf8(err); }
    QStringList outLines() const { return outText().split('\n', Qt::SkipEmptyParts); }
};

// Starts the process set up by the caller and waits at most timeoutMs for it to end, killing it if it does
// not.
inline ProcessRun runProcess(QProcess& process, const QString& program, const QStringList& arguments,
                             int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    ProcessRun run;
    run.finished = process.waitForFinished(timeoutMs);
    run.elapsedMs = timer.elapsed();
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = run.finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// The environment of a run without a display, so that the program cannot open a window.
inline QProcessEnvironment environmentWithoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(name);
    }
    return environment;
}
