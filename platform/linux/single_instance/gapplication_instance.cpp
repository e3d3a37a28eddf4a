// The session-bus transport through GApplication. The running instance never calls
// g_application_run (the GTK main loop serves the bus), so its own start does not arrive as
// a "command-line" of its own; every "command-line" it receives is a later start.

#include <gio/gio.h>

#include "platform/linux/single_instance/single_instance_linux.h"

namespace parlen::platform::single_instance {

namespace {

// Takes over the caller's reference to an already registered application and gives it up on
// destruction. Requests reach the handler only while the main context is being iterated.
class BusClaim : public InstanceClaim {
 public:
  BusClaim(GApplication* application, SecondStartHandler handler)
      : application_(application), handler_(std::move(handler)) {
    g_signal_connect(application_, "command-line", G_CALLBACK(&BusClaim::on_command_line), this);
    g_application_hold(application_);
  }
  ~BusClaim() override {
    // Disconnected first, so an application that others still reference cannot call into a
    // destroyed claim.
    g_signal_handlers_disconnect_by_data(application_, this);
    g_application_release(application_);
    g_object_unref(application_);
  }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
    auto* claim = static_cast<BusClaim*>(self);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> arguments(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    // The working directory belongs to command_line, so it is not freed; a request without one
    // gives the handler an empty string.
    if (claim->handler_) claim->handler_(arguments, cwd ? cwd : "");
    // Becomes the exit status that g_application_run returns in the later start.
    return 0;
  }

  GApplication* application_;
  SecondStartHandler handler_;
};

bool session_bus_available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  g_object_unref(bus);
  return true;
}

}  // namespace

Result<ClaimOutcome> claim_or_forward(const std::string& app_id, const std::vector<std::string>& arguments,
                                      SecondStartHandler handler) {
  // Asked before registering: without a bus GApplication still registers, as a primary instance
  // that no later start could find.
  if (!session_bus_available()) {
    auto path = instance_socket_path(app_id);
    if (!path) return std::move(path).take_error();
    return claim_or_forward_socket(*path, arguments, std::move(handler));
  }
  GApplication* application = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(application);
    return make_error("Failed to register the application on the session bus: " + message);
  }
  // Registration succeeds for both roles; only this tells whether the name was free or another
  // process holds it.
  if (!g_application_get_is_remote(application))
    return ClaimOutcome{std::make_unique<BusClaim>(application, std::move(handler)), 0};

  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // The terminator is not counted: two arguments make three entries here, while the count passed
  // below stays 2.
  argv.push_back(nullptr);
  // In a remote application this sends the arguments to the running instance and blocks until it
  // answers. The null claim returned below tells the caller that it is not the instance and should
  // end with this status.
  const int status = g_application_run(application, static_cast<int>(arguments.size()), argv.data());
  g_object_unref(application);
  return ClaimOutcome{nullptr, status};
}

}  // namespace parlen::platform::single_instance
