#include "app/linux/glib_hop.hpp"

#include <cstdio>
#include <exception>

namespace zelkin::app {

namespace {

struct Hop {
  GlibMainThreadHop* owner;
  std::function<void()> task;
};

// An idle source at default priority: unlike g_main_context_invoke it never runs the task inline
// when the calling thread can take the context (which any thread can once the loop has ended).
GSource* attach_hop(GSourceFunc run, gpointer data, GDestroyNotify destroy) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run, data, destroy);
  g_source_attach(source, g_main_context_default());
  return source;
}

// Runs a task from a GLib callback: no exception may unwind through GLib's C frames.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Zelk In for laptop: a reply could not be delivered: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "Zelk In for laptop: a reply could not be delivered\n");
  }
}

}  // namespace

GlibMainThreadHop::~GlibMainThreadHop() { drop_pending(); }

void GlibMainThreadHop::drop_pending() {
  std::set<GSource*> undelivered;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    undelivered.swap(pending_);
  }
  // Destroying a source frees its task unrun; the reference taken when it was posted goes last.
  for (GSource* source : undelivered) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

gboolean GlibMainThreadHop::run_hop(gpointer data) {
  auto* hop = static_cast<Hop*>(data);
  GSource* source = g_main_current_source();
  bool owned = false;
  {
    std::lock_guard lock(hop->owner->mutex_);
    owned = hop->owner->pending_.erase(source) > 0;
  }
  if (owned) g_source_unref(source);
  run_guarded(hop->task);
  return G_SOURCE_REMOVE;
}

void GlibMainThreadHop::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // Kept (with a reference) until it runs or drop_pending drops it.
  GSource* source = attach_hop(&GlibMainThreadHop::run_hop, new Hop{this, std::move(task)},
                               [](gpointer data) { delete static_cast<Hop*>(data); });
  pending_.insert(source);
}

void post_to_main(std::function<void()> task) {
  GSource* source = attach_hop(
      [](gpointer data) -> gboolean {
        run_guarded(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_unref(source);
}

}  // namespace zelkin::app
