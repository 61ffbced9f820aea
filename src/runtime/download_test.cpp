/*
 * Runs the resumable downloader against scripted local servers and checks the resume-state and
 * Retry-After parsers without a network. Most tests share a fixture with a temporary cache
 * directory, an event-recording app, a 300,000-byte body and a sleeper that records delays instead
 * of waiting. A test scripts the answers, may plant a part file with its resume state, runs the
 * download, then judges it by the returned text, the files left in the cache, the requests
 * received and the progress events. Cache names derive from the address, so the server must exist
 * before files are planted for it. Cancel and listing tests download on a worker thread and poll
 * for the wanted state before they act.
 */
#include "runtime/download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/digest.h"
#include "app/json.h"
#include "app/unique_fd.h"
#include "runtime/part_digest.h"
#include "support/fake_invoke.h"
#include "support/https_test_server.h"
#include "support/raw_server.h"
#include "support/temp_data_root.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::FakeApp;
using testing::RawAnswer;
using testing::RawServer;

// The finished file's path; the target lock is given back at once.
Result<fs::path> path_of(Result<DownloadedFile> done) {
    // The argument is taken by value, so its listing entry ends together with its lock. A test
    // that needs either to last must hold the whole DownloadedFile instead.
    if (!done) return fail(done.error());
    return done->path;
}


// Ends with the blank line, so a body can be appended directly. Headers are passed without line
// endings, and no length is added: leaving Content-Length out makes the close of the connection
// mark the end of the body, and announcing more than is sent makes a cut transfer.
std::string head(int status, const std::string& reason, const std::vector<std::string>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    return out + "Connection: close\r\n\r\n";
}

// The quotes are part of the ETag: the resume state stores the value as received, and the If-Range
// header sends it back in the same form.
std::string ok_answer(const std::string& body, const std::string& etag = "\"v1\"") {
    return head(200, "OK", {"Content-Length: " + std::to_string(body.size()), "ETag: " + etag}) + body;
}

// Appending the line ending anchors the match at the end, so "Range: bytes=1000-" does not match a
// request for "bytes=1000-1999". The start is not anchored, and case matters.
bool has_header(const std::string& request, const std::string& line) {
    return request.find(line + "\r\n") != std::string::npos;
}

// The part of a progress payload that tests compare. A JSON null becomes an empty optional, which
// keeps an unknown total apart from a total of zero and a step without text apart from one with an
// empty text.
struct Progress {
    std::string stage;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t attempt = 0;
    std::optional<std::string> message;
};

// Builds a fresh list, in order, from the events recorded so far, so a test can call it again and
// again while a worker thread is still downloading. Other events of the app are skipped.
std::vector<Progress> progress_of(const FakeApp& app) {
    std::vector<Progress> out;
    for (const auto& e : app.events()) {
        if (e.name != kDownloadProgressEvent) continue;
        const auto& o = e.payload.as_object();
        Progress p;
        p.stage = std::string(o.at("stage").as_string());
        p.downloaded = o.at("downloaded_bytes").to_number<std::uint64_t>();
        if (!o.at("total_bytes").is_null()) p.total = o.at("total_bytes").to_number<std::uint64_t>();
        p.attempt = o.at("attempt").to_number<std::uint64_t>();
        if (!o.at("message").is_null()) p.message = std::string(o.at("message").as_string());
        out.push_back(p);
    }
    return out;
}

// Folds a run of "downloading" events into one: downloading, downloading, verifying, completed
// gives three entries. Other stages are kept even when repeated, so a second "failed" in a row
// would show.
std::vector<std::string> stages_of(const FakeApp& app) {
    std::vector<std::string> out;
    for (const auto& p : progress_of(app)) {
        // Throttled body events depend on timing; the stage changes do not.
        if (out.empty() || p.stage != "downloading" || out.back() != "downloading") out.push_back(p.stage);
    }
    return out;
}

