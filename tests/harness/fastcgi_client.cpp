#include "fastcgi_client.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace harness {

namespace {

// Record types and values of FastCGI 1.0.
enum RecordType : std::uint8_t {
    BEGIN_REQUEST = 1,
    END_REQUEST = 3,
    PARAMS = 4,
    STDIN = 5,
    STDOUT = 6,
    STDERR = 7,
};
constexpr std::uint8_t VERSION = 1;
constexpr std::uint16_t RESPONDER = 1;
constexpr std::uint8_t REQUEST_COMPLETE = 0;
constexpr std::uint16_t REQUEST_ID = 1;
constexpr std::size_t CONTENT_MAX = 65535;
constexpr std::size_t HEADER_SIZE = 8;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

void append_record(std::string &out, RecordType type, const std::string &content)
{
    // Padded to a multiple of 8, as FastCGI 1.0 recommends.
    std::size_t padding = (8 - content.size() % 8) % 8;
    out += static_cast<char>(VERSION);
    out += static_cast<char>(type);
    out += static_cast<char>(REQUEST_ID >> 8);
    out += static_cast<char>(REQUEST_ID & 0xff);
    out += static_cast<char>(content.size() >> 8);
    out += static_cast<char>(content.size() & 0xff);
    out += static_cast<char>(padding);
    out += '\0';
    out += content;
    out.append(padding, '\0');
}

// A stream: its content in records of at most CONTENT_MAX bytes, then the
// empty record that ends it.
void append_stream(std::string &out, RecordType type, const std::string &content, bool end = true)
{
    for (std::size_t at = 0; at < content.size(); at += CONTENT_MAX)
        append_record(out, type, content.substr(at, CONTENT_MAX));
    if (end)
        append_record(out, type, "");
}

void append_length(std::string &out, std::size_t length)
{
    if (length < 128) {
        out += static_cast<char>(length);
        return;
    }
    out += static_cast<char>(((length >> 24) & 0x7f) | 0x80);
    out += static_cast<char>((length >> 16) & 0xff);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
}

std::string encode_params(const std::map<std::string, std::string> &params)
{
    std::string out;
    for (const auto &[name, value] : params) {
        append_length(out, name.size());
        append_length(out, value.size());
        out += name;
        out += value;
    }
    return out;
}

// Takes the complete records at the front of input into reply; false once
// the request has ended.
void take_records(std::string &input, FastCgiReply &reply)
{
    while (input.size() >= HEADER_SIZE) {
        auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(input[i]); };
        std::size_t length = (static_cast<std::size_t>(byte(4)) << 8) | byte(5);
        std::size_t total = HEADER_SIZE + length + byte(6);
        if (input.size() < total)
            return;
        std::string content = input.substr(HEADER_SIZE, length);
        switch (byte(1)) {
        case STDOUT:
            reply.output += content;
            break;
        case STDERR:
            reply.errors += content;
            break;
        case END_REQUEST:
            if (content.size() >= 5) {
                reply.ended = true;
                reply.app_status = (static_cast<unsigned>(static_cast<std::uint8_t>(content[0])) << 24) |
                                   (static_cast<unsigned>(static_cast<std::uint8_t>(content[1])) << 16) |
                                   (static_cast<unsigned>(static_cast<std::uint8_t>(content[2])) << 8) |
                                   static_cast<std::uint8_t>(content[3]);
                reply.complete = static_cast<std::uint8_t>(content[4]) == REQUEST_COMPLETE;
            }
            break;
        default:
            reply.errors += "unexpected record type " + std::to_string(byte(1)) + "\n";
        }
        input.erase(0, total);
    }
}

sockaddr_un address_of(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

} // namespace

bool fastcgi_mode()
{
    const char *mode = getenv("TESSIVO_TEST_MODE");
    return mode != nullptr && strcmp(mode, "fastcgi") == 0;
}

int fastcgi_listen(const std::string &path)
{
    sockaddr_un address = address_of(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 16) != 0)
        fail("listening socket " + path);
    return fd;
}

namespace {

int connect_to(const std::string &path)
{
    sockaddr_un address = address_of(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        fail("socket");
    // A listening socket's backlog takes the connection at once.
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        fail("connect to " + path);
    }
    return fd;
}

std::string request_records(const std::map<std::string, std::string> &params, const std::string &body,
                            bool end_body, std::uint8_t flags)
{
    std::string records;
    std::string begin = {0, static_cast<char>(RESPONDER), static_cast<char>(flags), 0, 0, 0, 0, 0};
    append_record(records, BEGIN_REQUEST, begin);
    append_stream(records, PARAMS, encode_params(params));
    append_stream(records, STDIN, body, end_body);
    return records;
}

// Sends pending while it reads the reply, until the responder closes the
// connection, or with until_end as soon as FCGI_END_REQUEST has come.
// Returns whether the connection is still open.
bool converse(int fd, std::string pending, FastCgiReply &reply, std::optional<std::size_t> close_after,
              bool until_end)
{
    std::string input;
    std::size_t received = 0;
    char buffer[65536];
    for (;;) {
        if (close_after && received >= *close_after && pending.empty())
            return true;
        if (until_end && reply.ended)
            return true;
        pollfd watch{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        // Bounded so that a hung responder fails the test, not the suite.
        int ready = poll(&watch, 1, 180000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return true;
        if ((watch.revents & POLLOUT) != 0) {
            ssize_t put = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (put > 0)
                pending.erase(0, static_cast<std::size_t>(put));
            else if (errno != EAGAIN)
                pending.clear(); // the responder no longer reads
        }
        if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EAGAIN)
            continue;
        if (got <= 0)
            return false;
        input.append(buffer, static_cast<std::size_t>(got));
        received += static_cast<std::size_t>(got);
        take_records(input, reply);
    }
}

constexpr std::uint8_t KEEP_CONN = 1;

} // namespace

FastCgiReply fastcgi_exchange(const std::string &path, const std::map<std::string, std::string> &params,
                              const std::string &body, std::optional<std::size_t> close_after, bool end_body)
{
    int fd = connect_to(path);
    FastCgiReply reply;
    converse(fd, request_records(params, body, end_body, 0), reply, close_after, false);
    close(fd);
    return reply;
}

FastCgiConnection::FastCgiConnection(const std::string &path) : fd_(connect_to(path)) {}

FastCgiConnection::~FastCgiConnection()
{
    close(fd_);
}

FastCgiReply FastCgiConnection::exchange(const std::map<std::string, std::string> &params, const std::string &body)
{
    FastCgiReply reply;
    if (open_)
        open_ = converse(fd_, request_records(params, body, true, KEEP_CONN), reply, std::nullopt, true);
    return reply;
}

} // namespace harness
