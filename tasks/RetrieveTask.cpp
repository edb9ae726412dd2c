/*
 * Carries out one retrieve job, by C-GET or C-MOVE, and boils its outcome down to log lines and
 * one Result. runRetrieve() builds the request and sets up where the instances go: a file writer
 * for C-GET, or for C-MOVE, if asked for, a receiver on its own thread that listens before the
 * peer is asked. Dicom::retrieve() then blocks while the Observer passes on progress and kept
 * files. Afterwards each result is logged and added to the totals. run() wraps all this, so that
 * standard exceptions end as a Result too.
 */
#include "tasks/RetrieveTask.h"

#include "dicom/Association.h"
#include "dicom/Exception.h"
#include "dicom/ReceivedFile.h"
#include "tasks/Reporter.h"

#include <dcmtk/ofstd/ofstd.h>

#include <fmt/format.h>

#include <QDir>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace Quillon {

namespace {

using Clock = std::chrono::steady_clock;

// Pending responses are logged at most this often; the progress signal gets each one.
constexpr std::chrono::seconds progressLogInterval{1};

// The counts that a response gave, without those it left out.
std::string countsText(const Dicom::RetrieveCounts& counts)
{
    std::vector<std::string> parts;
    const auto add = [&](int count, const char* what) {
        // A negative count is one the response left out, while 0 is a real count: remaining -1,
        // completed 3, failed 0, warning -1 gives "3 completed, 0 failed".
        if (count >= 0) {
            parts.push_back(fmt::format("{} {}", count, what));
        }
    };
    add(counts.remaining, "remaining");
    add(counts.completed, "completed");
    add(counts.failed, "failed");
    add(counts.warning, "warning");
    return parts.empty() ? std::string("no sub-operation counts") : fmt::format("{}", fmt::join(parts, ", "));
}

bool isLoopback(const std::string& host)
{
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

// A receiver run on a thread of its own while it lives: started by the constructor, stopped and waited for by
// the destructor.
class ReceiverForTheMove
{
public:
    ReceiverForTheMove(const ReceiverSettings& settings, Reporter* reporter, RetrieveTask& task)
        : m_receiver(settings, reporter)
    {
        // Direct, so that the task's signal goes out on the emitting thread at once instead of
        // waiting for an event loop, which the task's thread may not be running during the
        // exchange.
        QObject::connect(&m_receiver, &Receiver::instanceReceived, &task, &RetrieveTask::instanceReceived,
                         Qt::DirectConnection);
        // An opened association is noted as well as each instance, so the task hears of the peer
        // before the first file is complete.
        QObject::connect(
            &m_receiver, &Receiver::instanceReceived, &task, [&task] { task.noteMoveArrival(); },
            Qt::DirectConnection);
        QObject::connect(
            &m_receiver, &Receiver::associationOpened, &task, [&task] { task.noteMoveArrival(); },
            Qt::DirectConnection);
        // Done on the caller's thread, so that port() is known when the constructor returns and a
        // failure can be thrown. No thread exists yet at that point, so there is none to join.
        if (!m_receiver.listen()) {
            throw Dicom::Exception(
                fmt::format("Cannot receive what is moved: {}", m_receiver.failure().toStdString()));
        }
        // Started last, once the signals are connected and the port is open; run() finds the
        // receiver listening already.
        m_thread = std::thread([this] { m_receiver.run(); });
    }

    ~ReceiverForTheMove()
    {
        // Without the cancel, join() would wait for a receiver that goes on serving. The join must
        // end before the members go, as the thread works on m_receiver.
        m_receiver.cancel();
        m_thread.join();
    }

    // The thread holds a pointer to this object, so the object must not be copied.
    ReceiverForTheMove(const ReceiverForTheMove&) = delete;
    ReceiverForTheMove& operator=(const ReceiverForTheMove&) = delete;

    int port() const { return m_receiver.port(); }

private:
    Receiver m_receiver;
    std::thread m_thread;
};

} // namespace

// Passes what the exchange tells on to the log and the signals.
class RetrieveTask::Observer : public Dicom::RetrieveObserver
{
public:
    Observer(RetrieveTask& task) : m_task(task) {}

    void progress(std::size_t index, const Dicom::RetrieveCounts& counts) override
    {
        // Counts that the response left out go on as the negative numbers they are.
        emit m_task.progress(counts.remaining, counts.completed, counts.failed, counts.warning);
        const auto now = Clock::now();
        // m_nextLog starts at the clock's epoch, so the first response is logged at once. With
        // responses at 0, 0.4 and 1.1 seconds, the first and the third are logged.
        if (now >= m_nextLog) {
            m_nextLog = now + progressLogInterval;
            m_task.m_reporter->info(fmt::format("Request {}: {}", index + 1, countsText(counts)));
        }
    }

