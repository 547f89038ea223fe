/* The contract between the view and its escort, flickview-probe: the probe's
   command line, the lines it writes as it plays a stream, the lines the
   view writes back, and the budgets.  Every line is written by probe_line_*
   here and read back by probe_parse_line, in the probe, in the view, in the
   thumbnailer and in the tests alike.

   The probe plays the stream with libmng alone, reading it piece by piece
   as the view will (pieces.h).  It writes on its standard output, first,
   once its sandbox holds (or it cannot hold: see refused below):

     sandbox on               confined; "sandbox off" with --unconfined

   With --handed, only then is it handed the stream, on descriptor 3 (a
   socket), by the one line the program writes there before any other:

     stream BYTES             with the descriptor of a sealed file in
                              memory holding the BYTES of the stream

   Without it, it reads the stream from its standard input (for tests and
   tools).  Then, as it goes:

     read OFFSET              its library has come through every piece
                              before OFFSET and wants more; written once a
                              millisecond or so, not for every piece
     readend OFFSET status=S  the read is over: the pieces before OFFSET
                              taken, S the library's status (0: read to its
                              end; 14: cut short)
     step K status=S frame=F layer=L time=T took=MS [digest=CRC]
                              display call K (0 is the first, mng_display)
                              has returned S, the library's counters of
                              frames, layers and playtime after it, the
                              processor time the call took, and with
                              --digests the CRC-32 of the canvas
     canvas WIDTH HEIGHT bytes=N
                              with --canvas, once display call 0 has
                              returned (its step line first): N bytes
                              follow, the canvas as that call left it,
                              WIDTH x HEIGHT pixels of RGBA, 4 bytes each,
                              rows top to bottom, transparent where no
                              image is; the probe then makes no other
                              display call (for the thumbnailer)
     frame K delay=MS canvas=W,H change=X,Y,CW,CH bytes=N
                              with --frames, after the step line of every
                              display call K that returns at a timer or
                              ends the display: MS is the delay the
                              library asked for in the call (0 where it
                              asked none), W x H the canvas, and the N
                              bytes that follow, CW x CH pixels of RGBA
                              as --canvas has them, the rectangle at
                              (X, Y) outside which the canvas is as the
                              frame line before left it: the smallest
                              that holds every byte that changed, empty
                              (0,0,0,0) where none did, the whole canvas
                              for the first (for the exporter)
   Each of these lines takes the play further than the one before (see
   ProbeCourse below); the program that reads them believes no other.
   And last, once, its verdict:
     played steps=N end=display|steps ms=T cpu=C leaked=B
     failed status=S phase=PHASE       the library failed the stream itself
     refused reason=WHY phase=PHASE    signal:NAME, guard-page, freed-memory,
                                       overrun, double-free, invalid-free,
                                       memory, time, input, sandbox,
                                       syscall:NAME

   With --credited, the view grants display calls on the probe's
   descriptor 3, after the stream where it is handed:
     credit N                 the probe may make display calls 0 to N - 1
     background R,G,B         the view's colour, 16 bits a component, in
                              place of --background's: said before the
                              first credit by a view that names it only
                              once the probe runs
   Out of credit, the probe waits for more in its read of descriptor 3,
   costing nothing; it is never more than kProbeLead calls ahead of the
   view.  It ends when the view closes that descriptor or its output.  The
   writers use no C library formatting, so that a signal handler may write
   a verdict. */
#ifndef COMMON_CONTRACT_H
#define COMMON_CONTRACT_H

#include <cstddef>
#include <cstdint>

/* Budgets.  They find hangs and runaway memory; they are not speed limits:
   each is more than three times what libmng itself needs on the slowest
   legitimate case of its kind (see the README). */
/* Processor time one read request may be ahead of the next: the read of one
   chunk, such as the one IDAT of a 10000 x 10000 RGBA still of 16 bits,
   every row of it behind the Paeth filter. */
constexpr unsigned kProbeReadBudgetMs = 30000;
/* Processor time of one display call: a 10000 x 10000 frame of 16 bits
   composed, its colours managed. */
constexpr unsigned kProbeStepBudgetMs = 30000;
/* Memory: no stream the view may play needs more.  Its largest canvas is
   300 MB; the library holds the largest image it takes, 800 MB, twice while
   it draws it. */
constexpr std::size_t kProbeAddressSpace = std::size_t (3) << 30;
/* A probe that says nothing for this many times its budget, while the view
   waits for it, has stopped: the wait ends and the stream is refused.  Its
   own alarm may have been turned off from inside it: the program that
   started it also counts the processor time it spends without a line that
   takes the play further, and ends it past its budget and kProbeMarginMs,
   which holds what the probe does between two library calls (its start,
   its checks, its lines) many times over. */