// A missing file counts as 0 bytes, which is what a download cancelled before its first body byte
// may leave. The error_code form keeps that case from throwing.
std::uint64_t regular_file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The letters repeat every 26 bytes, because 7 and 26 share no factor: a, h, o, v, c and so on.
// Bytes joined at an offset that is wrong by anything but a multiple of 26 therefore differ from
// the original.
std::string package_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// GoogleTest builds a new object for each test, so events and sleeps start empty there. Within one
// test they pile up over all cases, which is why loops use a new address per case and clear
// `sleeps` where they compare it.
class DownloadTest : public ::testing::Test {
protected:
    fs::path cache = testing::make_temp_dir("dl");
    FakeApp app;
    // The delays asked of the sleeper, in order. There is one entry for each pause between
    // attempts, a pause of zero included, so three attempts leave two entries.
    std::vector<milliseconds> sleeps;
    DownloadOptions options;
    const std::string body = package_bytes(300'000);
    // Must stay below `body`: members are initialised in declaration order, and this one reads it.
    const std::string digest = sha256_hex(body);

    void SetUp() override {
        // Returns at once, so retries cost no real time while their delays can still be compared
        // exactly.
        options.sleeper = [this](milliseconds d) { sleeps.push_back(d); };
        // A silent body ends its attempt after 0.3 seconds. Tests that need the silence to last
        // raise this limit themselves.
        options.read_timeout = milliseconds(300);
        options.head_timeout = milliseconds(3000);
    }
    // Uses `options` as they stand at the call, so a test must change them before it. Lock and
    // listing are gone on return, so the same address can be run again in the same test.
    Result<fs::path> run(const std::string& url, std::optional<std::string> sha) {
        return path_of(download_resource_resumable(url, "下载测试包", sha, cache, &app, options));
    }
    // Mirrors the downloader's naming: the files of one download share the hash of the exact
    // address and differ in their extension. Another port or path gives another set.
    fs::path file(const std::string& url, const std::string& ext) const { return cache / (download_id(url) + ext); }
    // The first answer sends 1,000 bytes of the body and then falls silent;
    // a request for the rest gets it as a range.
    RawServer::Handler stall_after_1000_then_resume() const {
        // The handler holds a pointer to the fixture and reads `body` through it, so a server that
        // uses it must be gone before the fixture is.
        return [this](const std::string& req, int) {
            if (has_header(req, "Range: bytes=1000-")) {
                const std::string rest = body.substr(1000);
                return RawAnswer{head(206, "Partial Content",
                                      {"Content-Length: " + std::to_string(rest.size()), "ETag: \"v1\"",
                                       "Content-Range: bytes 1000-299999/300000"}) +
                                 rest};
            }
            // The `true` keeps the connection open after the last byte, so the client meets
            // silence. Without it the close would end the transfer and the test would cover a cut
            // instead. A request with any other range lands here too and stalls again.
            return RawAnswer{head(200, "OK", {"Content-Length: 300000", "ETag: \"v1\""}) + body.substr(0, 1000), true};
        };
    }
    // A part file of `n` bytes with a resume state naming `etag`.
    void seed_part(const std::string& url, std::size_t n, const std::string& etag,
                   std::optional<std::uint64_t> total) {
        // The kept bytes are a true prefix of `body`, so a correct resume passes the digest.
        // `etag` must carry its quotes, and an empty `total` stands for a length the server did
        // not give.
        testing::write_text_file(file(url, ".part"), body.substr(0, n));
        testing::write_text_file(file(url, ".resume.json"), write_resume_state({etag, true, total}));
    }
};

// Covers both ways a body can end: at the announced length and, without one, at the close of the
// connection. Both must leave just the zip of the three cache files looked at here.
TEST_F(DownloadTest, FullDownloadWithAndWithoutLengthVerifiesAndCommits) {
    for (const bool with_length : {true, false}) {
        SCOPED_TRACE(with_length);
        const std::string answer = with_length ? ok_answer(body) : head(200, "OK", {"ETag: \"v1\""}) + body;
        RawServer server([&](const std::string&, int) { return RawAnswer{answer}; });
        const std::string url = server.url(with_length ? "/a.zip" : "/b.zip");
        auto path = run(url, digest);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, file(url, ".zip"));
        EXPECT_EQ(testing::read_text_file(*path), body);
        EXPECT_FALSE(fs::exists(file(url, ".part")));
        EXPECT_FALSE(fs::exists(file(url, ".resume.json")));
        // Asks for the file without compression. Range offsets, lengths and the digest all refer
        // to the file's own bytes and would not fit an encoded body.
        EXPECT_TRUE(has_header(server.requests().at(0), "Accept-Encoding: identity"));
    }
    const auto events = progress_of(app);
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events.back().stage, "completed");
    EXPECT_EQ(events.back().downloaded, body.size());
    // The last run had no Content-Length, so this total cannot come from the response head; it has
    // to follow from the bytes received.
    EXPECT_EQ(events.back().total, body.size());
    // Both runs report to the same app, so the expected stages appear twice in a row.
    const std::vector<std::string> once = {"downloading", "verifying", "completed"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(stages_of(app), twice);
    // First event: offset 0 and nothing known; then the response's total.
    EXPECT_EQ(events[0].downloaded, 0u);
    EXPECT_FALSE(events[0].total);
    // Index 1 belongs to the first run, the one with a Content-Length, so the response already
    // supplies 300,000 here.
    EXPECT_EQ(events[1].total, body.size());
}

TEST_F(DownloadTest, ResumesWithRangeAndIfRangeWhenValidatorHolds) {
    RawServer server([&](const std::string& req, int) {
        // The part is extended just when the range comes with its guard. If-Range makes a server
        // whose file has changed answer 200 with the whole file, rather than 206 with a rest that
        // does not fit the kept bytes.
        if (!has_header(req, "Range: bytes=100000-") || !has_header(req, "If-Range: \"v1\"")) {
            return RawAnswer{ok_answer(body)};
        }
        const std::string rest = body.substr(100000);
        // Both offsets in Content-Range are inclusive: 100000-299999/300000 covers 200,000 bytes,
        // which is also the Content-Length.
        return RawAnswer{head(206, "Partial Content",
                              {"Content-Length: " + std::to_string(rest.size()), "ETag: \"v1\"",
                               "Content-Range: bytes 100000-" + std::to_string(body.size() - 1) + "/" +
                                   std::to_string(body.size())}) +
                         rest};
    });
    const std::string url = server.url();
    seed_part(url, 100000, "\"v1\"", body.size());
    auto path = run(url, digest);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(testing::read_text_file(*path), body);
    ASSERT_EQ(server.requests().size(), 1u);
    const auto events = progress_of(app);
    // The first event already counts the kept bytes and shows the stored total, so the page does
    // not see the download begin at zero.
    EXPECT_EQ(events.at(0).downloaded, 100000u);
    EXPECT_EQ(events.at(0).total, body.size());
}

// The digest covers the kept part as it is on disk, not only the new bytes: a
// kept part that differs from the server's file fails the check, and the next
// attempt fetches everything.
TEST_F(DownloadTest, ResumedDigestCoversTheKeptPart) {
    const std::string total = std::to_string(body.size());
    RawServer server([&](const std::string& req, int) {
        if (!has_header(req, "Range: bytes=100000-")) return RawAnswer{ok_answer(body)};
        const std::string rest = body.substr(100000);
        return RawAnswer{head(206, "Partial Content",
                              {"Content-Length: " + std::to_string(rest.size()), "ETag: \"v1\"",
                               "Content-Range: bytes 100000-" + std::to_string(body.size() - 1) + "/" + total}) +
                         rest};
    });
    const std::string url = server.url();
    seed_part(url, 100000, "\"v1\"", body.size());
    std::string damaged = body.substr(0, 100000);
    // Flips one bit inside the kept part. Size, validator and range all still fit, so the final
    // digest is the one check that can notice it.
    damaged[4321] ^= 0x20;
    testing::write_text_file(file(url, ".part"), damaged);
    auto path = run(url, digest);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(testing::read_text_file(*path), body);
    // One request resumes the damaged part and fails the digest; the second fetches the whole
    // file.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(has_header(server.requests()[1], "Range: bytes=100000-"));
    const auto events = progress_of(app);
    const auto retry = std::find_if(events.begin(), events.end(), [](const Progress& p) { return p.stage == "retrying"; });
    ASSERT_NE(retry, events.end());
    EXPECT_EQ(retry->message, "下载包 SHA256 校验不一致，将重新下载；0.5 秒后重试（第 2/3 次）");
}

// 206 with the rest of `content` from the asked offset, 200 with all of it.
RawAnswer ranged(const std::string& req, const std::string& content) {
    const auto at = req.find("Range: bytes=");
    if (at == std::string::npos) return RawAnswer{ok_answer(content)};
    // "Range: bytes=" is 13 characters long, so the number starts there, and stoul stops at the
    // dash after it. An offset beyond the content would make substr throw, so callers keep parts
    // shorter than the content.
    const std::size_t first = std::stoul(req.substr(at + 13));
    const std::string rest = content.substr(first);
    return RawAnswer{head(206, "Partial Content",
                          {"Content-Length: " + std::to_string(rest.size()), "ETag: \"v1\"",
                           "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(content.size() - 1) +
                               "/" + std::to_string(content.size())}) +
                     rest};
}

