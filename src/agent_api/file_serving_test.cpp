/*
 * Checks the media route and the kit's static pages by calling their functions directly and
 * turning each answer into its wire form, with the body read from disk as a client would get it.
 * Tables pair a request with the exact status, headers and bytes. The last test instead starts a
 * real server and reads a huge file over a socket, because memory use shows only there. Several
 * tests need special files or the process-wide open fault, which must be cleared before the next
 * request.
 */
#include "agent_api/file_serving.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "agent_api/api_test_support.h"
#include "support/hostile_paths.h"

namespace tarvo::agent_api {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::make_temp_dir;
using tarvo::testing::write_text_file;

// One answer flattened for comparison. Header fields are empty when the answer has no such header.
struct Served {
    int status = 0;
    std::string body;
    std::string content_type;
    std::string content_range;  // empty when absent
    std::string accept_ranges;
    std::string location;
};


// Streams the body as well, and wire_body checks on the way that its length is the announced one.
Served on_wire(const LocalApiResponse& answer) {
    auto wire = to_wire(answer, "http://127.0.0.1:17651");
    Served s;
    s.status = wire.status;
    s.body = apitest::wire_body(wire);
    s.content_type = std::string(wire.header("Content-Type").value_or(""));
    s.content_range = std::string(wire.header("Content-Range").value_or(""));
    s.accept_ranges = std::string(wire.header("Accept-Ranges").value_or(""));
    s.location = std::string(wire.header("Location").value_or(""));
    return s;
}

// Calls the route without the router, so the query is exactly the text after the '?'.
Served get_file(std::string_view query, std::optional<std::string> range = std::nullopt) {
    http::Request r;
    r.method = "GET";
    if (range) r.headers.push_back({"range", *range});
    return on_wire(serve_local_media_file(query, r));
}

// The i * 7 part repeats after 256 bytes; the i / 251 part shifts it slowly, so a body cut 256
// bytes off its place still differs from the expected one.
std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return out;
}

TEST(LocalFile, RangesOfAVideoAndOfOtherFiles) {
    const fs::path dir = make_temp_dir("files");
    // 20 MiB, so a piece of 8 MiB can end well inside the file.
    const std::string video = patterned(20971520);
    write_text_file(dir / "clip.mp4", video);
    // The start of the same pattern, which lets the loop compare both files against video. The
    // upper-case extension checks that case is folded.
    write_text_file(dir / "pic.PNG", video.substr(0, 5000));
    write_text_file(dir / "doc.json", R"({"a":1})");
    const std::string v = "path=" + (dir / "clip.mp4").string();
    const std::string png = "path=" + (dir / "pic.PNG").string();
    const std::string doc = "path=" + (dir / "doc.json").string();
    // offset and length give the slice of the file the body must equal. Bounds are inclusive:
    // 20971000 to 20971519 is 520 bytes. A range that is malformed, reversed, a list or past the
    // end counts as absent, so the video answers with its first 8388608 bytes while the image and
    // the JSON come whole with 200.
    struct Case {
        std::string query;
        std::optional<std::string> range;
        int status;
        std::string content_range;
        std::uint64_t offset;
        std::uint64_t length;
    } cases[] = {
        {v, std::nullopt, 206, "bytes 0-8388607/20971520", 0, 8388608},
        {v, "bytes=10000000-", 206, "bytes 10000000-18388607/20971520", 10000000, 8388608},
        {v, "bytes=-100", 206, "bytes 20971420-20971519/20971520", 20971420, 100},
        {v, " bytes=+5 - 9 ", 206, "bytes 5-9/20971520", 5, 5},
        {v, "bytes=20971000-99999999999", 206, "bytes 20971000-20971519/20971520", 20971000, 520},
        {v, "bytes=0-1,5-9", 206, "bytes 0-8388607/20971520", 0, 8388608},
        {v, "bytes=a-b", 206, "bytes 0-8388607/20971520", 0, 8388608},
        {v, "bytes=30000000-", 206, "bytes 0-8388607/20971520", 0, 8388608},
        {v, "bytes=9-5", 206, "bytes 0-8388607/20971520", 0, 8388608},
        {v, "bytes=-0", 206, "bytes 0-8388607/20971520", 0, 8388608},
        {v, "bytes=99999999999999999999-", 206, "bytes 0-8388607/20971520", 0, 8388608},
        {png, "bytes=0-99", 206, "bytes 0-99/5000", 0, 100},
        {png, "bytes=0-1,5-9", 200, "", 0, 5000},
        {png, std::nullopt, 200, "", 0, 5000},
        {doc, "bytes=100-", 200, "", 0, 7},
    };
    for (const auto& c : cases) {
        const auto s = get_file(c.query, c.range);
        const std::string label = c.query + " " + c.range.value_or("<none>");
        EXPECT_EQ(s.status, c.status) << label;
        EXPECT_EQ(s.content_range, c.content_range) << label;
        EXPECT_EQ(s.accept_ranges, "bytes") << label;
        // The temporary string lives as long as the reference bound to it.
        const std::string& whole = c.query == doc ? std::string(R"({"a":1})") : video;
        // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of body.
        EXPECT_TRUE(s.body == whole.substr(c.offset, c.length)) << label << ": body of " << s.body.size() << " bytes";
    }
    EXPECT_EQ(get_file(v).content_type, "video/mp4");
    EXPECT_EQ(get_file(png).content_type, "image/png");
    EXPECT_EQ(get_file(doc).content_type, "application/json; charset=utf-8");
}

