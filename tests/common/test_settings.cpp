/*
 * Checks the settings classes by writing through one object, reading through another and looking
 * at the raw keys, so that both the values and their stored form are fixed. Tests of the file's
 * location and of failed writes choose the path themselves and swap the environment or the Qt
 * message handler for the length of a scope. Those are shared by the whole process, so the guard
 * objects put them back in their destructors. The last tests cover the tool names, the transfer
 * syntax catalogue and the check of AE titles.
 */
#include "TempSettings.h"
#include "config/BuildInfo.h"
#include "config/Settings.h"
#include "dicom/Aet.h"

#include <QtTest>

using namespace Quillon;
using namespace Quillon::Config;
using Dicom::AetViolation;

// QtTest carries table columns in QVariant, so the vector must be a known metatype before
// checkAet_data() can use it. The macro has to stand outside every namespace.
Q_DECLARE_METATYPE(std::vector<AetViolation>)

namespace {

// Sets an environment variable for the lifetime of the object.
class ScopedEnv
{
public:
    // The members are initialised before the body runs, so the old value is read before qputenv()
    // overwrites it.
    ScopedEnv(const char* name, const QString& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, value.toLocal8Bit());
    }
    ~ScopedEnv()
    {
        // qgetenv() returns an empty array both for an unset variable and for an empty one. The
        // flag tells them apart, so a variable that did not exist is removed and not left behind
        // empty.
        if (m_had) {
            qputenv(m_name, m_old);
        } else {
            qunsetenv(m_name);
        }
    }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object. A string literal does.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// Points the settings store at a given file for the lifetime of the object.
class ChosenSettingsFile
{
public:
    explicit ChosenSettingsFile(const QString& path) { setSettingsFilePath(path); }
    // Does not bring back a path chosen earlier, so two of these objects must not be nested.
    ~ChosenSettingsFile() { setSettingsFilePath(QString()); }
};

// Collects the warnings logged while it lives.
class WarningLog
{
public:
    WarningLog()
    {
        // The list is static and outlives each object, so warnings from an earlier test are
        // dropped here.
        warnings().clear();
        // Qt takes a plain function pointer, so the lambda can capture nothing and has to reach
        // the list through a static function. Messages of other types are swallowed while the
        // object lives; they are not passed on to the previous handler.
        m_previous =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
                if (type == QtWarningMsg) {
                    warnings() << text;
                }
            });
    }
    // Reinstates the handler found at construction, so nested objects must end in reverse order.
    ~WarningLog() { qInstallMessageHandler(m_previous); }

    static QStringList& warnings()
    {
        // Made on first use and returned by reference, which lets the constructor clear it and the
        // handler append to it.
        static QStringList list;
        return list;
    }

private:
    QtMessageHandler m_previous;
};

// Creates an empty file, or empties an existing one, since WriteOnly truncates. A failure marks
// the test as failed but returns from this helper only, so the calling test runs on.
void touch(const QString& path)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
}

} // namespace

// Has no fields: a test that touches settings sets up its own store as a local object, so no
// values are handed from one test to the next.
class SettingsTest : public QObject
{
    Q_OBJECT

private slots:
    // Reads from a store whose file does not exist yet. Each value is the documented starting
    // point of a setting, so changing a default in the program means changing it here, and also in
    // unwritableSettingsAreReportedOnce(), which falls back to some of them.
    void defaultsWithoutFile()
    {
        TempSettings file;
        QCOMPARE(DumpSettings().dumpModeIndex(), 0);
        QCOMPARE(DumpSettings().lastDumpPath(), QString());
        QCOMPARE(DumpSettings().dumpTags(), QStringList());
        QCOMPARE(EchoSettings().ownAet(), QString("ECHOSCU"));
        QCOMPARE(EchoSettings().remoteAet(), QString());
        QCOMPARE(EchoSettings().remoteHost(), QString("localhost"));
        QCOMPARE(EchoSettings().remotePort(), 104);
        QCOMPARE(FindSettings().ownAet(), QString("FINDSCU"));
        QCOMPARE(FindSettings().queryLevel(), QueryLevel::Worklist);
        StoreSettings store;
        QCOMPARE(store.ownAet(), QString("STORESCU"));
        QCOMPARE(store.convert(), true);
        QCOMPARE(store.transferSyntax(), TransferSyntax::ExplicitVrLittleEndian);
        QCOMPARE(store.parallel(), false);
        QCOMPARE(store.useSingleAssociation(), false);
        StorageCommitmentSettings commit;
        QCOMPARE(commit.ownAet(), QString("STORECOMMITSCU"));
        QCOMPARE(commit.waitTimeout(), std::chrono::seconds(600));
        QCOMPARE(commit.resultChannel(), ResultChannel::NewAssociation);
        QCOMPARE(commit.listenPort(), 12345);
        ReceiveSettings receive;
        QCOMPARE(receive.ownAet(), QString("ORVANE"));
        QCOMPARE(receive.port(), 11112);
        QCOMPARE(receive.folder(), QString());
        QCOMPARE(receive.flatLayout(), false);
        QCOMPARE(receive.allowedCallers(), QStringList());
        QCOMPARE(receive.anyCalledAet(), false);
        QCOMPARE(receive.maxAssociations(), 8);
        QCOMPARE(MainWindowSettings().selectedPage(), Tool::Dump);
        // Reading must not create the file; that is left to the first write.
        QVERIFY(!file.exists());
    }

