#pragma once
// Regular-expression matching for text that comes from the box or from a caller. Boost.Regex
// keeps its backtracking state on the heap, so a long run of hostile text cannot exhaust a
// thread's stack as a recursive engine would; a match that grows beyond the engine's complexity
// bound ends as no match rather than as an error.

#include <boost/regex.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kivex::zembo {

/// The captured groups of the first match of `pattern` in `text`, as views into `text`; empty
/// when there is none.
inline std::vector<std::string_view> SearchGroups(std::string_view text,
                                                  const boost::regex& pattern) {
  std::vector<std::string_view> groups;
  boost::match_results<std::string_view::const_iterator> match;
  try {
    if (!boost::regex_search(text.begin(), text.end(), match, pattern)) {
      return groups;
    }
  } catch (const std::runtime_error&) {
    return groups;
  }
  for (std::size_t i = 1; i < match.size(); ++i) {
    const auto offset = static_cast<std::size_t>(match[i].first - text.begin());
    groups.push_back(text.substr(offset, static_cast<std::size_t>(match[i].length())));
  }
  return groups;
}

/// The first captured group of the first match, when there is one.
inline std::optional<std::string_view> SearchFirstGroup(std::string_view text,
                                                        const boost::regex& pattern) {
  const auto groups = SearchGroups(text, pattern);
  if (groups.empty()) {
    return std::nullopt;
  }
  return groups.front();
}

/// True when `pattern` matches the whole of `text`.
inline bool MatchesWhole(std::string_view text, const boost::regex& pattern) {
  try {
    return boost::regex_match(text.begin(), text.end(), pattern);
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace kivex::zembo
