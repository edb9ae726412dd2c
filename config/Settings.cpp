/*
 * Keeps the settings in one INI file: finds its place, reads and writes single keys, and gives
 * each tool typed access to its own group. Getters and setters go through readSetting and
 * writeSetting, which ask for the path on each call, so a newly chosen file is used from the next
 * access on. Getters supply a default where a key is missing. A write also brings an older file up
 * to the current version and reports the first failure. Unless a path has been set,
 * QCoreApplication must exist before the first access, because the place depends on the program's
 * folder.
 */
#include "config/Settings.h"
#include "config/BuildInfo.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <stdexcept>
#include <utility>

namespace Quillon::Config {

namespace {

// The path given to setSettingsFilePath, empty while none is chosen. As a local static it is ready
// even for a caller that runs before this file's globals are initialised.
QString& chosenSettingsFile()
{
    static QString path;
    return path;
}

// Whether a failed write to the current settings file has been reported already.
bool& writeFailureReported()
{
    static bool reported = false;
    return reported;
}

const char settingsFileName[] = "Orvane.ini";

bool isInstallationBin(const QString& folder)
{
    static const QStringList systemBins{"/usr/bin", "/usr/local/bin"};
    // The folders are compared as plain text, so the argument must be canonical or cleaned, as
    // inspect passes it. The configured folder is cleaned for the same reason: a trailing slash
    // would spoil the match.
    if (systemBins.contains(folder) || folder == QDir::cleanPath(BuildInfo::installBinDir)) {
        return true;
    }
    // An installation under another prefix is known by its desktop entry. For /opt/orvane/bin,
    // cleanPath turns /opt/orvane/bin/../share/applications into /opt/orvane/share/applications,
    // and the entry named after the application id is looked for there.
    const QString desktopEntry =
        QString("%1/../%2/%3.desktop").arg(folder, "share/applications", BuildInfo::applicationId);
    return QFileInfo::exists(QDir::cleanPath(desktopEntry));
}

// Why the file cannot be written, in words.
QString writeFailureReason(const QString& path)
{
    // Climbs to the nearest path that exists, since missing folders would have to be created
    // there. For /a/b/Orvane.ini with only /a present, it goes from /a/b to /a and judges that
    // one. The root exists, which ends the climb.
    QFileInfo existing(QFileInfo(path).absolutePath());
    while (!existing.exists()) {
        existing.setFile(existing.absolutePath());
    }
    const QString shown = QDir::toNativeSeparators(existing.filePath());
    if (!existing.isDir()) {
        return QString("\"%1\" is not a folder").arg(shown);
    }
    if (!existing.isWritable()) {
        return QString("the folder \"%1\" is not writable").arg(shown);
    }
    // Opened only to get the system's own error text. Append keeps the content of an existing
    // file, which WriteOnly alone would cut to nothing.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return file.errorString();
    }
    return "the file cannot be written";
}

void reportWriteFailure(const QString& path)
{
    // The exchange sets the flag and returns its old value, so the first failure is reported and
    // later ones stay silent until setSettingsFilePath clears the flag. Saving several keys in a
    // row thus gives one warning, not one per key.
    if (std::exchange(writeFailureReported(), true)) {
        return;
    }
    qWarning().noquote()
        << QString("Orvane: cannot save the settings to \"%1\": %2. Changed settings are not kept.")
               .arg(QDir::toNativeSeparators(path), writeFailureReason(path));
}

// The version of the settings file, in the key "Orvane/settingsVersion", written with the first write to a
// file that lacks it or has an older one. A file without the key is of version 1. A newer program may add
// keys and change what a key means; what the keys of each older version mean now is said here, in one place:
//
// | since   | key                          | what it means now                                          |
// |---------|------------------------------|------------------------------------------------------------|
// | 1 (gone | Tls/requireClientCertificate | nothing: read by no one, removed on the first write; what  |
// | in 2)   |                              | it asked for, Tls/verification "required" now does         |
// | 1       | Tls/verification             | as written; "required" on a listener (the receiver, the    |
// |         |                              | commitment results' listener, a move's own receiver) also  |
// |         |                              | refuses a caller that presents no certificate since 2      |
//
// Every other key of version 1 means what it meant.
const char versionKey[] = "Orvane/settingsVersion";
// The keys that an older version wrote and that nothing reads any more.
const char* const obsoleteKeys[] = {"Tls/requireClientCertificate"};

void upgradeSettingsFile(QSettings& settings)
{
    // A file without the key counts as version 1. One with a higher number than this program's is
    // left as it is, its number included.
    if (settings.value(versionKey, 1).toInt() >= currentSettingsVersion) {
        return;
    }
    for (const char* key : obsoleteKeys) {
        settings.remove(key);
    }
    // With the number stored, the next write returns early above, so the obsolete keys are removed
    // once per file.
    settings.setValue(versionKey, currentSettingsVersion);
}

} // namespace

