/*
 * Builds DICOM queries from an editable layout per query level and runs them, then follows up on
 * their results. The editor shows one level at a time; m_layouts remembers the text of the others
 * and is what gets loaded from and saved to the settings. A query from the editor and one for the
 * level below a result row both go through startFind, which ties a task to a result dialog. That
 * dialog's signals come back here to start a narrower query or a retrieve.
 */
#include "ui/find/FindPage.h"

#include "dicom/QueryLayouts.h"
#include "dicom/QueryModel.h"
#include "tasks/FindTask.h"
#include "tasks/ReceiveService.h"
#include "tasks/Reporter.h"
#include "tasks/RetrieveTask.h"
#include "ui/common/JobStarters.h"
#include "ui/common/ScuConfigSettings.h"
#include "ui/find/FindDialog.h"
#include "ui/find/QueryLayoutWidget.h"
#include "ui/find/RetrieveDialog.h"
#include "ui/find/RetrieveJobDialog.h"
#include "ui_FindPage.h"

#include <QKeyEvent>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <optional>

namespace Quillon {

namespace {

// Used for loading and for saving the layouts, so a level left out here would be neither restored
// nor stored.
const QueryLevel levels[] = {QueryLevel::Worklist, QueryLevel::Patient, QueryLevel::Study, QueryLevel::Series,
                             QueryLevel::Image};

} // namespace

FindPage::FindPage(IFindSettings* settings, ReceiveService* receiver)
    : m_ui(std::make_unique<Ui::FindPage>()), m_settings(settings), m_receiver(receiver)
{
    m_ui->setupUi(this);
    m_ui->comboBoxQueryLevel->addItem(tr("Worklist"), static_cast<int>(QueryLevel::Worklist));
    m_ui->comboBoxQueryLevel->addItem(tr("Patient"), static_cast<int>(QueryLevel::Patient));
    m_ui->comboBoxQueryLevel->addItem(tr("Study"), static_cast<int>(QueryLevel::Study));
    m_ui->comboBoxQueryLevel->addItem(tr("Series"), static_cast<int>(QueryLevel::Series));
    m_ui->comboBoxQueryLevel->addItem(tr("Image"), static_cast<int>(QueryLevel::Image));
    // Adding the first item to an empty combo selects it. Clearing that before the signal is
    // connected makes the later selection a real change, even for the first entry.
    m_ui->comboBoxQueryLevel->setCurrentIndex(-1);

    connect(m_ui->comboBoxQueryLevel, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &FindPage::queryLevelChanged);
    connect(m_ui->pushButtonFind, &QPushButton::clicked, this, &FindPage::findClicked);

    loadScuConfig(*m_ui->widgetScuConfig, *m_settings);
    // Has to come before the level is selected below, because queryLevelChanged looks for the
    // layout in this map.
    for (QueryLevel level : levels) {
        const QString stored = m_settings->queryLayout(level);
        if (!stored.isEmpty()) {
            m_layouts[static_cast<int>(level)] = stored;
        }
    }
    // The combo starts without a selection, so this always fills the editor.
    m_ui->comboBoxQueryLevel->setCurrentIndex(
        m_ui->comboBoxQueryLevel->findData(static_cast<int>(m_settings->queryLevel())));
}

FindPage::~FindPage() = default;

void FindPage::saveSettings()
{
    saveScuConfig(*m_ui->widgetScuConfig, *m_settings);
    m_settings->setQueryLevel(static_cast<QueryLevel>(currentLevel()));
    // The tree on screen reaches the map only when the level is changed, so its latest edits are
    // put there before the loop writes the map out.
    m_layouts[m_ui->widgetQueryLayout->level()] = m_ui->widgetQueryLayout->layoutText();
    for (QueryLevel level : levels) {
        const auto found = m_layouts.find(static_cast<int>(level));
        // A level without a remembered layout leaves its setting untouched.
        if (found != m_layouts.end()) {
            m_settings->setQueryLayout(level, found->second);
        }
    }
}

ScuConfig* FindPage::scuConfig() const
{
    return m_ui->widgetScuConfig;
}

void FindPage::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        findClicked();
    }
}

