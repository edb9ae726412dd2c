/*
 * Drives the program's receiver from a set of fields and shows what it does while it runs. Start
 * turns the fields into ReceiverSettings, refuses unusable ones, lays out a fresh table, outcome
 * line and log file line, and only then starts the service. The service's signals do the rest, so
 * a run started elsewhere is shown in the same way. Received instances collect in m_pending and go
 * to the model in batches on one timer, while a second timer measures the byte rate. When the
 * service reports the end, the last batch is flushed before the fields are given back.
 */
#include "ui/receive/ReceivePage.h"

#include "config/Settings.h"
#include "dicom/Aet.h"
#include "tasks/ReceiveService.h"
#include "tasks/Reporter.h"
#include "ui/common/AetValidator.h"
#include "ui/common/FieldMarks.h"
#include "ui/common/JobStatus.h"
#include "ui/common/LogFileLine.h"
#include "ui/common/Prompts.h"
#include "ui/common/ScuConfig.h"
#include "ui/common/TlsDialog.h"
#include "ui/receive/ReceivedModel.h"
#include "ui_ReceivePage.h"

#include <QDir>
#include <QHeaderView>
#include <QLocale>
#include <QSortFilterProxyModel>
#include <QToolTip>

namespace Quillon {

namespace {

// The tip opens 5 pixels below the field's top left corner, so it covers part of the field it
// speaks of.
void explain(QWidget* field, const QString& text)
{
    QToolTip::showText(field->mapToGlobal(QPoint(0, 5)), text, field);
}

} // namespace

// The settings and the service are kept as plain pointers and must outlive the page; the model and
// the proxy are its children and go with it.
ReceivePage::ReceivePage(IReceiveSettings* settings, ReceiveService* service)
    : m_ui(std::make_unique<Ui::ReceivePage>()), m_settings(settings), m_service(service),
      m_model(new ReceivedModel(this)), m_sorted(new QSortFilterProxyModel(this))
{
    m_ui->setupUi(this);

    auto* validator = new AetValidator(this);
    m_ui->lineEditOwnAet->setValidator(validator);
    connect(validator, &AetValidator::validationError, this,
            [this](const std::vector<Dicom::AetViolation>& violations) {
                explain(m_ui->lineEditOwnAet, ScuConfig::violationText(violations));
            });

    m_sorted->setSourceModel(m_model);
    // Sorting goes by the model's UserRole values, not by the shown text, which would put "10.0
    // MB" before "9.0 kB".
    m_sorted->setSortRole(Qt::UserRole);
    m_ui->tableViewInstances->setModel(m_sorted);
    m_ui->tableViewInstances->verticalHeader()->hide();
    m_ui->tableViewInstances->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    m_ui->tableViewInstances->horizontalHeader()->setStretchLastSection(true);
    m_ui->tableViewInstances->sortByColumn(ReceivedModel::Time, Qt::DescendingOrder);
    m_ui->splitter->setStretchFactor(0, 3);
    m_ui->splitter->setStretchFactor(1, 2);

    // Single shot: the first instance of a batch starts the timer and the later ones ride along.
    // Fifty instances within one interval cost one insertion into the table instead of fifty.
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(flushIntervalMs);
    m_countsTimer.setInterval(1000);
    connect(&m_flushTimer, &QTimer::timeout, this, &ReceivePage::flushInstances);
    connect(&m_countsTimer, &QTimer::timeout, this, &ReceivePage::measureRate);

    connect(m_ui->pushButtonChooseFolder, &QPushButton::clicked, this, &ReceivePage::chooseFolder);
    connect(m_ui->pushButtonStart, &QPushButton::clicked, this, &ReceivePage::startReceiving);
    connect(m_ui->pushButtonTls, &QPushButton::clicked, this, [this] { TlsDialog(this).exec(); });
    // Only asks for the end. The button goes off at once against a second click, and the fields
    // stay locked until stopped() is called.
    connect(m_ui->pushButtonStop, &QPushButton::clicked, this, [this] {
        m_ui->pushButtonStop->setEnabled(false);
        m_service->stop();
        updateCounts();
    });
    connect(m_ui->tableViewInstances, &QTableView::doubleClicked, this, &ReceivePage::openRow);

    // The log of every run, also the words of a start that failed.
    connect(m_service->reporter(), &Reporter::newMessage, m_ui->logViewer, &LogViewer::appendMessage);
    connect(m_service, &ReceiveService::started, this, &ReceivePage::started);
    connect(m_service, &ReceiveService::stopped, this, &ReceivePage::stopped);
    connect(m_service, &ReceiveService::instanceReceived, this, &ReceivePage::instanceReceived);
    connect(m_service, &ReceiveService::associationOpened, this, &ReceivePage::updateCounts);
    connect(m_service, &ReceiveService::associationClosed, this, &ReceivePage::updateCounts);

    m_ui->lineEditOwnAet->setText(m_settings->ownAet());
    m_ui->spinBoxPort->setValue(m_settings->port());
    m_ui->lineEditFolder->setText(QDir::toNativeSeparators(m_settings->folder()));
    // Index 1 of the combo box is the flat layout, any other the study layout; saveSettings() and
    // settingsFromFields() rely on the same order.
    m_ui->comboBoxLayout->setCurrentIndex(m_settings->flatLayout() ? 1 : 0);
    m_ui->plainTextEditAllowedCallers->setPlainText(m_settings->allowedCallers().join('\n'));
    m_ui->checkBoxAnyCalledAet->setChecked(m_settings->anyCalledAet());
    m_ui->spinBoxMaxAssociations->setValue(m_settings->maxAssociations());
    m_ui->checkBoxUseTls->setChecked(m_settings->useTls());
    // A receiver that already runs has sent its signal before this page was connected, so the page
    // catches up by calling the slot itself. This has to come after the connections and the filled
    // fields.
    if (m_service->isRunning()) {
        started();
    }
}

ReceivePage::~ReceivePage() = default;

// Stores the fields as they stand, without the checks made on Start, so half-finished input
// survives too. Callers are trimmed and blank lines dropped: "A", an empty line and " B " are kept
// as "A" and "B".
void ReceivePage::saveSettings()
{
    m_settings->setOwnAet(m_ui->lineEditOwnAet->text());
    m_settings->setPort(m_ui->spinBoxPort->value());
    m_settings->setFolder(QDir::fromNativeSeparators(m_ui->lineEditFolder->text()));
    m_settings->setFlatLayout(m_ui->comboBoxLayout->currentIndex() == 1);
    QStringList callers;
    for (const QString& line : m_ui->plainTextEditAllowedCallers->toPlainText().split('\n')) {
        if (!line.trimmed().isEmpty()) {
            callers << line.trimmed();
        }
    }
    m_settings->setAllowedCallers(callers);
    m_settings->setAnyCalledAet(m_ui->checkBoxAnyCalledAet->isChecked());
    m_settings->setMaxAssociations(m_ui->spinBoxMaxAssociations->value());
    m_settings->setUseTls(m_ui->checkBoxUseTls->isChecked());
}

void ReceivePage::chooseFolder()
{
    const QString current = m_ui->lineEditFolder->text();
    const QString folder = Prompts::existingDirectory(this, tr("Choose the Folder for Received Files"),
                                                      current.isEmpty() ? QDir::homePath() : current);
    // An empty answer means the choice was cancelled; the field then keeps its folder.
    if (!folder.isEmpty()) {
        m_ui->lineEditFolder->setText(QDir::toNativeSeparators(folder));
    }
}

// Checks all fields before giving up, so that each unusable one is marked in one go, but explains
// only the first. The order of the checks therefore decides which field gets the focus.
std::unique_ptr<ReceiverSettings> ReceivePage::settingsFromFields()
{
    auto settings = std::make_unique<ReceiverSettings>();
    QWidget* firstBad = nullptr;
    QString why;
    const auto reject = [&](QWidget* field, const QString& reason) {
        if (!firstBad) {
            firstBad = field;
            why = reason;
        }
    };

    settings->ownAet = m_ui->lineEditOwnAet->text();
    const std::vector<Dicom::AetViolation> violations = Dicom::checkAet(settings->ownAet.toStdString());
    if (!violations.empty()) {
        markUntilChanged(m_ui->lineEditOwnAet, "QLineEdit", &QLineEdit::textChanged);
        reject(m_ui->lineEditOwnAet, ScuConfig::violationText(violations));
    }

    settings->port = m_ui->spinBoxPort->value();
    settings->folder = receiveFolderOf(m_ui->lineEditFolder->text());
    if (settings->folder.isEmpty()) {
        markUntilChanged(m_ui->lineEditFolder, "QLineEdit", &QLineEdit::textChanged);
        reject(m_ui->lineEditFolder, tr("Choose the folder where the received files are kept."));
    }
    settings->layout =
        m_ui->comboBoxLayout->currentIndex() == 1 ? Dicom::FolderLayout::Flat : Dicom::FolderLayout::Study;

    // One caller per line, either an AE title alone or "title@host". "PACS@" passes the title
    // check with "PACS" but fails because nothing follows the '@'.
    bool callersBad = false;
    const QStringList lines = m_ui->plainTextEditAllowedCallers->toPlainText().split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty()) {
            continue;
        }
        const int at = line.indexOf('@');
        const QString aet = (at < 0 ? line : line.left(at)).trimmed();
        const std::vector<Dicom::AetViolation> wrong = Dicom::checkAet(aet.toStdString());
        QString reason;
        if (!wrong.empty()) {
            reason = ScuConfig::violationText(wrong);
        } else if (at >= 0 && line.mid(at + 1).trimmed().isEmpty()) {
            reason = tr("The host after '@' is missing.");
        }
        // Only the first bad caller is reported, as the editor is marked as a whole.
        if (!reason.isEmpty() && !callersBad) {
            callersBad = true;
            markUntilChanged(m_ui->plainTextEditAllowedCallers, "QPlainTextEdit",
                             &QPlainTextEdit::textChanged);
            reject(m_ui->plainTextEditAllowedCallers,
                   tr("Line %1, '%2', is no allowed caller. %3").arg(i + 1).arg(line, reason));
        }
        // A bad line is added as well; that has no effect, since reject() has set firstBad by then
        // and the settings are discarded below.
        settings->allowedCallers << line;
    }
    settings->anyCalledAet = m_ui->checkBoxAnyCalledAet->isChecked();
    settings->maxAssociations = m_ui->spinBoxMaxAssociations->value();
    settings->useTls = m_ui->checkBoxUseTls->isChecked();

    if (firstBad) {
        firstBad->setFocus(Qt::OtherFocusReason);
        explain(firstBad, why);
        // The counts line keeps the reason readable after the tooltip has gone.
        m_ui->labelCounts->setText(why);
        return nullptr;
    }
    return settings;
}

