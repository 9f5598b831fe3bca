// zelkin-probe: the probe's readings and pictures from the command line, for a user's "why isn't my
// browser seen?" and for tests. It runs the same code as the program.
#include "../addresses.hpp"
#include "../picture.hpp"
#include "../probe.hpp"
#include "png_file.hpp"
#include "running_program.hpp"
#include "tool_platform.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* usage = R"(Usage: zelkin-probe COMMAND [ARGUMENTS]

Shows what Zelk In reads from this computer, using the program's own code.

Commands:
  computer [--listen MS]       Print one computer reading as JSON: the running programs, the
                               windows with their browser addresses and which is in front, the
                               idle times and this program's own name. With --listen, the input
                               listener runs MS milliseconds first, so "key" and "mouse" can be set.
  watch [--interval MS] [--count N]
                               Start the input listener and print a reading every MS milliseconds
                               (default 500), one JSON line each, N times (default: until stopped).
  screens DIR                  Write a picture of every monitor, as the program sees it (at most
                               640 pixels wide), to DIR/screen-1.png, DIR/screen-2.png, ...
  window-top TITLE FILE        Write the top strip of the first window titled exactly TITLE that
                               is not minimised to FILE (PNG).
  addresses [--json]           Why isn't my browser seen? For each browser window: the address the
                               running program uses and where it came from (the accessibility bus
                               or OCR of the address bar), or why there is none. Without the running
                               program, what the accessibility bus gives. --json prints one object.
  gnome-extension              Install (or bring up to date) Zelk In's GNOME Shell extension for
                               this user, as the program does at its start. GNOME loads a newly
                               installed extension at the next log-in.
  --help                       Show this text.

Exit status: 0 done; 1 wrong usage; 2 no display; 3 no picture or a file could not be written;
4 the running program did not answer (addresses).
)";

// For "why isn't my browser seen?": browser windows whose address could not be read.
void explain_missing_addresses(const std::string& json) {
  const auto reading = nlohmann::json::parse(json, nullptr, false);
  if (reading.is_discarded()) return;
  bool any = false;
  for (const auto& window : reading["windows"]) {
    const std::string app = window.value("app", "");
    if (!zelkin::probe::tool::reads_addresses_of(app) || !window.value("url", "").empty()) continue;
    std::cerr << "zelkin-probe: no address read from the " << app << " window '" << window.value("title", "") << "'\n";
    any = true;
  }
  if (any) std::cerr << zelkin::probe::tool::missing_address_help;
}

// Asks the running program; when it has no reading of its own to tell, this computer is read here.
int show_addresses(bool as_json) {
  using zelkin::probe::tool::ProgramAnswer;
  const ProgramAnswer answer = zelkin::probe::tool::ask_running_program(std::chrono::seconds(10));
  zelkin::probe::AddressesView view;
  if (answer.kind == ProgramAnswer::Kind::answered) {
    std::string error;
    if (auto parsed = zelkin::probe::parse_program_answer(answer.text, error)) {
      view = std::move(*parsed);
    } else {
      view.origin = zelkin::probe::ViewOrigin::no_answer;
      view.no_answer_reason = "its answer could not be used: " + error;
    }
  } else {
    switch (answer.kind) {
      case ProgramAnswer::Kind::not_running: view.origin = zelkin::probe::ViewOrigin::not_running; break;
      case ProgramAnswer::Kind::cannot_ask: view.origin = zelkin::probe::ViewOrigin::cannot_ask; break;
      default: view.origin = zelkin::probe::ViewOrigin::no_answer; break;
    }
    view.no_answer_reason = answer.text;
  }
  if (view.origin != zelkin::probe::ViewOrigin::program || !view.reading) {
    auto own = zelkin::probe::addresses_from_reading(zelkin::probe::computer_json(),
                                                     zelkin::probe::tool::reads_addresses_of, view.origin);
    view.windows = std::move(own.windows);
  }
  if (as_json) {
    std::cout << zelkin::probe::addresses_json(view).dump() << "\n";
  } else {
    std::cout << zelkin::probe::addresses_table(view);
    for (const auto& row : view.windows) {
      if (row.source != "none") continue;
      std::cout << "\n" << zelkin::probe::tool::missing_address_help;
      break;
    }
  }
  return view.origin == zelkin::probe::ViewOrigin::no_answer ? 4 : 0;
}

int usage_error(const std::string& message) {
  std::cerr << "zelkin-probe: " << message << "\nTry 'zelkin-probe --help'.\n";
  return 1;
}

bool parse_ms(const std::string& text, long& value) {
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && value >= 0;
}

