// wl_commits: a library for LD_PRELOAD that sees, from inside a Wayland
// client, each picture it hands its compositor: every commit of its xdg
// toplevel's surface with a buffer attached, timed on the monotonic clock
// as the client makes it, with the damage it carries. There is no X DAMAGE
// on Wayland, and what the compositor shows, a headless output's repaint,
// follows its own timer: the commit is the client's last word on a frame.
//
// It writes lines, each in one write, on the descriptor
// $FLICKVIEW_BENCH_COMMITS names (damage_watch --commits reads them):
//
//   map NS              the toplevel's first commit with a buffer
//   damage NS X Y W H   a rectangle of a commit with a buffer, in the
//                       buffer's pixels (one line per rectangle)
//   commit NS           the commit itself, after its rectangles
//   picture NS          with $FLICKVIEW_BENCH_PICTURE = "W H": the first
//                       commit after which the damage since the map, cut to
//                       the picture's place (W x H centred in the window's
//                       geometry), covers it, and the row through its middle
//                       is not of one colour
//   blank NS            the same covered in one colour
//
// NS: nanoseconds of CLOCK_MONOTONIC. The toolkit's requests all go through
// wl_proxy_marshal_flags (what the protocol headers' inline functions call);
// this one reads the request's arguments by its signature, looks at the few
// it follows, and hands them on to wl_proxy_marshal_array_flags. To read a
// picture's pixels it maps the client's shared-memory pools for reading,
// until the picture is found. The benchmark's own; never shipped.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-util.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

struct wl_proxy;

namespace {

// The most arguments a request has (libwayland's own limit).
constexpr int kMaxArgs = 20;
constexpr int kMaxRects = 64;

using MarshalArray = wl_proxy *(*)(wl_proxy *, std::uint32_t, const wl_interface *, std::uint32_t,
                                   std::uint32_t, wl_argument *);
using GetClass = const char *(*)(wl_proxy *);

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  long area() const { return long(w) * h; }
};

struct Pool {
  const unsigned char *map = nullptr;
  std::size_t size = 0;
  int fd = -1;
  int buffers = 0;
  bool destroyed = false;
};

struct Buffer {
  wl_proxy *pool = nullptr;
  int offset = 0, width = 0, height = 0, stride = 0;
};

struct Surface {
  bool toplevel = false;
  bool mapped = false;
  wl_proxy *attached = nullptr;  // the buffer of the next commit, if any
  bool has_buffer = false;
  Rect geometry;           // the window's, within the buffer; empty for all of it
  Rect damage[kMaxRects];  // since the last commit; the last holds the rest
  int rects = 0;
};

struct State {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  bool picture_found = false;
  long covered = 0;
  MarshalArray marshal_array = nullptr;
  GetClass get_class = nullptr;
  std::map<wl_proxy *, Surface> surfaces;
  std::map<wl_proxy *, wl_proxy *> xdg_surfaces;  // xdg_surface: its wl_surface
  std::map<wl_proxy *, Pool> pools;
  std::map<wl_proxy *, Buffer> buffers;
};

}  // namespace

static State state;
// Set by the constructor below, which may run before the state's own: plain
// values, set before any constructor runs.
static int out_fd = -1;
static int picture_w = 0, picture_h = 0;

static std::uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

static void write_line(const char *text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(out_fd, text, size);
    if (n <= 0) return;
    text += n;
    size -= std::size_t(n);
  }
}

static void say(const char *what, std::uint64_t ns) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%s %llu\n", what, (unsigned long long)ns);
  write_line(line, std::size_t(n));
}

// The proxy's interface: libwayland's proxy starts with its object, whose
// first field is the interface; checked against the class the library
// names, so that another layout stops the benchmark rather than misreads.
static const wl_interface *interface_of(wl_proxy *proxy) {
  const wl_interface *interface = *reinterpret_cast<const wl_interface *const *>(proxy);
  if (!interface || std::strcmp(interface->name, state.get_class(proxy)) != 0) {
    std::fprintf(stderr, "wl_commits: a proxy whose interface cannot be read\n");
    std::abort();
  }
  return interface;
}

// The arguments of a request, as wl_proxy_marshal_array_flags takes them.
static void collect(const char *signature, wl_argument *args, va_list ap) {
  int n = 0;
  for (const char *c = signature; *c; ++c) {
    switch (*c) {
      case 'i':
        args[n++].i = va_arg(ap, std::int32_t);
        break;
      case 'h':
        args[n++].h = va_arg(ap, std::int32_t);
        break;
      case 'u':
        args[n++].u = va_arg(ap, std::uint32_t);
        break;
      case 'f':
        args[n++].f = va_arg(ap, wl_fixed_t);
        break;
      case 's':
        args[n++].s = va_arg(ap, const char *);
        break;
      case 'o':
      case 'n':
        args[n++].o = va_arg(ap, wl_object *);
        break;
      case 'a':
        args[n++].a = va_arg(ap, wl_array *);
        break;
      default:  // the version, and '?' for an argument that may be null
        break;
    }
    if (n == kMaxArgs) return;
  }
}

