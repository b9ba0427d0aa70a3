// The read loop and the write loop that both edges use, through the system
// call table: what they retry, wait for, take up and give back.
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support.hpp"
#include "syscalls.hpp"

namespace {

// One result of the scripted read or write: a count taken, or -1 and errno.
struct Step {
    // From 0 up, the bytes taken, as in {5}, where error stays 0 and goes unread; below 0, the
    // call fails with error in errno.
    ssize_t result;
    int error = 0;
};

std::vector<Step> script;
std::size_t calls = 0;
std::vector<short> polledFor;  // the events of each poll
const std::string source = "0123456789";
std::string transferred;

ssize_t scripted(const void* from, void* to, std::size_t count) {
    // Each call, read or write, takes the next step. One call more than scripted makes at throw,
    // which fails the test, so a needless retry shows.
    Step step = script.at(calls++);
    if (step.result < 0) {
        errno = step.error;
        return -1;
    }
    auto taken = static_cast<std::size_t>(step.result);
    EXPECT_LE(taken, count);
    if (from) transferred.append(static_cast<const char*>(from), taken);
    // The bytes already moved give the position in source, so the copy must come before
    // transferred grows: after 3 bytes, the next read starts at "3".
    if (to) std::memcpy(to, source.data() + transferred.size(), taken);
    if (to) transferred.append(source, transferred.size(), taken);
    return step.result;
}

enum class Loop { read, write };

struct Case {
    const char* what;
    Loop loop;
    std::vector<Step> steps;
    // Compared for reads only; write cases leave it 0 and are judged by failure.
    ssize_t result;     // readSome's count, or -1
    Failure failure;    // writeAll's, or readSome's errno with -1
    std::string moved;  // the bytes read or written
    std::vector<short> polls;
};

class syscalls : public ScratchFolderTest {};

TEST_F(syscalls, the_loops_retry_wait_take_up_and_report_once) {
    // In {{4}, {6}} the first write takes 4 of 10 bytes and the second the 6 left, so all of
    // source is moved. With {{4}, {-1, EPIPE}} the loop stops after 2 calls, with "0123" moved,
    // and reports EPIPE.
    const Case cases[] = {
        {"a read interrupted, then made", Loop::read, {{-1, EINTR}, {5}}, 5, {}, "01234", {}},
        {"a read not ready, waited for, then ready",
         Loop::read,
         {{-1, EAGAIN}, {5}},
         5,
         {},
         "01234",
         {POLLIN}},
        {"a short read is handed out as it is", Loop::read, {{3}}, 3, {}, "012", {}},
        {"the end", Loop::read, {{0}}, 0, {}, "", {}},
        {"a read error, once", Loop::read, {{-1, EIO}}, -1, EIO, "", {}},
        {"short writes taken up", Loop::write, {{4}, {6}}, 0, {}, "0123456789", {}},
        {"a write interrupted, then made",
         Loop::write,
         {{-1, EINTR}, {10}},
         0,
         {},
         "0123456789",
         {}},
        {"a write not ready, waited for, then ready",
         Loop::write,
         {{-1, EAGAIN}, {10}},
         0,
         {},
         "0123456789",
         {POLLOUT}},
        {"a write that takes nothing is a full device", Loop::write, {{0}}, 0, ENOSPC, "", {}},
        {"a write error after a short write, once",
         Loop::write,
         {{4}, {-1, EPIPE}},
         0,
         EPIPE,
         "0123",
         {}},
    };
    for (const Case& c : cases) {
        script = c.steps;
        calls = 0;
        polledFor.clear();
        transferred.clear();
        systemCalls.read = [](int, void* bytes, std::size_t count) {
            return scripted(nullptr, bytes, count);
        };
        systemCalls.write = [](int, const void* bytes, std::size_t count) {
            return scripted(bytes, nullptr, count);
        };
        // Answers at once that one descriptor is ready, so the loop can repeat the call that gave
        // EAGAIN.
        systemCalls.poll = [](pollfd* descriptors, nfds_t count, int timeout) {
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(timeout, -1);  // waits as long as it takes
            EXPECT_EQ(descriptors->fd, 7);
            polledFor.push_back(descriptors->events);
            return 1;
        };
        if (c.loop == Loop::read) {
            char into[10];
            // Cleared so that a value left from an earlier case cannot pass for this one's error.
            errno = 0;
            // No file is opened as 7: the functions put into the table above answer each read,
            // write and poll on it.
            ssize_t got = readSome(7, into, sizeof into);
            EXPECT_EQ(got, c.result) << c.what;
            if (got < 0) {
                EXPECT_EQ(errno, *c.failure) << c.what;
            }
        } else {
            EXPECT_EQ(writeAll(7, source), c.failure) << c.what;
        }
        systemCalls = SystemCalls{};
        EXPECT_EQ(transferred, c.moved) << c.what;
        // Too few calls show here; too many have already thrown in scripted.
        EXPECT_EQ(calls, c.steps.size()) << c.what << ": calls made";
        EXPECT_EQ(polledFor, c.polls) << c.what;
    }
}

}  // namespace