TEST(LocalFile, PathsAndTheirAnswers) {
    const fs::path dir = make_temp_dir("paths");
    write_text_file(dir / "a b.bin", "first");
    write_text_file(dir / "second", "second");
    write_text_file(dir / "empty.mp4", "");
    const std::string a = (dir / "a b.bin").string();
    std::string encoded;
    // Writes the blank as '+' and each slash as "%2F", so the file is found only if the query
    // value is decoded.
    for (char c : a) encoded += c == ' ' ? std::string("+") : c == '/' ? std::string("%2F") : std::string(1, c);

    auto s = get_file("path=" + encoded);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, "first");
    EXPECT_EQ(s.content_type, "application/octet-stream");
    s = get_file("path=" + a + "&path=" + (dir / "second").string());
    EXPECT_EQ(s.body, "first") << "the first path parameter wins";
    // An empty video has no byte range to offer, so it is a 200 and not the usual 206.
    s = get_file("path=" + (dir / "empty.mp4").string());
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, "");

    // "paths" must not pass for "path". A bare "path" counts as given but empty, so it fails as a
    // file that is not found and not as a missing parameter. The upper-case scheme is looked up on
    // disk instead of redirected.
    struct Case {
        std::string query;
        int status;
        std::string body;
    } cases[] = {
        {"", 400, R"({"error":"missing_path","ok":false})"},
        {"paths=x", 400, R"({"error":"missing_path","ok":false})"},
        {"path", 404, R"({"error":"file_not_found","ok":false})"},
        {"path=" + dir.string(), 404, R"({"error":"file_not_found","ok":false})"},
        {"path=HTTPS://example.com/a.mp4", 404, R"({"error":"file_not_found","ok":false})"},
    };
    for (const auto& c : cases) {
        s = get_file(c.query);
        EXPECT_EQ(s.status, c.status) << c.query;
        EXPECT_EQ(s.body, c.body) << c.query;
    }
    // The address is decoded once before it goes into Location, so the escaped '?' and '=' come
    // back as themselves.
    s = get_file("path=https%3A%2F%2Fexample.com%2Fa.mp4%3Fx%3D1");
    EXPECT_EQ(s.status, 302);
    EXPECT_EQ(s.location, "https://example.com/a.mp4?x=1");

    // The fault is process-wide and is lifted right after the request, before the results are
    // looked at.
    detail::set_file_open_fault(dir / "second");
    s = get_file("path=" + (dir / "second").string());
    detail::clear_file_open_fault();
    EXPECT_EQ(s.status, 400);
    // Only the start is compared, since the rest is the system's wording of the error.
    EXPECT_TRUE(s.body.starts_with(R"({"error":"读取文件失败：)")) << s.body;
}

