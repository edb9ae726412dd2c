/*
 * Answers C-STORE for the SCP: once open() has readied the folder, handle() passes each request to
 * receiveAndAnswerStore with the one writer that all associations share.
 */
#include "server/StorageService.h"

#include "dicom/Exception.h"
#include "server/StoreReceive.h"

#include <dcmtk/dcmdata/dcuid.h>

#include <set>
#include <utility>

namespace Quillon::Dicom {

// The writer takes m_folder because the parameter is already moved from; m_folder must stay
// declared before m_writer.
StorageService::StorageService(std::string folder, FolderLayout layout, std::shared_ptr<FileWrites> writes)
    : m_folder(std::move(folder)), m_writer(m_folder, layout, std::move(writes))
{
}

void StorageService::open()
{
    if (m_folder.empty()) {
        throw Exception("No folder to keep the received files in");
    }
    m_writer.prepare();
}

bool StorageService::servesSopClass(const std::string& sopClassUid) const
{
    // Built once, on the first call, which C++ makes thread-safe; later calls only read it.
    static const std::set<std::string> classes = [] {
        std::set<std::string> all;
        for (int i = 0; i < numberOfDcmAllStorageSOPClassUIDs; ++i) {
            all.insert(dcmAllStorageSOPClassUIDs[i]);
        }
        return all;
    }();
    return classes.count(sopClassUid) > 0;
}

const std::vector<std::string>& StorageService::transferSyntaxes() const
{
    return receivableTransferSyntaxes();
}

bool StorageService::takes(T_DIMSE_Command command, const std::string& /*abstractSyntax*/) const
{
    return command == DIMSE_C_STORE_RQ;
}

bool StorageService::handle(const ScpMessageContext& context, T_DIMSE_Message& message)
{
    const std::optional<KeptFile> kept = receiveAndAnswerStore(
        context.association, context.presentationContextId, message.msg.CStoreRQ, m_writer, context.reporter);
    // With nothing kept, no count changes and the association still goes on.
    if (kept) {
        // Counted before the event, so a first file of 500 bytes is reported with totals of 1 and
        // 500.
        ++context.info.instances;
        context.info.bytes += kept->size;
        context.events->instanceKept(context.info, *kept);
    }
    return true;
}

} // namespace Quillon::Dicom
