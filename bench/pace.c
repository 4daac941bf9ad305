/* The paced load of bench/workers_rate.py, in C so that the senders are
 * never the limit: round after round, one prebuilt frame on each of `n`
 * connected sockets, one send() each, then a pause of `gap_us`
 * microseconds (spun, a sleep is too coarse).  Returns the sends that
 * failed (a connection the receiver closed). */
#include <stddef.h>
#include <sys/socket.h>
#include <time.h>

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

long pace(const int *fds, const char *const *frames, const size_t *lengths, int n, long rounds, double gap_us) {
    long failed = 0;
    for (long r = 0; r < rounds; ++r) {
        for (int i = 0; i < n; ++i) {
            size_t sent = 0;
            while (sent < lengths[i]) {
                ssize_t k = send(fds[i], frames[i] + sent, lengths[i] - sent, MSG_NOSIGNAL);
                if (k <= 0) {
                    ++failed;
                    break;
                }
                sent += (size_t)k;
            }
        }
        double until = now_us() + gap_us;
        while (now_us() < until) {
        }
    }
    return failed;
}
