/*
 * Opens files and addresses with the desktop's default application; a path is first turned into a
 * file URI, so both take the same launch call and report errors alike.
 */
#include "platform/linux/opener/gio_opener.h"

#include <gio/gio.h>

#include <string>

namespace parlen::platform::opener {

namespace {

Status launch_uri(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return make_error(message);
}

class GioOpener : public Opener {
 public:
  Status open_path(const std::filesystem::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    Status opened = launch_uri(uri);
    g_free(uri);
    g_object_unref(file);
    return opened;
  }
  // A string_view need not end in a null byte, hence the copy.
  Status open_url(std::string_view url) override { return launch_uri(std::string(url).c_str()); }
};

}  // namespace

std::unique_ptr<Opener> create_gio_opener() {
  return std::make_unique<GioOpener>();
}

}  // namespace parlen::platform::opener
