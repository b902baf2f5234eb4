// without-ipv6 [--refuse-nothing] <program> [<argument>...]: runs the program as on a host without
// IPv6, where every IPv6 socket it asks for fails with EAFNOSUPPORT. With --refuse-nothing the
// same filter is installed but refuses nothing, so that a benchmark compares two runs that pay
// the filter's cost alike.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArch = 0;  // a machine whose system calls the filter does not know
#endif

// The low 32 bits of the first argument of the call.
constexpr unsigned kFirstArgument =
    offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);

bool refuseIpv6Sockets(bool refuseNothing) {
    if (kArch == 0) {
        errno = ENOSYS;
        return false;
    }
    // A family no socket call ever names stands in for AF_INET6 when nothing is refused.
    const unsigned family = refuseNothing ? 0xffffffffu : AF_INET6;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgument),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, family, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool refuseNothing = argc > 1 && std::strcmp(argv[1], "--refuse-nothing") == 0;
    if (refuseNothing) {
        ++first;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: without-ipv6 [--refuse-nothing] <program> [<argument>...]\n");
        return 2;
    }
    if (!refuseIpv6Sockets(refuseNothing)) {
        std::perror("without-ipv6: seccomp");
        return 2;
    }
    execv(argv[first], argv + first);
    std::perror("without-ipv6: execv");
    return 2;
}
