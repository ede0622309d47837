// The randomness source: getrandom, its fallbacks, and the faults it turns
// into RandomnessUnavailable.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>

#include "platform/os_random.hpp"

namespace tarnwell::os_random {
namespace {

// A scripted kernel. Each queue holds the outcomes of successive calls; an
// empty queue means "succeed fully". Reads fill with an incrementing byte
// counter so a test can see that every byte was written exactly once.
struct Outcome {
    // kFull reports the whole request; a count >= 0 is reported as it is,
    // even past the request (only the requested bytes are written); any
    // other negative value fails the call with |error|.
    ssize_t result;
    int error;
};
constexpr ssize_t kFull = -1000;  // report the whole request

struct FakeKernel {
    std::deque<Outcome> getrandom_script;
    std::deque<Outcome> probe_script;  // for zero-length probes
    std::deque<Outcome> read_script;
    std::deque<Outcome> poll_script;
    std::deque<int> open_errors;  // 0 = succeed
    std::vector<std::string> opened;
    std::vector<int> open_flags;
    int polls = 0;
    int closes = 0;
    std::uint8_t counter = 0;
    int next_fd = 100;
};

FakeKernel* kernel = nullptr;

ssize_t serve(std::deque<Outcome>& script, void* buf, std::size_t len) {
    Outcome o{kFull, 0};
    if (!script.empty()) {
        o = script.front();
        script.pop_front();
    }
    if (o.result < 0 && o.result != kFull) {
        errno = o.error;
        return -1;
    }
    const std::size_t n = o.result == kFull ? len : static_cast<std::size_t>(o.result);
    auto* p = static_cast<std::uint8_t*>(buf);
    for (std::size_t i = 0; i < std::min(n, len); ++i) p[i] = kernel->counter++;
    return static_cast<ssize_t>(n);
}

ssize_t fake_getrandom(void* buf, std::size_t len, unsigned flags) {
    EXPECT_EQ(flags, 0u);
    if (len == 0) return serve(kernel->probe_script, buf, 0);
    return serve(kernel->getrandom_script, buf, len);
}
int fake_open(const char* path, int flags) {
    kernel->opened.emplace_back(path);
    kernel->open_flags.push_back(flags);
    if (!kernel->open_errors.empty()) {
        const int e = kernel->open_errors.front();
        kernel->open_errors.pop_front();
        if (e != 0) {
            errno = e;
            return -1;
        }
    }
    return kernel->next_fd++;
}
int fake_poll(struct pollfd* fds, nfds_t nfds, int timeout) {
    EXPECT_EQ(nfds, 1u);
    EXPECT_EQ(timeout, -1);
    EXPECT_EQ(fds[0].events, POLLIN);
    ++kernel->polls;
    if (!kernel->poll_script.empty()) {
        const Outcome o = kernel->poll_script.front();
        kernel->poll_script.pop_front();
        if (o.result < 0) {
            errno = o.error;
            return -1;
        }
    }
    fds[0].revents = POLLIN;
    return 1;
}
ssize_t fake_read(int, void* buf, std::size_t len) { return serve(kernel->read_script, buf, len); }
int fake_close(int) {
    ++kernel->closes;
    return 0;
}

class OsRandomTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel = &fake;
        testing::install({fake_getrandom, fake_open, fake_poll, fake_read, fake_close});
    }
    void TearDown() override {
        testing::reset();
        kernel = nullptr;
    }
    void without_getrandom() {
        testing::install({nullptr, fake_open, fake_poll, fake_read, fake_close});
    }
    // A nonce-sized fill; true plus the bytes when it succeeded.
    bool draw(std::vector<std::uint8_t>& out, std::size_t n = 24) {
        out.assign(n, 0xEE);
        return fill(out);
    }
    static bool is_sequence(const std::vector<std::uint8_t>& v, std::uint8_t first) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] != static_cast<std::uint8_t>(first + i)) return false;
        return true;
    }

    FakeKernel fake;
};

// The 24-byte request is served as 5, an interrupt, 7, another interrupt, then the remaining 12; a
// counter run of 0 to 23 shows each byte landed once and in order, and no device was opened.
TEST_F(OsRandomTest, ShortReadsAreCompletedAndInterruptsRetried) {
    fake.getrandom_script = {{5, 0}, {-1, EINTR}, {7, 0}, {-1, EINTR}, {kFull, 0}};
    std::vector<std::uint8_t> nonce;
    ASSERT_TRUE(draw(nonce));
    EXPECT_TRUE(is_sequence(nonce, 0));
    EXPECT_TRUE(fake.opened.empty());
}