int FindPage::currentLevel() const
{
    return m_ui->comboBoxQueryLevel->currentData().toInt();
}

// Swaps the editor's tree for the one of the newly chosen level. Going from Study to Series, the
// editor still answers Study at first, so its text is stored under Study before the Series layout
// replaces it.
void FindPage::queryLevelChanged()
{
    QueryLayoutWidget& editor = *m_ui->widgetQueryLayout;
    const int level = currentLevel();
    // Keep the tree of the level that is left; before the first fill the editor holds none.
    if (m_editorFilled) {
        m_layouts[editor.level()] = editor.layoutText();
    }
    m_editorFilled = true;
    const auto remembered = m_layouts.find(level);
    // The default layout steps in both when nothing is remembered and when the remembered text
    // cannot be applied.
    if (remembered == m_layouts.end() || !editor.applyLayoutText(level, remembered->second)) {
        editor.applyDefaultLayout(level);
    }
}

void FindPage::findClicked()
{
    ScuConfig& scu = *m_ui->widgetScuConfig;
    if (!scu.validateRequired()) {
        return;
    }
    std::vector<std::string> warnings;
    DcmDataset query = m_ui->widgetQueryLayout->queryDataset(&warnings);
    startFind(currentLevel(), std::move(query), std::move(warnings));
}

// The level is the one to query, already one below the row's. The query is built in a model of its
// own, so the editor's tree and the selected level stay as the user left them.
void FindPage::queryOneLevelDown(int level, const ResponseKeys& keys)
{
    ScuConfig& scu = *m_ui->widgetScuConfig;
    if (!scu.validateRequired()) {
        return;
    }
    QueryLayoutWidget& editor = *m_ui->widgetQueryLayout;
    QueryModel layout;
    QueryModelItem& root = *layout.itemFromIndex(QModelIndex());
    std::optional<std::vector<std::unique_ptr<QueryModelItem>>> nodes;
    // The editor comes first because its tree may hold edits that m_layouts has not received yet;
    // the remembered text counts for the levels not on screen.
    if (editor.level() == level) {
        nodes = queryLayoutFromText(editor.layoutText());
    } else if (const auto remembered = m_layouts.find(level); remembered != m_layouts.end()) {
        nodes = queryLayoutFromText(remembered->second);
    }
    // No value means that nothing was remembered or that the text gave no layout; the default then
    // stands in.
    std::vector<std::unique_ptr<QueryModelItem>> chosen =
        nodes ? std::move(*nodes) : defaultQueryLayout(QueryLevel(level));
    for (std::unique_ptr<QueryModelItem>& node : chosen) {
        root.appendChild(std::move(node));
    }
    // Narrows the query to the chosen row: studies by patient ID, series by study UID, images by
    // study and series UID. These keys are set after the layout's nodes are in place, as they
    // belong among its top-level entries.
    if (level == int(QueryLevel::Study)) {
        setTopLevelKey(root, DCM_PatientID, QString::fromStdString(keys.patientId));
    } else {
        setTopLevelKey(root, DCM_StudyInstanceUID, QString::fromStdString(keys.studyInstanceUid));
        if (level == int(QueryLevel::Image)) {
            setTopLevelKey(root, DCM_SeriesInstanceUID, QString::fromStdString(keys.seriesInstanceUid));
        }
    }
    std::vector<std::string> warnings;
    DcmDataset query = buildQueryDataset(layout, &warnings);
    startFind(level, std::move(query), std::move(warnings));
}

