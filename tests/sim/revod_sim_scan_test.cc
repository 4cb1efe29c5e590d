// The simulator's text scanners, each checked against the ECMAScript regular
// expression that states its shape, over hand-picked texts and over every
// short text of an alphabet chosen to reach each branch of the shape.
#include "revod_sim/sim_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace gv::sim {
namespace {

// Calls `check` with every text of up to `max_len` characters of `alphabet`.
void for_each_text(std::string_view alphabet, size_t max_len, const std::function<void(const std::string&)>& check) {
  // `s` is the one buffer the recursion grows and shrinks; each call reports the current text
  // before trying longer ones, so the empty text comes first and the order is depth-first.
  std::string s;
  std::function<void()> grow = [&] {
    check(s);
    // Stopping here visits each text of length 0 to `max_len` exactly once.
    if (s.size() == max_len) return;
    for (const char c : alphabet) {
      s.push_back(c);
      grow();
      // Restores the prefix so the next letter of the alphabet extends the same text.
      s.pop_back();
    }
  };
  grow();
}

// An optional group that took no part gives nullopt, which keeps it apart from a group that
// matched an empty string.
std::optional<std::string> group(const std::smatch& m, size_t i) {
  return m[i].matched ? std::optional<std::string>(m[i].str()) : std::nullopt;
}

TEST(SimScan, FaultSuffixIsTheLongestTailOfItsShape) {
  // Every piece is optional, so an empty match at the end always exists and the search never
  // fails; `regex_search` takes the earliest start that still reaches `$`, so it finds the longest
  // tail. For "/upload:status:503x2" the match is "x2" with times "2", and for "x-" it is empty,
  // because `-?\d+` needs a digit.
  const std::regex re(R"((?:x(-?\d+))?(?:\+(\d+))?(?:%(\d+))?$)");
  int checked = 0;
  const auto check = [&](const std::string& text) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, re)) << text;
    const FaultSuffix got = fault_suffix(text);
    EXPECT_EQ(got.length, static_cast<size_t>(m.length(0))) << text;
    EXPECT_EQ(got.times, group(m, 1)) << text;
    EXPECT_EQ(got.skip, group(m, 2)) << text;
    EXPECT_EQ(got.every, group(m, 3)) << text;
    ++checked;
  };
  for (const char* text : {"/upload:status:503x2", "/a:cut_body:100x-1+3", "*:drop+1", "ws:stall:50x2+1%3",
                           "/x:drop%2", "gql:closeRestore:gql_error:no", "/box2:slow", "x-", "x+1", "+%1", ""}) {
    check(text);
  }
  // Seven letters up to length five give 1+7+49+343+2401+16807 = 19608 texts.
  for_each_text("x-+%1:a", 5, check);
  // The 11 hand-picked texts plus 19608 walked texts make 19619, so this fails only if the walk
  // did not run.
  EXPECT_GT(checked, 19000);
}

TEST(SimScan, UtcStampIsExactlyItsShape) {
  // Anchored at both ends, with the milliseconds fixed at ".000".
  const std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.000Z$)");
  const std::string good = "2026-12-15T05:38:37.000Z";
  // A space before or after, a dropped first character, an empty text and nonzero milliseconds
  // must all be refused.
  std::vector<std::string> texts = {good, good + " ", " " + good, good.substr(1), "", "2026-12-15T05:38:37.001Z"};
  // Each of the 24 positions is replaced by each of nine characters, 216 variants that swap
  // digits, separators and junk.
  for (size_t i = 0; i < good.size(); ++i) {
    for (const char c : std::string("09-T:.Zx ")) {
      std::string t = good;
      t[i] = c;
      texts.push_back(t);
    }
  }
  for (const std::string& t : texts) EXPECT_EQ(is_utc_stamp(t), std::regex_match(t, re)) << t;
  // Without this line the test would also pass if both sides refused every text.
  EXPECT_TRUE(is_utc_stamp(good));
}

TEST(SimScan, RootFieldIsTheFirstNameAfterABrace) {
  // The search takes the first brace that is followed by an identifier. In "{ \n\t{ 1 } _x9 }"
  // neither brace qualifies, because "_x9" follows a closing brace, so the expected result is
  // empty.
  const std::regex re(R"(\{\s*([A-Za-z_][A-Za-z0-9_]*))");
  const auto check = [&](const std::string& doc) {
    std::smatch m;
    const std::string want = std::regex_search(doc, m, re) ? m.str(1) : std::string();
    EXPECT_EQ(gql_root_field(doc), want) << doc;
  };
  for (const char* doc : {"{ library { id } }", "query { tracks(id: 1) { name } }", "mutation($id:ID!){ setMarkers }",
                          "{ \n\t{ 1 } _x9 }", "no brace", "{ 9 }", "{}"}) {
    check(doc);
  }
  // Eleven letters, including every ASCII whitespace character, up to length four give 16105
  // texts.
  for_each_text("{ \t\n\v\f\ra_1}", 4, check);
}

// Captures zero or more "name: $var" bindings, each optionally followed by ", ".
const char* const kInputsRe = R"(((?:[a-z_]+: \$[a-z_]+(?:, )?)*))";

std::string update_doc(const std::string& decls, const std::string& inputs) {
  return "mutation($id: ID!" + decls + "){ updateTrack(id: $id, input: {" + inputs + "}) }";
}

