#pragma once

#include "tasks/StoreReport.h"

#include <QDialog>

#include <memory>

namespace Ui {
class StoreDialog;
}

namespace Quillon {

class Reporter;

// The log of one store, its progress (files done of the total, files and megabytes per second), a Stop button
// and, once the store has ended, the per-file report to save as CSV.
class StoreDialog : public QDialog
{
    Q_OBJECT

public:
    StoreDialog(Reporter* reporter, QWidget* parent);
    ~StoreDialog() override;

public slots:
    void showProgress(const Quillon::StoreProgress& progress);
    void showFinished(const Quillon::StoreReportPtr& report);

signals:
    // The user asked the store to stop after the files in flight.
    void stopRequested();

private:
    void saveReport();

    std::unique_ptr<Ui::StoreDialog> m_ui;
    // Progress of parallel workers may arrive out of order: the furthest seen is shown.
    std::size_t m_filesDone = 0;
    bool m_stopRequested = false;
    StoreReportPtr m_report;
};

} // namespace Quillon
