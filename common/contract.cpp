/*
 * Turns the messages between a probe and the program that runs it into text and back, and judges
 * whether each comes in turn. A writer builds its line in the caller's ProbeText with start (),
 * some put calls and finish (). The parser splits a line into words, picks a kind by the first and
 * reads the rest by position, so a writer and its reader must change together. The command line
 * goes both ways through kOptionNames. A parsed line then goes to probe_course_take (), which
 * moves the caller's ProbeCourse on only if allowed () agrees. Nothing is allocated, and what
 * changes lives in the caller's structures.
 */
#include "contract.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

/* Appending to a line, silently cut at its end. */
static void
put (ProbeText *out, const char *s)
{
  // The last two bytes stay free for the newline and the NUL of finish (): with 512 bytes of text,
  // length stops at 510 and finish () fills 510 and 511.
  while (*s && out->length < sizeof out->text - 2)
    out->text[out->length++] = *s++;
}

// Takes the digits from the lowest up, then copies them out backwards: 407 is gathered as 7, 0, 4.
static void
put_number (ProbeText *out, std::uint64_t n)
{
  // The largest 64-bit number has 20 digits, so the buffer holds any N. The loop tests after its
  // first digit, which is what makes 0 come out as "0" and not as nothing.
  char digits[24];
  int i = 0;
  do
    digits[i++] = char ('0' + n % 10);
  while ((n /= 10) != 0);
  while (i > 0 && out->length < sizeof out->text - 2)
    out->text[out->length++] = digits[--i];
}

static void
put_signed (ProbeText *out, std::int32_t n)
{
  if (n < 0)
    put (out, "-");
  // Widened to 64 bits before the sign is turned, because -2147483648 has no positive counterpart
  // in 32 bits.
  put_number (out, n < 0 ? std::uint64_t (-std::int64_t (n)) : std::uint64_t (n));
}

// Writes eight digits whatever the value, from the top four bits down: 0x1F becomes 0000001f. The
// reader takes them in base 16.
static void
put_hex (ProbeText *out, std::uint32_t n)
{
  static const char hex[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0 && out->length < sizeof out->text - 2; shift -= 4)
    out->text[out->length++] = hex[(n >> shift) & 0xF];
}

// Begins a line afresh by setting the length to 0, so one ProbeText can serve for line after line
// without being cleared.
static void
start (ProbeText *out, const char *word)
{
  out->length = 0;
  put (out, word);
}

// Ends a line. The length counts the newline but not the NUL, so it is the number of bytes to
// write out. The two bytes needed are those the put functions leave free, so this may be called
// once after start ().
static void
finish (ProbeText *out)
{
  out->text[out->length++] = '\n';
  out->text[out->length] = '\0';
}

namespace {

/* The words of a line, each at most WORD bytes. */
struct Words
{
  // These point into the caller's text and end at no NUL: use them with their length, and only
  // while that text lives.
  const char *at[16];
  std::size_t length[16];
  std::size_t count;
};

} // namespace

// Cuts at spaces; a run of them counts as one, and those at either end are ignored. Words past the
// sixteenth are dropped, which makes no overlong line pass: the longest line has 8 words, and the
// parsers compare the count with the exact number they expect.
static Words
split (const char *text, std::size_t length)
{
  Words w = {};
  std::size_t i = 0;
  while (i < length && w.count < 16)
    {
      while (i < length && text[i] == ' ')
        ++i;
      // Without this, spaces at the end of the line would count as one more, empty word.
      if (i == length)
        break;
      w.at[w.count] = text + i;
      while (i < length && text[i] != ' ')
        ++i;
      w.length[w.count] = std::size_t (text + i - w.at[w.count]);
      ++w.count;
    }
  return w;
}

// False for a word that is not there, so callers need not check the count first. The lengths are
// compared too, so "read" does not match "readend".
static bool
is (const Words &w, std::size_t i, const char *word)
{
  return i < w.count && w.length[i] == std::strlen (word)
         && std::memcmp (w.at[i], word, w.length[i]) == 0;
}

/* The value of word I if it is KEY=VALUE, copied into VALUE (SIZE bytes). */
static bool
value_of (const Words &w, std::size_t i, const char *key, char *value, std::size_t size)
{
  const std::size_t k = std::strlen (key);
  // A word longer than the key has a byte at index k, so the test for '=' stays within the word.
  // An empty value, as in "status=", still passes here; the callers that read numbers refuse it.
  if (i >= w.count || w.length[i] <= k || std::memcmp (w.at[i], key, k) != 0 || w.at[i][k] != '=')
    return false;
  const std::size_t n = w.length[i] - k - 1;
  // A value that does not fit with its NUL is refused, not cut: a cut number would read as another
  // number.
  if (n + 1 > size)
    return false;
  std::memcpy (value, w.at[i] + k + 1, n);
  value[n] = '\0';
  return true;
}