// A body of many MiB is handed to the disk in pieces while it arrives (the
// part file is written behind as it grows): whole and resumed near its end,
// the committed file is the server's, byte for byte, and passes its digest.
TEST_F(DownloadTest, ABodyOfManyMiBLandsWholeAndResumed) {
    // The extra 123 bytes make the size, 20,971,643, a multiple of neither 1 MiB nor 64, so the
    // last piece written and the last block hashed are partial ones.
    const std::string large = package_bytes(20 * 1024 * 1024 + 123);
    const std::string large_digest = sha256_hex(large);
    RawServer server([&](const std::string& req, int) { return ranged(req, large); });
    const std::string whole = server.url("/whole.zip");
    auto path = run(whole, large_digest);
    ASSERT_TRUE(path) << path.error();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 20 MiB strings on a mismatch.
    EXPECT_TRUE(testing::read_text_file(*path) == large);

    const std::string resumed = server.url("/resumed.zip");
    // The 7 extra bytes put the resume point inside a 64-byte SHA-256 block. 2 MiB and 116 bytes
    // are left to fetch.
    const std::size_t kept = 18 * 1024 * 1024 + 7;
    // No digest state is planted beside this part, so its 18 MiB must be hashed from the file
    // before the new bytes can be added.
    testing::write_text_file(file(resumed, ".part"), large.substr(0, kept));
    testing::write_text_file(file(resumed, ".resume.json"), write_resume_state({"\"v1\"", true, large.size()}));
    path = run(resumed, large_digest);
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(testing::read_text_file(*path) == large);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(has_header(server.requests()[1], "Range: bytes=" + std::to_string(kept) + "-"));
}

// The midstate of the first `n` bytes (a multiple of 64) of `bytes`.
Sha256Midstate midstate_of(const std::string& bytes, std::size_t n) {
    // SHA-256 works in blocks of 64 bytes, so a bare state exists just at block boundaries. The
    // result is dereferenced unchecked, which is why `n` has to be a multiple of 64, such as the
    // 131,072 (2,048 blocks) used below.
    Sha256 digest;
    digest.update(std::string_view(bytes).substr(0, n));
    return *digest.midstate();
}

// A resume goes on from the digest state kept beside the part file when that
// state holds for the part file as it is: it is used as it stands, without
// reading the kept bytes, so a state that is wrong for them shows only in the
// final check, which refuses the file and fetches it again. A state left from
// another file or damaged in any way is never used: the kept part is hashed
// from its start and the resume succeeds with one request.
TEST_F(DownloadTest, ResumeGoesOnFromTheKeptDigestStateOnlyWhenItHolds) {
    // 196,708 bytes are kept and the state covers the first 131,072. A resume that uses the state
    // still has to hash the remaining 65,636 kept bytes before the new ones.
    constexpr std::size_t kKept = 3 * 65536 + 100;
    constexpr std::size_t kState = 2 * 65536;  // a state stops at a block boundary before the end
    const auto flip_in_state_line = [](const fs::path& path) {
        std::string text = testing::read_text_file(path);
        // The searched text is 7 characters long, so adding 8 lands on the second character of the
        // value. It is swapped for a different digit, which leaves the line as long and as well
        // formed as before.
        const auto at = text.find("\nstate ") + 8;
        text[at] = text[at] == '0' ? '1' : '0';
        testing::write_text_file(path, text);
    };
    const struct {
        const char* name;
        // False plants a state with one wrong bit. In the cases that spoil the state or the part
        // afterwards this exposes a wrongful use: a resume from it would fail the final digest and
        // cost a second request, while hashing the part from its start needs one.
        bool right_state;
        // Runs after the state is saved and changes the part or the state behind its back; null
        // leaves both as saved.
        std::function<void(const fs::path& part, const fs::path& state)> then;
        std::size_t requests;
    } cases[] = {
        {"state of the kept bytes", true, nullptr, 1},
        {"state wrong for the kept bytes", false, nullptr, 2},
        {"part file replaced by a copy of itself", false,
         [](const fs::path& part, const fs::path&) {
             // The copy ends up with the same name, size and bytes but is another file on disk, so
             // the state has to be tied to the file itself and not just to its path or length.
             const std::string bytes = testing::read_text_file(part);
             testing::write_text_file(fs::path(part.string() + ".copy"), bytes);
             fs::rename(fs::path(part.string() + ".copy"), part);
         },
         1},
        {"part file grown since", false,
         [this](const fs::path& part, const fs::path&) { testing::write_text_file(part, body.substr(0, kKept + 64)); },
         1},
        {"a digit of the state changed", false, [&](const fs::path&, const fs::path& state) { flip_in_state_line(state); },
         1},
        {"state file cut short", false,
         [](const fs::path&, const fs::path& state) {
             const std::string text = testing::read_text_file(state);
             testing::write_text_file(state, text.substr(0, text.size() / 2));
         },
         1},
        {"state file empty", false, [](const fs::path&, const fs::path& state) { testing::write_text_file(state, ""); },
         1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](const std::string& req, int) { return ranged(req, body); });
        const std::string url = server.url("/kept" + std::to_string(++index));
        seed_part(url, kKept, "\"v1\"", body.size());
        Sha256Midstate state = midstate_of(body, kState);
        // Breaks the state while it is still in memory, so it is saved as a well-formed file and
        // loads normally.
        if (!c.right_state) state.words[3] ^= 0x40;
        {
            // The state is saved and loaded against the open part file. The block closes the
            // descriptor before the case changes anything.
            const UniqueFd part(::open(file(url, ".part").c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(part.valid());
            ASSERT_TRUE(save_part_digest_state(file(url, ".part.sha256-state"), part.get(), state));
            // Even the wrong state must load here, which shows that loading does not compare it
            // with the bytes. Any later refusal then comes from what `then` changed.
            ASSERT_TRUE(load_part_digest_state(file(url, ".part.sha256-state"), part.get()));
        }
        if (c.then) c.then(file(url, ".part"), file(url, ".part.sha256-state"));
        // Read after the change, since the range must start at the part's present end: 196,708
        // normally, 196,772 once it has grown by 64.
        const std::uint64_t kept_now = fs::file_size(file(url, ".part"));
        auto path = run(url, digest);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(testing::read_text_file(*path), body);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_TRUE(has_header(requests[0], "Range: bytes=" + std::to_string(kept_now) + "-"));
        if (c.requests == 2) {
            // "Range:" is also contained in "If-Range:", so finding nothing proves that neither
            // header was sent.
            EXPECT_EQ(requests[1].find("Range:"), std::string::npos);
        }
        for (const char* ext : {".part", ".resume.json", ".part.sha256-state"}) EXPECT_FALSE(fs::exists(file(url, ext)));
    }
}

// An attempt that breaks off keeps, beside the part file, the digest state of
// what it had hashed: a state that holds for the part file and is the true
// state of its first bytes; the next run resumes with it and verifies.
TEST_F(DownloadTest, ABrokenTransferKeepsTheDigestStateOfItsPartFile) {
    constexpr std::size_t kSent = 250'000;
    // Atomic because the handler reads it while the test may change it from its own thread.
    std::atomic<bool> refuse_ranges{true};
    RawServer server([&](const std::string& req, int) {
        if (req.find("Range:") == std::string::npos) {
            return RawAnswer{head(200, "OK", {"Content-Length: 300000", "ETag: \"v1\""}) + body.substr(0, kSent)};
        }
        // A 404 is not retried, so the run stops at its second request and leaves the part as the
        // first attempt left it, ready to be inspected.
        if (refuse_ranges) return RawAnswer{head(404, "Not Found", {"Content-Length: 0"})};
        return ranged(req, body);
    });
    const std::string url = server.url();
    auto broken = run(url, digest);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "下载测试包失败：服务器返回 HTTP 404 Not Found");
    ASSERT_EQ(fs::file_size(file(url, ".part")), kSent);
    {
        const UniqueFd part(::open(file(url, ".part").c_str(), O_RDONLY | O_CLOEXEC));
        const auto state = load_part_digest_state(file(url, ".part.sha256-state"), part.get());
        ASSERT_TRUE(state);
        // For 250,000 bytes the furthest possible state is at 249,984, which is 3,906 blocks. A
        // shorter one is accepted too, since any true state of a prefix can be continued.
        EXPECT_LE(state->length, kSent);
        EXPECT_EQ(state->length % 64, 0u);
        // Recomputes the state from the true bytes at the length it claims, so a state with a
        // plausible length but wrong words is caught.
        EXPECT_EQ(state->words, midstate_of(body, state->length).words);
    }
    refuse_ranges = false;
    auto path = run(url, digest);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(testing::read_text_file(*path), body);
    // The offset follows the size of the part file, not the length of the state, which may stop
    // earlier.
    EXPECT_TRUE(has_header(server.requests().back(), "Range: bytes=250000-"));
    EXPECT_FALSE(fs::exists(file(url, ".part.sha256-state")));
}

