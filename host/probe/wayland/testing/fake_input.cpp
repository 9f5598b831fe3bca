// Input for the idle tests on KWin: `zelkin-test-fake-input` moves the pointer by one pixel and
// presses and releases a key through org_kde_kwin_fake_input. KWin offers that interface only to
// programs whose desktop entry lists it in X-KDE-Wayland-Interfaces; without it this exits with 2.
#include "fake-input-client-protocol.h"

#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct Globals {
  org_kde_kwin_fake_input* input = nullptr;
  std::uint32_t version = 0;
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto& globals = *static_cast<Globals*>(data);
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && !globals.input) {
    globals.version = version < 4 ? version : 4;
    globals.input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, globals.version));
  }
}

constexpr wl_registry_listener listener{global, [](void*, wl_registry*, std::uint32_t) {}};

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "zelkin-test-fake-input: no Wayland display\n");
    return 1;
  }
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &globals);
  wl_display_roundtrip(display);
  if (!globals.input) {
    std::fprintf(stderr, "zelkin-test-fake-input: the compositor does not offer org_kde_kwin_fake_input to this program\n");
    wl_display_disconnect(display);
    return 2;
  }
  org_kde_kwin_fake_input_authenticate(globals.input, "Zelk In tests", "idle test");
  org_kde_kwin_fake_input_pointer_motion(globals.input, wl_fixed_from_int(1), wl_fixed_from_int(1));
  if (globals.version >= 4) {
    constexpr std::uint32_t key_x = 45;  // evdev KEY_X
    org_kde_kwin_fake_input_keyboard_key(globals.input, key_x, 1);
    org_kde_kwin_fake_input_keyboard_key(globals.input, key_x, 0);
  }
  const int status = wl_display_roundtrip(display) < 0 ? 1 : 0;
  org_kde_kwin_fake_input_destroy(globals.input);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return status;
}
