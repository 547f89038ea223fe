// apng_size [FOLDER]: the exporter's APNG encoder on a few synthetic plays:
// the size of what it writes against what apngasm -z0 (zlib) assembles from
// the same frames, written as still PNGs by our own writer, and the time it
// takes, with what zlib alone takes to compress the frames' changed
// rectangles once, as RGBA rows at level 9, for scale. FOLDER (a temporary
// one if not given) keeps the files. Prints a Markdown table.
//
// apng_size --frames DIR: apngasm -z0 over the frames and delays that
// flickview-export --frames wrote in DIR, into DIR/apngasm.png; prints its
// size.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "apng.h"

extern char **environ;

namespace {

using Canvas = std::vector<unsigned char>;

struct Play {
  const char *name;
  std::uint32_t width, height, frames, delay_ms;
  // Draws frame `i` into the canvas.
  std::function<void(std::uint32_t i, Canvas &)> draw;
};

void fill_rect(Canvas &c, std::uint32_t width, int x0, int y0, int x1, int y1,
               const unsigned char rgba[4]) {
  const int height = int(c.size() / 4 / width);
  for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(int(width), x1); ++x)
      std::memcpy(&c[(std::size_t(y) * width + std::size_t(x)) * 4], rgba, 4);
}

// A square moving over a gradient, or a plain background, coming back
// where it started.
void square_over(std::uint32_t i, Canvas &c, bool plain) {
  for (std::uint32_t y = 0; y < 1000; ++y)
    for (std::uint32_t x = 0; x < 1000; ++x) {
      unsigned char *p = &c[(std::size_t(y) * 1000 + x) * 4];
      p[0] = static_cast<unsigned char>(plain ? 0x20 : x / 8);
      p[1] = static_cast<unsigned char>(plain ? 0x30 : y / 8);
      p[2] = static_cast<unsigned char>(plain ? 0x50 : (x + y) / 16);
      p[3] = 255;
    }
  const unsigned char yellow[4] = {0xe0, 0xc0, 0x20, 255};
  const int step = int(i < 20 ? i : 40 - i) * 40;
  fill_rect(c, 1000, 50 + step, 100 + step, 250 + step, 300 + step, yellow);
}
void square_on_gradient(std::uint32_t i, Canvas &c) { square_over(i, c, false); }
void square_on_plain(std::uint32_t i, Canvas &c) { square_over(i, c, true); }

// As ImageMagick draws the viewer benchmark's palette animation: a bar
// and a disc moving over a plain background, without antialiasing.
void palette_animation(std::uint32_t i, Canvas &c) {
  const unsigned char back[4] = {0x20, 0x30, 0x50, 255}, bar[4] = {0xe0, 0xc0, 0x20, 255};
  const unsigned char disc[4] = {0xc0, 0x30, 0x20, 255};
  fill_rect(c, 320, 0, 0, 320, 240, back);
  const int x = 20 + int(i) * 5;
  fill_rect(c, 320, x, 60, x + 41, 181, bar);
  const int cy = 40 + int(i) * 3;
  for (int y = cy - 20; y <= cy + 20; ++y)
    for (int dx = -20; dx <= 20; ++dx)
      if (dx * dx + (y - cy) * (y - cy) <= 400)
        fill_rect(c, 320, 160 + dx, y, 161 + dx, y + 1, disc);
}

std::uint32_t noise(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  return v ^ (v >> 16);
}

// Smooth colours and alpha with grain of a few levels that changes every
// frame, as in a photograph's sequence.
void photo_noise(std::uint32_t i, Canvas &c) {
  for (std::uint32_t y = 0; y < 240; ++y)
    for (std::uint32_t x = 0; x < 320; ++x) {
      unsigned char *p = &c[(std::size_t(y) * 320 + x) * 4];
      const std::uint32_t grain = noise((i * 240 + y) * 320 + x);
      const int base[4] = {int(x * 255 / 320), int(y * 255 / 240), int((x + y + i * 4) % 256),
                           64 + int((x + i) % 192)};
      for (int k = 0; k < 4; ++k)
        p[k] = static_cast<unsigned char>(
            std::clamp(base[k] + int(grain >> (8 * k) & 15) - 8, 0, 255));
    }
}

