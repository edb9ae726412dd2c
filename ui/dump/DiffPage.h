#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class DiffPage;
}

namespace Quillon {

// The "Diff" tab: two file paths and a button that opens their diff in a dialog.
class DiffPage : public QWidget
{
    Q_OBJECT

public:
    explicit DiffPage(QWidget* parent = nullptr);
    ~DiffPage() override;

private slots:
    void browseLeft();
    void browseRight();
    void updateDiffButton();
    void diffClicked();

private:
    std::unique_ptr<Ui::DiffPage> m_ui;
};

} // namespace Quillon
