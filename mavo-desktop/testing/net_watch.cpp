// Preloaded into a program under test (LD_PRELOAD), it appends one line per connect()
// and per name lookup to the file named by MAVO_NET_WATCH, so a test can tell every
// place the program reached: "connect inet 127.0.0.1:8443", "connect unix /run/x",
// "resolve relay.example". Built without sanitizers: it runs before their runtime.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void note(const char* text) {
  const char* path = std::getenv("MAVO_NET_WATCH");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so that lines of several threads never mix.
  ssize_t ignored = write(fd, text, std::strlen(text));
  (void)ignored;
  close(fd);
}

void note_address(const sockaddr* addr, socklen_t len) {
  char line[256 + sizeof(sockaddr_un::sun_path)];
  char ip[INET6_ADDRSTRLEN] = "?";
  if (!addr) {
    note("connect none\n");
  } else if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    std::snprintf(line, sizeof line, "connect inet %s:%u\n", ip, ntohs(in.sin_port));
    note(line);
  } else if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    std::snprintf(line, sizeof line, "connect inet6 [%s]:%u\n", ip, ntohs(in6.sin6_port));
    note(line);
  } else if (addr->sa_family == AF_UNIX) {
    sockaddr_un un{};
    std::memcpy(&un, addr, len < sizeof un ? len : sizeof un);
    un.sun_path[sizeof un.sun_path - 1] = 0;
    std::snprintf(line, sizeof line, "connect unix %s\n", un.sun_path[0] ? un.sun_path : "@abstract");
    note(line);
  } else {
    std::snprintf(line, sizeof line, "connect family %d\n", addr->sa_family);
    note(line);
  }
}

template <typename F>
F next(const char* name) {
  void* sym = dlsym(RTLD_NEXT, name);
  F f;
  std::memcpy(&f, &sym, sizeof f);
  return f;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int connect(int fd, const sockaddr* addr, socklen_t len) {
  static auto real = next<int (*)(int, const sockaddr*, socklen_t)>("connect");
  note_address(addr, len);
  return real(fd, addr, len);
}

__attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                                       addrinfo** res) {
  static auto real = next<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
  char line[512];
  std::snprintf(line, sizeof line, "resolve %s\n", node ? node : "(none)");
  note(line);
  return real(node, service, hints, res);
}

}  // extern "C"
