// The CGI request reader: which bytes of standard input it reads, keeps and
// drops for each kind of announced body, and what it hands on.
#include "cgihelper.h"
#include "util.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned long CAP = CGI_REQUEST_BODY_MAX;
constexpr unsigned long DRAIN = CGI_REQUEST_DRAIN_MAX;
const std::string BODY = R"({"method":"getSupportedVersions"})";

std::string bytes(unsigned long size)
{
    return std::string(size, 'x');
}

// How standard input is written: all at once, ending; by a writer that keeps
// it open; or in two parts a second apart, ending, well within the limit.
enum Writer { ends, stays_open, slow };

struct ReaderCase {
    const char *name;
    const char *method;            // REQUEST_METHOD
    const char *content_length;    // CONTENT_LENGTH, null: absent
    const char *transfer_encoding; // HTTP_TRANSFER_ENCODING, null: absent
    std::string input;             // standard input
    Writer writer;
    int read_result;
    std::optional<std::string> data; // cgi_request_get_data after a parse
    unsigned long consumed;          // bytes of standard input read
    const char *time_limit_ms = nullptr; // CGI_REQUEST_TIME_LIMIT_MS, null: the real limits
};

void PrintTo(const ReaderCase &c, std::ostream *os)
{
    *os << c.name;
}

const ReaderCase reader_cases[] = {
    // With CONTENT_LENGTH: exactly that many bytes.
    {"post_with_length", "POST", "33", nullptr, BODY, ends, 0, BODY, 33},
    {"post_reads_no_further_than_length", "POST", "33", nullptr, BODY + "tail", ends, 0, BODY, 33},
    {"post_zero_length", "POST", "0", nullptr, BODY, ends, 0, "", 0},
    {"post_body_at_cap", "POST", "1048576", nullptr, bytes(CAP) + "tail", ends, 0, bytes(CAP), CAP},
    {"post_length_given_chunked_not_read_to_end", "POST", "5", "chunked", BODY, ends, 0, "{\"met", 5},
    {"post_end_of_input_early", "POST", "100", nullptr, BODY, ends, -1, std::nullopt, 33},
    {"post_end_of_input_early_in_open_pipe_waits_for_bytes", "POST", "33", nullptr, BODY, stays_open, 0, BODY, 33},
    {"post_slow_body_within_time_limit", "POST", "33", nullptr, BODY, slow, 0, BODY, 33},
    {"post_body_never_completed_times_out", "POST", "100", nullptr, BODY, stays_open, -1, std::nullopt, 33, "300"},
    // The knob sets the counted limit, 3 s here, and scales the chunked one
    // alike, to 0.5 s: a second half a second late is read for a counted
    // body only.
    {"post_second_half_after_the_chunked_limit_read", "POST", "33", nullptr, BODY, slow, 0, BODY, 33, "3000"},
    // Refused for its method: the announced body is dropped, never more.
    {"get_with_body_drained", "GET", "33", nullptr, BODY + "tail", ends, -1, std::nullopt, 33},
    {"put_with_body_drained", "PUT", "33", nullptr, BODY, ends, -1, std::nullopt, 33},
    {"put_over_cap_drained", "PUT", "1048577", nullptr, bytes(CAP + 1), ends, -1, std::nullopt, CAP + 1},
    {"get_with_body_end_of_input_early", "GET", "100", nullptr, BODY, ends, -1, std::nullopt, 33},
    {"get_drain_never_completed_times_out", "GET", "100", nullptr, BODY, stays_open, -1, std::nullopt, 33, "300"},
    {"get_without_length_reads_nothing", "GET", nullptr, nullptr, BODY, ends, -1, std::nullopt, 0},
    {"unknown_method_drained", "BREW", "33", nullptr, BODY, ends, -1, std::nullopt, 33},
    {"get_chunked_drained_to_end", "GET", nullptr, "chunked", bytes(70000), ends, -1, std::nullopt, 70000},
    {"get_chunked_over_cap_drained_to_end", "GET", nullptr, "chunked", bytes(3 * CAP), ends, -1, std::nullopt,
     3 * CAP},
    // Lengths that fail the read.
    {"length_above_cap_drained", "POST", "1048577", nullptr, bytes(CAP + 1) + "tail", ends, -1, std::nullopt,
     CAP + 1},
    {"length_above_drain_limit_drained_to_limit", "POST", "16777300", nullptr, bytes(DRAIN + 84), ends, -1,
     std::nullopt, DRAIN},
    {"huge_length_drained_to_end_of_input", "POST", "99999999999999999999999", nullptr, BODY, ends, -1,
     std::nullopt, 33},
    // 2^32 + 33 and 2^64 + 33: the body's length once unsigned long wraps, on
    // 32-bit and on 64-bit targets.
    {"length_wrapping_32_bits_drained_to_end_of_input", "POST", "4294967329", nullptr, BODY, ends, -1,
     std::nullopt, 33},
    {"length_wrapping_64_bits_drained_to_end_of_input", "POST", "18446744073709551649", nullptr, BODY, ends, -1,
     std::nullopt, 33},
    {"negative_length_announces_nothing", "POST", "-5", nullptr, BODY, ends, -1, std::nullopt, 0},
    {"hex_length_announces_nothing", "POST", "0x21", nullptr, BODY, ends, -1, std::nullopt, 0},
    // Without CONTENT_LENGTH.
    {"post_without_length_has_no_body", "POST", nullptr, nullptr, BODY, ends, 0, std::nullopt, 0},
    {"post_empty_length_has_no_body", "POST", "", nullptr, BODY, ends, 0, std::nullopt, 0},
    {"other_transfer_coding_has_no_body", "POST", nullptr, "gzip", BODY, ends, 0, std::nullopt, 0},
    {"chunked_not_last_has_no_body", "POST", nullptr, "chunked, gzip", BODY, ends, 0, std::nullopt, 0},
    {"token_after_chunked_has_no_body", "POST", nullptr, "chunked x", BODY, ends, 0, std::nullopt, 0},
    {"chunked_read_to_end", "POST", nullptr, "chunked", BODY, ends, 0, BODY, 33},
    {"chunked_with_empty_length_read_to_end", "POST", "", "chunked", BODY, ends, 0, BODY, 33},
    {"chunked_any_case_and_last_coding", "POST", nullptr, " gzip ,Chunked ", BODY, ends, 0, BODY, 33},
    {"chunked_empty_body", "POST", nullptr, "chunked", "", ends, 0, "", 0},
    {"chunked_slow_body_within_time_limit", "POST", nullptr, "chunked", BODY, slow, 0, BODY, 33},
    {"chunked_second_half_after_its_limit_times_out", "POST", nullptr, "chunked", BODY, slow, -1, std::nullopt, 16,
     "3000"},
    {"chunked_large_body_read_whole", "POST", nullptr, "chunked", bytes(300000), ends, 0, bytes(300000),
     300000},
    {"chunked_body_at_cap", "POST", nullptr, "chunked", bytes(CAP), ends, 0, bytes(CAP), CAP},
    {"chunked_over_cap_drained", "POST", nullptr, "chunked", bytes(CAP + 1), ends, -1, std::nullopt, CAP + 1},
    {"chunked_far_over_cap_drained", "POST", nullptr, "chunked", bytes(3 * CAP), ends, -1, std::nullopt,
     3 * CAP},
    {"chunked_over_drain_limit_drained_to_limit", "POST", nullptr, "chunked", bytes(DRAIN + 5000), ends, -1,
     std::nullopt, DRAIN},
    // End of input never comes: the time limit ends the wait.
    {"chunked_without_end_of_input_times_out", "POST", nullptr, "chunked", BODY, stays_open, -1, std::nullopt, 33},
    {"get_chunked_without_end_of_input_times_out", "GET", nullptr, "chunked", BODY, stays_open, -1, std::nullopt, 33},
};

