/*
 * Serves test HTTP routes from one httplib server on 127.0.0.1. The constructor binds a
 * system-chosen port, starts listening on a thread of its own, and returns once the loop runs.
 * Each serve_* call stores one Route for a path under lock_. Every GET reaches handle(), which
 * records the User-Agent, copies the route and answers according to its kind, streaming bodies
 * through content providers in pieces. Routes can be replaced while requests are in flight,
 * because handle() works on its own copy and the bytes are shared.
 */
#pragma once
// A loopback HTTP file server for download tests: whole files, files sent
// without a size, bodies cut short, error statuses and redirects, on an
// ephemeral port of 127.0.0.1.
#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::test {

class FileServer {
public:
    FileServer() {
        // The catch-all pattern sends every GET path to handle(), so unregistered paths get their
        // 404 there and are still counted in agents_.
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        // The port is stored before the listening thread starts, so port() and url() are usable as
        // soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() makes listen_after_bind() return, and only then can the join finish; joining first
    // would wait forever.
    ~FileServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Copying is deleted because the route handler and the thread both capture `this`.
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The bytes with their Content-Length, written in pieces of `piece` bytes.
    void serve(const std::string& path, std::string bytes, std::size_t piece = 64 * 1024) {
        set(path, Route{Route::Whole, std::make_shared<std::string>(std::move(bytes)), 0, piece, {}, {}});
    }
    // The bytes without a size (chunked transfer encoding).
    void serve_unsized(const std::string& path, std::string bytes, std::size_t piece = 64 * 1024) {
        set(path, Route{Route::Unsized, std::make_shared<std::string>(std::move(bytes)), 0, piece, {}, {}});
    }
    // Announces `announced` bytes, sends the first `sent` of `bytes`, then drops the connection.
    void serve_truncated(const std::string& path, std::string bytes, std::size_t sent) {
        set(path, Route{Route::Truncated, std::make_shared<std::string>(std::move(bytes)), sent, 64 * 1024, {}, {}});
    }
    // The status travels in Route::number, and the body is the plain text "error".
    void serve_status(const std::string& path, int status) {
        set(path, Route{Route::Status, nullptr, static_cast<std::size_t>(status), 0, {}, {}});
    }
    void serve_redirect(const std::string& path, const std::string& location) {
        set(path, Route{Route::Redirect, nullptr, 0, 0, location, {}});
    }
    // A file on disk, streamed with its size (large files for benchmarks).
    void serve_file(const std::string& path, const std::string& file) {
        set(path, Route{Route::File, nullptr, 0, 64 * 1024, {}, file});
    }

    // operator[] adds an empty entry for a path never requested, so an unseen path yields an empty
    // list rather than failing. The result is a copy taken under the lock.
    std::vector<std::string> user_agents(const std::string& path) {
        std::lock_guard g(lock_);
        return agents_[path];
    }
    // Counts every request to `path`, including 404s and requests without a User-Agent, which are
    // recorded as empty strings.
    int hits(const std::string& path) { return static_cast<int>(user_agents(path).size()); }

private:
    // The bytes are held by shared_ptr, so a response still streaming keeps its content even after
    // the route is replaced or the server copy is dropped.
    struct Route {
        enum Kind { Whole, Unsized, Truncated, Status, Redirect, File } kind;
        std::shared_ptr<std::string> bytes;
        std::size_t number = 0;  // sent bytes (Truncated) or status (Status)
        // Upper bound on the bytes handed to one sink.write call.
        std::size_t piece = 64 * 1024;
        std::string location;
        std::string file;
    };

    // A later serve_* call on the same path replaces the earlier route.
    void set(const std::string& path, Route r) {
        std::lock_guard g(lock_);
        routes_.insert_or_assign(path, std::move(r));
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        Route r;
        {
            std::lock_guard g(lock_);
            // The request is recorded before the route lookup, so requests to unknown paths are
            // counted as well.
            agents_[req.path].push_back(req.get_header_value("User-Agent"));
            auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                return;
            }
            // The route is copied so the lock is released before any slow streaming starts.
            r = it->second;
        }
        switch (r.kind) {
            case Route::Status:
                res.status = static_cast<int>(r.number);
                res.set_content("error", "text/plain");
                return;
            case Route::Redirect:
                res.set_redirect(r.location, 302);
                return;
            // httplib calls this provider with the current offset and the remaining length until
            // the declared size has been written.
            case Route::Whole: {
                auto bytes = r.bytes;
                std::size_t piece = r.piece;
                res.set_content_provider(bytes->size(), "application/octet-stream",
                                         [bytes, piece](size_t offset, size_t length, httplib::DataSink& sink) {
                                             // For 100000 bytes with piece 65536, the first call
                                             // at offset 0 writes 65536 bytes and the next call at
                                             // 65536 writes 34464.
                                             size_t n = std::min({length, piece, bytes->size() - offset});
                                             return sink.write(bytes->data() + offset, n);
                                         });
                return;
            }
            case Route::Unsized: {
                auto bytes = r.bytes;
                std::size_t piece = r.piece;
                res.set_chunked_content_provider("application/octet-stream",
                                                 [bytes, piece](size_t offset, httplib::DataSink& sink) {
                                                     // Once the offset reaches the end, done() closes the
                                                     // chunked stream; empty bytes end it at once with no
                                                     // data chunk.
                                                     if (offset >= bytes->size()) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     size_t n = std::min(piece, bytes->size() - offset);
                                                     return sink.write(bytes->data() + offset, n);
                                                 });
                return;
            }
            // Content-Length announces the full size, but the provider returns false at `sent`,
            // which aborts the connection. With 1000 bytes and sent 300, the client gets 300 of
            // the 1000.
            case Route::Truncated: {
                auto bytes = r.bytes;
                std::size_t sent = r.number;
                res.set_content_provider(bytes->size(), "application/octet-stream",
                                         [bytes, sent](size_t offset, size_t length, httplib::DataSink& sink) {
                                             if (offset >= sent) return false;  // drops the connection
                                             // Unlike the other kinds, this is not limited by
                                             // `piece`: it writes up to `length`, capped at
                                             // `sent`.
                                             size_t n = std::min(length, sent - offset);
                                             return sink.write(bytes->data() + offset, n);
                                         });
                return;
            }
            case Route::File: {
                int fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
                // A file that cannot be opened is answered like an unknown path.
                if (fd < 0) {
                    res.status = 404;
                    return;
                }
                // The size is taken from a seek to the end; pread uses explicit offsets, so the
                // file position left behind does not matter.
                off_t size = ::lseek(fd, 0, SEEK_END);
                // The descriptor is closed when the last copy of the provider is destroyed, after
                // the response is finished.
                auto holder = std::shared_ptr<int>(new int(fd), [](int* p) {
                    ::close(*p);
                    delete p;
                });
                // A single buffer of `piece` bytes is reused for every read of this response.
                auto buf = std::make_shared<std::vector<char>>(r.piece);
                res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                                         [holder, buf](size_t offset, size_t length, httplib::DataSink& sink) {
                                             size_t want = std::min(length, buf->size());
                                             ssize_t n = ::pread(*holder, buf->data(), want, static_cast<off_t>(offset));
                                             // A read error, or a file shorter than announced,
                                             // returns false and aborts the response.
                                             if (n <= 0) return false;
                                             return sink.write(buf->data(), static_cast<size_t>(n));
                                         });
                return;
            }
        }
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Guards routes_ and agents_, which handler threads and the test thread touch concurrently.
    std::mutex lock_;
    std::map<std::string, Route> routes_;
    std::map<std::string, std::vector<std::string>> agents_;
};

}  // namespace orv::test