ProgramFolder ProgramFolder::inspect(const QString& path)
{
    const QFileInfo info(path);
    // Resolving symbolic links lets a linked path to /usr/bin still be recognised as an
    // installation. canonicalFilePath is empty for a path that does not exist, hence the cleaned
    // absolute path in that case.
    const QString folder =
        info.exists() ? info.canonicalFilePath() : QDir::cleanPath(info.absoluteFilePath());
    return ProgramFolder{folder, info.isDir() && info.isWritable(), isInstallationBin(folder)};
}

QString settingsFileFor(const ProgramFolder& folder)
{
    // A program in a folder of its own keeps its settings beside it. An installed one does not,
    // even when the folder is writable, as /usr/bin is for root.
    if (folder.writable && !folder.installed) {
        return QDir(folder.path).filePath(settingsFileName);
    }
    // Usually ~/.config on Linux, which makes the file ~/.config/Orvane/Orvane.ini.
    const QString configHome = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QString("%1/Orvane/%2").arg(configHome, settingsFileName);
}

QString settingsFilePath()
{
    const QString& chosen = chosenSettingsFile();
    if (!chosen.isEmpty()) {
        return chosen;
    }
    // Decided at the first call that finds no chosen path, and kept for the rest of the run even
    // if the folder's permissions change. A path chosen later still wins, as it is looked at
    // first.
    static const QString decided =
        settingsFileFor(ProgramFolder::inspect(QCoreApplication::applicationDirPath()));
    return decided;
}

void setSettingsFilePath(const QString& path)
{
    // The failure flag speaks of the file used so far, so it is cleared with the change and a
    // failure on the new file is reported again. An empty path returns to the decided place.
    chosenSettingsFile() = path;
    writeFailureReported() = false;
}

QString logFolderPath()
{
    // Qt 5 has no standard location for state; the variable is read as the base directory rules say.
    QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    // Those rules ask for an absolute path and have a relative one ignored, so it is treated like
    // an unset variable.
    if (stateHome.isEmpty() || QDir::isRelativePath(stateHome)) {
        stateHome = QDir::homePath() + "/.local/state";
    }
    return QDir::cleanPath(stateHome + "/Orvane/logs");
}

QVariant readSetting(const QString& group, const QString& key, const QVariant& defaultValue)
{
    // Group and key together name the entry: "Dump" and "dumpModeIndex" give dumpModeIndex in the
    // section [Dump]. Callers that pass no default recognise a missing key by the invalid QVariant
    // they get back.
    QSettings settings(settingsFilePath(), QSettings::IniFormat);
    settings.beginGroup(group);
    return settings.value(key, defaultValue);
}

void writeSetting(const QString& group, const QString& key, const QVariant& value)
{
    const QString path = settingsFilePath();
    QSettings settings(path, QSettings::IniFormat);
    // Must come before beginGroup: the version key and the obsolete keys are full names, and an
    // open group would be put in front of them, as in Dump/Orvane/settingsVersion.
    upgradeSettingsFile(settings);
    settings.beginGroup(group);
    settings.setValue(key, value);
    // Without this the file would be written later, at the latest by the destructor, and the
    // status below could not yet show a failed write.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        reportWriteFailure(path);
    }
}

// Dump

DumpSettings::DumpSettings() : m_group("Dump") {}

int DumpSettings::dumpModeIndex() const
{
    // Text that is not a number also gives 0, as toInt does. The index is not checked here against
    // the number of modes.
    return readSetting(m_group, "dumpModeIndex", 0).toInt();
}

void DumpSettings::setDumpModeIndex(int index)
{
    writeSetting(m_group, "dumpModeIndex", index);
}

QString DumpSettings::lastDumpPath() const
{
    return readSetting(m_group, "lastDumpPath", QString()).toString();
}

void DumpSettings::setLastDumpPath(const QString& path)
{
    writeSetting(m_group, "lastDumpPath", path);
}

