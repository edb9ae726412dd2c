#include "config/BuildInfo.h"
#include "config/Settings.h"

#include <QDirIterator>
#include <QImageReader>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

using namespace Quillon;

namespace {

struct Run
{
    int exitCode = -1;
    QString output; // standard output and error, merged
};

Run run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        result.output = program + " did not end";
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAll());
    return result;
}

QString tool(const char* name)
{
    return QStandardPaths::findExecutable(name);
}

} // namespace

// "cmake --install" into a temporary prefix, then the tree as a desktop sees it.
class InstallTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_prefix;
    const QString m_id = BuildInfo::applicationId;

    QString path(const QString& relative) const { return m_prefix.filePath(relative); }
    QString desktopEntry() const { return path("share/applications/" + m_id + ".desktop"); }
    QString metainfo() const { return path("share/metainfo/" + m_id + ".metainfo.xml"); }
    QString icon(int size) const
    {
        return path(QString("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(m_id));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_prefix.isValid());
        const Run install = run(ORVANE_CMAKE, {"--install", ORVANE_BUILD_DIR, "--prefix", m_prefix.path()});
        QVERIFY2(install.exitCode == 0, qPrintable(install.output));
    }

    void exactlyTheseFiles()
    {
        QStringList expected{"bin/orvane", "share/applications/" + m_id + ".desktop",
                             "share/metainfo/" + m_id + ".metainfo.xml", "share/doc/orvane/copyright"};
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

    // The installed program answers, and knows that it runs from an installation: its settings go to the
    // user's configuration folder, even where root could write beside it.
    void executable()
    {
        const QString program = path("bin/orvane");
        QVERIFY(QFileInfo(program).isExecutable());
        const Run version = run(program, {"--version"});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.output, QString("Orvane %1\n").arg(BuildInfo::version));
        const Config::ProgramFolder folder = Config::ProgramFolder::inspect(path("bin"));
        QVERIFY(folder.installed);
        QVERIFY(!Config::settingsFileFor(folder).startsWith(m_prefix.path()));
    }

    void desktopEntryIsValid()
    {
        const QString validator = tool("desktop-file-validate");
        QVERIFY2(!validator.isEmpty(),
                 "desktop-file-validate is missing (tools/setup.sh installs desktop-file-utils)");
        const Run validation = run(validator, {desktopEntry()});
        QVERIFY2(validation.exitCode == 0 && validation.output.isEmpty(), qPrintable(validation.output));

        QFile file(desktopEntry());
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        QMap<QString, QString> keys;
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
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
        QImageReader reader(icon(size));
        QCOMPARE(reader.format(), QByteArray("png"));
        QCOMPARE(reader.size(), QSize(size, size));
    }

    void metainfoIsValid()
    {
        const QString validator = tool("appstreamcli");
        QVERIFY2(!validator.isEmpty(), "appstreamcli is missing (tools/setup.sh installs appstream)");
        const Run validation = run(validator, {"validate", "--no-net", metainfo()});
        QVERIFY2(validation.exitCode == 0, qPrintable(validation.output));

        QFile file(metainfo());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString xml = QString::fromUtf8(file.readAll());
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
        QVERIFY(file.readAll().startsWith("BSD 3-Clause License"));
    }
};

QTEST_GUILESS_MAIN(InstallTest)
#include "test_install.moc"
