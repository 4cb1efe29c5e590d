// Multipart uploads byte for byte, stem replacement's steps and move
// arithmetic, and the streamed media upload's progress.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "device/revod_device.h"
#include "recording_peer.h"

namespace gv::device {
namespace {

using testing::body_of;
using testing::http_reply;
using testing::PeerConn;
using testing::RecordingPeer;

// Writes the given bytes to a file in the temp directory and removes it when it goes out of scope.
// The process id in the name keeps test processes running side by side from sharing a file.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& bytes)
      : path_(std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()))) {
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Everything before the blank line; with Content-Length as the last header, the expected heads end
// on its value.
std::string head_of(const std::string& request) { return request.substr(0, request.find("\r\n\r\n")); }

TEST(Uploads, StemBodyIsExact) {
  struct Case {
    const char* what;
    bool extra;
    long long output_device;
    std::string track_output;
    std::string name;
    std::string fields;
  };
  // Each case shows the text fields in their fixed order, project_id, track_name, extra_track,
  // output_device, track_output; the file part always follows them.
  const Case cases[] = {
      {"defaults", false, 0, "", "Bass",
       "------tarnwell7e3f\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\nMQ==\r\n"
       "------tarnwell7e3f\r\nContent-Disposition: form-data; name=\"track_name\"\r\n\r\nBass\r\n"
       "------tarnwell7e3f\r\nContent-Disposition: form-data; name=\"extra_track\"\r\n\r\nfalse\r\n"
       "------tarnwell7e3f\r\nContent-Disposition: form-data; name=\"output_device\"\r\n\r\n0\r\n"
       "------tarnwell7e3f\r\nContent-Disposition: form-data; name=\"track_output\"\r\n\r\n\r\n"},
      {"extra, device 2, non-ASCII name", true, 2, "1,2", "B\xc3\xa4ss",
       "------tarnwell7e3f\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\nMQ==\r\n"
       "------tarnwell7e3f\r\nContent-Disposition: form-data; name=\"track_name\"\r\n\r\nB\xc3\xa4ss\r\n"
       "------tarnwell7e3f\r\nContent-Disposition: form-data; name=\"extra_track\"\r\n\r\ntrue\r\n"
       "------tarnwell7e3f\r\nContent-Disposition: form-data; name=\"output_device\"\r\n\r\n2\r\n"
       "------tarnwell7e3f\r\nContent-Disposition: form-data; name=\"track_output\"\r\n\r\n1,2\r\n"},
  };
  // The eleven bytes include a NUL, CR LF and "--", so the file content must be copied as is,
  // without escaping or scanning for the boundary.
  const std::string wav("RIFF\x00\x01\x02\r\n--", 11);
  TempFile file("stem.wav", wav);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPeer peer(RecordingPeer::canned(http_reply(200, R"({"track_id": "OQ=="})")));
    // Each case gets a fresh peer, so requests().at(0) is that case's only upload.
    REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
    EXPECT_EQ(dev.upload_stem("MQ==", file.path(), c.name, c.track_output, c.extra, c.output_device)["track_id"],
              "OQ==");
    const std::string expected = c.fields +
                                 "------tarnwell7e3f\r\nContent-Disposition: form-data; name=\"track_file\"; "
                                 "filename=\"stem.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                                 wav + "\r\n------tarnwell7e3f--\r\n";
    const std::string req = peer.requests().at(0);
    EXPECT_EQ(body_of(req), expected);
    EXPECT_EQ(head_of(req),
              "POST /upload HTTP/1.1\r\nHost: revod\r\nConnection: close\r\nContent-Type: multipart/form-data; "
              "boundary=----tarnwell7e3f\r\nContent-Length: " +
                  std::to_string(expected.size()));
  }
}

TEST(Uploads, PdfBodyAndFailures) {
  TempFile file("chart.pdf", "%PDF-1.4");
  RecordingPeer peer(RecordingPeer::sequence({http_reply(200, R"({"success": true, "pdf_id": "MTA="})"),
                                              http_reply(413, std::string(200, 'e') + "\x01"),
                                              http_reply(200, "not json")}));
  REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
  EXPECT_EQ(dev.upload_pdf("MQ==", file.path(), "Lead")["pdf_id"], "MTA=");
  EXPECT_EQ(body_of(peer.requests()[0]),
            "------tarnwellpdf7e3f\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\nMQ==\r\n"
            "------tarnwellpdf7e3f\r\nContent-Disposition: form-data; name=\"pdf_name\"\r\n\r\nLead\r\n"
            "------tarnwellpdf7e3f\r\nContent-Disposition: form-data; name=\"pdf_file\"; filename=\"chart.pdf\"\r\n"
            "Content-Type: application/pdf\r\n\r\n%PDF-1.4\r\n------tarnwellpdf7e3f--\r\n");
  // Second reply: 413 with 200 'e's and a control byte. Only the first 120 body bytes reach the
  // message, so the control byte never appears.
  try {
    dev.upload_pdf("MQ==", file.path(), "Lead");
    FAIL();
  } catch (const REvodError& e) {
    EXPECT_EQ(std::string(e.what()), "upload_pdf failed HTTP 413: " + std::string(120, 'e'));
  }
  // A 200 reply that is not JSON lets the parser's own exception escape instead of an REvodError.
  EXPECT_THROW(dev.upload_pdf("MQ==", file.path(), "Lead"), nlohmann::json::parse_error);
  EXPECT_THROW(dev.upload_pdf("MQ==", "/nonexistent/chart.pdf", "Lead"), std::runtime_error);
}

