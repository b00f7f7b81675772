// The process a host starts: standard descriptors left closed, few free
// descriptors, no /proc, no /dev/null, pipes leaked to it, libraries that
// complain. Each run still answers once, where it should, and writes
// nothing but its reply.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace harness;

namespace {

const std::string SUPPORTED = R"({"method":"getSupportedVersions"})";
const std::string VERSIONS = json_reply(R"({"data": {"apiVersions": ["1.3"]}})");
const std::string NO_QUERY = error_reply_without_context(8000, "Failed to handle query");
const std::string GET_ALL = request_of("getAllProperties");
const std::string BRAND = properties_reply(R"("Brand": "Orvane")");
const CallLines GET_ALL_CALL = {"com.orvane.Tessivo1.GetAll ()"};

// Descriptors and what each leads to, as open_descriptors() gives them.
using Seen = std::map<int, std::string>;

// What a descriptor leads to, as a row names it: "closed", "pipe",
// "socket" or a path.
std::string kind_of(const Seen &descriptors, int fd)
{
    auto found = descriptors.find(fd);
    if (found == descriptors.end())
        return "closed";
    const std::string &target = found->second;
    for (const char *kind : {"pipe", "socket"})
        if (target.rfind(std::string(kind) + ":[", 0) == 0)
            return kind;
    return target;
}

struct StartCase {
    const char *name;
    Start start;
    bool chunked;         // the body without CONTENT_LENGTH, as a de-chunking server passes it
    std::string request;  // sent by the operator
    std::string expected; // on standard output
    CallLines calls;      // what the service saw
    std::vector<std::string> log;
    Seen seen = {}; // what these descriptors led to once the body was taken (Input::HeldUntilTaken)
};

void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

Start closed(std::vector<int> descriptors)
{
    Start start;
    start.closed = std::move(descriptors);
    return start;
}

Start files(int inherited, int limit)
{
    Start start;
    start.inherited_files = inherited;
    start.descriptor_limit = limit;
    return start;
}

// The write end of standard input leaked to the program, as civetweb does:
// only closing it brings the end of a chunked body.
Start leaked_writer(bool without_proc)
{
    Start start;
    start.input = Input::WriterLeaked;
    start.without_proc = without_proc;
    return start;
}

// The start, its descriptors looked at once the body is taken.
Start seen_once_taken(Start start)
{
    start.input = Input::HeldUntilTaken;
    return start;
}

Start without_proc()
{
    Start start;
    start.without_proc = true;
    return start;
}

Start pipe_leaked(bool without_proc)
{
    Start start;
    start.pipe_leaked = true;
    start.without_proc = without_proc;
    return start;
}

// A root without /dev. (A caller whose groups differ runs in one too, but in
// secure mode, where the C library fills a closed standard descriptor from
// /dev itself and, without /dev, stops the program.)
Start in_own_root(Start start)
{
    start.own_root = true;
    return start;
}

const int LEAKED = leaked_descriptor(Start{});

const StartCase start_cases[] = {
    // A library's descriptor in the place of standard output would get the
    // reply (here the log socket, which the log would show).
    {"standard_output_closed", closed({1}), false, SUPPORTED, "", {}, {}},
    {"standard_output_closed_service_called", closed({1}), false, GET_ALL, "", GET_ALL_CALL, {}},
    {"standard_input_closed_is_an_empty_body", closed({0}), false, SUPPORTED, NO_QUERY, {}, {}},
    {"standard_error_closed", closed({2}), false, GET_ALL, BRAND, GET_ALL_CALL, {}},
    {"all_three_closed", closed({0, 1, 2}), false, GET_ALL, "", {}, {}},
    // A standard descriptor is kept whatever it is, a pipe too; a closed one
    // gets /dev/null, and without /dev/null (a root of the caller's own) a
    // directory, which ends the read at once.
    {"standard_error_pipe_kept", seen_once_taken({}), true, SUPPORTED, VERSIONS, {}, {}, {{2, "pipe"}}},
    {"standard_error_pipe_kept_without_proc", seen_once_taken(without_proc()), true, SUPPORTED, VERSIONS, {}, {},
     {{2, "pipe"}}},
    {"standard_error_closed_gets_dev_null", seen_once_taken(closed({2})), true, SUPPORTED, VERSIONS, {}, {},
     {{2, "/dev/null"}}},
    {"standard_input_closed_without_dev_null_is_no_body", in_own_root(closed({0})), false, SUPPORTED, NO_QUERY,
     {}, {}},
    // 64 allowed, 3 + 57 open: GLib could not make its wake-up descriptors.
    {"out_of_descriptors_answered", files(57, 64), false, GET_ALL, NO_QUERY, {},
     {logged_error("Too few free file descriptors")}},
    {"enough_descriptors_answered", files(40, 64), false, GET_ALL, BRAND, GET_ALL_CALL, {}},
    // The edge: 16 free once the program has opened its log, 15.
    {"sixteen_free_descriptors_answered", files(43, 64), false, GET_ALL, BRAND, GET_ALL_CALL, {}},
    {"fifteen_free_descriptors_refused", files(44, 64), false, GET_ALL, NO_QUERY, {},
     {logged_error("Too few free file descriptors")}},
    {"leaked_writer_closed", leaked_writer(false), true, SUPPORTED, VERSIONS, {}, {}},
    {"leaked_writer_closed_without_proc", leaked_writer(true), true, SUPPORTED, VERSIONS, {}, {}},
    {"leaked_pipe_closed", seen_once_taken(pipe_leaked(false)), true, SUPPORTED, VERSIONS, {}, {},
     {{LEAKED, "closed"}}},
    {"leaked_pipe_closed_without_proc", seen_once_taken(pipe_leaked(true)), true, SUPPORTED, VERSIONS, {}, {},
     {{LEAKED, "closed"}}},
};

class Started : public testing::TestWithParam<StartCase> {};

TEST_P(Started, AnswersOnceWhereItShould)
{
    const StartCase &c = GetParam();
    if (c.start.without_proc && geteuid() != 0)
        GTEST_SKIP() << "hiding /proc needs a mount namespace, so root; CI runs as root";
    if (c.start.own_root && geteuid() != 0)
        GTEST_SKIP() << "a root of its own needs root; CI runs as root";
#if defined(__SANITIZE_ADDRESS__)
    if (c.start.without_proc)
        GTEST_SKIP() << "the sanitizers need /proc";
#endif
    ServiceSetting setting(Bus::WithService);
    setting.service()->answer("GetAll", Answer::value("({'Brand': 'Orvane'},)"));
    CgiRequest request = setting.post(c.request, Caller::Operator);
    request.start = c.start;
    if (c.chunked) {
        request.environment.erase("CONTENT_LENGTH");
        request.environment["HTTP_TRANSFER_ENCODING"] = "chunked";
    }

    CgiResult result = run_cgi(request);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(setting.calls(), c.calls);
    EXPECT_EQ(log_lines(result), c.log);
    for (const auto &[fd, kind] : c.seen)
        EXPECT_EQ(kind_of(result.descriptors, fd), kind) << "descriptor " << fd;
}

INSTANTIATE_TEST_SUITE_P(Cases, Started, testing::ValuesIn(start_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A responder as a host starts it: its standard descriptors, and what it was
// given above them, are its host's; a closed one gets /dev/null.
struct ResponderStartCase {
    const char *name;
    Start start;
    Seen seen; // what these descriptors lead to after a request
};

void PrintTo(const ResponderStartCase &c, std::ostream *os)
{
    *os << c.name;
}

const ResponderStartCase responder_start_cases[] = {
    {"standard_error_closed_gets_dev_null", closed({2}), {{2, "/dev/null"}}},
    {"standard_output_closed_gets_dev_null", closed({1}), {{1, "/dev/null"}}},
    {"pipe_above_standard_error_kept", pipe_leaked(false), {{LEAKED, "pipe"}}},
};

class ResponderStarted : public testing::TestWithParam<ResponderStartCase> {};

TEST_P(ResponderStarted, AnswersAndKeepsItsDescriptors)
{
    const ResponderStartCase &c = GetParam();
    ServiceSetting setting(Bus::WithService);
    setting.service()->answer("GetAll", Answer::value("({'Brand': 'Orvane'},)"));
    CgiRequest request = setting.post(GET_ALL, Caller::Operator);
    request.start = c.start;
    Responder responder(request);

    CgiResult result = responder.send(request);
    Seen descriptors = open_descriptors(responder.pid());
    CgiResult ended = responder.stop(SIGTERM);
    EXPECT_EQ(result.output, BRAND);
    EXPECT_EQ(ended.exit_status, 0);
    EXPECT_EQ(ended.errors, "");
    for (const auto &[fd, kind] : c.seen)
        EXPECT_EQ(kind_of(descriptors, fd), kind) << "descriptor " << fd;
}

INSTANTIATE_TEST_SUITE_P(Cases, ResponderStarted, testing::ValuesIn(responder_start_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A bus that lets a client in, then answers its Hello with a message that
// no D-Bus library can read: GIO warns, from its worker thread, and closes
// the connection. Served by a thread of the test, ended with the object.
class MalformedBus {
public:
    MalformedBus()
    {
        listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = dir_ / "bus";
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (listening_ < 0 || bind(listening_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listening_, 8) != 0 || pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("malformed bus at " + path);
        thread_ = std::thread([this] { serve(); });
    }
    ~MalformedBus()
    {
        if (write(stop_[1], "x", 1) == 1)
            thread_.join();
        else
            thread_.detach();
        close(listening_);
    }
    MalformedBus(const MalformedBus &) = delete;
    MalformedBus &operator=(const MalformedBus &) = delete;

    std::string address() const { return "unix:path=" + dir_ / "bus"; }

private:
    // Waits for the socket or the stop; false on the stop.
    bool wait_for(int fd) const
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (poll(fds, 2, -1) < 0)
            if (errno != EINTR)
                return false;
        return fds[1].revents == 0;
    }

    void serve() const
    {
        while (wait_for(listening_)) {
            int client = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                answer(client);
            close(client);
        }
    }

    // The lines of a bus's side of the authentication (EXTERNAL, descriptor
    // passing agreed); after BEGIN, a header whose first byte is no byte order.
    static std::string reply_to(const std::string &line)
    {
        const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
        if (line == "AUTH")
            return "REJECTED EXTERNAL\r\n";
        if (line == "AUTH EXTERNAL")
            return "DATA\r\n";
        if (line.rfind("AUTH EXTERNAL ", 0) == 0 || line.rfind("DATA", 0) == 0)
            return ok;
        if (line == "NEGOTIATE_UNIX_FD")
            return "AGREE_UNIX_FD\r\n";
        if (line == "BEGIN")
            return std::string("x\x01\x00\x01\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 16);
        return "ERROR\r\n";
    }

    // Until the client goes: it closes first, so that nothing it sent is
    // left unread to reset the connection.
    void answer(int client) const
    {
        std::string input;
        char buffer[1024];
        bool begun = false;
        while (wait_for(client)) {
            ssize_t got = read(client, buffer, sizeof buffer);
            if (got <= 0)
                return;
            input.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; !begun && (end = input.find("\r\n")) != std::string::npos;
                 input.erase(0, end + 2)) {
                std::string line = input.substr(0, end);
                line.erase(0, line.find_first_not_of('\0')); // the credentials byte
                std::string reply = reply_to(line);
                begun = line == "BEGIN";
                if (write(client, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                    return;
            }
        }
    }

    TempDir dir_;
    int listening_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// A library's warning goes to the log like the program's own lines, never
// to standard error, which reaches nobody from a responder.
TEST(LibraryWarnings, GoToTheLogNotToStandardError)
{
    MalformedBus bus;
    CgiRequest request = post(GET_ALL, Caller::Operator);
    request.bus_address = bus.address();

    CgiResult result = run_cgi(request);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.errors, "");
    // GIO's texts, in the reply and the warning, are judged by meaning.
    const std::string failed =
        std::string(JSON_HEADER) + R"({"apiVersion": "1.3", "error": {"code": 8000, "message": "DBus call failed: )";
    EXPECT_EQ(result.output.substr(0, failed.size()), failed);
    std::vector<std::string> log = log_lines(result);
    ASSERT_EQ(log.size(), 3u) << testing::PrintToString(log);
    EXPECT_EQ(log[0].substr(0, 2), "4 ") << "GIO's warning, at LOG_WARNING";
    EXPECT_EQ(log[1], logged_error("Failed to get connection"));
    const std::string call_failed = logged_error("DBus call failed: ");
    EXPECT_EQ(log[2].substr(0, call_failed.size()), call_failed);
}

} // namespace
