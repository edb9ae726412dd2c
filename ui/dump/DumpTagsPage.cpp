/*
 * Keeps an editable list of DICOM tags and starts jobs that read those tags from a chosen folder
 * or chosen files. The list lives in m_tagModel: it is filled from the settings on construction
 * and written back only when saveSettings is called. Model and selection signals drive the button
 * states, so the editing methods change the model and leave the buttons alone. Both ways of
 * choosing input end in dumpTags, which gives each run a reporter, a task and a dialog of its own.
 */
#include "ui/dump/DumpTagsPage.h"

#include "dicom/TagText.h"
#include "tasks/DumpTagsTask.h"
#include "tasks/Reporter.h"
#include "ui/common/DicomTagDialog.h"
#include "ui/common/JobStarters.h"
#include "ui/common/Prompts.h"
#include "ui/dump/DumpTagsDialog.h"
#include "ui_DumpTagsPage.h"

#include <QDir>
#include <QKeyEvent>

#include <algorithm>

namespace Quillon {

namespace {

// QString::toStdString yields UTF-8 and u8path reads it as UTF-8, so names with non-ASCII letters
// survive on Windows too, where a plain narrow string would be read in the local code page.
std::filesystem::path fileSystemPath(const QString& path)
{
    return std::filesystem::u8path(path.toStdString());
}

} // namespace

DumpTagsPage::DumpTagsPage(IDumpSettings* settings, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::DumpTagsPage>()), m_settings(settings)
{
    m_ui->setupUi(this);
    setContentsMargins(0, 0, 0, 0);
    // An entry that does not read as a tag (edited by hand, say) is left out.
    for (const QString& entry : m_settings->dumpTags()) {
        if (const std::optional<DcmTagKey> tag = tagFromGroupElementText(entry)) {
            m_tagModel.addTag(DcmTag(*tag));
        }
    }
    // The model has to be set before selectionModel() is used below: setModel gives the view a new
    // selection model, and a connection to an earlier one would never fire for this list.
    m_ui->listView->setModel(&m_tagModel);
    m_ui->listView->installEventFilter(this);

    connect(m_ui->listView, &QListView::doubleClicked, this, &DumpTagsPage::editTag);
    // Starting a dump depends on whether the list is empty, so these three signals are enough;
    // editing a tag emits dataChanged and leaves the count as it was.
    connect(&m_tagModel, &QAbstractItemModel::rowsRemoved, this, &DumpTagsPage::updateDumpButtons);
    connect(&m_tagModel, &QAbstractItemModel::rowsInserted, this, &DumpTagsPage::updateDumpButtons);
    connect(&m_tagModel, &QAbstractItemModel::modelReset, this, &DumpTagsPage::updateDumpButtons);
    connect(m_ui->listView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &DumpTagsPage::updateTagButtons);
    connect(m_ui->pushButtonAddTag, &QPushButton::clicked, this, &DumpTagsPage::addTag);
    connect(m_ui->pushButtonEditTag, &QPushButton::clicked, this, &DumpTagsPage::editTag);
    connect(m_ui->pushButtonRemoveTag, &QPushButton::clicked, this, &DumpTagsPage::removeSelectedTags);
    connect(m_ui->pushButtonSelectFolder, &QPushButton::clicked, this, &DumpTagsPage::selectFolder);
    connect(m_ui->pushButtonSelectFiles, &QPushButton::clicked, this, &DumpTagsPage::selectFiles);
    // The stored tags went in before the connections were made, so the first button states are set
    // by hand.
    updateTagButtons();
    updateDumpButtons();
}

DumpTagsPage::~DumpTagsPage() = default;

// Writes group and element text, the form the constructor parses with tagFromGroupElementText, so
// both must keep to one format.
void DumpTagsPage::saveSettings()
{
    QStringList tags;
    for (const DcmTag& tag : m_tagModel.tags()) {
        tags << groupElementText(tag);
    }
    m_settings->setDumpTags(tags);
}

// Delete on the list acts like the remove button. The event is still passed to the base class,
// which does not consume it, so the view handles its keys as usual.
bool DumpTagsPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_ui->listView && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        removeSelectedTags();
    }
    return QWidget::eventFilter(watched, event);
}

void DumpTagsPage::addTag()
{
    const std::optional<DcmTag> tag = DicomTagDialog::getTag(this);
    // An empty optional means no tag was chosen. The -1 matches no row, so the new tag is compared
    // with the whole list.
    if (tag && !refuseListed(*tag, -1)) {
        m_tagModel.addTag(*tag);
    }
}

