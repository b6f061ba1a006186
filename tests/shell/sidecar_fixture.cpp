// A stand-in sidecar: what it writes is chosen by FIXTURE_MODE.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void out(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Separate writes, so the reader also sees line ends split across reads.
void pace() { ::usleep(30 * 1000); }

}  // namespace

int main() {
    const char* m = std::getenv("FIXTURE_MODE");
    std::string mode = m ? m : "";
    if (mode == "lines") {
        out(1, "lf\ncr\rcrlf\r\n");
        pace();
        out(1, "split\r");
        pace();
        out(1, "\nafter-split\n\nbad-\xff\xfe-bytes\n");
        out(2, "err one\nerr two\r\n");
        pace();
        out(1, "last without end");
        return 3;
    }
    if (mode == "env") {
        const char* v = std::getenv("FIXTURE_VALUE");
        out(1, std::string("value=") + (v ? v : "(none)") + "\n");
        return 0;
    }
    if (mode == "wait-stdin") {
        // Announces itself, then lives as long as its standard input is open.
        out(1, "ready\n");
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        out(1, "stdin closed\n");
        return 0;
    }
    out(2, "unknown mode\n");
    return 2;
}
