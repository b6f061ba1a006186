#pragma once
// Streaming download of the portable engine's archive and of the release's
// small digest list, with the client settings of the portable download.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

// Who is downloading and whom it trusts.
struct DownloadClient {
    std::string user_agent;
    // A CA bundle trusted in place of the system's (empty: the system's).
    std::string ca_file;
};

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