QStringList DumpSettings::dumpTags() const
{
    return readSetting(m_group, "dumpTags", QStringList()).toStringList();
}

void DumpSettings::setDumpTags(const QStringList& tags)
{
    writeSetting(m_group, "dumpTags", tags);
}

QStringList DumpSettings::diffIgnore() const
{
    return readSetting(m_group, "diffIgnore", QStringList()).toStringList();
}

void DumpSettings::setDiffIgnore(const QStringList& entries)
{
    writeSetting(m_group, "diffIgnore", entries);
}

// Echo

EchoSettings::EchoSettings() : ScuSettings("Echo", "ECHOSCU") {}

// Find

FindSettings::FindSettings() : ScuSettings("Find", "FINDSCU") {}

namespace {

// These names are stored as the level's value and also end the queryLayout keys. If one is
// renamed, levels and layouts stored under the old name are no longer found.
const std::pair<QueryLevel, const char*> queryLevelNames[] = {
    {QueryLevel::Worklist, "Worklist"}, {QueryLevel::Patient, "Patient"}, {QueryLevel::Study, "Study"},
    {QueryLevel::Series, "Series"},     {QueryLevel::Image, "Image"},
};

// The stored text of a level, its name; a value outside the enumeration is stored as Study.
QString queryLevelText(QueryLevel level)
{
    for (const auto& [value, name] : queryLevelNames) {
        if (value == level) {
            return QString::fromLatin1(name);
        }
    }
    return QStringLiteral("Study");
}

} // namespace

QueryLevel FindSettings::queryLevel() const
{
    // The match is exact, including case. A missing or unknown name falls through the loop to
    // Worklist.
    const QString text = readSetting(m_group, "queryLevel").toString();
    for (const auto& [value, name] : queryLevelNames) {
        if (text == QLatin1String(name)) {
            return value;
        }
    }
    return QueryLevel::Worklist;
}

void FindSettings::setQueryLevel(QueryLevel level)
{
    writeSetting(m_group, "queryLevel", queryLevelText(level));
}

QString FindSettings::queryLayout(QueryLevel level) const
{
    // Each level has its own key, for example queryLayoutSeries, so saving the layout of one level
    // leaves those of the others alone.
    return readSetting(m_group, "queryLayout" + queryLevelText(level), QString()).toString();
}

void FindSettings::setQueryLayout(QueryLevel level, const QString& layout)
{
    writeSetting(m_group, "queryLayout" + queryLevelText(level), layout);
}

// Store

StoreSettings::StoreSettings() : ScuSettings("StorePage", "STORESCU") {}

bool StoreSettings::convert() const
{
    return readSetting(m_group, "convert", true).toBool();
}

void StoreSettings::setConvert(bool convert)
{
    writeSetting(m_group, "convert", convert);
}

TransferSyntax StoreSettings::transferSyntax() const
{
    // Read without a default, so that a missing key is told apart before any UID is looked up.
    const QVariant value = readSetting(m_group, "transferSyntax");
    if (!value.isValid()) {
        return TransferSyntax::ExplicitVrLittleEndian;
    }
    // A hand-edited or older file may hold a UID outside the catalogue: the default is shown instead.
    try {
        return transferSyntaxFromUid(value.toString().toStdString());
    } catch (const std::logic_error&) {
        return TransferSyntax::ExplicitVrLittleEndian;
    }
}

void StoreSettings::setTransferSyntax(TransferSyntax syntax)
{
    // The UID is stored instead of the enumerator's number, so a stored choice keeps its meaning
    // if the enumeration is reordered.
    writeSetting(m_group, "transferSyntax", QString::fromStdString(transferSyntaxUid(syntax)));
}

bool StoreSettings::parallel() const
{
    return readSetting(m_group, "parallel", false).toBool();
}

void StoreSettings::setParallel(bool parallel)
{
    writeSetting(m_group, "parallel", parallel);
}

bool StoreSettings::useSingleAssociation() const
{
    return readSetting(m_group, "useSingleAssociation", false).toBool();
}

void StoreSettings::setUseSingleAssociation(bool single)
{
    writeSetting(m_group, "useSingleAssociation", single);
}

QString StoreSettings::lastFilePath() const
{
    return readSetting(m_group, "lastFilePath", QString()).toString();
}

void StoreSettings::setLastFilePath(const QString& path)
{
    writeSetting(m_group, "lastFilePath", path);
}

