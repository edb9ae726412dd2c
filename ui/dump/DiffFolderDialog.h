#pragma once

#include "tasks/DiffIgnore.h"
#include "tasks/FolderDiff.h"

#include <QDialog>
#include <QFuture>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimer;

namespace Quillon {

class DiffFolderModel;

// Compares two folders instance by instance as a job (tasks/FolderDiff.h), with its progress and a Stop
// button, then shows the summary and a table of what differs: the instances on one side only, the pairs that
// differ with their count of changed elements, duplicates and unreadable files. The table is filled by the
// batch, so that the window answers in between however long it is. Double-clicking a changed pair opens its
// two-file diff.
class DiffFolderDialog : public QDialog
{
    Q_OBJECT

public:
    DiffFolderDialog(QString leftPath, QString rightPath, DiffIgnoreList ignore, QWidget* parent);
    // Stops a job still running and waits for it (a file's time).
    ~DiffFolderDialog() override;

    // Starts the comparison; the dialog shows it as it goes.
    void start();
    bool isRunning() const;

    const DiffFolderModel& model() const { return *m_model; }

signals:
    // The job has ended and every row of its outcome is in the table.
    void finishedFilling();

private slots:
    void showProgress(int phase, int done, int total);
    void showResult(std::shared_ptr<const Quillon::FolderDiff> diff);
    void showFailure(const QString& message);
    void jobEnded();
    void takeRows();
    void openPair(const QModelIndex& index);

private:
    const QString m_leftPath;
    const QString m_rightPath;
    const DiffIgnoreList m_ignore;
    std::unique_ptr<FolderDiffTask> m_task;
    QFuture<void> m_future;
    DiffFolderModel* m_model;
    QLabel* m_summary;
    QLabel* m_progressText;
    QProgressBar* m_progressBar;
    QPushButton* m_stop;
    QTableView* m_table;
    QTimer* m_batchTimer;
    bool m_ended = false;
    bool m_outcome = false;
};

} // namespace Quillon
