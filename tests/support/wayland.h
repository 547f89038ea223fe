// A Wayland session of each test's own: a headless sway on one output of a
// fixed size, with a runtime folder and a display of its own, so that tests
// run side by side; what the tests start in it, and how they look at its
// windows, capture their pixels and press keys and buttons on them.
//
// sway refuses to run as root: where the test runs as root, the compositor
// and every program the session starts run as nobody, with the runtime
// folder theirs; otherwise as the test's own user.
#ifndef WAYLAND_H
#define WAYLAND_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mngwriter.h"

namespace wayland {

class Session;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A client's window (its xdg toplevel) as the compositor's tree shows it,
// on the output; not X's Window.
struct Toplevel {
  std::string title;
  std::string app_id;
  long pid = 0;
  bool floating = false;
  bool focused = false;
  Rect rect;     // the window with its border, if any
  Rect content;  // what the client draws
};

// A program started in the session, as the session's user, with its
// standard output and error captured.
class Client {
 public:
  // Starts `argv` (argv[0] is the path) with the session's environment
  // (the test's, with $WAYLAND_DISPLAY, $XDG_RUNTIME_DIR and $HOME the
  // session's, and no $DISPLAY), changed by `env`: a value sets a variable,
  // an absent one removes it. The words of $FLICKVIEW_TEST_WRAPPER, if set,
  // go before it.
  Client(const Session &session, const std::vector<std::string> &argv,
         const std::map<std::string, std::optional<std::string>> &env = {});
  ~Client();  // kills it if still running
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // The program's own pid (the change of user execs it): /proc/PID is its.
  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once it has ended within `timeout`, scaled
  // (process::scaled); -1 if a signal ended it; nothing if still running.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string out() const;
  std::string err() const;

 private:
  friend class Session;
  // The compositor and its tools run without the wrapper.
  Client(const Session &session, const std::vector<std::string> &argv,
         const std::map<std::string, std::optional<std::string>> &env, bool wrapped);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

class Session {
 public:
  static constexpr int kWidth = 1024, kHeight = 768;  // the output's size
  static constexpr mngw::Rgba kBackground = {0x20, 0x40, 0x60, 255};

  // Starts the compositor and waits until it answers, with a pointer on
  // its seat; see error().
  Session();
  ~Session();  // ends the compositor and removes its folders
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Why the session did not start, with the compositor's log; empty if it
  // did.
  const std::string &error() const { return error_; }
  explicit operator bool() const { return error_.empty(); }
  // The compositor's $WAYLAND_DISPLAY and $XDG_RUNTIME_DIR, and the user
  // it and the session's programs run as.
  const std::string &display() const { return display_; }
  const std::string &runtime_dir() const { return runtime_dir_; }
  uid_t uid() const { return uid_; }
  // What the compositor wrote on its standard error.
  std::string log() const;

  // A copy of `file` at `as` (a relative path) in a folder of the
  // session's, which its user may read and run: the build tree may sit
  // where only its owner may enter.
  std::string share(const std::string &file, const std::string &as) const;

  // The client windows the compositor shows, and the first whose title or
  // app id is `name`.
  std::vector<Toplevel> windows() const;
  std::optional<Toplevel> find_window(const std::string &name) const;

  // The pixels of `area` of the output, or of all of it, as grim captures
  // them; nothing if it cannot.
  std::optional<mngw::Image> capture(const Rect &area) const;
  std::optional<mngw::Image> capture() const;

  // Presses and releases a key, by its keysym's name, on the window with
  // the keyboard's focus, after a pause in which the compositor gives the
  // clients the new keyboard (wtype -s 400 -k NAME).
  bool key(const std::string &name) const;
  // Moves the pointer to (x, y) on the output and presses and releases
  // `button` there (1 the left one).
  bool click(int x, int y, int button = 1) const;
  // Asks the window titled `title` to close, as its close button would.
  bool close(const std::string &title) const;
  // swaymsg ARGS: its output, or nothing if it failed.
  std::optional<std::string> swaymsg(const std::vector<std::string> &args) const;

 private:
  friend class Client;
  bool prepare();
  bool start_compositor();
  bool start_pointer();
  std::optional<std::string> run(const std::vector<std::string> &argv) const;

  std::string dir_, runtime_dir_, display_, error_;
  // What the session's programs' environment changes, and the words that
  // run one as its user.
  std::map<std::string, std::optional<std::string>> env_;
  std::vector<std::string> as_user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<Client> compositor_, pointer_;
};

// Where `actual`, read at (x0, y0), differs from `expected` by more than
// `tolerance` in any channel, as xwindow::compare says it; empty if it
// matches everywhere.
std::string compare(const mngw::Image &actual, int x0, int y0, const mngw::Image &expected,
                    int tolerance = 0);

// The ways a user ends a window: KEY pressed, a button over its middle,
// and its close, the window found by TITLE; each says whether it was sent.
struct Ending {
  const char *name;
  std::function<bool(const Session &, const Toplevel &)> act;
};
std::vector<Ending> endings(const std::string &key, const std::string &title);

}  // namespace wayland

#endif
