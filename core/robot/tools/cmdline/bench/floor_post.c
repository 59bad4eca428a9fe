/* The floor of the senders' benchmark: the least a program can do to post
 * the QoS sample `koxqos -q QOS -s SOURCE -t TARGET -i RATE -v VALUE` posts,
 * with the same bytes on the wire and the same process layout (one process,
 * one connection at a time). It checks in with the controller and closes
 * that connection as koxqos does ("_close", shutdown), then posts the
 * sample to the spooler and closes that connection the same way, and exits
 * with the post's status (2 when the spooler cannot be reached or answers
 * with no status). Plain C on the C library alone, blocking loopback
 * sockets, frames built by hand.
 *
 *   floor_post CONTROLLER_PORT SPOOLER_PORT QOS SOURCE TARGET RATE VALUE
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kText = 7, kInt = 1, kReal = 16 };

struct Buffer {
  char bytes[2048];
  size_t used;
  int overflow;
};

static void Append(struct Buffer* b, const char* bytes, size_t count) {
  if (count > sizeof b->bytes - b->used) {
    b->overflow = 1;
    return;
  }
  memcpy(b->bytes + b->used, bytes, count);
  b->used += count;
}

/* Digits of a number, without a terminator: the count written. */
static size_t Decimal(long long value, char* out) {
  char digits[24];
  size_t n = 0;
  unsigned long long v = value < 0 ? 0ULL - (unsigned long long)value
                                   : (unsigned long long)value;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t length = 0;
  if (value < 0) out[length++] = '-';
  while (n > 0) out[length++] = digits[--n];
  return length;
}

/* One element: key NUL, type NUL, size NUL, then the value and its NUL
 * (`value` is NUL-ended); an empty value is no bytes at all (size 0). */
static void Element(struct Buffer* b, const char* key, int type,
                    const char* value, size_t length) {
  char number[24];
  Append(b, key, strlen(key) + 1);
  size_t n = Decimal(type, number);
  number[n++] = '\0';
  Append(b, number, n);
  n = Decimal(length == 0 ? 0 : (long long)length + 1, number);
  number[n++] = '\0';
  Append(b, number, n);
  if (length != 0) Append(b, value, length + 1);
}

static void Text(struct Buffer* b, const char* key, const char* value) {
  Element(b, key, kText, value, strlen(value));
}

static void Int(struct Buffer* b, const char* key, long long value) {
  char number[24];
  size_t n = Decimal(value, number);
  number[n] = '\0';
  Element(b, key, kInt, number, n);
}

/* The frame line "quarlo/1.0 <header> <data>\r\n", then both parts. */
static void Frame(struct Buffer* out, const struct Buffer* header,
                  const struct Buffer* data) {
  char line[64];
  size_t n = 0;
  memcpy(line, "quarlo/1.0 ", 11);
  n = 11;
  n += Decimal((long long)header->used, line + n);
  line[n++] = ' ';
  n += Decimal((long long)data->used, line + n);
  line[n++] = '\r';
  line[n++] = '\n';
  out->used = 0;
  out->overflow = header->overflow || data->overflow;
  Append(out, line, n);
  Append(out, header->bytes, header->used);
  Append(out, data->bytes, data->used);
}

