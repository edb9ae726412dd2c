/*
 * Connects the store page's widgets to its settings object and to running store jobs. The
 * constructor fills the widgets from the settings, and saveSettings copies them back; only the
 * last used file and folder paths are written as soon as they are picked. Both send slots check
 * the connection fields, ask for paths and pass them to startStore, which copies the widget state
 * into a task configuration, so later edits on the page do not reach a job already started.
 */
#include "ui/store/StorePage.h"

#include "tasks/Reporter.h"
#include "tasks/StoreTask.h"
#include "ui/common/JobStarters.h"
#include "ui/common/Prompts.h"
#include "ui/common/ScuConfigSettings.h"
#include "ui/store/StoreDialog.h"
#include "ui_StorePage.h"

#include <QDir>

#include <algorithm>

namespace Quillon {

StorePage::StorePage(IStoreSettings* settings) : m_ui(std::make_unique<Ui::StorePage>()), m_settings(settings)
{
    m_ui->setupUi(this);

    // The catalogue sorted by UID, as the strings compare.
    std::vector<TransferSyntax> syntaxes;
    // Relies on the enumerators running without gaps from 0 to RleLossless; one added after
    // RleLossless would not be listed.
    for (int value = 0; value <= static_cast<int>(TransferSyntax::RleLossless); ++value) {
        syntaxes.push_back(static_cast<TransferSyntax>(value));
    }
    std::sort(syntaxes.begin(), syntaxes.end(),
              [](TransferSyntax a, TransferSyntax b) { return transferSyntaxUid(a) < transferSyntaxUid(b); });
    for (TransferSyntax syntax : syntaxes) {
        // The enum value travels as item data, because after sorting an item's index no longer
        // equals its enum value. Selecting and reading back must go through findData and
        // currentData.
        m_ui->comboBoxTransferSyntax->addItem(
            QString("%1 (%2)").arg(QString::fromStdString(transferSyntaxName(syntax)),
                                   QString::fromStdString(transferSyntaxUid(syntax))),
            static_cast<int>(syntax));
    }

    connect(m_ui->checkBoxConvert, &QCheckBox::toggled, m_ui->comboBoxTransferSyntax, &QWidget::setEnabled);
    connect(m_ui->checkBoxSendParallel, &QCheckBox::toggled, this, &StorePage::applyParallelRule);
    connect(m_ui->pushButtonSendFiles, &QPushButton::clicked, this, &StorePage::sendFiles);
    connect(m_ui->pushButtonSendFolder, &QPushButton::clicked, this, &StorePage::sendFolder);

    loadScuConfig(*m_ui->widgetScuConfig, *m_settings);
    m_ui->checkBoxConvert->setChecked(m_settings->convert());
    m_ui->comboBoxTransferSyntax->setCurrentIndex(
        m_ui->comboBoxTransferSyntax->findData(static_cast<int>(m_settings->transferSyntax())));
    m_ui->checkBoxSendParallel->setChecked(m_settings->parallel());
    m_ui->checkBoxUseSingleAssociation->setChecked(m_settings->useSingleAssociation());
    m_ui->comboBoxTransferSyntax->setEnabled(m_ui->checkBoxConvert->isChecked());
    // Needed even though toggled is connected, since that signal fires only on a change. It also
    // settles stored values that conflict: with parallel and single association both true, the
    // line above can tick the single box again after the slot cleared it, and this call clears it
    // once more.
    applyParallelRule();
}

StorePage::~StorePage() = default;

void StorePage::saveSettings()
{
    saveScuConfig(*m_ui->widgetScuConfig, *m_settings);
    m_settings->setConvert(m_ui->checkBoxConvert->isChecked());
    // Stored even when conversion is off, so the choice is still there when it is turned on again.
    m_settings->setTransferSyntax(
        static_cast<TransferSyntax>(m_ui->comboBoxTransferSyntax->currentData().toInt()));
    m_settings->setParallel(m_ui->checkBoxSendParallel->isChecked());
    m_settings->setUseSingleAssociation(m_ui->checkBoxUseSingleAssociation->isChecked());
}

ScuConfig* StorePage::scuConfig() const
{
    return m_ui->widgetScuConfig;
}

void StorePage::applyParallelRule()
{
    const bool parallel = m_ui->checkBoxSendParallel->isChecked();
    QCheckBox& single = *m_ui->checkBoxUseSingleAssociation;
    single.setEnabled(!parallel);
    if (parallel) {
        // A disabled box would keep its tick, and startStore reads the tick alone. Switching
        // parallel off enables the box again but does not bring the earlier tick back.
        single.setChecked(false);
        single.setToolTip(
            tr("Using a single association is not possible when sending in parallel is enabled."));
    } else {
        single.setToolTip(QString());
    }
}

void StorePage::sendFiles()
{
    if (!m_ui->widgetScuConfig->validateRequired()) {
        return;
    }
    const QStringList files = Prompts::openFileNames(this, tr("Choose File(s)"), m_settings->lastFilePath());
    // An empty list ends the slot before the remembered path is touched.
    if (files.isEmpty()) {
        return;
    }
    m_settings->setLastFilePath(files.first());
    std::vector<std::filesystem::path> paths;
    for (const QString& file : files) {
        // toStdString yields UTF-8, so u8path is needed; on Windows a path built from a plain
        // narrow string would be read in the active code page and garble non-ASCII names.
        paths.push_back(std::filesystem::u8path(file.toStdString()));
    }
    startStore(std::move(paths));
}

void StorePage::sendFolder()
{
    if (!m_ui->widgetScuConfig->validateRequired()) {
        return;
    }
    const QString chosen =
        Prompts::existingDirectory(this, tr("Choose Folder(s)"), m_settings->lastFolderPath());
    if (chosen.isEmpty()) {
        return;
    }
    const QString folder = QDir::toNativeSeparators(chosen);
    m_settings->setLastFolderPath(folder);
    startStore({std::filesystem::u8path(folder.toStdString())});
}

void StorePage::startStore(std::vector<std::filesystem::path> paths)
{
    ScuConfig& scu = *m_ui->widgetScuConfig;
    StoreTaskConfig config;
    config.ownAet = scu.ownAet();
    config.remote = scu.config().remote;
    config.paths = std::move(paths);
    // With conversion off, target keeps the default from StoreTaskConfig, whatever the disabled
    // combo box shows.
    if (m_ui->checkBoxConvert->isChecked()) {
        config.target = static_cast<TransferSyntax>(m_ui->comboBoxTransferSyntax->currentData().toInt());
    }
    config.parallel = m_ui->checkBoxSendParallel->isChecked();
    config.useSingleAssociation = m_ui->checkBoxUseSingleAssociation->isChecked();

    auto* reporter = new Reporter();
    auto* task = new StoreTask(std::move(config), reporter);
    auto* dialog = new StoreDialog(reporter, this);
    // The signals are connected before the job starts, so the dialog misses no early progress.
    connect(task, &StoreTask::progress, dialog, &StoreDialog::showProgress);
    connect(task, &StoreTask::storeFinished, dialog, &StoreDialog::showFinished);
    // Passing task as the context object drops this connection when the task is destroyed, so the
    // captured pointer is not used after that.
    connect(dialog, &StoreDialog::stopRequested, task, [task] { task->cancel(); });
    startLoggedJob(task, reporter, dialog);
}

} // namespace Quillon