// After a 4-byte partial success, each of these second results must fail the whole request instead
// of being retried or accepted.
TEST_F(OsRandomTest, BadResultsFailTheRequest) {
    struct Case {
        const char* name;
        Outcome outcome;
    };
    const Case cases[] = {
        {"zero bytes", {0, 0}},
        {"more than requested", {25, 0}},
        {"EIO", {-1, EIO}},
        {"EAGAIN", {-1, EAGAIN}},
        {"EFAULT", {-1, EFAULT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For "more than requested", 4 bytes leave 20 outstanding, so reporting 25 exceeds the
        // remainder even though 25 alone fits a 24-byte nonce.
        fake.getrandom_script = {{4, 0}, c.outcome};
        std::vector<std::uint8_t> nonce;
        EXPECT_FALSE(draw(nonce));
    }
}

TEST_F(OsRandomTest, MissingOrRefusedGetrandomFallsBackToTheDevice) {
    // ENOSYS and EPERM come from the zero-length probe; 0 stands for no getrandom pointer
    // installed at all.
    for (int probe_errno : {ENOSYS, EPERM, 0}) {
        SCOPED_TRACE(probe_errno);
        // The kernel is reset by assignment because the previous iteration may have removed
        // getrandom, so the other branch reinstalls it.
        fake = FakeKernel{};
        if (probe_errno == 0) {
            without_getrandom();
        } else {
            testing::install({fake_getrandom, fake_open, fake_poll, fake_read, fake_close});
            fake.probe_script = {{-1, probe_errno}};
        }
        // The device read is served as 3 bytes, an interrupt, then the rest.
        fake.read_script = {{3, 0}, {-1, EINTR}, {kFull, 0}};
        std::vector<std::uint8_t> first, second;
        ASSERT_TRUE(draw(first));
        // The second draw continues the counter at 24, so it read from the device after the first
        // draw's 24 bytes with nothing skipped.
        ASSERT_TRUE(draw(second, 12));
        EXPECT_TRUE(is_sequence(first, 0));
        EXPECT_TRUE(is_sequence(second, 24));
        // /dev/random is polled once, then /dev/urandom stays open.
        EXPECT_EQ(fake.opened, (std::vector<std::string>{"/dev/random", "/dev/urandom"}));
        for (int flags : fake.open_flags) {
            EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
            EXPECT_NE(flags & O_CLOEXEC, 0);
        }
        EXPECT_EQ(fake.polls, 1);
        EXPECT_EQ(fake.closes, 1);
    }
}

// EINTR from the probe is not one of the fallback errors, so getrandom stays in use and no device
// is opened.
TEST_F(OsRandomTest, OtherProbeErrorsKeepGetrandom) {
    fake.probe_script = {{-1, EINTR}};
    std::vector<std::uint8_t> nonce;
    ASSERT_TRUE(draw(nonce));
    EXPECT_TRUE(fake.opened.empty());
}

TEST_F(OsRandomTest, FailedOpenIsReportedAndRetriedOnTheNextRequest) {
    without_getrandom();
    // Failure on the second open fails the first draw; the second draw opens both paths again, so
    // the failure was not remembered.
    fake.open_errors = {0, ENOENT};  // /dev/random opens, /dev/urandom does not
    std::vector<std::uint8_t> nonce;
    EXPECT_FALSE(draw(nonce));
    ASSERT_TRUE(draw(nonce));
    EXPECT_EQ(fake.opened,
              (std::vector<std::string>{"/dev/random", "/dev/urandom", "/dev/random", "/dev/urandom"}));

    fake = FakeKernel{};
    without_getrandom();
    // A failure opening /dev/random also fails the draw, and the next draw succeeds once the error
    // queue is empty.
    fake.open_errors = {EACCES};  // /dev/random itself
    EXPECT_FALSE(draw(nonce));
    EXPECT_TRUE(draw(nonce));
}

// Each EINTR from open is followed by a reopen of the same path, and the interrupted poll is
// repeated, giving two polls for one readiness.
TEST_F(OsRandomTest, InterruptedOpenAndPollAreRepeated) {
    without_getrandom();
    fake.open_errors = {EINTR, 0, EINTR, 0};
    fake.poll_script = {{-1, EINTR}};
    std::vector<std::uint8_t> nonce;
    ASSERT_TRUE(draw(nonce));
    EXPECT_EQ(fake.polls, 2);
}

TEST_F(OsRandomTest, DeviceEndOfFileAndErrorsFail) {
    // End of file, a read error, and 30 bytes reported when only 14 remain after the first 10 each
    // fail the request.
    for (Outcome outcome : {Outcome{0, 0}, Outcome{-1, EIO}, Outcome{30, 0}}) {
        fake = FakeKernel{};
        without_getrandom();
        fake.read_script = {{10, 0}, outcome};
        std::vector<std::uint8_t> nonce;
        EXPECT_FALSE(draw(nonce));
    }
}

// Runs on the real system calls after reset; two fills must differ, and an empty fill still
// succeeds.
TEST(OsRandomSystemTest, TheKernelGivesFreshBytes) {
    testing::reset();
    std::vector<std::uint8_t> a(24), b(24);
    ASSERT_TRUE(fill(a));
    ASSERT_TRUE(fill(b));
    EXPECT_NE(a, b);  // fails with probability 2^-192
    std::vector<std::uint8_t> none;
    EXPECT_TRUE(fill(none));
}

}  // namespace
}  // namespace tarnwell::os_random
