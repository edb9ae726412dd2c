#pragma once

#include "config/ISettings.h"

#include <QWidget>

#include <memory>

namespace Ui {
class DiffPage;
}

namespace Quillon {

// The "Diff" tab: two file paths or two folder paths, typed, picked or dropped, and a button (or Return in a
// field) that opens their diff in a dialog, with the ignore list that the settings remember.
class DiffPage : public QWidget
{
    Q_OBJECT

public:
    explicit DiffPage(IDumpSettings* settings, QWidget* parent = nullptr);
    ~DiffPage() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void browseLeft();
    void browseRight();
    void updateDiffButton();
    void diffClicked();
    void modeChanged();

private:
    bool foldersMode() const;
    // Two or more dropped paths fill both fields; one goes into the field it was dropped on (the left one
    // when dropped elsewhere on the page). Dropped folders choose the folder mode.
    void dropPaths(const QStringList& paths, bool ontoRight);

    std::unique_ptr<Ui::DiffPage> m_ui;
    IDumpSettings* m_settings;
};

} // namespace Quillon