static const Pool *pool_of(const Buffer &b) {
  const auto p = state.pools.find(b.pool);
  return p == state.pools.end() || !p->second.map ? nullptr : &p->second;
}

// Where the picture lies in the buffer: centred in the window's geometry.
static Rect picture_area(const Surface &s, const Buffer &b) {
  const Rect window = s.geometry.area() ? s.geometry : Rect{0, 0, b.width, b.height};
  Rect r = {window.x + (window.w - picture_w) / 2, window.y + (window.h - picture_h) / 2, picture_w,
            picture_h};
  if (r.x < 0 || r.y < 0 || r.x + r.w > b.width || r.y + r.h > b.height) return {};
  return r;
}

static bool row_varies(const Pool &pool, const Buffer &b, const Rect &area) {
  const std::size_t start =
      std::size_t(b.offset) + std::size_t(area.y + area.h / 2) * std::size_t(b.stride);
  if (start + std::size_t(b.stride) > pool.size) return true;
  std::uint32_t first = 0;
  for (int x = 0; x < area.w; ++x) {
    std::uint32_t pixel;
    std::memcpy(&pixel, pool.map + start + std::size_t(area.x + x) * 4, 4);
    pixel &= 0xffffffu;  // XRGB or ARGB: the alpha byte aside
    if (x == 0) first = pixel;
    if (pixel != first) return true;
  }
  return false;
}

static void forget_pool(wl_proxy *proxy) {
  Pool &p = state.pools[proxy];
  if (p.map) munmap(const_cast<unsigned char *>(p.map), p.size);
  if (p.fd >= 0) close(p.fd);
  state.pools.erase(proxy);
}

// Found: the pools are mapped no more.
static void picture_found() {
  state.picture_found = true;
  while (!state.pools.empty()) forget_pool(state.pools.begin()->first);
}

static void count_picture(Surface &s, const Rect &damage, std::uint64_t ns) {
  const auto b = state.buffers.find(s.attached);
  if (state.picture_found || !picture_w || b == state.buffers.end()) return;
  const Rect area = picture_area(s, b->second);
  const int left = std::max(area.x, damage.x), top = std::max(area.y, damage.y);
  const int right = std::min(area.x + area.w, damage.x + damage.w);
  const int bottom = std::min(area.y + area.h, damage.y + damage.h);
  if (right <= left || bottom <= top) return;
  state.covered += long(right - left) * (bottom - top);
  if (state.covered < area.area()) return;
  state.covered = 0;
  const Pool *pool = pool_of(b->second);
  const bool drawn = !pool || row_varies(*pool, b->second, area);
  say(drawn ? "picture" : "blank", ns);
  if (drawn) picture_found();
}

static Rect joined(const Rect &a, const Rect &b) {
  const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return {x, y, std::max(a.x + a.w, b.x + b.w) - x, std::max(a.y + a.h, b.y + b.h) - y};
}

static void on_damage(Surface &s, const wl_argument *args) {
  const Rect r = {args[0].i, args[1].i, args[2].i, args[3].i};
  if (s.rects < kMaxRects)
    s.damage[s.rects++] = r;
  else
    s.damage[kMaxRects - 1] = joined(s.damage[kMaxRects - 1], r);
}

// The rectangles of a commit with a buffer, and the commit, in one write;
// then the picture's count.
static void on_commit(Surface &s) {
  const std::uint64_t ns = now_ns();
  const int rects = s.rects;
  s.rects = 0;
  if (!s.toplevel || !s.has_buffer) return;
  if (!s.mapped) {
    s.mapped = true;
    say("map", ns);
  }
  const unsigned long long t = ns;
  char out[kMaxRects * 64 + 64];
  std::size_t used = 0;
  for (int i = 0; i < rects; ++i) {
    const Rect &r = s.damage[i];
    used += std::size_t(std::snprintf(out + used, sizeof out - used, "damage %llu %d %d %d %d\n", t,
                                      r.x, r.y, r.w, r.h));
  }
  used += std::size_t(std::snprintf(out + used, sizeof out - used, "commit %llu\n", t));
  write_line(out, used);
  for (int i = 0; i < rects; ++i) count_picture(s, s.damage[i], ns);
}

static void on_surface(wl_proxy *proxy, const char *method, const wl_argument *args) {
  Surface &s = state.surfaces[proxy];
  if (!std::strcmp(method, "attach")) {
    s.attached = reinterpret_cast<wl_proxy *>(args[0].o);
    s.has_buffer = s.attached != nullptr;
  } else if (!std::strcmp(method, "damage") || !std::strcmp(method, "damage_buffer")) {
    on_damage(s, args);
  } else if (!std::strcmp(method, "commit")) {
    on_commit(s);
  } else if (!std::strcmp(method, "destroy")) {
    state.surfaces.erase(proxy);
  }
}

