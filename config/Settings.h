#pragma once

#include "config/ISettings.h"
#include "dicom/TlsSettings.h"

#include <QVariant>

namespace Quillon::Config {

// All access to the settings file goes through these two: each call opens the file, reads or writes one key
// and closes it again, so a change is on disk as soon as the setter returns. The first write that fails is
// reported as a warning on standard error with the file's path and the reason; the value is then not kept.
// Every write also gives a file of an older version (see Settings.cpp) the current one.
QVariant readSetting(const QString& group, const QString& key, const QVariant& defaultValue = QVariant());
void writeSetting(const QString& group, const QString& key, const QVariant& value);

// The version of the settings file that this program writes.
constexpr int currentSettingsVersion = 2;

// The folder the program runs from, as far as the place of the settings file is concerned.
struct ProgramFolder
{
    QString path;
    bool writable = false;
    // The bin folder of an installation: the system's (/usr/bin, /usr/local/bin), the one this build installs
    // into, or any prefix that holds the program's desktop entry. Never a place for settings, even for root.
    bool installed = false;

    // Looks at the folder on disk.
    static ProgramFolder inspect(const QString& path);
};

// The settings file of a program run from that folder: "Orvane.ini" in the folder itself when the folder is
// writable and not an installation (a portable copy, the build folder); otherwise "Orvane/Orvane.ini" in the
// user's configuration folder ($XDG_CONFIG_HOME, by default ~/.config).
QString settingsFileFor(const ProgramFolder& folder);

// The settings file for the executable's folder, decided once, unless another file has been chosen (tests use
// their own). Choosing a file also forgets that a write to the previous one has failed.
QString settingsFilePath();
void setSettingsFilePath(const QString& path);

// The folder of the jobs' log files: "Orvane/logs" in the user's state folder ($XDG_STATE_HOME when it is an
// absolute path, otherwise ~/.local/state).
QString logFolderPath();

// The four operations on the own AE title and the remote node that every network tool's settings share.
template <class Interface> class ScuSettings : public Interface
{
public:
    QString ownAet() const override { return readSetting(m_group, "ownAet", m_defaultOwnAet).toString(); }
    void setOwnAet(const QString& aet) override { writeSetting(m_group, "ownAet", aet); }
    QString remoteAet() const override { return readSetting(m_group, "remoteAet", QString()).toString(); }
    void setRemoteAet(const QString& aet) override { writeSetting(m_group, "remoteAet", aet); }
    QString remoteHost() const override { return readSetting(m_group, "remoteHost", "localhost").toString(); }
    void setRemoteHost(const QString& host) override { writeSetting(m_group, "remoteHost", host); }
    int remotePort() const override { return readSetting(m_group, "remotePort", 104).toInt(); }
    void setRemotePort(int port) override { writeSetting(m_group, "remotePort", port); }
    bool useTls() const override { return readSetting(m_group, "useTls", false).toBool(); }
    void setUseTls(bool use) override { writeSetting(m_group, "useTls", use); }

protected:
    ScuSettings(QString group, QString defaultOwnAet)
        : m_group(std::move(group)), m_defaultOwnAet(std::move(defaultOwnAet))
    {
    }

    const QString m_group;

private:
    const QString m_defaultOwnAet;
};

// The TLS settings that every network tool shares, in the group "Tls". A passphrase is never among them.
// Values that cannot be read (an unknown profile or verification) are the defaults.
Dicom::TlsSettings readTlsSettings();
void writeTlsSettings(const Dicom::TlsSettings& settings);

class DumpSettings : public IDumpSettings
{
public:
    DumpSettings();
    int dumpModeIndex() const override;
    void setDumpModeIndex(int index) override;
    QString lastDumpPath() const override;
    void setLastDumpPath(const QString& path) override;
    QStringList dumpTags() const override;
    void setDumpTags(const QStringList& tags) override;
    QStringList diffIgnore() const override;
    void setDiffIgnore(const QStringList& entries) override;

private:
    const QString m_group;
};

class EchoSettings : public ScuSettings<IEchoSettings>
{
public:
    EchoSettings();
};

class FindSettings : public ScuSettings<IFindSettings>
{
public:
    FindSettings();
    QueryLevel queryLevel() const override;
    void setQueryLevel(QueryLevel level) override;
    QString queryLayout(QueryLevel level) const override;
    void setQueryLayout(QueryLevel level, const QString& layout) override;
};

class StoreSettings : public ScuSettings<IStoreSettings>
{
public:
    StoreSettings();
    bool convert() const override;
    void setConvert(bool convert) override;
    TransferSyntax transferSyntax() const override;
    void setTransferSyntax(TransferSyntax syntax) override;
    bool parallel() const override;
    void setParallel(bool parallel) override;
    bool useSingleAssociation() const override;
    void setUseSingleAssociation(bool single) override;
    QString lastFilePath() const override;
    void setLastFilePath(const QString& path) override;
    QString lastFolderPath() const override;
    void setLastFolderPath(const QString& path) override;
};

class StorageCommitmentSettings : public ScuSettings<IStorageCommitmentSettings>
{
public:
    StorageCommitmentSettings();
    std::chrono::seconds waitTimeout() const override;
    void setWaitTimeout(std::chrono::seconds timeout) override;
    ResultChannel resultChannel() const override;
    void setResultChannel(ResultChannel channel) override;
    int listenPort() const override;
    void setListenPort(int port) override;
    QString lastFilePath() const override;
    void setLastFilePath(const QString& path) override;
    QString lastFolderPath() const override;
    void setLastFolderPath(const QString& path) override;
};

class ReceiveSettings : public IReceiveSettings
{
public:
    ReceiveSettings();
    QString ownAet() const override;
    void setOwnAet(const QString& aet) override;
    int port() const override;
    void setPort(int port) override;
    QString folder() const override;
    void setFolder(const QString& folder) override;
    bool flatLayout() const override;
    void setFlatLayout(bool flat) override;
    QStringList allowedCallers() const override;
    void setAllowedCallers(const QStringList& callers) override;
    bool anyCalledAet() const override;
    void setAnyCalledAet(bool any) override;
    int maxAssociations() const override;
    void setMaxAssociations(int count) override;
    bool useTls() const override;
    void setUseTls(bool use) override;

private:
    const QString m_group;
};

class MainWindowSettings : public IMainWindowSettings
{
public:
    MainWindowSettings();
    Tool selectedPage() const override;
    void setSelectedPage(Tool tool) override;
    QByteArray windowGeometry() const override;
    void setWindowGeometry(const QByteArray& geometry) override;

private:
    const QString m_group;
};

} // namespace Quillon::Config
