/*
 * Converts the text values of a dataset to UTF-8, and encodes the UTF-8 values of a query in the
 * character set it declares. Both directions find the values with forEachTextValue, pass over
 * plain ASCII, and try the toolkit's converter before falling back to TextCodec. They differ in
 * how they treat failure: decoding collects the values it could not wholly decode, for the message
 * functions to word, while encoding throws at the first value that does not fit.
 */
#include "dicom/CharacterSet.h"

#include "dicom/Exception.h"
#include "dicom/TextCodec.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

namespace Quillon::Dicom {

namespace {

const char* const utf8CharacterSet = "ISO_IR 192";
// How many values undecodedNotice names before it only counts the rest.
const std::size_t noticeElements = 3;

// The raw bytes of a text element (all its values, separated by backslashes); empty when it has none.
std::string_view rawValue(DcmElement& element)
{
    // The view returned points into the element's own buffer, so it must not be used after the
    // element's value is replaced.
    char* value = nullptr;
    Uint32 length = 0;
    if (element.getString(value, length).bad() || !value) {
        return {};
    }
    return std::string_view(value, length);
}

// Bytes that read the same in every character set: ASCII without the escape that switches sets.
bool isPlainAscii(std::string_view value)
{
    // A value with an escape may consist only of bytes below 0x80 and still stand for other
    // characters, as in ISO 2022 Japanese, so it has to be converted. An empty value counts as
    // plain, which keeps elements without a value out of both conversions.
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && byte != 0x1B;
    });
}

// Under code extensions the active set falls back to the initial one at these characters. They
// depend on the VR: a person name also has ^ and = where other texts have only the backslash or
// none.
std::string delimitersOf(const DcmElement& element)
{
    return DcmVR(element.getVR()).getDelimiterChars().c_str();
}

std::string tagText(DcmElement& element)
{
    // A copy, because looking up the name may store it in the tag.
    DcmTag tag = element.getTag();
    return fmt::format("{} {}", tag.toString().c_str(), tag.getTagName());
}

std::string declarationOf(DcmItem& item, const std::string& inherited)
{
    // Presence decides, not content: an item whose own (0008,0005) is empty goes back to the
    // default repertoire even inside a dataset that declares ISO_IR 100.
    if (!item.tagExists(DCM_SpecificCharacterSet)) {
        return inherited;
    }
    OFString declared;
    // The array form keeps all values joined by backslashes; a declaration with code extensions
    // has several, and the first may be empty.
    item.findAndGetOFStringArray(DCM_SpecificCharacterSet, declared);
    return declared.c_str();
}

// Receives a text value with the declaration in force for it and the sequences and items that hold it.
using TextValueVisitor =
    std::function<void(DcmElement& element, const std::string& declaration, const std::string& path)>;

// Calls visit for every value that (0008,0005) rules, in the item and in the items of its sequences, depth
// first; a sequence item's own (0008,0005) rules its values and its items'.
void forEachTextValue(DcmItem& item, const std::string& inherited, const std::string& path,
                      const TextValueVisitor& visit)
{
    // Settled before the loop, so it holds for every element of this item and is what nested items
    // inherit when they declare nothing themselves.
    const std::string declaration = declarationOf(item, inherited);
    for (unsigned long i = 0; i < item.card(); ++i) {
        DcmElement* element = item.getElement(i);
        if (!element) {
            continue;
        }
        if (element->ident() == EVR_SQ) {
            auto* sequence = static_cast<DcmSequenceOfItems*>(element);
            for (unsigned long j = 0; j < sequence->card(); ++j) {
                forEachTextValue(*sequence->getItem(j), declaration,
                                 fmt::format("{}{} item {} > ", path, tagText(*element), j + 1), visit);
            }
        } else if (element->isAffectedBySpecificCharacterSet()) {
            // (0008,0005) is itself a code string, which no character set rules, so it is not
            // visited and keeps the declaration it came with.
            visit(*element, declaration, path);
        }
    }
}

