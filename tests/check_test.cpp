// The stream check on its own, without a display: every hostile row gets
// the rule the table names for it, and a verdict says where it stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "hostile.h"
#include "streamcheck.h"

static constexpr std::uint32_t kMaxCanvas = 10000;

static StreamVerdict check(const mngw::Bytes &b) {
  return stream_check(b.data(), b.size(), kMaxCanvas, kMaxCanvas);
}

static std::uint32_t be32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Whether a chunk of type `chunk` starts at `offset` on the stream's own
// chunk boundaries.
static bool is_chunk_at(const mngw::Bytes &b, std::size_t offset, const char *chunk) {
  for (std::size_t pos = 8; pos + 12 <= b.size(); pos += 12 + be32(&b[pos])) {
    if (pos == offset) return std::memcmp(&b[pos + 4], chunk, 4) == 0;
    if (be32(&b[pos]) > b.size()) break;
  }
  return false;
}

namespace {

class Rows : public ::testing::TestWithParam<std::string> {};

TEST_P(Rows, EveryHostileRowGetsItsRule) {
  for (const hostile::Case &c : hostile::family(GetParam())) {
    SCOPED_TRACE(c.name);
    const StreamVerdict v = check(c.bytes);
    const std::string rule = v.rule == StreamRule::kSound ? "" : stream_rule_name(v.rule);
    EXPECT_EQ(rule, c.check);
    if (v.rule != StreamRule::kSound) {
      EXPECT_TRUE(is_chunk_at(c.bytes, v.offset, v.chunk))
          << "the verdict names " << v.chunk << " at byte " << v.offset;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StreamCheck, Rows, ::testing::ValuesIn(hostile::family_names()),
                         [](const auto &row) { return row.param; });

TEST(StreamCheck, PlainStreamsAndTheirPrefixesAreSound) {
  for (const mngw::Bytes &whole : {fixtures::still(), fixtures::timed(), fixtures::looping()})
    for (std::size_t n = 0; n <= whole.size(); ++n) {
      const mngw::Bytes cut(whole.begin(), whole.begin() + n);
      ASSERT_EQ(check(cut).rule, StreamRule::kSound) << "cut to " << n;
    }
}

TEST(StreamCheck, TheVerdictNamesTheChunkAndItsOffset) {
  // A MAGN of a zero factor, after the signature and MHDR (8 + 40 bytes), a
  // DEFI (24) and the image's three chunks.
  const mngw::Bytes image = mngw::png_chunks(mngw::pattern(4, 4));
  const mngw::Bytes b = mngw::Mng(64, 64)
                            .add("DEFI", mngw::defi(1))
                            .add_raw(image)
                            .add("MAGN", mngw::magn(1, 1, 1, 0, 2, 2, 2, 2, 2, 1))
                            .finish();
  const StreamVerdict v = check(b);
  EXPECT_EQ(v.rule, StreamRule::kMagnZeroFactor);
  EXPECT_STREQ(v.chunk, "MAGN");
  EXPECT_EQ(v.offset, 8 + 40 + 24 + image.size());
  EXPECT_STREQ(stream_rule_name(v.rule), "magn-zero-factor");
}

TEST(StreamCheck, TheLargestCanvasIsTheCallers) {
  // An image of more pixels than the largest frame: refused for a canvas of
  // 100 x 100, fine for the library's own.
  const mngw::Bytes b = mngw::Mng(64, 64).image(mngw::pattern(200, 100)).finish();
  EXPECT_EQ(stream_check(b.data(), b.size(), 100, 100).rule, StreamRule::kImageTooLarge);
  EXPECT_EQ(check(b).rule, StreamRule::kSound);
}

}  // namespace
