// The FastCGI record parser, driven as a responder drives it: a
// connection's bytes fed in pieces, the parameters looked up once they have
// ended, the body taken, the request ended, the answers sent. Fed whole and
// in pieces, the same bytes must give the same events, answers and request.
// Input: a byte of scenario (bits 0-2: how many FCGI_STDIN bytes are kept;
// bit 3: the body is taken as soon as the parameters have ended), a byte
// choosing the pieces (0: all at once; n: pieces of 1 to n bytes), then the
// bytes the server sends.
#include "records.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Indexed by the scenario's low three bits, so it needs its eight entries. A scenario byte of 0x0B
// picks index 3, a limit of 2 bytes, and its bit 3 has the body taken early.
const std::size_t body_limits[] = {1024 * 1024, 0, 1, 2, 7, 64, 4096, 65536};

// The names a responder asks for, and one that is never sent.
const char *const names[] = {"REQUEST_METHOD", "CONTENT_LENGTH", "HTTP_TRANSFER_ENCODING",
                             "SERVER_SOFTWARE", "", "NO_SUCH_NAME"};

[[noreturn]] void fail(const char *why)
{
    fprintf(stderr, "records check failed: %s\n", why);
    abort();
}

// Stays active under NDEBUG, unlike assert, and aborts through fail so that the fuzzer notices.
void check(bool holds, const char *why)
{
    if (!holds)
        fail(why);
}

// What one run made of the bytes.
struct Trace {
    // Events in the order they came; need_more is left out, since its count depends on how the
    // bytes were cut.
    std::vector<int> events;
    std::string output;
    // One entry for each name asked, at each params_ended; "(none)" keeps an absent parameter
    // apart from an empty one.
    std::vector<std::string> values;
    // Each body taken ends in '|', so "ab" then "c" reads "ab|c|" and differs from "a" then "bc".
    std::string bodies;
    FcgiRequest last{};
    bool operator==(const Trace &other) const
    {
        return events == other.events && output == other.output && values == other.values &&
               bodies == other.bodies && last.id == other.last.id &&
               last.keep_connection == other.last.keep_connection &&
               last.params_ended == other.last.params_ended &&
               last.stdin_ended == other.last.stdin_ended && last.stdin_size == other.last.stdin_size;
    }
};

class Driver {
public:
    // Seeding random_ with the pieces byte makes the cuts repeatable: the same input is cut at the
    // same places in each replay.
    Driver(std::uint8_t scenario, std::uint8_t pieces)
        : parser_(fcgi_parser_new(body_limits[scenario & 7])), body_max_(body_limits[scenario & 7]),
          take_early_((scenario & 8) != 0), pieces_(pieces), random_(pieces)
    {
    }
    ~Driver() { fcgi_parser_free(parser_); }
    // The destructor frees parser_, so a copy would free it twice.
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // Serves one run per Driver: the parser, trace_ and closed_ are not reset, so a second
    // comparison needs a new object.
    Trace run(const std::uint8_t *data, std::size_t size)
    {
        std::size_t at = 0;
        while (at < size && !closed_) {
            // Zero is handled apart because it cannot be a divisor; with 5, the remainder 0 to 4
            // gives a piece of 1 to 5 bytes, cut to what is left.
            std::size_t piece = pieces_ == 0 ? size - at : 1 + next() % pieces_;
            piece = std::min(piece, size - at);
            feed_piece(data + at, piece);
            at += piece;
        }
        // The final state is kept as well, so that a difference which no event has yet shown still
        // fails the comparison.
        trace_.last = *fcgi_parser_request(parser_);
        check_request();
        return trace_;
    }

private:
    std::uint32_t next()
    {
        // The unsigned product wraps by definition. The upper half is returned because the low
        // bits of such a generator repeat after short periods.
        random_ = random_ * 1103515245U + 12345U;
        return random_ >> 16;
    }

    // One piece may hold several events, so it is fed again from the first untaken byte until it
    // is used up or the connection closes.
    void feed_piece(const std::uint8_t *data, std::size_t size)
    {
        std::size_t at = 0;
        while (at < size && !closed_) {
            // Starts at a value the parser may not report, so a call that leaves it unset fails
            // the next check.
            std::size_t taken = size + 1;
            FcgiEvent event = fcgi_parser_feed(parser_, data + at, size - at, &taken);
            check(taken <= size - at, "took more bytes than it was given");
            // Either all the bytes are taken or at least one is, so this loop always moves forward
            // and ends.
            if (event == FcgiEvent::need_more)
                check(taken == size - at, "left bytes untaken with no event");
            else
                check(taken > 0, "an event without taking a byte");
            at += taken;
            send_output();
            react(event);
            check_request();
        }
    }

