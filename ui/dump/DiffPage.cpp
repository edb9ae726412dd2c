/*
 * Takes two paths and an ignore list from a form and opens their comparison in a dialog. Browsing,
 * dropping and typing all end in the two path fields, whose text changes decide whether the diff
 * button is enabled; the button, or Return in a field, leads to diffClicked. The folder radio
 * button is what holds the mode: it selects the labels, the kind of chooser and the dialog to
 * open.
 */
#include "ui/dump/DiffPage.h"

#include "tasks/DiffIgnore.h"
#include "ui/common/Prompts.h"
#include "ui/dump/DiffDialog.h"
#include "ui/dump/DiffFolderDialog.h"
#include "ui_DiffPage.h"

#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QRegularExpression>
#include <algorithm>

namespace Quillon {

namespace {

// Starts the chooser at the field's path; cancelling leaves the field as it is.
void browseInto(QWidget* parent, QLineEdit& lineEdit, const QString& caption, bool folder)
{
    const QString path = folder ? Prompts::existingDirectory(parent, caption, lineEdit.text())
                                : Prompts::openFileName(parent, caption, lineEdit.text());
    if (!path.isEmpty()) {
        lineEdit.setText(QDir::toNativeSeparators(path));
    }
}

// Keeps the order of the drag and leaves out URLs that are not local files, so a dragged web link
// gives an empty list and eventFilter passes the event on.
QStringList localPaths(const QMimeData* data)
{
    QStringList paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) {
            paths << url.toLocalFile();
        }
    }
    return paths;
}

// The rules of the ignore field: separated by spaces or semicolons, commas inside a rule ("0010,0010").
QStringList ignoreEntries(const QString& text)
{
    // Skipping empty parts lets separators repeat or end the text: "0010,0010; 0008,0018 " gives
    // two rules, and a blank field gives an empty list rather than one empty rule.
    return text.split(QRegularExpression("[\\s;]+"), Qt::SkipEmptyParts);
}

} // namespace

DiffPage::DiffPage(IDumpSettings* settings, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::DiffPage>()), m_settings(settings)
{
    m_ui->setupUi(this);
    // A space is one of the separators that ignoreEntries splits at, so the joined rules can be
    // taken apart again.
    m_ui->lineEditIgnore->setText(m_settings->diffIgnore().join(' '));
    connect(m_ui->toolButtonBrowseLeftDicomFile, &QToolButton::clicked, this, &DiffPage::browseLeft);
    connect(m_ui->lineEditLeftDicomFile, &QLineEdit::textChanged, this, &DiffPage::updateDiffButton);
    connect(m_ui->toolButtonBrowseRightDicomFile, &QToolButton::clicked, this, &DiffPage::browseRight);
    connect(m_ui->lineEditRightDicomFile, &QLineEdit::textChanged, this, &DiffPage::updateDiffButton);
    connect(m_ui->pushButtonDiff, &QPushButton::clicked, this, &DiffPage::diffClicked);
    connect(m_ui->radioButtonFolders, &QRadioButton::toggled, this, &DiffPage::modeChanged);
    // A line edit handles drops itself, as text to insert. With the filter, eventFilter sees them
    // first and can choose the mode and fill in native paths.
    for (QLineEdit* field : {m_ui->lineEditLeftDicomFile, m_ui->lineEditRightDicomFile}) {
        field->installEventFilter(this);
    }
    setAcceptDrops(true);
    installEventFilter(this);
    // Return in any field starts the diff, once both paths are there.
    for (QLineEdit* field :
         {m_ui->lineEditLeftDicomFile, m_ui->lineEditRightDicomFile, m_ui->lineEditIgnore}) {
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (m_ui->pushButtonDiff->isEnabled()) {
                diffClicked();
            }
        });
    }
}

// Defined here, where Ui::DiffPage is a complete type, because the unique_ptr has to delete it.
DiffPage::~DiffPage() = default;

bool DiffPage::foldersMode() const
{
    return m_ui->radioButtonFolders->isChecked();
}

