// "Did you mean ...?" for a mistyped word: the candidates closest to it by
// edit distance, ignoring case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessadon::tools {

// Edits (insert, delete, replace, swap of neighbours) that turn `a` into `b`,
// letters compared without case and look-alikes (0 and O, 1, l and I) as
// equal.
std::size_t EditDistance(std::string_view a, std::string_view b);

// The candidates nearest to `word` that are near enough to be what was
// meant (all those equally near, in the candidates' order), at most `limit`.
// A candidate that only differs in case is nearest; next one that holds
// `word` whole as one of its '_'- or '.'-separated parts ("info" finds
// "get_device_info"); then by edit distance, at most a third of the word.
std::vector<std::string> Suggest(std::string_view word, const std::vector<std::string>& candidates,
                                 std::size_t limit = 3);

// " (did you mean A?)", " (did you mean A or B?)", or "" for none.
std::string DidYouMean(const std::vector<std::string>& suggestions);

// "A", "A or B", "A, B or C".
std::string JoinAlternatives(const std::vector<std::string>& words);

}  // namespace tessadon::tools
