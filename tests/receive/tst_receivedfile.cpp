// The received-file writer on its own: UID file names, keeping files from several threads at once, the
// temporary files it leaves to others, and the data sets it refuses.

#include "DataSetBytes.h"
#include "ReceiveFixtures.h"

#include "dicom/Exception.h"

#include <dcmtk/dcmdata/dcostrma.h>

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <thread>

#include <sys/stat.h>

using namespace Quillon;
using namespace ReceiveTest;

namespace {

// Writes the data set of instance into a new incoming file of the writer, as a C-STORE would bring it.
std::unique_ptr<Dicom::IncomingFile> incoming(Dicom::ReceivedFileWriter& writer, const Instance& instance)
{
    std::unique_ptr<DcmDataset> dataset = bigDataset(instance, 4096);
    std::unique_ptr<Dicom::IncomingFile> file = writer.create(UID_SecondaryCaptureImageStorage, instance.sop,
                                                              UID_LittleEndianExplicitTransferSyntax, "SCU");
    dataset->transferInit();
    dataset->write(file->stream(), EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
    dataset->transferEnd();
    return file;
}

// A data set's bytes as they arrive, in a new incoming file of the writer for the request's UIDs.
std::unique_ptr<Dicom::IncomingFile> incomingBytes(Dicom::ReceivedFileWriter& writer,
                                                   const std::string& sopClass,
                                                   const std::string& sopInstance, const std::string& syntax,
                                                   const std::string& bytes)
{
    std::unique_ptr<Dicom::IncomingFile> file = writer.create(sopClass, sopInstance, syntax, "SCU");
    file->stream().write(bytes.data(), static_cast<offile_off_t>(bytes.size()));
    return file;
}

// The peak resident memory of this process, in bytes (VmHWM).
std::uint64_t peakResident()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

} // namespace

class ReceivedFileTest : public QObject
{
    Q_OBJECT

private slots:
    void uidFileNames_data();
    void uidFileNames();
    void sameUidFromManyThreads_data();
    void sameUidFromManyThreads();
    void leavesHeldTemporaryFiles();
    void folderThatCannotBeMade();
    void folderRemovedWhileRunning();
    void duplicateOnlyOnceDurable();
    void cleanUpNeverTakesAFileInFlight();
    void keptFilesFollowTheUmask();
    void refusedDataSets_data();
    void refusedDataSets();
    void deflateBombKeptInBoundedMemory();
};

void ReceivedFileTest::uidFileNames_data()
{
    QTest::addColumn<QByteArray>("uid");
    QTest::addColumn<QString>("name"); // "-" when the UID cannot name a file
    QTest::newRow("digits and dots") << QByteArray("1.2.840.10008.1") << "1.2.840.10008.1";
    QTest::newRow("only dots") << QByteArray("...") << "...";
    QTest::newRow("separator") << QByteArray("1/2") << "1%2F2";
    QTest::newRow("parent") << QByteArray("../x") << "..%2F%78";
    QTest::newRow("letters and percent") << QByteArray("1.a%") << "1.%61%25";
    QTest::newRow("trailing NUL") << QByteArray("1.2\0", 4) << "1.2%00";
    QTest::newRow("space") << QByteArray("1.2 ") << "1.2%20";
    QTest::newRow("backslash") << QByteArray("1\\2") << "1%5C2";
    QTest::newRow("empty") << QByteArray() << "-";
    QTest::newRow("dot") << QByteArray(".") << "-";
    QTest::newRow("dot dot") << QByteArray("..") << "-";
    QTest::newRow("64 characters") << QByteArray(64, '1') << QString(64, '1');
    QTest::newRow("65 characters") << QByteArray(65, '1') << "-";
}

void ReceivedFileTest::uidFileNames()
{
    QFETCH(QByteArray, uid);
    QFETCH(QString, name);
    const std::optional<std::string> got = Dicom::uidFileName(uid.toStdString());
    QCOMPARE(got ? QString::fromStdString(*got) : QString("-"), name);
}

void ReceivedFileTest::sameUidFromManyThreads_data()
{
    QTest::addColumn<bool>("sameDataSet");
    QTest::newRow("same data set") << true;
    QTest::newRow("another data set each") << false;
}

// Eight threads keep an instance of one SOP Instance UID at the same moment: with the same data set one file
// is kept and seven are duplicates of it; with a data set each, eight files are kept and none replaced.
void ReceivedFileTest::sameUidFromManyThreads()
{
    QFETCH(bool, sameDataSet);
    QTemporaryDir folder;
    Dicom::ReceivedFileWriter writer(folder.path().toStdString(), Dicom::FolderLayout::Flat);
    writer.prepare();
    constexpr int threads = 8;
    std::vector<std::unique_ptr<Dicom::IncomingFile>> files;
    for (int i = 0; i < threads; ++i) {
        Instance instance;
        instance.patientName = sameDataSet ? "Same^Patient" : "Patient^" + std::to_string(i);
        files.push_back(incoming(writer, instance));
    }
    std::vector<Dicom::KeptFile> kept(threads);
    std::vector<std::thread> keepers;
    std::atomic<int> ready{0};
    for (int i = 0; i < threads; ++i) {
        keepers.emplace_back([&, i] {
            ++ready;
            while (ready.load() < threads) {
                std::this_thread::yield();
            }
            kept[i] = writer.keep(*files[i]);
        });
    }
    for (std::thread& keeper : keepers) {
        keeper.join();
    }
    const int duplicates =
        static_cast<int>(std::count_if(kept.begin(), kept.end(), [](const auto& k) { return k.duplicate; }));
    const QString uid = QString::fromStdString(Instance().sop);
    if (sameDataSet) {
        QCOMPARE(duplicates, threads - 1);
        QCOMPARE(filesBelow(folder.path()), QStringList{uid + ".dcm"});
    } else {
        QCOMPARE(duplicates, 0);
        QStringList expected{uid + ".dcm"};
        for (int n = 2; n <= threads; ++n) {
            expected << QString("%1-%2.dcm").arg(uid).arg(n);
        }
        expected.sort();
        QCOMPARE(filesBelow(folder.path()), expected);
        // Every patient's data set is in exactly one of them.
        QSet<QString> patients;
        for (const Dicom::KeptFile& file : kept) {
            patients.insert(QString::fromStdString(file.patientName));
            DcmFileFormat format;
            QVERIFY(format.loadFile(file.path.c_str()).good());
            QCOMPARE(QString::fromStdString(Dicom::stringOf(*format.getDataset(), DCM_PatientName)),
                     QString::fromStdString(file.patientName));
        }
        QCOMPARE(patients.size(), threads);
    }
}

// A temporary file that a running writer still holds is left alone when another writer starts on the folder;
// one that nobody holds is removed.
void ReceivedFileTest::leavesHeldTemporaryFiles()
{
    QTemporaryDir folder;
    Dicom::ReceivedFileWriter first(folder.path().toStdString(), Dicom::FolderLayout::Flat);
    first.prepare();
    std::unique_ptr<Dicom::IncomingFile> held = incoming(first, Instance());
    QFile leftover(folder.filePath(QString(Dicom::incomingFolderName) + "/left.part"));
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    QCOMPARE(filesBelow(folder.path()).size(), 2);

    Dicom::ReceivedFileWriter second(folder.path().toStdString(), Dicom::FolderLayout::Flat);
    second.prepare();
    QCOMPARE(filesBelow(folder.path()).size(), 1);
    QVERIFY(!leftover.exists());
    const Dicom::KeptFile kept = first.keep(*held);
    QCOMPARE(filesBelow(folder.path()), QStringList{QString::fromStdString(Instance().sop) + ".dcm"});
    QVERIFY(!kept.duplicate);
}

void ReceivedFileTest::folderThatCannotBeMade()
{
    QTemporaryDir top;
    QFile file(top.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    Dicom::ReceivedFileWriter writer(top.filePath("file/below").toStdString(), Dicom::FolderLayout::Study);
    try {
        writer.prepare();
        QFAIL("prepare() made a folder below a file");
    } catch (const Dicom::Exception& e) {
        QVERIFY2(QString(e.what()).contains("Not a directory"), e.what());
    }
}

// A folder removed while the writer runs is made again for the next file.
void ReceivedFileTest::folderRemovedWhileRunning()
{
    QTemporaryDir top;
    const QString folder = top.filePath("received");
    Dicom::ReceivedFileWriter writer(folder.toStdString(), Dicom::FolderLayout::Study);
    writer.prepare();
    QVERIFY(QDir(folder).removeRecursively());
    const Dicom::KeptFile kept = writer.keep(*incoming(writer, Instance()));
    QVERIFY(QFileInfo::exists(QString::fromStdString(kept.path)));
    QVERIFY(QString::fromStdString(kept.path).startsWith(folder + "/"));
}

namespace {

// Folder flushes fail while broken is set; every other write goes to disk.
class BreakableFolderSync : public Dicom::FileWrites
{
public:
    int fsync(int descriptor) override
    {
        if (broken) {
            errno = EIO;
            return -1;
        }
        return FileWrites::fsync(descriptor);
    }
    std::atomic<bool> broken{false};
};

} // namespace

// The first copy's folder flush failed (its sender was told out of resources, the file stayed where it was
// renamed): the sender's retry is a duplicate of it, and is answered success only once that copy and its
// folder are flushed, never while the flush still fails.
void ReceivedFileTest::duplicateOnlyOnceDurable()
{
    QTemporaryDir folder;
    auto writes = std::make_shared<BreakableFolderSync>();
    Dicom::ReceivedFileWriter writer(folder.path().toStdString(), Dicom::FolderLayout::Flat, writes);
    writer.prepare();
    writes->broken = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            writer.keep(*incoming(writer, Instance()));
            QFAIL("a copy was answered success while its folder could not be flushed");
        } catch (const Dicom::KeepFailure& failure) {
            QCOMPARE(failure.status, Dicom::statusOutOfResources);
        }
    }
    writes->broken = false;
    const Dicom::KeptFile kept = writer.keep(*incoming(writer, Instance()));
    QVERIFY(kept.duplicate);
    QVERIFY(kept.size > 0);
    QCOMPARE(filesBelow(folder.path()), QStringList{QString::fromStdString(Instance().sop) + ".dcm"});
}

