// mkcorpus DIR: writes the streams of the test suite into DIR, one file
// each, as the seed corpus of the fuzz targets.
#include <cstdio>
#include <string>

#include "fixtures.h"
#include "hostile.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkcorpus DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  int n = 0;
  auto put = [&](const mngw::Bytes &bytes) {
    char name[32];
    std::snprintf(name, sizeof name, "/seed-%03d.mng", n++);
    return mngw::write_file(dir + name, bytes);
  };
  bool ok = true;
  for (const fixtures::Picture &p : fixtures::pictures({214, 214, 214, 255})) ok &= put(p.bytes);
  ok &= put(fixtures::looping()) && put(fixtures::truncated());
  // Not the rows that only the escort refuses: the fuzz target runs without
  // it, and they would hang or crash it.
  for (const hostile::Case &c : hostile::cases()) {
    const bool probe_only = c.check.empty() && (c.library == hostile::Library::kFaults ||
                                                c.library == hostile::Library::kExhausts ||
                                                c.library == hostile::Library::kHeavy);
    if (c.bytes.size() < 1000000 && !probe_only) ok &= put(c.bytes);
  }
  return ok ? 0 : 1;
}
