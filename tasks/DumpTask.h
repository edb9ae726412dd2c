#pragma once

#include "tasks/Task.h"

#include <QString>

#include <utility>
#include <vector>

namespace Quillon {

// Dumps a list of DICOM files in order and reports each text; stops at the first file that fails.
class DumpTask : public Task
{
    Q_OBJECT

public:
    explicit DumpTask(std::vector<QString> filePaths);
    explicit DumpTask(const QString& filePath);

    void run() override;

signals:
    // notice: one line naming the values that could not be decoded (they show U+FFFD); empty when all could.
    void dumpSucceeded(QString dump, QString filePath, QString notice);
    // One (file path, dump text) pair per file, in list order.
    void dumpsSucceeded(std::vector<std::pair<QString, QString>> dumps);
    void dumpFailed(QString msg, QString filePath);

private:
    const std::vector<QString> m_filePaths;
};

} // namespace Quillon