bool append(void *data, const unsigned char *bytes, std::size_t length) {
  static_cast<std::string *>(data)->append(reinterpret_cast<const char *>(bytes), length);
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Our APNG of the play, and the seconds the survey and the writer took.
std::string encode(const Play &play, double *survey_s, double *writer_s) {
  Canvas canvas(std::size_t(play.width) * play.height * 4);
  auto start = std::chrono::steady_clock::now();
  ApngSurvey *survey = apng_survey_new(play.width, play.height);
  for (std::uint32_t i = 0; i < play.frames; ++i) {
    play.draw(i, canvas);
    apng_survey_add(survey, canvas.data(), play.delay_ms);
  }
  ApngPlan plan;
  const bool planned = apng_survey_finish(survey, &plan);
  apng_survey_free(survey);
  *survey_s = seconds_since(start);
  std::string file;
  if (!planned) return file;
  start = std::chrono::steady_clock::now();
  ApngWriter *writer = apng_writer_new(&plan, 0, append, &file);
  for (std::uint32_t i = 0; i < play.frames; ++i) {
    play.draw(i, canvas);
    apng_writer_add(writer, canvas.data(), play.delay_ms);
  }
  if (!apng_writer_finish(writer)) file.clear();
  apng_writer_free(writer);
  *writer_s = seconds_since(start);
  return file;
}

// zlib alone over each frame's changed rectangle, as RGBA rows.
double zlib_once(const Play &play) {
  Canvas previous(std::size_t(play.width) * play.height * 4), canvas(previous.size());
  std::vector<unsigned char> rows, out;
  double total = 0;
  for (std::uint32_t i = 0; i < play.frames; ++i) {
    play.draw(i, canvas);
    std::uint32_t left = play.width, right = 0, top = play.height, bottom = 0;
    for (std::uint32_t y = 0; y < play.height; ++y)
      for (std::uint32_t x = 0; x < play.width; ++x) {
        const std::size_t at = (std::size_t(y) * play.width + x) * 4;
        if (i && std::memcmp(&canvas[at], &previous[at], 4) == 0) continue;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    rows.clear();
    for (std::uint32_t y = top; y <= bottom && left <= right; ++y) {
      rows.push_back(0);
      const auto *from = &canvas[(std::size_t(y) * play.width + left) * 4];
      rows.insert(rows.end(), from, from + std::size_t(right - left + 1) * 4);
    }
    const auto start = std::chrono::steady_clock::now();
    uLongf length = compressBound(uLong(rows.size()));
    out.resize(length);
    compress2(out.data(), &length, rows.data(), uLong(rows.size()), 9);
    total += seconds_since(start);
    std::swap(previous, canvas);
  }
  return total;
}

bool run(std::vector<std::string> words) {
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// apngasm -z0's APNG of the still PNGs FILES, each shown for its delay in
// DELAYS_MS (each beside its frame, in a file of the frame's name ending
// in .txt, as apngasm reads them), into OUT; its size and the seconds it
// took, or 0.
std::size_t assemble(const std::vector<std::string> &files,
                     const std::vector<std::uint32_t> &delays_ms, const std::string &out,
                     double *seconds) {
  std::vector<std::string> words{"apngasm", out};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::uint32_t ms = delays_ms[i], d = std::gcd(ms ? ms : 1000, 1000u);
    std::ofstream(files[i].substr(0, files[i].rfind('.')) + ".txt")
        << "delay=" << ms / d << "/" << 1000 / d << "\n";
    words.push_back(files[i]);
  }
  words.emplace_back("-z0");
  const auto start = std::chrono::steady_clock::now();
  // apngasm says what it does on standard output; keep it out of the table.
  std::vector<std::string> quiet{"sh", "-c", "exec \"$@\" >/dev/null", "sh"};
  quiet.insert(quiet.end(), words.begin(), words.end());
  if (!run(quiet)) return 0;
  *seconds = seconds_since(start);
  return std::filesystem::file_size(out);
}

// apngasm's APNG of the same frames, from our still PNGs; its size and the
// seconds it took, or 0.
std::size_t apngasm(const Play &play, const std::string &folder, double *seconds) {
  Canvas canvas(std::size_t(play.width) * play.height * 4);
  std::vector<std::string> files;
  for (std::uint32_t i = 0; i < play.frames; ++i) {
    play.draw(i, canvas);
    std::string png;
    apng_write_png(canvas.data(), play.width, play.height, append, &png);
    char name[32];
    std::snprintf(name, sizeof name, "/frame%04u.png", i);
    std::ofstream(folder + name, std::ios::binary) << png;
    files.push_back(folder + name);
  }
  return assemble(files, std::vector<std::uint32_t>(play.frames, play.delay_ms),
                  folder + "/apngasm.png", seconds);
}

// apngasm -z0 over the frames flickview-export --frames wrote in FOLDER,
// with the delays of its delays file, into FOLDER/apngasm.png.
int assemble_export(const std::string &folder) {
  std::ifstream list(folder + "/delays.txt");
  std::vector<std::uint32_t> delays;
  for (std::uint32_t ms; list >> ms;) delays.push_back(ms);
  std::vector<std::string> files;
  const std::size_t digits = std::max<std::size_t>(4, std::to_string(delays.size()).size());
  for (std::size_t i = 1; i <= delays.size(); ++i) {
    const std::string number = std::to_string(i);
    files.push_back(folder + "/frame-" + std::string(digits - number.size(), '0') + number +
                    ".png");
  }
  double seconds = 0;
  const std::size_t size =
      delays.empty() ? 0 : assemble(files, delays, folder + "/apngasm.png", &seconds);
  if (!size) return 1;
  std::printf("apngasm_bytes %zu\napngasm_s %.3f\nframes %zu\n", size, seconds, delays.size());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--frames") == 0) return assemble_export(argv[2]);
  std::string folder = argc > 1 ? argv[1] : "";
  if (folder.empty()) {
    folder = std::filesystem::temp_directory_path().string() + "/apng-size-XXXXXX";
    if (!mkdtemp(folder.data())) return 1;
  }
  const Play plays[] = {
      {"1000 x 1000 square moving over a gradient, 40 frames", 1000, 1000, 40, 40,
       square_on_gradient},
      {"1000 x 1000 square moving over one colour, 40 frames", 1000, 1000, 40, 40, square_on_plain},
      {"320 x 240 palette animation, 50 frames", 320, 240, 50, 40, palette_animation},
      {"320 x 240 photo-like RGBA noise, 10 frames", 320, 240, 10, 100, photo_noise},
  };
  std::printf(
      "| play | ours (bytes) | apngasm -z0 (bytes) | ours / apngasm | our survey + writer (s) "
      "| zlib once over the rectangles (s) | apngasm (s) |\n|---|---|---|---|---|---|---|\n");
  for (const Play &play : plays) {
    const std::string case_folder = folder + "/" + std::to_string(&play - plays);
    std::filesystem::remove_all(case_folder);
    std::filesystem::create_directories(case_folder);
    double survey_s = 0, writer_s = 0, apngasm_s = 0;
    const std::string ours = encode(play, &survey_s, &writer_s);
    std::ofstream(case_folder + "/ours.png", std::ios::binary) << ours;
    const std::size_t theirs = apngasm(play, case_folder, &apngasm_s);
    std::printf("| %s | %zu | %zu | %.3f | %.2f + %.2f | %.2f | %.2f |\n", play.name, ours.size(),
                theirs, theirs ? double(ours.size()) / double(theirs) : 0.0, survey_s, writer_s,
                zlib_once(play), apngasm_s);
  }
  return 0;
}