// The page reads the payload as a record: its keys go out in this order.
TEST_F(DownloadTest, ProgressPayloadKeysKeepTheirOrder) {
    RawServer server([&](const std::string&, int) { return RawAnswer{ok_answer(body)}; });
    ASSERT_TRUE(run(server.url(), digest));
    ASSERT_FALSE(app.events().empty());
    for (const auto& e : app.events()) {
        const std::string text = json::write_compact_ordered(e.payload);
        std::vector<std::size_t> at;
        for (const char* key : {"download_id", "label", "downloaded_bytes", "total_bytes", "attempt", "stage",
                                "message"}) {
            // Searching for the quoted key with its colon keeps a label or message that merely
            // contains the word from matching.
            at.push_back(text.find("\"" + std::string(key) + "\":"));
        }
        EXPECT_TRUE(text.starts_with("{\"download_id\":\"" + download_id(server.url()) + "\",\"label\":")) << text;
        // Checking the last position is enough to prove that each key was found: npos is the
        // largest size_t, so in a sorted list a missing key would force all later positions to
        // npos as well.
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << text;
        EXPECT_EQ(e.payload.as_object().size(), 7u) << text;
    }
}

// Every bad 206 throws the part away; the second attempt starts from zero.
TEST_F(DownloadTest, BadPartialAnswersRestartFromZero) {
    const std::string total = std::to_string(body.size());
    // Each case answers a request from 100000. The first has another ETag, the second starts at
    // byte 5, the third ends before it begins, and the fourth announces 7 bytes for a range of
    // 200,000.
    const struct {
        const char* name;
        std::vector<std::string> headers;
        const char* message;
    } cases[] = {
        {"changed etag", {"ETag: \"v2\"", "Content-Range: bytes 100000-299999/" + total}, "服务器文件或续传区间已变化，将重新下载"},
        {"wrong first byte", {"ETag: \"v1\"", "Content-Range: bytes 5-299999/" + total}, "服务器文件或续传区间已变化，将重新下载"},
        {"unreadable range", {"ETag: \"v1\"", "Content-Range: bytes 9-3/" + total}, "服务器续传区间无效，将重新下载"},
        {"length off", {"ETag: \"v1\"", "Content-Length: 7", "Content-Range: bytes 100000-299999/" + total}, "服务器文件或续传区间已变化，将重新下载"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++index;
        sleeps.clear();
        RawServer server([&](const std::string& req, int) {
            if (req.find("Range:") == std::string::npos) return RawAnswer{ok_answer(body)};
            // The answer is a head with no body. In these cases the headers alone have to be
            // enough to reject it.
            return RawAnswer{head(206, "Partial Content", c.headers)};
        });
        const std::string url = server.url("/partial" + std::to_string(index));
        seed_part(url, 100000, "\"v1\"", body.size());
        auto path = run(url, digest);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(testing::read_text_file(*path), body);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].find("Range:"), std::string::npos);
        // One pause of the first length: the bad answer uses up an attempt like any other failure,
        // and the second attempt succeeds.
        EXPECT_EQ(sleeps, std::vector<milliseconds>{milliseconds(500)});
        bool retried = false;
        for (const auto& p : progress_of(app)) {
            if (p.stage == "retrying" && p.message == std::string(c.message) + "；0.5 秒后重试（第 2/3 次）") retried = true;
        }
        EXPECT_TRUE(retried);
    }
}

