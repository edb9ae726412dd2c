#pragma once

#include "config/Tool.h"
#include "config/TransferSyntax.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

namespace Quillon {

// What each tool remembers between runs. Getters read the settings file, setters write it at once.

class IDumpSettings
{
public:
    virtual ~IDumpSettings() = default;
    virtual int dumpModeIndex() const = 0;
    virtual void setDumpModeIndex(int index) = 0;
    virtual QString lastDumpPath() const = 0;
    virtual void setLastDumpPath(const QString& path) = 0;
    // The tags of the "Dump tags" tab, in list order, each as "gggg,eeee" in hexadecimal. The entries come as
    // stored: the reader skips what it cannot read.
    virtual QStringList dumpTags() const = 0;
    virtual void setDumpTags(const QStringList& tags) = 0;
    // The Diff tab's ignore list, one rule per entry as tasks/DiffIgnore.h reads them ("gggg,eeee",
    // "gggg,xxxx", "private").
    virtual QStringList diffIgnore() const = 0;
    virtual void setDiffIgnore(const QStringList& entries) = 0;
};

class IEchoSettings
{
public:
    virtual ~IEchoSettings() = default;
    virtual QString ownAet() const = 0;
    virtual void setOwnAet(const QString& aet) = 0;
    virtual QString remoteAet() const = 0;
    virtual void setRemoteAet(const QString& aet) = 0;
    virtual QString remoteHost() const = 0;
    virtual void setRemoteHost(const QString& host) = 0;
    virtual int remotePort() const = 0;
    virtual void setRemotePort(int port) = 0;
    // Whether the tool's associations are made in TLS (with the shared TLS settings).
    virtual bool useTls() const = 0;
    virtual void setUseTls(bool use) = 0;
};

class IFindSettings
{
public:
    virtual ~IFindSettings() = default;
    virtual QString ownAet() const = 0;
    virtual void setOwnAet(const QString& aet) = 0;
    virtual QString remoteAet() const = 0;
    virtual void setRemoteAet(const QString& aet) = 0;
    virtual QString remoteHost() const = 0;
    virtual void setRemoteHost(const QString& host) = 0;
    virtual int remotePort() const = 0;
    virtual void setRemotePort(int port) = 0;
    // Whether the tool's associations are made in TLS (with the shared TLS settings).
    virtual bool useTls() const = 0;
    virtual void setUseTls(bool use) = 0;
    virtual QueryLevel queryLevel() const = 0;
    virtual void setQueryLevel(QueryLevel level) = 0;
    // The query layout last used at a level, as text (empty when none is stored).
    virtual QString queryLayout(QueryLevel level) const = 0;
    virtual void setQueryLayout(QueryLevel level, const QString& layout) = 0;
};

class IStoreSettings
{
public:
    virtual ~IStoreSettings() = default;
    virtual QString ownAet() const = 0;
    virtual void setOwnAet(const QString& aet) = 0;
    virtual QString remoteAet() const = 0;
    virtual void setRemoteAet(const QString& aet) = 0;
    virtual QString remoteHost() const = 0;
    virtual void setRemoteHost(const QString& host) = 0;
    virtual int remotePort() const = 0;
    virtual void setRemotePort(int port) = 0;
    // Whether the tool's associations are made in TLS (with the shared TLS settings).
    virtual bool useTls() const = 0;
    virtual void setUseTls(bool use) = 0;
    virtual bool convert() const = 0;
    virtual void setConvert(bool convert) = 0;
    virtual TransferSyntax transferSyntax() const = 0;
    virtual void setTransferSyntax(TransferSyntax syntax) = 0;
    virtual bool parallel() const = 0;
    virtual void setParallel(bool parallel) = 0;
    virtual bool useSingleAssociation() const = 0;
    virtual void setUseSingleAssociation(bool single) = 0;
    virtual QString lastFilePath() const = 0;
    virtual void setLastFilePath(const QString& path) = 0;
    virtual QString lastFolderPath() const = 0;
    virtual void setLastFolderPath(const QString& path) = 0;
};

class IStorageCommitmentSettings
{
public:
    virtual ~IStorageCommitmentSettings() = default;
    virtual QString ownAet() const = 0;
    virtual void setOwnAet(const QString& aet) = 0;
    virtual QString remoteAet() const = 0;
    virtual void setRemoteAet(const QString& aet) = 0;
    virtual QString remoteHost() const = 0;
    virtual void setRemoteHost(const QString& host) = 0;
    virtual int remotePort() const = 0;
    virtual void setRemotePort(int port) = 0;
    // Whether the tool's associations are made in TLS (with the shared TLS settings).
    virtual bool useTls() const = 0;
    virtual void setUseTls(bool use) = 0;
    virtual std::chrono::seconds waitTimeout() const = 0;
    virtual void setWaitTimeout(std::chrono::seconds timeout) = 0;
    virtual ResultChannel resultChannel() const = 0;
    virtual void setResultChannel(ResultChannel channel) = 0;
    virtual int listenPort() const = 0;
    virtual void setListenPort(int port) = 0;
    virtual QString lastFilePath() const = 0;
    virtual void setLastFilePath(const QString& path) = 0;
    virtual QString lastFolderPath() const = 0;
    virtual void setLastFolderPath(const QString& path) = 0;
};

class IReceiveSettings
{
public:
    virtual ~IReceiveSettings() = default;
    virtual QString ownAet() const = 0;
    virtual void setOwnAet(const QString& aet) = 0;
    virtual int port() const = 0;
    virtual void setPort(int port) = 0;
    // Where received files are kept; empty until one is chosen.
    virtual QString folder() const = 0;
    virtual void setFolder(const QString& folder) = 0;
    // True for all files in the folder itself, false for a folder per study and series.
    virtual bool flatLayout() const = 0;
    virtual void setFlatLayout(bool flat) = 0;
    // "AET" or "AET@HOST" entries; empty lets every caller in.
    virtual QStringList allowedCallers() const = 0;
    virtual void setAllowedCallers(const QStringList& callers) = 0;
    virtual bool anyCalledAet() const = 0;
    virtual void setAnyCalledAet(bool any) = 0;
    virtual int maxAssociations() const = 0;
    virtual void setMaxAssociations(int count) = 0;
    // Whether callers connect in TLS (with the shared TLS settings).
    virtual bool useTls() const = 0;
    virtual void setUseTls(bool use) = 0;
};

class IMainWindowSettings
{
public:
    virtual ~IMainWindowSettings() = default;
    virtual Tool selectedPage() const = 0;
    virtual void setSelectedPage(Tool tool) = 0;
    // The window's size and position as the toolkit saves them; empty before the first close.
    virtual QByteArray windowGeometry() const = 0;
    virtual void setWindowGeometry(const QByteArray& geometry) = 0;
};

} // namespace Quillon
