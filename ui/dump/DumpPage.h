#pragma once

#include "app/IPage.h"
#include "config/ISettings.h"

class QTabWidget;

namespace Quillon {

class DumpTagsPage;

// The Dump tool: tabs "Dump file", "Dump tags" and "Diff".
class DumpPage : public IPage
{
    Q_OBJECT

public:
    explicit DumpPage(IDumpSettings* settings);

    Tool tool() const override { return Tool::Dump; }
    void saveSettings() override;

private:
    IDumpSettings* m_settings;
    QTabWidget* m_tabWidget;
    DumpTagsPage* m_dumpTagsPage;
};

} // namespace Quillon