// Must run before the service starts, so that the new outcome line and log file line are there for
// the first messages, including those of a start that fails.
void ReceivePage::prepareRun()
{
    // Instances of the run before that still wait for the timer would otherwise turn up in the new
    // run's table.
    m_flushTimer.stop();
    m_pending.clear();
    m_model->clear();
    m_ui->labelHiddenRows->hide();
    // Deleting a widget also takes it out of its layout, which frees the place for its successor.
    // Before the first run both pointers are null, which delete accepts.
    delete m_jobStatus;
    delete m_logFileLine;
    // The outcome line shows once the run has ended (or failed to start); meanwhile the counts tell more.
    m_jobStatus = new JobStatus(m_service->reporter(), false, this);
    m_jobStatus->hide();
    m_ui->verticalLayoutStatus->insertWidget(0, m_jobStatus);
    m_logFileLine = new LogFileLine(m_service->reporter(), toolName(Tool::Receive), this);
    // In the main window Alt+F opens the File menu.
    if (auto* open = m_logFileLine->findChild<QPushButton*>("pushButtonOpenLogFolder")) {
        // The shortcut becomes Alt+G.
        open->setText(tr("Open lo&g folder"));
    }
    m_ui->gridLayout->addWidget(m_logFileLine, 3, 0);
}

