/*
 * Computes a file's SHA-256 as lower-case hex through OpenSSL's EVP interface. It also finds the
 * digest that a checksum list gives for one file name, so the two strings can be compared
 * directly.
 */
#include "engine/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/ascii.hpp"

namespace orv::engine {
namespace {

// Frees the digest context on every return path, including the early failures.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

Result<std::string> sha256_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The system's text for the open failure becomes the error.
    if (fd < 0) return fail(std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        return fail("SHA-256 no disponible");
    }
    std::vector<unsigned char> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may change it.
            int e = errno;
            ::close(fd);
            return fail(std::strerror(e));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return fail("SHA-256 no disponible");
    // Each byte becomes two digits, high nibble first, so a 32-byte digest gives 64 characters.
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(digits[md[i] >> 4]);
        hex.push_back(digits[md[i] & 15]);
    }
    return hex;
}

std::optional<std::string> find_listed_sha256(std::string_view list, std::string_view file_name) {
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find('\n', pos);
        if (end == std::string_view::npos) end = list.size();
        std::string_view line = list.substr(pos, end - pos);
        // pos may pass the end of the list here, which ends the loop after the last line.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // 64 hex digits, one separator and at least one character of name make 66.
        if (line.size() < 66) continue;
        std::string_view hex = line.substr(0, 64);
        if (!is_hex(hex) || (line[64] != ' ' && line[64] != '\t')) continue;
        std::string_view name = line.substr(65);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        if (!name.empty() && name.front() == '*') name.remove_prefix(1);
        // Example: "<64 hex> *./engine.tgz" leaves the name "engine.tgz" once the star and the
        // "./" are stripped.
        if (name.substr(0, 2) == "./") name.remove_prefix(2);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        // The first matching line wins. Hex listed in upper case is returned lower-cased, so it
        // matches sha256_file's output.
        if (name == file_name) return ascii_lower(hex);
    }
    return std::nullopt;
}

}  // namespace orv::engine
