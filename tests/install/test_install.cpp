/*
 * Installs the built program into a temporary prefix and checks the resulting tree: its file list,
 * the program's answers, the desktop files and the place where settings land. initTestCase() fills
 * the prefix, and the tests after it read from there. The executable has two roles: started
 * plainly it runs the tests, while a copy of it, started with the probe argument from a chosen
 * folder, writes one setting and ends. The settings test uses that copy and then searches both
 * candidate folders for the file.
 */
#include "config/BuildInfo.h"
#include "config/Settings.h"

#include <QDirIterator>
#include <QImageReader>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

using namespace Quillon;

namespace {

// What a finished child process left behind.
struct Run
{
    // Stays -1 unless the process ended by itself, so a comparison with 0 also covers a crash and
    // a timeout.
    int exitCode = -1;
    QString output; // standard output and error, merged
};

// Waits up to a minute. A program that could not be started takes the same path as one that hangs,
// because waitForFinished() returns false for both.
Run run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(60000)) {
        // The second wait reaps the killed child before the QProcess goes out of scope.
        process.kill();
        process.waitForFinished();
        result.output = program + " did not end";
        return result;
    }
    // After a crash exitCode() means nothing, so it is replaced by -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAll());
    return result;
}

// Empty when the tool is not on the PATH. The validators' tests fail on that, while the settings
// test skips its row.
QString tool(const char* name)
{
    return QStandardPaths::findExecutable(name);
}

// With this argument the test program is a stand-in for the program: it writes one setting through the
// settings code, deciding where as the program decides it, from the folder it runs from, and ends.
const char settingsProbe[] = "--write-a-setting";

int writeASetting(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Returns 0 whatever became of the write; the test finds and reads the file itself. The
    // application object comes first because Qt derives the program's folder from it.
    Config::writeSetting("Probe", "written", true);
    return 0;
}

// Runs a copy of this program placed in the folder, with the environment given, as the user given (empty:
// as the test runs). The exit code, -1 when it did not run or end.
int runProbeFrom(const QString& folder, const QProcessEnvironment& environment, const QString& asUser = {})
{
    const QString copy = QDir(folder).filePath("settings-probe");
    // QFile::copy() does not overwrite, so a leftover copy would make it fail.
    QFile::remove(copy);
    if (!QFile::copy(QCoreApplication::applicationFilePath(), copy)) {
        return -1;
    }
    // The copy may run as a user who is neither its owner nor in its group, and so needs the
    // permissions for others.
    QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOther | QFileDevice::ReadOther);
    QProcess process;
    process.setProcessEnvironment(environment);
    // What the probe prints goes straight into the test's own output.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    if (asUser.isEmpty()) {
        process.start(copy, {settingsProbe});
    } else {
        // User, group and supplementary groups are all given up; a group kept from the caller
        // could still grant write access to the folder. Switching like this needs the test itself
        // to run with root's rights.
        process.start(tool("setpriv"),
                      {"--reuid=" + asUser, "--regid=" + asUser, "--clear-groups", copy, settingsProbe});
    }
    const bool ended = process.waitForFinished(60000);
    // Removed before the result is looked at, so the copy goes on a timeout too; Linux lets the
    // file of a running program be deleted. In the installed bin folder it would otherwise remain
    // as an extra file.
    QFile::remove(copy);
    if (!ended) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Every settings file below the folder, relative to it.
QStringList settingsFilesBelow(const QString& folder)
{
    QStringList found;
    // The Hidden filter also lets the iterator enter hidden folders; without it, a file below
    // .config would not be found.
    QDirIterator files(folder, {"Orvane.ini"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        found << QDir(folder).relativeFilePath(files.next());
    }
    // The iterator promises no order, and the callers compare whole lists.
    found.sort();
    return found;
}

} // namespace

// "cmake --install" into a temporary prefix, then the tree as a desktop sees it.
class InstallTest : public QObject
{
    Q_OBJECT

private:
    // Deleted together with the test object, and the installed tree with it.
    QTemporaryDir m_prefix;
    // The desktop entry, the metainfo file and the icons are all named after this id.
    const QString m_id = BuildInfo::applicationId;

