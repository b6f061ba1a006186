// Preloaded into a program to make the machine report another memory size:
// sysinfo() answers as the kernel does, except that the total memory is
// FAKE_TOTAL_RAM_BYTES when that is set.
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

int sysinfo(struct sysinfo* info) {
    if (syscall(SYS_sysinfo, info) != 0) return -1;
    const char* bytes = getenv("FAKE_TOTAL_RAM_BYTES");
    if (bytes && *bytes) {
        info->totalram = strtoul(bytes, NULL, 10);
        info->mem_unit = 1;
    }
    return 0;
}
