// Running the built program as a user would, with its output captured.
#ifndef PROCESS_H
#define PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace process {

// The words as a command line, or an environment, for exec: pointers into
// them, null-ended.
std::vector<char *> argv_of(std::vector<std::string> &words);

// A new empty file in the temporary folder, named after `what`.
std::string temp_path(const char *what);
// The whole content of a file; empty if it cannot be read.
std::string read_all(const std::string &path);

// A time limit, stretched twenty times for runs of the program under a
// wrapper ($FLICKVIEW_TEST_WRAPPER), such as valgrind.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

class Program {
 public:
  // Starts `argv` (argv[0] is the path) with the test's environment, changed
  // by `env`: a value sets a variable, an absent one removes it. The words of
  // $FLICKVIEW_TEST_WRAPPER, if set, go before it.
  explicit Program(const std::vector<std::string> &argv,
                   const std::map<std::string, std::optional<std::string>> &env = {});
  ~Program();  // kills it if still running
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status once it has ended within `timeout`, scaled; -1 if it was ended
  // by a signal; nothing if it is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string out() const;
  std::string err() const;
  // Once it has ended: the most memory it held, in kilobytes.
  long peak_kb() const { return peak_kb_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  long peak_kb_ = 0;
  std::string out_path_, err_path_;
};

// A directory of its own for one test, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace process

#endif
