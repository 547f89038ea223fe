// The built program as a Wayland client, in a headless sway of the test's
// own: it plays what libmng draws, centred in its window; a key, a button
// and its close end it with status 0 and its probe with it; it confines
// itself there as on X; and it stays a Wayland client with an X display
// beside the session's.
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mngwriter.h"
#include "process.h"
#include "wayland.h"
#include "xserver.h"
#include "xwindow.h"

using wayland::Client;
using wayland::Rect;
using wayland::Session;
using wayland::Toplevel;

static const char kTitle[] = "MNG animation";
// Pictures larger than sway floats any window at (75 x 50 at least).
static constexpr std::uint32_t kWidth = 120, kHeight = 80;

static mngw::Image frame(unsigned i) { return mngw::pattern(kWidth, kHeight, i); }

// Two frames of `delay_ms`, played for ever.
static mngw::Bytes looping(std::uint32_t delay_ms) {
  return mngw::animation({frame(0), frame(1)}, delay_ms, true);
}
static constexpr int kBorder = 5;  // the window's border width
static constexpr int kFrame = 1;   // the frame's own, each side

// The value of `field` in /proc/PID/status.
static std::string status_field(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  return {};
}

// The processes PID has started, running or not reaped.
static std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (status_field(pid_t(std::stol(name)), "PPid") == std::to_string(pid))
      out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

// What the descriptors of PID name.
static std::vector<std::string> descriptors(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ignored;
  for (const auto &fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
    out.push_back(std::filesystem::read_symlink(fd.path(), ignored).string());
  return out;
}

namespace {

class SlowWaylandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_) << session_.error();
    // The session's user reaches what the test writes for it.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    // As installed: the probe in the libexec folder beside the program's.
    viewer_ = session_.share(FLICKVIEW_PATH, "bin/flickview");
    session_.share(FLICKVIEW_PROBE_PATH, "libexec/flickview-probe");
  }

  // A file the session's user may read.
  std::string file(const std::string &name, const mngw::Bytes &bytes) {
    const std::string path = dir_.file(name);
    mngw::write_file(path, bytes);
    return session_.share(path, "files/" + name);
  }

  // Starts the program on `path` and waits until the compositor shows its
  // window at the size of a view of `width` x `height`.
  std::unique_ptr<Client> play(const std::string &path, std::uint32_t width, std::uint32_t height,
                               const std::map<std::string, std::optional<std::string>> &env = {}) {
    auto client = std::make_unique<Client>(session_, std::vector<std::string>{viewer_, path}, env);
    const int w = int(width) + 2 * (kBorder + kFrame), h = int(height) + 2 * (kBorder + kFrame);
    const bool sized = xwindow::wait_for([&] {
      window_ = session_.find_window(kTitle);
      return (window_ && window_->content.width == w && window_->content.height == h) ||
             !client->running();
    });
    if (!sized && window_)
      ADD_FAILURE() << "the window is " << window_->content.width << " x "
                    << window_->content.height << ", not " << w << " x " << h;
    return client;
  }

  // Waits until the window shows `picture` centred; what differs if never.
  std::string shows(const mngw::Image &picture) {
    std::string diff = "no window";
    xwindow::wait_for([&] {
      window_ = session_.find_window(kTitle);
      if (!window_) return false;
      const Rect r = window_->content;
      const std::optional<mngw::Image> shot = session_.capture(r);
      diff = shot ? wayland::compare(*shot, (r.width - int(picture.width)) / 2,
                                     (r.height - int(picture.height)) / 2, picture)
                  : "nothing captured";
      return diff.empty();
    });
    return diff;
  }

  process::ScratchDir dir_;
  Session session_;
  std::string viewer_;
  std::optional<Toplevel> window_;
};

// The picture is libmng's frames, one after the other, centred in the
// window at their own size, which floats as sway floats it; nothing is
// said.
TEST_F(SlowWaylandTest, PlaysTheFramesCentred) {
  const std::string path = file("loop.mng", looping(200));
  std::unique_ptr<Client> client = play(path, kWidth, kHeight);
  ASSERT_TRUE(window_) << client->err() << session_.log();
  EXPECT_EQ(window_->app_id, "flickview");
  EXPECT_TRUE(window_->floating);
  EXPECT_EQ(shows(frame(0)), "");
  EXPECT_EQ(shows(frame(1)), "");
  EXPECT_EQ(shows(frame(0)), "");
  EXPECT_TRUE(session_.key("Escape"));
  EXPECT_EQ(client->wait(), 0);
  EXPECT_EQ(client->err(), "");
  EXPECT_EQ(client->out(), "");
}

// A key, a button over the window and its close each end the program with
// status 0, its probe reaped: none is left.
TEST_F(SlowWaylandTest, AKeyAButtonAndTheCloseEndItAndItsProbe) {
  const std::vector<wayland::Ending> cases = wayland::endings("space", kTitle);
  const std::string path = file("loop.mng", looping(50));
  for (const wayland::Ending &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Client> client = play(path, kWidth, kHeight);
    ASSERT_TRUE(window_) << client->err();
    std::vector<pid_t> probes;
    EXPECT_TRUE(xwindow::wait_for([&] { return !(probes = children_of(client->pid())).empty(); }))
        << "no probe";
    EXPECT_TRUE(c.act(session_, *window_));
    EXPECT_EQ(client->wait(), 0) << client->err();
    for (pid_t probe : probes)
      EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(probe))) << "probe left";
    EXPECT_EQ(client->err(), "");
    EXPECT_TRUE(xwindow::wait_for([&] { return session_.windows().empty(); }));
  }
}

