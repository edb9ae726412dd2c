/*
 * Turns bytes in the character sets that a declaration lists into UTF-8 and back. The constructor
 * breaks the declaration into the starting G0 and G1 sets and the sets open to encoding, or into
 * one whole encoding. decode gathers neighbouring bytes of one set into runs that decodeRun
 * reshapes for iconv, while encode goes character by character through encodeCharacter and writes
 * an escape sequence where the set changes. Both keep their iconv converters in the codec for
 * later calls, and as these carry conversion state, a codec serves one thread at a time. Decoding
 * replaces what it cannot read and clears complete; encoding gives up the whole text.
 */
#include "dicom/TextCodec.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Quillon::Dicom {

// None stands for a half of the code table with no set in it and has no row in setInfos; each
// other value needs a row there, since infoOf relies on finding one.
enum class GraphicSet : int
{
    None,
    Ascii,
    Romaji,
    JisX0208,
    JisX0212,
    Katakana,
    KsX1001,
    Gb2312,
    Latin1,
    Latin2,
    Latin3,
    Latin4,
    Cyrillic,
    Arabic,
    Greek,
    Hebrew,
    Latin5,
    Latin9,
    Thai,
};

// One iconv conversion descriptor, opened once and reset before each text.
class IconvConverter
{
public:
    // A failed iconv_open is not reported here: the handle keeps the value -1, which isOpen tests
    // before each use.
    IconvConverter(const char* to, const char* from) : m_handle(iconv_open(to, from)) {}
    ~IconvConverter()
    {
        if (isOpen()) {
            iconv_close(m_handle);
        }
    }
    // The destructor closes the handle, so a copy would close it a second time.
    IconvConverter(const IconvConverter&) = delete;
    IconvConverter& operator=(const IconvConverter&) = delete;

    // Converts the whole input; each sequence that is not valid (unit bytes, or what is left of the input)
    // is replaced and the conversion goes on behind it. Returns false when something was replaced.
    bool convert(std::string_view input, std::size_t unit, std::string& output, std::string_view replacement)
    {
        bool clean = true;
        // Without a converter the text still keeps its rough length: one replacement per unit, so
        // 5 bytes with a unit of 2 give 3 replacements. Empty input counts as converted.
        if (!isOpen()) {
            for (std::size_t i = 0; i < input.size(); i += unit) {
                output += replacement;
            }
            return input.empty();
        }
        // A call without input puts the descriptor back in its initial state, so nothing from an
        // earlier text reaches into this one.
        iconv(m_handle, nullptr, nullptr, nullptr, nullptr);
        // iconv takes a non-const pointer by its signature but only reads the input.
        char* in = const_cast<char*>(input.data());
        std::size_t inLeft = input.size();
        char buffer[1024];
        while (inLeft > 0) {
            char* out = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t result = iconv(m_handle, &in, &inLeft, &out, &outLeft);
            // What was converted before a stop goes out first, so that a replacement lands at the
            // right place in the text.
            output.append(buffer, static_cast<std::size_t>(out - buffer));
            // A full buffer (E2BIG) is no error: iconv has moved in and inLeft forward, and the
            // next round goes on from there. On success inLeft is 0 and the loop ends.
            if (result != static_cast<std::size_t>(-1) || errno == E2BIG) {
                continue;
            }
            // The input may end inside a character, with fewer bytes left than a unit; without the
            // limit inLeft would wrap around below zero.
            const std::size_t skip = std::min(unit, inLeft);
            output += replacement;
            in += skip;
            inLeft -= skip;
            clean = false;
            iconv(m_handle, nullptr, nullptr, nullptr, nullptr);
        }
        return clean;
    }

    // Converts the whole input, or nothing when any of it cannot be converted.
    std::optional<std::string> convertStrictly(std::string_view input)
    {
        std::string output;
        // With the whole input as the unit, the first bad sequence skips all that is left and ends
        // the loop. The open test comes first because empty input makes the unit 0, by which the
        // loop for a closed converter would step.
        if (!isOpen() || !convert(input, input.size(), output, {})) {
            return std::nullopt;
        }
        return output;
    }

private:
    bool isOpen() const { return m_handle != reinterpret_cast<iconv_t>(-1); }

    iconv_t m_handle;
};

