#pragma once
// What one `update_now` call came to.
#include <string>

namespace zelkin::shell {

struct UpdateOutcome {
  enum class Kind { NoUpdate, Installed, Failed };
  Kind kind = Kind::NoUpdate;
  std::string error;  // for Failed: the text the page gets

  static UpdateOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

}  // namespace zelkin::shell
