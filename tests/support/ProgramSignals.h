// What a program around the library may do with signals: block them all in its threads (as
// programs built on sigwait or signalfd do), read them through a signalfd, or install handlers
// of its own that restart system calls. The library must neither depend on a signal reaching
// its threads nor run, or feed, anything of the program's.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace tftest {

enum class SignalUse { Default, BlockedAll, SignalFd, OwnHandlers };
inline constexpr SignalUse kSignalUses[] = {SignalUse::Default, SignalUse::BlockedAll,
                                            SignalUse::SignalFd, SignalUse::OwnHandlers};

inline const char* nameOf(SignalUse use) {
    switch (use) {
    case SignalUse::Default:
        return "Default";
    case SignalUse::BlockedAll:
        return "BlockedAll";
    case SignalUse::SignalFd:
        return "SignalFd";
    case SignalUse::OwnHandlers:
        return "OwnHandlers";
    }
    return "?";
}

// One way, in force from construction to destruction: the mask on the calling thread (and on
// the threads it creates meanwhile), the handlers process-wide.
class ProgramSignals {
  public:
    explicit ProgramSignals(SignalUse use) : use_(use) {
        sigset_t all;
        sigfillset(&all);
        if (use_ == SignalUse::BlockedAll || use_ == SignalUse::SignalFd)
            pthread_sigmask(SIG_BLOCK, &all, &before_);
        if (use_ == SignalUse::SignalFd) fd_ = signalfd(-1, &all, SFD_NONBLOCK | SFD_CLOEXEC);
        if (use_ == SignalUse::OwnHandlers) {
            counted().store(0);
            struct sigaction action {};
            action.sa_handler = count;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            for (int signo : handled()) {
                struct sigaction old {};
                sigaction(signo, &action, &old);
                saved_.push_back(old);
            }
        }
    }
    ~ProgramSignals() {
        if (fd_ >= 0) close(fd_);
        if (use_ == SignalUse::BlockedAll || use_ == SignalUse::SignalFd)
            pthread_sigmask(SIG_SETMASK, &before_, nullptr);
        if (use_ == SignalUse::OwnHandlers) {
            const std::vector<int> signals = handled();
            for (size_t i = 0; i < signals.size(); ++i)
                sigaction(signals[i], &saved_[i], nullptr);
        }
    }
    ProgramSignals(const ProgramSignals&) = delete;
    ProgramSignals& operator=(const ProgramSignals&) = delete;

    // Signals that the program's handlers ran for, or that its signalfd had for it.
    unsigned seen() {
        if (fd_ >= 0) {
            signalfd_siginfo info{};
            while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                ++read_;
        }
        return counted().load() + read_;
    }

  private:
    // Those a library might take for a timer of its own.
    static std::vector<int> handled() {
        std::vector<int> signals{SIGALRM, SIGUSR1, SIGUSR2};
        for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
            signals.push_back(signo);
        return signals;
    }
    static std::atomic<unsigned>& counted() {
        static std::atomic<unsigned> n{0};
        return n;
    }
    static void count(int) { counted().fetch_add(1); }

    SignalUse use_;
    sigset_t before_{};
    int fd_ = -1;
    unsigned read_ = 0;
    std::vector<struct sigaction> saved_;
};

} // namespace tftest
