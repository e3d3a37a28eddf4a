/*
 * Answers the permission questions by asking the X server for an extension: XTest for
 * accessibility, RECORD for input monitoring. Nothing is cached; each question opens and closes
 * its own connection.
 */
#include "platform/linux/permissions/x11_permissions.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>

namespace parlen::platform::permissions {
namespace {

class X11Permissions : public Permissions {
 public:
  explicit X11Permissions(std::string display_name) : display_name_(std::move(display_name)) {}

  bool accessibility_granted() override {
    return with_display([](Display* display) {
      int event_base, error_base, major, minor;
      return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == True;
    });
  }
  bool input_monitoring_granted() override {
    return with_display([](Display* display) {
      int major, minor;
      return XRecordQueryVersion(display, &major, &minor) != 0;
    });
  }

 private:
  // A display that cannot be opened counts as not granted. The check has to finish before the
  // connection closes, so its result is kept in a local.
  template <class Check>
  bool with_display(Check check) {
    // Null makes Xlib use $DISPLAY.
    Display* display = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    if (!display) return false;
    bool granted = check(display);
    XCloseDisplay(display);
    return granted;
  }
  std::string display_name_;
};

}  // namespace

std::shared_ptr<Permissions> create_x11_permissions(std::string display_name) {
  return std::make_shared<X11Permissions>(std::move(display_name));
}

}  // namespace parlen::platform::permissions
