#include "dicom/TagText.h"

#include <QHash>
#include <QRegularExpression>

#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>

namespace Quillon {

namespace {

QString fourHexDigits(Uint16 number)
{
    return QString("%1").arg(number, 4, 16, QChar('0')).toUpper();
}

// The dictionary's public tags by keyword, read once: the dictionary does not change while the program runs.
struct Keywords
{
    QHash<QString, DcmTagKey> exact;
    QHash<QString, DcmTagKey> folded;
    QStringList sorted;

    Keywords()
    {
        // The toolkit's iterators are not const; they only read, under the read lock.
        auto& dictionary = const_cast<DcmDataDictionary&>(dcmDataDict.rdlock());
        for (auto it = dictionary.normalBegin(); it != dictionary.normalEnd(); ++it) {
            const DcmDictEntry* entry = *it;
            if (!entry || entry->getPrivateCreator() || !entry->getTagName()) {
                continue;
            }
            const QString keyword = QString::fromLatin1(entry->getTagName());
            if (keyword.isEmpty() || exact.contains(keyword)) {
                continue;
            }
            exact.insert(keyword, entry->getKey());
            folded.insert(keyword.toLower(), entry->getKey());
            sorted << keyword;
        }
        dcmDataDict.rdunlock();
        sorted.sort();
    }

    static const Keywords& get()
    {
        static const Keywords keywords;
        return keywords;
    }
};

} // namespace

std::optional<DcmTagKey> tagFromKeyword(const QString& keyword)
{
    const Keywords& keywords = Keywords::get();
    const auto exact = keywords.exact.constFind(keyword);
    if (exact != keywords.exact.constEnd()) {
        return *exact;
    }
    const auto folded = keywords.folded.constFind(keyword.toLower());
    if (folded != keywords.folded.constEnd()) {
        return *folded;
    }
    return std::nullopt;
}

QStringList dictionaryKeywords()
{
    return Keywords::get().sorted;
}

QString groupElementText(const DcmTagKey& tag)
{
    return fourHexDigits(tag.getGroup()) + ',' + fourHexDigits(tag.getElement());
}

std::optional<DcmTagKey> tagFromGroupElementText(const QString& text)
{
    static const QRegularExpression pattern("^([0-9A-Fa-f]{4}),([0-9A-Fa-f]{4})$");
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return DcmTagKey(static_cast<Uint16>(match.captured(1).toUInt(nullptr, 16)),
                     static_cast<Uint16>(match.captured(2).toUInt(nullptr, 16)));
}

QString tagName(const DcmTag& tag)
{
    // The toolkit looks the name up on first use and keeps it in the object, so it asks a copy.
    DcmTag copy(tag);
    return QString::fromLatin1(copy.getTagName());
}

QString tagTitle(const DcmTag& tag)
{
    return QString("%1 (%2)").arg(tagName(tag), groupElementText(tag));
}

} // namespace Quillon
