// One line per measure, the way scripts/bench.sh collects them:
//   "<measure>: <ours> vs <anchor> = <ratio> (spread <low>-<high>x, <n> rounds) (goal <goal>)"
// Rounds alternate which side goes first, so that load from elsewhere on the machine falls on both
// alike; the ratio is the median of the per-round ratios, the spread their lowest and highest,
// and the figures beside it the medians of each side.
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

// Runs `rounds` rounds of `ours` and `anchor` (each returns its measure, negative on failure),
// the anchor first in every other round. False when a side failed.
template <typename Ours, typename Anchor>
bool AlternateRounds(int rounds, Ours ours, Anchor anchor, std::vector<double>& oursValues,
                     std::vector<double>& anchorValues) {
  for (int round = 0; round < rounds; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = ours();
      b = a < 0 ? -1 : anchor();
    } else {
      b = anchor();
      a = b < 0 ? -1 : ours();
    }
    if (a < 0 || b < 0) return false;
    oursValues.push_back(a);
    anchorValues.push_back(b);
  }
  return true;
}

// The line of a measure taken in rounds, ours[i] beside anchor[i].
inline void PrintRoundsLine(const std::string& measure, const std::vector<double>& ours,
                            const std::vector<double>& anchor, const char* unit, const std::string& goal) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < anchor.size(); ++i)
    if (anchor[i] > 0) ratios.push_back(ours[i] / anchor[i]);
  double low = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  double high = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  std::printf("%s: %.1f %s vs %.1f %s = %.2fx (spread %.2f-%.2fx, %zu rounds) (goal %s)\n", measure.c_str(),
              Median(ours), unit, Median(anchor), unit, Median(ratios), low, high, ratios.size(), goal.c_str());
  std::fflush(stdout);
}

inline double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
