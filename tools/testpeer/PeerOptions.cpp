/*
 * Turns the command line into a PeerOptions, or prints the usage and yields nothing.
 * parsePeerOptions walks the arguments once: it handles --help and the switches without a value
 * itself and hands every other name, with the argument after it, to parse. parse writes straight
 * into the options object and relies on number and hostAndPort to check text. Errors at every
 * level are std::invalid_argument, caught in one place, so a half-filled object never reaches the
 * caller. Rules that span several options are checked after the walk, which makes the order of
 * options irrelevant to them.
 */
#include "PeerOptions.h"

#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dimse.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Printed whole by --help and after each error message. Nothing ties this text to the code: the
// defaults come from PeerOptions and the accepted names from the two if chains below, so an option
// added, renamed or given another default has to be changed here by hand as well.
const char* const usage = R"(Usage: orvane-testpeer [options]
A DICOM peer for tests. Prints "listening on port <n>" once it takes connections, then one line for each
association and message. Ends after --lifetime seconds in any case. On SIGTERM it drains: takes every
connection already waiting, handles everything already received, says "drained" once all has been quiet for
a moment, and ends.

  --port <n>                  port to listen on; 0 (default) picks a free one
  --aet <title>               own AE title (default TESTPEER)
  --lifetime <s>              end after this many seconds (default 30)
  --associations <n>          end after serving n associations (default: no limit)
  --association <mode>        accept (default), reject, no-context,
                              silent (takes the connection, never answers),
                              unreachable (never takes a connection: connects hang)
  --association-delay <ms>    wait this long before answering an association request (default 0)
  --refuse <sop class uid>    refuse contexts of this abstract syntax (repeatable)
  --accept-syntax <uid>       accept a context only in this transfer syntax (repeatable; the first proposed
                              one of them); without it, every context in its first proposed syntax
  --requests <mode>           answer (default), silent (never reads or answers; says when the first request
                              has arrived), hang-up (closes at the first request), unanswered (reads
                              every request and says "not answering <command>", then says how the
                              association ends)
  --answer-then-silent <n>    answer the first n requests of an association, then say "answered <n>,
                              staying silent" and read nothing more
  --status <status>           status of every final response (default 0x0000)
  --reply-command <field>     answer every request with a message of this command field instead:
                              0x0001, 0x0030, 0x0100, 0x8001, 0x8020, 0x8030 or 0x8130
  --find-pending <n>          C-FIND: pending responses (0xFF00) before the final one (default 0)
  --find-pending-without-dataset
                              the pending responses announce no data set
  --find-pending-status <status>
                              status of the pending responses (default 0xFF00)
  --find-stall                no final response after the pending ones: wait for a C-CANCEL-RQ, say
                              so and answer it with 0xFE00
  --find-nesting <depth>      every pending identifier holds sequences nested this deep
  --find-value <tag>=<value>  value put into every pending identifier; tag as gggg,eeee or
                              dictionary name (repeatable); "{n}" in the value becomes the
                              response's number, counted from 1
  --action-response <mode>    N-ACTION: answer (default); never (reads the request, says so, never
                              answers); then-deaf (answers, then reads nothing more: a release is
                              never answered)
  --release-unanswered        read a release request, say so and never answer it; then say how the
                              other side ends the association
  --event-report <channel>    N-ACTION: send the commitment result after the response, on the
                              "same" association or on a "new" one; "open": on the same one if the
                              caller keeps it open for --event-delay, on a new one once the caller
                              has released it
  --event-address <host:port> where the new association goes (needed for "new" and "open")
  --event-aet <title>         called AE title of the new association (default ORVANE)
  --event-sop-class <uid>     abstract syntax of the new association (default Storage Commitment Push Model)
  --event-count <n>           number of N-EVENT-REPORT-RQ (default 1)
  --event-type <n>            1: every instance committed (default); 2: every instance failed
  --event-delay <ms>          pause before the first event report (default 0); with "open", how long
                              the caller may keep the association open before the report goes on it
  --event-foreign <n>         first send n reports for another Transaction UID (default 0)
  --event-without-dataset     the event reports announce no data set
  --event-dataset-stalls      the first event report sends its command and the first part of its
                              data set, and never the rest; then nothing more is read
  --event-abort               abort the association that would carry the first event report
  --event-failures <r,...>    the first requested instances fail with these Failure Reasons, the
                              others are committed (event type 2)
  --event-omit <n>            leave the last n requested instances out of the result (default 0)
  --event-silent-caller       before the new association, connect to the event address and say
                              nothing (the connection stays open)
  --event-stalled-caller      before the new association, connect to the event address, send the
                              start of an association request and then nothing
  --event-scp-role            the new association proposes the SCP role; no report unless accepted
  --event-after-requests <n>  no event report before n commitment requests have arrived, on any
                              association (default 0)
  --get-count <n>             answer a C-GET-RQ with n small instances by C-STORE on its association
  --move-destination <aet>=<host:port>
                              answer a C-MOVE-RQ to this destination with --move-count small instances,
                              sent by C-STORE over a new association to host:port (in TLS when the peer
                              listens in TLS, the receiver's certificate checked against --tls-ca), a
                              pending response with the counts after each, then the final response:
                              0x0000, or 0xB000 with the Failed SOP Instance UID List; a C-MOVE-RQ to
                              any other destination is answered 0xA801
  --move-count <n>            instances a C-MOVE sends (default 1)
  --move-no-pending           a C-MOVE sends no pending responses, only the final one
  --get-ignore-cancel         a C-CANCEL-RQ during a C-GET is said ("ignoring C-CANCEL-RQ") and passed
                              over: the sub-operations go on to --get-count, until the caller ends the
                              association, each sent before the response to the one before is read
  --sub-operation-delay <ms>  pause before each C-STORE sub-operation of a C-GET or C-MOVE (default 0)
  --sub-operation-stalls <n>  the n-th sub-operation (from 1) sends its command and the first part of its
                              data set, says "stalling inside the C-STORE data set" and never sends the rest
  --tls-cert <file>           listen in TLS with this PEM certificate (and open event associations in
                              TLS, presenting it)
  --tls-key <file>            the certificate's private key, PEM, not encrypted
  --tls-ca <file>             trust this PEM CA certificate (repeatable); without, nothing is verified
  --tls-require-client-cert   a caller must present a certificate signed by a trusted CA
)";