    // The values differ from the defaults that defaultsWithoutFile() checks, so a setter that
    // stored nothing, or used another key than its getter, would show up.
    void everyKeyRoundTrips()
    {
        TempSettings file;
        DumpSettings dump;
        dump.setDumpModeIndex(2);
        dump.setLastDumpPath("/tmp/ä.dcm");
        // Each tag holds a comma itself, so the two entries must not come back as four.
        dump.setDumpTags({"0010,0010", "0002,0010"});
        EchoSettings echo;
        echo.setOwnAet("ME");
        echo.setRemoteAet("PACS");
        echo.setRemoteHost("archive");
        echo.setRemotePort(11112);
        FindSettings find;
        find.setQueryLevel(QueryLevel::Study);
        StoreSettings store;
        store.setConvert(false);
        store.setTransferSyntax(TransferSyntax::Jpeg2000Lossy);
        store.setParallel(true);
        store.setUseSingleAssociation(true);
        store.setLastFilePath("/a/b.dcm");
        store.setLastFolderPath("/a");
        StorageCommitmentSettings commit;
        commit.setWaitTimeout(std::chrono::seconds(42));
        commit.setResultChannel(ResultChannel::SameAssociation);
        commit.setListenPort(4242);
        commit.setLastFilePath("/c.dcm");
        commit.setLastFolderPath("/c");
        ReceiveSettings receive;
        receive.setOwnAet("RECEIVER");
        receive.setPort(4104);
        receive.setFolder("/srv/in coming");
        receive.setFlatLayout(true);
        // "A,B" is one caller. Splitting the stored list at commas would give four entries where
        // three were written.
        receive.setAllowedCallers({"MODALITY", "PACS@archive", "A,B"});
        receive.setAnyCalledAet(true);
        receive.setMaxAssociations(3);
        MainWindowSettings main;
        main.setSelectedPage(Tool::Store);

        // Read through new objects while the writing ones are still alive, so a setter must make
        // its value visible at once and may not wait for its destructor.
        QCOMPARE(DumpSettings().dumpModeIndex(), 2);
        QCOMPARE(DumpSettings().lastDumpPath(), QString("/tmp/ä.dcm"));
        QCOMPARE(DumpSettings().dumpTags(), (QStringList{"0010,0010", "0002,0010"}));
        QCOMPARE(EchoSettings().ownAet(), QString("ME"));
        QCOMPARE(EchoSettings().remoteAet(), QString("PACS"));
        QCOMPARE(EchoSettings().remoteHost(), QString("archive"));
        QCOMPARE(EchoSettings().remotePort(), 11112);
        QCOMPARE(FindSettings().ownAet(), QString("FINDSCU")); // groups do not leak into each other
        QCOMPARE(FindSettings().queryLevel(), QueryLevel::Study);
        QCOMPARE(StoreSettings().convert(), false);
        QCOMPARE(StoreSettings().transferSyntax(), TransferSyntax::Jpeg2000Lossy);
        QCOMPARE(StoreSettings().parallel(), true);
        QCOMPARE(StoreSettings().useSingleAssociation(), true);
        QCOMPARE(StoreSettings().lastFilePath(), QString("/a/b.dcm"));
        QCOMPARE(StoreSettings().lastFolderPath(), QString("/a"));
        QCOMPARE(StorageCommitmentSettings().waitTimeout(), std::chrono::seconds(42));
        QCOMPARE(StorageCommitmentSettings().resultChannel(), ResultChannel::SameAssociation);
        QCOMPARE(StorageCommitmentSettings().listenPort(), 4242);
        QCOMPARE(StorageCommitmentSettings().lastFilePath(), QString("/c.dcm"));
        QCOMPARE(StorageCommitmentSettings().lastFolderPath(), QString("/c"));
        QCOMPARE(ReceiveSettings().ownAet(), QString("RECEIVER"));
        QCOMPARE(ReceiveSettings().port(), 4104);
        QCOMPARE(ReceiveSettings().folder(), QString("/srv/in coming"));
        QCOMPARE(ReceiveSettings().flatLayout(), true);
        QCOMPARE(ReceiveSettings().allowedCallers(), (QStringList{"MODALITY", "PACS@archive", "A,B"}));
        QCOMPARE(ReceiveSettings().anyCalledAet(), true);
        QCOMPARE(ReceiveSettings().maxAssociations(), 3);
        QCOMPARE(MainWindowSettings().selectedPage(), Tool::Store);
        // One caller alone is a list too.
        receive.setAllowedCallers({"ONLY,ONE"});
        QCOMPARE(ReceiveSettings().allowedCallers(), QStringList{"ONLY,ONE"});

        // The stored forms that other programs and hand edits see.
        QCOMPARE(file.get("MainWindow", "selectedPage").toString(), QString("Store"));
        // The syntax is stored as its UID and the other choices as words, not as enum numbers.
        // Reordering an enum therefore leaves existing files readable, while changing one of these
        // texts does not.
        QCOMPARE(file.get("StorePage", "transferSyntax").toString(), QString("1.2.840.10008.1.2.4.91"));
        QCOMPARE(file.get("StorePage", "convert").toString(), QString("false"));
        QCOMPARE(file.get("StorageCommitment", "resultChannel").toString(), QString("Same association"));
        QCOMPARE(file.get("Find", "queryLevel").toString(), QString("Study"));
        // Plain seconds without a unit.
        QCOMPARE(file.get("StorageCommitment", "waitTimeout").toString(), QString("42"));
        // The boolean flatLayout is stored as a word under the key "layout", not as true or false.
        QCOMPARE(file.get("Receive", "layout").toString(), QString("Flat"));
    }