    void send_output()
    {
        GByteArray *output = fcgi_parser_output(parser_);
        trace_.output.append(reinterpret_cast<const char *>(output->data), output->len);
        // Emptied after each feed, so the next append adds only new bytes and nothing is recorded
        // twice.
        g_byte_array_set_size(output, 0);
    }

    void take_body()
    {
        GByteArray *body = fcgi_parser_take_body(parser_);
        check(body != nullptr, "no body while a request is in hand");
        // Counts over all takes of one request: with a limit of 7, a first take of 3 bytes leaves
        // at most 4 for the next.
        kept_ += body->len;
        check(kept_ <= body_max_, "kept more of the body than its limit");
        trace_.bodies.append(reinterpret_cast<const char *>(body->data), body->len);
        trace_.bodies += '|';
        // The array taken is this caller's to release, once its bytes have been copied into the
        // trace.
        g_byte_array_unref(body);
    }

    void end_request()
    {
        fcgi_parser_end_request(parser_);
        // The limit applies to each request, and check_request allows no kept bytes once
        // stdin_size is back at zero.
        kept_ = 0;
        check(fcgi_parser_request(parser_)->id == 0, "a request in hand after it ended");
    }

    void react(FcgiEvent event)
    {
        if (event == FcgiEvent::need_more)
            return;
        trace_.events.push_back(static_cast<int>(event));
        const FcgiRequest *request = fcgi_parser_request(parser_);
        switch (event) {
        case FcgiEvent::params_ended:
            check(request->id != 0 && request->params_ended, "parameters ended with no request");
            for (const char *name : names) {
                const char *value = fcgi_request_param(parser_, name);
                check(value == nullptr || strlen(value) < FCGI_PARAMS_MAX,
                      "a parameter longer than the bound");
                trace_.values.emplace_back(value != nullptr ? value : "(none)");
            }
            if (take_early_)
                take_body();
            break;
        case FcgiEvent::stdin_ended:
            check(request->id != 0 && request->stdin_ended, "body ended with no request");
            // The body has to be taken before the request ends, since take_body insists on a
            // request in hand.
            take_body();
            end_request();
            break;
        case FcgiEvent::aborted:
            check(request->id != 0, "aborted with no request");
            end_request();
            break;
        case FcgiEvent::refused:
            check(request->id == 0, "a refused request in hand");
            // The id is already 0 here, yet keep_connection still tells whether further requests
            // may follow on this connection.
            closed_ = !request->keep_connection;
            break;
        case FcgiEvent::failed: {
            // Starts at 1 so that the check for 0 proves the parser wrote it. A failed connection
            // must answer failed again and take none of the two new bytes.
            std::size_t taken = 1;
            check(fcgi_parser_feed(parser_, reinterpret_cast<const std::uint8_t *>("\1\1"), 2,
                                   &taken) == FcgiEvent::failed &&
                      taken == 0,
                  "more came of a failed connection");
            closed_ = true;
            break;
        }
        case FcgiEvent::need_more:
            break;
        }
    }

    void check_request()
    {
        const FcgiRequest *request = fcgi_parser_request(parser_);
        check(request->id != 0 || (!request->params_ended && !request->stdin_ended &&
                                   request->stdin_size == 0),
              "request state with no request in hand");
        check(!request->stdin_ended || request->params_ended, "body ended before the parameters");
        check(request->stdin_size == 0 || request->params_ended, "body bytes before the parameters");
        // kept_ covers the current request alone, so with none in hand both sides are zero.
        check(kept_ <= request->stdin_size, "kept more than came");
    }

    FcgiParser *parser_;
    std::size_t body_max_;
    bool take_early_;
    std::uint8_t pieces_;
    std::uint32_t random_;
    std::size_t kept_ = 0;
    // Once set, both feeding loops stop and the remaining input is left unfed.
    bool closed_ = false;
    Trace trace_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    std::uint8_t scenario = data[0];
    std::uint8_t pieces = data[1];
    // The whole run makes all its own checks even when pieces is 0 and there is nothing to
    // compare. Each run has a fresh Driver, so no parser state passes from one to the other.
    Trace whole = Driver(scenario, 0).run(data + 2, size - 2);
    if (pieces != 0 && !(Driver(scenario, pieces).run(data + 2, size - 2) == whole))
        fail("fed in pieces, the bytes give another outcome than fed whole");
    return 0;
}
