/*
 * Shows one page per tool and keeps the list and the page stack in step. The list's selection
 * drives everything: selectTool changes it, and its signal runs selectedPageChanged, which passes
 * the other network pages' configs to the new page and then shows it. List row, stack index and
 * position in m_pages are used as one number, so all three are filled in the same order. Closing
 * goes through closeEvent, which asks mayQuit before it saves.
 */
#include "app/MainWindow.h"

#include "app/IDicomCommunicationPage.h"
#include "config/BuildInfo.h"
#include "qtext/AboutDialog.h"
#include "ui/common/JobStatus.h"
#include "ui/common/Prompts.h"
#include "ui/common/ScreenFit.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QStringListModel>

namespace Quillon {

MainWindow::MainWindow(IMainWindowSettings& settings, std::vector<IPage*> pages)
    : m_ui(std::make_unique<Ui::MainWindow>()), m_settings(settings), m_pages(std::move(pages)),
      m_model(new QStringListModel(this))
{
    m_ui->setupUi(this);
    fitToAvailableScreen(this);
    buildMenus();

    QStringList names;
    for (IPage* page : m_pages) {
        names << toolName(page->tool());
    }
    m_model->setStringList(names);
    m_ui->listViewPages->setModel(m_model);
    // A string list model is editable by default, and selectedTool reads the tool back from the
    // row's text, so a renamed row would no longer lead to its page.
    m_ui->listViewPages->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (IPage* page : m_pages) {
        // addWidget also makes the stack the page's parent, so the pages are deleted with the
        // window.
        m_pageIndexes[page->tool()] = m_ui->stackedWidgetPages->addWidget(page);
    }
    // setModel installs a new selection model, so the connection has to follow it. It also has to
    // precede the selectTool below, whose signal shows the first page.
    connect(m_ui->listViewPages->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::selectedPageChanged);

    QPalette palette = QApplication::palette();
    palette.setBrush(QPalette::All, QPalette::Window, QBrush(Qt::white));
    QApplication::setPalette(palette);

    // The size and position of the last close; restoreGeometry keeps the window on a screen that is there.
    const QByteArray geometry = m_settings.windowGeometry();
    if (!geometry.isEmpty()) {
        restoreGeometry(geometry);
    }

    const Tool stored = m_settings.selectedPage();
    // A stored tool that has no page gives way to the first page.
    selectTool(m_pageIndexes.count(stored) ? stored : m_pages.empty() ? Tool::Dump : m_pages.front()->tool());
}

MainWindow::~MainWindow() = default;

void MainWindow::buildMenus()
{
    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* close = file->addAction(tr("&Close"));
    // Leaves as the window's close button does: the selected page and every page's inputs are saved.
    connect(close, &QAction::triggered, this, [this] {
        // close() returns false when closeEvent ignores the event, so a declined quit keeps the
        // program running.
        if (this->close()) {
            QCoreApplication::quit();
        }
    });

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    QAction* about = help->addAction(tr("&About"));
    connect(about, &QAction::triggered, this, &MainWindow::showAbout);
}

void MainWindow::selectTool(Tool tool)
{
    const auto found = m_pageIndexes.find(tool);
    // A tool without a page selects row 0.
    const int row = found == m_pageIndexes.end() ? 0 : found->second;
    m_ui->listViewPages->selectionModel()->select(m_model->index(row), QItemSelectionModel::ClearAndSelect);
}

Tool MainWindow::selectedTool() const
{
    const QModelIndexList selected = m_ui->listViewPages->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        // Nothing is selected (Ctrl+click on the selected entry): the visible page is still the current tool.
        return m_pages[m_ui->stackedWidgetPages->currentIndex()]->tool();
    }
    return toolFromName(m_model->data(selected.front(), Qt::DisplayRole).toString());
}

void MainWindow::selectedPageChanged()
{
    if (m_ui->listViewPages->selectionModel()->selectedIndexes().isEmpty()) {
        // Keep one entry selected: re-select the page that is shown.
        selectTool(selectedTool());
        // The re-selection has already run this slot again, nested, and that call did the work.
        return;
    }
    const Tool current = selectedTool();
    IDicomCommunicationPage* target = nullptr;
    std::vector<ToolScuConfig> others;
    for (IPage* page : m_pages) {
        auto* networkPage = dynamic_cast<IDicomCommunicationPage*>(page);
        if (!networkPage) {
            continue;
        }
        if (networkPage->tool() == current) {
            target = networkPage;
        } else {
            // Read afresh at each switch, so the new page gets the others' current inputs.
            others.push_back(ToolScuConfig{networkPage->tool(), networkPage->config()});
        }
    }
    // Stays null when the selected page is not a network page; the collected configs are then
    // dropped.
    if (target) {
        target->setToolConfigs(std::move(others));
    }
    m_ui->stackedWidgetPages->setCurrentIndex(m_pageIndexes.at(current));
}

bool MainWindow::mayQuit()
{
    QStringList running;
    for (IPage* page : m_pages) {
        if (page->tool() != Tool::Store && page->tool() != Tool::StorageCommitment &&
            page->tool() != Tool::Receive) {
            continue;
        }
        for (const JobStatus* status : page->findChildren<JobStatus*>()) {
            if (!status->hasEnded()) {
                running << toolName(page->tool());
                // One running job is enough: a page with several is named once.
                break;
            }
        }
    }
    if (running.isEmpty()) {
        return true;
    }
    return Prompts::question(
        this, tr("Quit Orvane?"),
        tr("%1 is still running. Quitting stops it; the files not done yet are left out. "
           "Quit anyway?")
            .arg(running.join(tr(" and "))));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Asked before anything is written, so a refusal leaves the stored settings as they were.
    if (!mayQuit()) {
        event->ignore();
        return;
    }
    m_settings.setSelectedPage(selectedTool());
    m_settings.setWindowGeometry(saveGeometry());
    for (IPage* page : m_pages) {
        page->saveSettings();
    }
    event->accept();
}

void MainWindow::showAbout()
{
    qtext::AboutDialog dialog(QImage(":/Quillon/about"), this, tr("Version %1").arg(BuildInfo::version));
    dialog.exec();
}

} // namespace Quillon
