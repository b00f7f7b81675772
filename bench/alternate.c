/* Times two programs run by run in turn, each with the same body file on
 * standard input and its output discarded, and prints both median wall
 * times in microseconds. Alternating keeps drifts of the machine from
 * landing on one side only.
 * Usage: bench_alternate RUNS BODY_FILE PROGRAM_A PROGRAM_B */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static double run_once(const char *program, const char *body_file)
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, body_file, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    char *argv[] = {(char *)program, NULL};
    double start = now_us();
    pid_t child;
    int status = 0;
    if (posix_spawn(&child, program, &files, NULL, argv, environ) != 0 ||
        waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench_alternate: %s failed\n", program);
        exit(1);
    }
    double took = now_us() - start;
    posix_spawn_file_actions_destroy(&files);
    return took;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *times, int count)
{
    qsort(times, (size_t)count, sizeof *times, by_value);
    return count % 2 ? times[count / 2] : (times[count / 2 - 1] + times[count / 2]) / 2;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s RUNS BODY_FILE PROGRAM_A PROGRAM_B\n", argv[0]);
        return 2;
    }
    int runs = atoi(argv[1]);
    if (runs < 1)
        return 2;
    double *a = malloc(sizeof *a * (size_t)runs), *b = malloc(sizeof *b * (size_t)runs);
    for (int i = 0; i < 5; ++i) {
        run_once(argv[3], argv[2]);
        run_once(argv[4], argv[2]);
    }
    for (int i = 0; i < runs; ++i) {
        /* Who goes first changes too, so neither always follows the other. */
        if (i % 2) {
            a[i] = run_once(argv[3], argv[2]);
            b[i] = run_once(argv[4], argv[2]);
        } else {
            b[i] = run_once(argv[4], argv[2]);
            a[i] = run_once(argv[3], argv[2]);
        }
    }
    printf("%.1f %.1f\n", median(a, runs), median(b, runs));
    return 0;
}