namespace {

const std::string_view replacementCharacter = "\xEF\xBF\xBD";
const char escape = '\x1B';

// How the bytes of a set in the ISO 2022 stream stand in the iconv encoding of its table.
enum class Form
{
    Ascii,       // itself
    Gr1,         // one byte of the right half, as it is
    Gr2,         // two bytes of the right half, as they are (EUC-KR, GB2312)
    Gl2,         // two bytes of the left half with bit 8 set (JIS X 0208 in EUC-JP)
    Gl2Shifted3, // 0x8F and two bytes of the left half with bit 8 set (JIS X 0212 in EUC-JP)
    Gr1Shifted2, // 0x8E and one byte of the right half (JIS X 0201 katakana in EUC-JP)
};

// One row ties a set to its escape sequence, to the half of the code table it fills and to the way
// its bytes are put to iconv.
struct SetInfo
{
    GraphicSet set;
    const char* designation; // the bytes after ESC
    // True when the set is designated to G1 and read from bytes of 0x80 and above, false when it
    // goes to G0 and is read from bytes below that.
    bool g1;
    Form form;
    // Null for the two sets whose bytes are copied without iconv; decoder and encoder must not be
    // asked for those.
    const char* iconvName;
};

// No designation is the beginning of another, so the order of the rows does not matter to
// designationAt.
const SetInfo setInfos[] = {
    {GraphicSet::Ascii, "(B", false, Form::Ascii, nullptr},
    {GraphicSet::Romaji, "(J", false, Form::Ascii, nullptr},
    {GraphicSet::JisX0208, "$B", false, Form::Gl2, "EUC-JP"},
    {GraphicSet::JisX0212, "$(D", false, Form::Gl2Shifted3, "EUC-JP"},
    {GraphicSet::Katakana, ")I", true, Form::Gr1Shifted2, "EUC-JP"},
    {GraphicSet::KsX1001, "$)C", true, Form::Gr2, "EUC-KR"},
    {GraphicSet::Gb2312, "$)A", true, Form::Gr2, "GB2312"},
    {GraphicSet::Latin1, "-A", true, Form::Gr1, "ISO-8859-1"},
    {GraphicSet::Latin2, "-B", true, Form::Gr1, "ISO-8859-2"},
    {GraphicSet::Latin3, "-C", true, Form::Gr1, "ISO-8859-3"},
    {GraphicSet::Latin4, "-D", true, Form::Gr1, "ISO-8859-4"},
    {GraphicSet::Cyrillic, "-L", true, Form::Gr1, "ISO-8859-5"},
    {GraphicSet::Arabic, "-G", true, Form::Gr1, "ISO-8859-6"},
    {GraphicSet::Greek, "-F", true, Form::Gr1, "ISO-8859-7"},
    {GraphicSet::Hebrew, "-H", true, Form::Gr1, "ISO-8859-8"},
    {GraphicSet::Latin5, "-M", true, Form::Gr1, "ISO-8859-9"},
    {GraphicSet::Latin9, "-b", true, Form::Gr1, "ISO-8859-15"},
    {GraphicSet::Thai, "-T", true, Form::Gr1, "TIS-620"},
};

// The set must not be None: the result of the search is dereferenced without a test.
const SetInfo& infoOf(GraphicSet set)
{
    return *std::find_if(std::begin(setInfos), std::end(setInfos),
                         [set](const SetInfo& info) { return info.set == set; });
}

// True for just the two G0 sets that are copied byte by byte. Latin1 and the other G1 sets give
// false, although some of them also take one byte a character, and so does None.
bool isSingleByte(GraphicSet set)
{
    return set == GraphicSet::Ascii || set == GraphicSet::Romaji;
}

// A defined term, as "ISO 2022 IR <number>" and, where the standard has it, as "ISO_IR <number>", with the
// sets it designates.
struct Term
{
    const char* number;
    bool hasPlainForm;
    GraphicSet g0;
    GraphicSet g1;
};

// A term with None as its G0 set leaves G0 to the constructor, which falls back to Ascii.
const Term terms[] = {
    {"6", false, GraphicSet::Ascii, GraphicSet::None},
    {"100", true, GraphicSet::Ascii, GraphicSet::Latin1},
    {"101", true, GraphicSet::Ascii, GraphicSet::Latin2},
    {"109", true, GraphicSet::Ascii, GraphicSet::Latin3},
    {"110", true, GraphicSet::Ascii, GraphicSet::Latin4},
    {"144", true, GraphicSet::Ascii, GraphicSet::Cyrillic},
    {"127", true, GraphicSet::Ascii, GraphicSet::Arabic},
    {"126", true, GraphicSet::Ascii, GraphicSet::Greek},
    {"138", true, GraphicSet::Ascii, GraphicSet::Hebrew},
    {"148", true, GraphicSet::Ascii, GraphicSet::Latin5},
    {"203", true, GraphicSet::Ascii, GraphicSet::Latin9},
    {"13", true, GraphicSet::Romaji, GraphicSet::Katakana},
    {"166", true, GraphicSet::Ascii, GraphicSet::Thai},
    {"87", false, GraphicSet::JisX0208, GraphicSet::None},
    {"159", false, GraphicSet::JisX0212, GraphicSet::None},
    {"149", false, GraphicSet::None, GraphicSet::KsX1001},
    {"58", false, GraphicSet::None, GraphicSet::Gb2312},
};

// The match is exact, case included: "ISO_IR 100" and "ISO 2022 IR 100" find the same row, while
// "ISO_IR 87" finds none because that row has no plain form.
const Term* findTerm(std::string_view name)
{
    const auto matches = [name](const Term& term) {
        return name == std::string("ISO 2022 IR ") + term.number ||
               (term.hasPlainForm && name == std::string("ISO_IR ") + term.number);
    };
    const auto found = std::find_if(std::begin(terms), std::end(terms), matches);
    return found == std::end(terms) ? nullptr : found;
}

// The terms that name an encoding of their own, without code extensions, and its iconv name.
const char* wholeEncoding(std::string_view name)
{
    if (name == "ISO_IR 192") {
        return "UTF-8";
    }
    if (name == "GB18030" || name == "GBK") {
        return name == "GBK" ? "GBK" : "GB18030";
    }
    return nullptr;
}

// Strips spaces only; the result is a view into the same text.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// Gives at least one term, and empty ones keep their place: "\ISO 2022 IR 87" yields an empty
// first term and "ISO 2022 IR 87", and an empty declaration yields one empty term. The views point
// into the declaration and must not outlive it.
std::vector<std::string_view> termsOf(std::string_view declaration)
{
    std::vector<std::string_view> result;
    while (true) {
        const std::size_t backslash = declaration.find('\\');
        result.push_back(trimmed(declaration.substr(0, backslash)));
        if (backslash == std::string_view::npos) {
            return result;
        }
        declaration.remove_prefix(backslash + 1);
    }
}

// CR, LF, FF and TAB return every set to the first term's, as the delimiters do.
bool isResetControl(unsigned char byte)
{
    return byte == '\r' || byte == '\n' || byte == '\f' || byte == '\t';
}

// The set whose designation stands at the start of text (the bytes after an ESC), if any.
const SetInfo* designationAt(std::string_view text)
{
    for (const SetInfo& info : setInfos) {
        if (text.substr(0, std::strlen(info.designation)) == info.designation) {
            return &info;
        }
    }
    return nullptr;
}

bool inRange(char byte, unsigned char low, unsigned char high)
{
    const auto value = static_cast<unsigned char>(byte);
    return value >= low && value <= high;
}

// The well-formed sequence at the start of text, or the maximal subpart of one that is not (at least one
// byte), as the Unicode Standard's table of well-formed UTF-8 byte sequences says.
struct Utf8Step
{
    std::size_t length;
    bool valid;
};

// The text must not be empty. The length never reaches past the end of the text, so callers can
// step by it whether or not the sequence is valid.
Utf8Step utf8Step(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return {1, true};
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;   // no overlong forms
        high = lead == 0xED ? 0x9F : high; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;   // no overlong forms
        high = lead == 0xF4 ? 0x8F : high; // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        // Only the second byte has a narrowed range. For E0 80 it must be at least A0, so the step
        // is one invalid byte; F0 9F 98 at the end of the text is one invalid step of three bytes.
        if (k >= text.size() || !inRange(text[k], k == 1 ? low : 0x80, k == 1 ? high : 0xBF)) {
            return {k, false};
        }
    }
    return {length, true};
}

} // namespace