    // A file of version 1 (no version key), its keys written as that version wrote them: it loads with the
    // values it holds, reading leaves it as it is, and the first write gives it the current version and drops
    // the key that nothing reads any more.
    void versionOneFileLoadsAndUpgrades()
    {
        TempSettings file;
        file.put("Tls", "certificate", "/etc/orvane/own.pem");
        file.put("Tls", "privateKey", "/etc/orvane/own.key");
        file.put("Tls", "trusted", QStringList{"/etc/orvane/ca.pem", "/etc/orvane/cas"});
        file.put("Tls", "profile", "bcp195");
        file.put("Tls", "verification", "optional");
        file.put("Tls", "hostCheck", false);
        file.put("Tls", "requireClientCertificate", true);
        file.put("Receive", "ownAet", "OLDRECEIVER");
        // Members not set here, such as revocationLists, keep their defaults, so the comparison
        // also covers keys that the old file does not have.
        Dicom::TlsSettings expected;
        expected.certificate = "/etc/orvane/own.pem";
        expected.privateKey = "/etc/orvane/own.key";
        expected.trusted = {"/etc/orvane/ca.pem", "/etc/orvane/cas"};
        expected.profile = Dicom::TlsProfile::Bcp195;
        expected.verification = Dicom::TlsVerification::Optional;
        expected.hostCheck = false;

        QCOMPARE(readTlsSettings(), expected);
        QCOMPARE(ReceiveSettings().ownAet(), QString("OLDRECEIVER"));
        // After two reads there is still no version key, and the obsolete key is still in place.
        QVERIFY(!file.get("Orvane", "settingsVersion").isValid());
        QVERIFY(file.get("Tls", "requireClientCertificate").isValid());

        // Writes to a group unrelated to Tls on purpose: the upgrade covers the whole file, not
        // just the group being written.
        EchoSettings().setRemotePort(4104);
        QCOMPARE(file.get("Orvane", "settingsVersion").toInt(), currentSettingsVersion);
        QVERIFY(!file.get("Tls", "requireClientCertificate").isValid());
        // Repeats the earlier reads to show that the upgrade dropped the obsolete key and nothing
        // else these settings need.
        QCOMPARE(readTlsSettings(), expected);
        QCOMPARE(ReceiveSettings().ownAet(), QString("OLDRECEIVER"));
        QCOMPARE(EchoSettings().remotePort(), 4104);
    }

