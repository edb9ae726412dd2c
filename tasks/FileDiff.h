#pragma once

#include "tasks/DiffIgnore.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <vector>

class DcmFileFormat;

namespace Quillon {

// The comparison of two DICOM files element by element, and the two dumps aligned side by side.
//
// The files are matched by tag path: the elements of the meta header and of the data set by tag, the items of
// a sequence by position (the first with the first), the elements of two matched items by tag again. An
// element on one side only is one difference; so is an item on one side only (the extra items of the longer
// sequence). Two matched elements differ when their VRs differ or their values do:
// - text values compare as decoded text, after both files were converted to UTF-8 as the dump converts them,
//   so that the same name in Latin-1 and in UTF-8 is equal; (0008,0005) itself is compared as it stands;
//   padding does not count;
// - any other value compares by its bytes in the machine's byte order (so the same pixels in a big and in a
//   little endian file are equal), read from the file in pieces of 1 MiB when it was left there by the load,
//   so that pixel data of any size is compared without being loaded whole; encapsulated pixel data compares
//   fragment by fragment;
// - two sequences are never different as such: their items are.
// An element that the ignore list covers is compared all the same, but its difference is counted apart and
// changes neither the verdict nor the marks.

enum class DifferenceKind
{
    Changed,
    OnlyLeft,
    OnlyRight
};

// One difference between two files.
struct ElementDifference
{
    DifferenceKind kind = DifferenceKind::Changed;
    // Where it is, from the top, with the keywords and the item numbers (from 1) on the way:
    // "(0010,0010) PatientName", "(0008,1115) ReferencedSeriesSequence item 1 > (0020,000e)
    // SeriesInstanceUID"; an item on one side only ends with " item N".
    QString path;
    // The element's own tag and keyword; for an item, its sequence's. item: the item's number (from 1) when
    // the difference is a whole item, else 0.
    DcmTagKey tag;
    QString keyword;
    int item = 0;
    // The values as text, empty on a side where the element is missing. A text value is its decoded text
    // (every value, backslash between them); a sequence is "N items"; a binary value up to 64 bytes as the
    // dump renders it, a longer one "N bytes", encapsulated pixel data "N fragments". valuesAreText: both
    // values are text (a front end may quote them).
    QString leftValue;
    QString rightValue;
    bool valuesAreText = false;
    // Covered by the ignore list.
    bool ignored = false;
};

// The verdict of a comparison: the differences that count, by kind, and those the ignore list covers.
struct DiffCounts
{
    int changed = 0;
    int onlyLeft = 0;
    int onlyRight = 0;
    int ignored = 0;

    bool identical() const { return changed == 0 && onlyLeft == 0 && onlyRight == 0; }
    int total() const { return changed + onlyLeft + onlyRight; }
};

// "1 changed, 0 only in a.dcm, 2 only in b.dcm", or "identical"; followed by ", 3 ignored" when the ignore
// list covered differences.
QString diffSummary(const DiffCounts& counts, const QString& leftName, const QString& rightName);

// How a line of the aligned view is marked.
enum class LineMark
{
    None,
    OnlyLeft,  // an element or item on the left only; the right line is a blank band
    OnlyRight, // the other way round
    Changed    // an element whose value differs, on both sides
};

// The two dumps side by side, line i of the left beside line i of the right. Each side's lines are the lines
// of its dump as the Dump tool shows it (dicom/Dump.h), in order, with blank lines put in so that an element
// on one side only faces a blank band on the other, and the lines after it stay aligned. A changed element
// that takes more lines on one side than on the other is padded with blank lines too.
struct AlignedDumps
{
    struct Line
    {
        QString left;
        QString right;
        LineMark mark = LineMark::None;
        // The line is a blank band put in on that side, not a line of its dump.
        bool leftBlank = false;
        bool rightBlank = false;
    };

    std::vector<Line> lines;
    // The first line of each difference that counts (not those the ignore list covers), ascending: where
    // "Next difference" and "Previous difference" go.
    std::vector<int> differenceLines;

    // The text of one side, a line feed after each line: the blank bands are empty lines.
    QString leftText() const;
    QString rightText() const;
    // The first difference after line `line`, the last one before it; -1 when there is none.
    int nextDifference(int line) const;
    int previousDifference(int line) const;
};

// The outcome of comparing two files.
struct FileDiff
{
    // Every difference in the order of the dumps, those the ignore list covers among them (flagged).
    std::vector<ElementDifference> differences;
    DiffCounts counts;
    // Filled only when the comparison was asked for it.
    AlignedDumps dumps;
    // One line for each side that held values that could not be decoded (dicom/CharacterSet.h,
    // undecodedNotice); empty when all could.
    QString leftNotice;
    QString rightNotice;
};

// Loads and compares two files; with alignedDumps, also builds the aligned view. Throws Dicom::Exception with
// the reason in words (loadFailureText, which names the file) when a file cannot be loaded, the left one
// first; a folder, pipe or device is refused unopened. Safe on any thread.
FileDiff compareFiles(const std::filesystem::path& left, const std::filesystem::path& right,
                      const DiffIgnoreList& ignore, bool alignedDumps);

// Compares two loaded files whose text values are UTF-8 already (convertToUtf8KeepingDeclaration), as
// compareFiles does. The files' long values are read from their files as needed.
FileDiff compareLoadedFiles(DcmFileFormat& left, DcmFileFormat& right, const DiffIgnoreList& ignore,
                            bool alignedDumps);

} // namespace Quillon

Q_DECLARE_METATYPE(Quillon::FileDiff)