void set_or_unset(const char *name, const char *value)
{
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Standard input as a file (end of input after the bytes) or as a pipe whose
// writer is a child process that keeps it open, or that writes the second
// half a second after the first and then ends; consumed() tells how much of
// it was read (of a slow writer's, once it has written all).
class Input {
public:
    Input(const std::string &bytes, Writer writer) : size_(bytes.size()), slow_(writer == slow)
    {
        if (writer == ends) {
            file_ = memfd_create("reader-stdin", 0);
            EXPECT_GE(file_, 0);
            EXPECT_EQ(write(file_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            lseek(file_, 0, SEEK_SET);
            dup2(file_, STDIN_FILENO);
            return;
        }
        // A pipe holds 64 KiB: the cases with a writer of their own are small.
        EXPECT_LT(bytes.size(), 65536u);
        std::size_t first = writer == slow ? bytes.size() / 2 : bytes.size();
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], bytes.data(), first), static_cast<ssize_t>(first));
        writer_ = fork();
        if (writer_ == 0) {
            close(fds[0]);
            if (writer == stays_open)
                pause();
            sleep(1);
            _exit(write(fds[1], bytes.data() + first, bytes.size() - first) ==
                          static_cast<ssize_t>(bytes.size() - first)
                      ? 0
                      : 1);
        }
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
    }
    ~Input()
    {
        if (writer_ > 0) {
            kill(writer_, SIGKILL);
            waitpid(writer_, nullptr, 0);
        }
        if (file_ >= 0)
            close(file_);
    }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    unsigned long consumed()
    {
        if (file_ >= 0)
            return static_cast<unsigned long>(lseek(file_, 0, SEEK_CUR));
        if (slow_ && waitpid(writer_, nullptr, 0) == writer_)
            writer_ = -1;
        int left = 0;
        ioctl(STDIN_FILENO, FIONREAD, &left);
        return size_ - static_cast<unsigned long>(left);
    }

private:
    unsigned long size_;
    bool slow_;
    int file_ = -1;
    pid_t writer_ = -1;
};

