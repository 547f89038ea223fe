// wayland_pointer: gives the compositor's seat a pointer for as long as it
// runs. A headless sway has no input device, so its seat offers clients no
// wl_pointer, and the buttons sway's own `seat - cursor press` sends reach
// nobody; a virtual pointer (wlroots' zwlr_virtual_pointer_manager_v1)
// held from the session's start makes the seat a pointer seat before any
// client binds it. Prints "ready" once the compositor has made the device,
// then waits until it is ended or the compositor goes.
#include <wayland-client.h>

#include <cstdio>
#include <cstring>

namespace {

struct Globals {
  wl_proxy *manager = nullptr;
};

}  // namespace

// The two interfaces, as wayland-scanner would describe them from the
// protocol's XML, which no package the tests install holds: version 1,
// requests only, in the protocol's order.
static const wl_interface *no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr};

static const wl_message pointer_requests[] = {
    {"motion", "uff", no_types},   {"motion_absolute", "uuuuu", no_types},
    {"button", "uuu", no_types},   {"axis", "uuf", no_types},
    {"frame", "", no_types},       {"axis_source", "u", no_types},
    {"axis_stop", "uu", no_types}, {"axis_discrete", "uufi", no_types},
    {"destroy", "", no_types},
};
static const wl_interface pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9,
                                               pointer_requests,          0, nullptr};

static const wl_interface *create_types[] = {&wl_seat_interface, &pointer_interface};
static const wl_message manager_requests[] = {{"create_virtual_pointer", "?on", create_types}};
static const wl_interface manager_interface = {
    "zwlr_virtual_pointer_manager_v1", 1, 1, manager_requests, 0, nullptr};

extern "C" {

static void on_global(void *data, wl_registry *registry, uint32_t name, const char *interface,
                      uint32_t) {
  Globals *globals = static_cast<Globals *>(data);
  if (std::strcmp(interface, manager_interface.name) == 0)
    globals->manager =
        static_cast<wl_proxy *>(wl_registry_bind(registry, name, &manager_interface, 1));
}

static void on_global_remove(void *, wl_registry *, uint32_t) {}

}  // extern "C"

static const wl_registry_listener registry_listener = {on_global, on_global_remove};

int main() {
  wl_display *display = wl_display_connect(nullptr);
  if (!display) {
    std::perror("wayland_pointer: cannot connect to the compositor");
    return 1;
  }
  Globals globals;
  wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &globals);
  wl_display_roundtrip(display);
  if (!globals.manager) {
    std::fprintf(stderr, "wayland_pointer: the compositor offers no virtual pointer\n");
    return 1;
  }
  // No seat named: the compositor puts the device on its default seat.
  wl_proxy *pointer =
      wl_proxy_marshal_constructor(globals.manager, 0, &pointer_interface, nullptr, nullptr);
  if (!pointer || wl_display_roundtrip(display) < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
