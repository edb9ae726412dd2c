#pragma once

#include "app/IPage.h"
#include "config/ISettings.h"

class QTabWidget;

namespace Quillon {

class DumpFilePage;
class DumpTagsPage;

// The Dump tool: tabs "Dump file", "Dump tags" and "Diff".
class DumpPage : public IPage
{
    Q_OBJECT

public:
    explicit DumpPage(IDumpSettings* settings);

    Tool tool() const override { return Tool::Dump; }
    void saveSettings() override;
    // Shows the "Dump file" tab and dumps the file there, as if it had been chosen.
    void dumpFile(const QString& filePath);

private:
    IDumpSettings* m_settings;
    QTabWidget* m_tabWidget;
    DumpFilePage* m_dumpFilePage;
    DumpTagsPage* m_dumpTagsPage;
};

} // namespace Quillon
