/*
 * Retrieves DICOM instances from a remote node by C-MOVE or C-GET, as the options say. run checks
 * the options, builds the query identifier from the -k arguments and fills the parameters of a
 * RetrieveTask, which runJob then carries out. A get needs only a folder. A move to the own AE
 * title also needs a port, since the instances then arrive at a receiver in this process, while a
 * move to another title takes no receiving options at all. Bad input leaves as a UsageError before
 * the task exists; the task's result becomes the exit status.
 */
#include "cli/ConsoleLog.h"
#include "cli/JobRun.h"
#include "cli/NetworkOptions.h"
#include "cli/Subcommand.h"
#include "cli/TagArgument.h"
#include "dicom/Aet.h"
#include "dicom/Network.h"
#include "tasks/Receiver.h"
#include "tasks/Reporter.h"
#include "tasks/RetrieveTask.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <QCommandLineParser>
#include <QRegularExpression>

#include <memory>

namespace Quillon::Cli {

namespace {

// Compares exactly, case included, so Study is refused where study is taken. The default set in
// addOptions goes through here too and has to stay one of the four words.
Dicom::RetrieveLevel parseLevel(const QString& text)
{
    if (text == QLatin1String("patient")) {
        return Dicom::RetrieveLevel::Patient;
    }
    if (text == QLatin1String("study")) {
        return Dicom::RetrieveLevel::Study;
    }
    if (text == QLatin1String("series")) {
        return Dicom::RetrieveLevel::Series;
    }
    if (text == QLatin1String("image")) {
        return Dicom::RetrieveLevel::Image;
    }
    throw UsageError(QStringLiteral("invalid level '%1': the level is patient, study, series or image")
                         .arg(text)
                         .toStdString());
}

// The identifier of the -k KEY=VALUE arguments: top-level keys with their values, in UTF-8.
std::unique_ptr<DcmDataset> identifierOf(const QStringList& keys)
{
    // An identifier without keys would not say what is wanted, so at least one -k is required.
    if (keys.isEmpty()) {
        throw UsageError("no -k KEY=VALUE says what to retrieve");
    }
    auto identifier = std::make_unique<DcmDataset>();
    bool ascii = true;
    for (const QString& argument : keys) {
        // Splits at the first equals sign, so a value may contain more of them. In
        // StudyInstanceUID=1.2.3 the sign is at index 16: the first 16 characters are the key and
        // the value starts at index 17.
        const int equals = argument.indexOf(QLatin1Char('='));
        if (equals < 0) {
            throw UsageError(QStringLiteral("the key '%1' has no value: a retrieve key is KEY=VALUE")
                                 .arg(argument)
                                 .toStdString());
        }
        const DcmTag tag = parseTag(argument.left(equals));
        // A sequence holds items rather than a string, so it cannot be filled from KEY=VALUE.
        if (tag.getEVR() == EVR_SQ) {
            throw UsageError(
                QStringLiteral("the key '%1' is a sequence: a retrieve key is a unique key with a value")
                    .arg(argument.left(equals))
                    .toStdString());
        }
        const QByteArray value = argument.mid(equals + 1).toUtf8();
        for (const char c : value) {
            // Where char is signed, a byte such as 0xC3 is negative and would pass as less than
            // 0x80; the cast prevents that. Once false, the flag stays false for the remaining
            // keys.
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        }
        // putAndInsertString replaces an element that is already there, so of two -k arguments
        // with the same tag the later one counts.
        if (identifier->putAndInsertString(tag, value.constData()).bad()) {
            throw UsageError(QStringLiteral("the value of '%1' cannot be set").arg(argument).toStdString());
        }
    }
    // ISO_IR 192 is the DICOM term for UTF-8. It is needed as soon as one value goes beyond ASCII:
    // the u umlaut, for one, is sent as the bytes C3 BC. Set after the loop, it also overrides a
    // character set given with -k. With ASCII values alone nothing is added.
    if (!ascii) {
        identifier->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    }
    return identifier;
}

// The pattern runs first and admits at most six digits, so neither conversion can overflow. A
// number such as 70000 passes it and is left to isValidPort.
int portOf(const QString& text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,6}$"));
    if (!digits.match(text).hasMatch() || !Dicom::isValidPort(text.toLongLong())) {
        throw UsageError(
            QStringLiteral("invalid port '%1': a port is a number from 1 to 65535").arg(text).toStdString());
    }
    return text.toInt();
}

void addOptions(QCommandLineParser& parser)
{
    NetworkOptions::addTo(parser);
    parser.addOption(QCommandLineOption(
        QStringLiteral("level"),
        QStringLiteral("patient (Patient Root), study (the default), series or image (Study Root)."),
        QStringLiteral("LEVEL"), QStringLiteral("study")));
    // Both spellings name one option, so parser.values of k in run returns the -k and the --key
    // arguments together.
    parser.addOption(QCommandLineOption(
        QStringList{QStringLiteral("k"), QStringLiteral("key")},
        QStringLiteral("A key of what to retrieve: a keyword or gggg,eeee and its value (UTF-8), such as "
                       "StudyInstanceUID=1.2.3; repeatable."),
        QStringLiteral("KEY=VALUE")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("move"),
        QStringLiteral("Retrieve by C-MOVE to this AE title; to the own AE title (--aet) the instances are "
                       "received on --port into --folder for the time of the move."),
        QStringLiteral("DEST_AET")));
    parser.addOption(
        QCommandLineOption(QStringLiteral("get"),
                           QStringLiteral("Retrieve by C-GET: the instances come back on the association.")));
    parser.addOption(QCommandLineOption(QStringLiteral("port"),
                                        QStringLiteral("Port to receive a move to the own AE title on."),
                                        QStringLiteral("PORT")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("allow"),
        QStringLiteral("With a move to the own AE title: accept the moved instances also from this caller "
                       "(repeatable); by default the receiver accepts only the remote's AE title."),
        QStringLiteral("AET[@HOST]")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("folder"),
        QStringLiteral("Folder to keep the received files in, as DIR/<study>/<series>/<instance>.dcm."),
        QStringLiteral("DIR")));
    parser.addPositionalArgument(QStringLiteral("AET@HOST:PORT"), QStringLiteral("The remote node."));
}

// All checks come before options.apply and the task, so a usage error starts no transfer.
// Reporter, log and task are declared in that order, so the task is destroyed first, while the
// reporter it points to still exists.
ExitStatus run(const QCommandLineParser& parser)
{
    const NetworkOptions options = NetworkOptions::from(parser);
    if (parser.positionalArguments().size() > 1) {
        throw UsageError("retrieve takes one remote and nothing more");
    }
    const bool move = parser.isSet(QStringLiteral("move"));
    const bool get = parser.isSet(QStringLiteral("get"));
    // Equal flags mean that both options were given or neither, and each case leaves the method
    // open.
    if (move == get) {
        throw UsageError("say how to retrieve: --move DEST_AET or --get");
    }
    RetrieveTask::Parameters parameters;
    parameters.ownAet = options.ownAet;
    parameters.remote = options.remote;
    parameters.level = parseLevel(parser.value(QStringLiteral("level")));
    parameters.identifiers.push_back(identifierOf(parser.values(QStringLiteral("k"))));
    parameters.method = get ? Dicom::RetrieveMethod::Get : Dicom::RetrieveMethod::Move;
    const QString folder = parser.value(QStringLiteral("folder"));
    const bool portSet = parser.isSet(QStringLiteral("port"));
    if (get) {
        if (folder.isEmpty()) {
            throw UsageError("the --folder to keep the received files in is missing");
        }
        // A get opens no port of its own, so these options could have no effect and are refused
        // rather than ignored.
        if (portSet || parser.isSet(QStringLiteral("allow"))) {
            throw UsageError("--port and --allow are for a move to the own AE title; a get receives on its "
                             "association");
        }
        parameters.folder = folder;
    } else {
        parameters.moveDestination =
            checkedAet(parser.value(QStringLiteral("move")), QStringLiteral("move destination"));
        // Leading and trailing spaces do not count in an AE title, so both sides are trimmed
        // before they are compared. A match means that this process itself is the destination and
        // has to run a receiver during the move.
        if (parameters.moveDestination.trimmed() == options.ownAet.trimmed()) {
            if (!portSet) {
                throw UsageError("the --port to receive the move on is missing");
            }
            if (folder.isEmpty()) {
                throw UsageError("the --folder to keep the received files in is missing");
            }
            ReceiverSettings receiver;
            receiver.ownAet = options.ownAet;
            receiver.port = portOf(parser.value(QStringLiteral("port")));
            receiver.folder = folder;
            receiver.allowedCallers = allowedCallersOf(parser);
            // parameters.receiver is filled on this path alone; whether it has a value is what
            // options.apply is told further down.
            parameters.receiver = receiver;
        } else if (portSet || !folder.isEmpty() || parser.isSet(QStringLiteral("allow"))) {
            throw UsageError(QStringLiteral("--port, --folder and --allow are for a move to the own AE title "
                                            "'%1'; '%2' keeps what is moved to it itself")
                                 .arg(options.ownAet, parameters.moveDestination)
                                 .toStdString());
        }
    }
    // Reads parameters.receiver, so it has to come after the branches above and before parameters
    // is moved into the task.
    options.apply(parameters.receiver.has_value());

    Reporter reporter;
    ConsoleLog log(options.verbosity);
    log.listen(reporter);
    RetrieveTask task(std::move(parameters), &reporter);
    // One line per instance kept, also for a duplicate: the path of its file, one write per line.
    QObject::connect(
        &task, &RetrieveTask::instanceReceived, &log,
        [](const ReceivedInstance& instance) { writeOut(instance.path + QLatin1Char('\n')); },
        Qt::DirectConnection);
    runJob(task, log);
    log.finish();
    // A stopped retrieve counts as partly done even if nothing had arrived yet. The switch has no
    // default, so a compiler can warn when a new Result is not handled; Failed breaks out to the
    // return below.
    switch (task.result()) {
    case RetrieveTask::Result::Done:
        return Done;
    case RetrieveTask::Result::SomeFailed:
    case RetrieveTask::Result::Stopped:
        return PartlyDone;
    case RetrieveTask::Result::Failed:
        break;
    }
    return Failed;
}

// Constructed during static initialisation; the usage text repeats the options of addOptions by
// hand, so change the two together.
const SubcommandRegistration registration{
    {QStringLiteral("retrieve"), QStringLiteral("Retrieve instances by C-MOVE or C-GET into a folder."),
     QStringLiteral(
         "AET@HOST:PORT [--level patient|study|series|image] -k KEY=VALUE... (--move DEST_AET | --get) "
         "[--port PORT] [--folder DIR] [--allow AET[@HOST]]..."),
     addOptions, run}};

} // namespace

} // namespace Quillon::Cli
