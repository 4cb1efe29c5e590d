// The simulator's streamed bodies: the multipart reader fed in pieces of any
// size, large uploads stored whole while the log keeps only its share, file
// GETs and ranges of large files, and the faults that act on a body in flight.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "revod_sim/revod_sim.h"
#include "revod_sim/sim_media.h"
#include "revod_sim/sim_multipart.h"
#include "revod_sim_test_util.h"
#include "support/files.h"

namespace gv::sim::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::gv::test::random_bytes;
using ::gv::test::read_text;

// ------------------------------------------------------------- multipart --

TEST(MultipartStream, PiecesOfAnySizeGiveTheSamePartsAsTheWholeBody) {
  // The body's delimiters are "--" followed by this boundary.
  const std::string b = "----tarnwellrestore9f2a1c";
  // File data that holds near-misses of the delimiter, and ends in CR.
  const std::string tricky =
      "a\r\n--" + b.substr(0, 10) + "x\r\n-\r\n--" + b.substr(0, b.size() - 1) + "Z" + random_bytes(3000, 7) + "\r";
  // The file part is last, and the closing delimiter is followed by an epilogue that must yield no
  // part.
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"media_length\"\r\n\r\n12\r\n";
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"restore_file\"; filename=\"x.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" + tricky + "\r\n--" + b + "--\r\nepilogue";
  // Pieces of 1, 2 and 3 bytes split every delimiter and CRLF across calls to `feed`, while 4096
  // and the whole body need few calls; every split must give identical parts.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{29}, size_t{4096}, body.size()}) {
    SCOPED_TRACE(piece);
    std::vector<FormPart> parts;
    int ends = 0;
    // The header callback opens a new part and the data callback appends to the last one, so data
    // is expected only after a header. The end callback counts finished parts.
    MultipartStream s(b, {[&](const FormPart& h) { parts.push_back(h); },
                          [&](std::string_view d) { parts.back().data.append(d); }, [&] { ++ends; }});
    // `substr` clamps the last piece to whatever bytes remain.
    for (size_t pos = 0; pos < body.size(); pos += piece) s.feed(std::string_view(body).substr(pos, piece));
    s.finish();
    ASSERT_EQ(parts.size(), 2u);
    // Two ends for two parts means each part's end is reported once.
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(parts[0].name, "media_length");
    EXPECT_EQ(parts[0].data, "12");
    EXPECT_FALSE(parts[0].filename);
    EXPECT_EQ(parts[1].filename, "x.bin");
    EXPECT_EQ(parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(parts[1].data, tricky);
  }
  // A body cut anywhere before its closing delimiter is refused, however it arrived.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{60}, body.size() / 2, body.find("--\r\nepilogue") - 1}) {
    SCOPED_TRACE(cut);
    // No callbacks are set, because only the verdict of `finish` is checked.
    MultipartStream s(b, {});
    for (size_t pos = 0; pos < cut; pos += 5) s.feed(std::string_view(body).substr(pos, std::min<size_t>(5, cut - pos)));
    EXPECT_THROW(s.finish(), std::invalid_argument);
  }
  // A body delimited by another boundary is refused by the whole-body parser as well.
  EXPECT_THROW(parse_multipart("--other\r\n\r\nx\r\n--other--", b), std::invalid_argument);
}

TEST(WavePeaks, FedInOddPiecesMatchesTheWholeFile) {
  const std::string wav = test_wav(48000);
  const auto layout = wav_layout(wav, wav.size());
  ASSERT_TRUE(layout);
  const Json whole = waveform_of(wav);
  // The last point is positive, so the samples reach the final wavepoint.
  ASSERT_EQ(whole["wavepoints"].size(), 200u);
  EXPECT_GT(whole["wavepoints"][199].get<double>(), 0.0);
  // Only the data chunk is fed, so the peaks depend on the layout taken from the header.
  WavePeaks peaks(*layout, 200);
  const std::string_view data = std::string_view(wav).substr(layout->data_offset, layout->data_length);
  for (size_t pos = 0; pos < data.size(); pos += 3) peaks.feed(data.substr(pos, 3));  // splits every other sample
  // Equality shows that partial samples carry over from one feed to the next.
  EXPECT_EQ(peaks.result(), whole);
}

