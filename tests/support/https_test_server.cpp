/*
 * Runs a small HTTPS server on a loopback port, with a certificate signed by a test CA that is
 * made on first use. One thread accepts connections and gives each its own worker, which does the
 * handshake, reads one request, records it, looks up a handler by path and writes the answer.
 * Responses can also stall or trickle, to exercise a client's timeouts. State holds what the
 * threads share behind one mutex, and stop() wakes whatever still waits before joining every
 * thread. Clients must trust ca_file() for the handshake to succeed.
 */
#include "support/https_test_server.h"

#include "app/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/http_client.h"
#include "app/result.h"
#include "support/temp_data_root.h"

namespace tarvo::testing {

namespace {


// Reports the oldest error in this thread's OpenSSL queue, so call it right after the failing
// call.
[[noreturn]] void openssl_failure(const char* what) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
}

// X509_add_ext stores a copy, so the extension made here is freed here; -1 appends it after the
// others.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (ext == nullptr) openssl_failure("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A CA (no signer) or a server certificate for the loopback names.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* signer, EVP_PKEY* signer_key, long serial) {
    X509* cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, so a slightly differing clock doesn't reject it, until seven days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    // This name belongs to the certificate, so adding an entry changes the certificate directly
    // and nothing is freed.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // Without a signer the subject is also the issuer, which makes the CA self-signed.
    X509_set_issuer_name(cert, signer != nullptr ? X509_get_subject_name(signer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The key identifiers are computed from this context: "hash" from the certificate's own public
    // key, which must be set by now, and "keyid" from the signer's subject key identifier, which
    // the CA branch adds.
    X509V3_set_ctx(&ctx, signer != nullptr ? signer : cert, cert, nullptr, nullptr, 0);
    if (signer == nullptr) {
        add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, &ctx, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
        // Clients check an IP address against the IP entries here, not the DNS ones, and url()
        // uses 127.0.0.1.
        add_extension(cert, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    }
    // The signature covers all the fields and extensions, so it has to come last.
    if (X509_sign(cert, signer_key != nullptr ? signer_key : key, EVP_sha256()) == 0) openssl_failure("sign");
    return cert;
}

// Made once per test process; the keys live until it exits.
struct Material {
    EVP_PKEY* server_key = nullptr;
    X509* server_cert = nullptr;
    std::filesystem::path ca_file;

    // The CA key is needed only to sign the server certificate and is freed afterwards. The file
    // gets the CA certificate alone, for clients to load as their trust root.
    Material() {
        EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        server_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        if (ca_key == nullptr || server_key == nullptr) openssl_failure("key generation");
        X509* ca = make_certificate(ca_key, "Tarvo Test CA", nullptr, nullptr, 1);
        server_cert = make_certificate(server_key, "127.0.0.1", ca, ca_key, 2);
        ca_file = process_sandbox() / "test-ca.pem";
        FILE* out = std::fopen(ca_file.c_str(), "w");
        if (out == nullptr || PEM_write_X509(out, ca) != 1) throw std::runtime_error("cannot write the test CA");
        std::fclose(out);
        X509_free(ca);
        EVP_PKEY_free(ca_key);
    }
};

const Material& material() {
    // Initialised once even when several threads arrive together; an exception leaves it unset,
    // and the next call tries again.
    static const Material instance;
    return instance;
}

Status write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        // SSL_write takes an int length, so each call is given at most 1 MiB.
        const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0) return fail("write");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Returns nothing when the peer closes early, the head passes about 1 MiB without its blank line,
// or the request line lacks two spaces. A read may run past the head, so the surplus in the buffer
// becomes the start of the body.
std::optional<TestRequest> read_request(SSL* ssl) {
    std::string buffer;
    std::size_t head_end = std::string::npos;
    char chunk[4096];
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > (1 << 20)) return std::nullopt;
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    TestRequest request;
    std::string_view head(buffer.data(), head_end);
    auto next_line = [&head]() {
        // The last header line has no line break left, as head stops before the blank line; npos
        // then takes the rest and empties head, which ends the loop below.
        const auto end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        return line;
    };
    const std::string_view request_line = next_line();
    // "GET /a?b=1 HTTP/1.1" splits at the first and last space into method, target and version,
    // and the path becomes "/a". With a single space both positions are equal and the request is
    // dropped.
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    request.method = std::string(request_line.substr(0, sp1));
    request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    request.version = std::string(request_line.substr(sp2 + 1));
    request.path = request.target.substr(0, request.target.find('?'));
    while (!head.empty()) {
        const std::string_view line = next_line();
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    request.body = buffer.substr(head_end + 4);
    if (auto length_text = request.header("content-length")) {
        std::size_t length = 0;
        std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
        while (request.body.size() < length) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            request.body.append(chunk, static_cast<std::size_t>(n));
        }
        // Drops bytes beyond the announced length, since a connection serves one request.
        request.body.resize(length);
    }
    return request;
}

}  // namespace

