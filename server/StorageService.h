#pragma once

#include "server/ScpService.h"

namespace Quillon::Dicom {

// Storage: keeps every instance that C-STORE brings in a folder through a ReceivedFileWriter (see
// receiveAndAnswerStore), for every storage SOP class, in the receivable transfer syntaxes.
class StorageService : public ScpService
{
public:
    StorageService(std::string folder, FolderLayout layout, std::shared_ptr<FileWrites> writes = {});

    // Prepares the folder; throws Exception when there is none or it cannot be made.
    void open() override;
    bool servesSopClass(const std::string& sopClassUid) const override;
    const std::vector<std::string>& transferSyntaxes() const override;
    bool takes(T_DIMSE_Command command, const std::string& abstractSyntax) const override;
    bool handle(const ScpMessageContext& context, T_DIMSE_Message& message) override;

private:
    const std::string m_folder;
    ReceivedFileWriter m_writer;
};

} // namespace Quillon::Dicom
