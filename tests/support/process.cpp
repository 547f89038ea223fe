/*
 * Starts a program with its output sent to temporary files, follows it until it ends and cleans up
 * after it. The constructor builds the environment and command line and spawns; wait() polls
 * running(), which collects the exit status and peak memory. Once `status_` is set the child has
 * been reaped, so its pid is not waited for or killed again. The file helpers also serve other
 * test code.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace process {

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The pointers hold only while `words` lives and is not changed: growing the vector can move its
// strings.
std::vector<char *> argv_of(std::vector<std::string> &words) {
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

std::string temp_path(const char *what) {
  std::string path =
      std::filesystem::temp_directory_path().string() + "/flickview-" + what + "-XXXXXX";
  // mkstemp writes the chosen name over the X's in `path` and creates the file, which the caller
  // has to remove.
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  const char *wrapper = std::getenv("FLICKVIEW_TEST_WRAPPER");
  // An empty variable counts as no wrapper; with one, 10 seconds become 200.
  return wrapper && *wrapper ? limit * 20 : limit;
}

Program::Program(const std::vector<std::string> &argv,
                 const std::map<std::string, std::optional<std::string>> &env)
    : out_path_(temp_path("out")), err_path_(temp_path("err")) {
  std::map<std::string, std::string> vars;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    // The split is at the first '=', so "A=b=c" gives A the value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto &[name, value] : env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> env_strings;
  env_strings.reserve(vars.size());
  for (const auto &[name, value] : vars) env_strings.push_back(name + '=' + value);
  std::vector<char *> envp = argv_of(env_strings);
  std::vector<std::string> argv_copy;
  if (const char *wrapper = std::getenv("FLICKVIEW_TEST_WRAPPER")) {
    // The wrapper is split at white space only; quotes do not group words.
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) argv_copy.push_back(word);
  }
  argv_copy.insert(argv_copy.end(), argv.begin(), argv.end());
  std::vector<char *> args = argv_of(argv_copy);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  // posix_spawn does not search the PATH, so the first word must be a path. With pid -1, running()
  // is false and wait() returns nothing at once.
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Program::~Program() {
  if (running()) {
    kill(pid_, SIGKILL);
    // Reaping the killed child keeps it from staying behind as a zombie.
    waitpid(pid_, nullptr, 0);
  }
  std::remove(out_path_.c_str());
  std::remove(err_path_.c_str());
}

bool Program::running() {
  if (pid_ < 0 || status_) return false;
  int status = 0;
  rusage usage = {};
  // WNOHANG makes wait4 return 0 while the child still runs.
  if (wait4(pid_, &status, WNOHANG, &usage) != pid_) return true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  peak_kb_ = usage.ru_maxrss;
  return false;
}

std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A last look catches a program that ended during the final sleep.
  running();
  return status_;
}

std::string Program::out() const { return read_all(out_path_); }
std::string Program::err() const { return read_all(err_path_); }

ScratchDir::ScratchDir() {
  std::string path = std::filesystem::temp_directory_path().string() + "/flickview-test-XXXXXX";
  if (mkdtemp(path.data())) path_ = path;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // A test may have taken away its own rights to the folder, and removal needs them back. The
  // error code keeps a failure here from throwing out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace process