void ReceivePage::startReceiving()
{
    if (m_service->isRunning()) {
        return;
    }
    const std::unique_ptr<ReceiverSettings> settings = settingsFromFields();
    if (!settings) {
        return;
    }
    prepareRun();
    // If the started signal comes from within start(), the flag keeps started() from preparing the
    // run again, which would delete the outcome line and log file line just made.
    m_starting = true;
    const bool started = m_service->start(*settings);
    m_starting = false;
    if (!started) {
        // The reason is in the log and on the outcome line; the fields stay as they are, to be mended.
        m_jobStatus->jobEnded();
        m_jobStatus->show();
        m_ui->labelCounts->setText(tr("Not running."));
    }
}

// Reached by the service's signal and from the constructor. Unless this page is just starting the
// receiver itself, the run has not been prepared yet and that is done here first.
void ReceivePage::started()
{
    if (!m_starting) {
        prepareRun();
    }
    // The table is empty at this point, so no shown file name has to change with the folder.
    m_model->setFolder(m_service->settings().folder);
    setFieldsEnabled(false);
    m_ui->pushButtonStop->setEnabled(true);
    m_bytesAtCounts = 0;
    m_rate = 0;
    // The clock has to run before measureRate() first calls restart() on it.
    m_sinceCounts.start();
    updateCounts();
    m_countsTimer.start();
}