    // Settings written by this version come back as they were written, with the version.
    void currentFileRoundTrips()
    {
        TempSettings file;
        Dicom::TlsSettings written;
        written.certificate = "/c.pem";
        written.privateKey = "/c.key";
        written.trusted = {"/ca.pem"};
        written.revocationLists = {"/ca.crl"};
        written.profile = Dicom::TlsProfile::Bcp195Extended;
        written.verification = Dicom::TlsVerification::None;
        written.hostCheck = false;
        // Stores the whole structure in one call, unlike the settings classes, which have a setter
        // for each key.
        writeTlsSettings(written);
        QCOMPARE(readTlsSettings(), written);
        QCOMPARE(file.get("Orvane", "settingsVersion").toInt(), currentSettingsVersion);
        // Enum values of the TLS settings are stored in lower case; a version 1 file spells them
        // the same way, as with "optional".
        QCOMPARE(file.get("Tls", "verification").toString(), QString("none"));
        QVERIFY(!file.get("Tls", "requireClientCertificate").isValid());
    }

    // The version that a write leaves in the file: an older one becomes the current one; a newer program's
    // file keeps its own.
    void versionAfterWrite_data()
    {
        // A QVariant column can hold an invalid value, which stands for a file without the key; an
        // int column would need a special number for that.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("after");
        QTest::newRow("no version") << QVariant() << currentSettingsVersion;
        QTest::newRow("version 1") << QVariant(1) << currentSettingsVersion;
        QTest::newRow("current version") << QVariant(currentSettingsVersion) << currentSettingsVersion;
        // Built from the constant, so the row still means a newer file after the version is
        // raised. One above the current version must stay one above and not be lowered.
        QTest::newRow("newer version") << QVariant(currentSettingsVersion + 1) << currentSettingsVersion + 1;
    }

