#pragma once
// The simulator's text patterns: ECMAScript regular expressions behind a
// small interface, so that the regex engine's templates are compiled in one
// file (sim_pattern.cc) instead of in every file that matches text.
//
// A Pattern is immutable once made; matching is safe from any thread.
// Construction throws std::regex_error on a bad expression.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gv::sim {

// One match: group 0 is the whole match; a group that took no part is nullopt.
struct PatternMatch {
  std::vector<std::optional<std::string>> groups;
  [[nodiscard]] std::string str(size_t i) const { return groups.at(i).value_or(std::string()); }
  [[nodiscard]] bool matched(size_t i) const { return groups.at(i).has_value(); }
};

class Pattern {
 public:
  explicit Pattern(const char* expression, bool ignore_case = false);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The whole text matches; nullopt when it does not.
  [[nodiscard]] std::optional<PatternMatch> match(std::string_view text) const;
  // The leftmost match in the text; nullopt when there is none.
  [[nodiscard]] std::optional<PatternMatch> search(std::string_view text) const;
  // Every match in turn, left to right.
  [[nodiscard]] std::vector<PatternMatch> search_all(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gv::sim