TEST(Uploads, MediaStreamsWithSixProgressReports) {
  // A 1 MiB file with a byte pattern that changes every position, so any moved or dropped chunk
  // shows in the body comparison.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  TempFile file("clip.mp4", data);
  RecordingPeer peer(RecordingPeer::canned(http_reply(200, R"({"success": true, "media_id": "MTI=", "duration": 12})")));
  REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // The length 12.7 goes out as the field value "12", as the expected head below shows.
  const Json answer = dev.upload_media(file.path(), 12.7, "clip.mp4", "video/mp4",
                                       [&](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); });
  EXPECT_EQ(answer["media_id"], "MTI=");
  const std::string head =
      "------tarnwellmedia7e3f\r\nContent-Disposition: form-data; name=\"media_length\"\r\n\r\n12\r\n"
      "------tarnwellmedia7e3f\r\nContent-Disposition: form-data; name=\"media_file\"; filename=\"clip.mp4\"\r\n"
      "Content-Type: video/mp4\r\n\r\n";
  const std::string tail = "\r\n------tarnwellmedia7e3f--\r\n";
  const std::uint64_t total = head.size() + data.size() + tail.size();
  // One report after the form head, one after each of four 262144-byte chunks (4 × 262144 =
  // 1048576, the whole file), and one after the tail.
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[0].first, head.size());
  for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(reports[i].first, head.size() + i * 262144);
  EXPECT_EQ(reports[5].first, total);
  for (const auto& r : reports) EXPECT_EQ(r.second, total);
  const std::string req = peer.requests().at(0);
  EXPECT_EQ(head_of(req),
            "POST /upload_media HTTP/1.1\r\nHost: revod\r\nConnection: close\r\nContent-Type: multipart/form-data; "
            "boundary=----tarnwellmedia7e3f\r\nContent-Length: " +
                std::to_string(total));
  // EXPECT_TRUE keeps a failure from printing the whole megabyte of both strings.
  EXPECT_TRUE(body_of(req) == head + data + tail);

  // This peer reads the request and closes without answering, which the upload reports as HTTP 0
  // with an empty body.
  RecordingPeer silent([](PeerConn& c) { c.read_request(); });
  REvodDevice dev2("127.0.0.1", 0, silent.port(), 5);
  try {
    dev2.upload_media(file.path(), 1);
    FAIL();
  } catch (const REvodError& e) {
    EXPECT_STREQ(e.what(), "upload_media failed HTTP 0: ");
  }
}

// A device for replace_stem: /upload answers a new id; GraphQL answers
// projects with the given track order; every GraphQL body is kept.
struct StemDevice {
  // The peer script captures this and copies of both answers, and every connection is routed by
  // its request line and body.
  explicit StemDevice(std::string upload_answer, Json projects_answer)
      : peer([this, upload_answer, projects_answer](PeerConn& c) {
          const std::string req = c.read_request();
          if (req.rfind("POST /upload", 0) == 0) {
            c.send(http_reply(200, upload_answer));
          } else if (req.find("{ projects{") != std::string::npos) {
            c.send(http_reply(200, json_text(Json{{"data", {{"projects", projects_answer}}}})));
          } else {
            c.send(http_reply(200, R"({"data": {"ok": true}})"));
          }
        }) {}
  // Only GraphQL posts to "/" are kept; the trailing space in the prefix leaves out "POST
  // /upload".
  std::vector<std::string> gql_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) {
      if (r.rfind("POST / ", 0) == 0) out.push_back(body_of(r));
    }
    return out;
  }
  RecordingPeer peer;
};