static bool
number_at (const Words &w, std::size_t i, const char *key, std::uint64_t *n, int base = 10)
{
  char value[24];
  const char *text = value;
  if (key)
    {
      if (!value_of (w, i, key, value, sizeof value))
        return false;
    }
  else
    {
      if (i >= w.count || w.length[i] + 1 > sizeof value)
        return false;
      std::memcpy (value, w.at[i], w.length[i]);
      value[w.length[i]] = '\0';
    }
  // strtoull takes a sign and turns "-1" into the largest 64-bit number, so signs are refused
  // before it runs.
  if (*text == '\0' || *text == '-' || *text == '+')
    return false;
  char *end = nullptr;
  const unsigned long long v = std::strtoull (text, &end, base);
  // Anything left after the digits, as in "12x", makes the whole word invalid.
  if (*end != '\0')
    return false;
  *n = v;
  return true;
}

// Unlike number_at (), this accepts a minus sign, since put_signed () writes one for a negative
// status.
static bool
status_at (const Words &w, std::size_t i, std::int32_t *status)
{
  char value[16];
  if (!value_of (w, i, "status", value, sizeof value))
    return false;
  char *end = nullptr;
  const long v = std::strtol (value, &end, 10);
  if (*end != '\0' || value[0] == '\0')
    return false;
  *status = std::int32_t (v);
  return true;
}

// Reads through 64 bits so that a number too large is seen and refused, not cut down: 4294967296
// fails here and does not become 0. One too large even for 64 bits comes back from strtoull as the
// largest value and fails the same test.
static bool
u32_at (const Words &w, std::size_t i, const char *key, std::uint32_t *n)
{
  std::uint64_t v = 0;
  if (!number_at (w, i, key, &v) || v > 0xFFFFFFFFu)
    return false;
  *n = std::uint32_t (v);
  return true;
}

// Declared ahead because the background line and the --background option share this one parser.
static bool parse_colour (const char *text, std::uint16_t colour[3]);

static bool
colour_at (const Words &w, std::size_t i, std::uint16_t colour[3])
{
  char value[24];
  // The longest colour the writer makes, 65535,65535,65535, is 17 bytes, which fits with its NUL.
  if (i >= w.count || w.length[i] + 1 > sizeof value)
    return false;
  std::memcpy (value, w.at[i], w.length[i]);
  value[w.length[i]] = '\0';
  return parse_colour (value, colour);
}

namespace {

/* One name table for each of the contract's words. */
template <typename Word> struct Name
{
  Word word;
  const char *name;
};

} // namespace

// Each of these tables serves both name_of () for writing and word_of () for reading, so a word is
// spelled in one place. A value without a row is written as "unknown", which no table holds and
// the parser therefore refuses.
static constexpr Name<ProbeEnd> kEndNames[] = {
  { ProbeEnd::kDisplay, "display" },
  { ProbeEnd::kSteps, "steps" },
};

static constexpr Name<ProbeReason> kReasonNames[] = {
  { ProbeReason::kSignal, "signal" },
  { ProbeReason::kGuardPage, "guard-page" },
  { ProbeReason::kFreedMemory, "freed-memory" },
  { ProbeReason::kOverrun, "overrun" },
  { ProbeReason::kDoubleFree, "double-free" },
  { ProbeReason::kMemory, "memory" },
  { ProbeReason::kTime, "time" },
  { ProbeReason::kInput, "input" },
  { ProbeReason::kSandbox, "sandbox" },
  { ProbeReason::kSystemCall, "syscall" },
  { ProbeReason::kInvalidFree, "invalid-free" },
};

static constexpr Name<ProbePhase> kPhaseNames[] = {
  { ProbePhase::kSetUp, "set-up" },
  { ProbePhase::kRead, "read" },
  { ProbePhase::kDisplay, "display" },
  { ProbePhase::kCleanup, "cleanup" },
};

template <typename Word, std::size_t N>
static const char *
name_of (const Name<Word> (&names)[N], Word word)
{
  for (const Name<Word> &n : names)
    if (n.word == word)
      return n.name;
  return "unknown";
}

/* The word named by the LENGTH bytes at TEXT, if it is one. */
template <typename Word, std::size_t N>
static bool
word_of (const Name<Word> (&names)[N], const char *text, std::size_t length, Word *word)
{
  for (const Name<Word> &n : names)
    if (std::strlen (n.name) == length && std::memcmp (n.name, text, length) == 0)
      {
        *word = n.word;
        return true;
      }
  return false;
}

namespace {

/* The probe's options, as they are spelled. */
enum class Option : std::uint8_t
{
  kBackground,
  kDigests,
  kCredited,
  kCanvas,
  kFrames,
  kHanded,
  kSteps,
  kBudget,
  kLateClock,
  kUnconfined,
  kTestOpen,
};

// One option as the parser, the command line's writer and the usage see it. A new option needs a
// row in kOptionNames, a case in set_option () and a line in probe_arguments ().
struct OptionName
{
  Option option;
  const char *word;
  // Doubles as a flag: where it is not null, probe_parse_arguments () takes the next word as the
  // option's value. The text itself is shown just in the usage.
  const char *value; /* what follows it, or null */
  // Sorts the option into the second part of the usage; the parser accepts it like the others.
  bool for_tests;
};

} // namespace

