#pragma once

#include "app/IPage.h"
#include "config/ScuConfigData.h"
#include "ui/common/ScuConfig.h"

#include <vector>

namespace Quillon {

// A page of a network tool: it embeds a ScuConfig.
class IDicomCommunicationPage : public IPage
{
public:
    using IPage::IPage;

    virtual ScuConfig* scuConfig() const = 0;

    ScuConfigData config() const { return scuConfig()->config(); }
    void setToolConfigs(std::vector<ToolScuConfig> configs)
    {
        scuConfig()->setToolConfigs(std::move(configs));
    }
};

} // namespace Quillon
