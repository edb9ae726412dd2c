#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quillon::Dicom {

// A graphic character set of the ISO 2022 stream and the iconv conversion of its table (TextCodec.cpp).
enum class GraphicSet : int;
class IconvConverter;

// A text value decoded to UTF-8. complete is false when some of its bytes could not be decoded; each of
// them (or each undecodable character) shows as U+FFFD, and everything around them is decoded as usual.
struct DecodedText
{
    std::string utf8;
    bool complete = true;
};

// Decodes and encodes the text values of one Specific Character Set (0008,0005) declaration. The ISO 2022
// code extensions are parsed here: the escape sequences that designate ASCII, JIS X 0201, JIS X 0208,
// JIS X 0212, KS X 1001, GB 2312, TIS 620 and the ISO 8859 parts to G0 or G1, and the return to the sets of
// the first term at the end of each value, at each delimiter and at CR, LF, FF and TAB. The C library's
// iconv supplies the table of each set (EUC-JP, EUC-KR, GB2312, TIS-620, ISO-8859-x); "GB18030" and "GBK"
// go through iconv as a whole, "ISO_IR 192" through decodeUtf8. JIS X 0201 Romaji is read as ASCII.
class TextCodec
{
public:
    // declaration: the value of (0008,0005) with its terms separated by backslashes; empty for the default
    // repertoire.
    explicit TextCodec(std::string_view declaration);
    ~TextCodec();
    TextCodec(const TextCodec&) = delete;
    TextCodec& operator=(const TextCodec&) = delete;

    // Whether the declaration switches between sets with escape sequences (more than one term, or a term
    // "ISO 2022 ...").
    bool usesCodeExtensions() const { return m_extensions; }
    // The terms of the declaration that name no character set known here.
    const std::vector<std::string>& unknownTerms() const { return m_unknownTerms; }

    // Decodes the bytes of one element (its values separated by backslashes). delimiters: the characters
    // besides CR, LF, FF and TAB before which the sets return to those of the first term ("\\^=" for a
    // person name, "\\" for the other multi-valued strings).
    DecodedText decode(std::string_view bytes, std::string_view delimiters);

    // Encodes UTF-8 text in the declared sets, with the escape sequences that designate them and a return to
    // the first term's G0 before each delimiter, control character and at the end. Empty when a character
    // has no code in any declared set or the text is not UTF-8.
    std::optional<std::string> encode(std::string_view utf8, std::string_view delimiters);

private:
    struct State;

    State initialState() const;
    IconvConverter& decoder(GraphicSet set);
    IconvConverter& encoder(GraphicSet set);
    // Decodes a run of bytes that all belong to one set of the ISO 2022 stream.
    void decodeRun(GraphicSet set, std::string_view run, DecodedText& text);
    // The bytes of one character in the set, as they stand in the ISO 2022 stream; empty when it has none.
    std::string encodeCharacter(GraphicSet set, std::string_view character);

    bool m_extensions = false;
    std::optional<std::string> m_wholeEncoding; // "ISO_IR 192", "GB18030", "GBK": the iconv name
    std::vector<GraphicSet> m_declaredSets;     // the sets beyond ASCII that the terms designate, in order
    std::vector<std::string> m_unknownTerms;
    GraphicSet m_initialG0;
    GraphicSet m_initialG1;
    std::map<GraphicSet, std::unique_ptr<IconvConverter>> m_decoders;
    std::map<GraphicSet, std::unique_ptr<IconvConverter>> m_encoders;
    std::unique_ptr<IconvConverter> m_wholeDecoder;
    std::unique_ptr<IconvConverter> m_wholeEncoder;
};

// Whether text is well-formed UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view text);

// The bytes as UTF-8 with each ill-formed sequence replaced by one U+FFFD per maximal subpart, as the
// Unicode Standard recommends; complete is false when something was replaced.
DecodedText decodeUtf8(std::string_view bytes);

} // namespace Quillon::Dicom
