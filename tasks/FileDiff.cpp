/*
 * Walks the element trees of two DICOM files in step, collects their differences and, on request,
 * lays out their dumps side by side in the same pass. compareFiles loads both files and turns
 * their text into UTF-8, then compareLoadedFiles hands them to a Comparison, which descends
 * through items and sequences by recursion. Its results land in one shared FileDiff: differences
 * and counts through add, dump lines through pair. Lines are appended as the walk proceeds, so
 * elements must be visited in the order the dump prints them.
 */
#include "tasks/FileDiff.h"

#include "dicom/CharacterSet.h"
#include "dicom/Exception.h"
#include "dicom/FileLoad.h"
#include "dicom/RegularFile.h"
#include "dicom/TextCodec.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

namespace fs = std::filesystem;

namespace Quillon {

namespace {

// How much of a long value is read from each file at a time.
constexpr Uint32 pieceSize = 1 << 20;
// Binary values up to this length are shown as the dump renders them, longer ones by their length.
constexpr Uint32 shownBinaryBytes = 64;
constexpr Uint32 undefinedLength = 0xFFFFFFFF;

// The text of an object as the dump prints it at that nesting level.
QString printed(DcmObject& object, int level)
{
    std::ostringstream out;
    // frameOf looks for the prints of children inside the print of their container, so all of them
    // have to be made with the same flags.
    object.print(out, 0, level);
    return QString::fromStdString(Dicom::decodeUtf8(out.str()).utf8);
}

// The lines of a printed text, each ended by a line feed.
QStringList linesOf(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    // A final line feed leaves an empty last piece: "a\nb\n" splits into "a", "b" and "", and only
    // the first two are lines. Empty text gives no lines at all, while blank lines in the middle
    // are kept.
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// The dictionary's keyword of the element's tag.
QString keywordOf(DcmElement& element)
{
    // Works on a copy because looking up the name stores it in the tag object.
    DcmTag tag = element.getTag();
    return QString::fromLatin1(tag.getTagName());
}

QString tagText(DcmElement& element)
{
    return QString::fromLatin1(element.getTag().toString().c_str()) + QLatin1Char(' ') + keywordOf(element);
}

// The current representation of pixel data when it is encapsulated (fragments); null otherwise.
DcmPixelSequence* fragmentsOf(DcmElement& element)
{
    if (element.ident() != EVR_PixelData) {
        return nullptr;
    }
    auto& pixelData = static_cast<DcmPixelData&>(element);
    E_TransferSyntax syntax = EXS_Unknown;
    const DcmRepresentationParameter* parameter = nullptr;
    pixelData.getCurrentRepresentationKey(syntax, parameter);
    DcmPixelSequence* fragments = nullptr;
    // Uncompressed pixel data, or a representation that cannot be fetched, gives null, and callers
    // then treat the element as plain bytes. The returned sequence still belongs to the pixel data
    // element and must not be deleted.
    if (!DcmXfer(syntax).isEncapsulated() ||
        pixelData.getEncapsulatedRepresentation(syntax, parameter, fragments).bad()) {
        return nullptr;
    }
    return fragments;
}

// Joins all values with backslashes and strips padding. It also serves short binary values, which
// DCMTK renders as text.
QString stringValue(DcmElement& element)
{
    OFString value;
    element.getOFStringArray(value, OFTrue);
    // The length is passed along so that a null byte inside the value does not cut the text short.
    return QString::fromStdString(Dicom::decodeUtf8(std::string(value.c_str(), value.length())).utf8);
}

// Whether the two values have the same bytes, read piece by piece from memory or from their files.
bool sameBytes(DcmElement& left, DcmElement& right)
{
    const Uint32 length = left.getLengthField();
    // Comparing lengths first settles many unequal values without reading anything, and lets one
    // offset serve both sides below.
    if (length != right.getLengthField()) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    // A value shorter than a piece gets buffers of just its own length; a longer one reuses the
    // same two buffers for every piece.
    std::vector<char> leftPiece(std::min(length, pieceSize));
    std::vector<char> rightPiece(leftPiece.size());
    // Each cache keeps its side's file open between pieces, so that a long value does not reopen
    // the file for every read. The sides need separate caches because they read from different
    // files.
    DcmFileCache leftCache;
    DcmFileCache rightCache;
    for (Uint32 offset = 0; offset < length;) {
        // The last piece is cut to what remains: a value of 2.5 MiB is read as 1, 1 and 0.5 MiB.
        // Since size never exceeds length - offset, offset ends exactly at length and cannot wrap
        // around.
        const Uint32 size = std::min(pieceSize, length - offset);
        for (auto [element, piece, cache] : {std::make_tuple(&left, &leftPiece, &leftCache),
                                             std::make_tuple(&right, &rightPiece, &rightCache)}) {
            // The bytes arrive in the machine's own byte order whatever the file's is, which is
            // what makes the memcmp below meaningful across transfer syntaxes.
            const OFCondition read = element->getPartialValue(piece->data(), offset, size, cache);
            if (read.bad()) {
                // An unreadable value ends the whole comparison instead of returning false, which
                // would show up as a difference that nobody has verified.
                throw Dicom::Exception(fmt::format("Reading the value of {} failed: {}",
                                                   tagText(*element).toStdString(), read.text()));
            }
        }
        if (std::memcmp(leftPiece.data(), rightPiece.data(), size) != 0) {
            return false;
        }
        offset += size;
    }
    return true;
}

// Whether two elements of the same tag that are no sequences hold the same value.
bool sameValue(DcmElement& left, DcmElement& right)
{
    // The same characters under two VRs, such as LO and SH, therefore count as a change.
    if (left.getVR() != right.getVR()) {
        return false;
    }
    // Both sides are normalized before they are compared, so a value padded to even length equals
    // the same value without its padding.
    if (left.isaString()) {
        OFString leftValue;
        OFString rightValue;
        left.getOFStringArray(leftValue, OFTrue);
        right.getOFStringArray(rightValue, OFTrue);
        return leftValue == rightValue;
    }
    DcmPixelSequence* leftFragments = fragmentsOf(left);
    DcmPixelSequence* rightFragments = fragmentsOf(right);
    // Pixel data held uncompressed on both sides takes the same path as any other binary value.
    if (!leftFragments && !rightFragments) {
        return sameBytes(left, right);
    }
    // Nothing is decompressed here: the same image stored compressed in one file and uncompressed
    // in the other counts as different, as does a different split into fragments.
    if (!leftFragments || !rightFragments || leftFragments->card() != rightFragments->card()) {
        return false;
    }
    // Index 0 is the offset table, so an empty table against a filled one makes the values differ
    // even when all fragments after it match.
    for (unsigned long i = 0; i < leftFragments->card(); ++i) {
        DcmPixelItem* leftFragment = nullptr;
        DcmPixelItem* rightFragment = nullptr;
        if (leftFragments->getItem(leftFragment, i).bad() ||
            rightFragments->getItem(rightFragment, i).bad() || !sameBytes(*leftFragment, *rightFragment)) {
            return false;
        }
    }
    return true;
}

// The value as a difference shows it.
QString valueText(DcmElement& element, bool& isText)
{
    isText = false;
    if (element.ident() == EVR_SQ) {
        const unsigned long items = static_cast<DcmSequenceOfItems&>(element).card();
        return items == 1 ? QStringLiteral("1 item") : QStringLiteral("%1 items").arg(items);
    }
    if (element.isaString()) {
        isText = true;
        return stringValue(element);
    }
    if (DcmPixelSequence* fragments = fragmentsOf(element)) {
        // The first item is the offset table.
        const unsigned long count = fragments->card() > 0 ? fragments->card() - 1 : 0;
        return count == 1 ? QStringLiteral("1 fragment") : QStringLiteral("%1 fragments").arg(count);
    }
    const Uint32 length = element.getLengthField();
    // 64 bytes are still written out, 65 become "65 bytes". Encapsulated pixel data has already
    // returned above, so the length here is that of a plain value.
    if (length <= shownBinaryBytes) {
        return stringValue(element);
    }
    return QStringLiteral("%1 bytes").arg(length);
}

// A container's own lines: those its print has before its children and after them.
struct Frame
{
    QStringList header;
    QStringList footer;
};

// The children of a data set, meta header, item or sequence, in order.
std::vector<DcmObject*> childrenOf(DcmObject& container)
{
    // The pointers are borrowed: they stay valid only as long as the container keeps its children.
    std::vector<DcmObject*> children;
    // A file format is a sequence of two items, its meta header and its data set.
    if (container.ident() == EVR_SQ || container.ident() == EVR_fileFormat) {
        auto& sequence = static_cast<DcmSequenceOfItems&>(container);
        for (unsigned long i = 0; i < sequence.card(); ++i) {
            children.push_back(sequence.getItem(i));
        }
    } else {
        auto& item = static_cast<DcmItem&>(container);
        for (unsigned long i = 0; i < item.card(); ++i) {
            children.push_back(item.getElement(i));
        }
    }
    return children;
}

// Splits the print of a container at level into its own lines and its children's (printed at childLevel).
// A sequence or an item ends with its delimitation line, a meta header or data set has no line after its
// elements.
Frame frameOf(DcmObject& container, int level, int childLevel)
{
    // Prints the container whole, prints its children again on their own and cuts that text out of
    // the middle. With a print of lines H, A, B, F and children A and B, the header is H and the
    // footer F. childLevel must be the level the container itself uses for its children, or the
    // indentation differs and nothing is found.
    const QString whole = printed(container, level);
    QString inner;
    for (DcmObject* child : childrenOf(container)) {
        inner += printed(*child, childLevel);
    }
    // Searching for an empty string would match at position 0 and put every line into the footer,
    // so a container without children takes the path below.
    const int at = inner.isEmpty() ? -1 : whole.indexOf(inner);
    if (at >= 0) {
        return Frame{linesOf(whole.left(at)), linesOf(whole.mid(at + inner.size()))};
    }
    Frame frame{linesOf(whole), {}};
    const bool delimited = container.ident() == EVR_SQ || container.ident() == EVR_item;
    // An empty sequence prints an opening and a delimitation line, which become header and footer.
    // A single line stays in the header.
    if (delimited && frame.header.size() > 1) {
        frame.footer << frame.header.takeLast();
    }
    return frame;
}

// One walk over two files that collects their differences and, when asked, lays their dumps side by side.
class Comparison
{
public:
    Comparison(const DiffIgnoreList& ignore, bool withLines, FileDiff& out)
        : m_ignore(ignore), m_withLines(withLines), m_out(out)
    {
    }

    void compare(DcmFileFormat& left, DcmFileFormat& right)
    {
        // The file format's print holds the meta header and the data set at its own level.
        if (m_withLines) {
            const Frame leftFrame = frameOf(left, 0, 0);
            const Frame rightFrame = frameOf(right, 0, 0);
            same(leftFrame.header, rightFrame.header);
        }
        // The meta header goes first, as in the dump. Both walks start with an empty path and with
        // nothing covered by the ignore list.
        container(*left.getMetaInfo(), *right.getMetaInfo(), 0, QString(), false);
        container(*left.getDataset(), *right.getDataset(), 0, QString(), false);
    }

private:
    // The lines that two containers printed at level show around their contents; none without lines.
    std::pair<Frame, Frame> framesOf(DcmObject& left, DcmObject& right, int level) const
    {
        // Building frames prints the contents of nested containers again at each level, a cost
        // spared when only the differences are wanted. Empty frames then make the calls to same
        // add nothing.
        if (!m_withLines) {
            return {};
        }
        // These levels must agree with the level + 1 that container and sequence pass on to their
        // children.
        return {frameOf(left, level, level + 1), frameOf(right, level, level + 1)};
    }

    // Two data sets, meta headers or items printed at level: their own lines around their elements.
    void container(DcmItem& left, DcmItem& right, int level, const QString& prefix, bool ignored)
    {
        const auto [leftFrame, rightFrame] = framesOf(left, right, level);
        // Header, contents and footer are added in this order because lines can only be appended.
        same(leftFrame.header, rightFrame.header);
        elements(left, right, level + 1, prefix, ignored);
        same(leftFrame.footer, rightFrame.footer);
    }

    // Matches the elements of two items by tag; both lists are in ascending order of tags.
    void elements(DcmItem& left, DcmItem& right, int level, const QString& prefix, bool ignored)
    {
        const unsigned long leftCount = left.card();
        const unsigned long rightCount = right.card();
        unsigned long i = 0;
        unsigned long j = 0;
        while (i < leftCount || j < rightCount) {
            // A list that has run out yields null, which sends the rest of the other list to
            // oneSided. With tags 1, 3 on the left and 3, 5 on the right, 1 is reported as left
            // only, 3 is compared and 5 is right only. At least one index moves in each round, so
            // the loop ends.
            DcmElement* a = i < leftCount ? left.getElement(i) : nullptr;
            DcmElement* b = j < rightCount ? right.getElement(j) : nullptr;
            if (a && (!b || a->getTag() < b->getTag())) {
                oneSided(*a, DifferenceKind::OnlyLeft, level, prefix, ignored);
                ++i;
            } else if (b && (!a || b->getTag() < a->getTag())) {
                oneSided(*b, DifferenceKind::OnlyRight, level, prefix, ignored);
                ++j;
            } else {
                element(*a, *b, level, prefix, ignored);
                ++i;
                ++j;
            }
        }
    }

    void element(DcmElement& left, DcmElement& right, int level, const QString& prefix, bool ignored)
    {
        // Coverage is inherited: once a sequence is on the ignore list, everything inside it
        // counts as ignored too.
        const bool covered = ignored || m_ignore.ignores(left.getTag());
        if (left.ident() == EVR_SQ && right.ident() == EVR_SQ) {
            sequence(static_cast<DcmSequenceOfItems&>(left), static_cast<DcmSequenceOfItems&>(right), level,
                     prefix, covered);
            return;
        }
        // A sequence facing a value that is no sequence is always a change; sameValue must not be
        // given a sequence.
        const bool equal = left.ident() != EVR_SQ && right.ident() != EVR_SQ && sameValue(left, right);
        // Equal values can still print differently, for instance with another length because of
        // padding, so each side keeps its own lines.
        const QStringList leftLines = m_withLines ? linesOf(printed(left, level)) : QStringList();
        const QStringList rightLines = m_withLines ? linesOf(printed(right, level)) : QStringList();
        if (equal) {
            same(leftLines, rightLines);
            return;
        }
        ElementDifference difference = describe(left, DifferenceKind::Changed, prefix, covered);
        bool rightIsText = false;
        // describe has filled in the left value only.
        difference.rightValue = valueText(right, rightIsText);
        difference.valuesAreText = difference.valuesAreText && rightIsText;
        add(std::move(difference), leftLines, rightLines);
    }

    void sequence(DcmSequenceOfItems& left, DcmSequenceOfItems& right, int level, const QString& prefix,
                  bool ignored)
    {
        const auto [leftFrame, rightFrame] = framesOf(left, right, level);
        same(leftFrame.header, rightFrame.header);
        const QString path = prefix + tagText(left);
        // Items pair up by position: with 3 items on the left and 2 on the right, items 1 and 2
        // are compared and item 3 is left only. An item inserted at the front therefore shifts all
        // later pairs.
        const unsigned long common = std::min(left.card(), right.card());
        for (unsigned long i = 0; i < common; ++i) {
            container(*left.getItem(i), *right.getItem(i), level + 1,
                      path + QStringLiteral(" item %1 > ").arg(i + 1), ignored);
        }
        for (unsigned long i = common; i < std::max(left.card(), right.card()); ++i) {
            // Past the common count exactly one side still has an item, so the side not chosen
            // here is known to lack it.
            const bool onLeft = i < left.card();
            DcmItem& item = *(onLeft ? left.getItem(i) : right.getItem(i));
            ElementDifference difference;
            difference.kind = onLeft ? DifferenceKind::OnlyLeft : DifferenceKind::OnlyRight;
            difference.path = path + QStringLiteral(" item %1").arg(i + 1);
            difference.tag = left.getTag();
            difference.keyword = keywordOf(left);
            difference.item = static_cast<int>(i + 1);
            difference.ignored = ignored;
            const QString value = item.card() == 1 ? QStringLiteral("1 element")
                                                   : QStringLiteral("%1 elements").arg(item.card());
            (onLeft ? difference.leftValue : difference.rightValue) = value;
            // The whole item is printed as one block and its elements are not walked, so it makes
            // a single difference however much it holds.
            const QStringList lines = m_withLines ? linesOf(printed(item, level + 1)) : QStringList();
            add(std::move(difference), onLeft ? lines : QStringList(), onLeft ? QStringList() : lines);
        }
        same(leftFrame.footer, rightFrame.footer);
    }

    void oneSided(DcmElement& element, DifferenceKind kind, int level, const QString& prefix, bool ignored)
    {
        // A sequence on one side only is not descended into: only its own tag and the coverage
        // from above decide whether it is ignored, not the tags within it.
        const bool covered = ignored || m_ignore.ignores(element.getTag());
        ElementDifference difference = describe(element, kind, prefix, covered);
        if (kind == DifferenceKind::OnlyRight) {
            // describe puts the value on the left, so for the right side it is moved over, leaving
            // the left value empty.
            std::swap(difference.leftValue, difference.rightValue);
        }
        const QStringList lines = m_withLines ? linesOf(printed(element, level)) : QStringList();
        const bool onLeft = kind == DifferenceKind::OnlyLeft;
        // The empty list for the missing side makes pair fill that side with blank lines.
        add(std::move(difference), onLeft ? lines : QStringList(), onLeft ? QStringList() : lines);
    }

    // A difference of the element, with its value as the left value.
    static ElementDifference describe(DcmElement& element, DifferenceKind kind, const QString& prefix,
                                      bool ignored)
    {
        ElementDifference difference;
        difference.kind = kind;
        difference.path = prefix + tagText(element);
        difference.tag = element.getTag();
        difference.keyword = keywordOf(element);
        difference.leftValue = valueText(element, difference.valuesAreText);
        difference.ignored = ignored;
        return difference;
    }

    void add(ElementDifference difference, const QStringList& leftLines, const QStringList& rightLines)
    {
        LineMark mark = LineMark::None;
        // An ignored difference is still listed and its lines still appear, but it gets no mark
        // and no entry in differenceLines, so stepping through the differences passes over it.
        if (difference.ignored) {
            ++m_out.counts.ignored;
        } else {
            switch (difference.kind) {
            case DifferenceKind::Changed:
                ++m_out.counts.changed;
                mark = LineMark::Changed;
                break;
            case DifferenceKind::OnlyLeft:
                ++m_out.counts.onlyLeft;
                mark = LineMark::OnlyLeft;
                break;
            case DifferenceKind::OnlyRight:
                ++m_out.counts.onlyRight;
                mark = LineMark::OnlyRight;
                break;
            }
            if (m_withLines) {
                // Taken before pair appends anything, so the index is that of the difference's
                // first line: with 40 lines in place it is 40. Since lines only grow, the list
                // stays ascending, which the binary searches of nextDifference and
                // previousDifference rely on.
                m_out.dumps.differenceLines.push_back(static_cast<int>(m_out.dumps.lines.size()));
            }
        }
        m_out.differences.push_back(std::move(difference));
        pair(leftLines, rightLines, mark);
    }

    void same(const QStringList& leftLines, const QStringList& rightLines)
    {
        pair(leftLines, rightLines, LineMark::None);
    }

    // Puts the lines side by side, the shorter side padded with blank lines.
    void pair(const QStringList& leftLines, const QStringList& rightLines, LineMark mark)
    {
        // Three lines against one give three rows, the last two blank on the shorter side; two
        // empty lists give none.
        const int count = std::max(leftLines.size(), rightLines.size());
        for (int i = 0; i < count; ++i) {
            AlignedDumps::Line line;
            line.mark = mark;
            line.leftBlank = i >= leftLines.size();
            line.rightBlank = i >= rightLines.size();
            if (!line.leftBlank) {
                line.left = leftLines.at(i);
            }
            if (!line.rightBlank) {
                line.right = rightLines.at(i);
            }
            m_out.dumps.lines.push_back(std::move(line));
        }
    }

    // Held by reference, as is the output, so both must outlive the walk.
    const DiffIgnoreList& m_ignore;
    const bool m_withLines;
    FileDiff& m_out;
};

// Loads a file as the dump does (long values left on disk) and converts its text values to UTF-8.
std::unique_ptr<DcmFileFormat> loadForDiff(const fs::path& path, QString& notice)
{
    // Checked before the file is opened, because opening a pipe could block.
    Dicom::requireRegularFile(path);
    auto file = std::make_unique<DcmFileFormat>();
    // Values longer than DCM_MaxReadLength stay on disk and are fetched during the comparison, so
    // the file has to remain in place until that is done.
    const OFCondition loaded = Dicom::loadFileFromDisk(*file, path, DCM_MaxReadLength);
    if (loaded.bad()) {
        throw Dicom::Exception(Dicom::loadFailureText(path, loaded));
    }
    // Must come before any comparison, as sameValue compares strings as they are stored. Only the
    // data set is converted, not the meta header.
    notice = QString::fromStdString(
        Dicom::undecodedNotice(Dicom::convertToUtf8KeepingDeclaration(*file->getDataset())));
    return file;
}

QString sideText(const std::vector<AlignedDumps::Line>& lines, bool left)
{
    QString text;
    for (const AlignedDumps::Line& line : lines) {
        // Blank bands add empty lines, so row i is line i in both texts.
        text += left ? line.left : line.right;
        text += QLatin1Char('\n');
    }
    return text;
}

} // namespace

QString diffSummary(const DiffCounts& counts, const QString& leftName, const QString& rightName)
{
    QString text = counts.identical() ? QStringLiteral("identical")
                                      : QStringLiteral("%1 changed, %2 only in %3, %4 only in %5")
                                            .arg(counts.changed)
                                            .arg(counts.onlyLeft)
                                            .arg(leftName)
                                            .arg(counts.onlyRight)
                                            .arg(rightName);
    // Ignored differences leave the verdict alone, so "identical, 3 ignored" is a possible result.
    if (counts.ignored > 0) {
        text += QStringLiteral(", %1 ignored").arg(counts.ignored);
    }
    return text;
}

QString AlignedDumps::leftText() const
{
    return sideText(lines, true);
}

QString AlignedDumps::rightText() const
{
    return sideText(lines, false);
}

int AlignedDumps::nextDifference(int line) const
{
    const auto next = std::upper_bound(differenceLines.begin(), differenceLines.end(), line);
    return next == differenceLines.end() ? -1 : *next;
}

int AlignedDumps::previousDifference(int line) const
{
    const auto next = std::lower_bound(differenceLines.begin(), differenceLines.end(), line);
    return next == differenceLines.begin() ? -1 : *std::prev(next);
}

FileDiff compareLoadedFiles(DcmFileFormat& left, DcmFileFormat& right, const DiffIgnoreList& ignore,
                            bool alignedDumps)
{
    FileDiff diff;
    Comparison(ignore, alignedDumps, diff).compare(left, right);
    return diff;
}

FileDiff compareFiles(const fs::path& left, const fs::path& right, const DiffIgnoreList& ignore,
                      bool alignedDumps)
{
    QString leftNotice;
    QString rightNotice;
    const std::unique_ptr<DcmFileFormat> leftFile = loadForDiff(left, leftNotice);
    const std::unique_ptr<DcmFileFormat> rightFile = loadForDiff(right, rightNotice);
    // Both files stay loaded through this call, since long values are still read through their
    // elements.
    FileDiff diff = compareLoadedFiles(*leftFile, *rightFile, ignore, alignedDumps);
    // Set afterwards because the comparison returns a fresh FileDiff that knows nothing of the
    // loading.
    diff.leftNotice = leftNotice;
    diff.rightNotice = rightNotice;
    return diff;
}

} // namespace Quillon