void DiffPage::modeChanged()
{
    m_ui->labelLeft->setText(foldersMode() ? tr("&Left folder:") : tr("&Left DICOM file:"));
    m_ui->labelRight->setText(foldersMode() ? tr("&Right folder:") : tr("&Right DICOM file:"));
}

void DiffPage::browseLeft()
{
    browseInto(this, *m_ui->lineEditLeftDicomFile,
               foldersMode() ? tr("Select Left Folder") : tr("Select Left DICOM File"), foldersMode());
}

void DiffPage::browseRight()
{
    browseInto(this, *m_ui->lineEditRightDicomFile,
               foldersMode() ? tr("Select Right Folder") : tr("Select Right DICOM File"), foldersMode());
}

bool DiffPage::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::DragEnter) {
        auto* enter = static_cast<QDragEnterEvent*>(event);
        if (!localPaths(enter->mimeData()).isEmpty()) {
            enter->acceptProposedAction();
            return true;
        }
    } else if (event->type() == QEvent::Drop) {
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList paths = localPaths(drop->mimeData());
        if (!paths.isEmpty()) {
            drop->acceptProposedAction();
            dropPaths(paths, watched == m_ui->lineEditRightDicomFile);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Needs at least one path, since a single one is read with first(). The mode is judged from all
// the paths although at most two are used: two folders dropped together with a file choose the
// file mode, and so does one folder with one file.
void DiffPage::dropPaths(const QStringList& paths, bool ontoRight)
{
    const bool folders =
        std::all_of(paths.begin(), paths.end(), [](const QString& path) { return QFileInfo(path).isDir(); });
    (folders ? m_ui->radioButtonFolders : m_ui->radioButtonFiles)->setChecked(true);
    if (paths.size() >= 2) {
        m_ui->lineEditLeftDicomFile->setText(QDir::toNativeSeparators(paths.at(0)));
        m_ui->lineEditRightDicomFile->setText(QDir::toNativeSeparators(paths.at(1)));
        return;
    }
    (ontoRight ? m_ui->lineEditRightDicomFile : m_ui->lineEditLeftDicomFile)
        ->setText(QDir::toNativeSeparators(paths.first()));
}

// Runs on each text change, including those made by browsing and dropping. It checks only that
// both fields hold text, not that the paths exist.
void DiffPage::updateDiffButton()
{
    m_ui->pushButtonDiff->setEnabled(!m_ui->lineEditLeftDicomFile->text().isEmpty() &&
                                     !m_ui->lineEditRightDicomFile->text().isEmpty());
}

// The ignore list is read first: a rule that cannot be read stops the diff, and the settings keep the last
// list that could.
void DiffPage::diffClicked()
{
    QString error;
    const std::optional<DiffIgnoreList> ignore =
        DiffIgnoreList::parse(ignoreEntries(m_ui->lineEditIgnore->text()), &error);
    if (!ignore) {
        Prompts::critical(this, tr("Invalid Ignore List"), error);
        return;
    }
    m_settings->setDiffIgnore(ignore->entries());
    if (foldersMode()) {
        auto* dialog = new DiffFolderDialog(m_ui->lineEditLeftDicomFile->text(),
                                            m_ui->lineEditRightDicomFile->text(), *ignore, this);
        connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
        dialog->setWindowModality(Qt::NonModal);
        dialog->show();
        dialog->start();
        return;
    }
    // The unique_ptr owns the dialog until diffFiles returns true; on false the dialog is deleted
    // on return. After release() the deleteLater connection takes over and deletes it once it has
    // finished.
    auto dialog = std::make_unique<DiffDialog>(this);
    if (!dialog->diffFiles(m_ui->lineEditLeftDicomFile->text(), m_ui->lineEditRightDicomFile->text(),
                           *ignore)) {
        return;
    }
    connect(dialog.get(), &QDialog::finished, dialog.get(), &QObject::deleteLater);
    dialog->setWindowModality(Qt::NonModal);
    dialog.release()->show();
}

} // namespace Quillon
