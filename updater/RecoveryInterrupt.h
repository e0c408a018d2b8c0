// Ctrl-C and SIGTERM during a recovery or a download: latched, so that the road stops at its
// next step and leaves the chip where the next run picks it up, or the store as it was, instead
// of dying in the middle of a command or a file.
#pragma once

#include <signal.h>

class RecoveryInterrupt {
  public:
    // Installs handlers for SIGINT and SIGTERM that only latch the signal, unless one is
    // already installed by an enclosing guard. A signal that is ignored (a background job's
    // SIGINT) stays ignored.
    RecoveryInterrupt();
    // The outermost guard puts back the dispositions it found.
    ~RecoveryInterrupt();
    RecoveryInterrupt(const RecoveryInterrupt&) = delete;
    RecoveryInterrupt& operator=(const RecoveryInterrupt&) = delete;

    bool outermost() const { return outermost_; }
    // The signal latched since the outermost guard was made; 0 when none, or no guard lives.
    static int raised();
    // "SIGINT" or "SIGTERM".
    static const char* name(int signal);

  private:
    bool outermost_ = false;
    bool installed_[2] = {false, false};
    struct sigaction saved_[2]{};
};