static constexpr OptionName kOptionNames[] = {
  { Option::kBackground, "--background", "R,G,B", false },
  { Option::kDigests, "--digests", nullptr, false },
  { Option::kCredited, "--credited", nullptr, false },
  { Option::kCanvas, "--canvas", nullptr, false },
  { Option::kFrames, "--frames", nullptr, false },
  { Option::kHanded, "--handed", nullptr, false },
  { Option::kSteps, "--steps", "N", true },
  { Option::kBudget, "--budget-ms", "N", true },
  { Option::kLateClock, "--late-clock-ms", "N", true },
  { Option::kUnconfined, "--unconfined", nullptr, true },
  { Option::kTestOpen, "--test-open-after-filter", "PATH", true },
};

// The first row is returned for an option without one; as the table stands, each Option has its
// row.
static const OptionName &
option_name (Option option)
{
  for (const OptionName &o : kOptionNames)
    if (o.option == option)
      return o;
  return kOptionNames[0];
}

// The words must stand in the order probe_line_step () writes them. Seven words make a step
// without a digest, eight one with it, and any other count fails.
static bool
parse_step (const Words &w, ProbeLine *line)
{
  if (!u32_at (w, 1, nullptr, &line->step) || !status_at (w, 2, &line->status)
      || !u32_at (w, 3, "frame", &line->frame) || !u32_at (w, 4, "layer", &line->layer)
      || !u32_at (w, 5, "time", &line->playtime) || !u32_at (w, 6, "took", &line->took_ms))
    return false;
  if (w.count == 7)
    return true;
  std::uint64_t digest = 0;
  // Read in base 16 through 64 bits, then held to the 32 bits of a CRC-32.
  if (w.count != 8 || !number_at (w, 7, "digest", &digest, 16) || digest > 0xFFFFFFFFu)
    return false;
  line->has_digest = true;
  line->digest = std::uint32_t (digest);
  return true;
}

// The number of steps goes into line->step, the field that holds a call's index in a step or frame
// line.
static bool
parse_played (const Words &w, ProbeLine *line)
{
  char end[16];
  if (w.count != 6 || !u32_at (w, 1, "steps", &line->step)
      || !value_of (w, 2, "end", end, sizeof end) || !number_at (w, 3, "ms", &line->ms)
      || !number_at (w, 4, "cpu", &line->cpu_ms) || !number_at (w, 5, "leaked", &line->leaked))
    return false;
  return word_of (kEndNames, end, std::strlen (end), &line->end);
}

/* canvas WIDTH HEIGHT bytes=N, where N is what the size makes */
static bool
parse_canvas (const Words &w, ProbeLine *line)
{
  if (w.count != 4 || !u32_at (w, 1, nullptr, &line->width)
      || !u32_at (w, 2, nullptr, &line->height) || !number_at (w, 3, "bytes", &line->offset))
    return false;
  std::uint64_t bytes = 0;
  // Two 32-bit sides multiply within 64 bits, but the four bytes a pixel can overflow them, so
  // each product is checked. A canvas of 2 x 3 must say bytes=24. A reader can thus take the byte
  // count from line->offset knowing that it agrees with the size.
  return !__builtin_mul_overflow (std::uint64_t (line->width), std::uint64_t (line->height), &bytes)
         && !__builtin_mul_overflow (bytes, std::uint64_t (kProbeCanvasPixelBytes), &bytes)
         && line->offset == bytes;
}

/* KEY=A,B or KEY=A,B,C,D: COUNT numbers of 32 bits. */
static bool
numbers_at (const Words &w, std::size_t i, const char *key, std::uint32_t *n, int count)
{
  // Four numbers of ten digits and three commas take 43 bytes.
  char value[64];
  if (!value_of (w, i, key, value, sizeof value))
    return false;
  const char *text = value;
  for (int k = 0; k < count; ++k)
    {
      // strtoull would accept a sign or an empty number; asking for a digit first refuses "-1,2"
      // and "1,,2".
      if (*text < '0' || *text > '9')
        return false;
      char *end = nullptr;
      const unsigned long long v = std::strtoull (text, &end, 10);
      // A comma must follow each number but the last, and the end of the value the last, so
      // neither too few nor too many numbers pass.
      if (v > 0xFFFFFFFFu || *end != (k + 1 < count ? ',' : '\0'))
        return false;
      n[k] = std::uint32_t (v);
      // After the last number this points past the NUL, but the loop ends before it is read.
      text = end + 1;
    }
  return true;
}

/* frame K delay=MS canvas=W,H change=X,Y,CW,CH bytes=N, the rectangle
   within the canvas, empty only as 0,0,0,0, and N what it makes */