    void instanceKept(const Dicom::KeptFile& file) override
    {
        // A C-GET's files come on the job's own association, hence the id 0, and the peer that was
        // asked is named as the caller.
        emit m_task.instanceReceived(
            receivedInstanceOf(file, 0, QString::fromStdString(m_task.m_parameters.remote.aet)));
    }

private:
    RetrieveTask& m_task;
    Clock::time_point m_nextLog{};
};

RetrieveTask::RetrieveTask(Parameters parameters, Reporter* reporter)
    : m_parameters(std::move(parameters)), m_reporter(reporter)
{
    qRegisterMetaType<ReceivedInstance>("Quillon::ReceivedInstance");
}

RetrieveTask::~RetrieveTask() = default;

void RetrieveTask::logResult(std::size_t index, const Dicom::RetrieveResult& result)
{
    // Without a final status there is nothing to judge here; runRetrieve() counts such a request
    // as unanswered and failed.
    if (!result.finalStatus) {
        return;
    }
    const unsigned short status = *result.finalStatus;
    // Requests are numbered from 1 in the log. The width of 6 includes the "0x", so status 0 reads
    // 0x0000.
    std::string text = fmt::format("Request {} ended: {}, final status {:#06x} ({})", index + 1,
                                   countsText(result.counts), status, Dicom::retrieveStatusMeaning(status));
    if (!result.errorComment.empty()) {
        text += fmt::format(": {}", result.errorComment);
    }
    // A cancel is logged as a Warning like a partial success; whatever is neither of these nor a
    // success is an Error.
    if (Dicom::isRetrieveSuccess(status)) {
        m_reporter->info(text);
    } else if (Dicom::isRetrieveWarning(status) || Dicom::isRetrieveCancel(status)) {
        m_reporter->warning(text);
    } else {
        m_reporter->error(text);
    }
    // Told whatever the status was, since a peer may list failed instances with any of them.
    if (!result.failedInstances.empty()) {
        m_reporter->warning(
            fmt::format("Failed SOP Instance UID List: {}", fmt::join(result.failedInstances, ", ")));
    }
    if (status == Dicom::moveDestinationUnknown) {
        const std::string destination = m_parameters.moveDestination.toStdString();
        // A peer on this machine reaches the receiver by the loopback address; another one needs
        // this machine's host name.
        const std::string host = isLoopback(m_parameters.remote.host)
                                     ? std::string("127.0.0.1")
                                     : std::string(OFStandard::getHostName().c_str());
        // With a receiver of the job's own this is the real port, because runRetrieve() has
        // written it back to the parameters. Otherwise the port is not known here and words take
        // its place.
        const std::string port = m_parameters.receiver ? std::to_string(m_parameters.receiver->port)
                                                       : std::string("the port it listens on");
        m_reporter->error(fmt::format(
            "'{}' does not know the move destination '{}': add to its list of destinations the AE title '{}' "
            "at host {}, port {}",
            m_parameters.remote.aet, destination, destination, host, port));
    }
}

void RetrieveTask::runRetrieve()
{
    const bool get = m_parameters.method == Dicom::RetrieveMethod::Get;
    Dicom::RetrieveRequest request;
    request.ownAet = m_parameters.ownAet.toStdString();
    request.remote = m_parameters.remote;
    request.level = m_parameters.level;
    request.method = m_parameters.method;
    request.moveDestination = m_parameters.moveDestination.trimmed().toStdString();
    for (const std::unique_ptr<DcmDataset>& identifier : m_parameters.identifiers) {
        // Raw pointers: the data sets stay owned by m_parameters, which outlives the request.
        request.identifiers.push_back(identifier.get());
    }
    request.storageClasses = m_parameters.storageClasses;
    if (!get) {
        // Moved instances come on other associations than the one the request went out on, so the
        // exchange needs this count to learn of them. The count is read while other threads may be
        // receiving.
        request.moveArrivals = [this] { return m_moveArrivals.load(); };
    }

    const std::string peer = fmt::format("'{}' at {}:{}", m_parameters.remote.aet, m_parameters.remote.host,
                                         m_parameters.remote.port);
    // Declared outside the branches so that they last through the exchange. If something throws,
    // unwinding destroys them, which also stops the receiver and joins its thread.
    std::unique_ptr<Dicom::ReceivedFileWriter> writer;
    std::unique_ptr<ReceiverForTheMove> receiver;
    if (get) {
        const QString folder = QDir(m_parameters.folder).absolutePath();
        writer = std::make_unique<Dicom::ReceivedFileWriter>(folder.toStdString(), m_parameters.layout);
        // Done before the exchange: if it throws, run() reports the failure and the peer is never
        // asked.
        writer->prepare();
        request.writer = writer.get();
        m_reporter->info(fmt::format(
            "Retrieving {} {} by C-GET from {} into '{}'", request.identifiers.size(),
            request.identifiers.size() == 1 ? "request" : "requests", peer, folder.toStdString()));
    } else {
        if (m_parameters.receiver) {
            // The peer that we ask in TLS moves to us in TLS.
            m_parameters.receiver->useTls = m_parameters.remote.useTls;
            // Only the peer asked sends what it moves, unless the receiver's own list lets others in too.
            QStringList& allowed = m_parameters.receiver->allowedCallers;
            // An empty list would let every caller in, so adding the peer is what narrows it. For
            // a list that held "B" and a peer "A", the log line reads 'A', 'B'.
            allowed.prepend(QString::fromStdString(m_parameters.remote.aet));
            m_reporter->info(fmt::format("The receiver for the move accepts associations only from '{}'",
                                         allowed.join(QStringLiteral("', '")).toStdString()));
            // The receiver must be listening before the request goes out, as the peer may connect
            // as soon as it has it.
            receiver = std::make_unique<ReceiverForTheMove>(*m_parameters.receiver, m_reporter, *this);
            // Replaces a port of 0 by the one in use, which logResult() names when the peer does
            // not know the destination.
            m_parameters.receiver->port = receiver->port();
        }
        m_reporter->info(fmt::format("Retrieving {} {} by C-MOVE to '{}' from {}", request.identifiers.size(),
                                     request.identifiers.size() == 1 ? "request" : "requests",
                                     request.moveDestination, peer));
    }

    Observer observer(*this);
    // Blocks until the exchange ends. The request and the observer are locals used by pointer, so
    // they must stay in scope until it returns.
    const Dicom::RetrieveOutcome outcome =
        Dicom::retrieve(request, m_reporter, &observer, [this] { return isCanceled(); });

    Dicom::RetrieveCounts total{0, 0, 0, 0};
    bool allSucceeded = true;
    bool anyFailedRequest = false;
    // A request whose final response never came (stopped, or the association failed) is not answered.
    std::size_t answered = 0;
    for (std::size_t i = 0; i < outcome.results.size(); ++i) {
        const Dicom::RetrieveResult& result = outcome.results[i];
        logResult(i, result);
        answered += result.finalStatus ? 1 : 0;
        // A count that was left out is negative and must not lower the sum: 5 and -1 add up to 5,
        // not 4.
        total.completed += std::max(0, result.counts.completed);
        total.failed += std::max(0, result.counts.failed);
        total.warning += std::max(0, result.counts.warning);
        // The value for a missing status never reaches the status checks below, as both conditions
        // test finalStatus first.
        const unsigned short status = result.finalStatus.value_or(0xFFFF);
        allSucceeded = allSucceeded && result.finalStatus && Dicom::isRetrieveSuccess(status);
        // Warnings and cancels do not make the whole retrieve fail; they only clear allSucceeded.
        anyFailedRequest = anyFailedRequest || !result.finalStatus ||
                           !(Dicom::isRetrieveSuccess(status) || Dicom::isRetrieveWarning(status) ||
                             Dicom::isRetrieveCancel(status));
    }
    // Ends the receiver and waits for it now, so that its last log lines come before the summary.
    receiver.reset();
    const std::string counts =
        fmt::format("{} of {} requests answered, {} completed, {} failed, {} warning", answered,
                    request.identifiers.size(), total.completed, total.failed, total.warning);
    // Tested first, because a stop can leave requests unanswered, which the next branch would call
    // a failure.
    if (outcome.stopped) {
        m_reporter->warning(fmt::format("Retrieve stopped by the user: {}", counts));
        m_result = Result::Stopped;
    } else if (anyFailedRequest || outcome.results.size() < request.identifiers.size()) {
        // Fewer results than requests also counts: 3 requests with 2 results, both successful, end
        // as Failed.
        m_reporter->error(fmt::format("Retrieve failed: {}", counts));
        m_result = Result::Failed;
    } else if (!allSucceeded || total.failed > 0 || total.warning > 0) {
        // Reached when every request was answered without an outright failure, but one ended in a
        // warning or cancel, or a success still counted failed or warning sub-operations. A
        // success and a warning with 1 failed end as SomeFailed.
        m_reporter->warning(fmt::format("Retrieve finished with failures: {}", counts));
        m_result = Result::SomeFailed;
    } else {
        m_reporter->info(fmt::format("Retrieve finished: {}", counts));
        m_result = Result::Done;
    }
}

void RetrieveTask::run()
{
    // Stands until runRetrieve() or a handler sets another, so an earlier run's result cannot show
    // through.
    m_result = Result::Failed;
    try {
        runRetrieve();
    } catch (const Dicom::Stopped&) {
        // Handled apart from other exceptions, so that a stop that was asked for is logged as a
        // Warning and not as an Error.
        m_reporter->warning("Retrieve stopped by the user before the association was open");
        m_result = Result::Stopped;
    } catch (const std::exception& e) {
        // Failures thrown during set-up arrive here too, such as a receiver that cannot listen.
        m_reporter->error(fmt::format("Retrieve failed: {}", e.what()));
        m_result = Result::Failed;
    }
}

} // namespace Quillon
