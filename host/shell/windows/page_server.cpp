/*
 * Answers the embedded browser's requests for the program's own origins. handle sorts each request
 * by origin: paths on the page's origin become compiled-in files through the lookup, with the
 * content security policy on every answer. Paths on the ipc origin go to the command dispatcher
 * once method, top frame, origin and token pass app::authorized_command and the body fits
 * kMaxCallBody. Command replies become JSON, raw bytes or plain-text failures, carrying CORS
 * headers for the page's origin. start_script gives the script through which the top frame calls
 * this channel.
 */
#include "page_server.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "app/page_policy.hpp"

namespace zelkin::shell::windows {

namespace {

// Compares ASCII letters without case; the cast to unsigned char keeps std::tolower defined for
// bytes above 127.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first header whose name matches without case, as HTTP header names are case-insensitive;
// later copies of a repeated header are never seen.
std::optional<std::string_view> header(const WebRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (same_text_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// The address's path (from its first "/" after the origin, without query or fragment) when the
// address is on `origin` (scheme and host compared without case, as the browser normalises them).
std::optional<std::string_view> path_on(std::string_view url, std::string_view origin) {
  if (url.size() < origin.size() || !same_text_ignoring_case(url.substr(0, origin.size()), origin)) return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  // The bare origin, or one followed only by a query or fragment, stands for the root.
  if (rest.empty()) return std::string_view("/");
  if (rest.front() != '/') return std::nullopt;  // "https://ipc.localhost.example/…" is not ours
  return rest;
}

// Plain-text answers are never cached and never sniffed as another type.
WebResponse text_response(int status, std::string_view reason, std::string_view text) {
  WebResponse response;
  response.status = status;
  response.reason = std::string(reason);
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cache-Control", "no-store"}};
  response.body.assign(text.begin(), text.end());
  return response;
}

// Any status not listed, 500 among them, takes the server-error text.
const char* reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    default: return "Internal Server Error";
  }
}

int status_for(bridge::Failure::Kind kind) {
  switch (kind) {
    case bridge::Failure::Kind::UnknownCommand: return 404;
    case bridge::Failure::Kind::NotAllowed: return 403;
    case bridge::Failure::Kind::InvalidArguments: return 400;
    case bridge::Failure::Kind::CommandError: return 500;
  }
  // Reached only for a value outside the four kinds.
  return 500;
}

// A command's reply as the page's entry point reads it: JSON, raw bytes (maybe deflated), or a
// failure as a non-2xx plain text. The page's origin may read it (a cross-origin fetch).
WebResponse reply_response(bridge::Reply reply, const std::string& page_origin) {
  WebResponse response;
  std::visit(
      [&](auto&& value) {
        using T = std::decay_t<decltype(value)>;
        // A failure carries its text as the body, with a status chosen by its kind: an unknown
        // command gives 404, a refusal 403.
        if constexpr (std::is_same_v<T, bridge::Failure>) {
          const int status = status_for(value.kind);
          response = text_response(status, reason_for(status), value.text);
        } else {
          response.headers = {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
          if constexpr (std::is_same_v<T, bridge::Bytes>) {
            response.headers.emplace_back("Content-Type", "application/octet-stream");
            if (value.deflated) {
              response.headers.emplace_back(kDeflatedHeader, "1");
              // A cross-origin fetch hides non-standard response headers from the page's script
              // unless they are listed here, so without this the entry point could not see the
              // marker.
              response.headers.emplace_back("Access-Control-Expose-Headers", kDeflatedHeader);
            }
            response.body = std::move(value.data);
          } else if constexpr (std::is_same_v<T, bridge::JsonText>) {
            response.headers.emplace_back("Content-Type", "application/json");
            response.body.assign(value.text.begin(), value.text.end());
          } else if constexpr (std::is_same_v<T, bridge::Json>) {
            response.headers.emplace_back("Content-Type", "application/json");
            // Compact output with no indentation; invalid UTF-8 in strings is replaced instead of
            // throwing.
            const std::string text = value.dump(-1, ' ', false, bridge::Json::error_handler_t::replace);
            response.body.assign(text.begin(), text.end());
          }
        }
      },
      reply);
  // Added to every reply, failures too, so the page can read a failure's text.
  response.headers.emplace_back("Access-Control-Allow-Origin", page_origin);
  response.headers.emplace_back("Vary", "Origin");
  return response;
}

}  // namespace

// The dispatcher is held by reference and must outlive the server.
PageServer::PageServer(PageServerOptions options, const bridge::Dispatcher& dispatcher, PageFileLookup files)
    : options_(std::move(options)), dispatcher_(dispatcher), files_(std::move(files)) {}

std::string PageServer::entry_url() const { return options_.page_origin + "/index.html"; }

// The browser is to route every address under both origins to handle.
std::vector<std::string> PageServer::served_prefixes() const {
  return {options_.page_origin + "/*", options_.ipc_origin + "/*"};
}

void PageServer::handle(const WebRequest& request, RespondToWeb respond) const {
  if (auto path = path_on(request.url, options_.page_origin)) {
    serve_file(request, *path, respond);
  } else if (auto call = path_on(request.url, options_.ipc_origin)) {
    serve_call(request, *call, respond);
  } else {
    // An address on neither origin is refused.
    respond(text_response(404, reason_for(404), "not found"));
  }
}

void PageServer::serve_file(const WebRequest& request, std::string_view path, RespondToWeb& respond) const {
  WebResponse response;
  auto resource = app::resource_path_for(path);
  // A path that resource_path_for rejects, a method other than GET or HEAD, and a file the lookup
  // lacks all get the same 404.
  auto file = resource && (request.method == "GET" || request.method == "HEAD") ? files_(*resource) : std::nullopt;
  if (!file) {
    response = text_response(404, reason_for(404), "not found");
  } else {
    response.headers = {{"Content-Type", file->content_type},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Cache-Control", "no-store"}};
    // HEAD gets the file's headers without its body.
    if (request.method == "GET") response.body.assign(file->bytes.begin(), file->bytes.end());
  }
  // On every answer of the page's origin, so nothing it shows escapes the policy.
  response.headers.emplace_back("Content-Security-Policy", options_.content_security_policy);
  respond(std::move(response));
}

void PageServer::serve_call(const WebRequest& request, std::string_view path, RespondToWeb& respond) const {
  // A request without an Origin header is checked against an empty string.
  const std::string_view origin = header(request, "Origin").value_or("");
  if (request.method == "OPTIONS") {
    // A preflight: the page's own fetch is a simple request and needs none, but a browser that asks
    // anyway is told the one origin and method allowed.
    if (origin != options_.page_origin) {
      respond(text_response(403, reason_for(403), "not allowed"));
      return;
    }
    WebResponse response;
    response.status = 204;
    response.reason = reason_for(204);
    // Max-Age lets the browser reuse this answer for 600 seconds without asking again.
    response.headers = {{"Access-Control-Allow-Origin", options_.page_origin},
                        {"Access-Control-Allow-Methods", "POST"},
                        {"Access-Control-Allow-Headers", "Content-Type"},
                        {"Access-Control-Max-Age", "600"},
                        {"Vary", "Origin"}};
    respond(std::move(response));
    return;
  }
  // Only POSTs from the top frame reach app::authorized_command, which gets the path, the Origin
  // header, the page's origin and the token and gives the command's name or nothing.
  auto name = request.from_top_frame && request.method == "POST"
                  ? app::authorized_command(path, origin, options_.page_origin, options_.token)
                  : std::nullopt;
  if (!name) {
    respond(text_response(403, reason_for(403), "not allowed: commands are answered only for the program's own page"));
    return;
  }
  // kMaxCallBody is 1 MiB: a body of exactly 1048576 bytes is accepted, one of 1048577 refused.
  if (request.body.size() > kMaxCallBody) {
    WebResponse response = text_response(413, reason_for(413), "the call's arguments could not be read");
    // So the page's fetch can read the refusal's text.
    response.headers.emplace_back("Access-Control-Allow-Origin", options_.page_origin);
    respond(std::move(response));
    return;
  }
  const std::string body(request.body.begin(), request.body.end());
  // The callback captures respond and a copy of the page's origin rather than this, so a later
  // reply reads nothing from the server.
  dispatcher_.dispatch(*name, body,
                       [respond = std::move(respond), page_origin = options_.page_origin](bridge::Reply reply) {
                         respond(reply_response(std::move(reply), page_origin));
                       });
}

// The ipc origin and token are spliced into the script text, so the top frame's entry posts to
// <ipc origin>/<token>/<name> with the name URL-encoded and the arguments as JSON, {} when none
// are given.
std::string PageServer::start_script() const {
  // Injected into every frame's documents; only the top frame defines the entry, so sub-frames
  // never see the token.
  return R"JS((() => {
  if (window !== window.top) return;
  const base = ")JS" + options_.ipc_origin + "/" + options_.token + R"JS(/";
  const invoke = async (name, args) => {
    const response = await fetch(base + encodeURIComponent(String(name)), {
      method: "POST",
      body: JSON.stringify(args ?? {}),
      cache: "no-store",
    });
    if (!response.ok) throw await response.text();
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/octet-stream")) {
      const bytes = await response.arrayBuffer();
      if (response.headers.get(")JS" + std::string(kDeflatedHeader) + R"JS(") !== "1") return bytes;
      // Inflated in one piece, not piece by piece as it arrived.
      return await new Response(new Response(bytes).body.pipeThrough(new DecompressionStream("deflate"))).arrayBuffer();
    }
    return await response.json();
  };
  Object.defineProperty(window, "__zelkinInvoke", { value: invoke, writable: false, configurable: false });
})();)JS";
}

}  // namespace zelkin::shell::windows