// Reads a whole number and throws unless all of the text is used and the value lies in min to max,
// both included. Base 0 lets strtol choose the base by prefix: "0x10" gives 16, "10" gives 10, and
// "010" is octal and gives 8. Leading blanks and a sign are accepted, trailing characters are not.
long number(const std::string& text, long min, long max)
{
    // strtol leaves end at the first character it could not use. For "12ab" that is the 'a', so
    // the test for the terminating zero fails and the text is refused.
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    // Empty text needs its own test: strtol returns 0 for it with end on the terminating zero,
    // which would otherwise pass as a valid 0. A number too large for long comes back as the
    // largest or smallest long, which the range test refuses because the ranges used in this file
    // are far narrower.
    if (text.empty() || *end != '\0' || value < min || value > max) {
        throw std::invalid_argument("'" + text + "' is not a number from " + std::to_string(min) + " to " +
                                    std::to_string(max));
    }
    return value;
}

// "<host>:<port>" into its parts.
void hostAndPort(const std::string& value, std::string& host, int& port)
{
    // The last colon separates the port, so a host may hold colons itself: "::1:104" gives host
    // "::1" and port 104.
    const auto colon = value.rfind(':');
    if (colon == std::string::npos) {
        throw std::invalid_argument("'" + value + "' is not <host>:<port>");
    }
    // The host is stored before the port is checked. When number then throws, the host stays
    // changed, which does not matter here because parsePeerOptions drops the whole object on an
    // error.
    host = value.substr(0, colon);
    // Port 0 is refused here, unlike for --port, since this is an address to connect to and not
    // one to listen on.
    port = static_cast<int>(number(value.substr(colon + 1), 1, 65535));
}

