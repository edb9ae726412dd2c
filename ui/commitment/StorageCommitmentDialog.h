#pragma once

#include "tasks/StorageCommitmentTask.h"

#include <QDialog>

#include <memory>

namespace Ui {
class StorageCommitmentDialog;
}

class QPushButton;

namespace Quillon {

class Reporter;

// The log of one storage commitment job and, once the result is in, the report of every instance with its
// file, to save as CSV.
class StorageCommitmentDialog : public QDialog
{
    Q_OBJECT

public:
    StorageCommitmentDialog(Reporter* reporter, QWidget* parent);
    ~StorageCommitmentDialog() override;

public slots:
    void showReport(const Quillon::CommitmentRows& rows);

private:
    void saveReport();

    std::unique_ptr<Ui::StorageCommitmentDialog> m_ui;
    QPushButton* m_saveReport;
    CommitmentRows m_rows;
};

} // namespace Quillon