QString StoreSettings::lastFolderPath() const
{
    return readSetting(m_group, "lastFolderPath", QString()).toString();
}

void StoreSettings::setLastFolderPath(const QString& path)
{
    writeSetting(m_group, "lastFolderPath", path);
}

// Storage Commitment

StorageCommitmentSettings::StorageCommitmentSettings() : ScuSettings("StorageCommitment", "STORECOMMITSCU") {}

std::chrono::seconds StorageCommitmentSettings::waitTimeout() const
{
    // A missing key means ten minutes; a stored value counts whole seconds.
    const QVariant value = readSetting(m_group, "waitTimeout");
    if (!value.isValid()) {
        return std::chrono::seconds(600);
    }
    return std::chrono::seconds(value.toInt());
}

void StorageCommitmentSettings::setWaitTimeout(std::chrono::seconds timeout)
{
    // The count's type depends on the platform and may be a plain long, which QVariant's
    // constructors do not take without ambiguity; the cast settles on one they do.
    writeSetting(m_group, "waitTimeout", static_cast<qlonglong>(timeout.count()));
}

ResultChannel StorageCommitmentSettings::resultChannel() const
{
    const QVariant value = readSetting(m_group, "resultChannel");
    if (!value.isValid()) {
        return ResultChannel::NewAssociation;
    }
    // Any text but this exact one means a new association, which is also the default. The setter
    // must keep writing the same text, or a stored choice would be lost.
    return value.toString() == "Same association" ? ResultChannel::SameAssociation
                                                  : ResultChannel::NewAssociation;
}

void StorageCommitmentSettings::setResultChannel(ResultChannel channel)
{
    writeSetting(m_group, "resultChannel",
                 channel == ResultChannel::SameAssociation ? "Same association" : "New association");
}

int StorageCommitmentSettings::listenPort() const
{
    // The default differs from the receiver's 11112, so with both at their defaults the two
    // listeners do not ask for the same port.
    return readSetting(m_group, "listenPort", 12345).toInt();
}

void StorageCommitmentSettings::setListenPort(int port)
{
    writeSetting(m_group, "listenPort", port);
}

QString StorageCommitmentSettings::lastFilePath() const
{
    return readSetting(m_group, "lastFilePath", QString()).toString();
}

void StorageCommitmentSettings::setLastFilePath(const QString& path)
{
    writeSetting(m_group, "lastFilePath", path);
}

QString StorageCommitmentSettings::lastFolderPath() const
{
    return readSetting(m_group, "lastFolderPath", QString()).toString();
}

void StorageCommitmentSettings::setLastFolderPath(const QString& path)
{
    writeSetting(m_group, "lastFolderPath", path);
}

// TLS

namespace {

const char tlsGroup[] = "Tls";

std::vector<std::string> readPaths(const QString& key)
{
    std::vector<std::string> paths;
    // toStringList also accepts a plain string, so a file with a single path gives a list of one.
    // Empty entries are dropped, as they name no file.
    for (const QString& path : readSetting(tlsGroup, key, QStringList()).toStringList()) {
        if (!path.isEmpty()) {
            paths.push_back(path.toStdString());
        }
    }
    return paths;
}

void writePaths(const QString& key, const std::vector<std::string>& paths)
{
    // Both directions convert through UTF-8, so paths with characters outside ASCII come back as
    // they were written.
    QStringList list;
    for (const std::string& path : paths) {
        list << QString::fromStdString(path);
    }
    writeSetting(tlsGroup, key, list);
}

} // namespace

// Starts from a default-constructed TlsSettings, whose own values serve as fallback for the
// profile, the verification and the host check. The defaults of these three are thus set in that
// type and not repeated here.
Dicom::TlsSettings readTlsSettings()
{
    Dicom::TlsSettings settings;
    settings.certificate = readSetting(tlsGroup, "certificate", QString()).toString().toStdString();
    settings.privateKey = readSetting(tlsGroup, "privateKey", QString()).toString().toStdString();
    settings.trusted = readPaths("trusted");
    settings.revocationLists = readPaths("revocationLists");
    const std::string profile = readSetting(tlsGroup, "profile", QString()).toString().toStdString();
    // A name that profileNamed does not know leaves the default profile in place instead of
    // failing; the verification below is handled the same way.
    settings.profile = Dicom::profileNamed(profile).value_or(settings.profile);
    const std::string verification =
        readSetting(tlsGroup, "verification", QString()).toString().toStdString();
    settings.verification = Dicom::verificationNamed(verification).value_or(settings.verification);
    settings.hostCheck = readSetting(tlsGroup, "hostCheck", settings.hostCheck).toBool();
    return settings;
}

