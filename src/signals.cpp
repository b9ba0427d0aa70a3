// The signals that a change holds back or ignores while it runs, and what
// Ctrl-C says before it ends the program.
#include "signals.hpp"

#include <unistd.h>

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

namespace {

volatile sig_atomic_t workIsUnsaved = 0;

constexpr char droppedWork[] =
    "kandrel: interrupted; the changes since the last save were not saved\n";

void onInterrupt(int signal) {
    if (workIsUnsaved) (void)!::write(STDERR_FILENO, droppedWork, sizeof droppedWork - 1);
    // Ended by the signal itself, so that its status stays the default's.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

void sayWhatAnInterruptDrops() {
    struct sigaction interrupt {};
    interrupt.sa_handler = onInterrupt;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGINT, &interrupt, nullptr);
}

void markUnsavedWork(bool unsaved) { workIsUnsaved = unsaved ? 1 : 0; }
