// The Wayland session the tests run programs in: a GTK 3 window of the
// test's own, found, captured, and ended by a key, a button and a close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "mngwriter.h"
#include "wayland.h"
#include "xserver.h"
#include "xwindow.h"

using wayland::Client;
using wayland::Rect;
using wayland::Session;
using wayland::Toplevel;

static constexpr int kWidth = 240, kHeight = 160;
static constexpr mngw::Rgba kColour = {0xc0, 0x30, 0x70, 255};
static const char kTitle[] = "MNG animation";

static bool has_line(const Client &c, const std::string &line) {
  return ("\n" + c.out()).find("\n" + line + "\n") != std::string::npos;
}

// The value of `field` in /proc/PID/status.
static std::string status_field(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  return {};
}

class WaylandSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_) << session_.error();
    program_ = session_.share(WAYLAND_WINDOW_PATH, "bin/wayland_window");
  }

  // Starts the window and waits until the compositor shows it at its size.
  std::unique_ptr<Client> show(const std::map<std::string, std::optional<std::string>> &env = {}) {
    char colour[8];
    std::snprintf(colour, sizeof colour, "%02x%02x%02x", kColour.r, kColour.g, kColour.b);
    auto client = std::make_unique<Client>(
        session_,
        std::vector<std::string>{program_, std::to_string(kWidth), std::to_string(kHeight), colour},
        env);
    xwindow::wait_for([&] { return has_line(*client, "ready") || !client->running(); });
    xwindow::wait_for([&] {
      window_ = session_.find_window(kTitle);
      return (window_ && window_->content.width == kWidth) || !client->running();
    });
    return client;
  }

  Session session_;
  std::string program_;
  std::optional<Toplevel> window_;
};

// The window floats where sway centres it, at its own size, without border
// or shadow, on the session's background; its pixels are its colour. The
// program runs as the session's user, on the session's display.
TEST_F(WaylandSupportTest, ShowsTheWindowFloatingInItsColour) {
  std::unique_ptr<Client> client = show();
  ASSERT_TRUE(has_line(*client, "ready")) << client->out() << client->err();
  ASSERT_TRUE(window_) << client->err();
  EXPECT_EQ(window_->title, kTitle);
  EXPECT_EQ(window_->app_id, "wayland_window");
  EXPECT_EQ(window_->pid, client->pid());
  EXPECT_TRUE(window_->floating);
  const Rect r = window_->content;
  EXPECT_EQ(r.width, kWidth);
  EXPECT_EQ(r.height, kHeight);
  EXPECT_EQ(r.x, (Session::kWidth - kWidth) / 2);
  EXPECT_EQ(r.y, (Session::kHeight - kHeight) / 2);
  EXPECT_EQ(session_.windows().size(), 1u);

  // The window with a ring of two pixels around it: the colour inside, the
  // background outside.
  mngw::Image expected(kWidth + 4, kHeight + 4, Session::kBackground);
  for (std::uint32_t y = 2; y < kHeight + 2; ++y)
    for (std::uint32_t x = 2; x < kWidth + 2; ++x) expected.at(x, y) = kColour;
  std::string diff = "nothing captured";
  EXPECT_TRUE(xwindow::wait_for([&] {
    const std::optional<mngw::Image> shot =
        session_.capture({r.x - 2, r.y - 2, r.width + 4, r.height + 4});
    diff = shot ? wayland::compare(*shot, 0, 0, expected) : "nothing captured";
    return diff.empty();
  })) << diff;

  const std::optional<mngw::Image> whole = session_.capture();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, std::uint32_t(Session::kWidth));
  EXPECT_EQ(whole->height, std::uint32_t(Session::kHeight));
  EXPECT_EQ(whole->at(0, 0), Session::kBackground);
  EXPECT_EQ(whole->at(std::uint32_t(r.x + 1), std::uint32_t(r.y + 1)), kColour);

  EXPECT_TRUE(client->running());
  const std::string uid = std::to_string(session_.uid());
  EXPECT_EQ(status_field(client->pid(), "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_TRUE(geteuid() != 0 || session_.uid() != 0) << "the session runs as root";
  EXPECT_TRUE(has_line(*client, "backend wayland")) << client->out();
  EXPECT_TRUE(has_line(*client, "WAYLAND_DISPLAY=" + session_.display())) << client->out();
  EXPECT_TRUE(has_line(*client, "XDG_RUNTIME_DIR=" + session_.runtime_dir())) << client->out();
  const char *machines = std::getenv("XDG_RUNTIME_DIR");
  EXPECT_NE(session_.runtime_dir(), machines ? machines : "");
  EXPECT_EQ(client->err(), "");
}

// Each way a user ends the window ends the program, with status 0, and
// nothing else: the key, a button over it, and its close.
TEST_F(WaylandSupportTest, EndsOnAKeyAButtonAndAClose) {
  const std::vector<wayland::Ending> cases = wayland::endings("Escape", kTitle);
  for (const wayland::Ending &c : cases) {
    SCOPED_TRACE(c.name);
    window_.reset();
    std::unique_ptr<Client> client = show();
    ASSERT_TRUE(window_) << client->out() << client->err();
    EXPECT_TRUE(client->running());
    EXPECT_TRUE(c.act(session_, *window_));
    EXPECT_EQ(client->wait(), 0) << client->out() << client->err();
    EXPECT_TRUE(has_line(*client, std::string("quit ") + c.name)) << client->out();
    EXPECT_EQ(client->err(), "");
    EXPECT_TRUE(xwindow::wait_for([&] { return session_.windows().empty(); }));
  }
}

// With an X display beside the session's, GTK still opens Wayland; the
// same program, the same display, without the session's, opens X: the
// display given is one the program could have used.
TEST_F(WaylandSupportTest, PrefersWaylandToADisplayBeside) {
  ASSERT_TRUE(xserver::start());
  const std::string x_display = std::getenv("DISPLAY");
  {
    std::unique_ptr<Client> client = show({{"DISPLAY", x_display}});
    ASSERT_TRUE(window_) << client->out() << client->err();
    EXPECT_TRUE(has_line(*client, "backend wayland")) << client->out();
    EXPECT_TRUE(session_.close(kTitle));
    EXPECT_EQ(client->wait(), 0) << client->err();
  }
  Client on_x(session_, {program_, "10", "10", "000000"},
              {{"DISPLAY", x_display}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_TRUE(xwindow::wait_for([&] { return has_line(on_x, "ready") || !on_x.running(); }))
      << on_x.err();
  EXPECT_TRUE(has_line(on_x, "backend GdkX11Display")) << on_x.out() << on_x.err();
}

// What the session is asked to do to a window that is not there fails.
TEST_F(WaylandSupportTest, SaysWhatItCannotDo) {
  EXPECT_FALSE(session_.close(kTitle));
  EXPECT_FALSE(session_.find_window(kTitle));
  EXPECT_FALSE(session_.capture({Session::kWidth, 0, 10, 10}));
  EXPECT_FALSE(session_.swaymsg({"no such command"}));
}

// A session's programs are its own: two sessions side by side have
// displays and runtime folders of their own, and a window of one is not
// shown by the other.
TEST_F(WaylandSupportTest, SessionsSideBySideAreApart) {
  Session other;
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other.runtime_dir(), session_.runtime_dir());
  std::unique_ptr<Client> client = show();
  ASSERT_TRUE(window_) << client->err();
  EXPECT_TRUE(other.windows().empty());
  EXPECT_FALSE(other.find_window(kTitle));
}
