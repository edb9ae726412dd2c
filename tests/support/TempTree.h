#pragma once

// A temporary folder of test files, folders, named pipes and links that goes away with the object. Every name
// is relative to it, and the folders on the way are made as needed; what cannot be made ends the test run
// with its name, since every test after it would fail for that reason.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <sys/stat.h>

// Makes a named pipe; false when that fails.
inline bool makePipe(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

class TempTree
{
public:
    QString path(const QString& relative = {}) const
    {
        return relative.isEmpty() ? m_dir.path() : m_dir.filePath(relative);
    }

    // The path of a file that the caller writes itself, its folder made.
    QString pathForFile(const QString& relative)
    {
        QDir().mkpath(QFileInfo(path(relative)).absolutePath());
        return path(relative);
    }

    // A file with content; returns its path.
    QString addText(const QString& relative, const QByteArray& content = "not DICOM\n")
    {
        QFile file(pathForFile(relative));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
            qFatal("cannot write %s", qPrintable(relative));
        }
        return file.fileName();
    }

    // A folder (the whole tree for an empty name); returns its path.
    QString addFolder(const QString& relative)
    {
        if (!QDir().mkpath(path(relative))) {
            qFatal("cannot make folder %s", qPrintable(relative));
        }
        return path(relative);
    }

    // A symbolic link at relative that points to target, taken as it is (relative to the link's folder);
    // returns the link's path.
    QString addLink(const QString& relative, const QString& target)
    {
        if (!QFile::link(target, pathForFile(relative))) {
            qFatal("cannot link %s", qPrintable(relative));
        }
        return path(relative);
    }

    // A named pipe; returns its path.
    QString addPipe(const QString& relative)
    {
        if (!makePipe(pathForFile(relative))) {
            qFatal("cannot make pipe %s", qPrintable(relative));
        }
        return path(relative);
    }

private:
    QTemporaryDir m_dir;
};