// Each invalid step becomes one replacement character, so a cut-off sequence of three bytes leaves
// one mark and not three.
DecodedText decodeUtf8(std::string_view bytes)
{
    DecodedText text;
    text.utf8.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Step step = utf8Step(bytes.substr(i));
        if (step.valid) {
            text.utf8.append(bytes.data() + i, step.length);
        } else {
            text.utf8 += replacementCharacter;
            text.complete = false;
        }
        i += step.length;
    }
    return text;
}

// The sets designated to G0 and G1 at one point of a text; decode and encode each keep one that
// lasts for a single call.
struct TextCodec::State
{
    GraphicSet g0;
    GraphicSet g1;
};

TextCodec::TextCodec(std::string_view declaration)
    : m_initialG0(GraphicSet::Ascii), m_initialG1(GraphicSet::None)
{
    const std::vector<std::string_view> names = termsOf(declaration);
    // Escape sequences count when there are several terms or when any term has the "ISO 2022"
    // form. With "ISO_IR 100" alone, decode passes an ESC through as an ordinary control
    // character.
    m_extensions = names.size() > 1;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        m_extensions = m_extensions || name.substr(0, 8) == "ISO 2022";
        if (name.empty()) {
            continue;
        }
        // A whole encoding counts only as the first term; in a later place it is not found among
        // the terms and ends up in m_unknownTerms.
        if (const char* whole = wholeEncoding(name); whole && i == 0) {
            m_wholeEncoding = whole;
            continue;
        }
        const Term* term = findTerm(name);
        if (!term) {
            m_unknownTerms.emplace_back(name);
            continue;
        }
        if (i == 0) {
            // Values start in the first term's sets; a two-byte G0 set cannot hold the delimiters.
            m_initialG0 = isSingleByte(term->g0) ? term->g0 : GraphicSet::Ascii;
            m_initialG1 = term->g1;
        }
        // encode tries these sets in the order of the declaration. "ISO 2022 IR 13\ISO 2022 IR 87"
        // gives Katakana, then JisX0208; Romaji is left out because ASCII characters are written
        // without a search.
        for (GraphicSet set : {term->g0, term->g1}) {
            if (set != GraphicSet::None && !isSingleByte(set)) {
                m_declaredSets.push_back(set);
            }
        }
    }
}

