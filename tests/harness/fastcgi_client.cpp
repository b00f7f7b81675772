/*
 * Builds FastCGI requests as bytes, sends them over Unix sockets and sorts the records that come
 * back into a FastCgiReply. The one-shot exchange and FastCgiConnection both run on converse(),
 * which sends and reads in turns; the first lets the responder close the connection, the second
 * keeps it for further requests. RawFastCgi sends whatever bytes it is given and parses what it
 * has received when asked. Odd or cut records are noted in the reply's errors, for the test to
 * judge, while failures to set up a socket throw.
 */
#include "fastcgi_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace harness {

namespace {

constexpr std::uint8_t VERSION = 1;
constexpr std::uint16_t REQUEST_ID = 1;
// The most that a record's two-byte length field can express.
constexpr std::size_t CONTENT_MAX = 65535;
constexpr std::size_t HEADER_SIZE = 8;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

// FastCGI's length of a name or value: one byte below 128, otherwise four with the top bit of the
// first set. So 127 is 7f, and 300 is 80 00 01 2c.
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

// The bytes 01 2c give 300. Each goes through an unsigned type, as a plain char of 0x80 or more
// could be negative and spoil the higher bits. The caller makes sure that the bytes are there.
unsigned big_endian(const std::string &bytes, std::size_t at, std::size_t size)
{
    unsigned value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// Takes the complete records at the front of input into reply.
void take_records(std::string &input, FastCgiReply &reply, std::optional<std::uint16_t> id)
{
    // A record still incomplete stays in input until more bytes come. With 5 bytes of content and
    // 3 of padding, a record is taken once 16 bytes are there.
    while (input.size() >= HEADER_SIZE) {
        std::size_t length = big_endian(input, 4, 2);
        std::size_t total = HEADER_SIZE + length + static_cast<std::uint8_t>(input[6]);
        if (input.size() < total)
            return;
        FastCgiRecord record{static_cast<std::uint8_t>(input[0]), static_cast<std::uint8_t>(input[1]),
                             static_cast<std::uint16_t>(big_endian(input, 2, 2)), input.substr(HEADER_SIZE, length)};
        input.erase(0, total);
        // A wrong version or id is noted, yet the record is still sorted in below, so the test
        // sees the whole reply.
        if (record.version != VERSION)
            reply.errors += "record of version " + std::to_string(record.version) + "\n";
        // Id 0 belongs to records about the connection rather than a request, so it fits any
        // expected id.
        if (id && record.id != *id && record.id != 0)
            reply.errors += "record for request id " + std::to_string(record.id) + "\n";
        switch (record.type) {
        case fcgi::STDOUT:
            reply.output += record.content;
            break;
        case fcgi::STDERR:
            reply.errors += record.content;
            break;
        case fcgi::END_REQUEST:
            // The body is four bytes of application status, one of protocol status and three
            // reserved. Another size leaves the reply not ended.
            if (record.content.size() == 8) {
                reply.ended = true;
                reply.app_status = big_endian(record.content, 0, 4);
                reply.protocol_status = static_cast<std::uint8_t>(record.content[4]);
                reply.complete = reply.protocol_status == fcgi::REQUEST_COMPLETE;
            } else {
                reply.errors += "FCGI_END_REQUEST of " + std::to_string(record.content.size()) + " bytes\n";
            }
            break;
        case fcgi::GET_VALUES_RESULT:
        case fcgi::UNKNOWN_TYPE:
            break;
        default:
            reply.errors += "unexpected record type " + std::to_string(record.type) + "\n";
        }
        // Moved from only here, at the end, since the cases above still read the content.
        reply.records.push_back(std::move(record));
    }
}

sockaddr_un address_of(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing null, which the copy below includes. On Linux sun_path
    // has 108 bytes, so 107 characters are the most.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int connect_to(const std::string &path)
{
    sockaddr_un address = address_of(path);
    // Non-blocking, so that converse() never hangs in a send while the responder itself waits for
    // its reply to be read.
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

// A reset is kept apart from an orderly close, so that a test can tell whether the responder
// dropped the connection abruptly. Other receive errors count as closed.
enum class Ended { open, closed, reset };

// One receive into input; how the connection stands after it.
Ended receive(int fd, std::string &input, std::size_t &received)
{
    char buffer[65536];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // Nothing to read yet, or a signal came: the connection stands as it was.
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return Ended::open;
    if (got < 0)
        return errno == ECONNRESET ? Ended::reset : Ended::closed;
    if (got == 0)
        return Ended::closed;
    input.append(buffer, static_cast<std::size_t>(got));
    received += static_cast<std::size_t>(got);
    return Ended::open;
}

// Sends pending while it reads the reply, until the responder closes the
// connection, or with until_end as soon as FCGI_END_REQUEST has come.
// Returns whether the connection is still open.
bool converse(int fd, std::string pending, FastCgiReply &reply, std::optional<std::size_t> close_after,
              bool until_end)
{
    std::string input;
    std::size_t received = 0;
    for (;;) {
        // Counts raw bytes, record headers included, and waits until the request is fully sent.
        // With 0 it returns once the request is out, without needing any reply.
        if (close_after && received >= *close_after && pending.empty())
            return true;
        if (until_end && reply.ended)
            return true;
        // Room to send is asked for only while something is left; otherwise poll() would return at
        // once, again and again, until the reply came.
        pollfd watch{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        // Bounded so that a hung responder fails the test, not the suite.
        int ready = poll(&watch, 1, 180000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            reply.errors += "no end of the connection within 180 s\n";
            return true;
        }
        if ((watch.revents & POLLOUT) != 0) {
            // MSG_NOSIGNAL turns a send to a closed peer into an error, where SIGPIPE would end
            // the test process.
            ssize_t put = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (put > 0)
                pending.erase(0, static_cast<std::size_t>(put));
            else if (errno != EAGAIN)
                pending.clear(); // the responder no longer reads
        }
        // A hang-up or error is read as well: receive() first gets any bytes still queued and then
        // learns how the connection ended.
        if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        Ended ended = receive(fd, input, received);
        // Done before looking at how the connection stands, so that whatever is left in input
        // after the end is a record cut short.
        take_records(input, reply, REQUEST_ID);
        if (ended == Ended::open)
            continue;
        reply.reset = ended == Ended::reset;
        if (!input.empty())
            reply.errors += "a record cut short at the end\n";
        return false;
    }
}

} // namespace

bool fastcgi_mode()
{
    const char *mode = getenv("TESSIVO_TEST_MODE");
    return mode != nullptr && strcmp(mode, "fastcgi") == 0;
}

// Eight header bytes, the content, then the padding. Content of 5 bytes for id 1 with padding 3
// has 00 01 00 05 03 00 after version and type. Content must not exceed 65535 bytes, as higher
// bits of its size have no place in the header; fastcgi_stream() splits longer content.
std::string fastcgi_record(std::uint8_t type, std::uint16_t id, const std::string &content, std::uint8_t padding,
                           std::uint8_t version)
{
    std::string out;
    out += static_cast<char>(version);
    out += static_cast<char>(type);
    out += static_cast<char>(id >> 8);
    out += static_cast<char>(id & 0xff);
    out += static_cast<char>(content.size() >> 8);
    out += static_cast<char>(content.size() & 0xff);
    out += static_cast<char>(padding);
    out += '\0';
    out += content;
    out.append(padding, '\0');
    return out;
}

std::string fastcgi_stream(std::uint8_t type, std::uint16_t id, const std::string &content, bool end)
{
    std::string out;
    // Padded to a multiple of 8, as FastCGI 1.0 recommends.
    for (std::size_t at = 0; at < content.size(); at += CONTENT_MAX) {
        std::string part = content.substr(at, CONTENT_MAX);
        // A part of 13 bytes gets 3 of padding, a full one of 65535 gets 1, and one of 16 none,
        // thanks to the outer remainder.
        out += fastcgi_record(type, id, part, static_cast<std::uint8_t>((8 - part.size() % 8) % 8));
    }
    // An empty record marks the end of a stream. Empty content makes no record in the loop, so an
    // empty body is this mark alone; without it the stream stays open.
    if (end)
        out += fastcgi_record(type, id, "");
    return out;
}

std::string fastcgi_begin(std::uint16_t id, std::uint16_t role, std::uint8_t flags, std::uint8_t padding)
{
    // Two bytes of role, one of flags and five reserved. Built from a list of chars, the string
    // keeps its zero bytes.
    std::string content = {static_cast<char>(role >> 8), static_cast<char>(role & 0xff), static_cast<char>(flags),
                           0, 0, 0, 0, 0};
    return fastcgi_record(fcgi::BEGIN_REQUEST, id, content, padding);
}

// Both lengths come before both texts: "A" with value "bc" gives 01 02 A b c. One pair follows
// another with nothing between them.
std::string fastcgi_pairs(const std::map<std::string, std::string> &pairs)
{
    std::string out;
    for (const auto &[name, value] : pairs) {
        append_length(out, name.size());
        append_length(out, value.size());
        out += name;
        out += value;
    }
    return out;
}

// The parameters are ended in any case. With end_body false the body's stream is left open, so the
// responder cannot take the body as complete.
std::string fastcgi_request(const std::map<std::string, std::string> &params, const std::string &body,
                            std::uint8_t flags, std::uint16_t id, bool end_body)
{
    return fastcgi_begin(id, fcgi::RESPONDER, flags) + fastcgi_stream(fcgi::PARAMS, id, fastcgi_pairs(params)) +
           fastcgi_stream(fcgi::STDIN, id, body, end_body);
}

FastCgiReply fastcgi_parse(const std::string &bytes, std::optional<std::uint16_t> id)
{
    FastCgiReply reply;
    std::string input = bytes;
    take_records(input, reply, id);
    if (!input.empty())
        reply.errors += "a record cut short at the end\n";
    return reply;
}

// The caller owns the descriptor returned. Binding fails if something already exists at the path.
int fastcgi_listen(const std::string &path)
{
    sockaddr_un address = address_of(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0)
        fail("listening socket " + path);
    return fd;
}

FastCgiReply fastcgi_exchange(const std::string &path, const std::map<std::string, std::string> &params,
                              const std::string &body, std::optional<std::size_t> close_after, bool end_body)
{
    int fd = connect_to(path);
    FastCgiReply reply;
    // Flags of 0 leave out KEEP_CONN, so the responder closes the connection after its reply, and
    // that close ends converse().
    converse(fd, fastcgi_request(params, body, 0, REQUEST_ID, end_body), reply, close_after, false);
    close(fd);
    return reply;
}

FastCgiConnection::FastCgiConnection(const std::string &path) : fd_(connect_to(path)) {}

FastCgiConnection::~FastCgiConnection()
{
    close(fd_);
}

// With KEEP_CONN no close marks the end of a reply, so FCGI_END_REQUEST does. One request follows
// another, which lets them share an id. Once the responder has closed the connection, nothing more
// is sent and the reply comes back empty.
FastCgiReply FastCgiConnection::exchange(const std::map<std::string, std::string> &params, const std::string &body)
{
    FastCgiReply reply;
    if (open_)
        open_ = converse(fd_, fastcgi_request(params, body, fcgi::KEEP_CONN, REQUEST_ID), reply, std::nullopt, true);
    return reply;
}

RawFastCgi::RawFastCgi(const std::string &path) : fd_(connect_to(path)) {}

RawFastCgi::~RawFastCgi()
{
    close_now();
}

void RawFastCgi::close_now()
{
    if (fd_ >= 0)
        close(fd_);
    // Makes a second call do nothing, such as the destructor's after a test closed the connection
    // itself.
    fd_ = -1;
}

bool RawFastCgi::send(const std::string &bytes)
{
    return send_until_stalled(bytes, std::chrono::milliseconds(10000)) == bytes.size();
}

// Returns how many bytes the socket took. The stall limits each single wait for room, not the
// whole send, so a slow reader is fine as long as it keeps reading. A count below the size means
// that the peer stopped reading or the connection failed.
std::size_t RawFastCgi::send_until_stalled(const std::string &bytes, std::chrono::milliseconds stall)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        pollfd watch{fd_, POLLOUT, 0};
        if (poll(&watch, 1, static_cast<int>(stall.count())) <= 0)
            return at;
        ssize_t put = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && errno == EAGAIN)
            continue;
        if (put <= 0)
            return at;
        at += static_cast<std::size_t>(put);
    }
    return at;
}

// Here the wait covers the whole call: the time left is worked out anew before each poll. On
// false, what has come stays in received_, and a later call carries on from there; after a close,
// further calls return true at once.
bool RawFastCgi::read_until_closed(std::chrono::milliseconds wait)
{
    auto end = std::chrono::steady_clock::now() + wait;
    std::size_t received = 0;
    while (!closed_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watch{fd_, POLLIN, 0};
        int ready = poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        Ended ended = receive(fd_, received_, received);
        if (ended != Ended::open) {
            closed_ = true;
            reset_ = ended == Ended::reset;
        }
    }
    return true;
}

// Parses everything received so far and consumes none of it, so it can be called again. In the
// middle of a record it reports that record as cut short.
FastCgiReply RawFastCgi::reply(std::optional<std::uint16_t> id) const
{
    FastCgiReply parsed = fastcgi_parse(received_, id);
    parsed.reset = reset_;
    return parsed;
}

} // namespace harness
