/*
 * Runs a headless sway in a temporary folder and lets a test start programs in it, find their
 * windows, capture pixels and send input. Startup goes folders and environment first, then the
 * compositor, then a helper that holds a pointer, and the first failure leaves its reason in the
 * session's error. Programs and tools go through one spawning path, which merges the session's
 * environment into the test's and sends output to temporary files. Queries are runs of swaymsg or
 * grim whose output is decoded here, so they work once sway's sockets are found and entered in
 * that environment.
 */
#include "wayland.h"

#include "process.h"
#include "xwindow.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <json-glib/json-glib.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

extern char **environ;

namespace wayland {

namespace fs = std::filesystem;

// One output of a fixed size on a solid colour; every window floats, where
// sway centres it at the size its client asks, with neither border nor
// title; no bar, no X server, no swaynag over the output when the
// configuration is wrong (start_compositor reads the log instead). Nothing
// idles: no swayidle runs.
static std::string config_text() {
  // Eight bytes hold '#', six hex digits and the closing NUL: 0x20, 0x40, 0x60 gives "#204060".
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%02x%02x%02x", Session::kBackground.r,
                Session::kBackground.g, Session::kBackground.b);
  std::ostringstream out;
  out << "output * resolution " << Session::kWidth << "x" << Session::kHeight << " position 0 0 bg "
      << colour << " solid_color\n"
      << "default_border none\n"
         "default_floating_border none\n"
         "for_window [tiling] floating enable\n"
         "xwayland disable\n"
         "swaynag_command -\n";
  return out.str();
}

// The test's environment, changed by each of `changes` in turn.
static std::vector<std::string> environment_of(
    std::initializer_list<const std::map<std::string, std::optional<std::string>> *> changes) {
  // Keyed by name, so a changed variable replaces the inherited one and no name appears twice in
  // the result.
  std::map<std::string, std::string> vars;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    // Splits at the first '=', since a value may hold more of them: "A=b=c" is A with the value
    // "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Later maps win: the client's own changes come after the session's and can undo them.
  for (const auto *change : changes)
    for (const auto &[name, value] : *change) {
      // An absent value removes the variable, while an empty string keeps it, set to nothing.
      if (value)
        vars[name] = *value;
      else
        vars.erase(name);
    }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto &[name, value] : vars) out.push_back(name + '=' + value);
  return out;
}

Client::Client(const Session &session, const std::vector<std::string> &argv,
               const std::map<std::string, std::optional<std::string>> &env)
    : Client(session, argv, env, true) {}

