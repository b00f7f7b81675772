// The log routing: what reaches the log, at which priority, escaped and cut
// how, and that nothing reaches standard output or standard error.
#include "ovlog.h"
#include "log_escapes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The defaulted equality compares priority and text together, so a list of lines matches only when
// both agree for each line and the order is the same. A datagram that LogSocket::next cannot read
// as a log line gets priority -1, which equals no syslog priority.
struct Logged {
    int priority; // without the facility
    std::string text;
    bool operator==(const Logged &) const = default;
};

void PrintTo(const Logged &line, std::ostream *os)
{
    *os << line.priority << " \"" << line.text << "\"";
}

// The process's log, routed once to a socket of its own that goes with the
// process.
class LogSocket {
public:
    // The socket is bound and OV_LOG_SOCKET set before ov_log_syslog() is called, so both are in
    // place when the routing starts.
    LogSocket()
    {
        // mkdtemp writes the directory's name over the X's, so the pattern is a writable array and
        // not a string literal.
        char pattern[] = "/tmp/tessivo-ovlog-XXXXXX";
        dir_ = mkdtemp(pattern) != nullptr ? pattern : "";
        path_ = dir_ + "/log";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and one byte is held back, so the path stays terminated. It
        // has 29 bytes here, well within sun_path.
        strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        // An empty dir_ is tested first, since path_ would then be "/log" and bind would try the
        // root directory. ADD_FAILURE is used because the ASSERT macros return from the function,
        // which a constructor does not allow.
        if (dir_.empty() || fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ADD_FAILURE() << "no log socket at " << path_;
        setenv("OV_LOG_SOCKET", path_.c_str(), 1);
        ov_log_syslog();
    }
    // The socket's file goes before its directory, as rmdir removes only an empty one.
    ~LogSocket()
    {
        close(fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // A copy would close the same descriptor and remove the same path a second time.
    LogSocket(const LogSocket &) = delete;
    LogSocket &operator=(const LogSocket &) = delete;

    // The next message, waited for when wait is set; none when there is none.
    std::optional<Logged> next(bool wait = false) const
    {
        // A datagram longer than the buffer would lose its end in recv. The longest text expected
        // in these tests is 1024 bytes, which leaves ample room for the header.
        char buffer[8192];
        // A message that never comes fails the test rather than hanging it.
        pollfd ready{fd_, POLLIN, 0};
        if (wait && poll(&ready, 1, 60000) != 1)
            return std::nullopt;
        // MSG_DONTWAIT makes an empty socket an error instead of a block, and all() ends its loop
        // on that.
        ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0)
            return std::nullopt;
        std::string datagram(buffer, static_cast<std::size_t>(got));
        // The header ends at the first "]: ", so a later one belongs to the text. Reading
        // datagram[0] is valid even for an empty string, where it gives a zero byte.
        std::size_t text = datagram.find("]: ");
        if (datagram[0] != '<' || text == std::string::npos)
            return Logged{-1, datagram};
        // The number holds facility and priority together, and atoi stops at the '>'. With "<12>",
        // 12 & ~7 is 8, LOG_USER, and 12 & 7 is 4, LOG_WARNING.
        int value = atoi(datagram.c_str() + 1);
        EXPECT_EQ(value & ~7, LOG_USER) << datagram;
        return Logged{value & 7, datagram.substr(text + 3)};
    }

    // Drains the socket without waiting. A local datagram is queued by the time its send returns,
    // so what a finished action sent is already here.
    std::vector<Logged> all() const
    {
        std::vector<Logged> lines;
        while (std::optional<Logged> line = next())
            lines.push_back(*line);
        return lines;
    }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

const LogSocket &log_socket()
{
    // Built at the first call and kept until the process exits, so the tests share one socket and
    // must drain it before they log.
    static LogSocket socket;
    return socket;
}

// What the process writes to standard output and error while one action
// runs.
struct Output {
    std::string out;
    std::string err;
};

// Descriptors 1 and 2 themselves are replaced, so direct writes are caught as well as those
// through stdio.
template <typename Action> Output captured(Action action)
{
    int files[2] = {memfd_create("stdout", 0), memfd_create("stderr", 0)};
    int saved[2] = {dup(STDOUT_FILENO), dup(STDERR_FILENO)};
    // Text buffered before the action would otherwise be flushed into the files and counted as the
    // action's.
    fflush(stdout);
    fflush(stderr);
    dup2(files[0], STDOUT_FILENO);
    dup2(files[1], STDERR_FILENO);
    action();
    // The action's own buffered text must reach the files before the descriptors are put back.
    fflush(stdout);
    fflush(stderr);
    dup2(saved[0], STDOUT_FILENO);
    dup2(saved[1], STDERR_FILENO);
    Output output;
    for (int i = 0; i < 2; ++i) {
        char buffer[4096];
        // pread starts at offset 0 because the shared file offset stands after what was written.
        // At most 4096 bytes are taken, and a failed read gives an empty string.
        ssize_t got = pread(files[i], buffer, sizeof buffer, 0);
        (i == 0 ? output.out : output.err).assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        close(files[i]);
        close(saved[i]);
    }
    return output;
}

class LogEscape : public testing::TestWithParam<log_escapes::EscapeCase> {};

TEST_P(LogEscape, WritesControlsAsOctalAndCutsBetweenCharacters)
{
    const LogSocket &log = log_socket();
    // Drops what earlier tests left in the socket.
    log.all();
    // The "%s" keeps percent signs in a message from being read as a format.
    Output output = captured([] { g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", GetParam().message.c_str()); });
    EXPECT_EQ(log.all(), (std::vector<Logged>{{LOG_WARNING, GetParam().logged}}));
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LogEscape, testing::ValuesIn(log_escapes::cases),
                         [](const auto &info) { return std::string(info.param.name); });

// emit is a plain function pointer, so the cases can use only lambdas that capture nothing. An
// empty logged means the text is dropped.
struct RouteCase {
    const char *name;
    void (*emit)();
    std::vector<Logged> logged;
};

void PrintTo(const RouteCase &c, std::ostream *os)
{
    *os << c.name;
}

// 256 lies outside GLogLevelFlags' values: held as an int, as the program
// holds it, and cast only where g_log takes it.
constexpr int APPLICATION_LEVEL = 1 << G_LOG_LEVEL_USER_SHIFT;

void log_at_application_level(const char *text)
{
    int level = APPLICATION_LEVEL;
    g_log(nullptr, static_cast<GLogLevelFlags>(level), "%s", text);
}

// The null domain stands for the program and named ones for libraries, whose debug text is
// dropped. Printed text loses one final newline: "failed\n\n" is logged as "failed#012".
const RouteCase route_cases[] = {
    {"program_failure", [] { log_at_application_level("failed"); }, {{LOG_ERR, "failed"}}},
    {"program_debug_always_passes", [] { g_log(nullptr, G_LOG_LEVEL_DEBUG, "d"); }, {{LOG_DEBUG, "d"}}},
    {"library_warning", [] { g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "w\nx"); }, {{LOG_WARNING, "w#012x"}}},
    {"library_critical", [] { g_log("Other", G_LOG_LEVEL_CRITICAL, "c"); }, {{LOG_CRIT, "c"}}},
    {"library_message", [] { g_log("Other", G_LOG_LEVEL_MESSAGE, "m"); }, {{LOG_NOTICE, "m"}}},
    {"library_debug_dropped", [] { g_log("Other", G_LOG_LEVEL_DEBUG, "d"); }, {}},
    {"printed_logged_not_on_standard_output", [] { g_print("GDBus-debug: %s\n", "x\ty"); },
     {{LOG_INFO, "GDBus-debug: x#011y"}}},
    {"printed_error_logged_not_on_standard_error", [] { g_printerr("%s\n\n", "failed"); },
     {{LOG_ERR, "failed#012"}}},
};

class LogRoute : public testing::TestWithParam<RouteCase> {};

TEST_P(LogRoute, EveryTextGoesToTheLogAndNoneElsewhere)
{
    // GLib's debug switch may be set where the tests run, and library_debug_dropped depends on it
    // being absent.
    unsetenv("G_MESSAGES_DEBUG");
    const LogSocket &log = log_socket();
    log.all();
    Output output = captured(GetParam().emit);
    EXPECT_EQ(log.all(), GetParam().logged);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LogRoute, testing::ValuesIn(route_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Requests on several threads log at once: each message arrives whole and
// escaped on its own.
TEST(LogThreads, MessagesOfThreadsAtOnceEachArriveWhole)
{
    const LogSocket &log = log_socket();
    log.all();
    constexpr int threads = 4;
    constexpr int each = 300;
    // The letter tells the thread and the length tells i, so no two messages are equal and a lost,
    // doubled or mixed one shows.
    auto text_of = [](int t, int i) {
        return std::string(static_cast<std::size_t>(10 + i), static_cast<char>('a' + t)) + "\n\xc2\x85" +
               std::to_string(i);
    };
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([t, &text_of] {
            for (int i = 0; i < each; ++i)
                g_log(nullptr, G_LOG_LEVEL_WARNING, "%s", text_of(t, i).c_str());
        });
    // Read while they write: a full socket would hold them.
    std::vector<std::string> received;
    // Stops at 4 * 300 = 1200 messages, or when one fails to come in time.
    while (received.size() < threads * each) {
        std::optional<Logged> line = log.next(true);
        if (!line)
            break;
        received.push_back(line->text);
    }
    // The threads use text_of by reference, so they must end before it goes out of scope.
    for (std::thread &logger : loggers)
        logger.join();
    std::vector<std::string> expected;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < each; ++i) {
            std::string text = text_of(t, i);
            // For t = 1 and i = 2 this gives twelve b's, then "#012#302#205", then "2".
            expected.push_back(text.substr(0, text.find('\n')) + "#012#302#205" + std::to_string(i));
        }
    // Threads interleave in no fixed order, so both lists are sorted and compared as collections.
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);
}

} // namespace