// Applies one option that takes a value. When an option is repeated, single fields keep the last
// value, while the sets and vectors collect every one. Throws std::invalid_argument for an unknown
// name or a bad value; the options may then be partly changed.
void parse(PeerOptions& options, const std::string& name, const std::string& value)
{
    if (name == "--port") {
        options.port = static_cast<int>(number(value, 0, 65535));
    } else if (name == "--aet") {
        options.aet = value;
    } else if (name == "--lifetime") {
        // The lower bound of 1 means that the lifetime cannot be switched off with 0, unlike the
        // association limit below.
        options.lifetimeSeconds = static_cast<int>(number(value, 1, 3600));
    } else if (name == "--associations") {
        options.associations = static_cast<int>(number(value, 0, 1000000));
    } else if (name == "--association") {
        // Mode words must match exactly, including case. An unknown word is an error and does not
        // fall back to the default, so a typing mistake in a test cannot quietly run another
        // scenario.
        if (value == "accept") {
            options.associationMode = PeerOptions::AssociationMode::Accept;
        } else if (value == "reject") {
            options.associationMode = PeerOptions::AssociationMode::Reject;
        } else if (value == "no-context") {
            options.associationMode = PeerOptions::AssociationMode::NoContext;
        } else if (value == "silent") {
            options.associationMode = PeerOptions::AssociationMode::Silent;
        } else if (value == "unreachable") {
            options.associationMode = PeerOptions::AssociationMode::Unreachable;
        } else {
            throw std::invalid_argument("unknown association mode '" + value + "'");
        }
    } else if (name == "--association-delay") {
        options.associationDelayMs = static_cast<int>(number(value, 0, 3600000));
    } else if (name == "--refuse") {
        // The UID is kept as typed, with no check of its form. Giving the same one twice changes
        // nothing because the field is a set.
        options.refusedSopClasses.insert(value);
    } else if (name == "--accept-syntax") {
        options.acceptedSyntaxes.insert(value);
    } else if (name == "--requests") {
        if (value == "answer") {
            options.requestMode = PeerOptions::RequestMode::Answer;
        } else if (value == "silent") {
            options.requestMode = PeerOptions::RequestMode::Silent;
        } else if (value == "hang-up") {
            options.requestMode = PeerOptions::RequestMode::HangUp;
        } else if (value == "unanswered") {
            options.requestMode = PeerOptions::RequestMode::Unanswered;
        } else {
            throw std::invalid_argument("unknown request mode '" + value + "'");
        }
    } else if (name == "--answer-then-silent") {
        // The field is an optional, so an explicit 0 (answer no request at all) stays distinct
        // from the option not being given.
        options.answerThenSilent = static_cast<int>(number(value, 0, 1000000));
    } else if (name == "--status") {
        // The range keeps the value within 16 bits, so the cast loses nothing: "0xA801" becomes
        // 43009.
        options.status = static_cast<Uint16>(number(value, 0, 0xffff));
    } else if (name == "--reply-command") {
        const auto field = static_cast<Uint16>(number(value, 0, 0xffff));
        // The field is checked while parsing, so an unsupported one ends the start with a message.
        // For example 0x8030 passes and 0x0020 is refused.
        if (!isSupportedReplyCommand(field)) {
            throw std::invalid_argument("command field '" + value + "' cannot be sent as a reply");
        }
        options.replyCommand = field;
    } else if (name == "--find-pending") {
        options.findPending = static_cast<int>(number(value, 0, 100000));
    } else if (name == "--find-nesting") {
        options.findNesting = static_cast<int>(number(value, 0, 100000));
    } else if (name == "--find-pending-status") {
        options.findPendingStatus = static_cast<Uint16>(number(value, 0, 0xffff));
    } else if (name == "--find-value") {
        // Only the first '=' separates, so the value may contain more of them: "PatientName=A=B"
        // puts "A=B" into PatientName. An empty value, as in "PatientName=", is accepted.
        const auto equals = value.find('=');
        DcmTag tag;
        // The search for '=' has to be tested first, since without one substr would pass the whole
        // text on as a tag name. findTagFromName fills tag as a side effect of the test.
        if (equals == std::string::npos ||
            DcmTag::findTagFromName(value.substr(0, equals).c_str(), tag).bad()) {
            throw std::invalid_argument("'" + value + "' is not <tag>=<value>");
        }
        // Entries keep the order of the command line, and a tag given twice is stored twice. Only
        // the tag key is kept, as the pair holds a DcmTagKey.
        options.findValues.emplace_back(tag, value.substr(equals + 1));
    } else if (name == "--action-response") {
        if (value == "answer") {
            options.actionResponse = PeerOptions::ActionResponse::Answer;
        } else if (value == "never") {
            options.actionResponse = PeerOptions::ActionResponse::Never;
        } else if (value == "then-deaf") {
            options.actionResponse = PeerOptions::ActionResponse::ThenDeaf;
        } else {
            throw std::invalid_argument("unknown action response '" + value + "'");
        }
    } else if (name == "--get-count") {
        options.getCount = static_cast<int>(number(value, 0, 100000));
    } else if (name == "--sub-operation-delay") {
        options.subOperationDelayMs = static_cast<int>(number(value, 0, 600000));
    } else if (name == "--sub-operation-stalls") {
        // Sub-operations are counted from 1, and 0 in this field means that none stalls, so 0 is
        // not accepted as a value.
        options.subOperationStalls = static_cast<int>(number(value, 1, 100000));
    } else if (name == "--tls-cert") {
        options.tlsCertificate = value;
    } else if (name == "--tls-key") {
        options.tlsKey = value;
    } else if (name == "--tls-ca") {
        // Appends, so each --tls-ca adds a file to those given before.
        options.tlsTrusted.push_back(value);
    } else if (name == "--event-after-requests") {
        options.eventAfterRequests = static_cast<int>(number(value, 0, 1000));
    } else if (name == "--event-report") {
        // There is no word for EventChannel::None: it is the state when the option is absent, and
        // once a channel is given a later option can only change it to another one.
        if (value == "same") {
            options.eventChannel = PeerOptions::EventChannel::Same;
        } else if (value == "new") {
            options.eventChannel = PeerOptions::EventChannel::New;
        } else if (value == "open") {
            options.eventChannel = PeerOptions::EventChannel::Open;
        } else {
            throw std::invalid_argument("unknown event channel '" + value + "'");
        }
    } else if (name == "--event-address") {
        hostAndPort(value, options.eventHost, options.eventPort);
    } else if (name == "--move-destination") {
        // Splits at the first '='. A missing title is refused along with a missing '=', because an
        // empty moveAet is what the field holds when no destination was configured. A repeated
        // option replaces the earlier destination, as there is room for one.
        const auto equals = value.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw std::invalid_argument("'" + value + "' is not <aet>=<host>:<port>");
        }
        options.moveAet = value.substr(0, equals);
        hostAndPort(value.substr(equals + 1), options.moveHost, options.movePort);
    } else if (name == "--move-count") {
        // The upper bound stays below 65535, the most that the 16-bit sub-operation counters of a
        // C-MOVE response can hold.
        options.moveCount = static_cast<int>(number(value, 0, 60000));
    } else if (name == "--event-aet") {
        options.eventAet = value;
    } else if (name == "--event-sop-class") {
        options.eventSopClass = value;
    } else if (name == "--event-count") {
        options.eventCount = static_cast<int>(number(value, 0, 1000));
    } else if (name == "--event-type") {
        options.eventType = static_cast<Uint16>(number(value, 1, 2));
    } else if (name == "--event-delay") {
        options.eventDelayMs = static_cast<int>(number(value, 0, 600000));
    } else if (name == "--event-foreign") {
        options.eventForeign = static_cast<int>(number(value, 0, 1000));
    } else if (name == "--event-failures") {
        // Walks a comma-separated list. For "0x0110,274" the first comma is at 6, so "0x0110" is
        // stored as 272; start becomes 7, no further comma is found, and "274" is stored before
        // the loop ends.
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = value.find(',', start);
            // Without a further comma, comma is npos and the length comma - start is still huge,
            // which substr cuts to the rest of the text. An empty element, as in "1,,2" or "1,",
            // reaches number as empty text and is refused.
            options.eventFailures.push_back(
                static_cast<Uint16>(number(value.substr(start, comma - start), 0, 0xffff)));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    } else if (name == "--event-omit") {
        options.eventOmit = static_cast<int>(number(value, 0, 100000));
    } else {
        // Reached only when the unknown name is followed by another argument. As the last argument
        // it is reported by the caller as needing a value.
        throw std::invalid_argument("unknown option '" + name + "'");
    }
}

} // namespace

