#include "probe_runner.h"

#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

extern char **environ;

namespace probe {

namespace {

// The content of a file that is then removed.
std::string take(const std::string &path) {
  std::string content = process::read_all(path);
  std::filesystem::remove(path);
  return content;
}

}  // namespace

std::string path() {
  const char *chosen = std::getenv("FLICKVIEW_PROBE");
  return chosen && *chosen ? chosen : FLICKVIEW_PROBE_FOR_TESTS;
}

Report run(const mngw::Bytes &bytes, const std::vector<std::string> &args,
           const std::vector<std::string> &wrapper) {
  const std::string in = process::temp_path("probe-in"), out = process::temp_path("probe-out"),
                    err = process::temp_path("probe-err");
  mngw::write_file(in, bytes);
  std::vector<std::string> words = wrapper;
  words.push_back(path());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = -1;
  Report report;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) report.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) report.signal = WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::filesystem::remove(in);
  report.line = take(out);
  report.errors = take(err);
  if (!report.line.empty() && report.line.back() == '\n') report.line.pop_back();
  return report;
}

hostile::Library classify(const Report &report) {
  const std::string &l = report.line;
  auto says = [&](const char *prefix) { return l.rfind(prefix, 0) == 0; };
  if (says("played ")) return hostile::Library::kPlays;
  if (says("refused reason=library:")) return hostile::Library::kRefuses;
  if (says("refused reason=time") || says("refused reason=memory"))
    return hostile::Library::kExhausts;
  if (says("refused reason=signal:") || says("refused reason=guard-page") ||
      says("refused reason=freed-memory") || says("refused reason=double-free") ||
      (l.empty() && report.signal != 0))
    return hostile::Library::kFaults;
  return hostile::Library::kNotMng;  // nothing a probe should say
}

std::vector<std::uint32_t> digests(const std::string &line) {
  std::vector<std::uint32_t> out;
  const auto at = line.find(" digests=");
  if (at == std::string::npos) return out;
  std::istringstream list(line.substr(at + 9));
  for (std::string item; std::getline(list, item, ',');)
    out.push_back(std::uint32_t(std::stoul(item, nullptr, 16)));
  return out;
}

std::uint32_t digest(const unsigned char *rgb, std::size_t size) {
  return std::uint32_t(crc32(crc32(0, Z_NULL, 0), rgb, uInt(size)));
}

std::uint32_t digest(const mngw::Image &picture) {
  std::vector<unsigned char> rgb;
  for (const mngw::Rgba &p : picture.pixels) rgb.insert(rgb.end(), {p.r, p.g, p.b});
  return digest(rgb.data(), rgb.size());
}

}  // namespace probe
