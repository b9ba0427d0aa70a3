// The signals that a change holds back or ignores while it runs.
#include "signals.hpp"

#include "syscalls.hpp"

// Both classes change signal handling on construction and restore the saved state on destruction,
// so nested objects must end in reverse order. A blocked signal stays pending until the old mask
// returns.
HeldSignals::HeldSignals() {
    sigset_t held;
    sigfillset(&held);
    // Left deliverable: faults the program itself raises, and job control among others.
    for (int left : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGXFSZ, SIGCHLD, SIGCONT, SIGTSTP,
                     SIGTTIN, SIGTTOU, SIGURG, SIGWINCH}) {
        sigdelset(&held, left);
    }
    systemCalls.sigprocmask(SIG_BLOCK, &held, &previous);
}

HeldSignals::~HeldSignals() { systemCalls.sigprocmask(SIG_SETMASK, &previous, nullptr); }

IgnoredSignal::IgnoredSignal(int ignored) : signal(ignored) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(signal, &ignore, &previous);
}

IgnoredSignal::~IgnoredSignal() { sigaction(signal, &previous, nullptr); }