TEST(ReplaceStem, StepsAndMoveArithmetic) {
  TempFile file("new.wav", "RIFFnew");
  // Volume 70 and mute 1 in the old row become the updateTrack variables on the new id, with mute
  // sent as true.
  const Json row = {{"id", 5}, {"id_project", 1}, {"ord", 1}, {"name", nullptr}, {"volume", 70}, {"mute", 1}};
  const std::string update =
      R"({"query": "mutation($id: ID!, $volume: Int, $mute: Boolean){ updateTrack(id: $id, input: {volume: $volume, mute: $mute}) }", "variables": {"id": "OQ==", "volume": 70, "mute": true}})";
  const std::string remove = R"({"query": "mutation($id:ID!){ removeTrack(id:$id) }", "variables": {"id": "NQ=="}})";
  const std::string projects = R"({"query": "{ projects{ id name length_sec has_midi media{ id name } tracks{ id } } }"})";
  struct Case {
    const char* what;
    Json projects;
    std::optional<long long> target;
    std::vector<std::string> bodies;
  };
  const Json other_song = {{"id", "Mg=="}, {"tracks", Json::array({{{"id", "OQ=="}}})}};
  // Case one: the new id OQ== is third in its song, and the target is index 1 counting from zero.
  // The move is sent as from 3 to 2, counting from one. Case two: OQ== already sits at index 1, so
  // no move is sent. Case three: the song is absent, so no move is sent. Case four: with no target
  // the projects query is never sent.
  const Case cases[] = {
      {"second of three, new one placed last: 2 -> 1 sent as 3 -> 2",
       Json::array({other_song, {{"id", "MQ=="}, {"tracks", {{{"id", "NA=="}}, {{"id", "Ng=="}}, {{"id", "OQ=="}}}}}}),
       1,
       {update, remove, projects,
        R"({"query": "mutation($id:ID!,$from:Int,$to:Int){ changeOrderProject(id:$id, from:$from, to:$to){ id } }", "variables": {"id": "MQ==", "from": 3, "to": 2}})"}},
      {"already in place", Json::array({{{"id", "MQ=="}, {"tracks", {{{"id", "NA=="}}, {{"id", "OQ=="}}}}}}), 1,
       {update, remove, projects}},
      {"song missing", Json::array({other_song}), 0, {update, remove, projects}},
      {"no target index", Json::array(), std::nullopt, {update, remove}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StemDevice device(R"({"track_id": "OQ=="})", c.projects);
    REvodDevice dev("127.0.0.1", 0, device.peer.port(), 5);
    // Every case returns the id from /upload, whether or not the move runs.
    EXPECT_EQ(dev.replace_stem("MQ==", "NQ==", file.path(), row, c.target), "OQ==");
    EXPECT_EQ(device.gql_bodies(), c.bodies);
    // The upload used the fallback name for a null name.
    EXPECT_NE(device.peer.requests().at(0).find("name=\"track_name\"\r\n\r\nTrack\r\n"), std::string::npos);
  }
}

TEST(ReplaceStem, NoTrackIdFailsBeforeAnyGraphQL) {
  TempFile file("new.wav", "RIFFnew");
  StemDevice device(R"({"success": false})", Json::array());
  REvodDevice dev("127.0.0.1", 0, device.peer.port(), 5);
  try {
    dev.replace_stem("MQ==", "NQ==", file.path(), {{"name", "Keys"}}, 0);
    FAIL();
  } catch (const REvodError& e) {
    // The /upload reply is quoted whole in the message.
    EXPECT_STREQ(e.what(), R"(replace_stem: /upload returned no track_id ({"success": false}))");
  }
  // One connection, the upload; no update, removal or projects query follows the missing id.
  EXPECT_EQ(device.peer.connections(), 1);
  EXPECT_NE(device.peer.requests().at(0).find("name=\"track_name\"\r\n\r\nKeys\r\n"), std::string::npos);
}

TEST(ReplaceStem, FailedMoveIsIgnored) {
  TempFile file("new.wav", "RIFFnew");
  // The projects query gets an answer that is not JSON, so the move step cannot find the track;
  // replace_stem must still succeed.
  RecordingPeer peer([](PeerConn& c) {
    const std::string req = c.read_request();
    if (req.rfind("POST /upload", 0) == 0) {
      c.send(http_reply(200, R"({"track_id": "OQ=="})"));
    } else if (req.find("{ projects{") != std::string::npos) {
      c.send(http_reply(200, "garbage"));
    } else {
      c.send(http_reply(200, R"({"data": {}})"));
    }
  });
  REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
  EXPECT_EQ(dev.replace_stem("MQ==", "NQ==", file.path(), Json::object(), 2), "OQ==");
  // No mix fields: no updateTrack, only the removal and the projects query.
  EXPECT_EQ(peer.connections(), 3);
}

}  // namespace
}  // namespace gv::device