// The table is completed first, then the outcome is shown and the fields are unlocked.
void ReceivePage::stopped()
{
    m_countsTimer.stop();
    // Instances may still wait for the flush timer. If it fires afterwards it finds nothing
    // pending and does nothing.
    flushInstances();
    if (m_jobStatus) {
        m_jobStatus->jobEnded();
        m_jobStatus->show();
    }
    setFieldsEnabled(true);
    m_ui->pushButtonStop->setEnabled(false);
    updateCounts();
}

// Locks what defines a run while one is going on, including the way to the TLS settings. The Stop
// button is not in the list, as it is switched the opposite way by the callers.
void ReceivePage::setFieldsEnabled(bool enabled)
{
    for (QWidget* field : std::initializer_list<QWidget*>{
             m_ui->lineEditOwnAet, m_ui->spinBoxPort, m_ui->lineEditFolder, m_ui->pushButtonChooseFolder,
             m_ui->comboBoxLayout, m_ui->spinBoxMaxAssociations, m_ui->plainTextEditAllowedCallers,
             m_ui->checkBoxAnyCalledAet, m_ui->checkBoxUseTls, m_ui->pushButtonTls, m_ui->pushButtonStart}) {
        field->setEnabled(enabled);
    }
}

void ReceivePage::instanceReceived(const ReceivedInstance& instance)
{
    m_pending.push_back(instance);
    // A running timer is not restarted: under a steady stream that would put off the flush again
    // and again.
    if (!m_flushTimer.isActive()) {
        m_flushTimer.start();
    }
}

void ReceivePage::flushInstances()
{
    if (m_pending.empty()) {
        return;
    }
    // Taken before the rows are added: the columns are fitted to the first batch of a run only, so
    // widths the user sets later are kept.
    const bool first = m_model->rowCount() == 0;
    m_model->add(m_pending);
    m_pending.clear();
    if (first) {
        m_ui->tableViewInstances->resizeColumnsToContents();
    }
    const qint64 dropped = m_model->droppedRows();
    if (dropped > 0) {
        m_ui->labelHiddenRows->setText((dropped == 1
                                            ? tr("1 older instance is not shown here")
                                            : tr("%L1 older instances are not shown here").arg(dropped)) +
                                       tr("; the table keeps the newest %L1.").arg(m_model->maximumRows()));
        m_ui->labelHiddenRows->show();
    }
}

// Divides by the time really elapsed, as timers may fire late: 5,000,000 bytes more after 1,250 ms
// give 4,000,000 bytes per second. An elapsed time of 0 gives a rate of 0 instead of a division by
// zero.
void ReceivePage::measureRate()
{
    const qint64 bytes = m_service->bytesReceived();
    const qint64 elapsed = m_sinceCounts.restart();
    m_rate = elapsed > 0 ? (bytes - m_bytesAtCounts) * 1000 / elapsed : 0;
    m_bytesAtCounts = bytes;
    updateCounts();
}

// Also called when associations open or close, between two measures; the rate shown is then the
// last one measured.
void ReceivePage::updateCounts()
{
    const qint64 instances = m_service->instancesReceived();
    const QString received =
        instances == 1 ? tr("1 instance received") : tr("%L1 instances received").arg(instances);
    if (!m_service->isRunning()) {
        m_ui->labelCounts->setText(tr("Not running; %1.").arg(received));
        return;
    }
    const ReceiverSettings& settings = m_service->settings();
    const QString state = m_service->isStopping() ? tr("Stopping") : tr("Receiving");
    m_ui->labelCounts->setText(
        tr("%1 as '%2' on port %3 | associations open: %4 | %5 | %6/s")
            .arg(state, settings.ownAet)
            .arg(settings.port)
            .arg(m_service->openAssociations())
            .arg(received, QLocale().formattedDataSize(m_rate, 1, QLocale::DataSizeSIFormat)));
}

void ReceivePage::openRow(const QModelIndex& index)
{
    // The view's rows are those of the sorted proxy, so they must be mapped back before the model
    // is asked; otherwise another row's file would be opened.
    const QModelIndex source = m_sorted->mapToSource(index);
    if (!source.isValid()) {
        return;
    }
    emit dumpRequested(m_model->instance(source.row()).path);
}

} // namespace Quillon
