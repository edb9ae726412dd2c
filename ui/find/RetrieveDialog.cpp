/*
 * Lets the user choose between C-MOVE and C-GET for the rows of a query and gathers what the
 * retrieve needs in m_parameters. The constructor fills in what the rows and the node decide, such
 * as the identifiers; accept() adds what the user chose. In between, updateNotes() rewrites the
 * explanations when the method or destination changes and shows what problem() finds, and accept()
 * asks problem() again before it closes the dialog. Whether the receiver runs is asked once, in
 * the constructor. After an accepted run the caller fetches the result with takeParameters().
 */
#include "ui/find/RetrieveDialog.h"

#include "dicom/Aet.h"
#include "tasks/ReceiveService.h"
#include "ui/common/AetValidator.h"
#include "ui/common/ScuConfig.h"
#include "ui/common/TlsDialog.h"
#include "ui_RetrieveDialog.h"

#include <QDir>
#include <QPushButton>

#include <set>

namespace Quillon {

namespace {

// Singular and plural are separate texts, except for series, which reads the same in both. Image
// leaves the switch and is served by the last return.
QString countOf(Dicom::RetrieveLevel level, std::size_t count)
{
    const bool one = count == 1;
    switch (level) {
    case Dicom::RetrieveLevel::Patient:
        return one ? QObject::tr("1 patient") : QObject::tr("%1 patients").arg(count);
    case Dicom::RetrieveLevel::Study:
        return one ? QObject::tr("1 study") : QObject::tr("%1 studies").arg(count);
    case Dicom::RetrieveLevel::Series:
        return QObject::tr("%1 series").arg(count);
    case Dicom::RetrieveLevel::Image:
        break;
    }
    return one ? QObject::tr("1 image") : QObject::tr("%1 images").arg(count);
}

// Names the keys in the notes about rows for which retrieveIdentifier() gives null. Series and
// Image list the UIDs of the levels above as well, from the study down.
const char* deepestKey(Dicom::RetrieveLevel level)
{
    switch (level) {
    case Dicom::RetrieveLevel::Patient:
        return "PatientID";
    case Dicom::RetrieveLevel::Study:
        return "StudyInstanceUID";
    case Dicom::RetrieveLevel::Series:
        return "StudyInstanceUID and SeriesInstanceUID";
    case Dicom::RetrieveLevel::Image:
        break;
    }
    return "StudyInstanceUID, SeriesInstanceUID and SOPInstanceUID";
}

} // namespace

RetrieveDialog::RetrieveDialog(const QString& ownAet, const Dicom::RemoteNode& remote,
                               Dicom::RetrieveLevel level, const std::vector<ResponseKeys>& rows,
                               const ReceiveService& receiver, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::RetrieveDialog>()), m_receiver(receiver.currentSettings()),
      m_receiverRunning(receiver.isRunning())
{
    m_ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("&Retrieve"));

    m_parameters.ownAet = ownAet;
    m_parameters.remote = remote;
    m_parameters.level = level;
    // The classes a C-GET is to take: at the image level those of the rows, when every row names its own.
    std::set<std::string> classes;
    // One usable row without a SOP class is enough for storageClasses not to be filled. Image rows
    // of classes A, B and A give the list A, B; rows of A, none and B give no list. Rows without
    // an identifier are skipped before this test and have no say.
    bool everyClassKnown = level == Dicom::RetrieveLevel::Image;
    for (const ResponseKeys& keys : rows) {
        std::unique_ptr<DcmDataset> identifier = retrieveIdentifier(level, keys);
        if (!identifier) {
            continue;
        }
        m_parameters.identifiers.push_back(std::move(identifier));
        everyClassKnown = everyClassKnown && !keys.sopClassUid.empty();
        classes.insert(keys.sopClassUid);
    }
    if (everyClassKnown) {
        m_parameters.storageClasses.assign(classes.begin(), classes.end());
    }

    m_ui->labelRemote->setText(
        tr("From '%1' at %2:%3, as '%4'")
            .arg(QString::fromStdString(remote.aet), QString::fromStdString(remote.host))
            .arg(remote.port)
            .arg(ownAet));
    // With 5 study rows of which 2 give no identifier, usable is 3 and the text reads "3 studies,
    // one request each, on one association. 2 of the 5 selected rows lack the StudyInstanceUID and
    // are left out."
    const std::size_t usable = m_parameters.identifiers.size();
    QString requests = tr("%1, one request each, on one association.").arg(countOf(level, usable));
    if (usable == 0) {
        requests = tr("None of the selected rows holds the %1 to retrieve it by.").arg(deepestKey(level));
    } else if (usable < rows.size()) {
        requests += ' ' + tr("%1 of the %2 selected rows lack the %3 and are left out.")
                              .arg(rows.size() - usable)
                              .arg(rows.size())
                              .arg(deepestKey(level));
    }
    m_ui->labelRequests->setText(requests);
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(usable > 0);

    m_ui->checkBoxUseTls->setChecked(remote.useTls);
    connect(m_ui->pushButtonTls, &QPushButton::clicked, this, [this] { TlsDialog(this).exec(); });

