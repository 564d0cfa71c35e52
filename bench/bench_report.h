// One line per measure, the way scripts/bench.sh collects them:
//   "<measure>: <ours> vs <anchor> = <ratio> (goal <goal>)"
// Figures are medians of rounds that alternate ours and the anchor, so that load from elsewhere on
// the machine falls on both alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double Spread(const std::vector<double>& values) {
  if (values.empty()) return 0;
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  return *high - *low;
}

// `unit` follows each figure ("ms", "MB"); the ratio is ours over the anchor.
inline void PrintRatioLine(const std::string& measure, double ours, double anchor, const char* unit,
                           const std::string& goal) {
  double ratio = anchor > 0 ? ours / anchor : 0;
  std::printf("%s: %.1f %s vs %.1f %s = %.2fx (goal %s)\n", measure.c_str(), ours, unit, anchor, unit, ratio,
              goal.c_str());
  std::fflush(stdout);
}

inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
