#pragma once
// The tray over libayatana-appindicator3. AppIndicator has no tooltip: the tooltip text
// becomes the indicator's title, which tray hosts show on hover or beside the icon.

#include <memory>

#include "platform/tray/tray.h"

namespace parlen::platform::tray {

std::unique_ptr<TrayHost> create_appindicator_tray_host();

}  // namespace parlen::platform::tray