    QString path(const QString& relative) const { return m_prefix.filePath(relative); }
    QString desktopEntry() const { return path("share/applications/" + m_id + ".desktop"); }
    QString metainfo() const { return path("share/metainfo/" + m_id + ".metainfo.xml"); }
    QString icon(int size) const
    {
        // %1 occurs twice and the first arg() fills both, so 16 gives
        // share/icons/hicolor/16x16/apps/ and the second arg() supplies the file name.
        return path(QString("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(m_id));
    }

private slots:
    // Qt Test runs this before the other tests, and a failure here keeps them from running.
    void initTestCase()
    {
        QVERIFY(m_prefix.isValid());
        const Run install = run(ORVANE_CMAKE, {"--install", ORVANE_BUILD_DIR, "--prefix", m_prefix.path()});
        QVERIFY2(install.exitCode == 0, qPrintable(install.output));
    }

    void exactlyTheseFiles()
    {
        // Paths relative to the prefix. A newly installed file has to be added here, because the
        // lists are compared whole and an extra file fails just as a missing one does.
        QStringList expected{"bin/orvane",
                             ORVANE_WINDOW_MODULE_INSTALLED,
                             "share/applications/" + m_id + ".desktop",
                             "share/metainfo/" + m_id + ".metainfo.xml",
                             "share/doc/orvane/copyright",
                             "share/man/man1/orvane.1",
                             "share/bash-completion/completions/orvane"};
        // The same sizes stand in iconAtEverySize_data(); change both together.
        for (int size : {16, 24, 32, 48, 256}) {
            expected << QString("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(m_id);
        }
        QStringList installed;
        QDirIterator files(m_prefix.path(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            installed << QDir(m_prefix.path()).relativeFilePath(files.next());
        }
        expected.sort();
        installed.sort();
        QCOMPARE(installed, expected);
    }

    // The manual page names every subcommand with its version filled in; the completion is valid bash.
    void commandLineFiles()
    {
        // With -n bash parses the script without running it.
        const Run syntax = run("bash", {"-n", path("share/bash-completion/completions/orvane")});
        QVERIFY2(syntax.exitCode == 0, qPrintable(syntax.output));
        QFile page(path("share/man/man1/orvane.1"));
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QByteArray text = page.readAll();
        QVERIFY(text.startsWith(".TH ORVANE 1 "));
        QVERIFY2(!text.contains("@PROJECT_") && !text.contains("@ORVANE_"), "a placeholder was left");
        for (const char* subcommand : {"echo", "find", "store", "commit", "retrieve", "dump", "tags", "diff"}) {
            // The line break closes the match, so the subcommand must end its line: ".B orvane
            // find" followed by more text would not count.
            QVERIFY2(text.contains(QByteArray(".B orvane ") + subcommand + "\n"), subcommand);
        }
    }

    void executable()
    {
        const QString program = path("bin/orvane");
        QVERIFY(QFileInfo(program).isExecutable());
        const Run version = run(program, {"--version"});
        QCOMPARE(version.exitCode, 0);
        // The output is merged and compared exactly, so a warning on standard error fails this as
        // well.
        QCOMPARE(version.output, QString("Orvane %1\n").arg(BuildInfo::version));
        // Qt's own options are known only to the window's side, which the installed program loads from where
        // it was installed.
        const Run helpAll = run(program, {"--help-all"});
        QCOMPARE(helpAll.exitCode, 0);
        QVERIFY2(helpAll.output.contains("--platformtheme"), qPrintable(helpAll.output));
    }

    // Where the settings land when the settings code runs from the installed bin folder, from a portable
    // folder, and from a folder it cannot write, with a home of its own: as the README says, in
    // $XDG_CONFIG_HOME/Orvane/Orvane.ini (~/.config without the variable) or beside the program.
    void settingsInTheirRealLocation_data()
    {
        // One row per place to run from; "beside" stands for the folder of the program instead of
        // a path below the home.
        QTest::addColumn<QString>("place");
        QTest::addColumn<bool>("configHomeSet");
        QTest::addColumn<QString>("expected"); // relative to the home folder, or "beside"
        QTest::newRow("installed") << "installed" << true << "config/Orvane/Orvane.ini";
        QTest::newRow("installed, no XDG_CONFIG_HOME") << "installed" << false << ".config/Orvane/Orvane.ini";
        QTest::newRow("portable") << "portable" << true << "beside";
        QTest::newRow("portable folder that cannot be written")
            << "read-only" << true << "config/Orvane/Orvane.ini";
    }

    void settingsInTheirRealLocation()
    {
        QFETCH(QString, place);
        QFETCH(bool, configHomeSet);
        QFETCH(QString, expected);
        // Both folders are new for each row, so a settings file of an earlier row cannot be
        // mistaken for this one's.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QTemporaryDir portable;
        QVERIFY(portable.isValid());
        QString asUser;
        if (place == "read-only") {
            // Root writes everywhere: the program runs as "nobody", for whom the folder is not writable.
            if (tool("setpriv").isEmpty()) {
                // Skips this row only; the others run as the current user and need no setpriv.
                QSKIP(
                    "setpriv (util-linux) is missing: no way to run the program as a user who cannot write");
            }
            asUser = "65534";
            // Temporary folders are created for their owner alone. This makes them 0705, so the
            // other user can enter and read them but not write; the home then gets write
            // permission for others too and becomes 0707.
            for (const QString& folder : {home.path(), portable.path()}) {
                QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                          QFileDevice::ExeOther));
            }
            // The home is the user's own.
            QVERIFY(QFile::setPermissions(home.path(),
                                          QFile::permissions(home.path()) | QFileDevice::WriteOther));
        }
        // The read-only row uses the portable folder as well, and differs from the portable one
        // only in who runs the probe.
        const QString folder = place == "installed" ? path("bin") : portable.path();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home.path());
        // Removed even when it is set again below: the value inherited from the caller would lead
        // the probe to the real settings folder.
        environment.remove("XDG_CONFIG_HOME");
        if (configHomeSet) {
            // Named without a dot, so that it cannot be confused with the default .config in the
            // same home.
            environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        }
        QCOMPARE(runProbeFrom(folder, environment, asUser), 0);

        // Checked from both sides: exactly one settings file in the expected place and none in the
        // other folder.
        if (expected == "beside") {
            QCOMPARE(settingsFilesBelow(folder), QStringList{"Orvane.ini"});
            QVERIFY(settingsFilesBelow(home.path()).isEmpty());
        } else {
            QCOMPARE(settingsFilesBelow(home.path()), QStringList{expected});
            QVERIFY(settingsFilesBelow(folder).isEmpty());
        }
        const QString written =
            expected == "beside" ? QDir(folder).filePath("Orvane.ini") : home.filePath(expected);
        // The probe's group and key read back as one path. A missing key yields false, so an empty
        // or unreadable file fails here.
        QCOMPARE(QSettings(written, QSettings::IniFormat).value("Probe/written").toBool(), true);
    }

    void desktopEntryIsValid()
    {
        const QString validator = tool("desktop-file-validate");
        QVERIFY2(!validator.isEmpty(),
                 "desktop-file-validate is missing (tools/setup.sh installs desktop-file-utils)");
        const Run validation = run(validator, {desktopEntry()});
        // The output must be empty too, so a remark that leaves the exit code at 0 still fails.
        QVERIFY2(validation.exitCode == 0 && validation.output.isEmpty(), qPrintable(validation.output));

        QFile file(desktopEntry());
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        QMap<QString, QString> keys;
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
            // Splits at the first equals sign, so a value may contain more of them. Group headings
            // and blank lines have none and are passed over; a key that occurs twice keeps its
            // last value.
            const int equals = line.indexOf('=');
            if (equals > 0) {
                keys.insert(line.left(equals), line.mid(equals + 1));
            }
        }
        QCOMPARE(keys.value("Name"), QString("Orvane"));
        QCOMPARE(keys.value("GenericName"), QString("DICOM tools"));
        QCOMPARE(keys.value("Exec"), QString("orvane"));
        QCOMPARE(keys.value("Icon"), m_id);
        QCOMPARE(keys.value("StartupWMClass"), QString("orvane"));
        // A closing semicolon leaves an empty last entry, which does not matter to contains().
        const QStringList categories = keys.value("Categories").split(';');
        QVERIFY(categories.contains("Science"));
        QVERIFY(categories.contains("MedicalSoftware"));
    }

