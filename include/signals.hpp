// Signals held or ignored for the length of a change, so that the program
// ends neither halfway through one nor on a write that can fail instead.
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