// The profile and the verification are stored by name. What profileName and verificationName
// return must be understood by profileNamed and verificationNamed, or readTlsSettings falls back
// to the defaults.
void writeTlsSettings(const Dicom::TlsSettings& settings)
{
    writeSetting(tlsGroup, "certificate", QString::fromStdString(settings.certificate));
    writeSetting(tlsGroup, "privateKey", QString::fromStdString(settings.privateKey));
    writePaths("trusted", settings.trusted);
    writePaths("revocationLists", settings.revocationLists);
    writeSetting(tlsGroup, "profile", QString::fromStdString(Dicom::profileName(settings.profile)));
    writeSetting(tlsGroup, "verification",
                 QString::fromStdString(Dicom::verificationName(settings.verification)));
    writeSetting(tlsGroup, "hostCheck", settings.hostCheck);
}

// Receive

ReceiveSettings::ReceiveSettings() : m_group("Receive") {}

QString ReceiveSettings::ownAet() const
{
    return readSetting(m_group, "ownAet", "ORVANE").toString();
}

void ReceiveSettings::setOwnAet(const QString& aet)
{
    writeSetting(m_group, "ownAet", aet);
}

int ReceiveSettings::port() const
{
    return readSetting(m_group, "port", 11112).toInt();
}

void ReceiveSettings::setPort(int port)
{
    writeSetting(m_group, "port", port);
}

QString ReceiveSettings::folder() const
{
    return readSetting(m_group, "folder", QString()).toString();
}

void ReceiveSettings::setFolder(const QString& folder)
{
    writeSetting(m_group, "folder", folder);
}

bool ReceiveSettings::flatLayout() const
{
    // Stored as "Flat" or "Study"; any other text is the study layout.
    return readSetting(m_group, "layout").toString() == "Flat";
}

void ReceiveSettings::setFlatLayout(bool flat)
{
    // The getter tests for "Flat" alone, so that text must stay the same in both places.
    writeSetting(m_group, "layout", flat ? "Flat" : "Study");
}

QStringList ReceiveSettings::allowedCallers() const
{
    return readSetting(m_group, "allowedCallers", QStringList()).toStringList();
}

void ReceiveSettings::setAllowedCallers(const QStringList& callers)
{
    writeSetting(m_group, "allowedCallers", callers);
}

bool ReceiveSettings::anyCalledAet() const
{
    return readSetting(m_group, "anyCalledAet", false).toBool();
}

void ReceiveSettings::setAnyCalledAet(bool any)
{
    writeSetting(m_group, "anyCalledAet", any);
}

int ReceiveSettings::maxAssociations() const
{
    return readSetting(m_group, "maxAssociations", 8).toInt();
}

void ReceiveSettings::setMaxAssociations(int count)
{
    writeSetting(m_group, "maxAssociations", count);
}

bool ReceiveSettings::useTls() const
{
    return readSetting(m_group, "useTls", false).toBool();
}

void ReceiveSettings::setUseTls(bool use)
{
    writeSetting(m_group, "useTls", use);
}

// Main window

MainWindowSettings::MainWindowSettings() : m_group("MainWindow") {}

Tool MainWindowSettings::selectedPage() const
{
    // A missing key is answered here with the Dump page, so toolFromName gets only text that is
    // really in the file.
    const QVariant value = readSetting(m_group, "selectedPage");
    if (!value.isValid()) {
        return Tool::Dump;
    }
    return toolFromName(value.toString());
}

void MainWindowSettings::setSelectedPage(Tool tool)
{
    // Stored by name, so that a new or moved entry in the enumeration does not turn a stored page
    // into another one.
    writeSetting(m_group, "selectedPage", toolName(tool));
}

QByteArray MainWindowSettings::windowGeometry() const
{
    // QSettings writes the bytes to the INI file in escaped form and gives the same bytes back. A
    // missing key gives an empty array, which tells the caller that no geometry has been saved.
    return readSetting(m_group, "geometry").toByteArray();
}

void MainWindowSettings::setWindowGeometry(const QByteArray& geometry)
{
    writeSetting(m_group, "geometry", geometry);
}

} // namespace Quillon::Config
