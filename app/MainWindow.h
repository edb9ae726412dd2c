#pragma once

#include "config/ISettings.h"

#include <QMainWindow>

#include <map>
#include <memory>
#include <vector>

class QStringListModel;

namespace Ui {
class MainWindow;
}

namespace Quillon {

class IPage;

// The tool list on the left, the selected tool's page on the right.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    MainWindow(IMainWindowSettings& settings, std::vector<IPage*> pages);
    ~MainWindow() override;

    Tool selectedTool() const;
    // Selects the tool's page in the list, which shows it.
    void showTool(Tool tool) { selectTool(tool); }

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void selectedPageChanged();

private:
    void buildMenus();
    void showAbout();
    void selectTool(Tool tool);
    // True when no store, commitment or receiver runs, or the user agrees to stop it.
    bool mayQuit();

    std::unique_ptr<Ui::MainWindow> m_ui;
    IMainWindowSettings& m_settings;
    std::vector<IPage*> m_pages;
    std::map<Tool, int> m_pageIndexes;
    QStringListModel* m_model;
};

} // namespace Quillon
