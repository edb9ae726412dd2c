/*
 * Hands raw bytes to the parsers and looks only at how they end: results are dropped, the refusals
 * a parser is expected to throw are caught, and what else goes wrong surfaces as a crash, a hang
 * or a sanitizer's report. Some targets spend leading bytes on choosing a variant from a table
 * here, and seeds() writes its inputs by the same indexes, so tables and seeds must change
 * together. The targets that need files share one scratch folder per process, made at first use
 * and removed at exit.
 */
#include "FuzzTargets.h"

#include "DataSetBytes.h"

#include "cli/FindKey.h"
#include "cli/Subcommand.h"
#include "cli/TagArgument.h"
#include "dicom/CharacterSet.h"
#include "dicom/DataSetScan.h"
#include "dicom/FileLoad.h"
#include "dicom/QueryModel.h"
#include "dicom/ReceivedFile.h"
#include "dicom/TextCodec.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/oflog/oflog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

namespace FuzzTargets {

namespace {

using namespace Quillon;

// The toolkit's warnings about damaged input would drown the fuzzer's own output.
void quietOnce()
{
    // The lambda runs once, when the first call initialises the static; later calls pay only for
    // the check.
    static const bool quiet = [] {
        OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
        return true;
    }();
    (void)quiet;
}

// A folder of this process, removed at its end. The name is never destroyed, so that the removal at exit
// still has it.
const std::string& scratchFolder()
{
    // The exit handler is registered while this static is still being initialised. A plain static
    // string would register its destructor later, and exit runs such registrations in reverse, so
    // the string would be gone before the handler read it.
    static const std::string& folder = *[] {
        auto* path =
            new std::string((std::filesystem::temp_directory_path() / "orvane-fuzz-XXXXXX").string());
        // mkdtemp replaces the six X in place, so it needs the string's own writable buffer. The
        // targets have nowhere to write without the folder, hence the abort.
        if (!::mkdtemp(path->data())) {
            std::abort();
        }
        std::atexit([] { std::filesystem::remove_all(scratchFolder()); });
        return path;
    }();
    return folder;
}

// The position is part of the input format: receive() takes the first byte modulo 4, and seeds()
// prefixes 0 to 3 to data sets encoded to match. Reordering would change what stored inputs
// exercise.
const char* const syntaxes[] = {UID_LittleEndianExplicitTransferSyntax,
                                UID_LittleEndianImplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax,
                                UID_DeflatedExplicitVRLittleEndianTransferSyntax};

// charset() indexes this with the first byte, so an entry put in the middle shifts the meaning of
// the seeds and of stored inputs. A literal "\\" is one backslash, which separates the values of
// the declaration.
const char* const declarations[] = {"",
                                    "ISO_IR 100",
                                    "ISO_IR 101",
                                    "ISO_IR 109",
                                    "ISO_IR 110",
                                    "ISO_IR 144",
                                    "ISO_IR 127",
                                    "ISO_IR 126",
                                    "ISO_IR 138",
                                    "ISO_IR 148",
                                    "ISO_IR 203",
                                    "ISO_IR 13",
                                    "ISO_IR 166",
                                    "ISO_IR 192",
                                    "GB18030",
                                    "GBK",
                                    "ISO 2022 IR 6",
                                    "ISO 2022 IR 100",
                                    "\\ISO 2022 IR 87",
                                    "ISO 2022 IR 13\\ISO 2022 IR 87",
                                    "\\ISO 2022 IR 87\\ISO 2022 IR 159",
                                    "\\ISO 2022 IR 149",
                                    "\\ISO 2022 IR 58",
                                    "ISO 2022 IR 6\\ISO 2022 IR 166",
                                    "ISO 2022 IR 100\\ISO 2022 IR 144\\ISO 2022 IR 126",
                                    "NOT A SET\\ISO_IR 100"};
constexpr std::size_t declarationCount = sizeof declarations / sizeof declarations[0];

// The bytes of a string literal, NUL bytes and all.
template <std::size_t N> std::string literal(const char (&bytes)[N])
{
    // N counts the literal's closing NUL, which is left off. Building the string from a plain
    // pointer would stop at the first NUL, and some charset seeds have one as their second byte.
    return std::string(bytes, N - 1);
}

} // namespace

void scan(const std::uint8_t* data, std::size_t size)
{
    // One request serves all five passes, and each pass gets its own MemoryInput, so none depends
    // on how far the one before it read.
    Dicom::ScanRequest request;
    request.wanted = {DCM_SOPInstanceUID, DCM_PatientName, DCM_StudyInstanceUID};
    request.inflatedLimit = 1 << 20;
    request.maxValueLength = 1024;
    {
        Dicom::MemoryInput input(data, size);
        Dicom::scanFile(input, request);
    }
    // These two settings stay on for the three bare data set passes below; only the file pass
    // above ran with their defaults.
    request.stopAfterWanted = true;
    // The tag lies above SOP Instance UID (0008,0018) and Patient's Name (0010,0010) but below
    // Study Instance UID (0020,000D), so one wanted tag is beyond the stop.
    request.stopTag = DcmTagKey(0x0020, 0x0000);
    {
        Dicom::MemoryInput input(data, size);
        Dicom::scanFile(input, request);
    }
    // The bytes do not choose the encoding here: the same input is read as each of the three.
    for (E_TransferSyntax syntax :
         {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit, EXS_BigEndianExplicit}) {
        Dicom::MemoryInput input(data, size);
        Dicom::scanDataSet(input, syntax, request);
    }
}

void fileLoad(const std::uint8_t* data, std::size_t size)
{
    quietOnce();
    // Each call overwrites the same file, so two calls in one process must not overlap. Separate
    // processes have separate folders.
    const std::filesystem::path path = scratchFolder() + "/input.dcm";
    {
        // The inner block closes the stream, which flushes the bytes before the readers open the
        // path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Dicom::readMetaKey(path);
    // Two plain values and a sequence, and not in ascending order: Patient's Name (0010,0010)
    // stands before SOP Instance UID (0008,0018).
    const std::vector<DcmTagKey> tags{DCM_PatientName, DCM_SOPInstanceUID, DCM_ReferencedSeriesSequence};
    {
        // Each load below starts from an empty object, so elements of one load cannot affect the
        // next.
        DcmDataset dataset;
        Dicom::loadElements(dataset, path, tags, DCM_MaxReadLength);
    }
    {
        DcmDataset dataset;
        Dicom::loadElements(dataset, path, tags, DCM_MaxReadLength, true);
    }
    {
        DcmFileFormat file;
        Dicom::loadFileUntilTag(file, path, DCM_MaxReadLength);
    }
    {
        DcmFileFormat file;
        // (0008,0019) is the tag number right after SOP Instance UID (0008,0018).
        Dicom::loadFileUntilTag(file, path, DCM_MaxReadLength, DcmTagKey(0x0008, 0x0019));
    }
}

void charset(const std::uint8_t* data, std::size_t size)
{
    quietOnce();
    // Both selector bytes must be there. An input of exactly two bytes goes on with an empty text.
    if (size < 2) {
        return;
    }
    const std::string declaration = declarations[data[0] % declarationCount];
    // The second byte modulo 3 picks the entry, so 0 takes the first and 5 the last. Decoding and
    // encoding get the same one.
    static const char* const delimiters[] = {"\\^=", "\\", ""};
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    Dicom::TextCodec codec(declaration);
    const Dicom::DecodedText decoded = codec.decode(bytes, delimiters[data[1] % 3]);
    // Encodes what was just decoded; the result is not compared with the input, since damaged
    // bytes need not survive the round trip.
    codec.encode(decoded.utf8, delimiters[data[1] % 3]);
    Dicom::decodeUtf8(bytes);
    Dicom::isUtf8(bytes);
    // The same bytes as values of a data set, converted as the dump converts them.
    DcmDataset dataset;
    dataset.putAndInsertString(DCM_SpecificCharacterSet, declaration.c_str());
    const std::string value(bytes);
    // The length is passed along so that NUL bytes stay in the value. The three elements differ in
    // kind: a person name, a text that backslashes split into values, and a long text in which a
    // backslash is an ordinary character.
    dataset.putAndInsertOFStringArray(DCM_PatientName, OFString(value.data(), value.size()));
    dataset.putAndInsertOFStringArray(DCM_StudyDescription, OFString(value.data(), value.size()));
    dataset.putAndInsertOFStringArray(DCM_ImageComments, OFString(value.data(), value.size()));
    Dicom::convertToUtf8KeepingDeclaration(dataset);
}

void receive(const std::uint8_t* data, std::size_t size)
{
    quietOnce();
    if (size < 1) {
        return;
    }
    // Made and prepared once per process, before the first create(), and never destroyed; its
    // folder goes with the scratch folder at exit.
    static Dicom::ReceivedFileWriter& writer = *[] {
        auto* made = new Dicom::ReceivedFileWriter(scratchFolder() + "/received", Dicom::FolderLayout::Flat);
        made->prepare();
        return made;
    }();
    const char* syntax = syntaxes[data[0] % 4];
    // The class and instance UID are fixed, so the data set's own may differ from the ones
    // announced here.
    std::unique_ptr<Dicom::IncomingFile> file =
        writer.create(UID_SecondaryCaptureImageStorage, "1.2.826.0.1.5550199.7.1", syntax, "FUZZ");
    file->stream().write(data + 1, static_cast<offile_off_t>(size - 1));
    // KeepFailure is an accepted answer to damaged data. Another exception would leave the target
    // and end the run as a finding.
    try {
        const Dicom::KeptFile kept = writer.keep(*file);
        // Removing the kept file stops the folder from growing, and the next input, announced with
        // the same UID, does not meet it.
        if (!kept.duplicate) {
            ::unlink(kept.path.c_str());
        }
    } catch (const Dicom::KeepFailure&) {
    }
}

void keys(const std::uint8_t* data, std::size_t size)
{
    // Invalid UTF-8 becomes replacement characters, and the explicit length keeps NUL characters
    // in the text.
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    // Each parser has its own try, so that a refusal by one does not keep the text from the next.
    try {
        Cli::parseTag(text);
    } catch (const Cli::UsageError&) {
    }
    try {
        Cli::parseTagPath(text);
    } catch (const Cli::UsageError&) {
    }
    // Each line a -k argument into one layout, as repeated options fill it.
    RootModelItem root;
    // A refused line does not end the loop, and later lines meet what earlier ones left in root.
    // Empty parts are kept: an empty input still tries one empty argument.
    for (const QString& argument : text.split(QLatin1Char('\n'))) {
        try {
            Cli::addKey(root, argument);
        } catch (const Cli::UsageError&) {
        }
    }
}

const std::vector<Target>& targets()
{
    // The names are matched as text by seeds() and the regression test, which also uses them as
    // folder names.
    static const std::vector<Target> all{
        {"scan", scan}, {"fileload", fileLoad}, {"charset", charset}, {"receive", receive}, {"keys", keys}};
    return all;
}

// Returns an empty list for a name without a branch below, which fuzz_seeds reports as an unknown
// target.
std::vector<std::string> seeds(const std::string& target)
{
    using namespace DataSetBytes;
    const std::string sopClass = UID_SecondaryCaptureImageStorage;
    const std::string sop = "1.2.826.0.1.5550199.7.1";
    const std::string named = namedInstance(sopClass, sop);
    // The last one holds an element of unknown VR and undefined length, whose content the standard
    // encodes as implicit little endian even inside an explicit data set.
    const std::string dataSets[] = {
        named,
        named + nested(3) + encapsulatedPixels("abcd"),
        named + definedSequence(0x0040, 0xA730, element(0x0008, 0x0060, "CS", "MR")),
        named + header(0x0009, 0x1010, "UN", undefinedLength) + item() + nested(1, {}, implicitLittle) +
            itemEnd() + sequenceEnd(),
    };
    std::vector<std::string> made;
    if (target == "scan" || target == "fileload") {
        for (const std::string& dataSet : dataSets) {
            made.push_back(metaHeader(sopClass, sop, UID_LittleEndianExplicitTransferSyntax) + dataSet);
        }
        // The data set's encoding has to agree with the transfer syntax named in the meta header
        // before it.
        made.push_back(metaHeader(sopClass, sop, UID_LittleEndianImplicitTransferSyntax) +
                       namedInstance(sopClass, sop, implicitLittle) + nested(2, {}, implicitLittle));
        made.push_back(metaHeader(sopClass, sop, UID_BigEndianExplicitTransferSyntax) +
                       namedInstance(sopClass, sop, explicitBig) + nested(2, {}, explicitBig));
        made.push_back(metaHeader(sopClass, sop, UID_DeflatedExplicitVRLittleEndianTransferSyntax) +
                       deflated(dataSets[1]));
        // A bare data set, with no meta header in front.
        made.push_back(namedInstance(sopClass, sop, implicitLittle));
    } else if (target == "receive") {
        for (const std::string& dataSet : dataSets) {
            // A char is added, not a string literal: "\0" would count as empty and the selector
            // byte would be lost.
            made.push_back('\0' + dataSet);
        }
        made.push_back('\1' + namedInstance(sopClass, sop, implicitLittle) + nested(2, {}, implicitLittle));
        made.push_back('\2' + namedInstance(sopClass, sop, explicitBig) + nested(2, {}, explicitBig));
        made.push_back('\3' + deflated(dataSets[1]));
    } else if (target == "charset") {
        made.push_back(literal("\1\0M\xfcller^Hans"));
        // Selectors are octal: \23 is 19, the entry "ISO 2022 IR 13\\ISO 2022 IR 87". The text
        // returns to ASCII by ESC ( B before each delimiter.
        made.push_back(literal("\23\0\x1b$B\x3b\x33\x45\x44\x1b(B^\x1b$B\x42\x40\x4f\x3a\x1b(B=Yamada"));
        // The literal is split because the e would otherwise be read as a further digit of \x9f.
        made.push_back(literal("\15\1Gr\xc3\xbc\xc3\x9f"
                               "e\\ok"));
        made.push_back(literal("\25\0\x1b$)C\xb1\xe8\xc8\xf1\xb5\xbf"));
        made.push_back(literal("\16\2\x81\x30\x81\x30\xd6\xd0"));
    } else if (target == "keys") {
        made.push_back("PatientName");
        made.push_back("0010,0010=Doe^J*");
        // The line break makes two -k arguments of this seed.
        made.push_back(
            "ReferencedStudySequence.StudyInstanceUID=1.2.3\nScheduledProcedureStepSequence.Modality=MR");
        made.push_back("0040,0100.0008,0060");
    }
    return made;
}

} // namespace FuzzTargets