// Another writer starting on the folder over and over (as a retrieve into the folder of a running receiver
// does) never removes a temporary file that this writer has just made: every data set is kept.
void ReceivedFileTest::cleanUpNeverTakesAFileInFlight()
{
    QTemporaryDir folder;
    Dicom::ReceivedFileWriter writer(folder.path().toStdString(), Dicom::FolderLayout::Flat);
    writer.prepare();
    std::atomic<bool> done{false};
    std::thread cleaner([&] {
        Dicom::ReceivedFileWriter other(folder.path().toStdString(), Dicom::FolderLayout::Flat);
        while (!done.load()) {
            other.prepare();
        }
    });
    int kept = 0;
    for (int i = 0; i < 300; ++i) {
        Instance instance;
        instance.sop += "." + std::to_string(i);
        try {
            writer.keep(*incoming(writer, instance));
            ++kept;
        } catch (const Dicom::KeepFailure& failure) {
            qWarning("instance %d not kept: %s", i, failure.what());
        }
    }
    done = true;
    cleaner.join();
    QCOMPARE(kept, 300);
}

// Kept files are readable as the umask says (0644 under 022), not only by their owner.
void ReceivedFileTest::keptFilesFollowTheUmask()
{
    const mode_t before = ::umask(022);
    QTemporaryDir folder;
    Dicom::ReceivedFileWriter writer(folder.path().toStdString(), Dicom::FolderLayout::Flat);
    writer.prepare();
    const Dicom::KeptFile kept = writer.keep(*incoming(writer, Instance()));
    ::umask(before);
    struct stat status
    {
    };
    QCOMPARE(::stat(kept.path.c_str(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0644u);
}

void ReceivedFileTest::refusedDataSets_data()
{
    using namespace DataSetBytes;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("syntax");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("reason");

    const std::string sopClass = UID_SecondaryCaptureImageStorage;
    const std::string sop = Instance().sop;
    const auto row = [](const char* name, const std::string& bytes, const char* syntax, int status,
                        const char* comment, const char* reason) {
        QTest::newRow(name) << QByteArray(bytes.data(), int(bytes.size())) << QString(syntax) << status
                            << QString(comment) << QString(reason);
    };
    row("nested 10,000 levels deep", namedInstance(sopClass, sop) + nested(10000),
        UID_LittleEndianExplicitTransferSyntax, Dicom::statusCannotUnderstand,
        "Data set nested 10000 levels deep (limit 64)",
        "The received data set nests sequences 10000 levels deep; Orvane reads at most 64");
    row("nested 10,000 levels deep, implicit VR",
        namedInstance(sopClass, sop, implicitLittle) + nested(10000, {}, implicitLittle),
        UID_LittleEndianImplicitTransferSyntax, Dicom::statusCannotUnderstand,
        "Data set nested 10000 levels deep (limit 64)", "nests sequences 10000 levels deep");
    row("nested 10,000 levels deep, deflated", deflated(namedInstance(sopClass, sop) + nested(10000)),
        UID_DeflatedExplicitVRLittleEndianTransferSyntax, 0, "", "");
    row("other SOP Instance UID", namedInstance(sopClass, sop + ".4"), UID_LittleEndianExplicitTransferSyntax,
        Dicom::statusDataSetDoesNotMatch, "SOP Instance UID differs from the request",
        "The data set's SOP Instance UID '1.2.826.0.1.5550199.9.1.1.1.4' differs from the request's "
        "'1.2.826.0.1.5550199.9.1.1.1'");
    row("other SOP Class UID", namedInstance(UID_CTImageStorage, sop), UID_LittleEndianExplicitTransferSyntax,
        Dicom::statusDataSetDoesNotMatch, "SOP Class UID differs from the request",
        "The data set's SOP Class UID '1.2.840.10008.5.1.4.1.1.2' differs from the request's "
        "'1.2.840.10008.5.1.4.1.1.7'");
    row("cut inside an element", namedInstance(sopClass, sop) + header(0x0028, 0x0010, "US", 2) + "\x01",
        UID_LittleEndianExplicitTransferSyntax, Dicom::statusCannotUnderstand,
        "Data set cannot be read: the data set ends inside the element (0028,0010)",
        "The received data set cannot be read: the data set ends inside the element (0028,0010)");
    row("absurd length", namedInstance(sopClass, sop) + header(0x0042, 0x0011, "OB", 0xFFFFFFF0) + "ab",
        UID_LittleEndianExplicitTransferSyntax, Dicom::statusCannotUnderstand,
        "Data set cannot be read: the data set ends inside the element (0042,0011)", "(0042,0011)");
}

// A data set nested too deep, one that cannot be read and one whose UIDs are not the request's are refused
// with the status and a comment for the caller that names no path, and leave no file behind. A deflated one
// is read only up to the attributes kept, so its nesting further on does not stop it.
void ReceivedFileTest::refusedDataSets()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, syntax);
    QFETCH(int, status);
    QFETCH(QString, comment);
    QFETCH(QString, reason);
    QTemporaryDir folder;
    Dicom::ReceivedFileWriter writer(folder.path().toStdString(), Dicom::FolderLayout::Flat);
    writer.prepare();
    std::unique_ptr<Dicom::IncomingFile> file = incomingBytes(
        writer, UID_SecondaryCaptureImageStorage, Instance().sop, syntax.toStdString(), bytes.toStdString());
    try {
        const Dicom::KeptFile kept = writer.keep(*file);
        QVERIFY2(status == 0, "a refused data set was kept");
        QCOMPARE(kept.sopInstanceUid, Instance().sop);
        QCOMPARE(filesBelow(folder.path()), QStringList{QString::fromStdString(Instance().sop) + ".dcm"});
    } catch (const Dicom::KeepFailure& failure) {
        QVERIFY2(status != 0, failure.what());
        QCOMPARE(int(failure.status), status);
        QCOMPARE(QString::fromStdString(failure.comment), comment.left(64));
        QVERIFY(failure.comment.size() <= 64);
        QVERIFY2(QString(failure.what()).contains(reason), failure.what());
        QCOMPARE(filesBelow(folder.path()), QStringList());
    }
}

