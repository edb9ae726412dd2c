/*
 * Renders each file to dump text, announcing it as soon as it is ready and all of them together
 * once the list is through; a failure or a cancel ends the run before that last signal, so earlier
 * files have then been reported only one by one.
 */
#include "tasks/DumpTask.h"

#include "dicom/Dump.h"

#include <QMetaType>

#include <exception>
#include <filesystem>

namespace Quillon {

DumpTask::DumpTask(std::vector<QString> filePaths) : m_filePaths(std::move(filePaths))
{
    // A queued connection, as between a worker thread and the window, can carry this list only
    // once its type is registered.
    qRegisterMetaType<std::vector<std::pair<QString, QString>>>("std::vector<std::pair<QString, QString>>");
}

DumpTask::DumpTask(const QString& filePath) : DumpTask(std::vector<QString>{filePath}) {}

void DumpTask::run()
{
    std::vector<std::pair<QString, QString>> dumps;
    for (const QString& filePath : m_filePaths) {
        if (isCanceled()) {
            return;
        }
        try {
            std::vector<Dicom::UndecodedValue> undecoded;
            const QString dump = QString::fromStdString(
                Dicom::dumpDicomFile(std::filesystem::u8path(filePath.toStdString()), &undecoded));
            dumps.emplace_back(filePath, dump);
            emit dumpSucceeded(dump, filePath, QString::fromStdString(Dicom::undecodedNotice(undecoded)));
        } catch (const std::exception& e) {
            emit dumpFailed(QString::fromStdString(e.what()), filePath);
            return;
        }
    }
    emit dumpsSucceeded(dumps);
}

} // namespace Quillon
