/* A library to preload into end-to-end runs: it makes the first bind() of the inspector port in
 * each data folder fail with EADDRINUSE, as when another process took the port between its
 * choice and the program's bind. A process is affected only when it was started with
 * WEBKIT_INSPECTOR_SERVER=<host>:<port> and KA_VO_AGENT_DATA_DIR, and only when it binds that
 * port; the first such bind for a data folder leaves a mark beside the folder
 * (<folder>.inspector-bind-refused), and every later bind goes through. Every other bind of
 * every process goes through untouched. When QB_REFUSED_BINDS_LOG names a file, each refusal
 * appends a line to it ("<pid> <port> <folder>"), so a run can count them.
 *
 *   LD_PRELOAD=<build>/lib/libqb-refuse-inspector-bind.so QB_REFUSED_BINDS_LOG=/tmp/refused \
 *     ctest -L e2e
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);

/* The port WEBKIT_INSPECTOR_SERVER names, or 0. */
static unsigned inspector_port(void) {
  const char* address = getenv("WEBKIT_INSPECTOR_SERVER");
  if (!address) return 0;
  const char* colon = strrchr(address, ':');
  if (!colon || !colon[1]) return 0;
  char* end = NULL;
  unsigned long port = strtoul(colon + 1, &end, 10);
  return (*end == '\0' && port > 0 && port < 65536) ? (unsigned)port : 0;
}

static unsigned bound_port(const struct sockaddr* addr, socklen_t len) {
  if (addr && addr->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in))
    return ntohs(((const struct sockaddr_in*)addr)->sin_port);
  if (addr && addr->sa_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6))
    return ntohs(((const struct sockaddr_in6*)addr)->sin6_port);
  return 0;
}

/* True for the first bind of the inspector port in this data folder: the mark is made here. */
static int first_for_this_folder(unsigned port) {
  const char* folder = getenv("KA_VO_AGENT_DATA_DIR");
  if (!folder || folder[0] != '/') return 0;
  char mark[4096];
  if (snprintf(mark, sizeof mark, "%s.inspector-bind-refused", folder) >= (int)sizeof mark) return 0;
  int fd = open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  close(fd);
  const char* log = getenv("QB_REFUSED_BINDS_LOG");
  if (log && *log) {
    char line[4200];
    int n = snprintf(line, sizeof line, "%ld %u %s\n", (long)getpid(), port, folder);
    int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0 && n > 0 && n < (int)sizeof line) (void)!write(out, line, (size_t)n);
    if (out >= 0) close(out);
  }
  return 1;
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  static bind_fn next = NULL;
  if (!next) next = (bind_fn)dlsym(RTLD_NEXT, "bind");
  unsigned port = inspector_port();
  if (port && bound_port(addr, len) == port && first_for_this_folder(port)) {
    errno = EADDRINUSE;
    return -1;
  }
  return next(fd, addr, len);
}