// The part already holds the whole file, so nothing lies beyond its end and the server answers
// 416. A digest can prove the part complete, and it is committed after that single request.
// Without a digest nothing vouches for it, so it is fetched anew.
TEST_F(DownloadTest, RangeNotSatisfiableCompletesOnlyWithDigest) {
    RawServer server([&](const std::string& req, int) {
        if (req.find("Range:") != std::string::npos) {
            return RawAnswer{head(416, "Range Not Satisfiable",
                                  {"Content-Range: bytes */" + std::to_string(body.size()), "Content-Length: 0"})};
        }
        return RawAnswer{ok_answer(body)};
    });
    const std::string with = server.url("/with.zip");
    seed_part(with, body.size(), "\"v1\"", body.size());
    ASSERT_TRUE(run(with, digest));
    EXPECT_EQ(server.requests().size(), 1u);

    const std::string without = server.url("/without.zip");
    seed_part(without, body.size(), "\"v1\"", body.size());
    auto path = run(without, std::nullopt);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(testing::read_text_file(*path), body);
    EXPECT_EQ(server.requests().size(), 3u);  // 416, then a whole new download
}

TEST_F(DownloadTest, RetryAfterSetsTheDelayAndNonRetryableStatusesStopAtOnce) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    // A fixed clock makes the delay computed from an HTTP date exact.
    options.clock = [now] { return now; };
    // A delay of 120 seconds is cut to 60, a date 5 seconds ahead gives 5,000 ms and a past date
    // gives zero. An unreadable value falls back to the usual 500 and then 1,500 ms. The 404 names
    // a delay and is still not retried.
    const struct {
        int status;
        std::string reason;
        std::string retry_after;
        std::vector<milliseconds> sleeps;
        std::size_t requests;
    } cases[] = {
        {503, "Service Unavailable", "7", {milliseconds(7000), milliseconds(7000)}, 3},
        {503, "Service Unavailable", "120", {milliseconds(60000), milliseconds(60000)}, 3},
        // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
        {429, "Too Many Requests", "Tue, 14 Nov 2023 22:13:25 GMT", {milliseconds(5000), milliseconds(5000)}, 3},
        {503, "Service Unavailable", "Mon, 13 Nov 2023 00:00:00 GMT", {milliseconds(0), milliseconds(0)}, 3},
        {503, "Service Unavailable", "soon", {milliseconds(500), milliseconds(1500)}, 3},
        {404, "Not Found", "3", {}, 1},
        {204, "No Content", "", {}, 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after + " " + std::to_string(c.status));
        ++index;
        sleeps.clear();
        RawServer server([&](const std::string&, int) {
            std::vector<std::string> headers = {"Content-Length: 0"};
            if (!c.retry_after.empty()) headers.push_back("Retry-After: " + c.retry_after);
            return RawAnswer{head(c.status, c.reason, headers)};
        });
        auto path = run(server.url("/status" + std::to_string(index)), digest);
        ASSERT_FALSE(path);
        const std::string status = std::to_string(c.status) + " " + c.reason;
        // 204 is a success status but brings no file, so it has a text of its own.
        EXPECT_EQ(path.error(), c.status == 204 ? "下载测试包失败：服务器未返回可下载文件：HTTP " + status
                                                : "下载测试包失败：服务器返回 HTTP " + status);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
    // Events pile up over the cases, so the last one belongs to the 204 case.
    EXPECT_EQ(progress_of(app).back().stage, "failed");
    EXPECT_EQ(progress_of(app).back().message, "下载测试包失败：服务器未返回可下载文件：HTTP 204 No Content");
}

TEST_F(DownloadTest, CutBodyKeepsProgressAndResumesNextAttempt) {
    RawServer server([&](const std::string& req, int) {
        if (has_header(req, "Range: bytes=120000-")) {
            const std::string rest = body.substr(120000);
            return RawAnswer{head(206, "Partial Content",
                                  {"Content-Length: " + std::to_string(rest.size()), "ETag: \"v1\"",
                                   "Content-Range: bytes 120000-299999/300000"}) +
                             rest};
        }
        // Announces everything, sends 120000 bytes, hangs up.
        return RawAnswer{head(200, "OK", {"Content-Length: 300000", "ETag: \"v1\""}) + body.substr(0, 120000)};
    });
    auto path = run(server.url(), digest);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(testing::read_text_file(*path), body);
    ASSERT_EQ(server.requests().size(), 2u);
    // The guard comes from the ETag of the answer that was cut; no resume state was planted in
    // this test.
    EXPECT_TRUE(has_header(server.requests()[1], "If-Range: \"v1\""));
    const auto events = progress_of(app);
    const auto retry = std::find_if(events.begin(), events.end(), [](const Progress& p) { return p.stage == "retrying"; });
    ASSERT_NE(retry, events.end());
    // A cut leaves good bytes behind, so the retry event still counts them, and the next request
    // starts from there.
    EXPECT_EQ(retry->downloaded, 120000u);
    EXPECT_EQ(retry->message, "接收文件中断，保留进度后重试；0.5 秒后重试（第 2/3 次）");
}

// The handler stalls again unless asked for the range from 1000, so success with two requests
// shows that the retry went on from the kept bytes.
TEST_F(DownloadTest, StalledBodyTimesOutAndResumes) {
    RawServer server(stall_after_1000_then_resume());
    auto path = run(server.url(), digest);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(testing::read_text_file(*path), body);
    EXPECT_EQ(server.requests().size(), 2u);
}

// With no Content-Length the range itself must bound the body: 100000-100009 allows 10 bytes. The
// surplus makes the answer unusable, and the next attempt has to fetch the whole file to end with
// the right bytes.
TEST_F(DownloadTest, OverLongPartialBodyIsDiscarded) {
    RawServer server([&](const std::string& req, int) {
        if (req.find("Range:") != std::string::npos) {
            // No length: the range says 10 bytes, 20 arrive.
            return RawAnswer{head(206, "Partial Content", {"ETag: \"v1\"", "Content-Range: bytes 100000-100009/300000"}) +
                             std::string(20, 'x')};
        }
        return RawAnswer{ok_answer(body)};
    });
    const std::string url = server.url();
    seed_part(url, 100000, "\"v1\"", body.size());
    auto path = run(url, digest);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(testing::read_text_file(*path), body);
    bool saw = false;
    for (const auto& p : progress_of(app)) {
        // Matches the beginning because the retry event appends the delay and the attempt number.
        if (p.message && p.message->starts_with("服务器响应长度异常，将重新下载")) saw = true;
    }
    EXPECT_TRUE(saw);
}

