#pragma once
// The UI-thread hop on Linux: an idle source on GLib's default main context, run by the GTK loop.
#include <functional>
#include <mutex>
#include <set>

#include <glib.h>

#include "app/main_thread_hop.hpp"

namespace zelkin::app {

class GlibMainThreadHop final : public MainThreadHop {
 public:
  GlibMainThreadHop() = default;
  ~GlibMainThreadHop() override;
  GlibMainThreadHop(const GlibMainThreadHop&) = delete;
  GlibMainThreadHop& operator=(const GlibMainThreadHop&) = delete;

  // Always waits for the main loop, also when nobody runs it, so it never runs on the caller.
  void post(std::function<void()> task) override;
  void drop_pending() override;

 private:
  static gboolean run_hop(gpointer data);

  std::mutex mutex_;
  // Hops posted and not yet run, so that drop_pending can drop them.
  std::set<GSource*> pending_;
  bool closed_ = false;
};

// The same hop, untracked, for code that is handed no hop; never runs the task on the calling thread.
void post_to_main(std::function<void()> task);

}  // namespace zelkin::app
