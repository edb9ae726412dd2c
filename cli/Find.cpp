#include "cli/ConsoleLog.h"
#include "cli/JobRun.h"
#include "cli/NetworkOptions.h"
#include "cli/Subcommand.h"
#include "cli/TagArgument.h"
#include "dicom/ElementText.h"
#include "dicom/QueryLayouts.h"
#include "dicom/QueryModel.h"
#include "tasks/Csv.h"
#include "tasks/FindTask.h"
#include "tasks/Reporter.h"

#include <QCommandLineParser>

#include <dcmtk/dcmdata/dcjson.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace Quillon::Cli {

namespace {

QueryLevel parseLevel(const QString& text)
{
    if (text == QLatin1String("worklist")) {
        return QueryLevel::Worklist;
    }
    if (text == QLatin1String("patient")) {
        return QueryLevel::Patient;
    }
    if (text == QLatin1String("study")) {
        return QueryLevel::Study;
    }
    throw UsageError(QStringLiteral("invalid level '%1': the level is worklist, patient or study")
                         .arg(text)
                         .toStdString());
}

// The child of node that is a Tag or Sequence node for tag; nullptr when there is none.
QueryModelItem* childFor(QueryModelItem& node, const DcmTagKey& tag)
{
    for (int row = 0; row < node.childCount(); ++row) {
        QueryModelItem* child = node.child(row);
        if ((child->type() == QueryModelItem::Tag && static_cast<TagModelItem*>(child)->tag() == tag) ||
            (child->type() == QueryModelItem::Sequence &&
             static_cast<SequenceModelItem*>(child)->tag() == tag)) {
            return child;
        }
    }
    return nullptr;
}

// Puts "-k Sequence.Key=value" into the layout: the sequences on the way are found or made (with one item,
// whose first item takes the key), and a key already there gets the value in place of its own.
void addKey(QueryModelItem& root, const QString& argument)
{
    const int equals = argument.indexOf(QLatin1Char('='));
    const QString keyText = equals < 0 ? argument : argument.left(equals);
    const QString value = equals < 0 ? QString() : argument.mid(equals + 1);
    const std::vector<DcmTag> path = parseTagPath(keyText);
    QueryModelItem* node = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        QueryModelItem* sequence = childFor(*node, path[i]);
        if (sequence && sequence->type() != QueryModelItem::Sequence) {
            const int row = sequence->row();
            node->replaceChild(row, std::make_unique<SequenceModelItem>(path[i]));
            sequence = node->child(row);
        }
        if (!sequence) {
            node->appendChild(std::make_unique<SequenceModelItem>(path[i]));
            sequence = node->child(node->childCount() - 1);
        }
        if (sequence->childCount() == 0) {
            sequence->appendChild(std::make_unique<SequenceItemModelItem>());
        }
        node = sequence->child(0);
    }
    auto item = std::make_unique<TagModelItem>(path.back(), value);
    if (QueryModelItem* existing = childFor(*node, path.back())) {
        node->replaceChild(existing->row(), std::move(item));
    } else {
        node->appendChild(std::move(item));
    }
}

std::string jsonArray(const std::vector<std::unique_ptr<DcmDataset>>& responses)
{
    std::ostringstream out;
    out << '[';
    bool first = true;
    for (const std::unique_ptr<DcmDataset>& response : responses) {
        out << (first ? "" : ",");
        first = false;
        // The data set's writer gives its attributes; the object around them is the caller's.
        DcmJsonFormatCompact format(OFFalse);
        out << '{';
        response->writeJson(out, format);
        out << '}';
    }
    out << "]\n";
    return out.str();
}

// A header of the identifier's top-level keywords in its order, then a row per response; a sequence shows
// how many items it has.
std::string csvTable(DcmDataset& query, const std::vector<std::unique_ptr<DcmDataset>>& responses)
{
    std::vector<DcmTag> tags;
    std::vector<std::string> header;
    for (unsigned long i = 0; i < query.card(); ++i) {
        DcmTag tag = query.getElement(i)->getTag();
        tags.push_back(tag);
        header.emplace_back(tag.getTagName());
    }
    std::ostringstream out;
    out << utf8ByteOrderMark;
    writeCsvRecord(out, header);
    for (const std::unique_ptr<DcmDataset>& response : responses) {
        std::vector<std::string> row;
        for (const DcmTag& tag : tags) {
            DcmSequenceOfItems* sequence = nullptr;
            if (tag.getEVR() == EVR_SQ && response->findAndGetSequence(tag, sequence).good() && sequence) {
                const unsigned long items = sequence->card();
                row.push_back(std::to_string(items) + (items == 1 ? " item" : " items"));
            } else {
                row.push_back(Dicom::stringOf(*response, tag));
            }
        }
        writeCsvRecord(out, row);
    }
    return out.str();
}