constexpr unsigned kProbeStallFactor = 10;
constexpr unsigned kProbeMarginMs = 2000;
/* The lines a program takes from its probe at a time before it does
   anything else: a probe that floods its pipe never holds up the main
   loop. */
constexpr unsigned kProbeLinesPerTurn = 64;
/* The probe's descriptor on which the view grants it display calls. */
constexpr int kProbeCreditFd = 3;
/* Display calls the view grants the probe beyond its own last: enough
   that the view does not wait for an ordinary file, few enough that the
   probe spends little on frames the view may never reach. */
constexpr unsigned kProbeLead = 3;

/* The probe's command line.  The options after the first three are for
   tests and tools, and say so in the probe's usage. */
struct ProbeOptions
{
  std::uint16_t background[3]; /* the view's colour, 16 bits a component */
  bool digests;                /* the canvas CRC in every step line */
  bool credited;               /* display calls granted on descriptor 3 */
  bool canvas;                 /* the first picture handed back, as RGBA */
  bool frames;                 /* every picture of the play handed back */
  bool handed;                 /* the stream handed over on descriptor 3 once
                                  the sandbox holds, not read from standard
                                  input */
  /* For tests and tools: */
  unsigned max_steps;    /* stop after this many display calls; 0: none */
  unsigned budget_ms;    /* every time budget; 0: the built-in ones */
  unsigned late_ms;      /* the clock runs this much late in every call */
  bool unconfined;       /* the C library's heap, no limits, no filter */
  const char *test_open; /* a file to try to open once confined */
};

/* At most this many words, the program's path and a null included. */
constexpr std::size_t kProbeMaxArgs = 20;
/* Room for the words' text. */
struct ProbeArgText
{
  char text[512];
};

/* Fills ARGV with the command line that runs the probe at PATH with
   OPTIONS, its words written into TEXT. */
void probe_arguments (const char *path, const ProbeOptions &options, ProbeArgText *text,
                      char *argv[kProbeMaxArgs]);
/* Reads the probe's own command line; false on anything it does not know. */
bool probe_parse_arguments (int argc, char **argv, ProbeOptions *options);

/* A line of output, built in place: safe in a signal handler. */
struct ProbeText
{
  char text[512];
  std::size_t length;
};

/* The probe's usage, from the options it knows. */
void probe_usage (ProbeText *out);

enum class ProbeLineKind : std::uint8_t
{
  kUnknown,
  kRead,
  kReadEnd,
  kStep,
  kPlayed,
  kFailed,
  kRefused,
  kCanvas,     /* its bytes follow */
  kFrame,      /* its bytes follow */
  kSandbox,    /* the first line */
  kCredit,     /* written by the view */
  kBackground, /* written by the view */
  kStream,     /* written by the program that hands the probe its stream */
};

/* How a play that went through ended. */
enum class ProbeEnd : std::uint8_t
{
  kDisplay, /* the display ran to its end */
  kSteps,   /* the --steps horizon */
};

/* Why the probe refused a stream. */
enum class ProbeReason : std::uint8_t
{
  kSignal,      /* the library crashed: the signal's name follows */
  kGuardPage,   /* it read or wrote past the end of a block */
  kFreedMemory, /* it read or wrote a block it had freed */
  kOverrun,     /* it wrote past the end of a small block */
  kDoubleFree,  /* it freed a block it had freed already */
  kMemory,      /* it needed more than the probe's memory, or the probe's
                   allocator ran out of its own room */
  kTime,        /* a call went over its budget */
  kInput,       /* the probe could not read its input */
  kSandbox,     /* the probe could not confine itself */
  kSystemCall,  /* the filter stopped a system call, whose name follows */
  kInvalidFree, /* it freed an address where no block of its starts */
};

/* What the probe was doing. */
enum class ProbePhase : std::uint8_t
{
  kSetUp,
  kRead,
  kDisplay,
  kCleanup,
};

/* A rectangle of the canvas. */
struct ProbeBox
{
  std::uint32_t x, y, width, height;
};

