#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class StorageCommitmentDialog;
}

namespace Quillon {

class Reporter;

// The log of one storage commitment job.
class StorageCommitmentDialog : public QDialog
{
    Q_OBJECT

public:
    StorageCommitmentDialog(Reporter* reporter, QWidget* parent);
    ~StorageCommitmentDialog() override;

private:
    std::unique_ptr<Ui::StorageCommitmentDialog> m_ui;
};

} // namespace Quillon