TEST_F(DownloadTest, DigestMismatchFailsAfterThreeFullDownloads) {
    RawServer server([&](const std::string&, int) { return RawAnswer{ok_answer(body)}; });
    const std::string url = server.url();
    // A well-formed digest that does not fit the body, so the format check passes and each
    // download fails at the final comparison.
    auto path = run(url, std::string(64, 'a'));
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "下载测试包失败：下载包 SHA256 校验不一致，将重新下载");
    EXPECT_EQ(server.requests().size(), 3u);
    // Three attempts have two pauses between them; the last failure is returned without another
    // wait.
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(500), milliseconds(1500)}));
    // The bytes are known to be wrong, so neither they nor their digest state may remain for a
    // later resume.
    EXPECT_FALSE(fs::exists(file(url, ".part")));
    EXPECT_FALSE(fs::exists(file(url, ".part.sha256-state")));
    std::vector<std::string> messages;
    for (const auto& p : progress_of(app)) {
        if (p.stage == "retrying") messages.push_back(*p.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "下载包 SHA256 校验不一致，将重新下载；0.5 秒后重试（第 2/3 次）",
                            "下载包 SHA256 校验不一致，将重新下载；1.5 秒后重试（第 3/3 次）",
                        }));
}

TEST_F(DownloadTest, PreparationFailuresEmitNothing) {
    // One digit short, one too many, and the right length with a letter that is not hexadecimal.
    // Each is refused before the first event, so the page sees no download begin.
    for (const std::string& sha : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        auto path = run("http://127.0.0.1:1/x.zip", sha);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), "下载测试包失败：SHA256 配置格式错误");
    }
    EXPECT_TRUE(app.events().empty());
}

TEST_F(DownloadTest, VerifiedZipIsReusedWithoutARequest) {
    RawServer server([&](const std::string&, int) { return RawAnswer{ok_answer(body)}; });
    const std::string url = server.url();
    testing::write_text_file(file(url, ".zip"), body);
    // Blanks around the digest are tolerated; the reuse would fail if they took part in the
    // comparison.
    auto path = run(url, "  " + digest + " ");
    ASSERT_TRUE(path);
    EXPECT_TRUE(server.requests().empty());
    const auto events = progress_of(app);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].stage, "completed");
    EXPECT_EQ(events[0].message, "复用已校验的下载文件");
    // Without a digest the cached file is never trusted.
    ASSERT_TRUE(run(url, std::nullopt));
    // The count covers both runs: none for the reuse, one for the run without a digest.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, UnparsableAddressFailsInTheFirstAttempt) {
    auto path = run("not a url", std::nullopt);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "下载测试包失败：连接服务器失败");
    // One "downloading" and no "retrying": an address that cannot be parsed ends the run without a
    // second attempt.
    EXPECT_EQ(stages_of(app), (std::vector<std::string>{"downloading", "failed"}));
}

TEST_F(DownloadTest, SameAddressRunsOnceAtATime) {
    // Holds back the server's answer, so the first download is certainly still running when the
    // second call is made.
    std::atomic<bool> release{false};
    RawServer server([&](const std::string&, int) {
        while (!release) std::this_thread::sleep_for(milliseconds(5));
        return RawAnswer{ok_answer(body)};
    });
    const std::string url = server.url();
    std::thread first([&] { EXPECT_TRUE(run(url, digest)); });
    while (server.requests().empty()) std::this_thread::sleep_for(milliseconds(5));
    // A separate app keeps the refused call's events apart from those of the running download.
    FakeApp other;
    auto second = download_resource_resumable(url, "下载测试包", digest, cache, &other, options);
    ASSERT_FALSE(second);
    // Within one process a second call for the same address is turned away at once; it does not
    // wait for the first to finish.
    EXPECT_EQ(second.error(), "下载测试包正在进行，请等待当前下载完成。");
    EXPECT_TRUE(other.events().empty());
    release = true;
    // The join ensures that the first run has given back its lock before the address is used
    // again.
    first.join();
    // Once the first run ended the address is free again (and reuses the zip).
    EXPECT_TRUE(download_resource_resumable(url, "下载测试包", digest, cache, &other, options));
}

TEST_F(DownloadTest, ServerThatNeverAnswersTimesOut) {
    testing::HttpsTestServer server;
    server.route("/silent.zip", testing::TestResponse{.stall_before_head = true});
    options.ca_file = testing::HttpsTestServer::ca_file();
    // The silence is met three times, and the pauses between are merely recorded, so the waits add
    // up to about 0.6 seconds.
    options.head_timeout = milliseconds(200);
    auto path = run(server.url("/silent.zip"), std::nullopt);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "下载测试包失败：连接服务器超时");
    // Three attempts, told by the two retries between them. The server's own
    // count can be lower on a loaded machine: an attempt whose handshake alone
    // outlasts the head limit never gets its request line to the server.
    std::size_t retries = 0;
    for (const auto& p : progress_of(app)) retries += p.stage == "retrying";
    EXPECT_EQ(retries, 2u);
    EXPECT_GE(server.requests().size(), 1u);
    EXPECT_LE(server.requests().size(), 3u);
    server.stop();
}

