/*
 * Picks the candidates to offer for a mistyped word and words the offer. Suggest ranks them by a
 * case-blind match, a whole part or the edit distance, drops the distant ones, sorts the rest and
 * keeps the best rank; DidYouMean turns such a list into text.
 */
#include "common/text/suggest.h"

#include <algorithm>
#include <cctype>
#include <numeric>
#include <utility>

namespace tessadon::tools {
namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Letters that look alike count as the same: ROTATION_0 is ROTATION_O.
char Shape(char c) {
  // Lower case first, so 'I' and 'L' meet at 'l', and 'O' and '0' at 'o'.
  c = Lower(c);
  if (c == '0') return 'o';
  if (c == '1' || c == 'i') return 'l';
  return c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// True when `word` is one of the parts of `candidate` split at '_' and '.'.
bool IsPartOf(std::string_view word, std::string_view candidate) {
  std::size_t start = 0;
  // `start` equals the size after a trailing separator; that empty part is compared too, and the
  // next step ends the loop.
  while (start <= candidate.size()) {
    std::size_t end = candidate.find_first_of("_.", start);
    if (end == std::string_view::npos) end = candidate.size();
    if (SameIgnoringCase(candidate.substr(start, end - start), word)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: three rows of the dynamic programme suffice.
  const std::size_t n = b.size();
  std::vector<std::size_t> before(n + 1), previous(n + 1), current(n + 1);
  // Row 0: making the first j letters of `b` from nothing takes j inserts.
  std::iota(previous.begin(), previous.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t cost = Shape(a[i - 1]) == Shape(b[j - 1]) ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // Swapped neighbours cost one edit from two rows back: "ab" to "ba" is 1, not 2. `before`
      // holds a real row from the second round on, hence i > 1.
      if (i > 1 && j > 1 && Shape(a[i - 1]) == Shape(b[j - 2]) &&
          Shape(a[i - 2]) == Shape(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // Two swaps move the rows along: the finished row becomes `previous`, and the oldest becomes
    // scratch space for the next.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[n];
}

std::vector<std::string> Suggest(std::string_view word, const std::vector<std::string>& candidates,
                                 std::size_t limit) {
  if (word.empty()) return {};
  // About one edit in three letters, at least one and at most four.
  const std::size_t allowed = std::clamp<std::size_t>(word.size() / 3, 1, 4);
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // (rank, index)
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& candidate = candidates[i];
    if (candidate == word) continue;
    std::size_t rank;
    if (SameIgnoringCase(candidate, word)) {
      rank = 0;
    } else if (word.size() >= 3 && IsPartOf(word, candidate)) {
      rank = 1;
    } else {
      const std::size_t distance = EditDistance(word, candidate);
      // Five letters allow 1 edit, nine allow 3, twelve or more allow 4.
      if (distance > allowed) continue;
      // A distance of 0, where letters merely look alike, ranks 1 like a whole part; one edit
      // ranks 2.
      rank = 1 + distance;
    }
    ranked.emplace_back(rank, i);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  // Only the nearest: a near miss hides the farther ones.
  std::vector<std::string> found;
  for (const auto& [rank, index] : ranked) {
    // Ranks are sorted, so the first worse one ends the list: with a limit of 3, ranks 1, 1, 2
    // keep two entries.
    if (found.size() == limit || rank > ranked.front().first) break;
    if (std::find(found.begin(), found.end(), candidates[index]) == found.end()) {
      found.push_back(candidates[index]);
    }
  }
  return found;
}

std::string JoinAlternatives(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? " or " : ", ";
    text += words[i];
  }
  return text;
}

std::string DidYouMean(const std::vector<std::string>& suggestions) {
  if (suggestions.empty()) return {};
  return " (did you mean " + JoinAlternatives(suggestions) + "?)";
}

}  // namespace tessadon::tools
