/*
 * Remembers the paths already in a journal file and adds new records to its end. open() reads the
 * complete lines into a set, then opens the file for writing; append() works only after that has
 * succeeded.
 */
#include "cli/Journal.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace Quillon::Cli {

Journal::~Journal()
{
    if (m_file) {
        std::fclose(m_file);
    }
}

QString Journal::open(const QString& fileName)
{
    QFile existing(fileName);
    bool cutOff = false;
    if (existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly)) {
            return QStringLiteral("cannot read the journal '%1': %2").arg(fileName, existing.errorString());
        }
        const QByteArray bytes = existing.readAll();
        int start = 0;
        while (start < bytes.size()) {
            const int end = bytes.indexOf('\n', start);
            if (end < 0) {
                cutOff = true;
                break;
            }
            // The search can run past this line; a tab beyond end means this line has none, and it
            // is skipped. In "1.2", tab, "/a", newline, the tab is at 3 and end at 6, so mid(4, 2)
            // gives "/a".
            const int tab = bytes.indexOf('\t', start);
            if (tab >= 0 && tab < end) {
                m_paths.insert(bytes.mid(tab + 1, end - tab - 1).toStdString());
            }
            start = end + 1;
        }
    }
    // Append mode creates a missing file and keeps the lines already there.
    m_file = std::fopen(QFile::encodeName(fileName).constData(), "ab");
    if (!m_file) {
        return QStringLiteral("cannot write the journal '%1': %2")
            .arg(fileName, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (cutOff && (std::fputc('\n', m_file) == EOF || std::fflush(m_file) != 0)) {
        return QStringLiteral("cannot write the journal '%1'").arg(fileName);
    }
    return QString();
}

bool Journal::append(const std::string& sopInstanceUid, const std::string& absolutePath)
{
    if (!m_file) {
        return false;
    }
    const std::string line = sopInstanceUid + '\t' + absolutePath + '\n';
    m_paths.insert(absolutePath);
    return std::fwrite(line.data(), 1, line.size(), m_file) == line.size() && std::fflush(m_file) == 0;
}

} // namespace Quillon::Cli
