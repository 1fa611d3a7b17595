/* Finds the processes whose command line holds a token (the Wine process
 * running Update.exe of one trial), optionally waits until a path exists,
 * waits a given number of microseconds and kills them with SIGKILL.
 *
 *   killer TOKEN WAITPATH|- DELAY_US TIMEOUT_MS
 *
 * WAITPATH may end in @BYTES: then it must also hold at least that many
 * bytes (a partial copy that has grown so far). DELAY_US -1 kills nothing: it prints when WAITPATH appeared and when the
 * processes ended (for calibration). Every wait is bounded by TIMEOUT_MS.
 * Prints one line: "result=killed|ended|timeout|notfound t_found_us=..
 * t_trigger_us=.. t_kill_us=.. pids=..". */
#define _GNU_SOURCE
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* Pids (other than ours) whose command line contains the token. */
static int find(const char* token, int* pids, int max)
{
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL && n < max) {
        int pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        char path[64], buf[8192];
        snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
        FILE* f = fopen(path, "rb");
        if (!f) continue;
        size_t len = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        for (size_t i = 0; i < len; ++i)
            if (buf[i] == '\0') buf[i] = ' ';
        buf[len] = '\0';
        if (strstr(buf, token) && strstr(buf, "killer") == NULL) pids[n++] = pid;
    }
    closedir(d);
    return n;
}

static int alive(const int* pids, int n)
{
    for (int i = 0; i < n; ++i) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", pids[i]);
        FILE* f = fopen(path, "r");
        if (!f) continue;
        char state = 0;
        int ok = fscanf(f, "%*d %*s %c", &state) == 1;
        fclose(f);
        if (ok && state != 'Z' && state != 'X') return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: killer TOKEN WAITPATH|- DELAY_US TIMEOUT_MS\n");
        return 2;
    }
    const char* token = argv[1];
    char* waitpath = strcmp(argv[2], "-") == 0 ? NULL : argv[2];
    long long minsize = 0;
    char* at = waitpath ? strrchr(waitpath, '@') : NULL;
    if (at) {
        *at = '\0';
        minsize = atoll(at + 1);
    }
    long long delay = atoll(argv[3]);
    long long deadline = now_us() + atoll(argv[4]) * 1000;
    long long t0 = now_us();
    int pids[16], n = 0;
    while ((n = find(token, pids, 16)) == 0) {
        if (now_us() > deadline) { printf("result=notfound\n"); return 1; }
        usleep(1000);
    }
    long long found = now_us() - t0, trigger = found;
    struct stat st;
    if (waitpath) {
        while (stat(waitpath, &st) != 0 || st.st_size < minsize) {
            if (!alive(pids, n)) { printf("result=ended t_found_us=%lld trigger=none\n", found); return 0; }
            if (now_us() > deadline) { printf("result=timeout t_found_us=%lld\n", found); return 1; }
            usleep(500);
        }
        trigger = now_us() - t0;
    }
    if (delay < 0) {
        while (alive(pids, n) && now_us() < deadline) usleep(1000);
        printf("result=ended t_found_us=%lld t_trigger_us=%lld t_end_us=%lld\n", found, trigger, now_us() - t0);
        return 0;
    }
    long long target = now_us() + delay;
    while (now_us() < target) {
        if (!alive(pids, n)) {
            printf("result=ended t_found_us=%lld t_trigger_us=%lld t_end_us=%lld\n", found, trigger, now_us() - t0);
            return 0;
        }
        long long left = target - now_us();
        usleep(left > 1000 ? 1000 : (left > 0 ? (useconds_t)left : 0));
    }
    /* Newly started children of the same trial too (wine's loader). */
    int more = find(token, pids + n, 16 - n);
    n += more;
    for (int i = 0; i < n; ++i) kill(pids[i], SIGKILL);
    printf("result=killed t_found_us=%lld t_trigger_us=%lld t_kill_us=%lld pids=", found, trigger, now_us() - t0);
    for (int i = 0; i < n; ++i) printf("%s%d", i ? "," : "", pids[i]);
    printf("\n");
    return 0;
}
