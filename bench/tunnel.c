// The benchmark's WebSocket ends, compiled by bench/run at run time.
//
//   tunnel serve PORT P           back-end on 127.0.0.1:PORT in P processes: answers every
//                                 upgrade with 101, then echoes (request path /echo) or
//                                 discards (any other path)
//   tunnel push PORT N SECONDS P  client in P processes: opens N tunnels to tunnel.test/sink through
//                                 127.0.0.1:PORT, then writes to all of them for SECONDS; each
//                                 process prints its bytes per second from the end of the first
//                                 second (once the buffers on the way have filled; a quarter of
//                                 SECONDS when that is shorter) to the end
//
// One thread and epoll per process; every wait is bounded by the caller's time limit.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { CHUNK = 256 * 1024, MAX_FD = 65536 };
static char buffer[CHUNK];
static char head[MAX_FD][512];
static int head_len[MAX_FD];
static char mode[MAX_FD];  // 0: reading the head, 'e': echo, 's': sink

// The accept value is the one for the fixed key that both clients send (HAProxy checks it).
static const char SWITCH[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: BACScCJPNqyz+UBoqMH89VmURoA=\r\n\r\n";

static void die(const char *what) {
  perror(what);
  exit(1);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

static void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EAGAIN) continue;  // a few bytes on a fresh socket: rare and short
    if (w <= 0) return;
    p += w, n -= w;
  }
}

static _Noreturn void serve(int port, int procs) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = loopback(port);
  if (bind(listener, (struct sockaddr *)&a, sizeof a) || listen(listener, 4096)) die("listen");
  for (int i = 1; i < procs; i++)
    if (fork() == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // stopping the parent by its PID stops them all
      break;
    }
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.fd = listener};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        int c;
        while ((c = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          if (c >= MAX_FD) {
            close(c);
            continue;
          }
          mode[c] = 0, head_len[c] = 0;
          struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      ssize_t r = read(fd, buffer, CHUNK);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) {
        close(fd);
        continue;
      }
      if (mode[fd] == 's') continue;
      if (mode[fd] == 'e') {
        write_all(fd, buffer, r);
        continue;
      }
      int room = (int)sizeof head[fd] - 1 - head_len[fd];
      int take = r < room ? (int)r : room;
      memcpy(head[fd] + head_len[fd], buffer, take);
      head_len[fd] += take;
      head[fd][head_len[fd]] = 0;
      char *end = strstr(head[fd], "\r\n\r\n");
      if (!end) continue;
      mode[fd] = strncmp(head[fd], "GET /echo", 9) == 0 ? 'e' : 's';
      write_all(fd, SWITCH, sizeof SWITCH - 1);
      size_t rest = head[fd] + head_len[fd] - (end + 4);
      if (mode[fd] == 'e' && rest > 0) write_all(fd, end + 4, rest);
    }
  }
}

static int open_tunnel(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(port);
  if (connect(fd, (struct sockaddr *)&a, sizeof a)) die("connect");
  struct timeval limit = {.tv_sec = 10};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  static const char request[] =
      "GET /sink HTTP/1.1\r\nHost: tunnel.test\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZg==\r\n\r\n";
  write_all(fd, request, sizeof request - 1);
  char reply[1024];
  int got = 0;
  while (got < (int)sizeof reply - 1) {
    ssize_t r = read(fd, reply + got, sizeof reply - 1 - got);
    if (r <= 0) die("tunnel handshake");
    got += r;
    reply[got] = 0;
    if (strstr(reply, "\r\n\r\n")) break;
  }
  if (strncmp(reply, "HTTP/1.1 101", 12) != 0) {
    fprintf(stderr, "no switch: %.80s\n", reply);
    exit(1);
  }
  return fd;
}

static int push(int port, int count, double seconds, int procs) {
  int share = count / procs, children = 0;
  for (int i = 1; i < procs; i++) {
    pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      children = -1;
      break;
    }
    children++;
  }
  if (children >= 0) share = count - share * (procs - 1);
  count = share;
  int ep = epoll_create1(0);
  for (int i = 0; i < count; i++) {
    int fd = open_tunnel(port);
    if (fcntl(fd, F_SETFL, O_NONBLOCK)) die("nonblock");
    struct epoll_event ev = {.events = EPOLLOUT, .data.fd = fd};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  double start = now(), mark_time = 0, warm_up = seconds < 4 ? seconds / 4 : 1;
  long long sent = 0, mark = -1;
  struct epoll_event events[256];
  for (;;) {
    double t = now();
    if (mark < 0 && t - start >= warm_up) mark = sent, mark_time = t;
    if (t - start >= seconds) break;
    int n = epoll_wait(ep, events, 256, 100);
    for (int i = 0; i < n; i++) {
      ssize_t w = write(events[i].data.fd, buffer, CHUNK);
      if (w > 0) sent += w;
      else if (w < 0 && errno != EAGAIN) die("tunnel write");
    }
  }
  double end = now();
  if (mark < 0) mark = 0, mark_time = start;
  printf("%.0f\n", (sent - mark) / (end - mark_time));
  fflush(stdout);
  while (children > 0 && wait(NULL) > 0) children--;
  return 0;
}

int main(int argc, char **argv) {
  struct rlimit files = {MAX_FD, MAX_FD};
  setrlimit(RLIMIT_NOFILE, &files);  // as root; otherwise the inherited limit stays
  if (argc == 4 && strcmp(argv[1], "serve") == 0) serve(atoi(argv[2]), atoi(argv[3]));
  if (argc == 6 && strcmp(argv[1], "push") == 0)
    return push(atoi(argv[2]), atoi(argv[3]), atof(argv[4]), atoi(argv[5]));
  fprintf(stderr, "usage: tunnel serve PORT P | tunnel push PORT N SECONDS P\n");
  return 2;
}