static bool
parse_frame (const Words &w, ProbeLine *line)
{
  std::uint32_t canvas[2], change[4];
  if (w.count != 6 || !u32_at (w, 1, nullptr, &line->step)
      || !u32_at (w, 2, "delay", &line->delay_ms) || !numbers_at (w, 3, "canvas", canvas, 2)
      || !numbers_at (w, 4, "change", change, 4) || !number_at (w, 5, "bytes", &line->offset))
    return false;
  line->width = canvas[0];
  line->height = canvas[1];
  line->change = { change[0], change[1], change[2], change[3] };
  const ProbeBox &box = line->change;
  const bool empty = box.width == 0 || box.height == 0;
  // An empty rectangle has one spelling: 5,5,0,0 and 0,0,0,7 are refused, and 0,0,0,0 passes.
  if (empty && (box.x | box.y | box.width | box.height) != 0)
    return false;
  // Added in 64 bits: in 32, x=4294967295 with a width of 2 would wrap to 1 and seem to lie within
  // the canvas.
  if (std::uint64_t (box.x) + box.width > line->width
      || std::uint64_t (box.y) + box.height > line->height)
    return false;
  // A change of 30 x 40 pixels must say bytes=4800; the empty one says 0.
  return line->offset == std::uint64_t (box.width) * box.height * kProbeCanvasPixelBytes;
}

static bool
parse_phase (const Words &w, std::size_t i, ProbePhase *phase)
{
  char value[16];
  return value_of (w, i, "phase", value, sizeof value)
         && word_of (kPhaseNames, value, std::strlen (value), phase);
}

/* reason=NAME or reason=NAME:DETAIL */
static bool
parse_reason (const Words &w, std::size_t i, ProbeLine *line)
{
  char value[64];
  if (!value_of (w, i, "reason", value, sizeof value))
    return false;
  // The first colon ends the reason's name; a later one belongs to the detail.
  const char *colon = std::strchr (value, ':');
  const std::size_t length = colon ? std::size_t (colon - value) : std::strlen (value);
  // The detail may have 31 bytes, leaving one for its NUL; a longer one fails the line and is not
  // cut.
  if (colon && std::strlen (colon + 1) >= sizeof line->detail)
    return false;
  const char *detail = colon ? colon + 1 : "";
  std::memcpy (line->detail, detail, std::strlen (detail) + 1);
  return word_of (kReasonNames, value, length, &line->reason);
}

static bool
parse_colour (const char *text, std::uint16_t colour[3])
{
  for (int i = 0; i < 3; ++i)
    {
      char *end = nullptr;
      // Base 0 lets the prefix choose: "0xFFFF,0,010" gives 65535, 0 and 8, since a leading 0
      // means octal.
      const unsigned long v = std::strtoul (text, &end, 0);
      // No digits at all, a component over 16 bits or the wrong byte after it fails the colour.
      // Components before the bad one have been stored by then, so COLOUR counts only on success.
      if (end == text || v > 0xFFFF || *end != (i < 2 ? ',' : '\0'))
        return false;
      colour[i] = std::uint16_t (v);
      text = end + 1;
    }
  return true;
}

// Takes a whole decimal number that fits 32 bits. The minus sign is refused by name because
// strtoul would negate the number and not fail.
static bool
parse_count (const char *text, unsigned *n)
{
  char *end = nullptr;
  const unsigned long v = std::strtoul (text, &end, 10);
  if (end == text || *end != '\0' || v > 0xFFFFFFFFu || *text == '-')
    return false;
  *n = unsigned (v);
  return true;
}

/* Option OPTION, with the value NEXT where it takes one, into O. */
static bool
set_option (Option option, const char *next, ProbeOptions *o)
{
  // NEXT is null for an option that takes no value, so a case may read it only if its row in
  // kOptionNames names one.
  switch (option)
    {
    case Option::kBackground:
      return parse_colour (next, o->background);
    case Option::kDigests:
      o->digests = true;
      return true;
    case Option::kCredited:
      o->credited = true;
      return true;
    case Option::kCanvas:
      o->canvas = true;
      return true;
    case Option::kFrames:
      o->frames = true;
      return true;
    case Option::kHanded:
      o->handed = true;
      return true;
    case Option::kSteps:
      return parse_count (next, &o->max_steps);
    case Option::kBudget:
      return parse_count (next, &o->budget_ms);
    case Option::kLateClock:
      return parse_count (next, &o->late_ms);
    case Option::kUnconfined:
      o->unconfined = true;
      return true;
    case Option::kTestOpen:
      // Keeps the pointer and not a copy: the argument words must outlive the options.
      o->test_open = next;
      return true;
    }
  return false;
}

namespace {

/* Appends the words of a command line into TEXT and ARGV. */
struct ArgWriter
{
  ProbeArgText *text;
  char **argv;
  // Bytes of TEXT filled, and words in ARGV, the path included.
  std::size_t used, count;

