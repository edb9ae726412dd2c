#pragma once

#include "tasks/DumpTagsTask.h"
#include "ui/dump/DumpTagsResultModel.h"

#include <QDialog>

#include <memory>
#include <vector>

class QSortFilterProxyModel;

namespace Ui {
class DumpTagsDialog;
}

namespace Quillon {

class Reporter;

// The log of one dump-tags job and, once it has ended, its table. A click on a column header sorts the
// rows by that column; the table can be saved as CSV and selected cells copied as tab-separated text.
class DumpTagsDialog : public QDialog
{
    Q_OBJECT

public:
    DumpTagsDialog(Reporter* reporter, QWidget* parent);
    ~DumpTagsDialog() override;

public slots:
    void showResults(std::vector<DumpTagsResult> results);
    void showFilesRead(int count);

private slots:
    void copySelection();
    void saveAsCsv();
    void updateButtons();

private:
    std::unique_ptr<Ui::DumpTagsDialog> m_ui;
    DumpTagsResultModel m_model;
    QSortFilterProxyModel* m_sortedModel;
    int m_filesRead = 0;
};

} // namespace Quillon
