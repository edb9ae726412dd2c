#include "ui/dump/DumpTagsDialog.h"

#include "tasks/DumpTagsTable.h"
#include "tasks/Reporter.h"
#include "ui/common/Prompts.h"
#include "ui/dump/TagModel.h"
#include "ui_DumpTagsDialog.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QSaveFile>
#include <QSortFilterProxyModel>

#include <set>

namespace Quillon {

namespace {

// Compares texts as a reader would: runs of digits by their value ("9" before "10", so instance numbers and
// the parts of UIDs sort right), everything else regardless of case. The same for every locale.
int compareForReading(const QString& left, const QString& right)
{
    int i = 0;
    int j = 0;
    while (i < left.size() && j < right.size()) {
        if (left[i].isDigit() && right[j].isDigit()) {
            int leftEnd = i;
            int rightEnd = j;
            while (leftEnd < left.size() && left[leftEnd].isDigit()) {
                ++leftEnd;
            }
            while (rightEnd < right.size() && right[rightEnd].isDigit()) {
                ++rightEnd;
            }
            // Leading zeros do not count; then the longer run is the larger number.
            while (i < leftEnd - 1 && left[i] == '0') {
                ++i;
            }
            while (j < rightEnd - 1 && right[j] == '0') {
                ++j;
            }
            if (leftEnd - i != rightEnd - j) {
                return (leftEnd - i) - (rightEnd - j);
            }
            const int digits = QStringRef(&left, i, leftEnd - i).compare(QStringRef(&right, j, rightEnd - j));
            if (digits != 0) {
                return digits;
            }
            i = leftEnd;
            j = rightEnd;
            continue;
        }
        const int letters = QString(left[i]).compare(QString(right[j]), Qt::CaseInsensitive);
        if (letters != 0) {
            return letters;
        }
        ++i;
        ++j;
    }
    return (left.size() - i) - (right.size() - j);
}

// Sorts the rows by a column as a reader would. Equal cells keep the order in which the files were read.
class ReadingOrderModel : public QSortFilterProxyModel
{
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override
    {
        return compareForReading(left.data().toString(), right.data().toString()) < 0;
    }
};

// A cell of tab-separated text; one holding a tab, a line break or a quote is quoted as spreadsheets
// expect, so that it stays one cell.
QString tsvField(const QString& text)
{
    if (!text.contains(QRegularExpression("[\t\r\n\"]"))) {
        return text;
    }
    QString quoted = text;
    quoted.replace('"', "\"\"");
    return '"' + quoted + '"';
}

} // namespace

DumpTagsDialog::DumpTagsDialog(Reporter* reporter, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::DumpTagsDialog>()),
      m_sortedModel(new ReadingOrderModel(this))
{
    m_ui->setupUi(this);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowMaximizeButtonHint);
    // The reporter emits on the job's thread, so the messages arrive queued, in order.
    connect(reporter, &Reporter::newMessage, m_ui->textViewerLog, &LogViewer::appendMessage);

    m_sortedModel->setSourceModel(&m_model);
    QTableView* table = m_ui->tableView;
    table->setModel(m_sortedModel);
    // Rows start in the order the files were read; a click on a column header sorts them.
    table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    table->setSortingEnabled(true);

    auto* copyAction = new QAction(tr("&Copy"), table);
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    table->addAction(copyAction);
    connect(copyAction, &QAction::triggered, this, &DumpTagsDialog::copySelection);
    connect(m_ui->pushButtonCopy, &QPushButton::clicked, this, &DumpTagsDialog::copySelection);
    connect(m_ui->pushButtonSaveCsv, &QPushButton::clicked, this, &DumpTagsDialog::saveAsCsv);
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &DumpTagsDialog::updateButtons);
    connect(m_sortedModel, &QAbstractItemModel::modelReset, this, &DumpTagsDialog::updateButtons);
    updateButtons();
}

DumpTagsDialog::~DumpTagsDialog() = default;

void DumpTagsDialog::showResults(std::vector<DumpTagsResult> results)
{
    m_model.setResults(std::move(results));
    m_ui->tableView->resizeColumnsToContents();
    // A file that could not be read has no row: the count says so, rather than disagree with the table.
    const int rows = m_model.rowCount();
    if (m_filesRead > rows) {
        m_ui->labelFilesRead->setText(
            tr("Files read: %1; %2 could not be read (see the log), %3 in the table")
                .arg(m_filesRead)
                .arg(m_filesRead - rows)
                .arg(rows));
    }
}

void DumpTagsDialog::showFilesRead(int count)
{
    m_filesRead = count;
    m_ui->labelFilesRead->setText(tr("Files read: %1").arg(count));
}

void DumpTagsDialog::updateButtons()
{
    m_ui->pushButtonCopy->setEnabled(m_ui->tableView->selectionModel()->hasSelection());
    m_ui->pushButtonSaveCsv->setEnabled(m_model.rowCount() > 0);
}

// The selected cells as rows of tab-separated text, in the order the table shows them; a cell inside the
// selection's rows and columns that is not selected itself stays empty.
void DumpTagsDialog::copySelection()
{
    const QModelIndexList selected = m_ui->tableView->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        return;
    }
    std::set<int> rows;
    std::set<int> columns;
    std::set<std::pair<int, int>> cells;
    for (const QModelIndex& index : selected) {
        rows.insert(index.row());
        columns.insert(index.column());
        cells.emplace(index.row(), index.column());
    }
    QStringList lines;
    for (int row : rows) {
        QStringList fields;
        for (int column : columns) {
            fields << (cells.count({row, column})
                           ? tsvField(m_sortedModel->index(row, column).data().toString())
                           : QString());
        }
        lines << fields.join('\t');
    }
    QGuiApplication::clipboard()->setText(lines.join('\n'));
}

// The whole table as shown, each row led by the file's full path, under a header of the tags' names.
void DumpTagsDialog::saveAsCsv()
{
    const QString filePath = Prompts::saveCsvFileName(this, tr("Save Table as CSV"), "dump-tags");
    if (filePath.isEmpty()) {
        return;
    }
    std::vector<DcmTag> tags;
    for (const auto& tagValue : m_model.results().front().tagValues) {
        tags.push_back(tagValue.first);
    }
    std::vector<const DumpTagsResult*> rows;
    for (int row = 0; row < m_sortedModel->rowCount(); ++row) {
        rows.push_back(&m_model.results()[static_cast<std::size_t>(
            m_sortedModel->mapToSource(m_sortedModel->index(row, 0)).row())]);
    }
    const std::string bytes = dumpTagsCsv(tags, rows);
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), static_cast<qint64>(bytes.size())) < 0 ||
        !file.commit()) {
        Prompts::critical(this, tr("Saving Failed"),
                          tr("Saving the table to '%1' failed: %2").arg(filePath, file.errorString()));
    }
}

} // namespace Quillon
