#pragma once
// What the page may load and who may call the host: pure rules, tested without a web view.
#include <optional>
#include <string>
#include <string_view>

namespace zelkin::app {

// The content security policy sent with every page response. `command_sources` are connect-src's
// entries for the command channel (settings::kLinuxCommandSources or kWindowsCommandSources).
std::string content_security_policy(std::string_view command_sources, std::string_view backend_url,
                                    std::string_view error_report_dsn);

// The connect-src entries allowing one outside service: for https, any subdomain of its domain
// over https and wss; for a plain http address (the local backend), that origin over http and ws.
// A key before the host (a Sentry DSN's) is passed over.
std::string connect_sources_for(std::string_view url, bool with_websocket);

// A command call's path is /<token>/<command> (ipc://localhost/… on Linux). Returns the command
// name when the call comes from the program's own origin with the top frame's token, otherwise nothing.
std::optional<std::string> authorized_command(std::string_view path, std::string_view origin,
                                              std::string_view expected_origin, std::string_view token);

// The same for a call given as a whole address, as WebView2 hands it over
// (https://ipc.localhost/<token>/<command>): it must be on `channel_origin` exactly, with no
// query, and pass authorized_command.
std::optional<std::string> authorized_command_at(std::string_view url, std::string_view channel_origin,
                                                 std::string_view origin, std::string_view expected_origin,
                                                 std::string_view token);

// Whether the main frame may go to this address (only the program's own pages).
bool navigation_allowed(std::string_view uri, std::string_view page_origin);

// Maps a page address to its path inside the resource bundle; nothing for addresses that
// leave the page's folder or are not the program's own.
std::optional<std::string> resource_path_for(std::string_view path);

// The same for a whole address (on Windows the page's files are asked for by address): it must
// be on `page_origin` exactly; a query is ignored.
std::optional<std::string> resource_path_at(std::string_view url, std::string_view page_origin);

}  // namespace zelkin::app
