// What the file-based benchmarks share: a work folder per run, running a
// command, and the median wall time of a few runs.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kst::bench {

// A fresh folder under the temporary directory, made on the first call.
inline const std::filesystem::path& workDir(const std::string& name) {
  static const std::filesystem::path dir = [&] {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

template <class F>
double medianSeconds(int runs, F&& once) {
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    once();
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

}  // namespace kst::bench