  void
  word (const char *w)
  {
    const std::size_t length = std::strlen (w);
    // Keeps one place in ARGV for the closing null; a word that fits neither the text nor the
    // table is left out. With every option given there are 17 words, the path included, and the
    // null makes 18 of the 20 allowed.
    if (used + length + 1 > sizeof text->text || count + 2 > kProbeMaxArgs)
      return;
    std::memcpy (text->text + used, w, length + 1);
    argv[count++] = text->text + used;
    used += length + 1;
  }

  void
  option (Option option, const char *value = nullptr)
  {
    word (option_name (option).word);
    if (value)
      word (value);
  }

  // Leaves out a count of 0, which is what probe_parse_arguments () starts from, so both sides end
  // with the same options.
  void
  count_option (Option option, unsigned n)
  {
    if (n == 0)
      return;
    ProbeText t = {};
    put_number (&t, n);
    // Ended by hand, as finish () would put a newline into the argument. word () copies the text,
    // so it may live on the stack here.
    t.text[t.length] = '\0';
    // The parameter hides the method of the same name, hence this->.
    this->option (option, t.text);
  }
};

} // namespace

/* R,G,B, as the option and the view's line give a colour. */
static void
put_colour (ProbeText *out, const std::uint16_t colour[3])
{
  // Decimal without leading zeros, so parse_colour (), which goes by the prefix, reads the same
  // numbers back.
  put_number (out, colour[0]);
  put (out, ",");
  put_number (out, colour[1]);
  put (out, ",");
  put_number (out, colour[2]);
}

void
probe_arguments (const char *path, const ProbeOptions &o, ProbeArgText *text,
                 char *argv[kProbeMaxArgs])
{
  ProbeText colour = {};
  put_colour (&colour, o.background);
  colour.text[colour.length] = '\0';

  // The path is not copied into TEXT as the other words are: ARGV is good only as long as PATH and
  // TEXT both live.
  argv[0] = const_cast<char *> (path);
  // Starts at count 1, behind the path, with no text used yet.
  ArgWriter args = { text, argv, 0, 1 };
  args.option (Option::kBackground, colour.text);
  if (o.digests)
    args.option (Option::kDigests);
  if (o.credited)
    args.option (Option::kCredited);
  if (o.canvas)
    args.option (Option::kCanvas);
  if (o.frames)
    args.option (Option::kFrames);
  if (o.handed)
    args.option (Option::kHanded);
  args.count_option (Option::kSteps, o.max_steps);
  args.count_option (Option::kBudget, o.budget_ms);
  args.count_option (Option::kLateClock, o.late_ms);
  if (o.unconfined)
    args.option (Option::kUnconfined);
  if (o.test_open)
    args.option (Option::kTestOpen, o.test_open);
  argv[args.count] = nullptr;
}

// Starts from options that are all zero and sets what the words name; an option given twice keeps
// its last value. On failure O holds what was read up to the bad word, so it should not be used
// then.
bool
probe_parse_arguments (int argc, char **argv, ProbeOptions *o)
{
  *o = {};
  for (int i = 1; i < argc; ++i)
    {
      const OptionName *known = nullptr;
      for (const OptionName &n : kOptionNames)
        if (std::strcmp (argv[i], n.word) == 0)
          known = &n;
      // An option that needs a value cannot be the last word.
      if (!known || (known->value && i + 1 >= argc))
        return false;
      // The next word is the value whatever it looks like: in "--steps --digests" the second word
      // is read as a count, and the command line fails.
      const char *value = known->value ? argv[++i] : nullptr;
      if (!set_option (known->option, value, o))
        return false;
    }
  return true;
}

void
probe_usage (ProbeText *out)
{
  start (out, "usage: flickview-probe");
  // Two passes over the table: first the ordinary options and the stream, then, under their own
  // heading, those for tests.
  for (bool for_tests : { false, true })
    {
      if (for_tests)
        put (out, "\n  for tests and tools:");
      for (const OptionName &n : kOptionNames)
        {
          if (n.for_tests != for_tests)
            continue;
          put (out, " [");
          put (out, n.word);
          if (n.value)
            {
              put (out, " ");
              put (out, n.value);
            }
          put (out, "]");
        }
      if (!for_tests)
        put (out, " [< STREAM]");
    }
  finish (out);
}

void
probe_line_read (ProbeText *out, std::uint64_t offset)
{
  start (out, "read ");
  put_number (out, offset);
  finish (out);
}

void
probe_line_read_end (ProbeText *out, std::uint64_t offset, std::int32_t status)
{
  start (out, "readend ");
  put_number (out, offset);
  put (out, " status=");
  put_signed (out, status);
  finish (out);
}