// A deflated data set of 1 MB that inflates to 1 GB is kept as it came, its UIDs read by an inflation that
// stops after them: the process's peak resident memory stays far below what inflating it whole would take.
void ReceivedFileTest::deflateBombKeptInBoundedMemory()
{
    const std::string bomb = DataSetBytes::deflateBomb(
        DataSetBytes::namedInstance(UID_SecondaryCaptureImageStorage, Instance().sop), 1u << 30);
    QVERIFY2(bomb.size() < 2 << 20, QByteArray::number(qulonglong(bomb.size())));
    QTemporaryDir folder;
    Dicom::ReceivedFileWriter writer(folder.path().toStdString(), Dicom::FolderLayout::Study);
    writer.prepare();
    std::unique_ptr<Dicom::IncomingFile> file =
        incomingBytes(writer, UID_SecondaryCaptureImageStorage, Instance().sop,
                      UID_DeflatedExplicitVRLittleEndianTransferSyntax, bomb);
    const Dicom::KeptFile kept = writer.keep(*file);
    QCOMPARE(kept.sopInstanceUid, Instance().sop);
    QCOMPARE(kept.seriesInstanceUid, std::string("1.2.826.0.1.5550199.1.1"));
    QCOMPARE(kept.patientName, std::string("M\u00fcller^Hans"));
    QCOMPARE(kept.transferSyntaxUid, std::string(UID_DeflatedExplicitVRLittleEndianTransferSyntax));
    QVERIFY(kept.size > bomb.size());
    const std::uint64_t peak = peakResident();
    QVERIFY2(peak > 0 && peak < 100u << 20, QByteArray::number(qulonglong(peak)));
}

QTEST_GUILESS_MAIN(ReceivedFileTest)
#include "tst_receivedfile.moc"
