// The listener with services of the test's own plugged in: it negotiates presentation contexts by asking its
// services, and hands each message to the first service that takes it, without a word about either in the
// listener itself.

#include "ReceiveFixtures.h"

#include "server/StorageScp.h"
#include "server/VerificationService.h"
#include "tasks/Reporter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace Quillon;
using namespace ReceiveTest;

namespace {

// Verification in explicit little endian only, counting the C-ECHOs it answers.
class ExplicitEcho : public Dicom::ScpService
{
public:
    explicit ExplicitEcho(std::atomic<int>& answered) : m_answered(answered) {}

    bool servesSopClass(const std::string& sopClassUid) const override
    {
        return sopClassUid == UID_VerificationSOPClass;
    }
    const std::vector<std::string>& transferSyntaxes() const override
    {
        static const std::vector<std::string> syntaxes{UID_LittleEndianExplicitTransferSyntax};
        return syntaxes;
    }
    bool takes(T_DIMSE_Command command, const std::string& /*abstractSyntax*/) const override
    {
        return command == DIMSE_C_ECHO_RQ;
    }
    bool handle(const Dicom::ScpMessageContext& context, T_DIMSE_Message& message) override
    {
        ++m_answered;
        return DIMSE_sendEchoResponse(context.association, context.presentationContextId,
                                      &message.msg.CEchoRQ, STATUS_Success, nullptr)
            .good();
    }

private:
    std::atomic<int>& m_answered;
};

// The listener serving on a thread of its own until the object ends.
class RunningScp
{
public:
    explicit RunningScp(Dicom::ScpServices services)
        : m_scp(Dicom::StorageScpSettings{}, std::move(services), &m_reporter, &m_events)
    {
        m_scp.open();
        m_thread = std::thread([this] { m_scp.serve([this] { return m_stop.load(); }); });
    }
    ~RunningScp()
    {
        m_stop.store(true);
        m_thread.join();
    }

    int port() const { return m_scp.port(); }

private:
    Reporter m_reporter;
    Dicom::StorageScpEvents m_events;
    Dicom::StorageScp m_scp;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class ScpServicesTest : public QObject
{
    Q_OBJECT

private slots:
    void servicesNegotiateAndAnswer_data();
    void servicesNegotiateAndAnswer();
};

void ScpServicesTest::servicesNegotiateAndAnswer_data()
{
    // The services in the listener's order: "test" (ExplicitEcho), "verification" (VerificationService).
    QTest::addColumn<QStringList>("services");
    // echoscu proposes implicit little endian, then explicit little endian.
    QTest::addColumn<int>("proposedSyntaxes");
    QTest::addColumn<bool>("echoed");
    QTest::addColumn<int>("answeredByTest");
    QTest::newRow("the service's own syntax") << QStringList{"test"} << 2 << true << 1;
    QTest::newRow("only a syntax the service refuses") << QStringList{"test"} << 1 << false << 0;
    QTest::newRow("the first service that takes it answers")
        << QStringList{"test", "verification"} << 2 << true << 1;
    QTest::newRow("a service before it takes it") << QStringList{"verification", "test"} << 2 << true << 0;
}

void ScpServicesTest::servicesNegotiateAndAnswer()
{
    QFETCH(QStringList, services);
    QFETCH(int, proposedSyntaxes);
    QFETCH(bool, echoed);
    QFETCH(int, answeredByTest);

    std::atomic<int> answered{0};
    Dicom::ScpServices list;
    for (const QString& name : services) {
        if (name == "test") {
            list.push_back(std::make_unique<ExplicitEcho>(answered));
        } else {
            list.push_back(std::make_unique<Dicom::VerificationService>());
        }
    }
    RunningScp scp(std::move(list));
    QVERIFY(scp.port() > 0);
    const ToolRun echo =
        runTool("echoscu", {"-aet", "SENDER", "-aec", "ORVANE", "-pts", QString::number(proposedSyntaxes),
                            "127.0.0.1", QString::number(scp.port())});
    QVERIFY(echo.finished);
    QVERIFY2((echo.exitCode == 0) == echoed, qPrintable(echo.output));
    QCOMPARE(answered.load(), answeredByTest);
}

QTEST_GUILESS_MAIN(ScpServicesTest)
#include "tst_scpservices.moc"