// Takes the values from a ProbeLine, of which it reads the step fields alone. The digest is
// written only with has_digest set, giving the eighth word that parse_step () allows.
void
probe_line_step (ProbeText *out, const ProbeLine &s)
{
  start (out, "step ");
  put_number (out, s.step);
  put (out, " status=");
  put_signed (out, s.status);
  put (out, " frame=");
  put_number (out, s.frame);
  put (out, " layer=");
  put_number (out, s.layer);
  put (out, " time=");
  put_number (out, s.playtime);
  put (out, " took=");
  put_number (out, s.took_ms);
  if (s.has_digest)
    {
      put (out, " digest=");
      put_hex (out, s.digest);
    }
  finish (out);
}

void
probe_line_played (ProbeText *out, const ProbeLine &p)
{
  start (out, "played steps=");
  put_number (out, p.step);
  put (out, " end=");
  put (out, probe_end_name (p.end));
  put (out, " ms=");
  put_number (out, p.ms);
  put (out, " cpu=");
  put_number (out, p.cpu_ms);
  put (out, " leaked=");
  put_number (out, p.leaked);
  finish (out);
}

void
probe_line_failed (ProbeText *out, std::int32_t status, ProbePhase phase)
{
  start (out, "failed status=");
  put_signed (out, status);
  put (out, " phase=");
  put (out, probe_phase_name (phase));
  finish (out);
}

// DETAIL must not be null. It must also hold no space, which would split the line into a fourth
// word, and stay under 32 bytes, or parse_reason () refuses the line.
void
probe_line_refused (ProbeText *out, ProbeReason reason, const char *detail, ProbePhase phase)
{
  start (out, "refused reason=");
  put (out, probe_reason_name (reason));
  if (*detail)
    {
      put (out, ":");
      put (out, detail);
    }
  put (out, " phase=");
  put (out, probe_phase_name (phase));
  finish (out);
}

void
probe_line_sandbox (ProbeText *out, bool on)
{
  start (out, on ? "sandbox on" : "sandbox off");
  finish (out);
}

void
probe_line_stream (ProbeText *out, std::uint64_t bytes)
{
  start (out, "stream ");
  put_number (out, bytes);
  finish (out);
}

void
probe_line_credit (ProbeText *out, std::uint32_t calls)
{
  start (out, "credit ");
  put_number (out, calls);
  finish (out);
}

void
probe_line_background (ProbeText *out, const std::uint16_t background[3])
{
  start (out, "background ");
  put_colour (out, background);
  finish (out);
}

void
probe_line_canvas (ProbeText *out, std::uint32_t width, std::uint32_t height)
{
  start (out, "canvas ");
  put_number (out, width);
  put (out, " ");
  put_number (out, height);
  put (out, " bytes=");
  // The cast makes the whole product 64 bits wide; 70000 x 70000 pixels alone would wrap in 32.
  put_number (out, std::uint64_t (width) * height * kProbeCanvasPixelBytes);
  finish (out);
}

// The byte count is worked out from the rectangle, so F.offset need not be set.
void
probe_line_frame (ProbeText *out, const ProbeLine &f)
{
  start (out, "frame ");
  put_number (out, f.step);
  put (out, " delay=");
  put_number (out, f.delay_ms);
  put (out, " canvas=");
  put_number (out, f.width);
  put (out, ",");
  put_number (out, f.height);
  put (out, " change=");
  put_number (out, f.change.x);
  put (out, ",");
  put_number (out, f.change.y);
  put (out, ",");
  put_number (out, f.change.width);
  put (out, ",");
  put_number (out, f.change.height);
  put (out, " bytes=");
  put_number (out, std::uint64_t (f.change.width) * f.change.height * kProbeCanvasPixelBytes);
  finish (out);
}

// Picks the writer by the line's kind. The bytes of a canvas or frame line are computed again and
// not copied from its offset; for a parsed line they are equal, as the parser checked.
void
probe_line_write (ProbeText *out, const ProbeLine &l)
{
  switch (l.kind)
    {
    case ProbeLineKind::kRead:
      return probe_line_read (out, l.offset);
    case ProbeLineKind::kReadEnd:
      return probe_line_read_end (out, l.offset, l.status);
    case ProbeLineKind::kStep:
      return probe_line_step (out, l);
    case ProbeLineKind::kPlayed:
      return probe_line_played (out, l);
    case ProbeLineKind::kFailed:
      return probe_line_failed (out, l.status, l.phase);
    case ProbeLineKind::kRefused:
      return probe_line_refused (out, l.reason, l.detail, l.phase);
    case ProbeLineKind::kCanvas:
      return probe_line_canvas (out, l.width, l.height);
    case ProbeLineKind::kFrame:
      return probe_line_frame (out, l);
    case ProbeLineKind::kSandbox:
      return probe_line_sandbox (out, l.sandboxed);
    case ProbeLineKind::kStream:
      return probe_line_stream (out, l.offset);
    case ProbeLineKind::kCredit:
      return probe_line_credit (out, l.step);
    case ProbeLineKind::kBackground:
      return probe_line_background (out, l.background);
    case ProbeLineKind::kUnknown:
      break;
    }
  // Leaves an empty text of length 0, without even a newline, so writing it out sends nothing.
  start (out, "");
  out->text[0] = '\0';
}

