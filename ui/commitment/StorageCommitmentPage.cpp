/*
 * Turns the page's fields into a storage commitment job. Both send slots take the same path: check
 * the fields, read the result settings, ask for files or a folder, remember the choice, then call
 * startCommitment(). That creates a reporter, a task and a log dialog and hands all three to
 * startLoggedJob(), which takes them over. The fields are loaded once in the constructor and
 * stored only by saveSettings(), while the last used paths are stored as soon as they are picked.
 */
#include "ui/commitment/StorageCommitmentPage.h"

#include "tasks/Reporter.h"
#include "tasks/StorageCommitmentTask.h"
#include "ui/commitment/StorageCommitmentDialog.h"
#include "ui/common/FieldMarks.h"
#include "ui/common/JobStarters.h"
#include "ui/common/Prompts.h"
#include "ui/common/ScuConfigSettings.h"
#include "ui_StorageCommitmentPage.h"

#include <QDir>

namespace Quillon {

StorageCommitmentPage::StorageCommitmentPage(IStorageCommitmentSettings* settings)
    : m_ui(std::make_unique<Ui::StorageCommitmentPage>()), m_settings(settings)
{
    m_ui->setupUi(this);
    // Connected before the radio buttons are set below, so that a change made by loading also
    // reaches resultChannelChanged().
    connect(m_ui->buttonGroupResultSettings,
            QOverload<QAbstractButton*, bool>::of(&QButtonGroup::buttonToggled), this,
            &StorageCommitmentPage::resultChannelChanged);
    connect(m_ui->pushButtonSelectFiles, &QPushButton::clicked, this, &StorageCommitmentPage::sendClicked);
    connect(m_ui->pushButtonSelectFolder, &QPushButton::clicked, this,
            &StorageCommitmentPage::sendFolderClicked);

    loadScuConfig(*m_ui->widgetScuConfig, *m_settings);
    // A spin box clamps to its range: a stored timeout outside it shows as the nearest bound, and
    // saveSettings() then stores that bound unless the user changes it.
    m_ui->spinBoxWaitTimeout->setValue(static_cast<int>(m_settings->waitTimeout().count()));
    if (m_settings->resultChannel() == ResultChannel::SameAssociation) {
        m_ui->radioButtonWaitInSameAssociation->setChecked(true);
    } else {
        m_ui->radioButtonWaitForNewAssociation->setChecked(true);
    }
    m_ui->spinBoxListenPort->setValue(m_settings->listenPort());
}

StorageCommitmentPage::~StorageCommitmentPage() = default;

void StorageCommitmentPage::saveSettings()
{
    saveScuConfig(*m_ui->widgetScuConfig, *m_settings);
    m_settings->setWaitTimeout(std::chrono::seconds(m_ui->spinBoxWaitTimeout->value()));
    m_settings->setResultChannel(m_ui->radioButtonWaitInSameAssociation->isChecked()
                                     ? ResultChannel::SameAssociation
                                     : ResultChannel::NewAssociation);
    m_settings->setListenPort(m_ui->spinBoxListenPort->value());
}

ScuConfig* StorageCommitmentPage::scuConfig() const
{
    return m_ui->widgetScuConfig;
}

void StorageCommitmentPage::resultChannelChanged()
{
    // A switch toggles two buttons and so calls this twice; reading the button's state instead of
    // the signal's arguments gives the same result both times.
    m_ui->widgetNewAssociationSettings->setEnabled(m_ui->radioButtonWaitForNewAssociation->isChecked());
}

bool StorageCommitmentPage::validateRequired()
{
    // Checked ahead of the port and without returning early, so that one attempt reports problems
    // in both places.
    const bool scuValid = m_ui->widgetScuConfig->validateRequired();
    // Nothing would ever call on port 0: the system would pick a port that the remote node does not know.
    QSpinBox* listenPort = m_ui->spinBoxListenPort;
    // The port matters only when the result comes on a new association; with the same association
    // a 0 here passes.
    if (m_ui->radioButtonWaitForNewAssociation->isChecked() && listenPort->value() == 0) {
        // The port takes the focus only when it is the sole problem.
        if (scuValid) {
            listenPort->setFocus(Qt::OtherFocusReason);
        }
        markUntilChanged(listenPort, "QSpinBox", QOverload<int>::of(&QSpinBox::valueChanged));
        return false;
    }
    return scuValid;
}

void StorageCommitmentPage::sendClicked()
{
    if (!validateRequired()) {
        return;
    }
    // Read before the file dialog opens, so that the run uses the values that have just been
    // checked.
    const StorageCommitmentResultSettings resultSettings = readResultSettings();
    const QStringList picked = Prompts::openFileNames(this, tr("Choose File(s)"), m_settings->lastFilePath());
    if (picked.isEmpty()) {
        return;
    }
    QStringList paths;
    for (const QString& path : picked) {
        paths << QDir::toNativeSeparators(path);
    }
    // Of several files only the first is remembered, in native form, and passed to the next file
    // dialog.
    m_settings->setLastFilePath(paths.first());
    startCommitment(paths, resultSettings);
}

void StorageCommitmentPage::sendFolderClicked()
{
    if (!validateRequired()) {
        return;
    }
    const StorageCommitmentResultSettings resultSettings = readResultSettings();
    const QString picked =
        Prompts::existingDirectory(this, tr("Choose Folder"), m_settings->lastFolderPath());
    if (picked.isEmpty()) {
        return;
    }
    const QString folder = QDir::toNativeSeparators(picked);
    m_settings->setLastFolderPath(folder);
    // The folder goes in as a single path; its files are not listed here.
    startCommitment({folder}, resultSettings);
}

StorageCommitmentResultSettings StorageCommitmentPage::readResultSettings() const
{
    // Taken from the fields and not from m_settings, so that edits not yet saved count for this
    // run.
    return {m_ui->radioButtonWaitInSameAssociation->isChecked() ? ResultChannel::SameAssociation
                                                                : ResultChannel::NewAssociation,
            std::chrono::seconds(m_ui->spinBoxWaitTimeout->value()), m_ui->spinBoxListenPort->value()};
}

void StorageCommitmentPage::startCommitment(const QStringList& paths,
                                            const StorageCommitmentResultSettings& resultSettings)
{
    ScuConfig& scu = *m_ui->widgetScuConfig;
    auto* reporter = new Reporter();
    auto* task =
        new StorageCommitmentTask(scu.ownAet(), scu.config().remote, paths, resultSettings, reporter);
    auto* dialog = new StorageCommitmentDialog(reporter, this);
    // Connected before the job starts, so that even a quick result reaches the dialog.
    connect(task, &StorageCommitmentTask::storageCommitmentReport, dialog,
            &StorageCommitmentDialog::showReport);
    startLoggedJob(task, reporter, dialog);
}

} // namespace Quillon