static void on_pool(wl_proxy *proxy, const char *method, const wl_argument *args, wl_proxy *made) {
  Pool &p = state.pools[proxy];
  if (!std::strcmp(method, "create_buffer")) {
    state.buffers[made] = {proxy, args[1].i, args[2].i, args[3].i, args[4].i};
    ++p.buffers;
  } else if (!std::strcmp(method, "resize") && p.fd >= 0) {
    if (p.map) munmap(const_cast<unsigned char *>(p.map), p.size);
    p.size = std::size_t(args[0].i);
    void *map = mmap(nullptr, p.size, PROT_READ, MAP_SHARED, p.fd, 0);
    p.map = map == MAP_FAILED ? nullptr : static_cast<const unsigned char *>(map);
  } else if (!std::strcmp(method, "destroy")) {
    p.destroyed = true;
    if (!p.buffers) forget_pool(proxy);
  }
}

static void on_buffer_destroyed(wl_proxy *proxy) {
  const auto b = state.buffers.find(proxy);
  if (b == state.buffers.end()) return;
  const auto p = state.pools.find(b->second.pool);
  state.buffers.erase(b);
  if (p != state.pools.end() && --p->second.buffers == 0 && p->second.destroyed)
    forget_pool(p->first);
}

static void on_create_pool(const wl_argument *args, wl_proxy *made) {
  if (state.picture_found || !picture_w) return;
  Pool p;
  p.size = std::size_t(args[2].i);
  p.fd = fcntl(args[1].h, F_DUPFD_CLOEXEC, 0);
  void *map = mmap(nullptr, p.size, PROT_READ, MAP_SHARED, args[1].h, 0);
  p.map = map == MAP_FAILED ? nullptr : static_cast<const unsigned char *>(map);
  state.pools[made] = p;
}

// What the request says, of the few things followed.
static void observe(wl_proxy *proxy, const char *name, const char *method, const wl_argument *args,
                    wl_proxy *made) {
  if (!std::strcmp(name, "wl_surface")) {
    on_surface(proxy, method, args);
  } else if (!std::strcmp(name, "wl_shm") && !std::strcmp(method, "create_pool")) {
    on_create_pool(args, made);
  } else if (!std::strcmp(name, "wl_shm_pool")) {
    if (state.pools.count(proxy) || !std::strcmp(method, "create_buffer"))
      on_pool(proxy, method, args, made);
  } else if (!std::strcmp(name, "wl_buffer") && !std::strcmp(method, "destroy")) {
    on_buffer_destroyed(proxy);
  } else if (!std::strcmp(method, "get_xdg_surface")) {  // xdg_wm_base, zxdg_shell_v6
    state.xdg_surfaces[made] = reinterpret_cast<wl_proxy *>(args[1].o);
  } else if (state.xdg_surfaces.count(proxy)) {
    wl_proxy *surface = state.xdg_surfaces[proxy];
    if (!std::strcmp(method, "get_toplevel")) state.surfaces[surface].toplevel = true;
    if (!std::strcmp(method, "set_window_geometry"))
      state.surfaces[surface].geometry = {args[0].i, args[1].i, args[2].i, args[3].i};
    if (!std::strcmp(method, "destroy")) state.xdg_surfaces.erase(proxy);
  }
}

static __attribute__((constructor)) void start() {
  const char *fd = std::getenv("FLICKVIEW_BENCH_COMMITS");
  if (!fd) return;
  out_fd = std::atoi(fd);
  if (const char *picture = std::getenv("FLICKVIEW_BENCH_PICTURE"))
    std::sscanf(picture, "%d %d", &picture_w, &picture_h);
}

extern "C" wl_proxy *wl_proxy_marshal_flags(wl_proxy *proxy, std::uint32_t opcode,
                                            const wl_interface *interface, std::uint32_t version,
                                            std::uint32_t flags, ...) {
  if (!state.marshal_array) {
    state.marshal_array =
        reinterpret_cast<MarshalArray>(dlsym(RTLD_NEXT, "wl_proxy_marshal_array_flags"));
    state.get_class = reinterpret_cast<GetClass>(dlsym(RTLD_NEXT, "wl_proxy_get_class"));
    if (!state.marshal_array || !state.get_class) std::abort();
  }
  const wl_interface *own = interface_of(proxy);
  const wl_message &request = own->methods[opcode];
  wl_argument args[kMaxArgs] = {};
  va_list ap;
  va_start(ap, flags);
  collect(request.signature, args, ap);
  va_end(ap);
  if (out_fd < 0) return state.marshal_array(proxy, opcode, interface, version, flags, args);
  // Seen before it goes: a request may destroy its proxy. A new object's
  // proxy is known once made.
  pthread_mutex_lock(&state.lock);
  const bool makes = interface != nullptr;
  if (!makes) observe(proxy, own->name, request.name, args, nullptr);
  pthread_mutex_unlock(&state.lock);
  wl_proxy *made = state.marshal_array(proxy, opcode, interface, version, flags, args);
  if (makes) {
    pthread_mutex_lock(&state.lock);
    observe(proxy, own->name, request.name, args, made);
    pthread_mutex_unlock(&state.lock);
  }
  return made;
}
