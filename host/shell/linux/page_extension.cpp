// Loaded by WebKit into the page's web process (and only there): the web process's allocator gets
// the host's setting. The page has no other native code.
#include <gmodule.h>

#include "shell/linux/heap_scavenger.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(void* /*extension*/) {
  (void)zelkin::shell::slow_heap_scavenger();
}
