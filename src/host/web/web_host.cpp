/*
 * Answers loopback HTTP requests for the page: handle() checks Host and Origin, then picks one
 * serve_ method by path. A command call blocks its request thread on a PendingCall until the
 * dispatcher's reply callback or stop() wakes it. An event subscriber instead gets a callback that
 * drains an EventStream which emit() fills. mutex_ guards the stopping flag, the stream list and
 * the waiting calls; where it is held together with a stream's or call's own mutex, it is taken
 * first. start() draws the secret before the server opens, and stop() wakes the waiters before the
 * server ends.
 */
#include "host/web/web_host.h"

#include "shell/service_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "shell/csp.h"
#include "shell/frontend_assets.h"

namespace tarvo::web {

namespace {

using http::Request;
using http::Response;
using Clock = std::chrono::steady_clock;

// Counted from the last ping, not the last event, so the first quiet moment after a long busy
// stretch can bring a ping at once.
constexpr auto kPingInterval = std::chrono::seconds(15);
// A stream whose client reads slower than events come is dropped past this.
constexpr std::size_t kMaxQueuedEventBytes = 16 * 1024 * 1024;

class MainWindow final : public host::Window {
public:
    std::string label() const override { return "main"; }
};

// Gives two lowercase digits per byte, high half first: 0xa7 becomes "a7", and the 32 bytes
// start() asks for become 64 characters. A failed draw gives an error, not a shorter string.
Result<std::string> random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t filled = 0;
    while (filled < bytes) {
        // getrandom may hand over fewer bytes than asked, so each round goes on from where the
        // last one stopped.
        const ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    // Unsigned matters here: a signed byte of 0x80 or more would shift to a negative index into
    // kDigits.
    for (unsigned char c : raw) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 0xf]);
    }
    return hex;
}

Response forbidden() { return Response::text(403, "Forbidden"); }

// The body is a bare JSON string, not an object. Failed commands and refusals made by serve_ipc
// itself both come through here, so the page parses one error shape.
Response json_error(int status, std::string_view message) {
    std::string body;
    json::write_string(body, message);
    Response r = Response::text(status, std::move(body), "application/json");
    r.set_header("Cache-Control", "no-store");
    return r;
}

// The answer to a call the stopping client will not finish: the page shows
// it to the user like any other error.
constexpr std::string_view kHostStopping = "客户端正在关闭，本次操作未完成，请重新打开客户端后重试。";

Response method_not_allowed(std::string allow) {
    Response r = Response::text(405, "Method Not Allowed");
    r.set_header("Allow", std::move(allow));
    return r;
}

bool is_get(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Cuts the parameters off: "application/octet-stream ; x=1" gives "application/octet-stream".
// Without a semicolon the whole text stays. The result points into the argument, which has to
// outlive it.
std::string_view media_type(std::string_view content_type) {
    content_type = content_type.substr(0, content_type.find(';'));
    while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t')) {
        content_type.remove_suffix(1);
    }
    return content_type;
}

}  // namespace

// One subscriber's mailbox. mutex guards both the queue and the flag; closed only ever goes from
// false to true, and it ends the stream even when events are still queued.
struct WebHost::EventStream {
    std::mutex mutex;
    std::condition_variable wake;
    std::string queued;  // whole events, ready for the wire
    bool closed = false;
};

// Where the waiting request thread and the command's reply meet. The reply callbacks share
// ownership, so an answer that comes after stop() has released the waiter still has somewhere to
// land.
struct WebHost::PendingCall {
    std::mutex mutex;
    std::condition_variable done;
    // Empty means not answered yet; a command's error is an answer too. The pieces callback also
    // sets this, to a default Reply, so one wait condition covers both kinds of success.
    std::optional<ipc::Reply> reply;
    // A success written as it is sent, instead of reply's text.
    std::optional<ipc::ReplyPieces> pieces;
    bool cancelled = false;
};

WebHost::WebHost(WebHostOptions options, std::shared_ptr<ipc::Dispatcher> dispatcher, shell::AssetScope& scope)
    : options_(std::move(options)),
      dispatcher_(std::move(dispatcher)),
      scope_(scope),
      window_(std::make_shared<MainWindow>()),
      csp_(shell::content_security_policy(options_.web_service_origin)),
      index_html_([this] {
          const auto* index = shell::find_frontend_asset("/index.html");
          return index ? shell::inject_service_meta(index->data, options_.web_service_origin) : std::string();
      }()),
      server_(
          [this] {
              http::ServerOptions server = options_.server;
              server.port = options_.port;
              return server;
          }(),
          [this](const Request& r) { return handle(r); }) {}

// The mutex and the lists that handlers use are declared after server_ and so are destroyed before
// it. Stopping has to come first, while they all still exist.
WebHost::~WebHost() { stop(); }