    m_ui->lineEditDestination->setValidator(new AetValidator(this));
    m_ui->lineEditDestination->setText(m_receiver.ownAet);
    connect(m_ui->lineEditDestination, &QLineEdit::textChanged, this, &RetrieveDialog::updateNotes);
    // toggled also fires when the button goes off, so this one connection covers the change to
    // C-GET too.
    connect(m_ui->radioButtonMove, &QRadioButton::toggled, this, &RetrieveDialog::updateNotes);
    connect(m_ui->buttonBox, &QDialogButtonBox::accepted, this, &RetrieveDialog::accept);
    connect(m_ui->buttonBox, &QDialogButtonBox::rejected, this, &RetrieveDialog::reject);
    // The destination was set before the signals were connected, so the notes need this first
    // call.
    updateNotes();
}

RetrieveDialog::~RetrieveDialog() = default;

bool RetrieveDialog::moveToOwnReceiver() const
{
    // Spaces around the titles do not count, but case does: "STORE " matches "STORE", while
    // "store" does not.
    return m_ui->lineEditDestination->text().trimmed() == m_receiver.ownAet.trimmed();
}

void RetrieveDialog::updateNotes()
{
    const bool move = m_ui->radioButtonMove->isChecked();
    m_ui->lineEditDestination->setEnabled(move);
    const QString folder = QDir::toNativeSeparators(m_receiver.folder);
    const QString layout = m_receiver.layout == Dicom::FolderLayout::Flat
                               ? tr("all files in the folder")
                               : tr("a folder per study and series");
    if (!moveToOwnReceiver()) {
        m_ui->labelMoveNote->setText(
            tr("The peer sends the instances to '%1', which it must know by AE title, host and port.")
                .arg(m_ui->lineEditDestination->text().trimmed()));
    } else if (m_receiverRunning) {
        m_ui->labelMoveNote->setText(
            tr("Orvane's receiver runs on port %1 and keeps them in '%2'.").arg(m_receiver.port).arg(folder));
    } else {
        m_ui->labelMoveNote->setText(
            tr("Orvane's receiver is started on port %1 for the time of the move and keeps them in '%2'.")
                .arg(m_receiver.port)
                .arg(folder));
    }
    m_ui->labelGetNote->setText(
        tr("The instances come back on the association and are kept in '%1', %2, as the receiver keeps them.")
            .arg(folder, layout));
    m_ui->labelProblem->setText(problem());
}

// Gives the first obstacle found in the user's choices, or an empty string when there is none.
QString RetrieveDialog::problem() const
{
    const bool move = m_ui->radioButtonMove->isChecked();
    if (move) {
        const QString destination = m_ui->lineEditDestination->text().trimmed();
        if (destination.isEmpty()) {
            return tr("Say which AE title the instances are moved to.");
        }
        const std::vector<Dicom::AetViolation> violations = Dicom::checkAet(destination.toStdString());
        if (!violations.empty()) {
            return ScuConfig::violationText(violations);
        }
    }
    // The folder matters when the instances are stored under the settings held here: with C-GET,
    // or when the receiver has to be started for the move. A move to another AE title or to a
    // receiver that already runs passes without this check.
    const bool keptHere = !move || (moveToOwnReceiver() && !m_receiverRunning);
    if (keptHere && m_receiver.folder.isEmpty()) {
        return tr("No folder is set for received files: choose one in the Receive tool.");
    }
    return {};
}

void RetrieveDialog::accept()
{
    const QString why = problem();
    m_ui->labelProblem->setText(why);
    // Returning before anything is written keeps m_parameters as the constructor built it, so the
    // user can correct the input and try again.
    if (!why.isEmpty() || m_parameters.identifiers.empty()) {
        return;
    }
    m_parameters.remote.useTls = m_ui->checkBoxUseTls->isChecked();
    if (m_ui->radioButtonGet->isChecked()) {
        m_parameters.method = Dicom::RetrieveMethod::Get;
        m_parameters.folder = m_receiver.folder;
        m_parameters.layout = m_receiver.layout;
    } else {
        m_parameters.method = Dicom::RetrieveMethod::Move;
        m_parameters.moveDestination = m_ui->lineEditDestination->text().trimmed();
        // receiver is set just when one has to be started for this move; with a running receiver
        // or another destination it stays unset, which keepsInstancesItself() relies on.
        if (moveToOwnReceiver() && !m_receiverRunning) {
            m_parameters.receiver = m_receiver;
        }
    }
    QDialog::accept();
}

RetrieveTask::Parameters RetrieveDialog::takeParameters()
{
    // Moves the identifiers out, so call this once, after the dialog was accepted; before that the
    // method and destination are not filled in.
    return std::move(m_parameters);
}

bool RetrieveDialog::keepsInstancesItself(const RetrieveTask::Parameters& parameters)
{
    return parameters.method == Dicom::RetrieveMethod::Get || parameters.receiver.has_value();
}

} // namespace Quillon
