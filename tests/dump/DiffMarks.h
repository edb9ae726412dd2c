#pragma once

// Reads the line marks of a diff back from a document.

#include <QBrush>
#include <QColor>
#include <QTextBlock>
#include <QTextDocument>

#include <QtTest>

inline const QColor leftMark(240, 85, 85);
inline const QColor rightMark(108, 242, 87);
inline const QColor changedMark(255, 196, 70);

// The numbers (from 0) of the lines marked in `color`. Every mark must be a solid full-width background in
// one of the three mark colours; a line marked otherwise is given as -1.
inline QList<int> markedLines(const QTextDocument& document, const QColor& color)
{
    QList<int> lines;
    for (QTextBlock block = document.firstBlock(); block.isValid(); block = block.next()) {
        const QTextBlockFormat format = block.blockFormat();
        if (!format.hasProperty(QTextFormat::BackgroundBrush)) {
            continue;
        }
        const QColor marked = format.background().color();
        const bool wellFormed = format.background().style() == Qt::SolidPattern &&
                                (marked == leftMark || marked == rightMark || marked == changedMark) &&
                                format.property(QTextFormat::FullWidthSelection).toBool();
        if (wellFormed && marked != color) {
            continue;
        }
        lines << block.blockNumber();
        if (!wellFormed) {
            qWarning() << "badly marked line" << block.blockNumber() << format.background();
            lines << -1;
        }
    }
    return lines;
}

// The texts of the marked lines.
inline QStringList markedTexts(const QTextDocument& document, const QColor& color)
{
    QStringList texts;
    for (int line : markedLines(document, color)) {
        texts << (line < 0 ? QString("<badly marked>") : document.findBlockByNumber(line).text());
    }
    return texts;
}