Result<std::uint16_t> WebHost::start() {
    // serve_ipc hands commands a shared handle taken from this same weak pointer. A host without a
    // shared owner would answer its calls with 503, so it is refused at the start.
    if (weak_from_this().expired()) return fail("the web host must be owned by a std::shared_ptr");
    secret_ = TRY(random_hex(32));
    port_ = TRY(server_.start());
    return port_;
}

// Browsers do not send the part after '#' to a server, so the secret stays out of the page request
// and its Referer.
std::string WebHost::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/#secret=" + secret_; }

// The flag is set in the same locked section that walks the lists. A call or subscriber has
// therefore either registered earlier and is woken here, or sees the flag and gets 503.
void WebHost::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& weak : streams_) {
            if (auto stream = weak.lock()) {
                // The flag changes under the waiter's own mutex. Otherwise a waiter could find it
                // false, miss the notification and then go to sleep.
                std::lock_guard stream_lock(stream->mutex);
                stream->closed = true;
                stream->wake.notify_all();
            }
        }
        streams_.clear();
        // Entries are left in the set: each released request thread erases its own.
        for (const auto& call : pending_) {
            std::lock_guard call_lock(call->mutex);
            call->cancelled = true;
            call->done.notify_all();
        }
    }
    // Called without mutex_, because the released request threads still need that lock to erase
    // their calls before they can finish.
    server_.stop();
}

// Skips streams that have ended but that no emit() has pruned yet.
std::size_t WebHost::event_stream_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& weak : streams_) n += weak.expired() ? 0 : 1;
    return n;
}

// Builds the text once and appends it to every open queue; the network writes happen on the
// streams' side, so a slow client does not hold up the emitter.
void WebHost::emit(std::string_view event, const json::Value& payload) {
    // A line break in the name would end the field early and garble the stream.
    std::string message = "event: ";
    for (char c : event) {
        if (c != '\r' && c != '\n') message += c;
    }
    message += "\ndata: ";
    // An event is a record of its emitter's: its keys go out in the order it
    // built them.
    json::write_to(message, payload, json::WriteOptions{.key_order = json::KeyOrder::insertion});
    message += "\n\n";

    std::lock_guard lock(mutex_);
    std::erase_if(streams_, [&message](const std::weak_ptr<EventStream>& weak) {
        auto stream = weak.lock();
        if (!stream) return true;
        std::lock_guard stream_lock(stream->mutex);
        // Over the limit the stream is closed rather than the event skipped, so a client does not
        // go on with a silent gap. With 16,777,000 bytes queued, a 216-byte message just fits and
        // a 217-byte one closes the stream.
        if (stream->queued.size() + message.size() > kMaxQueuedEventBytes) {
            stream->closed = true;
        } else {
            stream->queued += message;
        }
        stream->wake.notify_all();
        return stream->closed;
    });
}

Status WebHost::allow_asset_dir(const std::filesystem::path& dir) { return scope_.allow_dir(dir); }

std::filesystem::path WebHost::resource_dir() const { return scope_.resource_dir(); }


// Without the empty test, an empty candidate would match before start() has drawn a secret.
bool WebHost::secret_matches(std::string_view candidate) const {
    // Constant time in the content: only the (public) length shows.
    if (secret_.empty() || candidate.size() != secret_.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < candidate.size(); ++i) {
        // Equal bytes add nothing, and a bit once set stays set, so one difference anywhere leaves
        // diff nonzero without ending the loop early.
        diff |= static_cast<unsigned char>(candidate[i] ^ secret_[i]);
    }
    return diff == 0;
}

bool WebHost::trusted_origin(const Request& request) const {
    // Both checks keep other sites out: a page elsewhere cannot name our
    // Host (DNS rebinding) nor send our Origin.
    const std::string port = std::to_string(port_);
    const auto host = request.header("Host");
    if (!host || !(http::iequals(*host, "127.0.0.1:" + port) || http::iequals(*host, "localhost:" + port))) {
        return false;
    }
    // Browsers leave Origin out of ordinary navigations, so its absence is accepted. When present
    // it must match in full, scheme and port included.
    if (const auto origin = request.header("Origin")) {
        return http::iequals(*origin, "http://127.0.0.1:" + port) || http::iequals(*origin, "http://localhost:" + port);
    }
    return true;
}

