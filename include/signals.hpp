// Signals held or ignored for the length of a change, so that the program
// ends neither halfway through one nor on a write that can fail instead; and
// Ctrl-C in the menu, which says first what it drops.
#pragma once

#include <signal.h>

// Holds back, for its lifetime, every signal that would end the program and
// can be held: one that arrives meanwhile acts only afterwards. The faults
// that the program itself would cause are left alone, so are the signals that
// stop or are ignored by default, and SIGXFSZ, which is ignored instead.
class HeldSignals {
  public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

  private:
    sigset_t previous{};
};

// Ignores a signal for its lifetime: a write past the file-size limit
// (SIGXFSZ) or into a pipe whose reader left (SIGPIPE) then fails with an
// error that is reported, instead of ending the program.
class IgnoredSignal {
  public:
    explicit IgnoredSignal(int ignored);
    ~IgnoredSignal();
    IgnoredSignal(const IgnoredSignal&) = delete;
    IgnoredSignal& operator=(const IgnoredSignal&) = delete;

  private:
    int signal;
    struct sigaction previous {};
};

// From now on SIGINT (Ctrl-C) ends the program at once, as by default and
// with its status, but first, while work is marked unsaved, says on standard
// error that the changes since the last save were not saved (one write, safe
// in a signal handler).
void sayWhatAnInterruptDrops();

// Whether the collection holds work that no save has written, as the next
// SIGINT is to know it.
void markUnsavedWork(bool unsaved);
