#pragma once

#include <QRegularExpressionValidator>
#include <QSpinBox>

namespace qtext {

// A spin box that shows and accepts its value in hexadecimal, at most `digits` digits (4: 0 to FFFF).
class HexSpinBox : public QSpinBox
{
    Q_OBJECT

public:
    // Bits of setFlags.
    enum Flag
    {
        UpperCase = 1,
        ZeroPadded = 2
    };

    explicit HexSpinBox(QWidget* parent = nullptr);

    // UpperCase: digits A to F in upper case (else lower case); ZeroPadded: leading zeros up to `digits`.
    void setFlags(int flags);

protected:
    QString textFromValue(int value) const override;
    QValidator::State validate(QString& text, int& pos) const override;

private:
    const int m_digits = 4;
    int m_flags = 0;
    QRegularExpressionValidator m_validator;
};

} // namespace qtext
