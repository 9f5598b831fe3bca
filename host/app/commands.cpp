#include "commands.hpp"

#include "shell/links.hpp"

namespace zelkin::app {

using bridge::ArgType;
using bridge::Args;
using bridge::Command;
using bridge::Failure;
using bridge::Json;
using bridge::Reply;
using bridge::Runs;

std::vector<Command> make_commands(CommandDeps deps) {
  std::vector<Command> table;

  table.push_back({"on_top", Runs::MainThread, {{"on", ArgType::Boolean}}, [deps](const Args& a) -> Reply {
                     if (auto* w = deps.main_window()) shell::on_top(*w, *a.boolean("on"));
                     return Json(nullptr);
                   }});

  // The program asks for no system permission on this platform, so the page never shows its buttons.
  table.push_back({"permissions", Runs::MainThread, {}, [](const Args&) -> Reply {
                     Json state = Json::object();
                     state["screen"] = true;
                     state["accessibility"] = true;
                     return state;
                   }});

  table.push_back({"ask_permission", Runs::MainThread, {{"which", ArgType::Text}},
                   [](const Args&) -> Reply { return Json(nullptr); }});

  table.push_back({"open_link", Runs::MainThread, {{"url", ArgType::Text}}, [deps](const Args& a) -> Reply {
                     std::string url = *a.text("url");
                     if (auto refusal = shell::refuse_link(url)) return Failure{Failure::Kind::CommandError, *refusal};
                     if (auto error = deps.open_link(url)) return Failure{Failure::Kind::CommandError, *error};
                     return Json(nullptr);
                   }});

  if (deps.autostart) {
    table.push_back({"autostart", Runs::MainThread, {{"set", ArgType::Boolean, false}},
                     [registrar = deps.autostart](const Args& a) -> Reply {
                       return Json(shell::autostart_command(*registrar, a.boolean("set")));
                     }});
  }

  if (deps.update_now) {
    table.push_back({"update_now", Runs::Worker, {}, [deps](const Args&) -> Reply {
                       shell::UpdateOutcome outcome = deps.update_now();
                       switch (outcome.kind) {
                         case shell::UpdateOutcome::Kind::NoUpdate: return Json(false);
                         case shell::UpdateOutcome::Kind::Installed: return bridge::NoReply{};
                         case shell::UpdateOutcome::Kind::Failed: break;
                       }
                       return Failure{Failure::Kind::CommandError, outcome.error};
                     }});
  }

  // Readings of the computer: slow X server and accessibility paths, so never on the main thread.
  // They have no error of their own: a failing query leaves an empty value.
  if (deps.computer) {
    table.push_back({"computer", Runs::Worker, {}, [deps](const Args&) -> Reply {
                       return bridge::JsonText{deps.computer()};
                     }});
  }
  if (deps.screens) {
    // "since": the generation of the last reply the page holds, so that screens nothing was drawn
    // on since are sent without their pixels; 0 when it holds none.
    table.push_back({"screens", Runs::Worker, {{"since", ArgType::Generation, false}}, [deps](const Args& a) -> Reply {
                       return bridge::Bytes{deps.screens(a.generation("since")), false, deps.give_back_screens};
                     }});
  }
  if (deps.window_top) {
    table.push_back({"window_top", Runs::Worker, {{"title", ArgType::Text}}, [deps](const Args& a) -> Reply {
                       return bridge::Bytes{deps.window_top(*a.text("title"))};
                     }});
  }

  return table;
}

}  // namespace zelkin::app