struct ProbeLine
{
  ProbeLineKind kind;
  std::uint64_t offset;                 /* read, readend; canvas, frame: the bytes that
                                           follow; stream: its bytes */
  bool sandboxed;                       /* sandbox: on */
  std::int32_t status;                  /* readend, step, failed: the library's status */
  std::uint32_t step;                   /* step, frame; played: how many; credit */
  std::uint32_t frame, layer, playtime; /* step */
  std::uint32_t took_ms;                /* step: the call's processor time */
  std::uint32_t width, height;          /* canvas, frame: the canvas */
  std::uint32_t delay_ms;               /* frame */
  ProbeBox change;                      /* frame: what changed */
  std::uint16_t background[3];          /* background */
  bool has_digest;
  std::uint32_t digest;             /* step */
  ProbeEnd end;                     /* played */
  std::uint64_t ms, cpu_ms, leaked; /* played */
  ProbeReason reason;               /* refused */
  char detail[32];                  /* refused: after the reason's colon, or empty */
  ProbePhase phase;                 /* failed, refused */
};

void probe_line_read (ProbeText *out, std::uint64_t offset);
void probe_line_read_end (ProbeText *out, std::uint64_t offset, std::int32_t status);
void probe_line_step (ProbeText *out, const ProbeLine &step);
void probe_line_played (ProbeText *out, const ProbeLine &played);
void probe_line_failed (ProbeText *out, std::int32_t status, ProbePhase phase);
/* DETAIL, if not empty, follows the reason after a colon. */
void probe_line_refused (ProbeText *out, ProbeReason reason, const char *detail, ProbePhase phase);
void probe_line_sandbox (ProbeText *out, bool on);
void probe_line_stream (ProbeText *out, std::uint64_t bytes);
void probe_line_credit (ProbeText *out, std::uint32_t calls);
void probe_line_background (ProbeText *out, const std::uint16_t background[3]);
/* The statuses of a display call that has a picture to hand back, as
   libmng numbers them: the display ended, or it waits for a timer. */
constexpr std::int32_t kProbeStatusEnded = 0;
constexpr std::int32_t kProbeStatusTimer = 15;
/* The bytes of a canvas pixel handed back: red, green, blue, alpha. */
constexpr std::size_t kProbeCanvasPixelBytes = 4;
/* The line before a canvas of WIDTH x HEIGHT RGBA pixels. */
void probe_line_canvas (ProbeText *out, std::uint32_t width, std::uint32_t height);
/* The line before the changed rectangle FRAME says of display call
   FRAME.step (its delay, the canvas's size, the rectangle). */
void probe_line_frame (ProbeText *out, const ProbeLine &frame);
/* Any parsed line as it was written; empty for kUnknown. */
void probe_line_write (ProbeText *out, const ProbeLine &line);

/* Parses one line of LENGTH bytes, without its newline; kUnknown for
   anything the probe does not write, and for a line that holds any byte
   but a printable ASCII one. */
ProbeLine probe_parse_line (const char *text, std::size_t length);

/* What a program asks its probe to hand back of the play. */
enum class ProbeHandBack : std::uint8_t
{
  kNothing,
  kCanvas, /* --canvas: the first picture */
  kFrames, /* --frames: every picture, as it changes */
};

/* What a program has heard from its probe, against what the probe may say
   next: every line must take the play further.  First "sandbox on", then
   read lines at ever later offsets within the stream, one readend no
   earlier, step lines 0, 1, 2 ... each only once the call was granted and
   the one before returned at a timer, with --canvas one canvas after step
   0, with --frames one frame line after each step that returned at a
   timer or ended the display, before any other line, its canvas the
   first's and its rectangle within it, and one verdict, which ends it.
   Anything else, a repeat or a line that stands still included, is a
   breach of the contract: a probe taken over by its stream says what it
   likes, and is believed no further. */
struct ProbeCourse
{
  std::uint64_t size;    /* the stream's bytes */
  std::uint32_t granted; /* display calls the probe may have made */
  ProbeHandBack hand_back;
  bool sandboxed;        /* its first line came */
  std::uint64_t cleared; /* the end of the pieces its read came through */
  bool read_over;
  std::uint64_t read_end; /* readend */
  std::int32_t read_status;
  std::uint32_t steps;      /* step lines heard */
  std::int32_t step_status; /* the last one's */
  bool canvas_said;
  std::uint32_t frames;        /* frame lines heard */
  std::uint32_t width, height; /* the first one's canvas */
  bool ended;                  /* its verdict came */
  ProbeLine last;              /* the last line taken */
};

/* A course for a stream of SIZE bytes, before the probe's first line. */
ProbeCourse probe_course_new (std::uint64_t size, std::uint32_t granted, ProbeHandBack hand_back);

/* Takes LINE into COURSE; false, changing nothing, where the contract does
   not allow it there. */
bool probe_course_take (ProbeCourse *course, const ProbeLine &line);

const char *probe_end_name (ProbeEnd end);
const char *probe_reason_name (ProbeReason reason);
const char *probe_phase_name (ProbePhase phase);

#endif /* COMMON_CONTRACT_H */