// Routes on the path as sent, still percent-encoded; each serve_ method decodes its own part. So
// "/%69pc/echo" is looked up as an embedded file, not run as a command.
Response WebHost::handle(const Request& request) {
    if (!trusted_origin(request)) return forbidden();
    Response response;
    const std::string_view path = request.path;
    if (path == "/health") {
        response = is_get(request) ? Response::text(200, "ok") : method_not_allowed("GET, HEAD");
    } else if (path.starts_with("/ipc/")) {
        response = request.method == "POST" ? serve_ipc(request) : method_not_allowed("POST");
    } else if (path == "/events") {
        response = request.method == "GET" ? serve_events(request) : method_not_allowed("GET");
    } else if (path.starts_with("/asset/")) {
        response = is_get(request) ? serve_asset(request) : method_not_allowed("GET, HEAD");
    } else if (path.starts_with("/preview-audio/")) {
        response = is_get(request) ? serve_preview_audio(request) : method_not_allowed("GET, HEAD");
    } else {
        response = is_get(request) ? serve_embedded(request) : method_not_allowed("GET, HEAD");
    }
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    return response;
}

// Asks for no secret, since the page has to load before its script can read the secret from the
// fragment.
Response WebHost::serve_embedded(const Request& request) {
    const auto key = http::percent_decode(request.path);
    if (!key) return Response::text(404, "Not Found");
    Response response;
    // The index is served from index_html_, because the copy in the asset table lacks the service
    // meta tag.
    if (*key == "/" || *key == "/index.html") {
        if (index_html_.empty()) return Response::text(404, "Not Found");
        response = Response::text(200, index_html_, "text/html; charset=utf-8");
        response.set_header("Cache-Control", "no-cache");
    } else {
        const auto* entry = shell::find_frontend_asset(*key);
        if (entry == nullptr) return Response::text(404, "Not Found");
        response = Response::text(200, std::string(entry->data), std::string(entry->content_type));
        // The bundler names these by content hash: they never change under one name.
        if (key->starts_with("/assets/")) response.set_header("Cache-Control", "public, max-age=31536000, immutable");
    }
    response.set_header("Content-Security-Policy", csp_);
    return response;
}

// Holds its request thread until the command answers or the host stops; there is no timeout.
// Refusals by secret give 403, bad input and command errors 400, a stopping host 503.
Response WebHost::serve_ipc(const Request& request) {
    const auto secret = request.header("X-Tarvo-Secret");
    if (!secret || !secret_matches(*secret)) return forbidden();
    auto command = http::percent_decode(std::string_view(request.path).substr(5));
    if (!command) return json_error(400, "invalid command name");

    ipc::Invoke invoke;
    invoke.command = std::move(*command);
    const auto content_type = request.header("Content-Type");
    if (content_type && http::iequals(media_type(*content_type), "application/octet-stream")) {
        // Raw bytes skip the JSON parser, even when there are none. Any other non-empty body must
        // parse as JSON, whatever its Content-Type says, and an empty one leaves the payload at
        // its default.
        invoke.payload = ipc::RawPayload{request.body};
    } else if (!request.body.empty()) {
        auto parsed = json::parse(request.body);
        if (!parsed) return json_error(400, "invalid JSON body: " + parsed.error());
        invoke.payload = std::move(*parsed);
    }
    // Null while the host is being destroyed: nothing may start then.
    invoke.app = weak_from_this().lock();
    if (!invoke.app) return json_error(503, kHostStopping);
    invoke.window = window_;

    auto call = std::make_shared<PendingCall>();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return json_error(503, kHostStopping);
        pending_.insert(call);
    }
    // Both callbacks own a share of the call and touch neither the host nor this frame, so they
    // may run on another thread, before invoke_handler returns or after the wait is over.
    invoke.reply = ipc::ReplyChannel(
        [call](ipc::Reply reply) {
            std::lock_guard lock(call->mutex);
            call->reply = std::move(reply);
            call->done.notify_all();
        },
        [call](ipc::ReplyPieces pieces) {
            std::lock_guard lock(call->mutex);
            call->pieces = std::move(pieces);
            call->reply = ipc::Reply();
            call->done.notify_all();
        });
    dispatcher_->invoke_handler(std::move(invoke));

    std::optional<ipc::Reply> reply;
    std::optional<ipc::ReplyPieces> pieces;
    {
        std::unique_lock lock(call->mutex);
        // The condition is tested before sleeping, so a reply given inside invoke_handler is not
        // missed.
        call->done.wait(lock, [&] { return call->reply.has_value() || call->cancelled; });
        reply = std::move(call->reply);
        pieces = std::move(call->pieces);
    }
    {
        std::lock_guard lock(mutex_);
        pending_.erase(call);
    }
    // Tests the reply, not the cancelled flag: an answer that arrived just as the host was
    // stopping is still delivered.
    if (!reply) return json_error(503, kHostStopping);
    if (!*reply) return json_error(400, reply->error());
    Response response = Response::text(200, pieces ? std::string() : std::move(**reply), "application/json");
    if (pieces) {
        // The same head and bytes as the whole text, which is never made.
        response.stream_length = pieces->size;
        // Runs after serve_ipc has returned, so it owns the writer. The piece callback has no
        // result to report, so a failed write leaves by exception; the type is local, and other
        // exceptions pass through.
        response.stream = [write = std::move(pieces->write)](http::BodyWriter& out) {
            struct ClientGone {};
            try {
                write([&](std::string_view piece) {
                    if (!out.write(piece)) throw ClientGone{};
                });
            } catch (const ClientGone&) {
                // Nobody reads the rest: the server cuts the answer off.
            }
        };
    }
    response.set_header("Cache-Control", "no-store");
    return response;
}

