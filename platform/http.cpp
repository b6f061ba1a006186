#include "platform/http.hpp"
#include "platform/curl_handle.hpp"

#include <curl/curl.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace orv::platform {
namespace {

// libcurl has no time-out per send; the kernel's limit on unacknowledged sent
// data is the same thing at the socket and leaves idle reads alone.
int set_write_timeout(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        unsigned ms = static_cast<unsigned>(*static_cast<const long*>(user));
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    return CURL_SOCKOPT_OK;
}

CurlHandle make_handle(const std::string& url, const HttpOptions& o) {
    CurlHandle h = new_curl_handle();
    if (!h) return h;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    // The launcher only speaks to its own services on loopback here.
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    if (o.connect_timeout_ms > 0) curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
    if (o.total_timeout_ms > 0) curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, o.total_timeout_ms);
    if (!o.user_agent.empty()) curl_easy_setopt(h.get(), CURLOPT_USERAGENT, o.user_agent.c_str());
    if (o.fail_on_error_status) curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
    if (o.read_timeout_ms > 0) {
        // No byte for that long: below 1 byte a second over the whole span.
        curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, (o.read_timeout_ms + 999) / 1000);
    }
    if (o.write_timeout_ms > 0) {
        curl_easy_setopt(h.get(), CURLOPT_SOCKOPTFUNCTION, set_write_timeout);
        curl_easy_setopt(h.get(), CURLOPT_SOCKOPTDATA, const_cast<long*>(&o.write_timeout_ms));
    }
    if (o.max_redirects > 0) {
        curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, o.max_redirects);
        curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    return h;
}

struct BodySink {
    std::string* body;
    std::size_t max_bytes;  // 0: no limit
};

size_t append_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    if (sink->max_bytes > 0 && sink->body->size() + size * n > sink->max_bytes) return 0;
    sink->body->append(data, size * n);
    return size * n;
}

struct StreamSink {
    const std::function<bool(std::string_view)>* on_data;
};

size_t stream_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<StreamSink*>(user);
    if (!(*sink->on_data)(std::string_view(data, size * n))) return 0;
    return size * n;
}

}  // namespace

CurlHandle new_curl_handle() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libcurl's global set-up also sets up libssh2, and libssh2 then loads
        // OpenSSL's algorithms and engines: about 1.4 MiB in every launcher
        // process, for SSH transfers the launcher never makes. libssh2 is set
        // up once, so taking that first without crypto leaves OpenSSL alone
        // (it still sets itself up on first use, should SSH ever be needed).
        libssh2_init(LIBSSH2_INIT_NO_CRYPTO);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    return CurlHandle(curl_easy_init());
}

Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options) {
    auto h = make_handle(url, options);
    if (!h) return fail("no se pudo crear el cliente HTTP");
    HttpResponse r;
    BodySink sink{&r.body, options.max_body_bytes};
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

Result<long> http_post_stream(const std::string& url, std::string_view body,
                              const std::function<bool(std::string_view)>& on_data, const HttpOptions& options) {
    auto h = make_handle(url, options);
    if (!h) return fail("no se pudo crear el cliente HTTP");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(headers, curl_slist_free_all);
    StreamSink sink{&on_data};
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, stream_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

Status parse_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return fail("sin memoria");
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    return success();
}

}  // namespace orv::platform
