// A real client: XFCE's thumbnail service, Debian's tumblerd, started by a
// session bus of the test's own as a desktop starts it, with the build
// installed in a scratch tree its XDG_DATA_DIRS name. Asked over D-Bus, as
// Thunar asks it, for large thumbnails: for sound files it says Ready and
// its cache holds the thumbnail, keyed to the file; for refused ones an
// Error and no cache file; and the same daemon serves to the end.
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hostile.h"
#include "process.h"
#include "thumbs.h"
#include "xwindow.h"

static const char kQueue[] = "org.freedesktop.thumbnails.Thumbnailer1.Queue";

// The signals of the thumbnail service a monitor has seen, as dbus-monitor
// prints them: the member and the sender of each, and the first string
// after it, the URI.
struct Signal {
  std::string member, sender, uri;
};

static std::vector<Signal> signals_in(const std::string &monitored) {
  std::vector<Signal> out;
  std::istringstream in(monitored);
  for (std::string line; std::getline(in, line);) {
    const auto member = line.find("member="), sender = line.find("sender=");
    if (line.rfind("signal ", 0) == 0 && member != std::string::npos) {
      const auto word = [&line](std::size_t at) {
        const std::size_t end = line.find_first_of(" ;", at);
        return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      };
      out.push_back({word(member + 7), sender == std::string::npos ? "" : word(sender + 7), ""});
      continue;
    }
    const auto quote = line.find("string \"");
    if (!out.empty() && out.back().uri.empty() && quote != std::string::npos)
      out.back().uri = line.substr(quote + 8, line.rfind('"') - quote - 8);
  }
  return out;
}

static mngw::Bytes row(const std::string &name) {
  for (const hostile::Case &c : hostile::cases())
    if (c.name == name) return c.bytes;
  ADD_FAILURE() << "no row " << name;
  return {};
}

namespace {

class SlowTumbler : public ::testing::Test {
 protected:
  void SetUp() override {
    process::Program install(
        {CMAKE_COMMAND, "--install", FLICKVIEW_BUILD_DIR, "--prefix", tree_.path()});
    ASSERT_EQ(install.wait(std::chrono::seconds(60)), 0) << install.out() << install.err();
    bus_ = "unix:path=" + home_.file("bus");
    // Set before the bus, which hands them on to the daemon it starts.
    daemon_ = std::make_unique<process::Program>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=" + bus_},
        std::map<std::string, std::optional<std::string>>{
            {"HOME", home_.path()},
            {"XDG_CACHE_HOME", home_.file("cache")},
            {"XDG_CONFIG_HOME", home_.file("config")},
            {"XDG_DATA_HOME", home_.file("data")},
            {"XDG_DATA_DIRS", tree_.path() + "/share:/usr/share"},
            {"DISPLAY", std::nullopt},
            {"FLICKVIEW_PROBE_BUDGET_MS", std::to_string(hostile::kTestBudgetMs)}});
    ASSERT_TRUE(xwindow::wait_for([&] { return std::filesystem::exists(home_.file("bus")); }))
        << daemon_->err();
    monitor_ = std::make_unique<process::Program>(std::vector<std::string>{
        "/usr/bin/dbus-monitor", "--address", bus_,
        "type='signal',interface='org.freedesktop.thumbnails.Thumbnailer1'"});
    ASSERT_TRUE(xwindow::wait_for([&] {
      return monitor_->out().find("NameAcquired") != std::string::npos;
    })) << monitor_->err();
  }

  // Asks for a large thumbnail of `bytes`, as a file of type `mime`; the
  // signal that ends the request, Ready or Error, with its sender.
  Signal ask(const mngw::Bytes &bytes, const std::string &mime, const std::string &name,
             std::string *cache_file) {
    const std::string file = home_.file(name);
    mngw::write_file(file, bytes);
    gchar *escaped = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    const std::string uri = escaped;
    g_free(escaped);
    gchar *md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1);
    *cache_file = home_.file("cache/thumbnails/large/") + md5 + ".png";
    g_free(md5);
    // Each argument typed: gdbus infers what it is not told from the
    // daemon's introspection, which a daemon still being started by the
    // bus may not answer in time, and then takes 0 for an int32.
    process::Program call({"/usr/bin/gdbus", "call", "--address", bus_, "--dest",
                           "org.freedesktop.thumbnails.Thumbnailer1", "--object-path",
                           "/org/freedesktop/thumbnails/Thumbnailer1", "--method", kQueue,
                           "@as ['" + uri + "']", "@as ['" + mime + "']", "'large'", "'default'",
                           "uint32 0"});
    EXPECT_EQ(call.wait(std::chrono::seconds(60)), 0) << call.err();
    Signal ended;
    xwindow::wait_for(
        [&] {
          for (const Signal &s : signals_in(monitor_->out()))
            if (s.uri == uri && (s.member == "Ready" || s.member == "Error")) ended = s;
          return !ended.member.empty();
        },
        std::chrono::seconds(60));
    return ended;
  }

  process::ScratchDir tree_, home_;
  std::string bus_;
  std::unique_ptr<process::Program> daemon_, monitor_;
};

TEST_F(SlowTumbler, ThumbnailsSoundFilesAndNoneForRefusedOnes) {
  thumbs::Image alpha = fixtures::jng_picture();
  for (std::size_t i = 0; i < alpha.pixels.size(); ++i) alpha.pixels[i].a = std::uint8_t(i);
  const struct {
    const char *name;
    mngw::Bytes bytes;
    const char *mime;
    bool drawn;
  } cases[] = {
      {"an animation", fixtures::timed(3, 40), "video/x-mng", true},
      {"a large still", mngw::still(mngw::pattern(1000, 700, 3)), "video/x-mng", true},
      {"a JNG file with alpha", mngw::jng_alpha_file(alpha), "image/x-jng", true},
      {"a PNG file", mngw::png_file(fixtures::frame(0)), "video/x-mng", false},
      {"cut short", fixtures::truncated(), "video/x-mng", false},
      {"refused by the check", row("frame 0 x 16"), "video/x-mng", false},
      {"crashing libmng", row("PAST from a negative offset"), "video/x-mng", false},
      {"a sound file after them", fixtures::still(), "video/x-mng", true},
  };
  std::set<std::string> senders;
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string cache;
    const Signal s =
        ask(c.bytes, c.mime, "file " + std::to_string(i++) + (c.mime[0] == 'i' ? ".jng" : ".mng"),
            &cache);
    EXPECT_EQ(s.member, c.drawn ? "Ready" : "Error") << monitor_->out();
    senders.insert(s.sender);
    if (!c.drawn) {
      EXPECT_FALSE(std::filesystem::exists(cache));
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(cache));
    const thumbs::Run own = thumbs::thumbnail(c.bytes, 256);
    ASSERT_EQ(own.status, 0) << own.errors;
    EXPECT_EQ(thumbs::difference(thumbs::load_png(cache), own.picture), "");
  }
  EXPECT_EQ(senders.size(), 1u) << "the service was started again";
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
