/* Times short programs run by run, alternating them, so that every
 * program sees the same drift of a shared machine: in each run every
 * program is started once, the first of them moving on by one from run to
 * run. One line per program run on standard output:
 *
 *   <name> <round> <wall ns> <minor page faults> <exit status>
 *
 * The wall time runs from just before the program is spawned to just after
 * it was reaped; the page faults are the child's own (wait4). The programs'
 * standard output and error go to /dev/null. The first WARMUP runs are not
 * printed.
 *
 *   alternate_runs ROUNDS RUNS WARMUP -- NAME PROGRAM [ARG...] [-- NAME ...]
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxPrograms = 16 };

struct Program {
  const char* name;
  char** argv;
};

static long long NowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Runs one program; false when it could not be started or reaped. */
static int RunOnce(const struct Program* p,
                   const posix_spawn_file_actions_t* actions, long long* ns,
                   long* faults, int* status) {
  pid_t pid;
  long long start = NowNs();
  if (posix_spawn(&pid, p->argv[0], actions, NULL, p->argv, environ) != 0) {
    return 0;
  }
  struct rusage usage;
  int raw = 0;
  if (wait4(pid, &raw, 0, &usage) != pid) return 0;
  *ns = NowNs() - start;
  *faults = usage.ru_minflt;
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 7 || strcmp(argv[4], "--") != 0) {
    fputs("usage: alternate_runs ROUNDS RUNS WARMUP -- NAME PROGRAM [ARG...] "
          "[-- NAME PROGRAM ...]\n",
          stderr);
    return 1;
  }
  const int rounds = atoi(argv[1]);
  const int runs = atoi(argv[2]);
  const int warmup = atoi(argv[3]);
  struct Program programs[kMaxPrograms];
  int count = 0;
  for (int i = 5; i < argc;) {
    if (count == kMaxPrograms || i + 1 >= argc) {
      fputs("alternate_runs: each program needs a name and a path\n", stderr);
      return 1;
    }
    programs[count].name = argv[i];
    programs[count].argv = &argv[i + 1];
    int j = i + 1;
    while (j < argc && strcmp(argv[j], "--") != 0) ++j;
    if (j < argc) argv[j] = NULL; /* ends this program's arguments */
    ++count;
    i = j + 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  for (int r = -1; r < rounds; ++r) {
    const int n = r < 0 ? warmup : runs;
    for (int run = 0; run < n; ++run) {
      for (int k = 0; k < count; ++k) {
        const struct Program* p = &programs[(run + k) % count];
        long long ns = 0;
        long faults = 0;
        int status = 0;
        if (!RunOnce(p, &actions, &ns, &faults, &status)) {
          fprintf(stderr, "alternate_runs: cannot run %s\n", p->argv[0]);
          return 1;
        }
        if (r >= 0) {
          printf("%s %d %lld %ld %d\n", p->name, r + 1, ns, faults, status);
        }
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return 0;
}
