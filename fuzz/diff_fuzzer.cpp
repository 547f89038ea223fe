// Differential fuzz target: each input makes an object stream (objects.h),
// which, if the view's check lets it through, the built probe plays as the
// view's escort does. Where the probe says
// it came through (played, or failed as the library fails the stream), the
// player plays the stream again on the C heap, twice, and each play must
// write the probe's lines, read for read, step for step, digest for digest:
// - in heap_reference, on ASan's heap, every block it frees kept, filled
//   and poisoned: what libmng does with freed memory, found where it does
//   it;
// - in the probe unconfined, on glibc's heap, which hands a freed block out
//   again at once, as the view's heap does: what the view would meet, its
//   crashes and the C library's aborts included.
// A difference, a crash or a memory error is a finding: the view would have
// met what its escort said was safe. A search may be told to pass over the
// findings it knows: FLICKVIEW_DIFF_KNOWN=NAME,NAME... names the functions
// on top of the sanitizer reports that are known.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launch.h"
#include "objects.h"
#include "probe_pipe.h"
#include "streamcheck.h"

static constexpr unsigned kSteps = 60;
// The tests' budget (hostile::kTestBudgetMs); a probe silent for
// kProbeStallFactor times it has stopped, as the view has it.
static constexpr unsigned kBudgetMs = 1000;
static constexpr unsigned kSilenceMs = kProbeStallFactor * kBudgetMs;
// The library's largest canvas, which the view leaves at its default.
static constexpr std::uint32_t kMaxCanvas = 10000;

static const char *probe_path;
static const char *reference_path = FLICKVIEW_DIFF_REFERENCE;

// libmng is not instrumented: these counters tell libFuzzer what the stream
// held and what the probe made of it.
static __attribute__((used, section("__libfuzzer_extra_counters"))) unsigned char counters[4096];

static void count(unsigned long region, unsigned long value) {
  counters[region * 1024 + value % 1024]++;
}

static unsigned long be32(const std::uint8_t *p) {
  return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}

// The pairs of chunk types in a row.
static void count_chunks(const mngw::Bytes &s) {
  unsigned long previous = 0;
  for (std::size_t pos = 8; pos + 12 <= s.size(); pos += 12 + be32(&s[pos])) {
    const unsigned long type = be32(&s[pos + 4]);
    count(0, previous * 31 + type);
    previous = type;
  }
}

static void count_play(const ProbeRun &run) {
  const ProbeLine v = verdict_of(run);
  count(1, (unsigned long)v.kind * 131 + (unsigned long)v.reason * 7 + (unsigned long)v.phase);
  count(2, (unsigned long)v.step * 4 + unsigned(v.end));
  for (const ProbeLine &l : run.lines) {
    if (l.kind == ProbeLineKind::kStep)
      count(3, (unsigned long)l.status * 31 + (unsigned long)l.frame * 7 + l.layer);
    if (l.kind == ProbeLineKind::kReadEnd) count(3, 512 + (unsigned long)l.status);
  }
}

static ProbeOptions options(bool unconfined) {
  ProbeOptions o = {};
  o.background[0] = o.background[1] = o.background[2] = 0xD6D6;
  o.digests = true;
  o.max_steps = kSteps;
  o.budget_ms = unconfined ? 0 : kBudgetMs;
  o.unconfined = unconfined;
  return o;
}

// A line as the probe writes it.
static std::string text_of(const ProbeLine &l) {
  if (l.kind == ProbeLineKind::kUnknown) return "(nothing)";
  ProbeText t = {};
  probe_line_write(&t, l);
  return std::string(t.text, t.length > 0 ? t.length - 1 : 0);
}

// Whether two plays agree on a line: all of it but a verdict's processor
// time and blocks left, which are the allocator's.
static bool same(const ProbeLine &a, const ProbeLine &b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ProbeLineKind::kRead:
      return a.offset == b.offset;
    case ProbeLineKind::kReadEnd:
      return a.offset == b.offset && a.status == b.status;
    case ProbeLineKind::kStep:
      return a.step == b.step && a.status == b.status && a.frame == b.frame && a.layer == b.layer &&
             a.playtime == b.playtime && a.has_digest == b.has_digest && a.digest == b.digest;
    case ProbeLineKind::kPlayed:
      return a.step == b.step && a.end == b.end && a.ms == b.ms;
    case ProbeLineKind::kFailed:
      return a.status == b.status && a.phase == b.phase;
    case ProbeLineKind::kRefused:
      return a.reason == b.reason && std::strcmp(a.detail, b.detail) == 0 && a.phase == b.phase;
    case ProbeLineKind::kCanvas:
      return a.width == b.width && a.height == b.height;
    case ProbeLineKind::kFrame:
      return a.step == b.step && a.delay_ms == b.delay_ms && a.width == b.width &&
             a.height == b.height && a.change.x == b.change.x && a.change.y == b.change.y &&
             a.change.width == b.change.width && a.change.height == b.change.height;
    case ProbeLineKind::kSandbox:
    case ProbeLineKind::kCredit:
    case ProbeLineKind::kBackground:
    case ProbeLineKind::kStream:
    case ProbeLineKind::kUnknown:
      return true;
  }
  return false;
}

