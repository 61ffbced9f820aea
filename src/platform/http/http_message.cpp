// What handlers use of requests and answers: headers, query values, ranges
// and files served piece by piece.
#include "platform/http/http_server.h"

#include "app/http_client.h"
#include "app/query_string.h"
#include "app/text.h"
#include "platform/http/file_stream.h"
#include "platform/http/wire_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

namespace tarvo::http {

using detail::all_digits;
using detail::ascii_lower;
using detail::find_header;
using detail::parse_u64_saturating;
using detail::trim_ows;

namespace {

// Bounds the memory one streamed file holds at a time. A 200,000-byte body goes out in at least
// four pieces, as three full ones carry 196,608 bytes.
constexpr std::size_t kFileChunk = 64 * 1024;

// Closes its descriptor exactly once. Copying is ruled out because a second close could hit an
// unrelated file that has since been given the same number.
struct FileHandle {
    int fd;
    explicit FileHandle(int f) : fd(f) {}
    ~FileHandle() { ::close(fd); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
};

}  // namespace

bool iequals(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

// Overwrites the first header that matches, which keeps its place and the spelling of its name;
// any later duplicate stays as it is. Without a match the header goes to the end.
void Response::set_header(std::string_view name, std::string value) {
    for (auto& h : headers) {
        if (iequals(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::move(value)});
}

Response Response::text(int status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.push_back({"Content-Type", std::move(content_type)});
    return r;
}

std::string_view reason_phrase(int status) {
    // One table for the whole client: the client's and the server's phrases agree.
    const auto phrase = http_reason_phrase(status);
    return phrase.empty() ? std::string_view("Unknown") : phrase;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
    return percent_decode_strict(text, plus_as_space);
}

// Walks the pairs from left to right and returns at the first one whose name matches and whose
// value decodes. In "k=%zz&k=ok" the first value is broken, so the loop goes on and gives "ok".
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Moves on before the pair is judged, so that the `continue` below cannot look at the same
        // pair twice.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq), true);
        if (!key || *key != name) continue;
        // A name without '=' has an empty value, which is not the same as absent: "flag&x=1" gives
        // "" for flag.
        auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (value) return value;
    }
    return std::nullopt;
}

// Anything malformed falls back to the whole body. Unsatisfiable is kept for a well-formed range
// that selects no byte of this size.
RangeSelection select_range(std::optional<std::string_view> range_header, std::uint64_t size) {
    const RangeSelection whole{RangeSelection::whole, 0, size};
    if (!range_header) return whole;
    std::string_view ranges = trim_ows(*range_header);
    const auto eq = ranges.find('=');
    if (eq == std::string_view::npos || !iequals(trim_ows(ranges.substr(0, eq)), "bytes")) return whole;
    ranges = trim_ows(ranges.substr(eq + 1));
    if (ranges.find(',') != std::string_view::npos) return whole;
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view first_text = trim_ows(ranges.substr(0, dash));
    const std::string_view last_text = trim_ows(ranges.substr(dash + 1));
    const RangeSelection unsatisfiable{RangeSelection::unsatisfiable, 0, 0};

    // The suffix form asks for the last n bytes. With size 10, "-3" gives offset 7 and length 3,
    // while "-30" is cut to 10 and gives offset 0.
    if (first_text.empty()) {
        if (!all_digits(last_text)) return whole;
        std::uint64_t suffix = parse_u64_saturating(last_text);
        if (suffix == 0 || size == 0) return unsatisfiable;
        suffix = std::min(suffix, size);
        return {RangeSelection::partial, size - suffix, suffix};
    }
    if (!all_digits(first_text)) return whole;
    const std::uint64_t first = parse_u64_saturating(first_text);
    // An open end starts as the largest value and is cut to the last byte below, so "2-" and
    // "2-100" take the same path.
    std::uint64_t last = UINT64_MAX;
    if (!last_text.empty()) {
        if (!all_digits(last_text)) return whole;
        last = parse_u64_saturating(last_text);
        if (last < first) return whole;
    }
    // This also catches an empty file, so size - 1 on the next line cannot wrap below zero.
    if (first >= size) return unsatisfiable;
    last = std::min(last, size - 1);
    // Both ends are inclusive, hence the + 1: "5-100" of 10 bytes ends at 9 and has length 5.
    return {RangeSelection::partial, first, last - first + 1};
}

// Reads with pread at a position of its own, so the descriptor's file offset is neither used nor
// moved.
void stream_file_range(int fd, std::uint64_t offset, std::uint64_t length, std::size_t chunk, BodyWriter& out) {
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk)), '\0');
    std::uint64_t pos = offset;
    std::uint64_t left = length;
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(pos));
        // A signal interrupted the read before any byte came; position and remainder are
        // unchanged, so the same read is repeated.
        if (n < 0 && errno == EINTR) continue;
        // A read error or a file that shrank leaves the body short: the
        // server drops the connection rather than pad it.
        if (n <= 0) return;
        if (!out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
        // Advances by what was read, not by what was asked for, since pread may return less.
        pos += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
}

