// The signals a change holds back or ignores: held until the change ends,
// ignored only while it runs, and the process's own settings put back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "signals.hpp"
#include "support.hpp"

namespace {

bool isBlocked(int signal) {
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, signal) == 1;
}

bool isPending(int signal) {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, signal) == 1;
}

volatile sig_atomic_t arrived = 0;

// A signal sent while the signals are held waits, and acts once they are no
// longer held. The faults the program itself causes, and the signals that
// stop it or that it ignores instead, are never held.
TEST(held_signals, hold_what_would_end_the_program_until_they_end) {
    auto [status, out] = runInChild([] {
        std::string seen;
        arrived = 0;
        ::signal(SIGUSR1, [](int) { arrived = 1; });
        {
            HeldSignals held;
            for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1}) {
                if (!isBlocked(signal)) seen += "not held " + std::to_string(signal) + "; ";
            }
            for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGXFSZ, SIGTSTP, SIGCHLD}) {
                if (isBlocked(signal)) seen += "held " + std::to_string(signal) + "; ";
            }
            ::kill(::getpid(), SIGUSR1);
            if (arrived || !isPending(SIGUSR1)) seen += "acted at once; ";
        }
        if (!arrived) seen += "lost; ";
        return seen;
    });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(out, "");
}

// The mask the process had before comes back whole, whatever it held.
TEST(held_signals, put_back_the_mask_the_process_had) {
    sigset_t before, only, after;
    sigemptyset(&only);
    sigaddset(&only, SIGUSR1);
    sigprocmask(SIG_SETMASK, &only, &before);
    { HeldSignals held; }
    sigprocmask(SIG_SETMASK, &before, &after);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&after, SIGTERM), 0);
}

// A write into a pipe whose reader left fails with EPIPE while SIGPIPE is
// ignored, and the action the process had comes back afterwards.
TEST(ignored_signal, a_broken_pipe_fails_the_write_and_the_action_comes_back) {
    auto [status, out] = runInChild([] {
        int ends[2];
        if (::pipe(ends) != 0) return std::string("no pipe");
        ::close(ends[0]);
        ::signal(SIGPIPE, SIG_DFL);
        {
            IgnoredSignal brokenPipe(SIGPIPE);
            if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) return std::string("no EPIPE");
        }
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        return std::string(now.sa_handler == SIG_DFL ? "put back" : "still ignored");
    });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(out, "put back");
}

}  // namespace
