#pragma once
// Streaming download of the portable engine's archive and of the release's
// small digest list, with the client settings of the portable download.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace orv::engine {

inline constexpr long kDownloadConnectTimeoutMs = 30'000;
// Longest a read may wait for data: six hours, so a slow link still finishes.
inline constexpr long kDownloadReadIdleSeconds = 21'600;
// Longest sent data may stay unacknowledged by the peer.
inline constexpr unsigned kDownloadWriteTimeoutMs = 120'000;
inline constexpr long kDownloadMaxRedirects = 5;
inline constexpr long kDownloadBufferBytes = 64 * 1024;
// The digest list is a few lines; anything far larger is not a digest list.
inline constexpr std::size_t kDigestListMaxBytes = 1024 * 1024;

// What a download shows while it runs: the whole percent when the size is
// known, otherwise the whole MiB received (at most four times a second).
struct DownloadProgress {
    struct Update {
        std::string message;
        int percent = -1;
    };

    std::uint64_t total = 0;  // 0: size not given
    int last_percent = -1;
    std::uint64_t last_mib = 0;
    std::optional<std::chrono::steady_clock::time_point> last_size_update;

    // Called after each read with the running count; an update to publish, or none.
    std::optional<Update> after_read(std::uint64_t received, std::chrono::steady_clock::time_point now);
};

// Content-Length as an unsigned decimal number; 0 when it is not one.
std::uint64_t parse_content_length(std::string_view value);

// "name.ext" -> "name.partial"; a name without extension gets ".partial" added.
std::string partial_name(const std::string& file_name);

using PublishProgress = std::function<void(const std::string& message, int percent)>;

// How a request reaches its server when it must go the way the system's
// `curl` goes.
struct DownloadProxy {
    std::string proxy;     // the proxy's URL; empty: straight to the server
    std::string no_proxy;  // hosts reached straight, in curl's list form; empty: none
};

// Who is downloading and whom it trusts.
struct DownloadClient {
    std::string user_agent;
    // A CA bundle trusted in place of the system's (empty: the system's).
    std::string ca_file;
    // A folder of CA certificates trusted as well (empty: none).
    std::string ca_path;
    // Set: exactly this way to the server. None: libcurl reads the process's
    // proxy variables itself, and loopback is always reached straight.
    std::optional<DownloadProxy> proxy;
};

// Reads one variable of the launcher's environment (none: unset).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The client for a request made after the system's `curl` has fetched the
// archive (the digest list), so that both trust and reach the release alike,
// with every setting read from `env` as `curl` reads it. Trust: the run's own
// CA file, else CURL_CA_BUNDLE, else SSL_CERT_FILE together with the folder
// SSL_CERT_DIR, else the system's store (an empty value counts as unset).
// Proxy for `url`'s scheme: <scheme>_proxy, else <SCHEME>_PROXY (never
// HTTP_PROXY), else all_proxy, else ALL_PROXY, a set but empty one meaning
// none; hosts reached straight: no_proxy, else NO_PROXY.
DownloadClient system_curl_client(const std::string& user_agent, const std::string& run_ca_file,
                                  const std::string& url, const EnvLookup& env);

// What the system's `curl` needs in its environment to trust the run's own CA
// file, when the run names one (nothing otherwise).
std::vector<std::pair<std::string, std::string>> system_curl_env(const std::string& run_ca_file);

// GETs `url` into `partial_path` through one 64 KiB buffer and renames it to
// `archive_path` once the body has ended. Redirects must stay on HTTPS; the
// first request may use the URL's own scheme (http or https).
Status download_archive(const std::string& url, const std::string& partial_path, const std::string& archive_path,
                        const PublishProgress& publish, const DownloadClient& client);

// GETs a small text (the digest list) with the same client settings. The
// error is the client's description or "HTTP <status>".
Result<std::string> fetch_small_text(const std::string& url, const DownloadClient& client,
                                     std::size_t max_bytes = kDigestListMaxBytes);

}  // namespace orv::engine