bool DumpTagsPage::refuseListed(const DcmTagKey& tag, int editedRow)
{
    const std::vector<DcmTag>& tags = m_tagModel.tags();
    for (std::size_t row = 0; row < tags.size(); ++row) {
        // Compared as DcmTagKey, that is by group and element. The edited row is skipped so that
        // confirming a tag unchanged is not refused: with editedRow 2, a match in row 2 passes and
        // one in row 0 is reported.
        if (static_cast<int>(row) != editedRow && DcmTagKey(tags[row]) == tag) {
            Prompts::critical(
                this, tr("Tag Already Listed"),
                tr("%1 is in the list already; each tag is read once.").arg(tagTitle(DcmTag(tag))));
            return true;
        }
    }
    return false;
}

void DumpTagsPage::editTag()
{
    const QModelIndexList selected = m_ui->listView->selectionModel()->selectedRows();
    // Reached from a double-click as well as the button, so an empty selection is possible and
    // ends here before first() is called.
    if (selected.isEmpty()) {
        return;
    }
    const int row = selected.first().row();
    const std::optional<DcmTag> tag = DicomTagDialog::getTag(m_tagModel.tag(row), this);
    if (tag && !refuseListed(*tag, row)) {
        m_tagModel.setTag(row, *tag);
    }
}

void DumpTagsPage::removeSelectedTags()
{
    std::vector<int> rows;
    for (const QModelIndex& index : m_ui->listView->selectionModel()->selectedRows()) {
        rows.push_back(index.row());
    }
    // Sorted because the selection lists its rows in no promised order. With rows 1 and 3
    // selected, 3 goes first and 1 still names the same tag; the other way round, the second call
    // would hit the row after the intended one.
    std::sort(rows.begin(), rows.end());
    // From the highest row down, so that the rows still to go keep their numbers.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        m_tagModel.removeRows(*row, 1);
    }
}

void DumpTagsPage::updateTagButtons()
{
    const int selected = m_ui->listView->selectionModel()->selectedRows().size();
    // editTag works on a single row, so two selected rows leave just the remove button enabled.
    m_ui->pushButtonEditTag->setEnabled(selected == 1);
    m_ui->pushButtonRemoveTag->setEnabled(selected > 0);
}

void DumpTagsPage::updateDumpButtons()
{
    const bool hasTags = m_tagModel.size() > 0;
    m_ui->pushButtonSelectFolder->setEnabled(hasTags);
    m_ui->pushButtonSelectFiles->setEnabled(hasTags);
}

void DumpTagsPage::selectFolder()
{
    const QString folder =
        Prompts::existingDirectory(this, tr("Choose Folder to Dump"), m_settings->lastDumpPath());
    if (folder.isEmpty()) {
        return;
    }
    const QString nativeFolder = QDir::toNativeSeparators(folder);
    m_settings->setLastDumpPath(nativeFolder);
    dumpTags({fileSystemPath(nativeFolder)});
}

void DumpTagsPage::selectFiles()
{
    const QStringList files =
        Prompts::openFileNames(this, tr("Select Files to Dump"), m_settings->lastDumpPath());
    if (files.isEmpty()) {
        return;
    }
    std::vector<std::filesystem::path> paths;
    for (const QString& file : files) {
        paths.push_back(fileSystemPath(QDir::toNativeSeparators(file)));
    }
    // One setting serves both choosers: here it receives the first file's path, in selectFolder
    // the folder, and either is where the next prompt starts.
    m_settings->setLastDumpPath(QDir::toNativeSeparators(files.first()));
    dumpTags(std::move(paths));
}

// Takes a single folder or a number of files; the task receives both in the same form.
void DumpTagsPage::dumpTags(std::vector<std::filesystem::path> paths)
{
    auto* reporter = new Reporter();
    auto* task = new DumpTagsTask(m_tagModel.tags(), std::move(paths), reporter);
    auto* dialog = new DumpTagsDialog(reporter, this);
    // Connected before the job starts, so that no result can be emitted while nobody listens.
    connect(task, &DumpTagsTask::dumpSucceeded, dialog, &DumpTagsDialog::showResults);
    connect(task, &DumpTagsTask::filesRead, dialog, &DumpTagsDialog::showFilesRead);
    startLoggedJob(task, reporter, dialog);
}

} // namespace Quillon
