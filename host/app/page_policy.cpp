/*
 * Builds the page's Content Security Policy and judges the page's requests: command calls,
 * navigations and resource addresses. Each check parses with parse_url and origin_of and returns
 * nullopt or false on any mismatch, never a partial result.
 */
#include "app/page_policy.hpp"

#include <vector>

#include "app/url.hpp"

namespace zelkin::app {

namespace {

// "abc.supabase.co" -> "supabase.co"; hosts of one or two labels stay as they are.
std::string parent_domain(const std::string& host) {
  auto last = host.rfind('.');
  if (last == std::string::npos) return host;
  auto second = host.rfind('.', last - 1);
  return second == std::string::npos ? host : host.substr(second + 1);
}

}  // namespace

std::string connect_sources_for(std::string_view url, bool with_websocket) {
  auto o = parse_url(url, Userinfo::Skipped);
  if (!o) return {};
  if (o->scheme == "https") {
    std::string domain = parent_domain(o->host);
    std::string out = "https://*." + domain;
    if (with_websocket) out += " wss://*." + domain;
    return out;
  }
  if (o->scheme == "http") {
    std::string hostport = o->host + (o->port ? ":" + std::to_string(*o->port) : "");
    std::string out = "http://" + hostport;
    if (with_websocket) out += " ws://" + hostport;
    return out;
  }
  return {};
}

std::string content_security_policy(std::string_view command_sources, std::string_view backend_url,
                                    std::string_view error_report_dsn) {
  // Empty pieces are skipped, so no stray spaces appear; the error-report address gets no
  // websocket source.
  std::string connect = "'self'";
  if (!command_sources.empty()) connect += " " + std::string(command_sources);
  for (const std::string& extra :
       {connect_sources_for(backend_url, true), connect_sources_for(error_report_dsn, false)}) {
    if (!extra.empty()) connect += " " + extra;
  }
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src " + connect +
         "; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
         "worker-src 'self' blob:";
}

// Expects /<token>/<percent-encoded name>, e.g. token "abc" and "/abc/open%20file" give "open
// file". An empty token authorizes nothing.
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
  // OR-ing every byte difference keeps the time independent of where the first mismatch is; only
  // the length check returns early.
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  if (diff != 0) return std::nullopt;
  auto name = percent_decode(path.substr(slash + 1));
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> authorized_command_at(std::string_view url, std::string_view channel_origin,
                                                 std::string_view origin, std::string_view expected_origin,
                                                 std::string_view token) {
  auto call = parse_url(url);
  // A call carrying a query string is refused outright.
  if (!call || call->query || origin_of(*call) != channel_origin) return std::nullopt;
  return authorized_command(call->path, origin, expected_origin, token);
}

bool navigation_allowed(std::string_view uri, std::string_view page_origin) {
  if (uri.size() < page_origin.size() || uri.substr(0, page_origin.size()) != page_origin) return false;
  std::string_view rest = uri.substr(page_origin.size());
  return rest.empty() || rest.front() == '/';
}

std::optional<std::string> resource_path_for(std::string_view path) {
  if (path.empty() || path == "/") return std::string("/index.html");
  if (path.front() != '/') return std::nullopt;
  // Empty segments are dropped and any "." or ".." segment refuses the whole path: "//css//a.css"
  // gives "/css/a.css", "/a/../b" gives nullopt.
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
  // A path of only slashes, such as "///", also gives the index page.
  if (parts.empty()) return std::string("/index.html");
  std::string out;
  for (auto p : parts) {
    out += "/";
    out += p;
  }
  return out;
}

std::optional<std::string> resource_path_at(std::string_view url, std::string_view page_origin) {
  auto address = parse_url(url);
  if (!address || origin_of(*address) != page_origin) return std::nullopt;
  return resource_path_for(address->path);
}

}  // namespace zelkin::app
