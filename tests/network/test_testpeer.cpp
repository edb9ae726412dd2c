// The peer's answers that later network tools rely on: C-STORE, C-FIND and the storage commitment result on
// the same or on a new association. Driven with plain toolkit calls over the association layer.

#include "AcceptorPort.h"
#include "TestPeer.h"

#include "dicom/Association.h"
#include "dicom/Network.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace Quillon;

namespace {

// Sent in the store and commitment requests and expected back in the peer's output and event
// reports.
const char* const instanceUid = "1.2.826.0.1.5550199.99.1.1";

// Proposes a single class, so a test has one context to send on. The reporter is passed on by
// address and must outlive the association, which is why the tests declare it first.
Dicom::Association open(int port, const char* sopClass, Reporter& reporter)
{
    return Dicom::Association("ORVANE", Dicom::RemoteNode{"TESTPEER", "127.0.0.1", port},
                              {{sopClass, Dicom::standardTransferSyntaxes()}}, &reporter);
}

// Gives 0 when the peer did not accept the class; a send on that context then fails.
T_ASC_PresentationContextID contextFor(Dicom::Association& association, const char* sopClass)
{
    return ASC_findAcceptedPresentationContextID(association.get(), sopClass);
}

// Takes the next command from the association. A failure is only logged as a warning and the
// message, which starts zeroed, is returned anyway, so callers must check CommandField before they
// use the rest.
T_DIMSE_Message receive(T_ASC_Association* association, T_ASC_PresentationContextID* contextId = nullptr)
{
    T_DIMSE_Message message{};
    T_ASC_PresentationContextID id = 0;
    const OFCondition cond = Dicom::receiveCommand(association, &id, &message);
    if (cond.bad()) {
        qWarning() << "receive failed:" << cond.text();
    }
    // Callers ask for the ID when a data set follows, because that has to be read from the same
    // context.
    if (contextId) {
        *contextId = id;
    }
    return message;
}

// Reads the data set that follows a command and hands it to the caller as owner. The condition is
// not passed on: if no data set was produced, the pointer is still null, and callers check for
// that.
std::unique_ptr<DcmDataset> receiveDataSet(T_ASC_Association* association,
                                           T_ASC_PresentationContextID contextId)
{
    DcmDataset* dataset = nullptr;
    Dicom::receiveDataSet(association, &contextId, &dataset);
    return std::unique_ptr<DcmDataset>(dataset);
}

// Sends the commitment request for one instance.
void sendAction(Dicom::Association& association)
{
    T_DIMSE_Message request{};
    request.CommandField = DIMSE_N_ACTION_RQ;
    T_DIMSE_N_ActionRQ& rq = request.msg.NActionRQ;
    rq.MessageID = association.nextMessageId();
    OFStandard::strlcpy(rq.RequestedSOPClassUID, UID_StorageCommitmentPushModelSOPClass,
                        sizeof(rq.RequestedSOPClassUID));
    // The push model has one fixed, well-known instance, so this UID is a constant and not one
    // made for the test.
    OFStandard::strlcpy(rq.RequestedSOPInstanceUID, "1.2.840.10008.1.20.1.1",
                        sizeof(rq.RequestedSOPInstanceUID));
    rq.ActionTypeID = 1;
    // Tells the peer that a data set follows, so it has to agree with the data set passed to the
    // send below.
    rq.DataSetType = DIMSE_DATASET_PRESENT;
    DcmDataset action;
    // The peer repeats this transaction UID in its output, where the test for the same association
    // looks for it.
    action.putAndInsertString(DCM_TransactionUID, "1.2.826.0.1.5550199.99.2");
    // The sequence takes ownership of the item and the data set takes ownership of the sequence.
    // Destroying action frees both, so neither may be deleted here.
    auto* item = new DcmItem();
    item->putAndInsertString(DCM_ReferencedSOPClassUID, UID_SecondaryCaptureImageStorage);
    item->putAndInsertString(DCM_ReferencedSOPInstanceUID, instanceUid);
    auto* sequence = new DcmSequenceOfItems(DCM_ReferencedSOPSequence);
    sequence->insert(item);
    action.insert(sequence);
    // As this is a helper, a failed check returns to the test, which goes on to wait for a
    // response.
    QVERIFY(DIMSE_sendMessageUsingMemoryData(association.get(),
                                             contextFor(association, UID_StorageCommitmentPushModelSOPClass),
                                             &request, nullptr, &action, nullptr, nullptr)
                .good());
}

// Receives one event report and answers it; returns its event information.
std::unique_ptr<DcmDataset> answerEventReport(T_ASC_Association* association)
{
    // The same context serves the command, its data set and the response.
    T_ASC_PresentationContextID contextId = 0;
    T_DIMSE_Message request = receive(association, &contextId);
    // Covers a failed receive too, since the message then carries no such command. No response is
    // sent, and callers treat null as a failure.
    if (request.CommandField != DIMSE_N_EVENT_REPORT_RQ) {
        return nullptr;
    }
    // The data set comes right behind its command on the association, so it is read before
    // anything else happens there.
    std::unique_ptr<DcmDataset> result = receiveDataSet(association, contextId);
    T_DIMSE_Message response{};
    response.CommandField = DIMSE_N_EVENT_REPORT_RSP;
    // Ties the response to the request by the ID the peer chose, not by one of this side's own.
    response.msg.NEventReportRSP.MessageIDBeingRespondedTo = request.msg.NEventReportRQ.MessageID;
    response.msg.NEventReportRSP.DimseStatus = STATUS_Success;
    response.msg.NEventReportRSP.DataSetType = DIMSE_DATASET_NULL;
    DIMSE_sendMessageUsingMemoryData(association, contextId, &response, nullptr, nullptr, nullptr, nullptr);
    return result;
}

// Looks only at the first item of the given sequence. The choice of sequence is part of the check:
// the tests expect the instance under the failed sequence in one case and under the referenced one
// in the other. A missing sequence or UID gives an empty text.
QString referencedInstance(DcmDataset& result, const DcmTagKey& sequence)
{
    // Points into the data set, which keeps ownership, so it must not be deleted.
    DcmItem* item = nullptr;
    OFString uid;
    if (result.findAndGetSequenceItem(sequence, item, 0).good()) {
        item->findAndGetOFString(DCM_ReferencedSOPInstanceUID, uid);
    }
    return uid.c_str();
}

// What a test does to the peer before it drains it.
enum class DrainAction
{
    Nothing,
    Release,  // opens an association and releases it
    KeepOpen, // opens an association and keeps it open
    Echo,     // sends a C-ECHO-RQ and waits for no answer
    Connect,  // makes a TCP connection and keeps it open
};

} // namespace

