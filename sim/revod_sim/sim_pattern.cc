/*
 * Wraps a compiled std::regex behind an Impl pointer, so only this file instantiates the regex
 * templates. Each method matches over the string_view's iterators and converts the result with
 * groups_of.
 */
#include "revod_sim/sim_pattern.h"

#include <regex>

namespace gv::sim {

struct Pattern::Impl {
  std::regex re;
};

namespace {

using Iter = std::string_view::const_iterator;

// Copies each sub-match into an owned string, so a result outlives the searched text. A group that
// took no part becomes nullopt rather than empty, which keeps "did not take part" apart from
// "matched nothing".
PatternMatch groups_of(const std::match_results<Iter>& m) {
  PatternMatch out;
  out.groups.reserve(m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i].matched) {
      out.groups.emplace_back(m[i].str());
    } else {
      out.groups.emplace_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace

Pattern::Pattern(const char* expression, bool ignore_case)
    : impl_(std::make_unique<Impl>(Impl{std::regex(
          expression, ignore_case ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript)})) {}

Pattern::~Pattern() = default;

std::optional<PatternMatch> Pattern::match(std::string_view text) const {
  std::match_results<Iter> m;
  if (!std::regex_match(text.begin(), text.end(), m, impl_->re)) return std::nullopt;
  return groups_of(m);
}

std::optional<PatternMatch> Pattern::search(std::string_view text) const {
  std::match_results<Iter> m;
  if (!std::regex_search(text.begin(), text.end(), m, impl_->re)) return std::nullopt;
  return groups_of(m);
}

std::vector<PatternMatch> Pattern::search_all(std::string_view text) const {
  std::vector<PatternMatch> out;
  for (std::regex_iterator<Iter> it(text.begin(), text.end(), impl_->re), end; it != end; ++it) {
    out.push_back(groups_of(*it));
  }
  return out;
}

}  // namespace gv::sim