// A query value with every byte escaped, so a NUL reaches the route as the
// agent sent it (%00).
std::string escaped(std::string_view text) {
    std::string out;
    // Room for '%', two hex digits and the closing NUL.
    char piece[4];
    // Unsigned, because a negative char would be widened and printed with more than two digits. A
    // blank becomes "%20".
    for (unsigned char c : text) {
        std::snprintf(piece, sizeof piece, "%%%02X", c);
        out += piece;
    }
    return out;
}

// The table is keyed by the kind of path, and at() throws for a kind without an entry, so a new
// kind in the helper cannot pass unnoticed.
TEST(LocalFile, WhatIsNotAPlainFileIsRefusedAtOnceAndALinkIsFollowed) {
    const fs::path dir = make_temp_dir("hostile");
    const auto paths = tarvo::testing::make_hostile_paths(dir, ".png");
    const std::map<std::string, std::pair<int, std::string>> expected = {
        {"fifo", {404, R"({"error":"file_not_found","ok":false})"}},
        {"socket", {404, R"({"error":"file_not_found","ok":false})"}},
        {"directory", {404, R"({"error":"file_not_found","ok":false})"}},
        {"missing", {404, R"({"error":"file_not_found","ok":false})"}},
        // The route serves any file of the user by its path, so a link to
        // one is served as the file it names.
        {"link_out", {200, std::string(tarvo::testing::kHostileSecret)}},
        {"nul", {400, R"({"error":"路径含有 NUL 字符，已拒绝。","ok":false})"}},
    };
    for (const auto& p : paths) {
        Served s;
        // Opening a pipe for reading normally waits for a writer. The time limit turns such a hang
        // into a failure.
        ASSERT_TRUE(tarvo::testing::finishes_within([&] { s = get_file("path=" + escaped(p.path)); })) << p.kind;
        EXPECT_EQ(s.status, expected.at(p.kind).first) << p.kind;
        EXPECT_EQ(s.body, expected.at(p.kind).second) << p.kind;
    }
    // The file before the NUL is served when named as it is.
    EXPECT_EQ(get_file("path=" + escaped((dir / "real.png").string())).body, tarvo::testing::kHostileSecret);
    // A redirect never carries a NUL into its header.
    EXPECT_EQ(get_file("path=https://example.com/a%00.png").status, 400);
    // A link whose target is gone names no file.
    fs::create_symlink(dir / "gone.png", dir / "dangling.png");
    // Links are followed here, so what counts is the absent target: 404, as for any missing file.
    EXPECT_EQ(get_file("path=" + escaped((dir / "dangling.png").string())).status, 404);
}

// Ranges are measured on the link's target: 990 to the end of 1000 bytes is 10 bytes. The type
// follows from the name that was asked for.
TEST(LocalFile, ALinkedRecordingIsServedInRanges) {
    const fs::path dir = make_temp_dir("linked");
    write_text_file(dir / "recording.mp4", std::string(1000, 'v'));
    fs::create_directories(dir / "task" / "input");
    fs::create_symlink(dir / "recording.mp4", dir / "task" / "input" / "source.mp4");
    const auto s = get_file("path=" + escaped((dir / "task" / "input" / "source.mp4").string()), "bytes=990-");
    EXPECT_EQ(s.status, 206);
    EXPECT_EQ(s.content_type, "video/mp4");
    EXPECT_EQ(s.body, std::string(10, 'v'));
}

// Any name other than "workbench" and "cover" selects the handwrite pages.
std::optional<LocalApiResponse> asset(std::string_view which, const fs::path& dir, std::string_view path) {
    if (which == "workbench") return serve_workbench_asset(dir, path);
    if (which == "cover") return serve_cover_template_asset(dir, path);
    return serve_handwrite_preview_asset(dir, path);
}