// ----------------------------------------------------------------- bodies --

class StreamTest : public ::testing::Test {
 protected:
  // `unlock` throws if the unlock fails, so a test body never runs against a locked simulator.
  void SetUp() override {
    sim_.start();
    unlock(sim_);
  }
  // Each extra header must end in CRLF, because it is inserted just before the blank line.
  RawReply get(const std::string& target, const std::string& headers = "") {
    return exchange(sim_.port(), get_request(target, headers));
  }
  // The 4096-byte body limit is what the upload test checks the log against.
  RevodSim sim_{Options{.sample = true, .reboot_delay = 50ms, .log_body_limit = 4096}};
};

TEST_F(StreamTest, LargeUploadsAreStoredWholeAndServedInRanges) {
  // 12 << 20 = 12582912 bytes, well past the log limit.
  const std::string video = random_bytes(12 << 20, 1);
  const std::string body = multipart("----m", {{"media_length", "30"}}, "media_file", "clip.mp4", "video/mp4", video);
  const RawReply r = exchange(sim_.port(), post_request("/upload_media", "multipart/form-data; boundary=----m", body));
  ASSERT_EQ(r.status, 200) << r.body;
  // `media_id` arrives as base64 of the decimal id.
  const auto mid = std::stoll(base64_decode(parse_json(r.body)["media_id"].get<std::string>()));
  // Comparing with `==` inside `EXPECT_TRUE` keeps a failure from printing both 12 MB operands.
  EXPECT_TRUE(read_text(sim_.media_file(mid)) == video);

  // The log keeps the first 4096 bytes of each body and the true sizes.
  const auto ups = sim_.uploads();
  ASSERT_EQ(ups.size(), 1u);
  // The log records the true size even though it keeps only the first 4096 bytes.
  EXPECT_EQ(ups[0].raw_size, body.size());
  EXPECT_EQ(ups[0].raw_body, body.substr(0, 4096));
  ASSERT_EQ(ups[0].parts.size(), 2u);
  EXPECT_EQ(ups[0].parts[0].data, "30");
  // The part's `size` is the full file, while its kept data is cut to the limit.
  EXPECT_EQ(ups[0].parts[1].size, video.size());
  EXPECT_EQ(ups[0].parts[1].data.size(), 4096u);
  EXPECT_EQ(sim_.requests().back().body_size, body.size());

  const std::string target = "/mediafile?media_id=" + b64id(mid);
  const RawReply whole = get(target);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.at("content-length"), std::to_string(video.size()));
  EXPECT_TRUE(whole.body == video);
  struct Case {
    std::string range;
    int status;
    size_t first, count;
  };
  const size_t n = video.size();
  // Ranges are inclusive: 5000000-5000099 is 100 bytes, "-10" is the last ten, and "12000000-"
  // runs to the end, 582912 bytes. A start equal to `n` is past the last byte and gets 416.
  for (const Case& c : std::vector<Case>{{"bytes=5000000-5000099", 206, 5000000, 100},
                                          {"bytes=-10", 206, n - 10, 10},
                                          {"bytes=12000000-", 206, 12000000, n - 12000000},
                                          {"bytes=" + std::to_string(n) + "-", 416, 0, 0}}) {
    SCOPED_TRACE(c.range);
    const RawReply part = get(target, "Range: " + c.range + "\r\n");
    EXPECT_EQ(part.status, c.status);
    // For the 416 case, `substr(0, 0)` is empty, so the reply body must be empty.
    EXPECT_TRUE(part.body == video.substr(c.first, c.count));
  }
}

