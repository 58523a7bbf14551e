// A loopback server that answers with the shell's asset handler, for browser tests of the
// pages' security policy:
//
//   shell_asset_server
//
// Listens on 127.0.0.1 on a free port, prints the port on the first line of standard
// output and serves until standard input closes. A request with the query "alter" gets
// its page with the first inline script changed by one byte, under the policy of the
// original page, which a browser must then refuse to run.

#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "platform/shell/asset_handler.h"
#include "platform/shell/context.h"
#include "platform/shell/page_scripts.h"

namespace {

// Puts a blank before the text of the first inline script element, found as the
// browser's parser finds it (comments and style sheets may hold "<script" too).
void alter_first_inline_script(std::string& html) {
  for (const std::string& text : shell::page_script_texts(html)) {
    if (text.empty()) continue;
    const size_t at = html.find(text);
    if (at == std::string::npos) return;
    html = html.substr(0, at) + " " + html.substr(at);
    return;
  }
}

}  // namespace

int main() {
  const shell::Context context = shell::build_context();
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    auto asset = shell::serve_asset(*context.assets, context.security, request.path);
    if (!asset) {
      response.status = 500;
      response.set_content(asset.error().message(), "text/plain");
      return;
    }
    if (request.has_param("alter") && asset->key.ends_with(".html")) {
      alter_first_inline_script(asset->body);
    }
    for (const auto& [name, value] : asset->headers) response.set_header(name, value);
    response.set_content(std::move(asset->body), asset->content_type);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "shell_asset_server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::thread stopper([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
  });
  server.listen_after_bind();
  stopper.join();
  return 0;
}
