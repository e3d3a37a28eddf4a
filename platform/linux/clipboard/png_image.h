#pragma once
// Clipboard images travel between Wayland clients as PNG bytes (MIME type image/png).

#include <string>

#include "platform/clipboard/clipboard.h"

namespace parlen::platform::clipboard {

Result<ClipboardImage> decode_png(const std::string& bytes);
Result<std::string> encode_png(const ClipboardImage& image);

}  // namespace parlen::platform::clipboard
