// Asks the running program (on this user's session) for its view of the browser windows.
#pragma once

#include <chrono>
#include <string>

namespace zelkin::probe::tool {

struct ProgramAnswer {
  enum class Kind { answered, not_running, no_answer, cannot_ask } kind = Kind::not_running;
  // `cannot_ask`: this build has no way to ask (the program's platform layer lacks it).
  // The answer's JSON text when answered; otherwise why there is none.
  std::string text;
};

// Waits at most `timeout` for the answer.
ProgramAnswer ask_running_program(std::chrono::milliseconds timeout);

}  // namespace zelkin::probe::tool
