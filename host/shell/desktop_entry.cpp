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

// Splits an Exec value into words by its quoting. With `expand_codes` "%%" becomes "%" and any other
// field code makes the value malformed; without, '%' stays as it is (GLib's first look at the value).
std::optional<std::vector<std::string>> split_exec(std::string_view value, bool expand_codes) {
  const std::string text = unescape_string_value(value);
  std::vector<std::string> arguments;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  // Appends the '%' at `i` with what it introduces; false for a field code other than "%%".
  auto percent = [&](std::size_t& i) {
    if (!expand_codes) {
      current += '%';
      return true;
    }
    if (i + 1 >= text.size() || text[i + 1] != '%') return false;
    current += text[++i];
    return true;
  };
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
        if (!percent(i)) return std::nullopt;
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
      if (!percent(i)) return std::nullopt;
    } else {
      current += c;
    }
  }
  if (quoted) return std::nullopt;
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

bool is_env(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return (slash == std::string_view::npos ? word : word.substr(slash + 1)) == "env";
}

// GLib's reading of a boolean value; one it cannot read counts as false, as GLib's callers take it.
bool boolean_value(std::string_view value) { return value == "true" || value == "1"; }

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

std::optional<std::vector<std::string>> exec_arguments(std::string_view value) { return split_exec(value, true); }

std::optional<std::string> exec_value(std::string_view program, const std::vector<std::string>& arguments) {
  std::string value;
  if (program.find('%') != std::string_view::npos) {
    if (program.find('=') != std::string_view::npos) return std::nullopt;
    value = "env ";
  }
  value += exec_argument(program);
  // Plain words such as "--hidden" stay unquoted, as people write them.
  for (const auto& argument : arguments) {
    const bool plain = !argument.empty() && argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string::npos;
    value += " " + (plain ? argument : exec_argument(argument));
  }
  return value;
}

std::optional<ExecPrograms> exec_programs(std::string_view value) {
  const auto words = split_exec(value, false);
  const auto arguments = exec_arguments(value);
  if (!words || words->empty() || !arguments || arguments->empty()) return std::nullopt;
  std::size_t first = 0;
  if (is_env((*arguments)[0])) {
    first = 1;
    while (first < arguments->size() && (*arguments)[first].find('=') != std::string::npos) ++first;
    if (first == arguments->size()) return std::nullopt;
  }
  return ExecPrograms{(*words)[0], (*arguments)[first]};
}

bool starts_at_sign_in(const DesktopEntry& entry, const std::function<bool(const std::string&)>& is_program) {
  if (entry.hidden || !entry.gnome_enabled) return false;
  if (!entry.try_exec.empty() && !is_program(unescape_string_value(entry.try_exec))) return false;
  const auto programs = exec_programs(entry.exec);
  return programs && !programs->looked_up.empty() && !programs->started.empty() &&
         is_program(programs->looked_up) && is_program(programs->started);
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
    else if (key == "TryExec") entry.try_exec = std::string(value);
    else if (key == "Hidden") entry.hidden = boolean_value(value);
    else if (key == "X-GNOME-Autostart-enabled") entry.gnome_enabled = boolean_value(value);
  }
  return entry;
}

std::optional<std::string> autostart_entry_text(std::string_view name, std::string_view executable,
                                                std::string_view icon) {
  const auto exec = exec_value(executable, {"--hidden"});
  if (!exec) return std::nullopt;
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + escape_string_value(name) + "\n";
  text += "Exec=" + *exec + "\n";
  text += "Icon=" + escape_string_value(icon) + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::string hidden_entry_text(std::string_view name) {
  return "[Desktop Entry]\nType=Application\nName=" + escape_string_value(name) + "\nHidden=true\n";
}

}  // namespace zelkin::shell