Response file_response(const Request& request, int fd, std::string content_type) {
    // Taking ownership first means every early return below closes the descriptor. It is shared
    // because std::function needs a copyable callable and FileHandle cannot be copied.
    auto file = std::make_shared<FileHandle>(fd);
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) return Response::text(500, "Internal Server Error");
    // Opening a directory for reading succeeds, so it is turned away here, before its size is
    // taken for a body length.
    if (!S_ISREG(st.st_mode)) return Response::text(403, "Forbidden");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const RangeSelection sel = select_range(request.header("Range"), size);
    if (sel.kind == RangeSelection::unsatisfiable) {
        Response r = Response::text(416, "Range Not Satisfiable");
        r.set_header("Content-Range", "bytes */" + std::to_string(size));
        return r;
    }
    Response r;
    r.status = sel.kind == RangeSelection::partial ? 206 : 200;
    r.set_header("Content-Type", std::move(content_type));
    r.set_header("Accept-Ranges", "bytes");
    if (sel.kind == RangeSelection::partial) {
        // The last position is inclusive: offset 70000 with length 70002 ends at 140001. A partial
        // selection has at least one byte, so the subtraction cannot wrap.
        r.set_header("Content-Range", "bytes " + std::to_string(sel.offset) + "-" +
                                          std::to_string(sel.offset + sel.length - 1) + "/" + std::to_string(size));
    }
    r.stream_length = sel.length;
    // Runs after this function has returned, so it captures the numbers by value and shares the
    // file handle, which keeps the file open until the last copy of the callback is gone.
    r.stream = [file, offset = sel.offset, length = sel.length](BodyWriter& out) {
        stream_file_range(file->fd, offset, length, kFileChunk, out);
    };
    return r;
}

Response file_response(const Request& request, const std::filesystem::path& path, std::string content_type) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a part of the path before the last is a plain file, so nothing can
        // exist below it.
        if (errno == ENOENT || errno == ENOTDIR) return Response::text(404, "Not Found");
        if (errno == EACCES || errno == EPERM) return Response::text(403, "Forbidden");
        return Response::text(500, "Internal Server Error");
    }
    return file_response(request, fd, std::move(content_type));
}

std::string content_type_for(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext) c = ascii_lower(c);
    // The size must equal the number of entries. A larger one would be filled up with empty pairs,
    // and a name without an extension would match those and get an empty type.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".bmp", "image/bmp"},
        {".ico", "image/x-icon"},
        {".avif", "image/avif"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},
        {".ogg", "audio/ogg"},
        {".oga", "audio/ogg"},
        {".flac", "audio/flac"},
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".mov", "video/quicktime"},
        {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& [e, type] : kTypes) {
        if (ext == e) return std::string(type);
    }
    return "application/octet-stream";
}

}  // namespace tarvo::http