int write_pictures(const std::vector<zelkin::probe::Picture>& pictures, const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::cerr << "zelkin-probe: cannot create " << dir << ": " << error.message() << "\n";
    return 3;
  }
  int status = 0;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const auto path = dir / ("screen-" + std::to_string(i + 1) + ".png");
    const std::string failure = zelkin::probe::tool::write_png(pictures[i], path.string());
    if (!failure.empty()) {
      std::cerr << "zelkin-probe: " << path.string() << ": " << failure << "\n";
      status = 3;
      continue;
    }
    std::cout << path.string() << " " << pictures[i].width << "x" << pictures[i].height << "\n";
  }
  if (pictures.empty()) {
    std::cerr << "zelkin-probe: no monitor could be captured\n";
    if (const auto note = zelkin::probe::tool::pictures_note()) std::cerr << "zelkin-probe: " << *note << "\n";
    return 3;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("a command is needed");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << usage << zelkin::probe::tool::address_source;
    return 0;
  }
  const std::string command = args[0];
  if (command != "computer" && command != "watch" && command != "screens" && command != "window-top" &&
      command != "addresses" && command != "gnome-extension")
    return usage_error("unknown command '" + command + "'");

  if (command == "gnome-extension") {
    if (args.size() != 1) return usage_error("gnome-extension takes no arguments");
    const auto outcome = zelkin::probe::tool::install_gnome_extension();
    (outcome.ok ? std::cout : std::cerr) << "zelkin-probe: " << outcome.message << "\n";
    return outcome.ok ? 0 : 3;
  }

  if (const auto reason = zelkin::probe::tool::cannot_read_here()) {
    std::cerr << "zelkin-probe: " << *reason << "\n";
    return 2;
  }

  if (command == "computer" || command == "watch") {
    long listen_ms = 0;
    long interval_ms = 500;
    long count = command == "computer" ? 1 : -1;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const bool has_value = i + 1 < args.size();
      if (command == "computer" && args[i] == "--listen" && has_value) {
        if (!parse_ms(args[++i], listen_ms)) return usage_error("--listen takes milliseconds");
      } else if (command == "watch" && args[i] == "--interval" && has_value) {
        if (!parse_ms(args[++i], interval_ms) || interval_ms == 0) return usage_error("--interval takes milliseconds");
      } else if (command == "watch" && args[i] == "--count" && has_value) {
        if (!parse_ms(args[++i], count) || count == 0) return usage_error("--count takes a positive number");
      } else {
        return usage_error("unexpected argument '" + args[i] + "'");
      }
    }
    if (command == "watch" || listen_ms > 0) {
      // On Wayland no listener runs: the compositor's idle notifications start here instead.
      if (!zelkin::probe::start_input_listener() && !zelkin::probe::wayland_session())
        std::cerr << "zelkin-probe: the input listener could not register; \"key\" and \"mouse\" stay null\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(listen_ms));
    }
    for (long done = 0; count < 0 || done < count; ++done) {
      if (done > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
      const std::string json = zelkin::probe::computer_json();
      std::cout << json << std::endl;
      if (command == "computer") {
        for (const auto& line : zelkin::probe::tool::reading_sources()) std::cerr << "zelkin-probe: " << line << "\n";
        explain_missing_addresses(json);
      }
    }
    return 0;
  }

  if (command == "addresses") {
    if (args.size() > 2 || (args.size() == 2 && args[1] != "--json")) return usage_error("addresses takes only --json");
    return show_addresses(args.size() == 2);
  }

  if (command == "screens") {
    if (args.size() != 2) return usage_error("screens takes one folder");
    const auto pictures = zelkin::probe::read_image_pack(zelkin::probe::screens_pack());
    return write_pictures(pictures.value_or(std::vector<zelkin::probe::Picture>{}), args[1]);
  }

  if (args.size() != 3) return usage_error("window-top takes a title and a file");
  const auto pictures = zelkin::probe::read_image_pack(zelkin::probe::window_top_pack(args[1]));
  if (!pictures || pictures->empty()) {
    std::cerr << "zelkin-probe: no window of another program is titled exactly '" << args[1]
              << "' and not minimised (or it could not be captured)\n";
    if (const auto note = zelkin::probe::tool::pictures_note()) std::cerr << "zelkin-probe: " << *note << "\n";
    return 3;
  }
  const auto& strip = pictures->front();
  const std::string failure = zelkin::probe::tool::write_png(strip, args[2]);
  if (!failure.empty()) {
    std::cerr << "zelkin-probe: " << args[2] << ": " << failure << "\n";
    return 3;
  }
  std::cout << args[2] << " " << strip.width << "x" << strip.height << "\n";
  return 0;
}