Client::Client(const Session &session, const std::vector<std::string> &argv,
               const std::map<std::string, std::optional<std::string>> &env, bool wrapped)
    : out_path_(process::temp_path("out")), err_path_(process::temp_path("err")) {
  // The command line is built in the order user change, wrapper, program. The first part is empty
  // unless the test runs as root.
  std::vector<std::string> words = session.as_user_;
  if (const char *wrapper = std::getenv("FLICKVIEW_TEST_WRAPPER"); wrapped && wrapper) {
    // The wrapper is split on white space alone; quotes in it have no special meaning.
    std::istringstream in(wrapper);
    for (std::string w; in >> w;) words.push_back(w);
  }
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char *> args = process::argv_of(words);
  std::vector<std::string> env_strings = environment_of({&session.env_, &env});
  std::vector<char *> envp = process::argv_of(env_strings);

  // The files are opened here, before the user changes.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Neither output open has O_CREAT, so both files must exist before the spawn.
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  // posix_spawnp returns an error number, not -1. After a failure pid_ stays -1, which makes
  // running() false and leaves the status empty, so wait() returns at once with nothing. As root
  // the spawned program is setpriv, so a missing tool shows as setpriv's failing exit instead.
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Client::~Client() {
  // running() also reaps a program that has already ended, so the kill reaches only a child still
  // unreaped, whose pid cannot have been reused. The waitpid after it leaves no zombie.
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::remove(out_path_.c_str());
  std::remove(err_path_.c_str());
}

bool Client::running() {
  // Once the status is stored the child is reaped. Another waitpid would return -1, which the test
  // below would take for still running.
  if (pid_ < 0 || status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  // An exit status lies in 0 to 255, so -1 cannot be mistaken for one: exit(3) gives 3, SIGKILL
  // gives -1.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

std::optional<int> Client::wait(std::chrono::milliseconds timeout) {
  // The polling does the work: running() stores the status when it sees the end. On a timeout
  // status_ is still empty, and a later call may wait again.
  xwindow::wait_for([this] { return !running(); }, timeout);
  return status_;
}

std::string Client::out() const { return process::read_all(out_path_); }
std::string Client::err() const { return process::read_all(err_path_); }

// Where the test runs as root, sway, which refuses root, and the programs
// run as nobody; the runtime folder and the home are theirs.
static bool choose_user(uid_t *uid, gid_t *gid) {
  if (geteuid() != 0) {
    *uid = geteuid();
    *gid = getegid();
    return true;
  }
  // The entry is in storage that getpwnam may reuse, so both ids are copied out at once.
  const passwd *nobody = getpwnam("nobody");
  if (!nobody) return false;
  *uid = nobody->pw_uid;
  *gid = nobody->pw_gid;
  return true;
}

// Fails if the folder already exists. The owner and mode 0700 are what XDG_RUNTIME_DIR requires;
// without root, the chown names the user's own ids and changes nothing.
static bool make_private_dir(const std::string &path, uid_t uid, gid_t gid) {
  return mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), uid, gid) == 0;
}

// The session's folders, its configuration and its programs' environment.
bool Session::prepare() {
  if (!choose_user(&uid_, &gid_)) {
    error_ = "no user nobody to run the compositor as";
    return false;
  }
  // setpriv takes what follows "--" as the program and its arguments, so the command line can be
  // appended as it is. It then execs the program, which keeps the pid that was spawned.
  if (geteuid() == 0)
    as_user_ = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                "--clear-groups", "--"};
  std::string dir = fs::temp_directory_path().string() + "/flickview-wayland-XXXXXX";
  if (!mkdtemp(dir.data())) {
    error_ = "cannot make the session's folder";
    return false;
  }
  // Set only once the folder exists: the destructor takes an empty dir_ to mean there is nothing
  // to remove.
  dir_ = dir;
  // mkdtemp makes the folder 0700 for the caller. When that is root, nobody must still be able to
  // pass through it to the runtime folder, the home and the configuration.
  chmod(dir_.c_str(), 0755);
  runtime_dir_ = dir_ + "/run";
  const std::string home = dir_ + "/home";
  if (!make_private_dir(runtime_dir_, uid_, gid_) || !make_private_dir(home, uid_, gid_)) {
    error_ = "cannot make the session's runtime folder and home";
    return false;
  }
  // The temporary stream closes at the end of this statement, so the text is on disk before sway
  // is started.
  std::ofstream(dir_ + "/sway.conf") << config_text();
  chmod((dir_ + "/sway.conf").c_str(), 0644);
  // The absent values drop what the test inherited from its desktop, so programs do not reach that
  // desktop's display, sway or message bus. WAYLAND_DISPLAY and SWAYSOCK get values in
  // start_compositor, once the sockets exist.
  env_ = {{"XDG_RUNTIME_DIR", runtime_dir_},
          {"HOME", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_CACHE_HOME", home + "/.cache"},
          {"XDG_DATA_HOME", home + "/.local/share"},
          {"XDG_STATE_HOME", home + "/.local/state"},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"WAYLAND_SOCKET", std::nullopt},
          {"SWAYSOCK", std::nullopt},
          {"I3SOCK", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"GDK_BACKEND", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  return true;
}

// The sockets sway made in the session's runtime folder: its display's and
// its IPC's.
static void find_sockets(const std::string &dir, std::string *display, std::string *ipc) {
  std::error_code ignored;
  for (const fs::directory_entry &entry : fs::directory_iterator(dir, ignored)) {
    // Skips the display's lock file, a regular file such as wayland-1.lock, which has the same
    // prefix as the socket.
    if (!entry.is_socket(ignored)) continue;
    const std::string name = entry.path().filename().string();
    // The display is kept as a bare name, which clients look up in XDG_RUNTIME_DIR; SWAYSOCK needs
    // the whole path. A socket not found leaves its string as it was.
    if (name.rfind("wayland-", 0) == 0) *display = name;
    if (name.rfind("sway-ipc.", 0) == 0) *ipc = entry.path().string();
  }
}

// Calls `use` with the root of `text` as JSON, if it parses.
static void with_json(const std::optional<std::string> &text,
                      const std::function<void(JsonNode *)> &use) {
  // With no text, or text that does not parse, `use` is not called and the caller's initial value
  // stands as the answer.
  if (!text) return;
  JsonParser *parser = json_parser_new();
  // The nodes belong to the parser and go with it below, so `use` must copy out what it wants to
  // keep.
  if (json_parser_load_from_data(parser, text->data(), gssize(text->size()), nullptr))
    use(json_parser_get_root(parser));
  g_object_unref(parser);
}

static JsonNode *member(JsonObject *object, const char *name) {
  return json_object_has_member(object, name) ? json_object_get_member(object, name) : nullptr;
}

static std::string string_member(JsonObject *object, const char *name) {
  JsonNode *node = member(object, name);
  // A JSON null, as a container without a name may have, fails the type test and reads as an empty
  // string.
  if (!node || json_node_get_value_type(node) != G_TYPE_STRING) return {};
  return json_node_get_string(node);
}

static long int_member(JsonObject *object, const char *name) {
  JsonNode *node = member(object, name);
  // A missing member and a real 0 look the same to the caller, which is why collect asks for a pid
  // above 0.
  if (!node || json_node_get_value_type(node) != G_TYPE_INT64) return 0;
  return long(json_node_get_int(node));
}

static bool bool_member(JsonObject *object, const char *name) {
  JsonNode *node = member(object, name);
  return node && json_node_get_value_type(node) == G_TYPE_BOOLEAN && json_node_get_boolean(node);
}

static Rect rect_member(JsonObject *object, const char *name) {
  JsonNode *node = member(object, name);
  // The empty rectangle stands for a missing one; it cannot match the output's size in output_up.
  if (!node || !JSON_NODE_HOLDS_OBJECT(node)) return {};
  JsonObject *r = json_node_get_object(node);
  return {int(int_member(r, "x")), int(int_member(r, "y")), int(int_member(r, "width")),
          int(int_member(r, "height"))};
}

// Whether some object of the array `list` answers yes.
static bool any_of(JsonNode *list, const std::function<bool(JsonObject *)> &test) {
  if (!JSON_NODE_HOLDS_ARRAY(list)) return false;
  JsonArray *array = json_node_get_array(list);
  for (guint i = 0; i < json_array_get_length(array); ++i) {
    JsonNode *element = json_array_get_element(array, i);
    if (JSON_NODE_HOLDS_OBJECT(element) && test(json_node_get_object(element))) return true;
  }
  return false;
}

// The waits for the sockets, the output and the pointer each get this limit afresh, so a failing
// start can take about 90 seconds.
static const std::chrono::seconds kStartLimit(30);

// Whether the output is on, at its size: the configuration has been read.
static bool output_up(const std::optional<std::string> &outputs) {
  bool up = false;
  with_json(outputs, [&](JsonNode *root) {
    up = any_of(root, [](JsonObject *output) {
      const Rect r = rect_member(output, "rect");
      return bool_member(output, "active") && r.width == Session::kWidth &&
             r.height == Session::kHeight;
    });
  });
  return up;
}

bool Session::start_compositor() {
  // The headless backend and the pixman renderer need neither a screen nor a GPU, and the last
  // variable lets sway start without input devices.
  compositor_.reset(new Client(
      *this, {"sway", "-c", dir_ + "/sway.conf"},
      {{"WLR_BACKENDS", "headless"}, {"WLR_RENDERER", "pixman"}, {"WLR_LIBINPUT_NO_DEVICES", "1"}},
      false));
  std::string ipc;
  xwindow::wait_for(
      [&] {
        find_sockets(runtime_dir_, &display_, &ipc);
        // Also stops when sway has ended, so a failed start is reported at once rather than after
        // the limit. The sockets, not the wait's result, therefore decide below.
        return (!display_.empty() && !ipc.empty()) || !compositor_->running();
      },
      kStartLimit);
  if (display_.empty() || ipc.empty()) {
    error_ = compositor_->running() ? "sway made no sockets" : "sway did not start, or ended";
    return false;
  }
  // From here on programs started in the session reach this sway; the swaymsg calls below depend
  // on SWAYSOCK.
  env_["WAYLAND_DISPLAY"] = display_;
  env_["SWAYSOCK"] = ipc;
  const bool up = xwindow::wait_for(
      [&] {
        return output_up(swaymsg({"-t", "get_outputs"})) || !compositor_->running();
      },
      kStartLimit);
  // `up` is also true when sway ended during the wait, hence the second look at it.
  if (!up || !compositor_->running()) {
    error_ = "sway's output did not come up";
    return false;
  }
  // sway keeps running after a bad configuration line and reports it in its log. The output being
  // up at its configured size means the file has been read by now.
  if (log().find("Error on line") != std::string::npos) {
    error_ = "sway's configuration has errors";
    return false;
  }
  return true;
}

// Whether a seat has a pointer (WL_SEAT_CAPABILITY_POINTER).
static bool has_pointer(const std::optional<std::string> &seats) {
  bool pointer = false;
  with_json(seats, [&](JsonNode *root) {
    // The capabilities are a bit mask: 3, a pointer and a keyboard, says yes; 2, a keyboard alone,
    // says no.
    pointer = any_of(root, [](JsonObject *seat) { return int_member(seat, "capabilities") & 1; });
  });
  return pointer;
}

bool Session::start_pointer() {
  // The helper is run from a copy that the session's user can reach. It is kept as a member
  // because the device lasts only as long as the helper's connection.
  pointer_.reset(
      new Client(*this, {share(WAYLAND_POINTER_PATH, "bin/wayland_pointer")}, {}, false));
  const bool up = xwindow::wait_for(
      [&] {
        return has_pointer(swaymsg({"-t", "get_seats"})) || !pointer_->running();
      },
      kStartLimit);
  if (up && pointer_->running()) return true;
  error_ = "the seat has no pointer: " + pointer_->err();
  return false;
}

Session::Session() {
  // Each step needs the one before it, and the first to fail ends the start.
  if (prepare() && start_compositor() && start_pointer()) return;
  // The failed step has already set error_, so the session tests false even when the log is empty.
  error_ += "\n" + log();
}

Session::~Session() {
  // The helper is a client of the compositor, so it goes first. sway then gets SIGTERM and five
  // seconds to end by itself; after that Client's destructor kills it. The folder goes last, since
  // the sockets are in it.
  pointer_.reset();
  if (compositor_ && compositor_->running()) {
    kill(compositor_->pid(), SIGTERM);
    compositor_->wait(std::chrono::seconds(5));
  }
  compositor_.reset();
  if (dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string Session::log() const { return compositor_ ? compositor_->err() : std::string(); }

std::string Session::share(const std::string &file, const std::string &as) const {
  // relative_path drops a leading slash, which would otherwise replace the session's folder:
  // "bin/x" and "/bin/x" both land in share/bin/x.
  const fs::path target = fs::path(dir_) / "share" / fs::path(as).relative_path();
  std::error_code ignored;
  fs::create_directories(target.parent_path(), ignored);
  // Opens each folder from the copy's parent up to, but not including, the session's own, whatever
  // the umask made them.
  for (fs::path p = target.parent_path(); p != fs::path(dir_); p = p.parent_path())
    chmod(p.c_str(), 0755);
  fs::copy_file(file, target, fs::copy_options::overwrite_existing, ignored);
  chmod(target.c_str(), 0755);
  return target.string();
}

// Runs a tool of the session's; its standard output if it ended well in
// good time.
std::optional<std::string> Session::run(const std::vector<std::string> &argv) const {
  Client tool(*this, argv, {}, false);
  // An empty status, from a timeout or a failed spawn, also differs from 0, as does the -1 of a
  // signal. A tool still running is killed when `tool` goes out of scope.
  if (tool.wait(std::chrono::seconds(10)) != 0) return std::nullopt;
  return tool.out();
}

std::optional<std::string> Session::swaymsg(const std::vector<std::string> &args) const {
  std::vector<std::string> argv{"swaymsg", "-r"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// Every view under `node` of sway's tree: the containers a client's
// surface fills have its pid; window_rect is the surface within the
// container.
static void collect(JsonNode *node, std::vector<Toplevel> *out) {
  if (!JSON_NODE_HOLDS_OBJECT(node)) return;
  JsonObject *object = json_node_get_object(node);
  const std::string type = string_member(object, "type");
  // Outputs and workspaces have other types, and a container that only groups others has no pid;
  // these are not listed, but their children are still visited.
  if ((type == "con" || type == "floating_con") && int_member(object, "pid") > 0) {
    Toplevel w;
    w.title = string_member(object, "name");
    w.app_id = string_member(object, "app_id");
    w.pid = int_member(object, "pid");
    w.floating = type == "floating_con";
    w.focused = bool_member(object, "focused");
    w.rect = rect_member(object, "rect");
    const Rect inner = rect_member(object, "window_rect");
    // window_rect counts from the container's corner, so the two are added: a container at (300,
    // 200) with a surface at (2, 2) in it draws from (302, 202).
    w.content = {w.rect.x + inner.x, w.rect.y + inner.y, inner.width, inner.height};
    out->push_back(w);
  }
  // Floating windows hang in a list of their own. The configuration makes windows float, so they
  // are found through the second name.
  for (const char *list : {"nodes", "floating_nodes"}) {
    JsonNode *children = member(object, list);
    if (!children || !JSON_NODE_HOLDS_ARRAY(children)) continue;
    JsonArray *array = json_node_get_array(children);
    for (guint i = 0; i < json_array_get_length(array); ++i)
      collect(json_array_get_element(array, i), out);
  }
}

std::vector<Toplevel> Session::windows() const {
  std::vector<Toplevel> out;
  // A failed swaymsg gives an empty list, the same as a session without windows.
  with_json(swaymsg({"-t", "get_tree"}), [&](JsonNode *root) { collect(root, &out); });
  return out;
}

std::optional<Toplevel> Session::find_window(const std::string &name) const {
  for (const Toplevel &w : windows())
    if (w.title == name || w.app_id == name) return w;
  return std::nullopt;
}

static std::optional<mngw::Image> to_image(GdkPixbuf *pixbuf) {
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return std::nullopt;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8 *data = gdk_pixbuf_read_pixels(pixbuf);
  mngw::Image image(std::uint32_t(gdk_pixbuf_get_width(pixbuf)),
                    std::uint32_t(gdk_pixbuf_get_height(pixbuf)));
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Rows may be padded, so they are stepped by the stride: five RGB pixels take 15 bytes but
      // the stride can be 16, and row 2 then starts at byte 32.
      const guint8 *p = data + std::size_t(y) * std::size_t(stride) + std::size_t(x) * channels;
      image.at(x, y) = {p[0], p[1], p[2], channels == 4 ? p[3] : std::uint8_t(255)};
    }
  return image;
}

static std::optional<mngw::Image> decode_png(const std::string &bytes) {
  GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  const bool written = gdk_pixbuf_loader_write(
      loader, reinterpret_cast<const guchar *>(bytes.data()), bytes.size(), nullptr);
  // Closed whatever the write said, which a loader must be before it goes.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  std::optional<mngw::Image> image;
  // The pixbuf belongs to the loader, so its pixels are copied before the loader is released.
  if (written && closed) image = to_image(gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
  return image;
}

std::optional<mngw::Image> Session::capture(const Rect &area) const {
  // grim's form of a region: {10, 20, 300, 200} becomes "10,20 300x200". The final "-" sends the
  // PNG to standard output, where run() picks it up; level 0 skips compression and changes no
  // pixel.
  const std::string region = std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                             std::to_string(area.width) + "x" + std::to_string(area.height);
  const std::optional<std::string> png = run({"grim", "-t", "png", "-l", "0", "-g", region, "-"});
  return png ? decode_png(*png) : std::nullopt;
}

std::optional<mngw::Image> Session::capture() const {
  const std::optional<std::string> png = run({"grim", "-t", "png", "-l", "0", "-"});
  return png ? decode_png(*png) : std::nullopt;
}

bool Session::key(const std::string &name) const {
  return run({"wtype", "-s", "400", "-k", name}).has_value();
}

bool Session::click(int x, int y, int button) const {
  const std::string b = "button" + std::to_string(button);
  // One message carries the three commands, so they run in order with no other tool's start
  // between them.
  return swaymsg({"seat - cursor set " + std::to_string(x) + " " + std::to_string(y) +
                  "; seat - cursor press " + b + "; seat - cursor release " + b})
      .has_value();
}

// sway's criteria match titles as regular expressions.
static std::string exactly(const std::string &text) {
  std::string out = "^";
  for (const char c : text) {
    // The double quote is in the set because the pattern is put inside a quoted criterion. A title
    // "a.b (1)" becomes ^a\.b \(1\)$, which matches that title and no longer one.
    if (std::string("\\^$.|?*+()[]{}\"").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

bool Session::close(const std::string &title) const {
  return swaymsg({"[title=\"" + exactly(title) + "\"] kill"}).has_value();
}

std::string compare(const mngw::Image &actual, int x0, int y0, const mngw::Image &expected,
                    int tolerance) {
  xwindow::Capture capture;
  capture.width = int(actual.width);
  capture.height = int(actual.height);
  capture.pixels.reserve(actual.pixels.size());
  // Alpha is dropped here, so only the three colours of a capture are compared.
  for (const mngw::Rgba &p : actual.pixels) capture.pixels.push_back({p.r, p.g, p.b});
  return xwindow::compare(capture, x0, y0, expected, tolerance);
}

std::vector<Ending> endings(const std::string &key, const std::string &title) {
  // The strings are captured by value because the functions outlive this call. The button goes to
  // the middle of the content, rounded down: x 400 and width 201 give 500.
  return {
      {"key", [key](const Session &s, const Toplevel &) { return s.key(key); }},
      {"button",
       [](const Session &s, const Toplevel &w) {
         return s.click(w.content.x + w.content.width / 2, w.content.y + w.content.height / 2);
       }},
      {"close", [title](const Session &s, const Toplevel &) { return s.close(title); }},
  };
}

}  // namespace wayland