TEST(SimScan, UpdateTrackDocumentOfTheClientsForm) {
  // Group 1 is the extra declarations, each ", $name: Type" with a type made of letters, brackets
  // and "!"; group 2 is the input text. `regex_match` needs the whole document to fit.
  const std::regex re(std::string(R"(^mutation\(\$id: ID!((?:, \$[a-z_]+: [A-Za-z\[\]!]+)*)\)\{ updateTrack\(id: \$id, input: \{)") +
                      kInputsRe + R"(\}\) \}$)");
  const auto check = [&](const std::string& doc) {
    std::smatch m;
    const std::optional<std::string> want =
        std::regex_match(doc, m, re) ? std::optional<std::string>(m.str(2)) : std::nullopt;
    EXPECT_EQ(update_track_inputs(doc), want) << doc;
  };
  // The malformed declarations have an empty type, an empty name, no space after the colon, an
  // uppercase name, a trailing comma or a split type, and each must put the document outside the
  // shape.
  const std::vector<std::string> decls = {"", ", $volume: Int", ", $volume: Int, $name: String!",
                                          ", $ids: [ID!]!", ", $a: ", ", $: Int", ", $a:Int", ", $A: Int",
                                          ", $a: Int,", ", $a: In t"};
  for (const std::string& d : decls) {
    for (const std::string& in : {std::string(), std::string("volume: $volume"), std::string("volume: $volume, name: $name")}) {
      check(update_doc(d, in));
    }
  }
  // Near-misses: a trailing space, a cut document, extra closing text, an "ID" with no "!", and a
  // leading space.
  for (const std::string& doc :
       {std::string("mutation($id: ID!){ updateTrack(id: $id, input: {}) } "), std::string("mutation($id: ID!)"),
        std::string("mutation($id: ID!){ updateTrack(id: $id, input: {a: $a}) }}) }"),
        std::string("mutation($id: ID){ updateTrack(id: $id, input: {}) }"),
        std::string(" mutation($id: ID!){ updateTrack(id: $id, input: {}) }")}) {
    check(doc);
  }
  // Six letters up to length six give 55987 input texts, each placed in a document with one valid
  // declaration.
  for_each_text("ab: $,", 6, [&](const std::string& in) { check(update_doc(", $a: Int", in)); });
}

TEST(SimScan, InputBindingsAreEachMatchLeftToRight) {
  // The iterator takes matches left to right without overlap. In "a: $ab: $b" the greedy variable
  // takes "ab" and leaves ": $b" with no name before it, so only (a, ab) is bound.
  const std::regex re(R"(([a-z_]+): \$([a-z_]+))");
  const auto check = [&](const std::string& inputs) {
    std::vector<std::pair<std::string, std::string>> want;
    for (std::sregex_iterator it(inputs.begin(), inputs.end(), re), end; it != end; ++it) {
      want.emplace_back((*it)[1].str(), (*it)[2].str());
    }
    EXPECT_EQ(input_bindings(inputs), want) << inputs;
  };
  for (const char* in : {"volume: $volume, name: $name", "a: $ab: $b", "mute: $solo", ", : $x", "a: $", ""}) check(in);
  for_each_text("ab: $,", 6, check);
}

TEST(SimScan, RestoredFileNamesSplitAsTheirShapes) {
  // `icase` applies only to the extension, because the name parts already allow both cases. "_" is
  // outside the part alphabet, so exactly one underscore splits the name and "a_b_c.wav" is
  // refused.
  const std::regex track_re(R"(^([A-Za-z0-9+/=]+)_([A-Za-z0-9+/=]+)\.(wav|json)$)", std::regex::ECMAScript | std::regex::icase);
  // This pattern is case-sensitive and has one dot, so in "a.b.c" the extension "b.c" fails.
  const std::regex media_re(R"(^([A-Za-z0-9+/=]+)\.([A-Za-z0-9]+)$)");
  const auto as_pair = [](bool ok, const std::smatch& m, size_t a, size_t b) {
    return ok ? std::optional<std::pair<std::string, std::string>>({m.str(a), m.str(b)}) : std::nullopt;
  };
  const auto check = [&](const std::string& name) {
    std::smatch m;
    // `as_pair` reads `m` by reference inside its body, after `regex_match` has filled it, and it
    // reads the groups only when the match succeeded.
    EXPECT_EQ(split_track_file(name), as_pair(std::regex_match(name, m, track_re), m, 1, 2)) << name;
    EXPECT_EQ(split_media_file(name), as_pair(std::regex_match(name, m, media_re), m, 1, 2)) << name;
  };
  for (const char* name : {"MTI=_Mg==.wav", "MTI=_Mg==.WAV", "MTI=_Mg==.Json", "MTI=_Mg==.jsonx", "MTI=_Mg==.wa",
                           "a_b_c.wav", "a.b_c.wav", "_b.wav", "a_.wav", "MQ==.mid", "MQ==.pdf", "MQ==.", ".mid",
                           "a+/=.p3", "a.b.c", "a-b.wav", "bbeatdb"}) {
    check(name);
  }
  // Nine letters up to length five give 66430 names.
  for_each_text("aZ9+_.wJ-", 5, check);
  // The parts include the empty string and pieces with underscore, dot or dash, which lie outside
  // the allowed name alphabet.
  const char* const parts[] = {"", "a", "Z9", "+/=", "a_b", "a.b", "-"};
  for (const char* a : parts) {
    for (const char* b : parts) {
      // 7×7×9 = 441 combinations, each tried once in track form and once in media form.
      for (const char* ext : {"wav", "WaV", "json", "JSON", "mid", "js", "", "x.y", "wav_"}) {
        check(std::string(a) + "_" + b + "." + ext);
        check(std::string(a) + "." + ext);
      }
    }
  }
}

}  // namespace
}  // namespace gv::sim