TextCodec::~TextCodec() = default;

TextCodec::State TextCodec::initialState() const
{
    return State{m_initialG0, m_initialG1};
}

// Opens the converter on the first request for the set. The set needs an iconv name, which rules
// out None, Ascii and Romaji.
IconvConverter& TextCodec::decoder(GraphicSet set)
{
    std::unique_ptr<IconvConverter>& converter = m_decoders[set];
    if (!converter) {
        converter = std::make_unique<IconvConverter>("UTF-8", infoOf(set).iconvName);
    }
    return *converter;
}

IconvConverter& TextCodec::encoder(GraphicSet set)
{
    std::unique_ptr<IconvConverter>& converter = m_encoders[set];
    if (!converter) {
        converter = std::make_unique<IconvConverter>(infoOf(set).iconvName, "UTF-8");
    }
    return *converter;
}

// Delimiters matter only without a whole encoding: at each of them the sets return to those of the
// first term.
DecodedText TextCodec::decode(std::string_view bytes, std::string_view delimiters)
{
    DecodedText text;
    if (m_wholeEncoding == "UTF-8") {
        return decodeUtf8(bytes);
    }
    if (m_wholeEncoding) {
        if (!m_wholeDecoder) {
            m_wholeDecoder = std::make_unique<IconvConverter>("UTF-8", m_wholeEncoding->c_str());
        }
        // A unit of 1 gives up one byte at a bad sequence and tries again at the next, as the
        // length of the broken character is not known.
        text.complete = m_wholeDecoder->convert(bytes, 1, text.utf8, replacementCharacter);
        return text;
    }

    State state = initialState();
    std::string run;
    GraphicSet runSet = GraphicSet::None;
    // Must come before anything is appended to the text directly, or characters still waiting in
    // the run would end up behind it.
    const auto flush = [&] {
        if (!run.empty()) {
            decodeRun(runSet, run, text);
            run.clear();
        }
    };
    // Bytes are collected because iconv needs both bytes of a two-byte character in one call; a
    // change of set closes the run.
    const auto addToRun = [&](GraphicSet set, char byte) {
        if (set != runSet) {
            flush();
            runSet = set;
        }
        run += byte;
    };
    const auto replace = [&] {
        flush();
        text.utf8 += replacementCharacter;
        text.complete = false;
    };

    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == escape && m_extensions) {
            const SetInfo* designated = designationAt(bytes.substr(i + 1));
            // Only the ESC is replaced; the bytes behind it are then read as text in the current
            // sets.
            if (!designated) {
                replace();
                continue;
            }
            flush();
            (designated->g1 ? state.g1 : state.g0) = designated->set;
            // Moves to the last byte of the designation, and the loop steps past it: with ESC at 4
            // and "$)C" behind it, i becomes 7 and reading goes on at 8.
            i += std::strlen(designated->designation);
            continue;
        }
        if (byte >= 0x80) {
            if (state.g1 == GraphicSet::None) {
                replace();
            } else {
                addToRun(state.g1, bytes[i]);
            }
            continue;
        }
        const bool twoByteG0 = !isSingleByte(state.g0);
        // In a two-byte set a byte such as 0x5C is half of a character and not a backslash, so it
        // is taken here before the delimiters are looked at. Space, controls and 0x7F fall through
        // and stand for themselves.
        if (twoByteG0 && byte > 0x20 && byte < 0x7F) {
            addToRun(state.g0, bytes[i]);
            continue;
        }
        flush();
        if (isResetControl(byte) || (!twoByteG0 && delimiters.find(bytes[i]) != std::string_view::npos)) {
            state = initialState();
        }
        text.utf8 += bytes[i];
    }
    flush();
    return text;
}

