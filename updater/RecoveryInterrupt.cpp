// The roads' signal latch: handlers that only record the signal, for the road's duration.
#include "RecoveryInterrupt.h"

#include <atomic>
#include <csignal>

namespace {

const int kSignals[2] = {SIGINT, SIGTERM};
// Written by the handler on whichever thread takes the signal (a download runs on one of
// its own), read by the road's.
std::atomic<int> sRaised{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler must not take a lock");
// Guards alive; the road runs on the main thread only.
int sDepth = 0;

void latch(int signal) {
    sRaised = signal;
}

} // namespace

RecoveryInterrupt::RecoveryInterrupt() {
    if (sDepth++ > 0) return;
    outermost_ = true;
    sRaised = 0;
    for (int i = 0; i < 2; i++) {
        struct sigaction current {};
        if (sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction mine {};
        mine.sa_handler = latch;
        sigemptyset(&mine.sa_mask);
        mine.sa_flags = SA_RESTART;
        installed_[i] = sigaction(kSignals[i], &mine, &saved_[i]) == 0;
    }
}

RecoveryInterrupt::~RecoveryInterrupt() {
    sDepth--;
    if (!outermost_) return;
    for (int i = 0; i < 2; i++)
        if (installed_[i]) sigaction(kSignals[i], &saved_[i], nullptr);
}

int RecoveryInterrupt::raised() {
    // Once the road is over a signal it latched is no longer the business of what runs next.
    return sDepth > 0 ? sRaised.load() : 0;
}

const char* RecoveryInterrupt::name(int signal) {
    return signal == SIGTERM ? "SIGTERM" : "SIGINT";
}