// A closed list: a field that is not named here is refused. The usage text repeats these seven
// values in hexadecimal, so both have to change together.
bool isSupportedReplyCommand(Uint16 commandField)
{
    switch (commandField) {
    case DIMSE_C_STORE_RQ:
    case DIMSE_C_ECHO_RQ:
    case DIMSE_N_EVENT_REPORT_RQ:
    case DIMSE_C_STORE_RSP:
    case DIMSE_C_FIND_RSP:
    case DIMSE_C_ECHO_RSP:
    case DIMSE_N_ACTION_RSP:
        return true;
    default:
        return false;
    }
}

// exitCode tells the caller something only when nothing is returned: 0 after --help, 2 after an
// error. Only std::invalid_argument is turned into an exit code; another exception, such as a
// failed allocation, passes through to the caller.
std::optional<PeerOptions> parsePeerOptions(int argc, char** argv, int& exitCode)
{
    exitCode = 0;
    PeerOptions options;
    // PeerOptions itself leaves this field empty, so the default is set here, before the loop,
    // where --event-sop-class can still replace it.
    options.eventSopClass = UID_StorageCommitmentPushModelSOPClass;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string name = argv[i];
            // Takes effect when the walk gets to it: a bad option before it ends with exit code 2,
            // and whatever follows it is not looked at.
            if (name == "--help") {
                std::fputs(usage, stdout);
                return std::nullopt;
            }
            // Options without a value have to be recognised before the check for a following
            // argument below. One that fell through would swallow the next argument as its value,
            // or fail as the last argument. A new switch therefore belongs in this chain and not
            // in parse.
            if (name == "--find-pending-without-dataset") {
                options.findPendingWithoutDataset = true;
                continue;
            }
            if (name == "--find-stall") {
                options.findStall = true;
                continue;
            }
            if (name == "--event-without-dataset") {
                options.eventWithoutDataset = true;
                continue;
            }
            if (name == "--event-dataset-stalls") {
                options.eventDatasetStalls = true;
                continue;
            }
            if (name == "--event-abort") {
                options.eventAbort = true;
                continue;
            }
            if (name == "--event-silent-caller") {
                options.eventSilentCaller = true;
                continue;
            }
            if (name == "--release-unanswered") {
                options.releaseUnanswered = true;
                continue;
            }
            if (name == "--event-stalled-caller") {
                options.eventStalledCaller = true;
                continue;
            }
            if (name == "--tls-require-client-cert") {
                options.tlsRequireClientCertificate = true;
                continue;
            }
            if (name == "--get-ignore-cancel") {
                options.getIgnoreCancel = true;
                continue;
            }
            if (name == "--move-no-pending") {
                options.moveNoPending = true;
                continue;
            }
            if (name == "--event-scp-role") {
                options.eventScpRole = true;
                continue;
            }
            if (i + 1 >= argc) {
                throw std::invalid_argument("option '" + name + "' needs a value");
            }
            // Stepping i here consumes the value, and the loop then moves on to the next name.
            // With "--port 104 --find-stall", i goes from 1 to 2 for "104" and then to 3. The
            // value is taken whatever it looks like, so "--aet --help" sets the title to "--help"
            // and prints no usage.
            parse(options, name, argv[++i]);
        }
        // Comparing the two empty() results is true when exactly one is set; both or neither
        // passes. The files themselves are not opened here.
        if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
            throw std::invalid_argument("--tls-cert and --tls-key go together");
        }
        // A host that is set implies a valid port, since hostAndPort throws otherwise, so testing
        // the host is enough. An address such as ":104" leaves the host empty and is refused here
        // too.
        if (options.eventChannel == PeerOptions::EventChannel::New && options.eventHost.empty()) {
            throw std::invalid_argument("--event-report new needs --event-address");
        }
        // Whether the new association will be needed depends on the caller releasing first, which
        // is unknown at this point, so the address is demanded in advance.
        if (options.eventChannel == PeerOptions::EventChannel::Open && options.eventHost.empty()) {
            throw std::invalid_argument("--event-report open needs --event-address");
        }
    } catch (const std::invalid_argument& e) {
        // Errors go to stderr, unlike the --help text, so stdout carries no usage when the start
        // fails. The usage is passed as an argument and not as the format, so a percent sign in it
        // would be printed as it stands.
        std::fprintf(stderr, "orvane-testpeer: %s\n\n%s", e.what(), usage);
        exitCode = 2;
        return std::nullopt;
    }
    return options;
}