/* Every line of the contract is printable ASCII: a NUL or any other byte
   would end a word early for one reader and not for another. */
static bool
printable (const char *text, std::size_t length)
{
  return std::all_of (text, text + length, [] (char c) { return c >= ' ' && c <= '~'; });
}

// The first word chooses the kind, and each kind then asks for its exact number of words, so a
// longer line is refused too. An empty line has no first word, matches nothing and stays kUnknown.
ProbeLine
probe_parse_line (const char *text, std::size_t length)
{
  ProbeLine line = {};
  if (!printable (text, length))
    return line;
  const Words w = split (text, length);
  bool ok = false;
  if (is (w, 0, "sandbox"))
    {
      line.kind = ProbeLineKind::kSandbox;
      line.sandboxed = is (w, 1, "on");
      // Both words are checked: sandboxed is false for "off" and for any other word alike.
      ok = w.count == 2 && (line.sandboxed || is (w, 1, "off"));
    }
  else if (is (w, 0, "stream"))
    {
      line.kind = ProbeLineKind::kStream;
      ok = w.count == 2 && number_at (w, 1, nullptr, &line.offset);
    }
  else if (is (w, 0, "read"))
    {
      line.kind = ProbeLineKind::kRead;
      ok = w.count == 2 && number_at (w, 1, nullptr, &line.offset);
    }
  else if (is (w, 0, "readend"))
    {
      line.kind = ProbeLineKind::kReadEnd;
      ok = w.count == 3 && number_at (w, 1, nullptr, &line.offset)
           && status_at (w, 2, &line.status);
    }
  else if (is (w, 0, "step"))
    {
      line.kind = ProbeLineKind::kStep;
      ok = parse_step (w, &line);
    }
  else if (is (w, 0, "played"))
    {
      line.kind = ProbeLineKind::kPlayed;
      ok = parse_played (w, &line);
    }
  else if (is (w, 0, "failed"))
    {
      line.kind = ProbeLineKind::kFailed;
      ok = w.count == 3 && status_at (w, 1, &line.status) && parse_phase (w, 2, &line.phase);
    }
  else if (is (w, 0, "canvas"))
    {
      line.kind = ProbeLineKind::kCanvas;
      ok = parse_canvas (w, &line);
    }
  else if (is (w, 0, "frame"))
    {
      line.kind = ProbeLineKind::kFrame;
      ok = parse_frame (w, &line);
    }
  else if (is (w, 0, "credit"))
    {
      line.kind = ProbeLineKind::kCredit;
      ok = w.count == 2 && u32_at (w, 1, nullptr, &line.step);
    }
  else if (is (w, 0, "background"))
    {
      line.kind = ProbeLineKind::kBackground;
      ok = w.count == 2 && colour_at (w, 1, line.background);
    }
  else if (is (w, 0, "refused"))
    {
      line.kind = ProbeLineKind::kRefused;
      ok = w.count == 3 && parse_reason (w, 1, &line) && parse_phase (w, 2, &line.phase);
    }
  // A parser that fails halfway has already set the kind and some fields. Clearing the line turns
  // it back into kUnknown, which is 0, and leaves none of them behind.
  if (!ok)
    line = {};
  return line;
}

const char *
probe_end_name (ProbeEnd end)
{
  return name_of (kEndNames, end);
}

const char *
probe_reason_name (ProbeReason reason)
{
  return name_of (kReasonNames, reason);
}

const char *
probe_phase_name (ProbePhase phase)
{
  return name_of (kPhaseNames, phase);
}

// Everything else begins at zero, so last is a line of kind kUnknown. No function here changes
// granted later: a caller that grants more calls must raise it in the course itself.
ProbeCourse
probe_course_new (std::uint64_t size, std::uint32_t granted, ProbeHandBack hand_back)
{
  ProbeCourse course = {};
  course.size = size;
  course.granted = granted;
  course.hand_back = hand_back;
  return course;
}

/* Whether the last step has a picture to hand back with --frames. */
static bool
step_pictured (const ProbeCourse &c)
{
  // The count must be tested first: before any step, step_status is 0, which equals
  // kProbeStatusEnded.
  return c.steps > 0 && (c.step_status == kProbeStatusTimer || c.step_status == kProbeStatusEnded);
}

/* Whether every step so far that has a frame line due has had it. */
static bool
frames_said (const ProbeCourse &c)
{
  // A step without a picture owes no frame line. It can only be the last one, since allowed ()
  // takes another step only after a timer, so frames never falls more than one behind steps.
  return c.hand_back != ProbeHandBack::kFrames || c.frames == c.steps || !step_pictured (c);
}

/* A frame line for the last step, of the canvas of the first, the first
   of the whole canvas. */