TEST_F(StreamTest, StemUploadOfALargeWavGetsTheSameOverviewAsInMemory) {
  const std::string wav = test_wav(1500000);  // 3 MB, many reads
  const std::string body = multipart("XyZ", {{"project_id", b64id(1)}, {"track_name", "Long"}, {"extra_track", "false"},
                                             {"output_device", "0"}},
                                     "track_file", "stem.wav", "audio/wav", wav);
  const RawReply r = exchange(sim_.port(), post_request("/upload", "multipart/form-data; boundary=XyZ", body));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string tid = parse_json(r.body)["track_id"];
  // The stored track comes back byte for byte.
  EXPECT_TRUE(get("/trackfile?track_id=" + tid).body == wav);
  EXPECT_EQ(parse_json(get("/waveform?track_id=" + tid).body), waveform_of(wav));
  // The expected length is 1500000 frames over 8000 per second, 187.5 seconds.
  EXPECT_NEAR(sim_.query("SELECT length_sec FROM tracks WHERE id=" + base64_decode(tid))[0]["length_sec"].get<double>(),
              1500000 / 8000.0, 1e-9);
}

TEST(StreamLog, TheBudgetBoundsWhatAllBodiesKeepTogether) {
  // 1000 bytes per body, with a shared cap of 2500 over everything kept.
  RevodSim sim(Options{.log_body_limit = 1000, .log_body_budget = 2500});
  sim.start();
  unlock(sim);
  ASSERT_EQ(gql(sim, "mutation { startRestore }")["data"]["startRestore"], true);
  const std::string b = "----tarnwellrestore9f2a1c";
  for (int i = 0; i < 3; ++i) {
    // A different seed for each file keeps the three bodies distinct.
    const std::string data = random_bytes(5000, static_cast<unsigned>(i));
    const RawReply r = exchange(sim.port(), post_request("/restore_upload", "multipart/form-data; boundary=" + b,
                                                        multipart(b, {}, "restore_file", "f" + std::to_string(i),
                                                                  "application/octet-stream", data)));
    EXPECT_EQ(r.status, 200);
  }
  // Kept bytes are summed over upload raw bodies, file part data and the logged request bodies.
  size_t kept = 0;
  for (const Upload& u : sim.uploads()) kept += u.raw_body.size() + u.parts.at(0).data.size();
  for (const HttpRequest& q : sim.requests()) kept += q.path == "/restore_upload" ? q.body.size() : 0;
  // The total lands exactly on the 2500-byte budget, which is below the 3000 that three bodies at
  // the 1000-byte limit would keep in one place alone.
  EXPECT_EQ(kept, 2500u);
  ASSERT_EQ(sim.restore_files().size(), 3u);
  // The files themselves are stored whole, whatever the log keeps.
  EXPECT_EQ(sim.restore_files()[2].second, 5000u);
}

// ----------------------------------------------------------------- faults --

TEST_F(StreamTest, CorruptKeepsTheLengthAndInvertsTheBodyFromItsMiddle) {
  const std::string wav = read_text(sim_.track_file(1));
  ASSERT_GT(wav.size(), 1000u);
  for (const auto& [bytes, target] : std::vector<std::pair<size_t, std::string>>{
           {0, "/trackfile?track_id=" + b64id(1)}, {16, "/trackfile?track_id=" + b64id(1)}, {0, "/database"}}) {
    SCOPED_TRACE(target + " " + std::to_string(bytes));
    // Faults are matched on the path, so the query is dropped.
    const std::string path = target.substr(0, target.find('?'));
    const std::string good = get(target).body;
    sim_.add_fault({.target = path, .kind = FaultKind::kCorrupt, .bytes = bytes});
    const RawReply bad = get(target);
    EXPECT_EQ(bad.status, 200);
    ASSERT_EQ(bad.body.size(), good.size());
    // With a 1000-byte body and `bytes` 16, `mid` is 500 and bytes 500 to 515 are inverted. With
    // `bytes` 0, everything from `mid` to the end is inverted.
    const size_t mid = good.size() / 2, end = bytes ? mid + bytes : good.size();
    EXPECT_EQ(bad.body.substr(0, mid), good.substr(0, mid));
    // `~` flips every bit, so inverting the bad byte must give back the good one.
    for (size_t i = mid; i < end; ++i) ASSERT_EQ(static_cast<char>(~bad.body[i]), good[i]) << i;
    EXPECT_EQ(bad.body.substr(end), good.substr(end));
  }
}

