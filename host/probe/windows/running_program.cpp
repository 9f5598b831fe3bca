// The Windows program does not take diagnostic questions yet: the tool says so and reads this
// computer itself.
#include "../tool/running_program.hpp"

namespace zelkin::probe::tool {

ProgramAnswer ask_running_program(std::chrono::milliseconds) {
  return {ProgramAnswer::Kind::cannot_ask, "the Windows program does not take this question yet"};
}

}  // namespace zelkin::probe::tool
