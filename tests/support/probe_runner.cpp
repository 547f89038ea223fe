/*
 * Plays a byte stream through the probe in a child process and turns what it wrote into a Report.
 * run() passes standard input, output and error through temporary files, waits for the child to
 * end, then parses the output line by line. The other functions start no process: they pick lines,
 * a class or digests out of a Report, or compute the digest of a canvas for comparison.
 */
#include "probe_runner.h"

#include "launch.h"
#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

extern char **environ;

namespace runner {

// The content of a file that is then removed.
static std::string take(const std::string &path) {
  std::string content = process::read_all(path);
  std::filesystem::remove(path);
  return content;
}

// Only the last line can be a verdict, so output that stops after a step gives the static empty
// line. The reference otherwise points into `lines` and lasts no longer than they do.
const ProbeLine &Report::verdict() const {
  static const ProbeLine none = {};
  if (lines.empty()) return none;
  const ProbeLine &l = lines.back();
  const bool is_verdict = l.kind == ProbeLineKind::kPlayed || l.kind == ProbeLineKind::kFailed ||
                          l.kind == ProbeLineKind::kRefused;
  return is_verdict ? l : none;
}

std::vector<ProbeLine> Report::steps() const {
  std::vector<ProbeLine> out;
  for (const ProbeLine &l : lines)
    if (l.kind == ProbeLineKind::kStep) out.push_back(l);
  return out;
}

std::string path() {
  const char *chosen = probe_named();
  return chosen ? chosen : FLICKVIEW_PROBE_FOR_TESTS;
}

ProbeOptions test_options() {
  ProbeOptions options = {};
  options.max_steps = kSteps;
  options.budget_ms = hostile::kTestBudgetMs;
  return options;
}

Report run(const mngw::Bytes &bytes, const ProbeOptions &options,
           const std::vector<std::string> &wrapper) {
  // temp_path() creates the files, which is why the opens below need no O_CREAT.
  const std::string in = process::temp_path("probe-in"), out = process::temp_path("probe-out"),
                    err = process::temp_path("probe-err");
  mngw::write_file(in, bytes);
  const std::string probe = path();
  ProbeArgText text = {};
  char *args[kProbeMaxArgs];
  probe_arguments(probe.c_str(), options, &text, args);
  std::vector<std::string> words = wrapper;
  for (char **a = args; *a; ++a) words.emplace_back(*a);
  // argv points into the strings of `words`, so `words` must stay unchanged until the spawn.
  std::vector<char *> argv = process::argv_of(words);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = -1;
  Report report;
  // The PATH is searched, so a wrapper can be a bare command name. If the spawn fails, the report
  // keeps exit status -1 and signal 0.
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // A wait cut short by a signal is repeated; otherwise the initial 0 in `status` would read as
    // a normal exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) report.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) report.signal = WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::filesystem::remove(in);
  report.output = take(out);
  report.errors = take(err);
  // A canvas line is followed by its bytes, which are no lines.
  for (std::size_t at = 0; at < report.output.size();) {
    // A last line without a newline ends at the end of the output, and `at` then passes the size
    // and stops the loop.
    const std::size_t end = std::min(report.output.find('\n', at), report.output.size());
    const std::string line = report.output.substr(at, end - at);
    report.lines.push_back(probe_parse_line(line.data(), line.size()));
    report.last = line;
    at = end + 1;
    if (report.lines.back().kind != ProbeLineKind::kCanvas) continue;
    // With a canvas line whose newline is at 20 and whose offset is 16, bytes 21 to 36 are the
    // canvas and parsing resumes at 37. The inner min keeps substr from throwing when the canvas
    // line has no newline, and cut-off bytes are taken as far as they go.
    report.canvas = report.output.substr(std::min(at, report.output.size()),
                                         std::size_t(report.lines.back().offset));
    at += report.canvas.size();
  }
  return report;
}

// The verdict comes first; a signal counts only when there is none.
hostile::Library classify(const Report &report) {
  const ProbeLine &v = report.verdict();
  switch (v.kind) {
    case ProbeLineKind::kPlayed:
      return hostile::Library::kPlays;
    case ProbeLineKind::kFailed:
      return hostile::Library::kRefuses;
    case ProbeLineKind::kRefused:
      switch (v.reason) {
        case ProbeReason::kTime:
        case ProbeReason::kMemory:
          return hostile::Library::kExhausts;
        case ProbeReason::kSignal:
        case ProbeReason::kGuardPage:
        case ProbeReason::kFreedMemory:
        case ProbeReason::kOverrun:
        case ProbeReason::kDoubleFree:
        case ProbeReason::kInvalidFree:
        case ProbeReason::kSystemCall:
          return hostile::Library::kFaults;
        case ProbeReason::kInput:
        case ProbeReason::kSandbox:
          break;
      }
      break;
    default:
      if (report.signal != 0) return hostile::Library::kFaults;
      break;
  }
  return hostile::Library::kNotMng;  // nothing a probe should say
}

std::vector<std::uint32_t> digests(const Report &report) {
  std::vector<std::uint32_t> out;
  for (const ProbeLine &s : report.steps())
    if (s.has_digest) out.push_back(s.digest);
  return out;
}

std::uint32_t digest(const unsigned char *canvas, std::size_t size) {
  return std::uint32_t(crc32(crc32(0, Z_NULL, 0), canvas, uInt(size)));
}

std::uint32_t digest(const mngw::Image &picture) {
  std::vector<unsigned char> canvas;
  // The picture's alpha is dropped, so pictures that differ only in alpha share a digest.
  for (const mngw::Rgba &p : picture.pixels) canvas.insert(canvas.end(), {p.b, p.g, p.r, 0xFF});
  return digest(canvas.data(), canvas.size());
}

}  // namespace runner