TEST_F(StreamTest, AnUploadCutMidBodyStoresNothingAndTheNextOneWorks) {
  ASSERT_EQ(gql(sim_, "mutation { startRestore }")["data"]["startRestore"], true);
  const std::string b = "----tarnwellrestore9f2a1c";
  // 2 << 20 is 2 MiB, much longer than the 100000-byte cut.
  const std::string data = random_bytes(2 << 20, 3);
  const std::string req = post_request("/restore_upload", "multipart/form-data; boundary=" + b,
                                       multipart(b, {}, "restore_file", "big.bin", "application/octet-stream", data));
  sim_.add_fault({.target = "/restore_upload", .kind = FaultKind::kCutRequest, .bytes = 100000});
  // An empty raw reply means the connection closed with no response.
  EXPECT_EQ(exchange(sim_.port(), req).raw, "");
  EXPECT_TRUE(sim_.restore_files().empty());
  EXPECT_FALSE(sim_.offline());
  // The same request, sent again, succeeds and stores the file.
  EXPECT_EQ(exchange(sim_.port(), req).status, 200);
  ASSERT_EQ(sim_.restore_files().size(), 1u);
  EXPECT_EQ(sim_.restore_files()[0].second, data.size());
  // Nothing is left behind beside the library's files.
  EXPECT_TRUE(fs::is_empty(sim_.data_dir() / ".incoming"));
}

TEST_F(StreamTest, AVanishedDeviceResetsEveryConnectionUntilItComesBack) {
  ASSERT_EQ(gql(sim_, "mutation { startRestore }")["data"]["startRestore"], true);
  const std::string b = "----tarnwellrestore9f2a1c";
  const std::string req = post_request("/restore_upload", "multipart/form-data; boundary=" + b,
                                       multipart(b, {}, "restore_file", "x.wav", "audio/wave", random_bytes(1 << 20, 4)));
  // With no delay, the device stays gone until `set_offline(false)`.
  sim_.add_fault({.target = "/restore_upload", .kind = FaultKind::kVanish});
  EXPECT_EQ(exchange(sim_.port(), req).raw, "");
  EXPECT_TRUE(sim_.offline());
  // While offline, every path is refused, not only the faulted one.
  EXPECT_EQ(get("/").raw, "");
  EXPECT_EQ(exchange(sim_.port(), req).raw, "");
  EXPECT_TRUE(sim_.restore_files().empty());
  sim_.set_offline(false);
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(exchange(sim_.port(), req).status, 200);

  // With a time: back by itself.
  sim_.add_fault({.target = "/", .kind = FaultKind::kVanish, .delay = 300ms});
  EXPECT_EQ(get("/").raw, "");
  EXPECT_TRUE(sim_.offline());
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(sim_.offline());
  EXPECT_EQ(get("/").status, 200);
}

TEST(SimFaults, ParsesTheStreamFaults) {
  // The number after the kind is read per kind: a delay in ms for vanish, a byte count for corrupt
  // and cut_request. The suffix then gives skip with "+" and times with "x".
  const Fault a = parse_fault("/restore_upload:vanish:2000+3");
  EXPECT_EQ(a.kind, FaultKind::kVanish);
  EXPECT_EQ(a.delay, 2000ms);
  EXPECT_EQ(a.skip, 3);
  const Fault b = parse_fault("/trackfile:corrupt:64x-1");
  EXPECT_EQ(b.kind, FaultKind::kCorrupt);
  EXPECT_EQ(b.bytes, 64u);
  EXPECT_EQ(b.times, -1);
  EXPECT_EQ(parse_fault("/upload:cut_request:1000").bytes, 1000u);
}

}  // namespace
}  // namespace gv::sim::test
