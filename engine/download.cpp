/*
 * Downloads the engine archive and small text files over HTTP with libcurl. For the archive, the
 * header callback waits for the blank line that ends the final response's headers. It refuses an
 * error status, takes the Content-Length and creates the partial file. The body callback then
 * writes every byte there and publishes progress, and on success the partial file is renamed to
 * the archive path. Either callback stops the transfer by returning a short count, and keeps its
 * own message, which takes precedence over libcurl's. Proxy and certificate settings come from the
 * environment through system_curl_client.
 */
#include "engine/download.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/ascii.hpp"
#include "platform/curl_handle.hpp"
#include "platform/files.hpp"

namespace orv::engine {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr auto kSizeUpdateSpacing = std::chrono::milliseconds(250);

// libcurl has no time-out per send. The kernel's limit on unacknowledged sent
// data is the same thing at the socket, and it leaves idle reads alone.
int set_write_timeout(void*, curl_socket_t fd, curlsocktype purpose) {
    // Only the transfer's connection sockets get the limit, and the connection proceeds whatever
    // setsockopt returns.
    if (purpose == CURLSOCKTYPE_IPCXN) {
        unsigned ms = kDownloadWriteTimeoutMs;
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    return CURL_SOCKOPT_OK;
}

// The client settings shared by the archive and the digest list.
platform::CurlHandle make_download_handle(const std::string& url, const DownloadClient& client, char* error_buffer) {
    platform::CurlHandle h = platform::new_curl_handle();
    if (!h) return h;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // libcurl writes its detailed message into the caller's buffer, which must outlive the
    // transfer. Both callers keep that buffer on their own stack for the whole call.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, client.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kDownloadConnectTimeoutMs);
    // A transfer whose average rate stays under 1 byte per second for the idle window is aborted,
    // so a stalled read ends while a slow one goes on.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kDownloadReadIdleSeconds);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, set_write_timeout);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kDownloadMaxRedirects);
    // The first request keeps its own scheme (tests serve plain HTTP on
    // loopback); every redirect must be HTTPS.
    std::string scheme = ascii_lower(url.substr(0, url.find("://")));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme == "http" ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (client.proxy) {
        curl_easy_setopt(c, CURLOPT_PROXY, client.proxy->proxy.c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, client.proxy->no_proxy.c_str());
    } else {
        // Without a configured proxy, loopback addresses never go through one, even if libcurl
        // finds one in the environment.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    }
    // A proxy's answers to CONNECT stay out of the header callback, so the blank-line logic sees
    // only the server's responses.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kDownloadBufferBytes);
    if (!client.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.ca_file.c_str());
    if (!client.ca_path.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, client.ca_path.c_str());
    return h;
}

std::string curl_error_text(CURLcode rc, const char* buffer) {
    // libcurl's detailed message is preferred; the generic text for the code is the fallback.
    if (buffer[0] != '\0') return buffer;
    return curl_easy_strerror(rc);
}

// The values of the named header in the response libcurl is reading now, in
// the order they came. Copied: libcurl keeps what it hands out only until the
// next lookup.
std::vector<std::string> header_values(CURL* c, const char* name) {
    std::vector<std::string> values;
    curl_header* h = nullptr;
    // Index 0 with request -1 reads the first occurrence in the latest response, and its amount
    // field tells how many occurrences there are.
    if (curl_easy_header(c, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK) return values;
    const std::size_t amount = h->amount;
    values.push_back(h->value);
    for (std::size_t i = 1; i < amount; ++i)
        if (curl_easy_header(c, name, i, CURLH_HEADER, -1, &h) == CURLHE_OK) values.push_back(h->value);
    return values;
}

// At the blank line that ends a response's headers: whether libcurl goes on
// past this response, an interim one or a redirect it follows.
bool response_passed_over(CURL* c) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;
    if (status < 300 || status >= 400) return false;
    // A 3xx with a non-empty Location is one libcurl follows, since redirects are enabled; without
    // one, the 3xx is the final response.
    for (const std::string& location : header_values(c, "Location"))
        if (!location.empty()) return true;
    return false;
}

// The last Content-Length of the response libcurl is reading now; 0 when none.
std::uint64_t content_length(CURL* c) {
    std::vector<std::string> values = header_values(c, "Content-Length");
    // A missing or malformed value gives 0, which switches progress to MiB counts.
    return values.empty() ? 0 : parse_content_length(values.back());
}

struct ArchiveSink {
    CURL* curl;
    const std::string* partial_path;
    const PublishProgress* publish;
    DownloadProgress progress;
    int fd = -1;
    bool body_started = false;
    std::uint64_t received = 0;
    std::optional<std::string> failure;  // our own failure, when we stopped the transfer

    bool open_partial() {
        auto opened = platform::open_empty_file(*partial_path);
        if (!opened) {
            failure = "no se pudo crear descarga: " + opened.error();
            return false;
        }
        fd = opened.value();
        return true;
    }

    void close_file() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

size_t archive_header(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<ArchiveSink*>(user);
    size_t len = size * n;
    // Only the blank line that ends a header block matters; once the body has
    // begun, what follows are trailers.
    const bool blank = len > 0 && (data[0] == '\r' || data[0] == '\n');
    // Example: for a 301 with a Location followed by a 200, the first blank line is passed over,
    // and only the 200's blank line reaches the checks below.
    if (sink->body_started || !blank || response_passed_over(sink->curl)) return len;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
        sink->failure = "descarga Ollama HTTP " + std::to_string(status);
        // Returning fewer bytes than given makes libcurl abort the transfer, and the stored
        // message is reported in place of libcurl's.
        return 0;
    }
    sink->progress.total = content_length(sink->curl);
    // The partial file is created only once the final status is below 400, so an error page never
    // lands in it.
    if (!sink->open_partial()) return 0;
    sink->body_started = true;
    return len;
}

size_t archive_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<ArchiveSink*>(user);
    size_t len = size * n;
    if (!sink->body_started) {
        // A response without a header block of its own.
        if (!sink->open_partial()) return 0;
        sink->body_started = true;
    }
    size_t done = 0;
    while (done < len) {
        // Writes repeat until the whole chunk is in, since write may take only part of it.
        ssize_t w = ::write(sink->fd, data + done, len - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            sink->failure = "escritura descarga: " + std::string(std::strerror(errno));
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    sink->received += len;
    // after_read decides whether an update is due; most chunks publish nothing.
    if (auto update = sink->progress.after_read(sink->received, std::chrono::steady_clock::now()))
        (*sink->publish)(update->message, update->percent);
    return len;
}

struct TextSink {
    std::string body;
    std::size_t max_bytes = 0;
    bool too_large = false;
};

size_t text_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    size_t len = size * n;
    // Example: with a maximum of 4096 and 4000 bytes held, a 100-byte chunk is refused, while
    // reaching exactly 4096 is allowed.
    if (sink->body.size() + len > sink->max_bytes) {
        sink->too_large = true;
        return 0;
    }
    sink->body.append(data, len);
    return len;
}

}  // namespace

std::optional<DownloadProgress::Update> DownloadProgress::after_read(std::uint64_t received,
                                                                     std::chrono::steady_clock::time_point now) {
    if (total > 0) {
        // received is capped at total, so more bytes than announced still show 100. Example: 50 of
        // 200 bytes gives 25, which is published once, until the figure changes.
        std::uint64_t pct = (received < total ? received : total) * 100 / total;
        if (static_cast<int>(pct) == last_percent) return std::nullopt;
        last_percent = static_cast<int>(pct);
        return Update{"Descargando Ollama (motor de IA) - " + std::to_string(pct) + "%", last_percent};
    }
    std::uint64_t mib = received / kMiB;
    if (mib == last_mib) return std::nullopt;
    // Without a total, an update comes at most once every 250 ms, and only when the whole MiB
    // count has changed.
    if (last_size_update && now - *last_size_update < kSizeUpdateSpacing) return std::nullopt;
    last_mib = mib;
    last_size_update = now;
    return Update{"Descargando Ollama (motor de IA) - " + std::to_string(mib) + " MB...", -1};
}

std::uint64_t parse_content_length(std::string_view value) {
    if (value.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : value) {
        // Any non-digit, including a sign or a space, gives 0, as does a value past 2^64 - 1.
        if (c < '0' || c > '9') return 0;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

std::string partial_name(const std::string& file_name) {
    size_t dot = file_name.rfind('.');
    // Example: "engine.tar.gz" becomes "engine.tar.partial", while a name with no dot, or only a
    // leading dot like ".x", gets ".partial" appended.
    if (dot == std::string::npos || dot == 0) return file_name + ".partial";
    return file_name.substr(0, dot) + ".partial";
}

DownloadClient system_curl_client(const std::string& user_agent, const std::string& run_ca_file,
                                  const std::string& url, const EnvLookup& env) {
    auto named = [&env](const char* name) -> std::string {
        std::optional<std::string> value = env(name);
        return value ? *value : std::string();
    };
    DownloadClient client;
    client.user_agent = user_agent;
    client.ca_file = run_ca_file;
    // The bundle is taken from the run's file, then CURL_CA_BUNDLE, then SSL_CERT_FILE;
    // SSL_CERT_DIR is read only in that last case.
    if (client.ca_file.empty()) client.ca_file = named("CURL_CA_BUNDLE");
    if (client.ca_file.empty()) {
        client.ca_file = named("SSL_CERT_FILE");
        client.ca_path = named("SSL_CERT_DIR");
    }

    DownloadProxy way;
    const std::string scheme = ascii_lower(url.substr(0, url.find("://")));
    std::optional<std::string> proxy = env(scheme + "_proxy");
    // For plain http only the lower-case name is read; the upper-case HTTP_PROXY is never
    // consulted.
    if (!proxy && scheme != "http") {
        std::string upper = scheme + "_PROXY";
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        proxy = env(upper);
    }
    if (!proxy) proxy = env("all_proxy");
    if (!proxy) proxy = env("ALL_PROXY");
    way.proxy = proxy.value_or("");
    std::optional<std::string> no_proxy = env("no_proxy");
    if (!no_proxy) no_proxy = env("NO_PROXY");
    way.no_proxy = no_proxy.value_or("");
    // A proxy setting is always present, possibly empty. An empty proxy string makes libcurl use
    // no proxy at all rather than look in the environment.
    client.proxy = std::move(way);
    return client;
}

std::vector<std::pair<std::string, std::string>> system_curl_env(const std::string& run_ca_file) {
    // The child's environment gains CURL_CA_BUNDLE only when the run names a bundle.
    if (run_ca_file.empty()) return {};
    return {{"CURL_CA_BUNDLE", run_ca_file}};
}

Status download_archive(const std::string& url, const std::string& partial_path, const std::string& archive_path,
                        const PublishProgress& publish, const DownloadClient& client) {
    char error_buffer[CURL_ERROR_SIZE] = {0};
    platform::CurlHandle h = make_download_handle(url, client, error_buffer);
    if (!h) return fail("descarga Ollama: no se pudo crear el cliente HTTP");
    ArchiveSink sink;
    sink.curl = h.get();
    sink.partial_path = &partial_path;
    sink.publish = &publish;
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, archive_header);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, archive_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(h.get());
    // Our own failure is checked first: the aborting callback also made libcurl fail, and
    // libcurl's text would say less.
    if (sink.failure) {
        sink.close_file();
        return fail(*sink.failure);
    }
    if (rc != CURLE_OK) {
        sink.close_file();
        std::string text = curl_error_text(rc, error_buffer);
        // Once the body has begun, a failed transfer is a failed read of it.
        return fail(sink.body_started ? "lectura descarga: " + text : "descarga Ollama: " + text);
    }
    // When no callback created the partial file, an empty one is made so that the rename below has
    // something to move.
    if (!sink.body_started) {
        if (!sink.open_partial()) return fail(*sink.failure);
    }
    sink.close_file();
    // rename replaces any existing archive file in one step within a single file system.
    if (std::rename(partial_path.c_str(), archive_path.c_str()) != 0)
        return fail("no se pudo finalizar descarga: " + std::string(std::strerror(errno)));
    return success();
}

Result<std::string> fetch_small_text(const std::string& url, const DownloadClient& client, std::size_t max_bytes) {
    char error_buffer[CURL_ERROR_SIZE] = {0};
    platform::CurlHandle h = make_download_handle(url, client, error_buffer);
    if (!h) return fail("no se pudo crear el cliente HTTP");
    TextSink sink;
    sink.max_bytes = max_bytes;
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, text_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(h.get());
    // Too large is checked before rc, since refusing the chunk also fails the transfer.
    if (sink.too_large) return fail("respuesta demasiado grande");
    if (rc != CURLE_OK) return fail(curl_error_text(rc, error_buffer));
    long status = 0;
    // This is the status of the last response, after any redirects.
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return fail("HTTP " + std::to_string(status));
    return std::move(sink.body);
}

}  // namespace orv::engine
