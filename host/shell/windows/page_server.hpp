#pragma once
// What the embedded browser is answered on the program's own addresses: the page's compiled-in
// files on the page's origin, and the command channel, POST <ipc origin>/<token>/<command>, through
// the command table. Pure logic on WebRequest and WebResponse, so the same checks as on Linux
// (origin, top frame, token, body size) are tested under Wine with a fake browser.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"
#include "page_files.hpp"
#include "web_engine.hpp"

namespace zelkin::shell::windows {

// The largest command body read; a longer one is refused (as on Linux).
inline constexpr std::size_t kMaxCallBody = 1 << 20;

// Marks a raw reply that holds a zlib stream; the page's entry point inflates it. A header of its
// own rather than Content-Encoding, which the browser's network stack might act on.
inline constexpr const char* kDeflatedHeader = "Zelkin-Deflated";

struct PageServerOptions {
  std::string page_origin;  // "https://….localhost", no trailing slash
  std::string ipc_origin;   // "https://ipc.localhost"
  // Sent with every response of the page's origin.
  std::string content_security_policy;
  // The command channel's secret, known only to the top frame's entry point (random_channel_token).
  std::string token;
};

using PageFileLookup = std::function<std::optional<PageFile>(std::string_view path)>;

class PageServer {
 public:
  PageServer(PageServerOptions options, const bridge::Dispatcher& dispatcher, PageFileLookup files = find_page_file);

  // Answers one request: at once for page files and refusals, later (on the main thread) for a
  // command that runs on a worker. `respond` is called exactly once, except for a command that
  // never replies (an installed update ends the program).
  void handle(const WebRequest& request, RespondToWeb respond) const;

  // The page's entry to the host (window.__zelkinInvoke), defined in the top frame only.
  std::string start_script() const;
  // The page's first address, and the address prefixes the browser must hand to handle().
  std::string entry_url() const;
  std::vector<std::string> served_prefixes() const;

 private:
  void serve_file(const WebRequest& request, std::string_view path, RespondToWeb& respond) const;
  void serve_call(const WebRequest& request, std::string_view path, RespondToWeb& respond) const;

  PageServerOptions options_;
  const bridge::Dispatcher& dispatcher_;
  PageFileLookup files_;
};

// A fresh random token for the command channel: 32 bytes from the system's generator, in hex.
// Empty when the system has none to give (the program then cannot start).
std::string random_channel_token();

}  // namespace zelkin::shell::windows