class Reader : public testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, ReadsKeepsAndDropsTheAnnouncedBody)
{
    const ReaderCase &c = GetParam();
    set_or_unset("REQUEST_METHOD", c.method);
    set_or_unset("CONTENT_LENGTH", c.content_length);
    set_or_unset("HTTP_TRANSFER_ENCODING", c.transfer_encoding);
    set_or_unset("CGI_REQUEST_TIME_LIMIT_MS", c.time_limit_ms);
    Input input(c.input, c.writer);

    cgi_request *request = nullptr;
    EXPECT_EQ(cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_POST), c.read_result);
    EXPECT_EQ(input.consumed(), c.consumed);
    ASSERT_NE(request, nullptr);
    if (c.read_result != 0) {
        EXPECT_EQ(cgi_request_get_data(request), nullptr);
        return;
    }
    ASSERT_EQ(cgi_request_parse(request), 0);
    const char *data = cgi_request_get_data(request);
    if (!c.data) {
        EXPECT_EQ(data, nullptr);
        return;
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data), *c.data);
}

INSTANTIATE_TEST_SUITE_P(Cases, Reader, testing::ValuesIn(reader_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Another child's standard input, leaked to us: held open, that child would
// never see its end of input. The sweep is the program's own start-up step
// (close_leaked_pipes): the reader alone closes nothing. Files, sockets and the standard descriptors,
// pipes or not, are the program's own.
struct SweepCase {
    const char *name;
    bool sweep; // close_leaked_pipes() before the read
    bool leaked_closed;
};

void PrintTo(const SweepCase &c, std::ostream *os)
{
    *os << c.name;
}

const SweepCase sweep_cases[] = {
    {"sweep_closes_pipes_above_standard_error", true, true},
    {"read_alone_closes_nothing", false, false},
};

// In a child, as a server starts a CGI program: standard input the body,
// standard output and error pipes, a leaked pipe, a file and sockets above.
// Which of them are still open after the sweep (when asked) and the read.
std::string open_after_read(bool sweep)
{
    int report[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, report) != 0)
        return "no socket pair";
    pid_t child = fork();
    if (child == 0) {
        int output[2];
        int error[2];
        int leaked[2];
        int sockets[2];
        if (pipe(output) != 0 || pipe(error) != 0 || dup2(output[1], STDOUT_FILENO) < 0 ||
            dup2(error[1], STDERR_FILENO) < 0 || pipe(leaked) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0)
            _exit(1);
        close(output[1]);
        close(error[1]);
        int file = memfd_create("kept", 0);
        if (sweep)
            close_leaked_pipes();
        cgi_request *request = nullptr;
        std::string seen = "read " + std::to_string(cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_POST));
        auto note = [&seen](const char *name, int fd) {
            seen += std::string(", ") + name + (fcntl(fd, F_GETFD) != -1 ? " open" : " closed");
        };
        note("input", STDIN_FILENO);
        note("output pipe", STDOUT_FILENO);
        note("error pipe", STDERR_FILENO);
        note("leaked pipe", leaked[0]);
        note("its writer", leaked[1]);
        note("file", file);
        note("socket", sockets[0]);
        note("report", report[1]);
        _exit(write(report[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0 : 1);
    }
    close(report[1]);
    std::string seen;
    char buffer[512];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(got));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return seen;
}

class ReaderDescriptors : public testing::TestWithParam<SweepCase> {};

TEST_P(ReaderDescriptors, LeakedPipesClosedOnlyBySweepOthersKept)
{
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("CONTENT_LENGTH", "33", 1);
    unsetenv("HTTP_TRANSFER_ENCODING");
    unsetenv("CGI_REQUEST_TIME_LIMIT_MS");
    Input input(BODY, ends);
    const char *leaked = GetParam().leaked_closed ? " closed" : " open";
    EXPECT_EQ(open_after_read(GetParam().sweep),
              std::string("read 0, input open, output pipe open, error pipe open, leaked pipe") + leaked +
                  ", its writer" + leaked + ", file open, socket open, report open");
    EXPECT_EQ(input.consumed(), 33u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderDescriptors, testing::ValuesIn(sweep_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReaderLimits, DrainLimitIsWellAboveTheCap)
{
    EXPECT_GE(DRAIN, 8 * CAP);
}

} // namespace
