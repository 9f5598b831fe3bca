#pragma once
// The diagnostics on the session bus: a method under the application's object path that a user's
// own tool (zelkin-probe addresses) calls, answered by the page. Only callers of this user are
// answered, and the answer goes only to the caller. Main thread only.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "shell/diagnostics.hpp"

namespace zelkin::shell {

class DiagnosticsBus {
 public:
  // Nothing, with the reason in `error`, when the object cannot be exported.
  static std::unique_ptr<DiagnosticsBus> export_on(GDBusConnection* connection, const std::string& object_path,
                                                   diagnostics::AskPage ask_page, std::string& error);
  ~DiagnosticsBus();
  DiagnosticsBus(const DiagnosticsBus&) = delete;
  DiagnosticsBus& operator=(const DiagnosticsBus&) = delete;

  struct State;

 private:
  DiagnosticsBus() = default;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace zelkin::shell