static bool
frame_allowed (const ProbeCourse &c, const ProbeLine &line)
{
  // After steps 0 to 2, with two frame lines heard, steps is 3 and frames 2, and just "frame 2"
  // passes. A second frame line for the same step fails, as frames would then equal steps.
  if (c.hand_back != ProbeHandBack::kFrames || !step_pictured (c) || c.frames + 1 != c.steps
      || line.step + 1 != c.steps)
    return false;
  if (c.frames > 0)
    return line.width == c.width && line.height == c.height;
  /* The whole canvas; of no pixels, the empty rectangle. */
  const bool none = line.width == 0 || line.height == 0;
  // A first canvas of 0 x 50 has no pixels and needs the change 0,0,0,0, the one empty form
  // parse_frame () accepts.
  return line.change.x == 0 && line.change.y == 0 && line.change.width == (none ? 0 : line.width)
         && line.change.height == (none ? 0 : line.height);
}

/* Whether LINE may come next in C. */
static bool
allowed (const ProbeCourse &c, const ProbeLine &line)
{
  if (c.ended)
    return false;
  /* Before its sandbox holds, a probe can only say that it cannot. */
  if (!c.sandboxed)
    return line.kind == ProbeLineKind::kSandbox || line.kind == ProbeLineKind::kRefused;
  const bool canvas_wanted = c.hand_back == ProbeHandBack::kCanvas;
  switch (line.kind)
    {
    case ProbeLineKind::kRead:
      // An offset must be past the last one: after "read 500" another "read 500" is refused, and
      // so is "read 0" at the start, where cleared is 0.
      return !c.read_over && line.offset > c.cleared && line.offset <= c.size;
    case ProbeLineKind::kReadEnd:
      // May repeat the last offset, unlike a read line: the read can end with no further piece
      // taken, so "readend 500" may follow "read 500".
      return !c.read_over && line.offset >= c.cleared && line.offset <= c.size;
    // A read that ended with any status but 0 allows no step at all. With granted at 3, steps 0 to
    // 2 may come; each needs the one before to have returned at a timer and its frame line, if
    // due, to have been heard.
    case ProbeLineKind::kStep:
      return c.read_over && c.read_status == 0 && line.step == c.steps && line.step < c.granted
             && frames_said (c) && (c.steps == 0 || c.step_status == kProbeStatusTimer);
    case ProbeLineKind::kCanvas:
      return canvas_wanted && !c.canvas_said && c.steps == 1;
    case ProbeLineKind::kFrame:
      return frame_allowed (c, line);
    case ProbeLineKind::kPlayed:
      // Here step is a count, so it must equal the step lines heard: after steps 0 to 4 it is 5. A
      // canvas or frame still owed holds this verdict back.
      return c.read_over && line.step == c.steps && (!canvas_wanted || c.canvas_said)
             && frames_said (c);
    // These two may come at any point once the sandbox line was heard, even where a frame line is
    // due.
    case ProbeLineKind::kFailed:
    case ProbeLineKind::kRefused:
      return true;
    // The sandbox line may come once; the next three are written to the probe and never by it.
    case ProbeLineKind::kSandbox:
    case ProbeLineKind::kCredit:
    case ProbeLineKind::kBackground:
    case ProbeLineKind::kStream:
    case ProbeLineKind::kUnknown:
      break;
    }
  return false;
}

// Asks allowed () first and changes the course after, so a refused line leaves it as it was. Only
// lines are followed here: the bytes after a canvas or frame line are for the caller to read.
bool
probe_course_take (ProbeCourse *c, const ProbeLine &line)
{
  if (!allowed (*c, line))
    return false;
  switch (line.kind)
    {
    case ProbeLineKind::kSandbox:
      // Says that the line came, not what it said: "sandbox off" sets it too, and line.sandboxed
      // tells the two apart.
      c->sandboxed = true;
      break;
    case ProbeLineKind::kRead:
      c->cleared = line.offset;
      break;
    case ProbeLineKind::kReadEnd:
      c->cleared = line.offset;
      c->read_over = true;
      c->read_end = line.offset;
      c->read_status = line.status;
      break;
    case ProbeLineKind::kStep:
      ++c->steps;
      // Decides what may follow: another step only after a timer, a frame line after a timer or
      // the end.
      c->step_status = line.status;
      break;
    case ProbeLineKind::kCanvas:
      c->canvas_said = true;
      break;
    case ProbeLineKind::kFrame:
      ++c->frames;
      // Set anew by each frame line, but changed by the first alone, since frame_allowed () holds
      // the later ones to the same size.
      c->width = line.width;
      c->height = line.height;
      break;
    case ProbeLineKind::kPlayed:
    case ProbeLineKind::kFailed:
    case ProbeLineKind::kRefused:
      c->ended = true;
      break;
    case ProbeLineKind::kCredit:
    case ProbeLineKind::kBackground:
    case ProbeLineKind::kStream:
    case ProbeLineKind::kUnknown:
      break;
    }
  // The whole line is copied, so after the verdict its reason, phase or status can be read from
  // here.
  c->last = line;
  return true;
}
