#pragma once
// What the desktop application needs of the platform, handed in by the executable (the one
// place that picks the Linux implementations) so the application code names interfaces only.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/audio_host.h"
#include "platform/autostart/autostart.h"
#include "platform/opener/opener.h"
#include "platform/shell/shell.h"
#include "platform/single_instance/single_instance.h"
#include "platform/tray/tray.h"
#include "src/lib/assets/asset_server.h"

namespace parlen {

struct DesktopPlatform {
  std::vector<std::string> arguments;  // the process's own, program path first
  std::function<Result<platform::single_instance::ClaimOutcome>(
      const std::string& app_id, const std::vector<std::string>& arguments,
      platform::single_instance::SecondStartHandler handler)>
      claim_instance;
  std::function<Result<std::unique_ptr<platform::shell::Shell>>()> create_shell;
  std::function<std::unique_ptr<platform::opener::Opener>()> create_opener;
  std::function<std::unique_ptr<platform::tray::TrayHost>()> create_tray_host;
  std::function<Result<std::unique_ptr<platform::autostart::Autostart>>()> create_autostart;
  std::function<Result<std::shared_ptr<platform::audio::AudioHost>>()> connect_audio;
  std::span<const EmbeddedAsset> assets;  // the built front-end
};

}  // namespace parlen