static int WriteAll(int fd, const struct Buffer* b) {
  size_t done = 0;
  if (b->overflow) return -1;
  while (done < b->used) {
    ssize_t n = write(fd, b->bytes + done, b->used - done);
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

/* Reads one reply frame and gives the whole number under "status" in its
 * header, or -1. */
static long long ReadStatus(int fd) {
  static char bytes[65536];
  size_t used = 0, line = 0, header = 0, data = 0;
  for (;;) {
    if (line == 0) {
      char* end = memchr(bytes, '\n', used);
      if (end != NULL) {
        char* p = memchr(bytes, ' ', used);
        if (p == NULL) return -1;
        header = strtoul(p + 1, &p, 10);
        data = strtoul(p, NULL, 10);
        line = (size_t)(end - bytes) + 1;
        if (line + header + data > sizeof bytes) return -1;
      }
    }
    if (line != 0 && used >= line + header + data) break;
    ssize_t n = read(fd, bytes + used, sizeof bytes - used);
    if (n <= 0) return -1;
    used += (size_t)n;
  }
  const char* p = bytes + line;
  const char* end = p + header;
  while (p < end) {
    const char* key = p;
    p += strlen(p) + 1;
    if (p >= end) return -1;
    p += strlen(p) + 1; /* the type */
    if (p >= end) return -1;
    size_t size = strtoul(p, NULL, 10);
    p += strlen(p) + 1;
    if (size > (size_t)(end - p)) return -1;
    if (strcmp(key, "status") == 0) return strtoll(p, NULL, 10);
    p += size;
  }
  return -1;
}

static int Connect(int port, char* from, size_t from_size) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  if (from != NULL) {
    struct sockaddr_in local;
    socklen_t length = sizeof local;
    if (getsockname(fd, (struct sockaddr*)&local, &length) != 0) {
      close(fd);
      return -1;
    }
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, host, sizeof host);
    size_t n = strlen(host);
    if (n + 8 > from_size) {
      close(fd);
      return -1;
    }
    memcpy(from, host, n);
    from[n++] = '/';
    n += Decimal(ntohs(local.sin_port), from + n);
    from[n] = '\0';
  }
  return fd;
}

/* The request header a session sends: "_close" after its own request. */
static void RequestHeader(struct Buffer* b, const char* cmd, int seq,
                          long long now, const char* from, int timeout) {
  b->used = 0;
  b->overflow = 0;
  Text(b, "mtype", "100");
  Text(b, "cmd", cmd);
  Int(b, "seq", seq);
  Int(b, "ts", now);
  Text(b, "frm", from);
  Int(b, "tout", timeout);
  Text(b, "addr", "");
}

/* Sends "_close" and shuts the connection down, as a graceful close does. */
static void Close(int fd, int seq, long long now, const char* from,
                  int timeout) {
  static struct Buffer header, data, frame;
  RequestHeader(&header, "_close", seq, now, from, timeout);
  data.used = 0;
  Frame(&frame, &header, &data);
  (void)WriteAll(fd, &frame);
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

int main(int argc, char** argv) {
  static struct Buffer header, data, frame;
  if (argc != 8) {
    fputs("usage: floor_post CONTROLLER_PORT SPOOLER_PORT QOS SOURCE TARGET "
          "RATE VALUE\n",
          stderr);
    return 1;
  }
  const long long now = (long long)time(NULL);
  char from[64];

  /* The check-in; a controller that does not answer stops nothing. */
  int fd = Connect(atoi(argv[1]), from, sizeof from);
  if (fd >= 0) {
    RequestHeader(&header, "probe_checkin", 0, now, from, 15);
    data.used = 0;
    Int(&data, "type", 1);
    Frame(&frame, &header, &data);
    if (WriteAll(fd, &frame) == 0) (void)ReadStatus(fd);
    Close(fd, 1, now, from, 15);
  }

  fd = Connect(atoi(argv[2]), from, sizeof from);
  if (fd < 0) return 2;
  header.used = 0;
  Text(&header, "mtype", "100");
  Text(&header, "cmd", "post");
  Int(&header, "seq", 0);
  Text(&header, "addr", "");
  Text(&header, "subject", "QOS_MESSAGE");
  Int(&header, "pri", 1);
  Text(&header, "prid", "koxqos");
  data.used = 0;
  Text(&data, "qos", argv[3]);
  Text(&data, "source", argv[4]);
  Text(&data, "target", argv[5]);
  Int(&data, "sampletime", now);
  Int(&data, "sampletype", 0);
  char value[64];
  int n = snprintf(value, sizeof value, "%f", strtod(argv[7], NULL));
  if (n < 0 || (size_t)n >= sizeof value) return 1;
  Element(&data, "samplevalue", kReal, value, (size_t)n);  /* NUL ended */
  Element(&data, "samplestdev", kReal, "0.000000", 8);
  Int(&data, "samplerate", atoll(argv[6]));
  Frame(&frame, &header, &data);
  long long status = WriteAll(fd, &frame) == 0 ? ReadStatus(fd) : -1;
  Close(fd, 1, now, from, 0);
  return status < 0 ? 2 : (int)status;
}
