#pragma once
// A language model for desktop tests: an OpenAI-compatible server on 127.0.0.1 (python3's
// http.server) that lists one model, "fake-model", and answers every chat completion with one
// reply; and the settings members that make post-processing ask it.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/platform/linux/shell/desktop_session.h"

namespace parlen::testing {

// The server's program: the reply in the file argv[1]; it writes its port to argv[2] once it
// listens.
inline constexpr const char* kFakeModelServer = R"(import http.server, json, os, sys
reply = open(sys.argv[1], encoding="utf-8").read()
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, value):
        body = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.answer({"data": [{"id": "fake-model"}]})
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer({"choices": [{"message": {"role": "assistant", "content": reply}}]})
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2] + ".part", "w") as out:
    out.write(str(server.server_port))
os.rename(sys.argv[2] + ".part", sys.argv[2])
server.serve_forever()
)";

// Starts the server on `session` answering `reply`; its port, or "" when it did not start.
// `server` gets its process, for the test to end.
inline std::string start_fake_model_server(const DesktopSession& session, const std::string& reply,
                                           pid_t& server) {
  std::ofstream(session.root() / "server.py") << kFakeModelServer;
  std::ofstream(session.root() / "reply.txt", std::ios::binary) << reply;
  const std::filesystem::path port = session.root() / "port";
  server = session.spawn({"/usr/bin/python3", (session.root() / "server.py").string(),
                          (session.root() / "reply.txt").string(), port.string()},
                         "server");
  if (!wait_until([&] { return std::filesystem::exists(port); })) return "";
  return read_file(port);
}

// Settings members (each after a comma) of post-processing that asks the server on `port`.
inline std::string fake_model_settings(const std::string& port) {
  return R"(,"post_process_enabled":true,)"
         R"("post_process_provider_id":"custom","post_process_models":{"custom":"fake-model"},)"
         R"("post_process_selected_prompt_id":"default_improve_transcriptions",)"
         R"("post_process_providers":[{"id":"custom","label":"Custom","base_url":"http://127.0.0.1:)" +
         port +
         R"(/v1","allow_base_url_edit":true,"models_endpoint":"/models","supports_structured_output":false}])";
}

}  // namespace parlen::testing