// Decodes the values of one declaration to UTF-8: through the toolkit where it converts a value to
// well-formed UTF-8, else through TextCodec, which also marks what it cannot decode.
class Utf8Decoder
{
public:
    explicit Utf8Decoder(const std::string& declaration) : m_codec(declaration)
    {
        // A declaration that the toolkit refuses is no error here: all its values then go to the
        // codec.
        m_toolkitSelected = m_toolkit.selectCharacterSet(declaration.c_str(), utf8CharacterSet).good();
    }

    DecodedText decode(std::string_view bytes, const std::string& delimiters)
    {
        if (m_toolkitSelected) {
            OFString converted;
            // A good status alone is not enough. Output that is not well-formed UTF-8 is dropped
            // and the original bytes are decoded again by the codec, which can report the value as
            // incomplete.
            if (m_toolkit.convertString(bytes.data(), bytes.size(), converted, delimiters.c_str()).good() &&
                isUtf8(std::string_view(converted.c_str(), converted.length()))) {
                return DecodedText{std::string(converted.c_str(), converted.length()), true};
            }
        }
        return m_codec.decode(bytes, delimiters);
    }

private:
    DcmSpecificCharacterSet m_toolkit;
    bool m_toolkitSelected = false;
    TextCodec m_codec;
};

// One conversion of a dataset: the decoders of the declarations met so far and what could not be decoded.
class Utf8Conversion
{
public:
    void convertItem(DcmItem& item)
    {
        forEachTextValue(item, std::string(), std::string(),
                         [this](DcmElement& element, const std::string& declaration,
                                const std::string& path) { convertValue(element, declaration, path); });
    }

    std::vector<UndecodedValue> undecoded;

private:
    void convertValue(DcmElement& element, const std::string& declaration, const std::string& path)
    {
        const std::string_view bytes = rawValue(element);
        if (isPlainAscii(bytes)) {
            return;
        }
        const DecodedText text = decoderFor(declaration).decode(bytes, delimitersOf(element));
        if (!text.complete) {
            undecoded.push_back(UndecodedValue{path + tagText(element), declaration});
        }
        // The bytes still point into the element, so they are compared before putString replaces
        // them. A value that is already correct UTF-8 is not written again.
        if (text.utf8 != bytes) {
            element.putString(text.utf8.c_str(), static_cast<Uint32>(text.utf8.size()));
        }
    }

    Utf8Decoder& decoderFor(const std::string& declaration)
    {
        // A new declaration gets an empty slot here, filled just below, so the converters are set
        // up once per declaration and not once per value.
        std::unique_ptr<Utf8Decoder>& decoder = m_decoders[declaration];
        if (!decoder) {
            decoder = std::make_unique<Utf8Decoder>(declaration);
        }
        return *decoder;
    }

    std::map<std::string, std::unique_ptr<Utf8Decoder>> m_decoders;
};

// Encodes UTF-8 values in one declaration: through the toolkit where it has the set without code
// extensions, else through TextCodec.
class QueryEncoder
{
public:
    explicit QueryEncoder(const std::string& declaration) : m_declaration(declaration), m_codec(declaration)
    {
        // With code extensions the toolkit is not asked at all: the illegal-call status merely
        // counts as not selected, which sends every value to the codec.
        const OFCondition selected =
            m_codec.usesCodeExtensions()
                ? OFCondition(EC_IllegalCall)
                : m_toolkit.selectCharacterSet(utf8CharacterSet, declaration.c_str());
        m_toolkitSelected = selected.good();
        // An unknown term matters only when the toolkit cannot take the set either. Throwing from
        // the constructor stops the query before any of its values has been changed.
        if (!m_toolkitSelected && !m_codec.unknownTerms().empty()) {
            throw Exception(fmt::format(
                "The query values cannot be encoded in the declared character set '{}': the term '{}' names "
                "no known character set",
                declaration, m_codec.unknownTerms().front()));
        }
    }

