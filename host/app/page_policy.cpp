#include "page_policy.hpp"

#include <glib.h>

#include <vector>

namespace zelkin::app {

namespace {

struct Origin {
  std::string scheme, host;
  int port = -1;
};

std::optional<Origin> parse_origin(std::string_view url) {
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  Origin o;
  o.scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  o.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  o.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  if (o.scheme.empty() || o.host.empty()) return std::nullopt;
  return o;
}

// "abc.supabase.co" -> "supabase.co"; hosts of one or two labels stay as they are.
std::string parent_domain(const std::string& host) {
  auto last = host.rfind('.');
  if (last == std::string::npos) return host;
  auto second = host.rfind('.', last - 1);
  return second == std::string::npos ? host : host.substr(second + 1);
}

}  // namespace

std::string connect_sources_for(std::string_view url, bool with_websocket) {
  auto o = parse_origin(url);
  if (!o) return {};
  if (o->scheme == "https") {
    std::string domain = parent_domain(o->host);
    std::string out = "https://*." + domain;
    if (with_websocket) out += " wss://*." + domain;
    return out;
  }
  if (o->scheme == "http") {
    std::string hostport = o->host + (o->port > 0 ? ":" + std::to_string(o->port) : "");
    std::string out = "http://" + hostport;
    if (with_websocket) out += " ws://" + hostport;
    return out;
  }
  return {};
}

std::string content_security_policy(std::string_view backend_url, std::string_view error_report_dsn) {
  std::string connect = "'self' ipc: http://ipc.localhost";
  for (const std::string& extra :
       {connect_sources_for(backend_url, true), connect_sources_for(error_report_dsn, false)}) {
    if (!extra.empty()) connect += " " + extra;
  }
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src " + connect +
         "; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
         "worker-src 'self' blob:";
}

std::optional<std::string> authorized_command(std::string_view path, std::string_view origin,
                                              std::string_view expected_origin, std::string_view token) {
  if (token.empty() || origin != expected_origin) return std::nullopt;
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view given = path.substr(0, slash);
  // Constant-time comparison: the token is the only thing standing between a stray frame and the host.
  if (given.size() != token.size()) return std::nullopt;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  if (diff != 0) return std::nullopt;
  std::string encoded(path.substr(slash + 1));
  char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
  if (!decoded) return std::nullopt;
  std::string name = decoded;
  g_free(decoded);
  if (name.empty()) return std::nullopt;
  return name;
}

bool navigation_allowed(std::string_view uri, std::string_view page_origin) {
  if (uri.size() < page_origin.size() || uri.substr(0, page_origin.size()) != page_origin) return false;
  std::string_view rest = uri.substr(page_origin.size());
  return rest.empty() || rest.front() == '/';
}

std::optional<std::string> resource_path_for(std::string_view path) {
  if (path.empty() || path == "/") return std::string("/index.html");
  if (path.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == ".." || part == "." ) return std::nullopt;
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::string("/index.html");
  std::string out;
  for (auto p : parts) {
    out += "/";
    out += p;
  }
  return out;
}

}  // namespace zelkin::app