std::optional<std::string> TestRequest::header(std::string_view name) const {
    // The first match in the order received wins, whatever its letter case.
    for (const auto& [key, value] : headers) {
        if (ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
}

TestResponse range_response(const TestRequest& request, const std::string& content) {
    const auto range = request.header("range");
    TestResponse response;
    response.headers.emplace_back("Accept-Ranges", "bytes");
    if (!range) {
        response.body = content;
        return response;
    }
    std::string_view asked = *range;
    std::uint64_t first = 0;
    // An open range such as "bytes=7-" keeps this default. Empty content is handled apart because
    // size() - 1 would wrap round; any range on it then ends as 416.
    std::uint64_t last = content.empty() ? 0 : content.size() - 1;
    const bool parsed = [&] {
        if (!asked.starts_with("bytes=")) return false;
        asked.remove_prefix(6);
        const auto dash = asked.find('-');
        if (dash == std::string_view::npos) return false;
        if (std::from_chars(asked.data(), asked.data() + dash, first).ec != std::errc()) return false;
        const std::string_view end = asked.substr(dash + 1);
        if (!end.empty() && std::from_chars(end.data(), end.data() + end.size(), last).ec != std::errc()) return false;
        return true;
    }();
    const std::string total = std::to_string(content.size());
    if (!parsed || first >= content.size() || last < first) {
        response.status = 416;
        response.headers.emplace_back("Content-Range", "bytes */" + total);
        return response;
    }
    // An end beyond the content is cut back: "bytes=5-100" of ten bytes becomes 5-9.
    last = std::min<std::uint64_t>(last, content.size() - 1);
    response.status = 206;
    response.headers.emplace_back("Content-Range",
                                  "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total);
    response.body = content.substr(first, last - first + 1);
    return response;
}

// The mutex guards the members declared below it. The context and listening socket are set before
// the acceptor starts, so the threads read them without a lock.
struct HttpsTestServer::State {
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    std::thread acceptor;

    mutable std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopping = false;
    // Sockets still open, so that stop() can shut them down.
    std::set<int> connections;
    std::vector<std::thread> workers;
    std::map<std::string, TestHandler> routes;
    std::vector<TestRequest> requests;

    // Also frees the context when the server's constructor throws after creating it.
    ~State() {
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }

    void wait_for_stop() {
        std::unique_lock lock(mutex);
        stopped_cv.wait(lock, [this] { return stopping; });
    }

    // Sends one response, or the part its stall settings allow. The handler is copied and called
    // without the lock, so it may itself use route() or requests(), and a slow one doesn't hold up
    // other connections.
    void answer(SSL* ssl, const TestRequest& request) {
        TestHandler handler;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            const auto it = routes.find(request.path);
            if (it != routes.end()) handler = it->second;
        }
        TestResponse response = handler ? handler(request) : TestResponse{.status = 404, .body = "no such route"};
        if (response.stall_before_head) {
            wait_for_stop();
            return;
        }
        std::string reason = response.reason;
        if (reason.empty()) reason = std::string(http_reason_phrase(response.status));
        if (reason.empty()) reason = "Status";
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
        // A Content-Length set by the handler is kept as given, so a test can announce a length
        // that differs from the body.
        bool has_length = false;
        for (const auto& [name, value] : response.headers) {
            if (ascii_iequals(name, "content-length")) has_length = true;
            head += name + ": " + value + "\r\n";
        }
        if (!has_length) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        std::string_view body = response.body;
        // The head still announces the full length, as HEAD requires, but no body follows.
        if (request.method == "HEAD") body = {};
        // Cut only after the length was announced: a 100-byte body with stall_after 10 promises
        // 100 bytes, sends 10 and then keeps the connection open.
        if (response.stall_after) body = body.substr(0, std::min(*response.stall_after, body.size()));
        if (!write_all(ssl, head)) return;
        if (response.trickle_interval) {
            for (const char byte : body) {
                {
                    std::unique_lock lock(mutex);
                    // Waits before every byte, so 20 bytes at 50 ms take at least a second; stop()
                    // ends the wait early.
                    if (stopped_cv.wait_for(lock, *response.trickle_interval, [this] { return stopping; })) return;
                }
                if (!write_all(ssl, std::string_view(&byte, 1))) return;
            }
        } else if (!write_all(ssl, body)) {
            return;
        }
        if (response.stall_after) wait_for_stop();
    }

    void serve(int fd) {
        SSL* ssl = SSL_new(ctx);
        if (ssl != nullptr) {
            SSL_set_fd(ssl, fd);
            // A client that rejects the certificate fails here, so its attempt doesn't appear in
            // requests().
            if (SSL_accept(ssl) == 1) {
                if (auto request = read_request(ssl)) answer(ssl, *request);
                // Sends the TLS close notice, which lets the client tell a finished answer from a
                // cut connection.
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
        }
        // Erasing and closing happen under one lock, so stop() can't shut down a descriptor number
        // that has since been reused.
        std::lock_guard lock(mutex);
        connections.erase(fd);
        ::close(fd);
    }

    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // These two concern a single attempt. Other errors end the loop, among them the
                // one that stop() causes by shutting down the listening socket.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard lock(mutex);
            // stop() has already gone through the connections, so one accepted this late would
            // never be woken.
            if (stopping) {
                ::close(fd);
                return;
            }
            connections.insert(fd);
            // Started under the lock, so stop() finds each worker in the list.
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }
};

HttpsTestServer::HttpsTestServer() : state_(std::make_shared<State>()) {
    // A client that hangs up mid-answer must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    const Material& m = material();
    state_->ctx = SSL_CTX_new(TLS_server_method());
    if (state_->ctx == nullptr || SSL_CTX_use_certificate(state_->ctx, m.server_cert) != 1 ||
        SSL_CTX_use_PrivateKey(state_->ctx, m.server_key) != 1) {
        openssl_failure("server context");
    }
    SSL_CTX_set_min_proto_version(state_->ctx, TLS1_2_VERSION);

    state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back; servers can
    // thus run side by side.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (state_->listen_fd < 0 || ::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(state_->listen_fd, 64) != 0 ||
        ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on loopback: " + last_os_error_text());
    }
    port_ = ntohs(addr.sin_port);
    // The raw pointer stays valid because stop() joins this thread before the state goes away. It
    // starts last, when the context and socket are ready.
    state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

HttpsTestServer::~HttpsTestServer() { stop(); }

// The order matters: set the flag, wake the blocked threads, join the acceptor, then join the
// workers.
void HttpsTestServer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        // Makes a second call harmless, such as the destructor's after an explicit stop().
        if (state_->stopping && !state_->acceptor.joinable()) return;
        state_->stopping = true;
        // Wakes every read, write and handshake that still blocks.
        for (int fd : state_->connections) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes the answers that stall or trickle, which wait on the condition and not on a socket.
    state_->stopped_cv.notify_all();
    ::shutdown(state_->listen_fd, SHUT_RDWR);
    // Joined before the descriptor is closed, so the loop can't accept on a reused number. No
    // worker can be added after this.
    if (state_->acceptor.joinable()) state_->acceptor.join();
    ::close(state_->listen_fd);
    {
        // The list is taken out and joined without the lock, because each worker needs the mutex
        // to finish.
        std::lock_guard lock(state_->mutex);
        workers.swap(state_->workers);
    }
    for (auto& worker : workers) worker.join();
}

std::string HttpsTestServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

const std::filesystem::path& HttpsTestServer::ca_file() { return material().ca_file; }

// Replaces an earlier handler for the path and may be called while the server runs. The path
// excludes the query, and the same handler gets every method.
void HttpsTestServer::route(const std::string& path, TestHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes[path] = std::move(handler);
}

void HttpsTestServer::route(const std::string& path, TestResponse response) {
    // The handler keeps the response and returns a fresh copy for each request.
    route(path, [response = std::move(response)](const TestRequest&) { return response; });
}

void HttpsTestServer::redirect(const std::string& from, const std::string& to, int status) {
    route(from, TestResponse{.status = status, .headers = {{"Location", to}}});
}

void HttpsTestServer::serve_with_ranges(const std::string& path, std::string content) {
    route(path, [content = std::move(content)](const TestRequest& request) {
        return range_response(request, content);
    });
}

std::vector<TestRequest> HttpsTestServer::requests() const {
    // Returns a copy, in the order the requests were recorded, since workers may still be adding
    // to the list.
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace tarvo::testing