    void iconAtEverySize_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {16, 24, 32, 48, 256}) {
            QTest::addRow("%dx%d", size, size) << size;
        }
    }

    void iconAtEverySize()
    {
        QFETCH(int, size);
        // A missing or unreadable file has no format, so the first comparison fails for it. The
        // second ties the image's real pixel size to the folder it is installed in.
        QImageReader reader(icon(size));
        QCOMPARE(reader.format(), QByteArray("png"));
        QCOMPARE(reader.size(), QSize(size, size));
    }

    void metainfoIsValid()
    {
        const QString validator = tool("appstreamcli");
        QVERIFY2(!validator.isEmpty(), "appstreamcli is missing (tools/setup.sh installs appstream)");
        // --no-net keeps the validator from checking web links, so the result does not depend on a
        // connection.
        const Run validation = run(validator, {"validate", "--no-net", metainfo()});
        QVERIFY2(validation.exitCode == 0, qPrintable(validation.output));

        QFile file(metainfo());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString xml = QString::fromUtf8(file.readAll());
        // Ties the metainfo to the id and version built into the program. The release part ends at
        // the version's closing quote, leaving room for further attributes.
        for (const QString& part :
             {QString("<id>%1</id>").arg(m_id),
              QString("<launchable type=\"desktop-id\">%1.desktop</launchable>").arg(m_id),
              QString("<release version=\"%1\"").arg(BuildInfo::version),
              QString("<project_license>BSD-3-Clause</project_license>"),
              QString("<metadata_license>CC0-1.0</metadata_license>")}) {
            QVERIFY2(xml.contains(part), qPrintable(part));
        }
    }

    void licence()
    {
        QFile file(path("share/doc/orvane/copyright"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Only the beginning is compared, so the rest of the text may change freely.
        QVERIFY(file.readAll().startsWith("BSD 3-Clause License"));
    }
};

int main(int argc, char** argv)
{
    // Must come before Qt Test sees the arguments, as it would reject the probe's option as
    // unknown.
    if (argc == 2 && qstrcmp(argv[1], settingsProbe) == 0) {
        return writeASetting(argc, argv);
    }
    // Has to exist before the tests run: runProbeFrom() asks it for the path of this executable.
    QCoreApplication app(argc, argv);
    InstallTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_install.moc"
