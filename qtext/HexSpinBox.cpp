/*
 * Formats and checks a spin box's number in base 16, with m_digits setting the range, the padding
 * and the accepted input length alike.
 */
#include "qtext/HexSpinBox.h"

namespace qtext {

HexSpinBox::HexSpinBox(QWidget* parent) : QSpinBox(parent)
{
    setDisplayIntegerBase(16);
    // Four digits give "FFFF", so the largest value is 65535.
    setRange(0, QString(m_digits, 'F').toInt(nullptr, 16));
    m_validator.setRegularExpression(QRegularExpression(QString("[0-9A-Fa-f]{1,%1}").arg(m_digits)));
}

void HexSpinBox::setFlags(int flags)
{
    m_flags = flags;
    // Setting the prefix again makes the spin box write its text anew, in the new form.
    setPrefix(prefix());
}

QString HexSpinBox::textFromValue(int value) const
{
    QString text = QSpinBox::textFromValue(value);
    text = (m_flags & UpperCase) ? text.toUpper() : text.toLower();
    // With both flags set, 255 goes from "ff" to "FF" to "00FF".
    if (m_flags & ZeroPadded) {
        text = text.rightJustified(m_digits, '0');
    }
    return text;
}

QValidator::State HexSpinBox::validate(QString& text, int& pos) const
{
    // The pattern covers bare digits only, so prefix and suffix are cut from a copy and text stays
    // unchanged.
    QString digits = text;
    if (!prefix().isEmpty() && digits.startsWith(prefix())) {
        digits.remove(0, prefix().size());
    }
    if (!suffix().isEmpty() && digits.endsWith(suffix())) {
        digits.chop(suffix().size());
    }
    return m_validator.validate(digits, pos);
}

} // namespace qtext
