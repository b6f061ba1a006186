#pragma once
// Blocking HTTP/1.1 client on libcurl. Time-outs are left at libcurl's
// defaults unless a caller sets them; redirects are followed, at most 5.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv::platform {

struct HttpOptions {
    long connect_timeout_ms = 0;  // 0: client default
    long total_timeout_ms = 0;    // 0: none
    std::string user_agent;
    // A status of 400 or more fails the request before any body is delivered.
    bool fail_on_error_status = false;
    // Redirects followed (to http or https only); one more fails the request.
    long max_redirects = 5;
    // Longest a read may wait for data (0: no limit); the request fails after it.
    long read_timeout_ms = 0;
    // Longest sent data may stay unacknowledged by the peer (0: the system's).
    long write_timeout_ms = 0;
    // http_get: a body longer than this fails the request (0: no limit).
    std::size_t max_body_bytes = 0;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// The error text is libcurl's description of the failure.
Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options = {});

// POSTs `body` as JSON; `on_data` receives the response body as it arrives and
// returns false to abort. Gives the status once the body has ended.
Result<long> http_post_stream(const std::string& url, std::string_view body,
                              const std::function<bool(std::string_view)>& on_data,
                              const HttpOptions& options = {});

// Parses a URL with libcurl's URL API; the error text is libcurl's.
Status parse_url(const std::string& url);

}  // namespace orv::platform
