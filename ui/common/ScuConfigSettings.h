#pragma once

#include "ui/common/ScuConfig.h"

namespace Quillon {

// Every network tool's settings have the same SCU values; these move them between settings and widget.

template <class Settings> void loadScuConfig(ScuConfig& widget, const Settings& settings)
{
    widget.setOwnAet(settings.ownAet());
    widget.setRemoteAet(settings.remoteAet());
    widget.setRemoteHost(settings.remoteHost());
    widget.setRemotePort(settings.remotePort());
    widget.setUseTls(settings.useTls());
}

template <class Settings> void saveScuConfig(const ScuConfig& widget, Settings& settings)
{
    settings.setOwnAet(widget.ownAet());
    settings.setRemoteAet(widget.remoteAet());
    settings.setRemoteHost(widget.remoteHost());
    settings.setRemotePort(widget.remotePort());
    settings.setUseTls(widget.useTls());
}

} // namespace Quillon
