#include "dicom/TagText.h"

#include <QRegularExpression>

namespace Quillon {

namespace {

QString fourHexDigits(Uint16 number)
{
    return QString("%1").arg(number, 4, 16, QChar('0')).toUpper();
}

} // namespace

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