// Common end of both kinds of query. Own title and remote node are read from the page at this
// moment, so callers validate the connection fields first.
void FindPage::startFind(int level, DcmDataset query, std::vector<std::string> warnings)
{
    ScuConfig& scu = *m_ui->widgetScuConfig;
    FindTask::Parameters parameters;
    parameters.ownAet = scu.ownAet();
    parameters.remote = scu.config().remote;
    parameters.queryLevel = level;
    parameters.query = std::move(query);
    parameters.warnings = std::move(warnings);
    // The table takes its shape from parameters.query, since query itself has been moved from. It
    // has to be made before parameters goes to the task, as do the two copies below, which a later
    // retrieve needs.
    FindTable table(parameters.query);
    const QString ownAet = parameters.ownAet;
    const Dicom::RemoteNode remote = parameters.remote;

    auto* reporter = new Reporter();
    auto* task = new FindTask(std::move(parameters), reporter);
    auto* dialog = new FindDialog(reporter, level, std::move(table), this);
    // Set before the job starts, so that the first response already has somewhere to go.
    task->setResponseSink(dialog->responseSink());
    connect(task, &FindTask::findSucceeded, dialog, &FindDialog::showResult);
    // A failed query still shows what arrived before the failure.
    connect(task, &FindTask::findFailed, dialog, &FindDialog::showFailedResult);
    // Each result dialog can open the next one: a patient row leads to studies, a study to series,
    // a series to images.
    connect(dialog, &FindDialog::queryOneLevelDown, this, &FindPage::queryOneLevelDown);
    // From the node that answered, as the query went.
    connect(dialog, &FindDialog::retrieveRequested, this,
            [this, dialog, level, ownAet, remote](const std::vector<ResponseKeys>& rows) {
                retrieve(dialog, level, ownAet, remote, rows);
            });
    startLoggedJob(task, reporter, dialog);
}

// Asks for the details of a retrieve and starts it as a job. The title and node are those captured
// when the query started, so later changes on the page do not redirect it. Levels without a
// retrieve end it at once.
void FindPage::retrieve(QWidget* findDialog, int level, const QString& ownAet,
                        const Dicom::RemoteNode& remote, const std::vector<ResponseKeys>& rows)
{
    const std::optional<Dicom::RetrieveLevel> retrieveLevel = retrieveLevelOf(level);
    if (!retrieveLevel) {
        return;
    }
    RetrieveTask::Parameters parameters;
    {
        // The block destroys the question dialog before the job's own dialog is created; only the
        // parameters outlive it.
        RetrieveDialog ask(ownAet, remote, *retrieveLevel, rows, *m_receiver, findDialog);
        if (ask.exec() != QDialog::Accepted) {
            return;
        }
        parameters = ask.takeParameters();
    }
    // Worked out now, because the next lines move the parameters into the task.
    const bool keptHere = RetrieveDialog::keepsInstancesItself(parameters);
    auto* reporter = new Reporter();
    auto* task = new RetrieveTask(std::move(parameters), reporter);
    auto* dialog = new RetrieveJobDialog(reporter, this);
    // Both emitted on the job's threads: they arrive queued.
    connect(task, &RetrieveTask::progress, dialog, &RetrieveJobDialog::showProgress);
    if (keptHere) {
        // The instances come in through the task itself here, so it passes them on to the
        // receiver's tellReceived.
        connect(task, &RetrieveTask::instanceReceived, m_receiver, &ReceiveService::tellReceived);
    } else {
        // The running receiver takes what a move sends: while it arrives, the move's wait for its next
        // response goes on.
        const auto arrived = [task] { task->noteMoveArrival(); };
        // The task is given as context so that Qt drops the connection when the task is destroyed;
        // the receiver is not tied to one job, and the captured pointer would otherwise dangle. An
        // opened association counts as a sign of life even before its first instance is in.
        connect(m_receiver, &ReceiveService::associationOpened, task, arrived);
        connect(m_receiver, &ReceiveService::instanceReceived, task, arrived);
    }
    startLoggedJob(task, reporter, dialog);
}

} // namespace Quillon
