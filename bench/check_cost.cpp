// check_cost FILE [REPEATS]: the stream check's time on FILE, the median of
// REPEATS runs (9); prints bytes and check_ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>
#include <algorithm>

#include "streamcheck.h"

// Loads the whole stream into memory first, so that file reading stays out of the figures, then
// times the same check on the same bytes in each run.
int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: check_cost FILE [REPEATS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 9;
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const StreamVerdict v = stream_check(bytes.data(), bytes.size(), 10000, 10000);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    // Tested after the clock is read, so the printing is not timed; a refused stream still counts
    // as a run.
    if (v.rule != StreamRule::kSound)
      std::fprintf(stderr, "refused: %s\n", stream_rule_name(v.rule));
  }
  std::sort(ms.begin(), ms.end());
  // With 9 runs this is index 4, the fifth smallest; an even count such as 4 takes index 2, the
  // higher of the middle two.
  std::printf("bytes %zu\ncheck_ms %.4f\n", bytes.size(), ms[ms.size() / 2]);
  return 0;
}
