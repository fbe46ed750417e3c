// The stripes' encoder from memory: wall and CPU time of one picture encoded as 1, 2, 4, ...
// stripes on as many threads, in interleaved rounds, with the median of each count's time and
// of its ratio to one stripe in the same round (and that ratio's spread).
//
//   bench_stripes PPM [ROUNDS] [THREADS,...]          the whole picture of a binary PPM file
//   bench_stripes PPM ROUNDS THREADS WxH [WxH...]     crops of it from the top left, for the
//                                                     size where stripes start to pay
//
// With --optimize anywhere after PPM, the files have optimal tables.
//
// It times EncodeJpegStripes alone: the rows come from memory, nothing is read or written.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/graphics/Jpeg.h"
#include "platform/graphics/JpegStripes.h"

namespace {

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

Picture readPpm(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::string magic;
  unsigned maxval = 0;
  Picture p;
  in >> magic >> p.width >> p.height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255) {
    std::fprintf(stderr, "%s: not a binary PPM of 8-bit samples\n", name);
    std::exit(1);
  }
  p.rgb.resize(std::size_t{p.width} * p.height * 3);
  in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
  return p;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times one encode of the top-left width x height of the picture.
void encodeOnce(const Picture& p, std::uint32_t width, std::uint32_t height, unsigned threads,
                const graphics::JpegOptions& options, graphics::JpegBuffer& out, double& wall,
                double& cpu) {
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = cpuSeconds();
  graphics::EncodeJpegStripes(
      width, height, graphics::JpegRowFormat::Rgb, threads, threads,
      [&](std::uint32_t first, std::uint32_t count, graphics::JpegStripeSink& sink) {
        for (std::uint32_t y = first; y < first + count; ++y)
          sink.writeRow(p.rgb.data() + std::size_t{y} * p.width * 3);
      },
      out, options);
  wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cpu = cpuSeconds() - cpuStart;
}

}  // namespace

int main(int argc, char** argv) {
  graphics::JpegOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--optimize") != 0) continue;
    options.optimize = true;
    std::copy(argv + i + 1, argv + argc, argv + i);
    --argc;
    break;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PPM [ROUNDS] [THREADS,...] [WxH...] [--optimize]\n", argv[0]);
    return 2;
  }
  const Picture picture = readPpm(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
  std::vector<unsigned> counts = {1, 2, 4, 8, 15};
  if (argc > 3) {
    counts.clear();
    std::stringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');)
      counts.push_back(static_cast<unsigned>(std::stoul(item)));
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (int i = 4; i < argc; ++i) {
    unsigned w = 0, h = 0;
    if (std::sscanf(argv[i], "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > picture.width ||
        h > picture.height) {
      std::fprintf(stderr, "%s: not a size within the picture\n", argv[i]);
      return 2;
    }
    sizes.emplace_back(w, h);
  }
  if (sizes.empty()) sizes.emplace_back(picture.width, picture.height);

  graphics::JpegBuffer out;
  for (const auto& [width, height] : sizes) {
    std::vector<std::vector<double>> walls(counts.size()), cpus(counts.size()),
        ratios(counts.size());
    for (int r = -1; r < rounds; ++r) {  // round -1 warms up
      std::vector<double> wall(counts.size()), cpu(counts.size());
      for (std::size_t i = 0; i < counts.size(); ++i)
        encodeOnce(picture, width, height, counts[i], options, out, wall[i], cpu[i]);
      if (r < 0) continue;
      for (std::size_t i = 0; i < counts.size(); ++i) {
        walls[i].push_back(wall[i]);
        cpus[i].push_back(cpu[i]);
        ratios[i].push_back(wall[i] / wall[0]);
      }
    }
    std::printf("%u x %u, %d rounds, output %zu bytes\n", width, height, rounds, out.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
      std::vector<double> q = ratios[i];
      std::sort(q.begin(), q.end());
      std::printf(
          "  %2u threads: wall %8.3f ms  cpu %8.3f ms  wall / first %5.3f (%5.3f-%5.3f)  "
          "speedup %5.2f\n",
          counts[i], median(walls[i]) * 1e3, median(cpus[i]) * 1e3, median(ratios[i]),
          q[q.size() / 4], q[q.size() * 3 / 4], 1 / median(ratios[i]));
    }
  }
  return 0;
}