// Calls each mapping function alone, so prefixes they share cannot hide a wrong match. Any path
// under "/tarvo/" gives the workbench page, even one ending in ".js". A doubled slash is 400 for
// the handwrite pages, where the rest of the path is used as it stands.
TEST(StaticPages, MapPathsToKitFiles) {
    const fs::path kit = make_temp_dir("kit");
    const fs::path wb = workbench_public_dir(kit);
    const fs::path cover = cover_skill_assets_dir(kit);
    const fs::path hand = handwrite_skill_assets_dir(kit);
    write_text_file(wb / "index.html", "<html>wb</html>");
    write_text_file(wb / "app.js", "js");
    write_text_file(cover / "theme-previews/all-covers.html", "gallery");
    write_text_file(cover / "cover-templates/p1.png", "p1");
    write_text_file(cover / "custom-cover-templates/c1.png", "c1");
    write_text_file(hand / "preview.html", "hand");
    write_text_file(hand / "img/a.png", "img");
    // The name really contains "%20"; it is found only if the path is not decoded.
    write_text_file(hand / "a%20b.png", "literal");
    write_text_file(hand / "PAGE.HTML", "upper");
    write_text_file(hand / "page.htm", "htm");
    const std::string invalid = R"({"ok":false,"error":"invalid_asset_path"})";
    const std::string missing = R"({"ok":false,"error":"asset_not_found"})";
    struct Case {
        const char* which;
        fs::path dir;
        const char* path;
        int status;
        std::string body;
        const char* type;
    } cases[] = {
        {"workbench", wb, "/ai-editing/workbench", 200, "<html>wb</html>", "text/html; charset=utf-8"},
        {"workbench", wb, "/ai-editing/workbench/", 200, "<html>wb</html>", "text/html; charset=utf-8"},
        {"workbench", wb, "/tarvo/job-1/main.js", 200, "<html>wb</html>", "text/html; charset=utf-8"},
        {"workbench", wb, "/ai-editing/workbench/assets/app.js", 200, "js", "application/javascript; charset=utf-8"},
        {"workbench", wb, "/ai-editing/workbench/assets/none.js", 404, missing, "application/json; charset=utf-8"},
        {"cover", cover, "/tarvo/cover-templates/", 200, "gallery", "text/html; charset=utf-8"},
        {"cover", cover, "/tarvo/cover-templates/  ", 200, "gallery", "text/html; charset=utf-8"},
        {"cover", cover, "/tarvo/cover-templates/all-covers.html", 200, "gallery", "text/html; charset=utf-8"},
        {"cover", cover, "/tarvo/cover-templates/p1.png", 200, "p1", "image/png"},
        {"cover", cover, "/tarvo/cover-templates/assets/cover-templates/p1.png", 200, "p1", "image/png"},
        {"cover", cover, "/tarvo/cover-templates/assets/custom-cover-templates/c1.png", 200, "c1", "image/png"},
        {"cover", cover, "/tarvo/custom-cover-templates/c1.png", 200, "c1", "image/png"},
        {"cover", cover, "/tarvo/custom-cover-templates/", 404, missing, "application/json; charset=utf-8"},
        {"cover", cover, "/tarvo/cover-templates/a..b.png", 400, invalid, "application/json; charset=utf-8"},
        {"hand", hand, "/tarvo/handwrite-preview/", 200, "hand", "text/html; charset=utf-8"},
        {"hand", hand, "/tarvo/handwrite-preview/img\\a.png", 200, "img", "image/png"},
        {"hand", hand, "/tarvo/handwrite-preview/a%20b.png", 200, "literal", "image/png"},
        {"hand", hand, "/tarvo/handwrite-preview/PAGE.HTML", 200, "upper", "text/html; charset=utf-8"},
        {"hand", hand, "/tarvo/handwrite-preview/page.htm", 200, "htm", "application/octet-stream"},
        {"hand", hand, "/tarvo/handwrite-preview/C:/Windows/win.ini", 400, invalid, "application/json; charset=utf-8"},
        {"hand", hand, "/tarvo/handwrite-preview//etc/passwd", 400, invalid, "application/json; charset=utf-8"},
        {"hand", hand, "/tarvo/handwrite-preview/..\\..\\x", 400, invalid, "application/json; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const auto answer = asset(c.which, c.dir, c.path);
        // Stops the test here, as the next line reads the value.
        ASSERT_TRUE(answer) << c.path;
        const auto s = on_wire(*answer);
        EXPECT_EQ(s.status, c.status) << c.path;
        EXPECT_EQ(s.body, c.body) << c.path;
        EXPECT_EQ(s.content_type, c.type) << c.path;
    }
    // No answer means that the path belongs to someone else, which is different from a 404.
    // "/tarvo" without its slash is not under "/tarvo/".
    for (const char* other : {"/ai-editing/workbench/other.js", "/tarvo", "/status"}) {
        EXPECT_FALSE(serve_workbench_asset(wb, other)) << other;
    }
    // The prefixes include the final slash, so the bare folder names are not claimed.
    EXPECT_FALSE(serve_cover_template_asset(cover, "/tarvo/cover-templates"));
    EXPECT_FALSE(serve_handwrite_preview_asset(hand, "/tarvo/handwrite-preview"));
}

TEST(StaticPages, IconIsBuiltInAndAnUnreadableFileIsAnError) {
    const fs::path kit = make_temp_dir("kit2");
    const fs::path wb = workbench_public_dir(kit);
    // Nothing has been written to the folder yet, so the icon can only come from the program
    // itself.
    const auto icon = on_wire(*serve_workbench_asset(wb, "/ai-editing/workbench/assets/app-icon.png"));
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.content_type, "image/png");
    EXPECT_TRUE(icon.body.starts_with("\x89PNG\r\n\x1a\n"));
    // Bytes 16 to 23 of a PNG hold width and height, each as four bytes with the highest first: 00
    // 00 04 00 is 1024. The length 8 is passed because the text contains zero bytes.
    EXPECT_EQ(icon.body.substr(16, 8), std::string("\0\0\x04\0\0\0\x04\0", 8)) << "1024 by 1024";

    write_text_file(wb / "index.html", "page");
    // Spelled as serve_asset_file joins it, folder and relative name, since the fault matches on
    // equal paths only.
    detail::set_file_open_fault(wb / "index.html");
    const auto s = on_wire(*serve_workbench_asset(wb, "/tarvo/demo"));
    detail::clear_file_open_fault();
    EXPECT_EQ(s.status, 500);
    EXPECT_EQ(s.body, R"({"ok":false,"error":"asset_read_failed"})");
}

