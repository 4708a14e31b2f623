/* The floor of a TCP check: socket, connect, close and nothing else, at a
 * check load's rate. Every INTERVAL seconds each of COUNT loopback ports
 * from PORT_BASE is connected to once, blocking and in order, the ports
 * spread over SLICES equal slices of the interval as a scheduler spreads its
 * runs. No result is built, encoded or sent: what this process costs is what
 * any agent must pay the kernel for the same checks, the row the agents are
 * read against.
 *
 *   floor_connect PORT_BASE COUNT [INTERVAL_S=10] [SLICES=100]
 *
 * Runs until SIGTERM or SIGINT, then prints one JSON line: connects made,
 * failed, and intervals that overran their time. Loopback only. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t running = 1;
static void stop(int sig) { (void)sig; running = 0; }

static void add_ns(struct timespec *t, long long ns) {
    long long total = t->tv_nsec + ns;
    t->tv_sec += total / 1000000000LL;
    t->tv_nsec = total % 1000000000LL;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s PORT_BASE COUNT [INTERVAL_S] [SLICES]\n", argv[0]);
        return 2;
    }
    int base = atoi(argv[1]), count = atoi(argv[2]);
    int interval = argc > 3 ? atoi(argv[3]) : 10, slices = argc > 4 ? atoi(argv[4]) : 100;
    if (base <= 0 || count <= 0 || base + count > 65536 || interval <= 0 || slices <= 0) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    struct sigaction sa = {0};
    sa.sa_handler = stop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    long long made = 0, failed = 0, overruns = 0;
    long long slice_ns = (long long)interval * 1000000000LL / slices;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    int port = 0; /* index of the next port to connect to */
    while (running) {
        for (int s = 0; s < slices && running; s++) {
            /* This slice's share of the ports, so every interval covers all. */
            int end = (int)((long long)count * (s + 1) / slices);
            for (; port < end; port++) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) { failed++; continue; }
                to.sin_port = htons((unsigned short)(base + port));
                if (connect(fd, (struct sockaddr *)&to, sizeof to) == 0) made++; else failed++;
                close(fd);
            }
            add_ns(&next, slice_ns);
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
                overruns++;
            else
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR && running) {}
        }
        port = 0;
    }
    printf("{\"connects\": %lld, \"failed\": %lld, \"slice_overruns\": %lld}\n", made, failed, overruns);
    return 0;
}