    std::string encode(DcmElement& element)
    {
        const std::string_view value = rawValue(element);
        const std::string delimiters = delimitersOf(element);
        if (m_toolkitSelected) {
            OFString converted;
            if (m_toolkit.convertString(value.data(), value.size(), converted, delimiters.c_str()).good()) {
                return std::string(converted.c_str(), converted.length());
            }
        }
        // Also reached when the toolkit has the set but fails on this one value; only when the
        // codec gives nothing as well is the value refused.
        if (std::optional<std::string> encoded = m_codec.encode(value, delimiters)) {
            return *encoded;
        }
        throw Exception(fmt::format("The value of {} cannot be encoded in the declared character set '{}': "
                                    "it holds characters that the set does not have",
                                    tagText(element), m_declaration));
    }

private:
    const std::string m_declaration;
    DcmSpecificCharacterSet m_toolkit;
    bool m_toolkitSelected = false;
    TextCodec m_codec;
};

} // namespace

std::vector<UndecodedValue> convertToUtf8KeepingDeclaration(DcmItem& dataset)
{
    Utf8Conversion conversion;
    conversion.convertItem(dataset);
    // A member of a local object is not moved on return by itself; without the move the list would
    // be copied.
    return std::move(conversion.undecoded);
}

std::string characterSetText(const std::string& declaration)
{
    return declaration.empty() ? std::string("the default repertoire") : fmt::format("'{}'", declaration);
}

std::string undecodedMessage(const UndecodedValue& value)
{
    return fmt::format("The value of {} could not be decoded from the character set {}: the bytes that are "
                       "not valid in it show as U+FFFD",
                       value.element, characterSetText(value.characterSet));
}

std::string undecodedNotice(const std::vector<UndecodedValue>& values)
{
    if (values.empty()) {
        return {};
    }
    std::string listed;
    // With five values the first three are listed, separated by semicolons, followed by "and 2
    // more"; with three or fewer nothing is added.
    for (std::size_t i = 0; i < std::min(values.size(), noticeElements); ++i) {
        listed += fmt::format("{}{} in {}", i == 0 ? "" : "; ", values[i].element,
                              characterSetText(values[i].characterSet));
    }
    if (values.size() > noticeElements) {
        listed += fmt::format(" and {} more", values.size() - noticeElements);
    }
    return fmt::format("{} could not be decoded; the bytes that are not valid in the character set show as "
                       "\xEF\xBF\xBD: {}",
                       values.size() == 1 ? "One value" : fmt::format("{} values", values.size()), listed);
}

void encodeQueryValues(DcmDataset& query, Reporter& reporter)
{
    // The pointers stay valid until the values are encoded below, because nothing in between
    // removes an element from the query.
    std::vector<DcmElement*> nonAscii;
    forEachTextValue(query, std::string(), std::string(),
                     [&nonAscii](DcmElement& element, const std::string&, const std::string&) {
                         if (!isPlainAscii(rawValue(element))) {
                             nonAscii.push_back(&element);
                         }
                     });
    if (nonAscii.empty()) {
        return;
    }

    if (!query.tagExists(DCM_SpecificCharacterSet)) {
        // The values are UTF-8 already, so declaring the set is enough and no value is rewritten.
        query.putAndInsertString(DCM_SpecificCharacterSet, utf8CharacterSet);
        reporter.warning(
            fmt::format("The query holds values that are not ASCII and declares no character set "
                        "(0008,0005): it is sent declaring {} (UTF-8)",
                        utf8CharacterSet));
        return;
    }
    OFString declared;
    query.findAndGetOFStringArray(DCM_SpecificCharacterSet, declared);
    if (declared == utf8CharacterSet) {
        return;
    }

    QueryEncoder encoder(declared.c_str());
    // Values are replaced one by one, so if a later one throws, the earlier ones already hold
    // encoded bytes and the query is no longer UTF-8 input for another call.
    for (DcmElement* element : nonAscii) {
        const std::string encoded = encoder.encode(*element);
        element->putString(encoded.c_str(), static_cast<Uint32>(encoded.size()));
    }
}

} // namespace Quillon::Dicom
