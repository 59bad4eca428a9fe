/* The floor of the dispatcher benchmark (scripts/bench_dispatch.sh): the
 * least a server can do to answer the probe's requests, as a process of its
 * own as the probe is. It takes one connection at a time on a loopback
 * port, reads each frame (the frame line "quarlo/1.0 <header> <data>\r\n"
 * tells how long it is) and writes back one reply frame made at start, of
 * the probe's layout: the header "mtype" "200", "status" 0, "seq" 100000,
 * and the data "value", VALUE_BYTES letters. It does not look at the
 * request. It writes "floor 127.0.0.1 <port>" to PORT_FILE once it
 * listens, and ends when it is killed. Plain C on the C library alone.
 *
 *   floor_server PORT_FILE VALUE_BYTES
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char g_reply[65536];
static size_t g_reply_size;

/* Appends one element: key NUL, type NUL, size NUL, the value and its NUL. */
static char* Element(char* out, const char* key, int type, const char* value,
                     size_t length) {
  out += sprintf(out, "%s%c%d%c%zu%c", key, 0, type, 0, length + 1, 0);
  memcpy(out, value, length);
  out[length] = '\0';
  return out + length + 1;
}

static int MakeReply(size_t value_bytes) {
  static char header[256], data[65536 - 512], value[65536 - 1024];
  if (value_bytes == 0 || value_bytes > sizeof value - 1) return -1;
  memset(value, 'v', value_bytes);
  char* h = Element(header, "mtype", 7, "200", 3);
  h = Element(h, "status", 1, "0", 1);
  h = Element(h, "seq", 1, "100000", 6);
  char* d = Element(data, "value", 7, value, value_bytes);
  int line = sprintf(g_reply, "quarlo/1.0 %zu %zu\r\n", (size_t)(h - header),
                     (size_t)(d - data));
  memcpy(g_reply + line, header, (size_t)(h - header));
  memcpy(g_reply + line + (h - header), data, (size_t)(d - data));
  g_reply_size = (size_t)line + (size_t)(h - header) + (size_t)(d - data);
  return 0;
}

static int WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    if (n <= 0) return -1;
    bytes += n;
    count -= (size_t)n;
  }
  return 0;
}

/* Answers the frames of one connection until it closes. */
static void Serve(int fd) {
  static char bytes[1 << 20];
  size_t used = 0;
  for (;;) {
    char* eol = memchr(bytes, '\n', used);
    if (eol != NULL) {
      char* p = memchr(bytes, ' ', (size_t)(eol - bytes));
      if (p == NULL) return;
      size_t header = strtoul(p + 1, &p, 10);
      size_t data = strtoul(p, NULL, 10);
      size_t total = (size_t)(eol - bytes) + 1 + header + data;
      if (total > sizeof bytes) return;
      if (used >= total) {
        if (WriteAll(fd, g_reply, g_reply_size) != 0) return;
        memmove(bytes, bytes + total, used - total);
        used -= total;
        continue;
      }
    } else if (used > 64) {
      return;
    }
    ssize_t n = read(fd, bytes + used, sizeof bytes - used);
    if (n <= 0) return;
    used += (size_t)n;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: floor_server PORT_FILE VALUE_BYTES\n", stderr);
    return 1;
  }
  if (MakeReply(strtoul(argv[2], NULL, 10)) != 0) return 1;

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    return 1;
  }
  char temporary[4096];
  snprintf(temporary, sizeof temporary, "%s.new", argv[1]);
  FILE* ports = fopen(temporary, "w");
  if (ports == NULL) return 1;
  fprintf(ports, "floor 127.0.0.1 %d\n", ntohs(address.sin_port));
  fclose(ports);
  if (rename(temporary, argv[1]) != 0) return 1;
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Serve(fd);
    close(fd);
  }
}
