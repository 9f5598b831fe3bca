#include "shell/desktop_entry.hpp"

namespace zelkin::shell {

namespace {

// Escapes of the format's string type; a line break would otherwise end the value.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_string_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (char c = text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string exec_argument(std::string_view argument) {
  // Always quoted: simpler than deciding, and valid for any path. Inside quotes `"`, '`', '$' and
  // '\' take a backslash; '%' is doubled since it starts field codes.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::optional<std::vector<std::string>> exec_arguments(std::string_view value) {
  const std::string text = unescape_string_value(value);
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        char next = text[i + 1];
        if (next == '"' || next == '`' || next == '$' || next == '\\') ++i;
        current += text[i];
      } else if (c == '%') {
        if (i + 1 >= text.size() || text[i + 1] != '%') return std::nullopt;
        current += text[++i];
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_argument) arguments.push_back(std::move(current));
      current.clear();
      in_argument = false;
      continue;
    }
    in_argument = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%') {
      if (i + 1 >= text.size() || text[i + 1] != '%') return std::nullopt;
      current += text[++i];
    } else {
      current += c;
    }
  }
  if (quoted) return std::nullopt;
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

DesktopEntry read_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  bool in_main_group = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    std::string_view value = trim(line.substr(equals + 1));
    if (key == "Exec") entry.exec = std::string(value);
    else if (key == "Hidden") entry.hidden = value == "true";
    else if (key == "X-GNOME-Autostart-enabled") entry.gnome_enabled = value != "false";
  }
  return entry;
}

std::string autostart_entry_text(std::string_view name, std::string_view executable, std::string_view icon) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + escape_string_value(name) + "\n";
  text += "Exec=" + exec_argument(executable) + " --hidden\n";
  text += "Icon=" + escape_string_value(icon) + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::string hidden_entry_text(std::string_view name) {
  return "[Desktop Entry]\nType=Application\nName=" + escape_string_value(name) + "\nHidden=true\n";
}

}  // namespace zelkin::shell
