#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class RetrieveJobDialog;
}

namespace Quillon {

class Reporter;

// The log of one retrieve job, with its progress as a bar: the sub-operations done of those the last
// pending response counted.
class RetrieveJobDialog : public QDialog
{
    Q_OBJECT

public:
    RetrieveJobDialog(Reporter* reporter, QWidget* parent);
    ~RetrieveJobDialog() override;

    // The counts of a response (-1: not given).
    void showProgress(int remaining, int completed, int failed, int warning);

private:
    std::unique_ptr<Ui::RetrieveJobDialog> m_ui;
};

} // namespace Quillon
