// Writes the seed corpus of every fuzz target: make_seeds DIR writes
// DIR/<target>/seed-<n> (an existing corpus directory keeps its other files).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "targets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  for (const auto& t : zof::fuzz::kTargets) {
    const fs::path dir = fs::path(argv[1]) / t.name;
    fs::create_directories(dir);
    int n = 0;
    for (const auto& s : zof::fuzz::seeds(t.name)) {
      std::ofstream f(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
      f.write(s.data(), static_cast<std::streamsize>(s.size()));
      if (!f) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", (dir / ("seed-" + std::to_string(n))).c_str());
        return 1;
      }
    }
    std::printf("%s: %d seeds\n", t.name, n);
  }
  return 0;
}