// Confined as on X: no_new_privs and its filter on every thread, and what
// it tries once its main loop runs (attempts loaded into it) finds no file,
// process or connection; what GTK needs goes on (the window keeps playing,
// resized too, and ends on a key).
TEST_F(SlowWaylandTest, ConfinesItselfAndPlaysOn) {
  const std::string attempts = session_.share(FLICKVIEW_ATTEMPTS_PATH, "lib/attempts.so");
  const std::string files = dir_.file("attempted");
  std::filesystem::create_directory(files);
  std::ofstream(files + "/existing") << "kept\n";
  std::ofstream(files + "/removable") << "\n";
  const std::string log = files + "/log";
  std::filesystem::permissions(files, std::filesystem::perms::all);
  for (const char *name : {"/existing", "/removable"})
    std::filesystem::permissions(files + name, std::filesystem::perms::all);
  process::Program bystander({"/bin/sleep", "120"});
  // A session bus, as a desktop has: the toolkit is not to keep a
  // connection to it, nor to the accessibility bus it would find there.
  const std::string bus = "unix:path=" + files + "/bus";
  Client daemon(session_, {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus});
  ASSERT_TRUE(xwindow::wait_for([&] { return std::filesystem::exists(files + "/bus"); }))
      << daemon.err();
  const std::string path = file("loop.mng", looping(50));
  std::unique_ptr<Client> client =
      play(path, kWidth, kHeight,
           {{"LD_PRELOAD", attempts},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"FLICKVIEW_ATTEMPTS_LOG", log},
            {"FLICKVIEW_ATTEMPTS_DIR", files},
            {"FLICKVIEW_ATTEMPTS_PID", std::to_string(bystander.pid())}});
  ASSERT_TRUE(window_) << client->err();
  ASSERT_TRUE(xwindow::wait_for([&] {
    return process::read_all(log).find("done\n") != std::string::npos;
  })) << process::read_all(log)
      << client->err();
  EXPECT_EQ(status_field(client->pid(), "NoNewPrivs"), "1");
  EXPECT_EQ(status_field(client->pid(), "Seccomp"), "2");
  std::map<std::string, std::string> got;
  std::istringstream in(process::read_all(log));
  for (std::string line; std::getline(in, line) && line != "done";) {
    const auto colon = line.rfind(": ");
    got[line.substr(0, colon)] = line.substr(colon + 2);
  }
  const std::map<std::string, std::string> refused = {
      {"read a file", "13"},        {"write a file", "13"},
      {"create a file", "13"},      {"read a file from every thread", "13"},
      {"remove a file", "13"},      {"list a folder", "13"},
      {"open a local socket", "1"}, {"open a network socket", "1"},
      {"signal a process", "1"},    {"find a process", "1"},
      {"start a process", "1"},     {"start a program", "1"},
      {"start a thread", "0"},      {"make a pipe", "0"},
  };
  for (const auto &[name, error] : refused) EXPECT_EQ(got[name], error) << name;
  EXPECT_EQ(got.count("type with XTEST"), 0u) << "X attempts on a Wayland client";
  EXPECT_TRUE(bystander.running());
  // The sockets it holds: its display's, and the probe's control socket.
  int sockets = 0;
  for (const std::string &fd : descriptors(client->pid())) sockets += fd.rfind("socket:", 0) == 0;
  EXPECT_EQ(sockets, 2) << "a connection beside the display's";
  EXPECT_EQ(shows(frame(1)), "");
  EXPECT_TRUE(
      session_.swaymsg({"[title=\"" + std::string(kTitle) + "\"]", "resize", "set", "300", "220"}));
  EXPECT_TRUE(xwindow::wait_for([&] {
    window_ = session_.find_window(kTitle);
    return window_ && window_->content.width == 300;
  }));
  EXPECT_EQ(shows(frame(0)), "");
  EXPECT_TRUE(session_.key("Escape"));
  EXPECT_EQ(client->wait(), 0);
  EXPECT_EQ(client->err(), "");
}

// With an X display beside the session's, it is still a Wayland client: it
// opens nothing of X, and its window is on sway, not on the X server.
TEST_F(SlowWaylandTest, StaysAWaylandClientWithAnXDisplayBeside) {
  const std::string x_display = xserver::start_another({});
  ASSERT_FALSE(x_display.empty());
  const std::string path = file("still.mng", mngw::still(frame(0)));
  std::unique_ptr<Client> client = play(path, kWidth, kHeight, {{"DISPLAY", x_display}});
  ASSERT_TRUE(window_) << client->err();
  EXPECT_EQ(shows(frame(0)), "");
  // The still shown, its probe is gone, and the display's is its one
  // connection.
  EXPECT_TRUE(xwindow::wait_for([&] { return children_of(client->pid()).empty(); }));
  int sockets = 0;
  for (const std::string &fd : descriptors(client->pid())) sockets += fd.rfind("socket:", 0) == 0;
  EXPECT_EQ(sockets, 1) << "a connection beside the display's";
  xwindow::Connection x(XOpenDisplay(x_display.c_str()));
  EXPECT_FALSE(x.find_window(client->pid())) << "a window on the X server";
  EXPECT_TRUE(session_.key("Escape"));
  EXPECT_EQ(client->wait(), 0);
  EXPECT_EQ(client->err(), "");
}

}  // namespace
