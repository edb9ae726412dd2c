#pragma once

#include "config/ISettings.h"

#include <QWidget>

#include <memory>

namespace Ui {
class DiffPage;
}

namespace Quillon {

// The "Diff" tab: two file paths and a button (or Return in a path field) that opens their diff in a
// dialog, with the ignore list that the settings remember.
class DiffPage : public QWidget
{
    Q_OBJECT

public:
    explicit DiffPage(IDumpSettings* settings, QWidget* parent = nullptr);
    ~DiffPage() override;

private slots:
    void browseLeft();
    void browseRight();
    void updateDiffButton();
    void diffClicked();

private:
    std::unique_ptr<Ui::DiffPage> m_ui;
    IDumpSettings* m_settings;
};

} // namespace Quillon
