/*
 * Gives the process an X display, by starting Xvfb or taking one named in the environment, and can
 * run the program again under a wrapper command. A server started here is remembered in one static
 * pid, which an exit handler uses to end and reap it. The rerun belongs before the start, since a
 * successful exec drops exit handlers.
 */
#include "xserver.h"

#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace xserver {

static pid_t server = -1;

static void stop() {
  if (server <= 0) return;
  kill(server, SIGTERM);
  // A signal can interrupt the wait, which is then repeated so that the server is reaped.
  while (waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
  }
  server = -1;
}

bool start() {
  if (const char *chosen = std::getenv("FLICKVIEW_TEST_DISPLAY"); chosen && *chosen) {
    setenv("DISPLAY", chosen, 1);
    return true;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  // The server writes the number of the display it found free.
  const std::string fd = std::to_string(ends[1]);
  std::vector<std::string> words = {"Xvfb", "-displayfd",   fd,          "-screen",
                                    "0",    "1280x1024x24", "-nolisten", "tcp"};
  std::vector<char *> argv = process::argv_of(words);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The write end must survive the exec: a duplicate of it, not close-on-exec.
  const int child_fd = 3;
  // File actions run in the order added: the duplicate must be made before the next one closes
  // everything above 3, the original write end possibly included.
  posix_spawn_file_actions_adddup2(&actions, ends[1], child_fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, child_fd + 1);
  words[2] = std::to_string(child_fd);
  // Assigning to words[2] may move its characters, so the pointer is taken again.
  argv[2] = words[2].data();
  const int error = posix_spawnp(&server, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy left open, the read below would not see end of file if the server died.
  close(ends[1]);
  if (error != 0) {
    close(ends[0]);
    std::fprintf(stderr, "cannot start Xvfb: %s\n", std::strerror(error));
    return false;
  }
  // Registered before the number is read, so that a server that reports none is stopped too.
  std::atexit(stop);
  std::string number;
  char c;
  ssize_t n;
  while ((n = read(ends[0], &c, 1)) == 1 && c != '\n') number += c;
  close(ends[0]);
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return false;
  }
  // What this process starts, death tests among them, uses the same one.
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("FLICKVIEW_TEST_DISPLAY", display.c_str(), 1);
  return true;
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
