// deny_netlink COMMAND [ARG...]
//
// Runs COMMAND with socket(AF_NETLINK, ...) failing with EACCES, so that a
// process test can see what the tool does when the interfaces cannot be
// listed. Every other system call is allowed.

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

#if !defined(__x86_64__)
#error "deny_netlink knows the x86_64 system call numbers only"
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: deny_netlink COMMAND [ARG...]\n");
    return 2;
  }
  sock_filter filter[] = {
      // Numbers of another ABI mean other calls: refuse to guess.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      // The domain is an int: its low 32 bits are all there is to it.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {
      .len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
      .filter = filter,
  };
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::perror("deny_netlink: PR_SET_NO_NEW_PRIVS");
    return 2;
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("deny_netlink: PR_SET_SECCOMP");
    return 2;
  }
  ::execvp(argv[1], argv + 1);
  std::perror("deny_netlink: execvp");
  return 127;
}