// Each test starts a peer whose arguments choose its answers, then plays the other side by hand:
// it fills in the request, sends it and reads the responses in the order in which they must
// arrive.
class TestPeerTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test, so this limit holds for the whole class.
    void initTestCase() { Dicom::setNetworkTimeout(std::chrono::seconds(5)); }

    void storeIsAnsweredWithTheChosenStatus()
    {
        // A status other than success shows that the answer follows the option and is not a fixed
        // reply.
        TestPeer peer({"--status", "0xA700"});
        Reporter reporter;
        Dicom::Association association = open(peer.port(), UID_SecondaryCaptureImageStorage, reporter);
        T_DIMSE_Message request{};
        request.CommandField = DIMSE_C_STORE_RQ;
        T_DIMSE_C_StoreRQ& rq = request.msg.CStoreRQ;
        rq.MessageID = association.nextMessageId();
        OFStandard::strlcpy(rq.AffectedSOPClassUID, UID_SecondaryCaptureImageStorage,
                            sizeof(rq.AffectedSOPClassUID));
        OFStandard::strlcpy(rq.AffectedSOPInstanceUID, instanceUid, sizeof(rq.AffectedSOPInstanceUID));
        rq.Priority = DIMSE_PRIORITY_MEDIUM;
        rq.DataSetType = DIMSE_DATASET_PRESENT;
        DcmDataset dataset;
        // The data set names the same class and instance as the command above.
        dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
        dataset.putAndInsertString(DCM_SOPInstanceUID, instanceUid);
        QVERIFY(DIMSE_sendMessageUsingMemoryData(association.get(),
                                                 contextFor(association, UID_SecondaryCaptureImageStorage),
                                                 &request, nullptr, &dataset, nullptr, nullptr)
                    .good());
        const T_DIMSE_Message response = receive(association.get());
        QCOMPARE(response.CommandField, DIMSE_C_STORE_RSP);
        // The cast gives both sides the same type, which QCOMPARE requires.
        QCOMPARE(response.msg.CStoreRSP.DimseStatus, Uint16(0xA700));
        // The last part is the transfer syntax in use, so this line also shows that explicit
        // little endian was picked from the proposed ones.
        QVERIFY(peer.waitForOutput(
            QString("stored %1 of %2 in %3")
                .arg(instanceUid, UID_SecondaryCaptureImageStorage, UID_LittleEndianExplicitTransferSyntax)));
    }

    void findSendsPendingResponses_data()
    {
        QTest::addColumn<bool>("withDataset");
        QTest::newRow("with data sets") << true;
        QTest::newRow("without data sets") << false;
    }

    void findSendsPendingResponses()
    {
        QFETCH(bool, withDataset);
        // Asks for two pending responses that carry the given name, then a final one with status
        // 0xA900.
        QStringList arguments{"--find-pending",       "2",        "--find-value",
                              "PatientName=Doe^John", "--status", "0xA900"};
        if (!withDataset) {
            arguments << "--find-pending-without-dataset";
        }
        TestPeer peer(arguments);
        Reporter reporter;
        const char* model = UID_FINDStudyRootQueryRetrieveInformationModel;
        Dicom::Association association = open(peer.port(), model, reporter);
        T_DIMSE_Message request{};
        request.CommandField = DIMSE_C_FIND_RQ;
        request.msg.CFindRQ.MessageID = association.nextMessageId();
        OFStandard::strlcpy(request.msg.CFindRQ.AffectedSOPClassUID, model,
                            sizeof(request.msg.CFindRQ.AffectedSOPClassUID));
        request.msg.CFindRQ.Priority = DIMSE_PRIORITY_MEDIUM;
        request.msg.CFindRQ.DataSetType = DIMSE_DATASET_PRESENT;
        DcmDataset query;
        query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
        // Sent empty, so the name in the responses can only come from the peer's option.
        query.putAndInsertString(DCM_PatientName, "");
        QVERIFY(DIMSE_sendMessageUsingMemoryData(association.get(), contextFor(association, model), &request,
                                                 nullptr, &query, nullptr, nullptr)
                    .good());

        for (int i = 0; i < 2; ++i) {
            T_ASC_PresentationContextID contextId = 0;
            const T_DIMSE_Message pending = receive(association.get(), &contextId);
            QCOMPARE(pending.CommandField, DIMSE_C_FIND_RSP);
            QCOMPARE(pending.msg.CFindRSP.DimseStatus, Uint16(STATUS_Pending));
            // The comparison yields a bool, so the same line checks that the data set is there in
            // one row and absent in the other.
            QCOMPARE(pending.msg.CFindRSP.DataSetType != DIMSE_DATASET_NULL, withDataset);
            if (withDataset) {
                // Has to be read before the next command, since it sits between the two pending
                // responses.
                std::unique_ptr<DcmDataset> identifier = receiveDataSet(association.get(), contextId);
                QVERIFY(identifier);
                OFString name;
                OFString level;
                identifier->findAndGetOFString(DCM_PatientName, name);
                identifier->findAndGetOFString(DCM_QueryRetrieveLevel, level);
                QCOMPARE(QString(name.c_str()), QString("Doe^John"));
                // No option sets the level; it comes back with the value the query carried.
                QCOMPARE(QString(level.c_str()), QString("STUDY"));
            }
        }
        // A third pending response would end up here and fail the comparison with 0xA900, so the
        // count is checked as well.
        const T_DIMSE_Message final = receive(association.get());
        QCOMPARE(final.CommandField, DIMSE_C_FIND_RSP);
        QCOMPARE(final.msg.CFindRSP.DimseStatus, Uint16(0xA900));
    }

    void commitmentResultOnTheSameAssociation()
    {
        // With event type 2 the instance is expected in the failed sequence.
        TestPeer peer({"--event-report", "same", "--event-type", "2"});
        Reporter reporter;
        Dicom::Association association = open(peer.port(), UID_StorageCommitmentPushModelSOPClass, reporter);
        sendAction(association);
        // The answer to the request comes first and the event report after it, on the same
        // association, so the two are read in that order.
        const T_DIMSE_Message response = receive(association.get());
        QCOMPARE(response.CommandField, DIMSE_N_ACTION_RSP);
        QCOMPARE(response.msg.NActionRSP.DimseStatus, Uint16(STATUS_Success));

        std::unique_ptr<DcmDataset> result = answerEventReport(association.get());
        QVERIFY(result);
        QCOMPARE(referencedInstance(*result, DCM_FailedSOPSequence), QString(instanceUid));
        QVERIFY(peer.waitForOutput("received N-EVENT-REPORT-RSP status=0x0000"));
        // Needs no wait of its own: the peer handled the request before it sent the event report
        // whose response was just seen.
        QVERIFY(peer.output().contains(
            "commitment requested for 1 instances in transaction 1.2.826.0.1.5550199.99.2"));
    }

    void commitmentResultsOnANewAssociation()
    {
        Dicom::prepareNetwork();
        T_ASC_Network* network = nullptr;
        // This side must listen before the peer starts, because the peer gets the port as an
        // argument. Port 0 lets the system choose one.
        QVERIFY(ASC_initializeNetwork(NET_ACCEPTOR, 0, 5, &network).good());
        Reporter reporter;
        // Drops the network on each way out of the test, early returns from failed checks
        // included.
        Dicom::NetworkGuard guard(&network, &reporter);
        const int listenPort = acceptorPort(network);
        QVERIFY(listenPort);

        TestPeer peer({"--event-report", "new", "--event-address", QString("127.0.0.1:%1").arg(listenPort),
                       "--event-count", "2"});
        // Stays open until the test ends, so the reports arrive on a second association beside it.
        Dicom::Association association = open(peer.port(), UID_StorageCommitmentPushModelSOPClass, reporter);
        sendAction(association);
        QCOMPARE(receive(association.get()).CommandField, DIMSE_N_ACTION_RSP);

        // Waits up to 10 seconds for the peer to connect, so that the receive below finds a
        // connection to take.
        QVERIFY(ASC_associationWaiting(network, 10));
        T_ASC_Association* incoming = nullptr;
        QVERIFY(ASC_receiveAssociation(network, &incoming, 16384).good());
        // In order of preference: explicit little endian is taken where the peer offers both.
        const char* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax,
                                  UID_LittleEndianImplicitTransferSyntax};
        const char* sopClasses[] = {UID_StorageCommitmentPushModelSOPClass};
        ASC_acceptContextsWithPreferredTransferSyntaxes(incoming->params, sopClasses, 1, syntaxes, 2);
        // The contexts must be settled before this call, since the acknowledgement carries them to
        // the peer.
        QVERIFY(ASC_acknowledgeAssociation(incoming).good());
        // One round for each report asked for with "--event-count"; both come over the one
        // incoming association.
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<DcmDataset> result = answerEventReport(incoming);
            QVERIFY(result);
            QCOMPARE(referencedInstance(*result, DCM_ReferencedSOPSequence), QString(instanceUid));
        }
        T_DIMSE_Message none{};
        T_ASC_PresentationContextID id = 0;
        // After the second report the peer must ask for the release within 5 seconds. A third
        // report would be received without an error and fail this comparison.
        QVERIFY(DIMSE_receiveCommand(incoming, DIMSE_NONBLOCKING, 5, &id, &none, nullptr) ==
                DUL_PEERREQUESTEDRELEASE);
        // The release is confirmed first, then the connection is dropped, and only then is the
        // memory freed.
        ASC_acknowledgeRelease(incoming);
        ASC_dropSCPAssociation(incoming, 5);
        ASC_destroyAssociation(&incoming);
        QVERIFY(peer.waitForOutput("event association released"));
    }

    // What reached the peer just before the drain is in its output once the drain returns, and a drain ends
    // even while an association or a connection stays open.
    void drainHandlesEverythingAlreadySent_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // The enum travels through the table as an int and is cast back in the test.
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("lastLine"); // the peer's last line before "drained"; empty: none at all

        QTest::newRow("nothing sent") << QStringList() << int(DrainAction::Nothing) << QString();
        QTest::newRow("association released")
            << QStringList() << int(DrainAction::Release) << "association released";
        QTest::newRow("association left open")
            << QStringList() << int(DrainAction::KeepOpen) << "association accepted with 1 contexts";
        QTest::newRow("echo left unanswered") << QStringList{"--requests", "silent"} << int(DrainAction::Echo)
                                              << "request arrived, left unread";
        QTest::newRow("silent peer, connection left open")
            << QStringList{"--association", "silent"} << int(DrainAction::Connect)
            << "connection taken, staying silent";
        QTest::newRow("unreachable peer")
            << QStringList{"--association", "unreachable"} << int(DrainAction::Nothing) << QString();
    }

    void drainHandlesEverythingAlreadySent()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, action);
        QFETCH(QString, lastLine);
        TestPeer peer(arguments);
        QVERIFY(peer.port());
        Reporter reporter;
        // A pointer, because some rows open no association, and declared out here so that one that
        // was opened lasts beyond the switch and the drain.
        std::unique_ptr<Dicom::Association> association;
        const auto openVerification = [&] {
            return std::make_unique<Dicom::Association>(
                "ORVANE", Dicom::RemoteNode{"TESTPEER", "127.0.0.1", peer.port()},
                std::vector<Dicom::PresentationContext>{
                    {UID_VerificationSOPClass, Dicom::standardTransferSyntaxes()}},
                &reporter);
        };
        // Declared outside the switch for the same reason: the connection must still be open while
        // the peer drains.
        QTcpSocket socket;
        switch (DrainAction(action)) {
        case DrainAction::Nothing:
            break;
        case DrainAction::Release:
            // The returned association is not kept, so it is destroyed, and thereby released, at
            // the end of this statement.
            open(peer.port(), UID_VerificationSOPClass, reporter);
            break;
        case DrainAction::KeepOpen:
            association = openVerification();
            break;
        case DrainAction::Echo: {
            association = openVerification();
            T_DIMSE_Message request{};
            request.CommandField = DIMSE_C_ECHO_RQ;
            request.msg.CEchoRQ.MessageID = association->nextMessageId();
            OFStandard::strlcpy(request.msg.CEchoRQ.AffectedSOPClassUID, UID_VerificationSOPClass,
                                sizeof(request.msg.CEchoRQ.AffectedSOPClassUID));
            request.msg.CEchoRQ.DataSetType = DIMSE_DATASET_NULL;
            // No receive follows: the peer is silent in this row and would send no answer.
            QVERIFY(DIMSE_sendMessageUsingMemoryData(association->get(),
                                                     contextFor(*association, UID_VerificationSOPClass),
                                                     &request, nullptr, nullptr, nullptr, nullptr)
                        .good());
            break;
        }
        case DrainAction::Connect:
            socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(peer.port()));
            // Makes sure that the connection exists before the drain starts; otherwise the peer
            // might have nothing to report.
            QVERIFY(socket.waitForConnected(10000));
            break;
        }

        QVERIFY2(peer.drain(), qPrintable(peer.output()));
        QStringList lines = peer.output().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.takeLast(), QString("drained"));
        // The first line is the peer's report of its port, so one remaining line means that
        // nothing reached it and counts as empty. With two, such as that line and "association
        // released", the last is compared.
        QCOMPARE(lines.size() > 1 ? lines.last() : QString(), lastLine);
    }
};

QTEST_GUILESS_MAIN(TestPeerTest)
#include "test_testpeer.moc"
