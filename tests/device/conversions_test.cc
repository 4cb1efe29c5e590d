// Value conversions, the tracks column table, HTTP dates and the byte-level
// parsers (reply, WebSocket frames), fed without sockets.
#include <gtest/gtest.h>

#include "common/text.h"
#include "device/conversions.h"
#include "device/http_date.h"
#include "device/monitor_ws_frame.h"
#include "device/revod_device.h"
#include "device/transport_reply.h"

namespace gv::device {
namespace {

// Numbers are truncated toward zero (0.8 → 0, -2.9 → -2), and booleans give 1 or 0. Strings are
// trimmed and may carry a sign, but "1.5" is rejected. Null, empty or non-numeric strings, arrays
// and values outside the long long range give nullopt.
TEST(Conversions, IntegerOf) {
  struct Case {
    Json in;
    std::optional<long long> out;
  };
  const Case cases[] = {
      {5, 5},           {-3, -3},         {true, 1},       {false, 0},         {0.8, 0},
      {-2.9, -2},       {" 42 ", 42},     {"+7", 7},       {"-0", 0},          {"1.5", std::nullopt},
      {nullptr, std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {Json::array(), std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(int_of(c.in), c.out);
  }
}

// Strings are truthy whenever they are non-empty, even "false" and "0". Empty arrays and objects
// are false. Booleans print as "True"/"False", floats keep ".0" (2.0 → "2.0"), and null prints as
// empty text.
TEST(Conversions, TruthValueAndTextForm) {
  struct Case {
    Json in;
    bool truth;
    std::string text;
  };
  const Case cases[] = {
      {nullptr, false, ""},   {false, false, "False"}, {true, true, "True"}, {0, false, "0"},
      {5, true, "5"},         {0.0, false, "0.0"},     {2.0, true, "2.0"},   {0.1, true, "0.1"},
      {"", false, ""},        {"false", true, "false"}, {"0", true, "0"},    {Json::array(), false, "[]"},
      {Json::object(), false, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(truthy(c.in), c.truth);
    EXPECT_EQ(text_form(c.in), c.text);
  }
}

TEST(Conversions, AsBoolAndBoolArrAndTxt) {
  EXPECT_EQ(as_bool(nullptr), false);
  EXPECT_EQ(as_bool(""), false);
  EXPECT_EQ(as_bool("1"), true);
  EXPECT_EQ(as_bool(2.5), true);
  // Numbers and numeric text give their truth value, while the word "true" gives nullopt.
  EXPECT_EQ(as_bool("true"), std::nullopt);  // only integers and their texts
  EXPECT_EQ(as_boolarr(Json::array({true, false})), Json::array({true, false}));
  EXPECT_EQ(as_boolarr("[true, false]"), Json::array({true, false}));
  // A string is parsed as JSON and kept even when the result is not an array. Text that does not
  // parse gives nullopt, and so does a non-string that is not an array.
  EXPECT_EQ(as_boolarr("5"), Json(5));  // parsed value used whatever its type
  EXPECT_EQ(as_boolarr("not json"), std::nullopt);
  EXPECT_EQ(as_boolarr(7), std::nullopt);
  // The invalid byte 0xFF becomes U+FFFD (EF BF BD); values that are not strings pass through
  // unchanged.
  EXPECT_EQ(txt(std::string("a\xff" "b")), Json("a\xEF\xBF\xBD" "b"));
  EXPECT_EQ(txt(12), Json(12));
  EXPECT_EQ(decode_reply_text("caf\xc3\xa9"), "caf\xc3\xa9");
  // Valid UTF-8 passes as is. Here the lone byte 0xE9 becomes C3 A9, the UTF-8 form of é.
  EXPECT_EQ(decode_reply_text("caf\xe9"), "caf\xc3\xa9");
  // Backslashes are doubled, CR and LF become \r and \n, and other control or high bytes become
  // lower-case \xNN.
  EXPECT_EQ(escaped_excerpt("a\\b\r\n\x01\xff"), "a\\\\b\\r\\n\\x01\\xff");
}

// Maps tracks-table columns to updateTrack input fields. Volume text "0.8" is dropped, but the
// number 0.8 truncates to 0, in line with int_of. A stereo id of 0 or empty is dropped, while
// group 0 stays as "MA==". An empty name becomes "Track". Output that is not JSON is dropped, and
// so is mute "true". id, ord, id_project and nulls are dropped. stereo_position is renamed
// stereo_pos.
TEST(TrackInputFromCols, ColumnTable) {
  struct Case {
    const char* what;
    Json cols;
    Json fields;
  };
  const Case cases[] = {
      {"volume as text 0.8", {{"volume", "0.8"}}, Json::object()},
      {"volume as number 0.8", {{"volume", 0.8}}, {{"volume", 0}}},
      {"stereo id 0", {{"id_track_stereo", 0}}, Json::object()},
      {"stereo id empty", {{"id_track_stereo", ""}}, Json::object()},
      {"stereo id 12", {{"id_track_stereo", 12}}, {{"stereo_track_id", b64id(12)}}},
      {"group 0", {{"id_group", 0}}, {{"group_id", "MA=="}}},
      {"empty name", {{"name", ""}}, {{"name", "Track"}}},
      {"output JSON text", {{"output", "[true, false]"}}, {{"output", {true, false}}}},
      {"output not JSON", {{"output", "garbage"}}, Json::object()},
      {"mute as text true", {{"mute", "true"}}, Json::object()},
      {"mute 1", {{"mute", 1}}, {{"mute", true}}},
      {"id and ord", {{"id", 4}, {"ord", 2}, {"id_project", 1}}, Json::object()},
      {"null skipped", {{"solo", nullptr}}, Json::object()},
      {"stereo position empty", {{"stereo_position", ""}}, {{"stereo_pos", ""}}},
      {"order kept",
       {{"equalizer", "eq"}, {"volume", 80}, {"aux", 0}, {"output_device", "2"}},
       {{"equalizer", "eq"}, {"volume", 80}, {"aux", false}, {"output_device", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing the two texts makes the field order part of the check, which the "order kept" case
    // relies on.
    EXPECT_EQ(json_text(track_input_from_cols(c.cols)), json_text(c.fields));
  }
}

// Each field gets a typed variable in document and variables alike, in the order given, after the
// id, which is always declared ID!. The unknown "bogus" and the null solo appear in neither. With
// no fields, the input is an empty {}.
TEST(UpdateTrackDocument, BuiltFromFieldsInOrder) {
  const auto [doc1, vars1] = update_track_request("Mw==", Json{{"volume", 80}, {"mute", true}});
  EXPECT_EQ(doc1,
            "mutation($id: ID!, $volume: Int, $mute: Boolean){ updateTrack(id: $id, input: {volume: $volume, mute: "
            "$mute}) }");
  EXPECT_EQ(json_text(vars1), R"({"id": "Mw==", "volume": 80, "mute": true})");
  const auto [doc2, vars2] =
      update_track_request("Mw==", Json{{"bogus", 1}, {"solo", nullptr}, {"equalizer", "x"}, {"group_id", "MA=="}});
  EXPECT_EQ(doc2,
            "mutation($id: ID!, $equalizer: String, $group_id: ID){ updateTrack(id: $id, input: {equalizer: "
            "$equalizer, group_id: $group_id}) }");
  EXPECT_EQ(json_text(vars2), R"({"id": "Mw==", "equalizer": "x", "group_id": "MA=="})");
  const auto [doc3, vars3] = update_track_request("Mw==", Json::object());
  EXPECT_EQ(doc3, "mutation($id: ID!){ updateTrack(id: $id, input: {}) }");
}

// The comma date with a four-digit year, the dashed form with a two-digit year, the asctime-style
// form, a numeric offset (10:49 at +0200 is 08:49 UTC) and a date with no zone all give 784111777.
// 29 February 2024 is valid; 30 February and hour 25 are rejected.
TEST(HttpDate, Forms) {
  struct Case {
    const char* text;
    std::optional<long long> epoch;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 10:49:37 +0200", 784111777},
      {"06 Nov 1994 08:49:37", 784111777},  // no zone: UTC
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Fri, 30 Feb 2024 00:00:00 GMT", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_http_date(c.text);
    ASSERT_EQ(t.has_value(), c.epoch.has_value());
    if (t) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), *c.epoch);
    }
  }
  // Printed as UTC in ISO form with milliseconds and a Z.
  EXPECT_EQ(timestamp_text(std::chrono::system_clock::time_point(std::chrono::seconds(784111777))),
            "1994-11-06T08:49:37.000Z");
}

// feed returns true once the reader can stop. Per the table, that is only when a Content-Length
// was read and met. Without a usable length the reply counts as complete but never signals stop.
// The last Content-Length line wins, whatever its case. Bytes past the length stay in the body.
TEST(HttpReplyReader, FedInPieces) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    int status;
    std::string body;
    bool complete;
    bool stop;  // reader says stop after the last piece
  };
  const Case cases[] = {
      {"blank line split across reads", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r", "\n\r", "\nabc"}, 200, "abc", true, true},
      {"bytes past the length stay", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"}, 200, "abcdef", true, true},
      {"short body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 200, "abc", false, false},
      {"no length", {"HTTP/1.1 200 OK\r\n\r\nabc"}, 200, "abc", true, false},
      {"last length line wins", {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nCONTENT-LENGTH: 4\r\n\r\nabcd"}, 200, "abcd", true, true},
      {"unparsable last length", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: x\r\n\r\nabc"}, 200, "abc", true, false},
      {"cut head", {"HTTP/1.1 404 Not Fo"}, 404, "", true, false},
      {"nothing", {}, 0, "", true, false},
      {"status without reason", {"HTTP/1.1 204\r\n\r\n"}, 204, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReplyReader r;
    bool stop = false;
    for (const auto& p : c.pieces) stop = r.feed(p);
    EXPECT_EQ(stop, c.stop);
    std::string head;
    const HttpReply reply = r.finish(head);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.complete, c.complete);
  }
  HttpReplyReader bad;
  // A status that is not a number makes finish throw, while parse_status_or_zero returns 0 for the
  // same line.
  bad.feed("HTTP/1.1 abc OK\r\n\r\n");
  std::string head;
  EXPECT_THROW(bad.finish(head), MalformedReplyError);
  EXPECT_EQ(parse_status_or_zero("HTTP/1.1 abc OK"), 0);
}

// A head that never ends must still make feed signal stop, with at most one piece buffered past
// kMaxHead. The 4×kMaxHead cap keeps the loop finite if stop never comes.
TEST(HttpReplyReader, HeadWithoutEndIsBounded) {
  HttpReplyReader r;
  const std::string junk(65536, 'x');
  bool stop = false;
  size_t fed = 0;
  while (!stop && fed < 4 * HttpReplyReader::kMaxHead) {
    stop = r.feed(junk);
    fed += junk.size();
  }
  EXPECT_TRUE(stop);
  EXPECT_LE(r.size(), HttpReplyReader::kMaxHead + junk.size());
}

// Client frames start with 0x81 and set the mask bit (0x80) on the length byte. A length up to 125
// fits in that byte (42 → 0xAA). 126 (0xFE) adds two big-endian length bytes (435 → 01 B3), and
// 127 adds eight (65536 → 00…01 00 00). The 4-byte key follows, and payload byte i is XORed with
// key[i % 4].
TEST(WsFrames, ClientFrameLengthForms) {
  const std::string key = "\x01\x02\x03\x04";
  struct Case {
    size_t len;
    std::string prefix;
  };
  const Case cases[] = {
      {42, std::string("\x81\xAA", 2)},
      {125, std::string("\x81\xFD", 2)},
      {126, std::string("\x81\xFE\x00\x7E", 4)},
      {435, std::string("\x81\xFE\x01\xB3", 4)},
      {65536, std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string payload(c.len, 'a');
    const std::string f = ws_client_frame(payload, key);
    ASSERT_EQ(f.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(f.substr(c.prefix.size(), 4), key);
    ASSERT_EQ(f.size(), c.prefix.size() + 4 + c.len);
    for (size_t i = 0; i < c.len; ++i) {
      ASSERT_EQ(static_cast<char>(f[c.prefix.size() + 4 + i] ^ key[i % 4]), 'a');
    }
  }
}

TEST(WsFrames, ParserTakesFramesInOrderAndWaitsForSplitOnes) {
  // Builds frames with FIN set, unmasked unless asked. Payload lengths 3, 300 and 70000 exercise
  // the 7-bit, 16-bit and 64-bit length forms.
  auto frame = [](int opcode, const std::string& payload, bool masked = false) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    const size_t n = payload.size();
    const char mask = masked ? static_cast<char>(0x80) : 0;
    if (n < 126) {
      f += static_cast<char>(mask | static_cast<char>(n));
    } else if (n < 65536) {
      f += static_cast<char>(mask | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xFF);
    } else {
      f += static_cast<char>(mask | 127);
      for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xFF);
    }
    std::string body = payload;
    if (masked) {
      const std::string key = "abcd";
      f += key;
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
    }
    return f + body;
  };
  const std::string big(70000, 'z');
  const std::string stream = frame(1, "one") + frame(9, "") + frame(1, std::string(300, 'y')) + frame(2, big) +
                             frame(1, "masked", true) + frame(8, "");
  WsFrameParser p;
  std::vector<WsFrame> got;
  // next() must yield nothing until a frame is whole, and then yield the frames in order.
  // buffered() of 0 at the end shows that no bytes were left over.
  for (char c : stream) {  // one byte at a time: every split point
    p.feed(std::string_view(&c, 1));
    while (auto f = p.next()) got.push_back(*f);
  }
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].opcode, 1);
  EXPECT_EQ(got[0].payload, "one");
  EXPECT_EQ(got[1].opcode, 9);
  EXPECT_EQ(got[2].payload, std::string(300, 'y'));
  EXPECT_EQ(got[3].payload.size(), big.size());
  EXPECT_EQ(got[4].payload, "masked");
  EXPECT_EQ(got[5].opcode, 8);
  EXPECT_EQ(p.buffered(), 0u);

  WsFrameParser small(1000);
  // The header alone claims a 64-bit length of 7FFF FFFF FFFF FFFF, far over the 1000-byte limit,
  // so next throws before any payload arrives.
  small.feed(std::string("\x81\x7F\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10));
  EXPECT_THROW(small.next(), WsFrameTooLarge);
}

}  // namespace
}  // namespace gv::device