// Silence is reported while it lasts, in the head wait and in the body alike,
// and a body that stays silent past the read limit ends the attempt; the next
// one resumes from what arrived.
TEST_F(DownloadTest, SilenceIsShownAsAStallAndASilentBodyEndsItsAttempt) {
    // Notices fall due at 1 and 2 seconds of silence. The next would come at 3 seconds, after the
    // read limit of 2.5, so one stalled attempt can show two at most.
    options.stall_notice_after = milliseconds(1000);
    options.stall_notice_every = milliseconds(1000);
    options.read_timeout = milliseconds(2500);
    RawServer server(stall_after_1000_then_resume());
    auto path = run(server.url(), digest);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(testing::read_text_file(*path), body);
    std::vector<Progress> stalls;
    std::optional<Progress> retry;
    for (const auto& p : progress_of(app)) {
        if (p.stage == "downloading" && p.message) stalls.push_back(p);
        if (p.stage == "retrying") retry = p;
    }
    // One notice a second until the read limit; a slow machine may miss the last.
    ASSERT_FALSE(stalls.empty());
    EXPECT_LE(stalls.size(), 2u);
    for (std::size_t i = 0; i < stalls.size(); ++i) {
        // The seconds count the whole silence, not the time since the previous notice: 1 in the
        // first and 2 in the second.
        EXPECT_EQ(stalls[i].message, "下载停滞：已 " + std::to_string(i + 1) + " 秒没有收到数据，正在等待服务器…");
        EXPECT_EQ(stalls[i].downloaded, 1000u);
        EXPECT_EQ(stalls[i].total, 300000u);
        EXPECT_EQ(stalls[i].attempt, 1u);
    }
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->message, "接收文件中断，保留进度后重试；0.5 秒后重试（第 2/3 次）");
    ASSERT_EQ(server.requests().size(), 2u);

    // A server that takes the request and never answers: the stall shows
    // before any head, and the head limit ends each attempt.
    FakeApp silent_app;
    // Leaves room for the notice at 1 second in each attempt but not for one at 2 seconds.
    options.head_timeout = milliseconds(1600);
    // Nothing is sent and the connection stays open, so the wait for the head is what runs out.
    RawServer silent([](const std::string&, int) { return RawAnswer{"", true}; });
    auto silent_path = path_of(download_resource_resumable(silent.url(), "下载测试包", digest, cache, &silent_app, options));
    ASSERT_FALSE(silent_path);
    EXPECT_EQ(silent_path.error(), "下载测试包失败：连接服务器超时");
    EXPECT_EQ(silent.requests().size(), 3u);
    const auto events = progress_of(silent_app);
    const auto first_stall = std::find_if(events.begin(), events.end(), [](const Progress& p) { return p.message.has_value(); });
    ASSERT_NE(first_stall, events.end());
    EXPECT_EQ(first_stall->stage, "downloading");
    EXPECT_EQ(first_stall->message, "下载停滞：已 1 秒没有收到数据，正在等待服务器…");
    EXPECT_EQ(first_stall->downloaded, 0u);
    // The total would come from a response head or a stored resume state, and this address has
    // neither.
    EXPECT_FALSE(first_stall->total);
}

// The user's cancel ends a hung transfer at once, whether the server never
// answered or sent part of the body and went quiet: no further attempt, one
// "failed" event with the cancel text, and the part file kept for a resume.
TEST_F(DownloadTest, CancelStopsAHungTransferAndKeepsWhatArrived) {
    // Limits far beyond the test's life: only the cancel can end these.
    options.head_timeout = milliseconds(600'000);
    options.read_timeout = milliseconds(600'000);
    // The kept bytes wait in the writer's buffer; a stall notice tells they are in.
    options.stall_notice_after = milliseconds(200);
    const struct {
        const char* name;
        std::string answer;
        // The bytes that must be reported and still be on disk after the cancel.
        std::uint64_t kept;
        // Chooses between cancelling this download by its id and cancelling every running one by
        // giving none.
        bool by_id;
    } cases[] = {
        {"accepts and never answers", "", 0, true},
        {"sends part, then stalls", head(200, "OK", {"Content-Length: 300000", "ETag: \"v1\""}) + body.substr(0, 1000),
         1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp events;
        RawServer server([&](const std::string&, int) { return RawAnswer{c.answer, true}; });
        const std::string url = server.url();
        // Written by the worker and read here after the join, which is what makes the access
        // without a lock correct.
        std::optional<Result<fs::path>> outcome;
        std::thread worker([&] { outcome = path_of(download_resource_resumable(url, "下载测试包", digest, cache, &events, options)); });
        // Cancel once the transfer is under way (and, with a body, its bytes are in).
        const auto under_way = [&] {
            if (server.requests().empty()) return false;
            if (c.kept == 0) return true;
            const auto p = progress_of(events);
            return std::any_of(p.begin(), p.end(), [&](const Progress& e) { return e.downloaded >= c.kept; });
        };
        while (!under_way()) std::this_thread::sleep_for(milliseconds(5));
        // An id that is not running answers false and must leave the real download alone.
        EXPECT_FALSE(cancel_resource_download(std::string(64, '0')));
        // The id's temporary string lives until the whole call has ended, so the view into it
        // stays valid while the cancel runs.
        EXPECT_TRUE(cancel_resource_download(c.by_id ? std::optional<std::string_view>(download_id(url)) : std::nullopt));
        // Joined before the assertions that may leave the test: destroying a thread that is still
        // joinable ends the program.
        worker.join();
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), "已取消下载。");
        EXPECT_EQ(server.requests().size(), 1u);
        const auto p = progress_of(events);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.back().stage, "failed");
        EXPECT_EQ(p.back().message, "已取消下载。");
        EXPECT_EQ(p.back().downloaded, c.kept);
        EXPECT_EQ(regular_file_size_or_zero(file(url, ".part")), c.kept);
        // A resume state is of use only with bytes to resume from, so the case that received
        // nothing leaves none.
        EXPECT_EQ(fs::exists(file(url, ".resume.json")), c.kept > 0);
        // Nothing runs any more: the same address may start again.
        EXPECT_FALSE(cancel_resource_download(download_id(url)));
    }
}

// A cancel during the pause between attempts ends the download there.
TEST_F(DownloadTest, CancelDuringTheRetryPauseEndsTheDownload) {
    options.sleeper = nullptr;  // the real pause, which a cancel cuts short
    RawServer server([&](const std::string&, int) {
        // Asks for a pause of 30 seconds, long enough that the cancel is sure to fall inside it.
        return RawAnswer{head(503, "Service Unavailable", {"Retry-After: 30", "Content-Length: 0"})};
    });
    const std::string url = server.url();
    std::optional<Result<fs::path>> outcome;
    std::thread worker([&] { outcome = run(url, digest); });
    const auto retrying = [&] {
        const auto p = progress_of(app);
        return std::any_of(p.begin(), p.end(), [](const Progress& e) { return e.stage == "retrying"; });
    };
    while (!retrying()) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(cancel_resource_download(download_id(url)));
    worker.join();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error(), "已取消下载。");
    EXPECT_EQ(server.requests().size(), 1u);
    // No second "downloading" follows "retrying", so the pause itself was ended and no new attempt
    // began.
    EXPECT_EQ(stages_of(app), (std::vector<std::string>{"downloading", "retrying", "failed"}));
}