// Text checks on the URL cannot catch these names: none contains ".." or begins with '/'. Only
// opening the file shows where it leads.
TEST(StaticPages, AKitFileThatLeadsOutOfItsFolderIsRefused) {
    const fs::path kit = make_temp_dir("kit3");
    const fs::path wb = workbench_public_dir(kit);
    write_text_file(wb / "index.html", "page");
    const auto paths = tarvo::testing::make_hostile_paths(wb, ".js");
    // A folder of the kit that is a link to somewhere else.
    const fs::path elsewhere = make_temp_dir("elsewhere");
    // An ordinary file behind a linked folder. It is refused for where it lies and not for being a
    // link itself.
    write_text_file(elsewhere / "app.js", tarvo::testing::kHostileSecret);
    fs::create_symlink(elsewhere, wb / "linked");
    // A link that stays inside the kit's folder is followed as a folder on the way.
    fs::create_symlink(wb, wb / "self");
    const std::string refused = R"({"ok":false,"error":"invalid_asset_path"})";
    const std::string missing = R"({"ok":false,"error":"asset_not_found"})";
    // A link as the last component and a folder that leads outside both give 403 with the same
    // body, so the secret text must not appear. Pipes, sockets and folders are 404. "self" leads
    // back into the same folder, which is allowed.
    const struct {
        std::string rel;
        int status;
        std::string body;
    } cases[] = {
        {"fifo.js", 404, missing},       {"socket.js", 404, missing}, {"directory.js", 404, missing},
        {"link_out.js", 403, refused},   {"linked/app.js", 403, refused},
        {"self/index.html", 200, "page"},
    };
    for (const auto& c : cases) {
        Served s;
        // The pipe among the cases could block the open for good, hence the time limit.
        ASSERT_TRUE(tarvo::testing::finishes_within(
            [&] { s = on_wire(*serve_workbench_asset(wb, "/ai-editing/workbench/assets/" + c.rel)); }))
            << c.rel;
        EXPECT_EQ(s.status, c.status) << c.rel;
        EXPECT_EQ(s.body, c.body) << c.rel;
    }
}

