// A real client: GNOME's thumbnail factory finds the installed thumbnailer
// through XDG_DATA_DIRS and runs it inside bubblewrap, as it does on a
// desktop (only /usr, no_new_privs, its own system call filter, the input
// under a name of its own): a picture for sound files, the one the
// thumbnailer draws; none for hostile ones, and the factory's process lives
// on. The build is installed under /usr/local in a scratch tree, which
// factory_client puts in place of /usr/local for itself alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "fixtures.h"
#include "hostile.h"
#include "process.h"
#include "thumbs.h"

// `name` on $PATH, as the factory finds bwrap; empty where it is not.
static std::string on_path(const std::string &name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

namespace {

class Factory : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bwrap = on_path("bwrap");
    ASSERT_NE(bwrap, "") << "bubblewrap is not installed (scripts/install-deps installs it)";
    // What the factory asks of it, in short: namespaces of every kind.
    process::Program can({bwrap,
                          "--ro-bind",
                          "/usr",
                          "/usr",
                          "--symlink",
                          "usr/lib",
                          "/lib",
                          "--symlink",
                          "usr/lib64",
                          "/lib64",
                          "--symlink",
                          "usr/bin",
                          "/bin",
                          "--proc",
                          "/proc",
                          "--dev",
                          "/dev",
                          "--unshare-all",
                          "--die-with-parent",
                          "/usr/bin/true"});
    if (can.wait() != 0)
      GTEST_SKIP() << "bubblewrap cannot make its sandbox on this machine, so no factory can "
                      "run a thumbnailer here: "
                   << can.err();
    process::Program install(
        {CMAKE_COMMAND, "--install", FLICKVIEW_BUILD_DIR, "--prefix", "/usr/local"},
        {{"DESTDIR", tree_.path()}});
    ASSERT_EQ(install.wait(std::chrono::seconds(60)), 0) << install.out() << install.err();
  }

  // The factory's word on `bytes`, as a file of type `mime`.
  struct Answer {
    std::optional<int> status;
    std::string said;
    thumbs::Image picture;
  };
  Answer ask(const mngw::Bytes &bytes, const std::string &mime, const std::string &name) {
    const std::string file = home_.file(name), out = home_.file("thumbnail.png");
    mngw::write_file(file, bytes);
    std::filesystem::remove(out);
    process::Program client(
        {FACTORY_CLIENT_PATH, tree_.path(), "file://" + file, mime, out},
        {{"HOME", home_.path()},
         {"XDG_CACHE_HOME", home_.file("cache")},
         {"GSETTINGS_BACKEND", "memory"},
         {"FLICKVIEW_PROBE_BUDGET_MS", std::to_string(hostile::kTestBudgetMs)}});
    Answer a;
    a.status = client.wait(std::chrono::seconds(120));
    a.said = client.out() + client.err();
    if (std::filesystem::exists(out)) a.picture = thumbs::load_png(out);
    return a;
  }

  // Whether the factory ran the installed thumbnailer inside bubblewrap.
  static bool sandboxed(const Answer &a) {
    return a.said.find("launched: bwrap ") != std::string::npos &&
           a.said.find(" --seccomp ") != std::string::npos &&
           a.said.find(" /usr/local/bin/flickview-thumbnailer -s 128 ") != std::string::npos;
  }

  process::ScratchDir tree_, home_;
};

class SlowFactory : public Factory {};

// The factory's thumbnail is the thumbnailer's own, at the factory's
// normal size.
TEST_F(Factory, DrawsAPictureForSoundFiles) {
  thumbs::Image alpha = fixtures::jng_picture();
  for (std::size_t i = 0; i < alpha.pixels.size(); ++i) alpha.pixels[i].a = std::uint8_t(i);
  const struct {
    const char *name;
    mngw::Bytes bytes;
    const char *mime;
  } cases[] = {
      {"an animation", fixtures::timed(3, 40), "video/x-mng"},
      {"a large still", mngw::still(mngw::pattern(1000, 700, 3)), "video/x-mng"},
      {"a clear frame around an image", fixtures::smaller_than_frame(), "video/x-mng"},
      {"a JNG file with alpha", mngw::jng_alpha_file(alpha), "image/x-jng"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a =
        ask(c.bytes, c.mime, std::string("file.") + (c.mime[0] == 'v' ? "mng" : "jng"));
    EXPECT_EQ(a.status, 0) << a.said;
    EXPECT_TRUE(sandboxed(a)) << a.said;
    const thumbs::Run own = thumbs::thumbnail(c.bytes, 128);
    ASSERT_EQ(own.status, 0) << own.errors;
    EXPECT_EQ(thumbs::difference(a.picture, own.picture), "");
  }
}

// A file the thumbnailer refuses costs the factory its thumbnail: an
// error, and its process goes on.
TEST_F(SlowFactory, GivesNoPictureForHostileFilesAndGoesOn) {
  const std::vector<std::string> rows = {"frame 0 x 16", "PAST from a negative offset",
                                         "MOVE of objects 1 to 65535"};
  std::vector<std::pair<std::string, mngw::Bytes>> files = {
      {"a PNG file", mngw::png_file(fixtures::frame(0))}, {"cut short", fixtures::truncated()}};
  for (const hostile::Case &c : hostile::cases())
    if (std::find(rows.begin(), rows.end(), c.name) != rows.end())
      files.push_back({c.name, c.bytes});
  ASSERT_EQ(files.size(), 5u);
  for (const auto &[name, bytes] : files) {
    SCOPED_TRACE(name);
    const Answer a = ask(bytes, "video/x-mng", "file.mng");
    EXPECT_EQ(a.status, 3) << a.said;
    EXPECT_NE(a.said.find("error: "), std::string::npos) << a.said;
    EXPECT_TRUE(sandboxed(a)) << a.said;
    EXPECT_EQ(a.picture.width, 0u);
  }
}

}  // namespace
