/*
 * Turns tag arguments of the command line into toolkit tags, singly or as a dotted path through
 * sequences. Whatever cannot be read ends in a UsageError that quotes the text.
 */
#include "cli/TagArgument.h"

#include "cli/Subcommand.h"
#include "dicom/TagText.h"

#include <QRegularExpression>
#include <QStringList>

namespace Quillon::Cli {

DcmTag parseTag(const QString& text)
{
    if (const std::optional<DcmTagKey> key = tagFromGroupElementText(text)) {
        return DcmTag(*key);
    }
    // Tells an unknown keyword from text that has no keyword's form, so each gets its own message.
    static const QRegularExpression keyword(QStringLiteral("^[A-Za-z][A-Za-z0-9]*$"));
    if (keyword.match(text).hasMatch()) {
        if (const std::optional<DcmTagKey> key = tagFromKeyword(text)) {
            return DcmTag(*key);
        }
        throw UsageError(
            QStringLiteral("unknown tag '%1': no such keyword in the dictionary").arg(text).toStdString());
    }
    throw UsageError(QStringLiteral("invalid tag '%1': a tag is a keyword such as PatientName or gggg,eeee")
                         .arg(text)
                         .toStdString());
}

std::vector<DcmTag> parseTagPath(const QString& text)
{
    std::vector<DcmTag> path;
    const QStringList parts = text.split(QLatin1Char('.'));
    for (int i = 0; i < parts.size(); ++i) {
        DcmTag tag = parseTag(parts[i]);
        // The VR comes from the dictionary, so a tag the dictionary does not know as a sequence
        // can only stand last: "PatientName.StudyDate" is refused at PatientName.
        if (i + 1 < parts.size() && tag.getEVR() != EVR_SQ) {
            throw UsageError(
                QStringLiteral("invalid key '%1': %2 is not a sequence").arg(text, parts[i]).toStdString());
        }
        path.push_back(tag);
    }
    return path;
}

} // namespace Quillon::Cli
