/*
 * Edits one set of TLS settings in a form and puts it in force for the program. Values go from the
 * settings file through setSettings() into the fields, and settings() reads them back; paths are
 * shown with native separators and handed on with forward slashes. accept() tries the chosen set
 * before storing it, so a set that fails to load changes neither the file nor what is in force.
 * The passphrase callback that applySavedSettings() registers may run on a thread other than the
 * application's, but its prompt is put on the application's thread.
 */
#include "ui/common/TlsDialog.h"

#include "config/Settings.h"
#include "dicom/Exception.h"
#include "dicom/Tls.h"
#include "ui/common/Prompts.h"
#include "ui/common/ScreenFit.h"
#include "ui_TlsDialog.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <future>
#include <memory>

namespace Quillon {

namespace {

QString pemFilter()
{
    return TlsDialog::tr("PEM files (*.pem *.crt *.cer *.key);;All files (*)");
}

// The position in these arrays is the combo box index, so the entries in the form must stand in
// the same order. For example, index 1 of the profile box is read as Bcp195, and setSettings()
// turns Bcp195 back into index 1.
const Dicom::TlsProfile profiles[] = {Dicom::TlsProfile::Bcp195NonDowngrading, Dicom::TlsProfile::Bcp195,
                                      Dicom::TlsProfile::Bcp195Extended};
const Dicom::TlsVerification verifications[] = {
    Dicom::TlsVerification::Required, Dicom::TlsVerification::Optional, Dicom::TlsVerification::None};

// A value that is not in the array gives 0, so the combo box then shows its first entry rather
// than none.
template <class T, size_t N> int indexOf(const T (&values)[N], T value)
{
    for (size_t i = 0; i < N; ++i) {
        if (values[i] == value) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

std::vector<std::string> pathsOf(const QListWidget* list)
{
    std::vector<std::string> paths;
    for (int i = 0; i < list->count(); ++i) {
        paths.push_back(QDir::fromNativeSeparators(list->item(i)->text()).toStdString());
    }
    return paths;
}

void showPaths(QListWidget* list, const std::vector<std::string>& paths)
{
    list->clear();
    for (const std::string& path : paths) {
        list->addItem(QDir::toNativeSeparators(QString::fromStdString(path)));
    }
}

std::string pathOf(const QLineEdit* field)
{
    // Trimmed, so that blanks around a typed or pasted path do not become part of the file name; a
    // field of blanks only gives an empty path.
    return QDir::fromNativeSeparators(field->text().trimmed()).toStdString();
}

// Asks for the passphrase of a key in a dialog on the window's thread. Another thread that loads the key
// waits for the answer, and gives up when the program closes before the question is put.
std::optional<std::string> askPassphrase(const std::string& keyFile)
{
    auto* application = QCoreApplication::instance();
    // Without an application object there is no thread to show a dialog on, so the key counts as
    // having no passphrase given.
    if (!application) {
        return std::nullopt;
    }
    const QString key = QDir::toNativeSeparators(QString::fromStdString(keyFile));
    // The key is captured by value because the queued call can run after the asking thread has
    // given up and left this function. The parent window is looked up only when the prompt is due,
    // on the thread that owns the windows.
    const auto ask = [key] {
        QWidget* parent = QApplication::activeModalWidget();
        return Prompts::secret(
            parent ? parent : QApplication::activeWindow(), TlsDialog::tr("Passphrase of the Private Key"),
            TlsDialog::tr("The private key %1 is protected by a passphrase.\n\nPassphrase:").arg(key));
    };
    std::optional<QString> given;
    // On the application's own thread the prompt has to run directly: a queued call would wait for
    // the very event loop that this function is blocking.
    if (QThread::currentThread() == application->thread()) {
        given = ask();
    } else {
        // Shared between this function and the queued call, so the promise still exists when the
        // answer comes after the waiting side has returned.
        auto answer = std::make_shared<std::promise<std::optional<QString>>>();
        std::future<std::optional<QString>> answered = answer->get_future();
        QMetaObject::invokeMethod(
            application, [answer, ask] { answer->set_value(ask()); }, Qt::QueuedConnection);
        // Waits in steps of 100 ms instead of without limit, because a queued call is not run once
        // the event loop has ended; each step looks whether the application is closing.
        while (answered.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (QCoreApplication::closingDown()) {
                return std::nullopt;
            }
        }
        given = answered.get();
    }
    if (!given) {
        return std::nullopt;
    }
    return given->toStdString();
}

} // namespace

TlsDialog::TlsDialog(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::TlsDialog>())
{
    m_ui->setupUi(this);
    fitToAvailableScreen(this);
    connect(m_ui->pushButtonCertificate, &QPushButton::clicked, this,
            [this] { choosePath(m_ui->lineEditCertificate, tr("Choose the Own Certificate"), pemFilter()); });
    connect(m_ui->pushButtonPrivateKey, &QPushButton::clicked, this,
            [this] { choosePath(m_ui->lineEditPrivateKey, tr("Choose the Private Key"), pemFilter()); });
    connect(m_ui->pushButtonAddTrustedFiles, &QPushButton::clicked, this,
            [this] { addFiles(m_ui->listWidgetTrusted, tr("Choose Trusted Certificates"), pemFilter()); });
    connect(m_ui->pushButtonAddTrustedFolder, &QPushButton::clicked, this, [this] {
        const QString folder =
            Prompts::existingDirectory(this, tr("Choose a Folder of Trusted Certificates"), QDir::homePath());
        if (!folder.isEmpty()) {
            m_ui->listWidgetTrusted->addItem(QDir::toNativeSeparators(folder));
        }
    });
    // Deleting a QListWidgetItem also takes it out of its list, and selectedItems() returns a
    // separate list of pointers, so the deletion does not disturb the iteration.
    connect(m_ui->pushButtonRemoveTrusted, &QPushButton::clicked, this,
            [this] { qDeleteAll(m_ui->listWidgetTrusted->selectedItems()); });
    connect(m_ui->pushButtonAddRevocationLists, &QPushButton::clicked, this, [this] {
        addFiles(m_ui->listWidgetRevocationLists, tr("Choose Certificate Revocation Lists"),
                 tr("PEM files (*.pem *.crl);;All files (*)"));
    });
    connect(m_ui->pushButtonRemoveRevocationLists, &QPushButton::clicked, this,
            [this] { qDeleteAll(m_ui->listWidgetRevocationLists->selectedItems()); });
    setSettings(Config::readTlsSettings());
}

TlsDialog::~TlsDialog() = default;

Dicom::TlsSettings TlsDialog::settings() const
{
    Dicom::TlsSettings settings;
    settings.certificate = pathOf(m_ui->lineEditCertificate);
    settings.privateKey = pathOf(m_ui->lineEditPrivateKey);
    settings.trusted = pathsOf(m_ui->listWidgetTrusted);
    settings.revocationLists = pathsOf(m_ui->listWidgetRevocationLists);
    // The index is used unchecked, so both combo boxes need a current entry within their array.
    settings.profile = profiles[m_ui->comboBoxProfile->currentIndex()];
    settings.verification = verifications[m_ui->comboBoxVerification->currentIndex()];
    settings.hostCheck = m_ui->checkBoxHostCheck->isChecked();
    return settings;
}

void TlsDialog::setSettings(const Dicom::TlsSettings& settings)
{
    m_ui->lineEditCertificate->setText(
        QDir::toNativeSeparators(QString::fromStdString(settings.certificate)));
    m_ui->lineEditPrivateKey->setText(QDir::toNativeSeparators(QString::fromStdString(settings.privateKey)));
    showPaths(m_ui->listWidgetTrusted, settings.trusted);
    showPaths(m_ui->listWidgetRevocationLists, settings.revocationLists);
    m_ui->comboBoxProfile->setCurrentIndex(indexOf(profiles, settings.profile));
    m_ui->comboBoxVerification->setCurrentIndex(indexOf(verifications, settings.verification));
    m_ui->checkBoxHostCheck->setChecked(settings.hostCheck);
}

void TlsDialog::accept()
{
    // Taken once, so that the set tried, the set written and the set put in force are the same.
    const Dicom::TlsSettings chosen = settings();
    try {
        // Loaded as a client's connection loads them: every file is read, the key opened and matched.
        Dicom::TlsLayer::forClient(chosen, "localhost");
    } catch (const Dicom::Exception& e) {
        Prompts::critical(this, tr("TLS Settings"),
                          tr("The TLS settings cannot be used: %1").arg(QString::fromStdString(e.what())));
        // Returning without QDialog::accept() keeps the dialog open with the fields as entered.
        return;
    }
    Config::writeTlsSettings(chosen);
    Dicom::setTlsSettings(chosen);
    QDialog::accept();
}

void TlsDialog::applySavedSettings()
{
    // Only registers the source and passes on the saved settings; unlike accept(), it does not try
    // to load them here.
    Dicom::setTlsSettings(Config::readTlsSettings());
    Dicom::setPassphraseSource(askPassphrase);
}

void TlsDialog::choosePath(QLineEdit* field, const QString& caption, const QString& filter)
{
    // The file dialog opens in the folder of the path already entered, or in the home folder when
    // the field is empty. Cancelling gives an empty path and leaves the field as it was.
    const QString current = field->text().trimmed();
    const QString path = Prompts::openFileName(
        this, caption, current.isEmpty() ? QDir::homePath() : QFileInfo(current).absolutePath(), filter);
    if (!path.isEmpty()) {
        field->setText(QDir::toNativeSeparators(path));
    }
}

void TlsDialog::addFiles(QListWidget* list, const QString& caption, const QString& filter)
{
    for (const QString& path : Prompts::openFileNames(this, caption, QDir::homePath(), filter)) {
        list->addItem(QDir::toNativeSeparators(path));
    }
}

} // namespace Quillon
