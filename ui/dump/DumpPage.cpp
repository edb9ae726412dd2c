#include "ui/dump/DumpPage.h"

#include "ui/dump/DiffPage.h"
#include "ui/dump/DumpFilePage.h"

#include <QGridLayout>
#include <QTabWidget>

namespace Quillon {

DumpPage::DumpPage(IDumpSettings* settings) : m_settings(settings), m_tabWidget(new QTabWidget(this))
{
    m_tabWidget->setObjectName("tabWidget");
    m_tabWidget->addTab(new DumpFilePage(settings), tr("Dump file"));
    // The tag table comes later; its tab holds its place.
    m_tabWidget->addTab(new QWidget(), tr("Dump tags"));
    m_tabWidget->addTab(new DiffPage(), tr("Diff"));
    auto* layout = new QGridLayout(this);
    layout->addWidget(m_tabWidget, 0, 0);
    m_tabWidget->setCurrentIndex(m_settings->dumpModeIndex());
}

void DumpPage::saveSettings()
{
    m_settings->setDumpModeIndex(m_tabWidget->currentIndex());
}

} // namespace Quillon