    void versionAfterWrite()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, after);
        TempSettings file;
        if (stored.isValid()) {
            file.put("Orvane", "settingsVersion", stored);
        }
        // Any setter would do here, since the version is looked after on every kind of write.
        DumpSettings().setDumpModeIndex(1);
        QCOMPARE(file.get("Orvane", "settingsVersion").toInt(), after);
    }

    void queryLayoutsPerLevel()
    {
        TempSettings file;
        const QList<QueryLevel> levels{QueryLevel::Worklist, QueryLevel::Patient, QueryLevel::Study,
                                       QueryLevel::Series, QueryLevel::Image};
        for (QueryLevel level : levels) {
            // A level without a stored layout gives an empty string, not the layout of another
            // level.
            QCOMPARE(FindSettings().queryLayout(level), QString());
        }
        // Text of the kind the layout editor writes: quotes, commas, backslashes, semicolons, accents.
        const QString layout = QString::fromUtf8(
            "[{\"tag\":\"0010,0010\",\"type\":\"Tag\",\"value\":\"M\\u00fcller; ä,\\\\ \\\"x\\\"\"}]");
        FindSettings().setQueryLayout(QueryLevel::Patient, layout);
        FindSettings().setQueryLayout(QueryLevel::Study, "[]");
        QCOMPARE(FindSettings().queryLayout(QueryLevel::Patient), layout);
        QCOMPARE(FindSettings().queryLayout(QueryLevel::Study), QString("[]"));
        // Two other levels have been written by now, and this one must still be empty.
        QCOMPARE(FindSettings().queryLayout(QueryLevel::Worklist), QString());
        QCOMPARE(file.get("Find", "queryLayoutPatient").toString(), layout);
        // The levels below the study have keys of their own beside the study's.
        FindSettings().setQueryLayout(QueryLevel::Series, "[1]");
        FindSettings().setQueryLayout(QueryLevel::Image, "[2]");
        QCOMPARE(FindSettings().queryLayout(QueryLevel::Study), QString("[]"));
        QCOMPARE(FindSettings().queryLayout(QueryLevel::Series), QString("[1]"));
        QCOMPARE(FindSettings().queryLayout(QueryLevel::Image), QString("[2]"));
        QCOMPARE(file.get("Find", "queryLayoutSeries").toString(), QString("[1]"));
        QCOMPARE(file.get("Find", "queryLayoutImage").toString(), QString("[2]"));
        // Both levels must also be storable as the chosen level, spelled with the same words that
        // end their layout keys.
        for (const auto& [level, name] :
             {std::pair{QueryLevel::Series, "Series"}, {QueryLevel::Image, "Image"}}) {
            FindSettings().setQueryLevel(level);
            QCOMPARE(file.get("Find", "queryLevel").toString(), QString(name));
            QCOMPARE(FindSettings().queryLevel(), level);
        }
    }

    void oddStoredValues_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stored");
        // Enums are cast to int so that one table serves both the choices and the plain numbers.
        QTest::addColumn<int>("expected");
        QTest::newRow("selectedPage Help") << "MainWindow"
                                           << "selectedPage"
                                           << "Help" << int(Tool::Help);
        // An unknown page name gives Storage Commitment, although a missing key gives Dump, as
        // defaultsWithoutFile() shows.
        QTest::newRow("selectedPage unknown") << "MainWindow"
                                              << "selectedPage"
                                              << "xyz" << int(Tool::StorageCommitment);
        // Names are matched with their exact case, so "echo" counts as unknown.
        QTest::newRow("selectedPage wrong case") << "MainWindow"
                                                 << "selectedPage"
                                                 << "echo" << int(Tool::StorageCommitment);
        QTest::newRow("resultChannel other") << "StorageCommitment"
                                             << "resultChannel"
                                             << "same association" << int(ResultChannel::NewAssociation);
        QTest::newRow("queryLevel bad") << "Find"
                                        << "queryLevel"
                                        << "Frame" << int(QueryLevel::Worklist);
        QTest::newRow("queryLevel wrong case") << "Find"
                                               << "queryLevel"
                                               << "series" << int(QueryLevel::Worklist);
        QTest::newRow("queryLevel Series") << "Find"
                                           << "queryLevel"
                                           << "Series" << int(QueryLevel::Series);
        QTest::newRow("queryLevel Image") << "Find"
                                          << "queryLevel"
                                          << "Image" << int(QueryLevel::Image);
        QTest::newRow("queryLevel Patient") << "Find"
                                            << "queryLevel"
                                            << "Patient" << int(QueryLevel::Patient);
        // Text that is not a number gives 0, not the default of 104, which applies when the key is
        // missing.
        QTest::newRow("remotePort text") << "Echo"
                                         << "remotePort"
                                         << "abc" << 0;
        // The leading digits are not used: "12a" gives 0 and not 12.
        QTest::newRow("listenPort text") << "StorageCommitment"
                                         << "listenPort"
                                         << "12a" << 0;
        QTest::newRow("waitTimeout text") << "StorageCommitment"
                                          << "waitTimeout"
                                          << "soon" << 0;
        QTest::newRow("dumpModeIndex text") << "Dump"
                                            << "dumpModeIndex"
                                            << "x" << 0;
        // transferSyntaxFromUid() throws for this UID, as catalogue() checks. The settings class
        // must turn that into the default, so that an odd file does not end in an exception.
        QTest::newRow("transferSyntax outside the catalogue")
            << "StorePage"
            << "transferSyntax"
            << "1.2.840.10008.1.2.4.57" << int(TransferSyntax::ExplicitVrLittleEndian);
    }

    void oddStoredValues()
    {
        QFETCH(QString, group);
        QFETCH(QString, key);
        QFETCH(QString, stored);
        QFETCH(int, expected);
        TempSettings file;
        // Writes the raw text under the key, past the typed setters.
        file.put(group, key, stored);
        // Stays at -1 when a row names a key without a branch below, so a new key in the table
        // needs a branch here too.
        int actual = -1;
        if (key == "selectedPage") {
            actual = int(MainWindowSettings().selectedPage());
        } else if (key == "resultChannel") {
            actual = int(StorageCommitmentSettings().resultChannel());
        } else if (key == "queryLevel") {
            actual = int(FindSettings().queryLevel());
        } else if (key == "remotePort") {
            actual = EchoSettings().remotePort();
        } else if (key == "listenPort") {
            actual = StorageCommitmentSettings().listenPort();
        } else if (key == "waitTimeout") {
            actual = int(StorageCommitmentSettings().waitTimeout().count());
        } else if (key == "dumpModeIndex") {
            actual = DumpSettings().dumpModeIndex();
        } else if (key == "transferSyntax") {
            actual = int(StoreSettings().transferSyntax());
        }
        QCOMPARE(actual, expected);
    }

    // The settings file for each kind of program folder; the user's configuration folder is a temporary
    // XDG_CONFIG_HOME. The file is read and written where it was placed, nothing lands beside a program that
    // does not keep its settings there, and nothing is reported.
    void settingsLocation_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("besideProgram");
        QTest::newRow("writable program folder") << true << false << true;
        QTest::newRow("read-only program folder") << false << false << false;
        // Being installed outweighs being writable: root could write here, yet the settings go to
        // the user's folder. Only a folder that is writable and not installed keeps them beside
        // the program.
        QTest::newRow("installation writable for root") << true << true << false;
        QTest::newRow("read-only installation") << false << true << false;
    }

    void settingsLocation()
    {
        QFETCH(bool, writable);
        QFETCH(bool, installed);
        QFETCH(bool, besideProgram);
        QTemporaryDir program;
        QTemporaryDir configHome;
        // Must be set before settingsFileFor() is called, because the expected path is built from
        // it.
        const ScopedEnv xdg("XDG_CONFIG_HOME", configHome.path());
        // The flags are passed in and not read from disk. The temporary program folder can really
        // be written in all four rows, so a file that wrongly landed there would be found below.
        const QString file = settingsFileFor({program.path(), writable, installed});
        const QString expected =
            besideProgram ? program.filePath("Orvane.ini") : configHome.filePath("Orvane/Orvane.ini");
        QCOMPARE(file, expected);

        const ChosenSettingsFile chosen(file);
        const WarningLog log;
        // The configuration folder starts out empty, so for three of the rows this write also has
        // to create its "Orvane" subfolder.
        EchoSettings().setRemoteAet("PACS");
        QCOMPARE(EchoSettings().remoteAet(), QString("PACS"));
        QVERIFY(QFileInfo::exists(expected));
        QCOMPARE(QFileInfo::exists(program.filePath("Orvane.ini")), besideProgram);
        QCOMPARE(WarningLog::warnings(), QStringList());
    }

    // What the program folder is, as found on disk.
    void programFolderOnDisk()
    {
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath("build"));
        const ProgramFolder build = ProgramFolder::inspect(root.filePath("build"));
        // The path is kept in canonical form, and the temporary folder may itself be reached
        // through a symbolic link, so the expected path is resolved as well.
        QCOMPARE(build.path, QFileInfo(root.filePath("build")).canonicalFilePath());
        QVERIFY(build.writable);
        QVERIFY(!build.installed);

        // Any prefix that holds the program's desktop entry is an installation.
        QVERIFY(QDir(root.path()).mkpath("prefix/bin"));
        QVERIFY(QDir(root.path()).mkpath("prefix/share/applications"));
        // An empty file is enough: the entry's presence counts, not its content. It is looked for
        // in share/applications beside the bin folder.
        touch(root.filePath(QString("prefix/share/applications/%1.desktop").arg(BuildInfo::applicationId)));
        const ProgramFolder prefixBin = ProgramFolder::inspect(root.filePath("prefix/bin"));
        // The two flags are independent; this folder is both writable and installed.
        QVERIFY(prefixBin.writable);
        QVERIFY(prefixBin.installed);

        // The system's bin folders and the one this build installs into are, with or without the entry.
        for (const QString& bin :
             {QString("/usr/bin"), QString("/usr/local/bin"), QString(BuildInfo::installBinDir)}) {
            // Only the installed flag is checked, since whether these folders can be written
            // depends on the account running the test.
            QVERIFY2(ProgramFolder::inspect(bin).installed, qPrintable(bin));
        }
    }

    // Neither the program folder nor the configuration folder can be written (the latter's parent is a file,
    // which stops root as well): the first failed write is reported with the path and the reason, the values
    // are not kept, and the program goes on with the defaults.
    void unwritableSettingsAreReportedOnce()
    {
        QTemporaryDir home;
        // With a plain file where the configuration folder should be, no "Orvane" folder can be
        // created below it.
        touch(home.filePath("config"));
        const ScopedEnv xdg("XDG_CONFIG_HOME", home.filePath("config"));
        // Claims a program folder that cannot be written, which forces the configuration folder;
        // "program" is not created by this test.
        const QString file = settingsFileFor({home.filePath("program"), false, false});
        QCOMPARE(file, home.filePath("config/Orvane/Orvane.ini"));

        const ChosenSettingsFile chosen(file);
        const WarningLog log;
        EchoSettings echo;
        echo.setRemoteAet("PACS");
        echo.setRemotePort(11112);
        // A third failed write, from another class and to another group. The single warning
        // expected below therefore holds across objects, not for each one.
        StoreSettings().setParallel(true);
        // Read through the same object that tried to write, so it must not hold on to the value
        // either.
        QCOMPARE(echo.remoteAet(), QString());
        QCOMPARE(echo.remotePort(), 104);
        QCOMPARE(StoreSettings().parallel(), false);
        QCOMPARE(WarningLog::warnings().size(), 1);
        const QString warning = WarningLog::warnings().first();
        // The message shows the path with the platform's separators, so the expected path is
        // converted before the search.
        QVERIFY2(warning.contains(QDir::toNativeSeparators(file)), qPrintable(warning));
        // The reason names the parent that blocks the way, not the settings file below it.
        QVERIFY2(warning.contains(QString("\"%1\" is not a folder").arg(home.filePath("config"))),
                 qPrintable(warning));
    }

    // A settings file that is itself a folder: the system's reason is given.
    void settingsFileThatIsAFolder()
    {
        QTemporaryDir dir;
        // Makes a folder with the name of the settings file, so the path exists but cannot be
        // opened for writing.
        QVERIFY(QDir(dir.path()).mkpath("Orvane.ini"));
        const ChosenSettingsFile chosen(dir.filePath("Orvane.ini"));
        const WarningLog log;
        MainWindowSettings().setSelectedPage(Tool::Find);
        QCOMPARE(MainWindowSettings().selectedPage(), Tool::Dump);
        // An earlier test has already caused a warning in this process and one is still expected
        // here, so reporting once has to start afresh when another file is chosen.
        QCOMPARE(WarningLog::warnings().size(), 1);
        // The wording comes from the system, so a single word is searched for, ignoring case.
        QVERIFY2(WarningLog::warnings().first().contains("directory", Qt::CaseInsensitive),
                 qPrintable(WarningLog::warnings().first()));
    }

    void toolNames()
    {
        // Listed in the numeric order of the enum, since the loop turns the index into a Tool: 0
        // is Dump and 6 is Receive. A tool inserted in the middle must be inserted at the same
        // place here.
        const QStringList names{"Dump", "Echo", "Find", "Help", "Store", "Storage Commitment", "Receive"};
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(toolName(Tool(i)), names[i]);
            QCOMPARE(toolFromName(names[i]), Tool(i));
        }
        // A number outside the enum gives the name of the first tool instead of an exception,
        // unlike the transfer syntax functions below.
        QCOMPARE(toolName(Tool(17)), QString("Dump"));
    }

    void catalogue()
    {
        QCOMPARE(transferSyntaxName(TransferSyntax::RleLossless), std::string("RLE Lossless"));
        // The catalogue has eleven entries, 0 to 10. Going to the UID and back must return the
        // same number, which also proves that no two entries share a UID.
        for (int i = 0; i <= 10; ++i) {
            QCOMPARE(int(transferSyntaxFromUid(transferSyntaxUid(TransferSyntax(i)))), i);
        }
        // Turns a thrown logic_error into its text so that messages can be compared. A call that
        // does not throw yields "no exception" and fails the comparison; an exception of another
        // type is not caught here.
        auto message = [](auto call) -> std::string {
            try {
                call();
            } catch (const std::logic_error& e) {
                return e.what();
            }
            return "no exception";
        };
        // 11 is the first number past the end and -1, used next, lies just below the start.
        QCOMPARE(message([] { transferSyntaxName(TransferSyntax(11)); }),
                 std::string("No name for TransferSyntax 11"));
        QCOMPARE(message([] { transferSyntaxUid(TransferSyntax(-1)); }),
                 std::string("Unable to convert TransferSyntax -1 to UID"));
        QCOMPARE(message([] { transferSyntaxFromUid("1.2.840.10008.1.2.4.57"); }),
                 std::string("Unable to convert UID '1.2.840.10008.1.2.4.57' to TransferSyntax"));
        // Exact match only: no trimming of the DICOM padding.
        QVERIFY_EXCEPTION_THROWN(transferSyntaxFromUid(std::string("1.2.840.10008.1.2\0", 18)),
                                 std::logic_error);
        // The UID itself has 17 characters. One padding character, NUL in the check above or a
        // space here, makes 18, and neither may match. The NUL case states its length because a
        // plain literal would end at the NUL.
        QVERIFY_EXCEPTION_THROWN(transferSyntaxFromUid("1.2.840.10008.1.2 "), std::logic_error);
    }

    void checkAet_data()
    {
        QTest::addColumn<QByteArray>("aet");
        // The order inside the vector matters, since checkAet() compares it as a whole: length
        // comes before characters.
        QTest::addColumn<std::vector<AetViolation>>("expected");
        QTest::newRow("valid") << QByteArray("STORESCU") << std::vector<AetViolation>{};
        // Sixteen is the last length allowed; the row "seventeen" is the first one refused.
        QTest::newRow("sixteen") << QByteArray("1234567890123456") << std::vector<AetViolation>{};
        // Spaces at the ends or inside are fine as long as some other character is present.
        QTest::newRow("inner spaces") << QByteArray(" A B ") << std::vector<AetViolation>{};
        // An empty title is reported as empty and not also as consisting only of spaces.
        QTest::newRow("empty") << QByteArray("") << std::vector<AetViolation>{AetViolation::Empty};
        QTest::newRow("seventeen") << QByteArray("12345678901234567")
                                   << std::vector<AetViolation>{AetViolation::TooLong};
        QTest::newRow("backslash") << QByteArray("A\\B")
                                   << std::vector<AetViolation>{AetViolation::InvalidCharacter};
        QTest::newRow("control") << QByteArray("A\tB")
                                 << std::vector<AetViolation>{AetViolation::InvalidCharacter};
        // 0x7f lies above the printable characters and counts as a control character like those
        // below the space.
        QTest::newRow("delete") << QByteArray("A\x7f")
                                << std::vector<AetViolation>{AetViolation::InvalidCharacter};
        // The letter takes two bytes outside ASCII in UTF-8, yet the violation is listed once and
        // not for each byte.
        QTest::newRow("accent") << QByteArray("ÄB")
                                << std::vector<AetViolation>{AetViolation::InvalidCharacter};
        QTest::newRow("spaces") << QByteArray("   ") << std::vector<AetViolation>{AetViolation::OnlySpaces};
        QTest::newRow("long and backslash")
            << QByteArray("12345678901234567\\")
            << std::vector<AetViolation>{AetViolation::TooLong, AetViolation::InvalidCharacter};
        // Reported only as too long, although it consists solely of spaces; the three spaces above
        // are short enough to get OnlySpaces.
        QTest::newRow("seventeen spaces")
            << QByteArray(17, ' ') << std::vector<AetViolation>{AetViolation::TooLong};
        // Nine two-byte letters are 18 bytes: too long by bytes although 9 characters.
        QTest::newRow("nine umlauts")
            << QByteArray("ÄÄÄÄÄÄÄÄÄ")
            << std::vector<AetViolation>{AetViolation::TooLong, AetViolation::InvalidCharacter};
    }

    void checkAet()
    {
        QFETCH(QByteArray, aet);
        QFETCH(std::vector<AetViolation>, expected);
        // The title is passed as bytes without decoding, so the limit of 16 counts bytes and not
        // letters.
        QVERIFY(Dicom::checkAet(aet.toStdString()) == expected);
    }
};

// Creates a QCoreApplication without a GUI, so the test runs without a display; a test that needs
// widgets cannot be added here.
QTEST_GUILESS_MAIN(SettingsTest)
#include "test_settings.moc"