// Reshapes the run for iconv and sets unit to the bytes one character takes in that shape, so that
// a bad character is skipped whole and the pairs behind it stay aligned.
void TextCodec::decodeRun(GraphicSet set, std::string_view run, DecodedText& text)
{
    const SetInfo& info = infoOf(set);
    std::string input;
    std::size_t unit = 1;
    switch (info.form) {
    case Form::Ascii:
    case Form::Gr1:
        input = run;
        break;
    case Form::Gr2:
        input = run;
        unit = 2;
        break;
    // For example 3B 33 becomes BB B3.
    case Form::Gl2:
        for (char byte : run) {
            input += static_cast<char>(byte | 0x80);
        }
        unit = 2;
        break;
    // The prefix goes before every first byte of a pair: 30 21 becomes 8F B0 A1. A lone last byte
    // still gets its prefix and is replaced as an incomplete character.
    case Form::Gl2Shifted3:
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (i % 2 == 0) {
                input += '\x8F';
            }
            input += static_cast<char>(run[i] | 0x80);
        }
        unit = 3;
        break;
    case Form::Gr1Shifted2:
        for (char byte : run) {
            input += '\x8E';
            input += byte;
        }
        unit = 2;
        break;
    }
    if (!decoder(set).convert(input, unit, text.utf8, replacementCharacter)) {
        text.complete = false;
    }
}

// Gives the bytes of one character as they stand in the stream, without a designation, or an empty
// string when the set does not hold it. The form is checked because an iconv encoding can cover
// several sets: EUC-JP writes halfwidth katakana U+FF71 as 8E B1, which Gl2 refuses for its first
// byte and Gr1Shifted2 returns as B1.
std::string TextCodec::encodeCharacter(GraphicSet set, std::string_view character)
{
    const std::optional<std::string> encoded = encoder(set).convertStrictly(character);
    if (!encoded) {
        return {};
    }
    const std::string& e = *encoded;
    switch (infoOf(set).form) {
    case Form::Ascii:
        return {};
    case Form::Gr1:
        // The lower limit keeps out the control codes 0x80 to 0x9F, which are not characters of
        // the set.
        return e.size() == 1 && inRange(e[0], 0xA0, 0xFF) ? e : std::string();
    case Form::Gr2:
        return e.size() == 2 && inRange(e[0], 0xA1, 0xFE) && inRange(e[1], 0xA1, 0xFE) ? e : std::string();
    case Form::Gl2:
        if (e.size() == 2 && inRange(e[0], 0xA1, 0xFE) && inRange(e[1], 0xA1, 0xFE)) {
            return {static_cast<char>(e[0] & 0x7F), static_cast<char>(e[1] & 0x7F)};
        }
        return {};
    case Form::Gl2Shifted3:
        if (e.size() == 3 && e[0] == '\x8F' && inRange(e[1], 0xA1, 0xFE) && inRange(e[2], 0xA1, 0xFE)) {
            return {static_cast<char>(e[1] & 0x7F), static_cast<char>(e[2] & 0x7F)};
        }
        return {};
    case Form::Gr1Shifted2:
        return e.size() == 2 && e[0] == '\x8E' && inRange(e[1], 0xA1, 0xDF) ? e.substr(1) : std::string();
    }
    return {};
}