// Where line AT of a play falls: its step, the read, or the verdict.
static std::string place(const std::vector<ProbeLine> &lines, std::size_t at) {
  if (at >= lines.size()) return "after its last line";
  const ProbeLine &l = lines[at];
  if (l.kind == ProbeLineKind::kStep) return "at step " + std::to_string(l.step);
  if (l.kind == ProbeLineKind::kRead || l.kind == ProbeLineKind::kReadEnd) return "in the read";
  return "at the verdict";
}

// How a reference ended, where its lines do not say.
static std::string ending(const ProbeRun &run) {
  if (run.stalled) return "  it said nothing for " + std::to_string(kSilenceMs) + " ms: killed\n";
  if (run.signal != 0) return "  it was ended by signal " + std::to_string(run.signal) + "\n";
  if (run.exit_status != 0)
    return "  it exited with status " + std::to_string(run.exit_status) +
           (run.errors.empty() ? "\n" : ", after what it wrote above\n");
  return "";
}

// A play's lines but the read's progress, which the probe says only about
// once a millisecond (when it does is the machine's, not the library's),
// and whether its sandbox holds, which the reference has none of.
static std::vector<ProbeLine> beyond_progress(const std::vector<ProbeLine> &lines) {
  std::vector<ProbeLine> out;
  for (const ProbeLine &l : lines)
    if (l.kind != ProbeLineKind::kRead && l.kind != ProbeLineKind::kSandbox) out.push_back(l);
  return out;
}

// The reference's play against the probe's: it must end as a play ends and
// write the probe's lines.
static void compare(const char *who, const ProbeRun &probe, const ProbeRun &theirs) {
  std::size_t at = 0;
  const std::vector<ProbeLine> mine = beyond_progress(probe.lines),
                               other = beyond_progress(theirs.lines);
  while (at < mine.size() && at < other.size() && same(mine[at], other[at])) ++at;
  const std::string note = ending(theirs);
  if (at == mine.size() && at == other.size() && note.empty()) return;
  const ProbeLine none = {};
  std::fprintf(stderr,
               "%sdiff_fuzzer: %s differs from the probe %s, line %zu:\n"
               "  the probe:       %s\n  the reference:   %s\n  the line before: %s\n%s",
               theirs.errors.c_str(), who, place(mine, at).c_str(), at + 1,
               text_of(at < mine.size() ? mine[at] : none).c_str(),
               text_of(at < other.size() ? other[at] : none).c_str(),
               at > 0 ? text_of(mine[at - 1]).c_str() : "(none)", note.c_str());
  std::abort();
}

// Whether the reference stopped on what a search was told is known: its
// report's first frame names one of the functions in $FLICKVIEW_DIFF_KNOWN.
static bool known(const ProbeRun &run) {
  static const char *const list = std::getenv("FLICKVIEW_DIFF_KNOWN");
  const std::size_t frame = run.errors.find("    #0 ");
  if (!list || !*list || ending(run).empty() || frame == std::string::npos) return false;
  const std::string top = run.errors.substr(frame, run.errors.find('\n', frame) - frame);
  const std::string names = std::string(",") + list + ",";
  for (std::size_t at = 1; at < names.size();) {
    const std::size_t end = names.find(',', at);
    if (end > at && top.find(" in " + names.substr(at, end - at) + " ") != std::string::npos)
      return true;
    at = end + 1;
  }
  return false;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *chosen = probe_named();
  probe_path = chosen ? chosen : FLICKVIEW_DIFF_PROBE;
  for (const char *program : {probe_path, reference_path})
    if (access(program, X_OK) != 0) {
      std::fprintf(stderr, "diff_fuzzer: no %s\n", program);
      std::exit(2);
    }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const mngw::Bytes stream = objects::stream(data, size);
  count_chunks(stream);
  // What the view's check refuses reaches neither the probe nor the view's
  // library.
  const StreamRule rule = stream_check(stream.data(), stream.size(), kMaxCanvas, kMaxCanvas).rule;
  count(1, 900 + unsigned(rule));
  if (rule != StreamRule::kSound) return 0;
  // The references start beside the escort, and stop if nothing is to be
  // compared.
  PipedProbe escort = start_probe(probe_path, options(false), stream);
  PipedProbe unconfined = start_probe(probe_path, options(true), stream);
  PipedProbe heap = start_probe(reference_path, options(false), stream);
  const ProbeRun probe = finish_probe(&escort, kSilenceMs);
  if (!probe.started) {
    std::fprintf(stderr, "diff_fuzzer: the probe %s did not start\n", probe_path);
    std::abort();
  }
  count_play(probe);
  // A refusal, or a probe that stopped: nothing the view would go on with.
  const ProbeLineKind verdict = verdict_of(probe).kind;
  if (probe.stalled || (verdict != ProbeLineKind::kPlayed && verdict != ProbeLineKind::kFailed)) {
    stop_probe(&heap);
    stop_probe(&unconfined);
    return 0;
  }
  const ProbeRun on_asan = finish_probe(&heap, kSilenceMs);
  if (known(on_asan)) {
    stop_probe(&unconfined);
    return 0;
  }
  compare("the reference on ASan's heap", probe, on_asan);
  compare("the probe unconfined on glibc's heap", probe, finish_probe(&unconfined, kSilenceMs));
  return 0;
}