// Peak resident memory of this process since the last reset, in KiB.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The number follows the six characters of the label; stol skips the blanks before it and
        // stops at the unit.
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    // No such line was found. The caller asserts a positive first reading, so this cannot pass as
    // a small peak.
    return -1;
}

// Server and client share this process, so the measured peak covers both, and the client side must
// keep little as well. A server that loaded the file into memory would raise the peak by about 3
// GiB.
TEST(LocalFile, AThreeGigabyteFileIsStreamedWithBoundedMemory) {
    // The ".bin" name matters: as sound or video the file would be answered with only its first 8
    // MiB.
    const fs::path file = make_temp_dir("big") / "huge.bin";
    // 3221225472 bytes, more than a signed 32-bit number can hold, so a length cut to that width
    // would show.
    constexpr std::uint64_t kSize = 3ULL * 1024 * 1024 * 1024;
    {
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);  // sparse: no disk used
        // A marker in the last three bytes; the rest of the file reads as zeros. Finding it at the
        // end of the body shows that the final bytes arrived.
        ASSERT_EQ(::pwrite(fd, "END", 3, static_cast<off_t>(kSize - 3)), 3);
        ::close(fd);
    }
    tarvo::testing::TempDataRoot root;
    auto shared = apitest::make_shared_state(apitest::make_queue(apitest::prepared_jobs_db(root.data_root()), {}));
    auto server = LocalApiServer::start(shared);
    ASSERT_TRUE(server) << server.error();
    const auto port = (*server)->port();

    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak
    // Taken after the server is up, so memory used for starting it is not counted.
    const long before = peak_rss_kib();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /ai-editing/file?path=" + file.string() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Read and drop the body in small pieces, keeping only its length and last bytes.
    std::string head;
    std::uint64_t body_bytes = 0;
    std::string tail;
    std::vector<char> buffer(1 << 16);
    bool in_body = false;
    // Runs until the server closes, an error occurs or nothing arrives for 10 s. It does not stop
    // at the announced length, so surplus bytes would be counted too.
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;  // 10 s without a byte: the answer stalled
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        // The head may arrive in several reads, so it is collected until the blank line is
        // complete. What follows that line in the same read is already body and starts both the
        // count and the tail.
        if (!in_body) {
            head.append(piece);
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            in_body = true;
            tail = head.substr(end + 4);
            body_bytes = tail.size();
            head.resize(end);
            continue;
        }
        body_bytes += piece.size();
        tail.append(piece);
        // Cutting after each read keeps the tail from growing with the body, which would spoil the
        // measurement.
        if (tail.size() > 3) tail.erase(0, tail.size() - 3);
    }
    ::close(fd);
    const long after = peak_rss_kib();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find("Content-Length: 3221225472"), std::string::npos) << head;
    EXPECT_EQ(body_bytes, kSize);
    EXPECT_EQ(tail, "END");
    // Rules out the -1 of a failed reading, which would make the difference below meaningless.
    ASSERT_GT(before, 0);
    // The limit is 262144 KiB, or 256 MiB, against 3145728 KiB for the whole file. It leaves room
    // for buffers and the allocator but not for a copy of the body.
    EXPECT_LT(after - before, 256 * 1024) << "peak memory grew by " << (after - before) << " KiB";
}

}  // namespace
}  // namespace tarvo::agent_api