void addOptions(QCommandLineParser& parser)
{
    NetworkOptions::addTo(parser);
    parser.addOption(QCommandLineOption(
        QStringLiteral("level"),
        QStringLiteral("worklist, patient (Patient Root) or study (Study Root, the default)."),
        QStringLiteral("LEVEL"), QStringLiteral("study")));
    parser.addOption(QCommandLineOption(
        QStringList{QStringLiteral("k"), QStringLiteral("key")},
        QStringLiteral(
            "A key to add to the level's built-in identifier, or to give a value to one that is there: "
            "a keyword or gggg,eeee, Sequence.Key inside a sequence; without a value it asks for the "
            "attribute. Values are UTF-8."),
        QStringLiteral("KEY[=VALUE]")));
    parser.addOption(QCommandLineOption(
        QStringLiteral("json"), QStringLiteral("Write the responses as one JSON array (DICOM JSON model).")));
    parser.addOption(QCommandLineOption(QStringLiteral("csv"),
                                        QStringLiteral("Write the responses as CSV, a row per response.")));
    parser.addPositionalArgument(QStringLiteral("AET@HOST:PORT"), QStringLiteral("The remote node."));
}

ExitStatus run(const QCommandLineParser& parser)
{
    const NetworkOptions options = NetworkOptions::from(parser);
    if (parser.positionalArguments().size() > 1) {
        throw UsageError("find takes one remote and nothing more");
    }
    const bool json = parser.isSet(QStringLiteral("json"));
    const bool csv = parser.isSet(QStringLiteral("csv"));
    if (json && csv) {
        throw UsageError("--json and --csv exclude each other");
    }
    const QueryLevel level = parseLevel(parser.value(QStringLiteral("level")));
    QueryModel layout;
    QueryModelItem& root = *layout.itemFromIndex(QModelIndex());
    for (std::unique_ptr<QueryModelItem>& node : defaultQueryLayout(level)) {
        root.appendChild(std::move(node));
    }
    for (const QString& key : parser.values(QStringLiteral("k"))) {
        addKey(root, key);
    }
    options.apply();

    FindTask::Parameters parameters;
    parameters.ownAet = options.ownAet;
    parameters.remote = options.remote;
    parameters.queryLevel = static_cast<int>(level);
    parameters.query = buildQueryDataset(layout, &parameters.warnings);
    DcmDataset query(parameters.query);
    std::mutex responsesMutex;
    std::vector<std::unique_ptr<DcmDataset>> responses;

    Reporter reporter;
    ConsoleLog log(options.verbosity);
    log.listen(reporter);
    FindTask task(std::move(parameters), &reporter);
    task.setResponseSink([&](const DcmDataset& identifier) {
        const std::lock_guard<std::mutex> lock(responsesMutex);
        responses.push_back(std::make_unique<DcmDataset>(identifier));
    });
    ExitStatus status = PartlyDone;
    QString text;
    QObject::connect(&task, &FindTask::findSucceeded, &log, [&](const QString& dump) {
        text = dump;
        status = Done;
    });
    QObject::connect(&task, &FindTask::findFailed, &log, [&](const QString& dump) {
        text = dump;
        status = Failed;
    });
    runJob(task, log);
    const std::lock_guard<std::mutex> lock(responsesMutex);
    if (json) {
        writeOutBytes(jsonArray(responses));
    } else if (csv) {
        writeOutBytes(csvTable(query, responses));
    } else {
        writeOut(text);
    }
    log.finish();
    return status;
}

const SubcommandRegistration registration{
    {QStringLiteral("find"), QStringLiteral("Send a C-FIND and write the responses."),
     QStringLiteral("AET@HOST:PORT [--level worklist|patient|study] [-k KEY[=VALUE]]... [--json | --csv]"),
     addOptions, run}};

} // namespace

} // namespace Quillon::Cli
