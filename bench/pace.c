/* The paced load of bench/workers_rate.py, in C so that the senders are
 * never the limit.  Each of `n` connected sockets sends one prebuilt frame
 * every `gap_us` microseconds, the sends spread evenly over the gap (as
 * hosts with their own clocks would), from `start` (CLOCK_MONOTONIC
 * seconds, shared by every sender process) on, `rounds` times.  The
 * sender sleeps until each send is due (with the timer slack at its
 * least, so a sleep ends near its time) and spins only the last few
 * microseconds, so the senders leave the cores to the receivers.  Returns
 * the sends that failed (a connection the receiver closed). */
#define _GNU_SOURCE
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

/* Closer to a send than this, a sleep would overshoot it: spin. */
#define SPIN_NS 20000L

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void wait_until(long long due) {
    long long ahead = due - now_ns();
    if (ahead > SPIN_NS) {
        long long wake = due - SPIN_NS;
        struct timespec ts = {(time_t)(wake / 1000000000LL), (long)(wake % 1000000000LL)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL);
    }
    while (now_ns() < due) {
    }
}

long pace(const int *fds, const char *const *frames, const size_t *lengths, int n, long rounds, double gap_us,
          double start) {
    long failed = 0;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    long long first = start > 0 ? (long long)(start * 1e9) : now_ns();
    double step = gap_us * 1000.0 / n;
    for (long r = 0; r < rounds; ++r) {
        for (int i = 0; i < n; ++i) {
            wait_until(first + (long long)(((double)r * n + i) * step));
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
    }
    return failed;
}
