/*
 * Puts the three dump tools into tabs and remembers which tab was open. A request from outside to
 * dump a file is passed to the file tab after that tab has been brought to the front.
 */
#include "ui/dump/DumpPage.h"

#include "ui/dump/DiffPage.h"
#include "ui/dump/DumpFilePage.h"
#include "ui/dump/DumpTagsPage.h"

#include <QGridLayout>
#include <QTabWidget>

namespace Quillon {

DumpPage::DumpPage(IDumpSettings* settings)
    : m_settings(settings), m_tabWidget(new QTabWidget(this)), m_dumpFilePage(new DumpFilePage(settings)),
      m_dumpTagsPage(new DumpTagsPage(settings))
{
    m_tabWidget->setObjectName("tabWidget");
    m_tabWidget->addTab(m_dumpFilePage, tr("Dump file"));
    m_tabWidget->addTab(m_dumpTagsPage, tr("Dump tags"));
    m_tabWidget->addTab(new DiffPage(settings), tr("Diff"));
    auto* layout = new QGridLayout(this);
    layout->addWidget(m_tabWidget, 0, 0);
    // Comes after the addTab calls, since a tab widget ignores an index it has no tab for.
    m_tabWidget->setCurrentIndex(m_settings->dumpModeIndex());
}

void DumpPage::dumpFile(const QString& filePath)
{
    m_tabWidget->setCurrentWidget(m_dumpFilePage);
    m_dumpFilePage->dumpFile(filePath);
}

void DumpPage::saveSettings()
{
    m_settings->setDumpModeIndex(m_tabWidget->currentIndex());
    m_dumpTagsPage->saveSettings();
}

} // namespace Quillon
