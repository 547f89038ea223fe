#include "xserver.h"

#include "process.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace xserver {

static std::vector<pid_t> servers;
static std::string cookie_file;

static void stop() {
  for (pid_t server : servers) {
    kill(server, SIGTERM);
    while (waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  servers.clear();
  if (!cookie_file.empty()) unlink(cookie_file.c_str());
}

// One cookie for every display this process starts, in a file that both
// the servers and their clients read: an entry for any display, as a
// desktop session's server requires one.
static bool write_cookie() {
  if (!cookie_file.empty()) return true;
  std::random_device random;
  char data[16];
  for (char &c : data) c = char(random());
  char family[] = "", number[] = "", name[] = "MIT-MAGIC-COOKIE-1";
  Xauth entry = {FamilyWild, 0, family, 0, number, sizeof name - 1, name, sizeof data, data};
  std::string path = process::temp_path("cookie");
  FILE *file = std::fopen(path.c_str(), "wb");
  const bool written = file && XauWriteAuth(file, &entry) == 1;
  if (file) std::fclose(file);
  if (!written) return false;
  // Tests run the program as another user too.
  chmod(path.c_str(), 0644);
  cookie_file = path;
  setenv("XAUTHORITY", path.c_str(), 1);
  return true;
}

// Starts an Xvfb with `extra` arguments; the display's number, or empty.
static std::string spawn(const std::vector<std::string> &extra) {
  if (!write_cookie()) {
    std::fprintf(stderr, "cannot write the X cookie\n");
    return {};
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  // The server writes the number of the display it found free, on a
  // duplicate of the write end that survives the exec.
  const int child_fd = 3;
  std::vector<std::string> words = {"Xvfb",      "-displayfd", std::to_string(child_fd),
                                    "-screen",   "0",          "1280x1024x24",
                                    "-nolisten", "tcp",        "-auth",
                                    cookie_file};
  words.insert(words.end(), extra.begin(), extra.end());
  std::vector<char *> argv = process::argv_of(words);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], child_fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, child_fd + 1);
  pid_t server = -1;
  const int error = posix_spawnp(&server, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (error != 0) {
    close(ends[0]);
    std::fprintf(stderr, "cannot start Xvfb: %s\n", std::strerror(error));
    return {};
  }
  if (servers.empty()) std::atexit(stop);
  servers.push_back(server);
  std::string number;
  char c;
  ssize_t n;
  while ((n = read(ends[0], &c, 1)) == 1 && c != '\n') number += c;
  close(ends[0]);
  if (number.empty()) std::fprintf(stderr, "Xvfb did not start\n");
  return number;
}

bool start() {
  // The tests of X clients run where no Wayland session can draw them
  // away, whatever session the tests are started from.
  unsetenv("WAYLAND_DISPLAY");
  if (const char *chosen = std::getenv("FLICKVIEW_TEST_DISPLAY"); chosen && *chosen) {
    setenv("DISPLAY", chosen, 1);
    return true;
  }
  const std::string number = spawn({});
  if (number.empty()) return false;
  // What this process starts, death tests among them, uses the same one.
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("FLICKVIEW_TEST_DISPLAY", display.c_str(), 1);
  return true;
}

std::string start_another(const std::vector<std::string> &extra) {
  const std::string number = spawn(extra);
  return number.empty() ? std::string() : ":" + number;
}

void rerun_wrapped(int argc, char **argv) {
  const char *wrapper = std::getenv("FLICKVIEW_TEST_SELF_WRAPPER");
  if (!wrapper || !*wrapper) return;
  std::vector<std::string> words;
  std::istringstream in(wrapper);
  for (std::string w; in >> w;) words.push_back(w);
  std::error_code ignored;
  // The link gives the program's real path, where argv[0] may be a bare name or a relative path.
  words.push_back(std::filesystem::read_symlink("/proc/self/exe", ignored).string());
  for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
  std::vector<char *> args = process::argv_of(words);
  // Left set, the variable would make the wrapped program wrap itself again without end.
  unsetenv("FLICKVIEW_TEST_SELF_WRAPPER");
  execvp(args[0], args.data());
  std::perror(args[0]);
}

}  // namespace xserver