// A page loaded mid-way learns what runs: the download is listed with its
// last payload while it transfers, stays listed while its finished file is in
// use, and is gone once the caller lets the file go.
TEST_F(DownloadTest, RunningDownloadsAreListedUntilTheirFileIsLetGo) {
    RawServer server(stall_after_1000_then_resume());
    const std::string url = server.url();
    // The stall lasts until the test has seen it (a read time-out short
    // enough for a quick test could pass before a loaded machine's first
    // look), and its notice soon shows the part it has.
    options.read_timeout = milliseconds(600'000);
    options.stall_notice_after = milliseconds(200);
    // Takes the id and stage of each line at the moment of the call.
    const auto listed = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& line : running_resource_downloads()) {
            const auto& o = line.as_object();
            out.emplace_back(std::string(o.at("download_id").as_string()), std::string(o.at("stage").as_string()));
        }
        return out;
    };
    // The list belongs to the whole process, so this also requires that earlier tests have let go
    // of their files.
    EXPECT_TRUE(listed().empty());
    std::optional<Result<DownloadedFile>> first;
    // Lets the polling loop end if the download finishes early; the test then fails at an
    // assertion instead of hanging.
    std::atomic<bool> ended = false;
    std::thread worker([&] {
        first.emplace(download_resource_resumable(url, "下载测试包", digest, cache, &app, options));
        ended = true;
    });
    // The line as the stall shows it: downloading, with the part it has.
    const auto has_part = [&] {
        const auto p = progress_of(app);
        return std::any_of(p.begin(), p.end(), [](const Progress& e) { return e.downloaded >= 1000; });
    };
    std::optional<json::Object> stalled_line;
    while (!stalled_line && !ended) {
        // Read before the list, so a line is accepted only after an event has shown the 1,000
        // bytes.
        const bool part = has_part();
        for (const auto& line : running_resource_downloads()) {
            const auto& o = line.as_object();
            if (part && o.at("stage").as_string() == "downloading") stalled_line = o;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_EQ(running_resource_downloads().size(), 1u);
    // Needed because the read limit is ten minutes here: without the cut the worker would sit in
    // the stall and the join would wait for it.
    server.close_held();  // the cut ends the stall, the retry takes the rest
    worker.join();
    ASSERT_TRUE(stalled_line) << "the stalled download was never listed as downloading";
    EXPECT_EQ(stalled_line->at("download_id").as_string(), download_id(url));
    EXPECT_EQ(stalled_line->at("label").as_string(), "下载测试包");
    ASSERT_TRUE(first && *first) << (first ? first->error() : "");
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::string>>{{download_id(url), "completed"}}));
    {
        // Moving hands over the key and leaves 0 behind, so resetting `first` must not remove the
        // line. The end of this block destroys the real owner, and the line goes with it.
        const DownloadedFile moved = std::move(**first);
        first.reset();
        EXPECT_EQ(listed().size(), 1u);
    }
    EXPECT_TRUE(listed().empty());

    // A cancelled one leaves the list with its install's failure.
    RawServer hung([&](const std::string&, int) { return RawAnswer{"", true}; });
    std::optional<Result<DownloadedFile>> second;
    std::thread stalled([&] {
        second.emplace(download_resource_resumable(hung.url(), "下载测试包", digest, cache, &app, options));
    });
    while (hung.requests().empty()) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, std::string>>{{download_id(hung.url()), "downloading"}}));
    EXPECT_TRUE(cancel_resource_download(download_id(hung.url())));
    stalled.join();
    ASSERT_TRUE(second && !*second);
    // The failed result carries no DownloadedFile that could keep the line alive.
    EXPECT_TRUE(listed().empty());
}

// Resumes over TLS with a Last-Modified date as the validator in place of an ETag. The stored date
// must equal the one the route sends, otherwise the kept 5,000 bytes would not belong to the
// served file.
TEST_F(DownloadTest, HttpsServerWithRanges) {
    testing::HttpsTestServer server;
    server.route("/pkg.zip", [&](const testing::TestRequest& request) {
        auto response = testing::range_response(request, body);
        response.headers.emplace_back("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
        return response;
    });
    options.ca_file = testing::HttpsTestServer::ca_file();
    const std::string url = server.url("/pkg.zip");
    testing::write_text_file(file(url, ".part"), body.substr(0, 5000));
    testing::write_text_file(file(url, ".resume.json"),
                             write_resume_state({"Tue, 14 Nov 2023 22:13:20 GMT", false, body.size()}));
    auto path = run(url, digest);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(testing::read_text_file(*path), body);
    ASSERT_EQ(server.requests().size(), 1u);
    // One ranged request is the whole exchange; the first 5,000 bytes are not sent again.
    EXPECT_EQ(server.requests()[0].header("range"), "bytes=5000-");
}

TEST(ResumeStateTest, RoundTripAndRefusals) {
    // The quotes of the ETag are escaped inside the JSON string, and the keys have a fixed order,
    // so the exact text can be compared.
    EXPECT_EQ(write_resume_state({"\"e\"", true, 12}), R"({"validator":"\"e\"","use_etag":true,"total_bytes":12})");
    // Key order is free on reading, an unknown key is ignored and total_bytes may be absent.
    const auto read = parse_resume_state(R"({"use_etag":false,"validator":"x","extra":1})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->validator, "x");
    EXPECT_FALSE(read->total_bytes);
    // Refused are a missing use_etag, a repeated validator, a validator that is not a string, an
    // array in place of an object, and text that is cut off.
    for (const char* bad : {R"({"validator":"x"})", R"({"validator":"x","use_etag":true,"validator":"y"})",
                            R"({"validator":1,"use_etag":true})", "[]", "{"}) {
        EXPECT_FALSE(parse_resume_state(bad)) << bad;
    }
}

TEST(RetryAfterTest, DatesAreCheckedStrictly) {
    // With the clock at the Unix epoch, the delay for a date equals its Unix time.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(0));
    EXPECT_EQ(parse_retry_after("+3", now), milliseconds(3000));
    // 29 February 1972 is 365 + 365 + 59 = 789 days after the epoch, and 789 times 86,400 seconds
    // gives 68,169,600 seconds. The date also proves that leap days are accepted in leap years.
    EXPECT_EQ(parse_retry_after("Thu, 29 Feb 1972 00:00:00 GMT", now), milliseconds(68169600000LL));
    // Refused in turn: 29 February in a common year, a lower-case month, hour 24, a zone other
    // than GMT, a negative number and a fraction.
    for (const char* bad : {"Mon, 29 Feb 1971 00:00:00 GMT", "Mon, 01 jan 1971 00:00:00 GMT",
                            "Mon, 01 Jan 1971 24:00:00 GMT", "Mon, 01 Jan 1971 00:00:00 UTC", "-1", "1.5"}) {
        EXPECT_FALSE(parse_retry_after(bad, now)) << bad;
    }
}

}  // namespace
}  // namespace tarvo::runtime
