// The recovery's signal latch: while a guard lives, SIGINT and SIGTERM are only recorded;
// afterwards the process handles them as before, and an ignored signal is never taken over.
#include <gtest/gtest.h>

#include <signal.h>

#include "RecoveryInterrupt.h"

namespace {

volatile sig_atomic_t sHandled = 0;

void handled(int signal) {
    sHandled = signal;
}

sighandler_t dispositionOf(int signal) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

// The dispositions the test found, put back whatever it does.
class SignalsRestored : public ::testing::Test {
  protected:
    void SetUp() override {
        sigaction(SIGINT, nullptr, &int_);
        sigaction(SIGTERM, nullptr, &term_);
        signal(SIGINT, handled);
        signal(SIGTERM, handled);
        sHandled = 0;
    }
    void TearDown() override {
        sigaction(SIGINT, &int_, nullptr);
        sigaction(SIGTERM, &term_, nullptr);
    }
    struct sigaction int_ {
    }, term_{};
};

TEST_F(SignalsRestored, LatchesWhileItLivesAndPutsBackWhatItFound) {
    {
        RecoveryInterrupt guard;
        EXPECT_TRUE(guard.outermost());
        EXPECT_EQ(RecoveryInterrupt::raised(), 0);
        raise(SIGINT);
        EXPECT_EQ(RecoveryInterrupt::raised(), SIGINT);
        {
            RecoveryInterrupt nested;
            EXPECT_FALSE(nested.outermost());
            EXPECT_EQ(RecoveryInterrupt::raised(), SIGINT) << "a nested guard lost the latch";
        }
        raise(SIGTERM);
        EXPECT_EQ(RecoveryInterrupt::raised(), SIGTERM) << "the nested guard took the handler";
        EXPECT_EQ(sHandled, 0) << "the earlier handler ran while the guard lived";
        EXPECT_STREQ(RecoveryInterrupt::name(SIGTERM), "SIGTERM");
        EXPECT_STREQ(RecoveryInterrupt::name(SIGINT), "SIGINT");
    }
    EXPECT_EQ(dispositionOf(SIGINT), &handled);
    EXPECT_EQ(dispositionOf(SIGTERM), &handled);
    raise(SIGINT);
    EXPECT_EQ(sHandled, SIGINT);
    RecoveryInterrupt next;
    EXPECT_EQ(RecoveryInterrupt::raised(), 0) << "a new road starts with a clear latch";
}

// A background job's shell ignores SIGINT for it: the road must not take Ctrl-C back.
TEST_F(SignalsRestored, AnIgnoredSignalStaysIgnored) {
    signal(SIGINT, SIG_IGN);
    {
        RecoveryInterrupt guard;
        EXPECT_EQ(dispositionOf(SIGINT), SIG_IGN);
        raise(SIGINT);
        EXPECT_EQ(RecoveryInterrupt::raised(), 0);
        raise(SIGTERM);
        EXPECT_EQ(RecoveryInterrupt::raised(), SIGTERM);
    }
    EXPECT_EQ(dispositionOf(SIGINT), SIG_IGN);
    EXPECT_EQ(dispositionOf(SIGTERM), &handled);
}

} // namespace