// The secret comes in the query because a browser's EventSource cannot set request headers.
Response WebHost::serve_events(const Request& request) {
    const auto secret = http::query_param(request.query, "secret");
    if (!secret || !secret_matches(*secret)) return forbidden();
    auto stream = std::make_shared<EventStream>();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return Response::text(503, "Service Unavailable");
        // Registered before the head goes out: nothing emitted after the
        // client sees the answer is lost.
        streams_.push_back(stream);
    }
    Response response;
    response.set_header("Content-Type", "text/event-stream");
    response.set_header("Cache-Control", "no-cache");
    // Subscribers hold no request worker, and past the server's cap of them
    // a newcomer gets 503 (this stream is then dropped unused).
    response.long_lived = true;
    // The stream is owned by this callback alone: when the connection ends,
    // the host's weak reference expires and the client is dropped.
    response.stream = [stream](http::BodyWriter& out) {
        auto next_ping = Clock::now() + kPingInterval;
        while (true) {
            std::string batch;
            {
                std::unique_lock lock(stream->mutex);
                // Short waits, so a client that left is noticed between pings.
                stream->wake.wait_until(lock, std::min(next_ping, Clock::now() + std::chrono::seconds(1)),
                                        [&] { return !stream->queued.empty() || stream->closed; });
                if (stream->closed) return;
                // Takes the whole queue at once and writes it without the lock. Events emitted
                // during a slow write pile up in the emptied queue, which is what the size limit
                // measures.
                batch.swap(stream->queued);
            }
            if (!batch.empty()) {
                if (!out.write(batch)) return;
            } else if (Clock::now() >= next_ping) {
                if (!out.write(": ping\n\n")) return;
                next_ping = Clock::now() + kPingInterval;
            } else if (out.closed()) {
                return;
            }
        }
    };
    return response;
}

// Takes the secret in the query, as media and image elements cannot set headers. Paths the scope
// finds missing give 404, and other refusals 403.
Response WebHost::serve_asset(const Request& request) {
    const auto secret = http::query_param(request.query, "secret");
    if (!secret || !secret_matches(*secret)) return forbidden();
    auto decoded = http::percent_decode(std::string_view(request.path).substr(7));
    if (!decoded || decoded->empty()) return Response::text(404, "Not Found");
    // Both "/asset/%2Fhome%2F..." and "/asset/home/..." name /home/...
    if (decoded->front() != '/') decoded->insert(0, "/");
    const auto decision = scope_.check(*decoded);
    if (decision.verdict == shell::AssetScope::Verdict::missing) return Response::text(404, "Not Found");
    if (decision.verdict != shell::AssetScope::Verdict::allowed) return forbidden();
    // The checked path has no links left; O_NOFOLLOW keeps one from being
    // swapped in at its end meanwhile.
    const int fd = ::open(decision.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // The file can change after the check: one that has vanished is 404, while a link put in its
    // place or a denied open is 403.
    if (fd < 0) return errno == ENOENT ? Response::text(404, "Not Found") : forbidden();
    return http::file_response(request, fd, http::content_type_for(decision.file));
}

Response WebHost::serve_preview_audio(const Request& request) {
    // Decoded before it is tested, so "..%2Fa.mp3" becomes "../a.mp3" and is refused for its
    // slash. A zero byte is refused because open() would read the name only up to it.
    const auto name = http::percent_decode(std::string_view(request.path).substr(15));
    // One plain file name: nothing may reach outside the folder.
    if (!name || name->empty() || name->find('/') != std::string::npos || name->find('\\') != std::string::npos ||
        name->find('\0') != std::string::npos || name->front() == '.') {
        return Response::text(404, "Not Found");
    }
    const std::filesystem::path file = scope_.resource_dir() / "preview-audio" / *name;
    // A plain file of that folder, never a link to somewhere else.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Response::text(404, "Not Found");
    struct stat info {};
    // O_NONBLOCK let a named pipe open without waiting for a writer; this test then turns it away.
    // It asks the open descriptor, not the name, so it judges the very file that would be sent.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Response::text(404, "Not Found");
    }
    // The descriptor is not closed here, so file_response has to take it over.
    return http::file_response(request, fd, http::content_type_for(file));
}

}  // namespace tarvo::web