// Returns nothing when the text is not valid UTF-8 or one character fits none of the sets, so no
// partial result gets out. Empty text gives an empty string.
std::optional<std::string> TextCodec::encode(std::string_view utf8, std::string_view delimiters)
{
    if (m_wholeEncoding) {
        if (!m_wholeEncoder) {
            m_wholeEncoder = std::make_unique<IconvConverter>(m_wholeEncoding->c_str(), "UTF-8");
        }
        return m_wholeEncoder->convertStrictly(utf8);
    }

    std::string out;
    State state = initialState();
    // Writing the sequence and noting the set belong together: state has to match what a reader of
    // out would have designated.
    const auto designate = [&](GraphicSet set) {
        const SetInfo& info = infoOf(set);
        out += escape;
        out += info.designation;
        (info.g1 ? state.g1 : state.g0) = set;
    };
    // Only G0 needs bytes to return; G1 returns to the first term's set by the same rule in the decoder.
    const auto returnToInitial = [&] {
        if (state.g0 != m_initialG0) {
            designate(m_initialG0);
        }
        state = initialState();
    };

    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            // The return comes before the control or delimiter is written, because behind a
            // two-byte set in G0 its byte could be read as half of a character.
            if (lead < 0x20 || lead == 0x7F || delimiters.find(utf8[i]) != std::string_view::npos) {
                returnToInitial();
            } else if (!isSingleByte(state.g0)) {
                // An ordinary ASCII character needs only G0 back; G1 stays, so the next character
                // from it needs no new escape sequence.
                designate(m_initialG0);
            }
            out += utf8[i];
            ++i;
            continue;
        }
        const Utf8Step step = utf8Step(utf8.substr(i));
        if (!step.valid) {
            return std::nullopt;
        }
        const std::size_t length = step.length;
        const std::string_view character = utf8.substr(i, length);
        // The sets in use come first, which avoids an escape sequence when one of them holds the
        // character.
        std::vector<GraphicSet> candidates{state.g1, state.g0};
        candidates.insert(candidates.end(), m_declaredSets.begin(), m_declaredSets.end());
        bool encoded = false;
        for (GraphicSet set : candidates) {
            // Keeps None away from infoOf and the sets without an iconv name away from encoder.
            if (set == GraphicSet::None || isSingleByte(set)) {
                continue;
            }
            const bool designated = infoOf(set).g1 ? state.g1 == set : state.g0 == set;
            // Without code extensions no escape sequence may be written, so only a set already in
            // place can be used.
            if (!designated && !m_extensions) {
                continue;
            }
            const std::string bytes = encodeCharacter(set, character);
            if (bytes.empty()) {
                continue;
            }
            // The designation waits until the character is known to fit, so a set that was only
            // tried leaves no trace in the output.
            if (!designated) {
                designate(set);
            }
            out += bytes;
            encoded = true;
            break;
        }
        if (!encoded) {
            return std::nullopt;
        }
        i += length;
    }
    // A value must not end in a two-byte set. With "\ISO 2022 IR 87", a character with the bytes
    // 3B 33 comes out as ESC $ B 3B 33 ESC ( B.
    returnToInitial();
    return out;
}

// Follows the same steps as decodeUtf8 but stops at the first invalid one; empty text counts as
// UTF-8.
bool isUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8Step(text.substr(i));
        if (!step.valid) {
            return false;
        }
        i += step.length;
    }
    return true;
}

} // namespace Quillon::Dicom
