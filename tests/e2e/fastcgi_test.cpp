// The FastCGI responder as a long-lived process: many requests through one
// process answered as the one-shot CGI run answers them, nothing carried
// from one to the next but the bus connection, a bus that goes and comes
// back, clients that go away or send what no server would, signals, and a
// hung service that holds only the requests that ask it.
#include "harness.h"
#include "process.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace harness;

namespace {

const std::string SUPPORTED = R"({"method":"getSupportedVersions"})";
const std::string PROPERTIES = "({'Brand': 'Tessa', 'SerialNumber': 'S1', 'Secret': 'x'},)";
const Answer ALLOWED = Answer::value("(<true>,)");
const Answer NOT_ALLOWED = Answer::value("(<false>,)");

CgiRequest with_variable(CgiRequest request, const std::string &name, const std::string &value)
{
    request.environment[name] = value;
    return request;
}

CgiRequest without_variable(CgiRequest request, const std::string &name)
{
    request.environment.erase(name);
    return request;
}

// Mixed requests, each with its own CGI variables, so that a variable left
// over from the one before would change a reply.
std::vector<CgiRequest> mixed_requests(const std::string &bus, Caller caller)
{
    auto on_bus = [&](const std::string &body) {
        CgiRequest request = post(body, caller);
        request.bus_address = bus;
        return request;
    };
    CgiRequest chunked = without_variable(on_bus(SUPPORTED), "CONTENT_LENGTH");
    chunked.environment["HTTP_TRANSFER_ENCODING"] = "chunked";
    return {
        on_bus(SUPPORTED),
        on_bus(request_of("getAllUnrestrictedProperties")),
        with_variable(on_bus(request_of("getAllProperties")), "SERVER_SOFTWARE", "busybox httpd/1.36.1"),
        on_bus(request_of("getAllProperties")),
        on_bus(request_of("getProperties", R"({"propertyList": ["Brand"]})")),
        with_variable(on_bus(SUPPORTED), "REQUEST_METHOD", "GET"),
        on_bus("{"),
        on_bus(request_of("getAllUnrestrictedProperties", "", "2.0")),
        chunked,
        with_variable(on_bus(SUPPORTED), "CONTENT_LENGTH", "100"),
        without_variable(on_bus(SUPPORTED), "REQUEST_METHOD"),
    };
}

// A service answering every call the mixed requests make.
void answer_everything(FakeService &service, const Answer &allow_anonymous)
{
    service.answer("GetAll", Answer::value(PROPERTIES));
    service.answer("Get", Answer::value("({'Brand': 'Tessa'},)"));
    service.answer("AllowAnonymous", allow_anonymous);
}

class ResponderTest : public testing::TestWithParam<Caller> {};

// Three rounds of the mixed requests through one responder, AllowAnonymous
// turned between rounds: each reply and its log lines are the CGI run's for
// the same request, and the service sees the same calls.
TEST_P(ResponderTest, AnswersEveryRequestAsTheOneShotRunDoes)
{
    PrivateBus bus;
    FakeService service(bus.address());
    std::vector<CgiRequest> requests = mixed_requests(bus.address(), GetParam());
    Responder responder(requests.front());
    const Answer *rounds[] = {&ALLOWED, &NOT_ALLOWED, &ALLOWED};
    for (const Answer *allow_anonymous : rounds) {
        answer_everything(service, *allow_anonymous);
        for (const CgiRequest &request : requests) {
            service.reset();
            answer_everything(service, *allow_anonymous);
            CgiResult expected = run_cgi_child(request);
            CallLines expected_calls = service.call_lines();
            service.reset();
            answer_everything(service, *allow_anonymous);
            CgiResult got = responder.send(request);
            EXPECT_EQ(got.output, expected.output) << request.body;
            EXPECT_EQ(log_lines(got), log_lines(expected)) << request.body;
            EXPECT_EQ(service.call_lines(), expected_calls) << request.body;
            EXPECT_EQ(got.exit_status, 0) << got.errors;
        }
    }
    CgiResult ended = responder.stop(SIGTERM);
    EXPECT_EQ(ended.exit_status, 0) << ended.errors;
    EXPECT_EQ(ended.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Callers, ResponderTest, testing::Values(Caller::Anonymous, Caller::Operator),
                         [](const auto &info) { return std::string(caller_name(info.param)); });

// The connection closes before the reply, then the next client comes.
TEST(Responder, ClientThatGoesAwayEndsOnlyItsRequest)
{
    Responder responder(post(SUPPORTED));
    // Large enough that the reply cannot sit in a socket buffer unsent.
    CgiRequest big = post(std::string(300000, '['));
    for (std::size_t close_after : {std::size_t{0}, std::size_t{8}}) {
        CgiResult gone = responder.send(big, close_after);
        EXPECT_EQ(gone.errors, "");
        CgiResult next = responder.send(post(SUPPORTED));
        EXPECT_EQ(next.output, run_cgi_child(post(SUPPORTED)).output);
    }
    CgiResult ended = responder.stop(SIGTERM);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exit_status, 0) << ended.errors;
}

// A reply far larger than any socket buffer, its client gone after 8 bytes:
// the next request's reply comes whole.
TEST(Responder, ClientGoneMidReplyEndsOnlyItsRequest)
{
    ServiceSetting setting(Bus::WithService);
    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&entries, "{ss}", "Brand", std::string(400000, 'b').c_str());
    setting.service()->answer("GetAll", Answer::tuple(g_variant_new("(a{ss})", &entries)));
    CgiRequest request = setting.post(request_of("getAllProperties"), Caller::Operator);
    const std::string expected = properties_reply("\"Brand\": \"" + std::string(400000, 'b') + "\"");
    Responder responder(request);
    EXPECT_EQ(responder.send(request, 8).errors, "");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(responder.send(request).output, expected) << "request " << i;
    CgiResult ended = responder.stop(SIGTERM);
    EXPECT_EQ(ended.exit_status, 0) << ended.errors;
    EXPECT_EQ(ended.errors, "");
}

TEST(Responder, SigtermWhileWaitingEndsAtOnceWithExitZero)
{
    Responder responder(post(SUPPORTED));
    ASSERT_FALSE(responder.send(post(SUPPORTED)).output.empty());
    CgiResult ended = responder.stop(SIGTERM);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exit_status, 0) << ended.errors;
    EXPECT_EQ(ended.errors, "");
}

// nginx with fastcgi_keep_conn sends request after request over one
// connection and may leave it idle in between: the time limit on one body
// must not close the connection before the next request.
TEST(Responder, KeptConnectionOutlastsTheTimeLimitOfTheBodyBefore)
{
    CgiRequest request = post(SUPPORTED);
    Responder responder(with_variable(request, "CGI_REQUEST_TIME_LIMIT_MS", "200"));
    std::string expected = run_cgi_child(request).output;
    {
        FastCgiConnection connection(responder.socket_path());
        for (int i = 0; i < 3; ++i) {
            FastCgiReply reply = connection.exchange(request.environment, request.body);
            EXPECT_EQ(reply.output, expected) << "request " << i;
            EXPECT_TRUE(reply.ended && reply.complete) << "request " << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        EXPECT_TRUE(connection.open());
    } // closed, as by a server that stops
    CgiResult ended = responder.stop(SIGTERM);
    EXPECT_EQ(ended.exit_status, 0) << ended.errors;
}

// Free descriptors are counted until a request finds enough: short of them,
// every request gets the error and the responder lives on. With 38 the first
// request finds exactly the 16 it needs (one fewer refuses it); the kept bus
// connection then holds four, and a count on every request would refuse all
// that follow.
TEST(Responder, FreeDescriptorsDecideEveryRequestUntilThereAreEnough)
{
    struct Row {
        int inherited; // under a limit of 64, numbered from 3
        std::string expected;
        std::vector<std::string> log;
    };
    const Row rows[] = {
        {39, error_reply_without_context(8000, "Failed to handle query"),
         {logged_error("Too few free file descriptors")}},
        {38, properties_reply(R"("Brand": "Tessa", "SerialNumber": "S1", "Secret": "x")"), {}},
    };
    for (const Row &row : rows) {
        ServiceSetting setting(Bus::WithService);
        answer_everything(*setting.service(), ALLOWED);
        CgiRequest request = setting.post(request_of("getAllProperties"), Caller::Operator);
        request.start.inherited_files = row.inherited;
        request.start.descriptor_limit = 64;
        Responder responder(request);
        for (int i = 0; i < 3; ++i) {
            CgiResult got = responder.send(request);
            EXPECT_EQ(got.output, row.expected) << row.inherited << " inherited, request " << i;
            EXPECT_EQ(log_lines(got), row.log) << row.inherited << " inherited, request " << i;
        }
        CgiResult ended = responder.stop(SIGTERM);
        EXPECT_EQ(ended.exit_status, 0) << ended.errors;
    }
}

// The bus is stopped and started again at the same socket: during the
// outage the responder answers as the CGI run does, after it the first
// request connects again, and the responder never exits.
TEST(Responder, SurvivesARestartOfTheBus)
{
    PrivateBus bus;
    auto service = std::make_unique<FakeService>(bus.address());
    answer_everything(*service, ALLOWED);
    CgiRequest request = post(request_of("getAllUnrestrictedProperties"));
    request.bus_address = bus.path_address();
    Responder responder(request);
    CgiResult before = responder.send(request);
    EXPECT_EQ(before.output, properties_reply(R"("Brand": "Tessa", "SerialNumber": "S1")"));

    service.reset();
    bus.stop();
    for (int i = 0; i < 2; ++i) {
        CgiResult expected = run_cgi_child(request);
        CgiResult during = responder.send(request);
        EXPECT_EQ(during.output, expected.output);
        EXPECT_EQ(log_lines(during), log_lines(expected));
    }
    EXPECT_EQ(responder.send(post(SUPPORTED)).output, run_cgi_child(post(SUPPORTED)).output);

    bus.start_again();
    service = std::make_unique<FakeService>(bus.address());
    answer_everything(*service, ALLOWED);
    CgiResult after = responder.send(request);
    EXPECT_EQ(after.output, before.output);
    EXPECT_EQ(service->call_lines().size(), 2u); // AllowAnonymous, then GetAll

    CgiResult ended = responder.stop(SIGTERM);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exit_status, 0) << ended.errors;
}

// Waits (bounded) until the service has seen a call of the member.
bool service_saw(FakeService &service, const std::string &member)
{
    for (int i = 0; i < 6000; ++i) {
        for (const Call &call : service.calls())
            if (call.member == member)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A service that never answers holds the responder that asked it for the
// D-Bus default time-out, as it holds a CGI run; another responder goes on
// answering meanwhile, and SIGTERM sent during the wait ends the first one
// only once its reply is written.
TEST(SlowResponder, HungServiceHoldsOnlyItsProcessAndSigtermWaitsForTheReply)
{
    PrivateBus bus;
    FakeService service(bus.address());
    service.answer("GetAll", Answer::silence());
    service.answer("Get", Answer::value("({'Brand': 'Tessa'},)"));
    CgiRequest hung = post(request_of("getAllProperties"), Caller::Admin);
    hung.bus_address = bus.address();
    CgiRequest other = post(request_of("getProperties", R"({"propertyList": ["Brand"]})"), Caller::Admin);
    other.bus_address = bus.address();

    Responder held(hung);
    Responder free(other);
    std::future<CgiResult> waiting = std::async(std::launch::async, [&] { return held.send(hung); });
    ASSERT_TRUE(service_saw(service, "GetAll"));
    kill(held.pid(), SIGTERM);

    CgiResult answered = free.send(other);
    EXPECT_EQ(answered.output, properties_reply(R"("Brand": "Tessa")"));
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the hung request was answered before the time-out";

    CgiResult timed_out = waiting.get();
    EXPECT_EQ(timed_out.output, error_reply(8000, "DBus call failed: Timeout was reached"));
    CgiResult ended = held.stop(SIGTERM);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exit_status, 0) << ended.errors;
    EXPECT_EQ(free.stop(SIGTERM).exit_status, 0);
}

using std::chrono::milliseconds;

// Under an emulator (a cross build's tests) or a wrapper (memcheck) every
// step takes some ten times longer.
bool wrapped()
{
    const char *wrapper = getenv("TESSIVO_TEST_WRAPPER");
    return wrapper != nullptr && *wrapper != '\0';
}
const int SLOWDOWN = emulator().empty() && !wrapped() ? 1 : 10;

// The time limit the hostile cases run under: a connection has it from
// accept to the end of its body. On a loaded machine, memcheck and the
// emulator take more than a second over a million params sent before a
// body a byte a record.
const int LIMIT_MS = SLOWDOWN == 1 ? 1000 : 5000;
// Long enough for any connection to end once its limit has passed: a body
// cut at its limit is answered, then the rest gets as long again.
const milliseconds ENDS_WITHIN{SLOWDOWN * ((2 * LIMIT_MS) + 5000)};

std::string bytes_of(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values)
        out += static_cast<char>(value);
    return out;
}

CgiRequest limited(CgiRequest request, int limit_ms = LIMIT_MS)
{
    request.environment["CGI_REQUEST_TIME_LIMIT_MS"] = std::to_string(limit_ms);
    return request;
}

const CgiRequest HONEST = post(SUPPORTED);

// The bound on connections is the descriptor limit less 40 (what the
// responder and a request need besides): 104 descriptors leave 64.
constexpr int DESCRIPTORS_FOR_64 = 104;

CgiRequest with_descriptor_limit(CgiRequest request, int limit)
{
    request.start.descriptor_limit = limit;
    return request;
}

std::string honest_params_records(std::uint16_t id = 1, std::uint8_t empty_padding = 0)
{
    return fastcgi_stream(fcgi::PARAMS, id, fastcgi_pairs(HONEST.environment), false) +
           fastcgi_record(fcgi::PARAMS, id, "", empty_padding);
}

struct EndRecord {
    std::uint16_t id;
    unsigned protocol_status;
    bool operator==(const EndRecord &) const = default;
};

std::vector<EndRecord> end_records(const FastCgiReply &reply)
{
    std::vector<EndRecord> ends;
    for (const FastCgiRecord &record : reply.records)
        if (record.type == fcgi::END_REQUEST && record.content.size() == 8)
            ends.push_back({record.id, static_cast<std::uint8_t>(record.content[4])});
    return ends;
}

// What a client sends, and what it must get: the FCGI_STDOUT stream and the
// FCGI_END_REQUEST records, in order. held: the connection is still open
// when the honest request beside it has been answered.
struct HostileCase {
    const char *name;
    std::string sent;
    std::string output;
    std::vector<EndRecord> ends;
    bool held;
};

std::vector<HostileCase> hostile_cases()
{
    const std::string begin = fastcgi_begin(1);
    const std::string honest_reply = run_cgi_child(HONEST).output;
    const std::string cut_short = error_reply_without_context(8000, "Failed to handle query");
    const std::string body = fastcgi_stream(fcgi::STDIN, 1, HONEST.body);
    CgiRequest streaming = HONEST;
    streaming.environment["CONTENT_LENGTH"] = "1000";
    const std::vector<EndRecord> complete = {{1, fcgi::REQUEST_COMPLETE}};
    // A million empty pairs (two zero lengths each, 2 MB of the 2 MiB
    // bound) before the honest ones, CONTENT_LENGTH among them, then a body
    // of 4 KiB a byte a record: a walk of the params at each record would
    // hold the loop for seconds.
    CgiRequest spread = HONEST;
    spread.body += std::string(4096 - HONEST.body.size(), ' ');
    spread.environment["CONTENT_LENGTH"] = std::to_string(spread.body.size());
    std::string byte_records;
    for (char byte : spread.body)
        byte_records += fastcgi_record(fcgi::STDIN, 1, std::string(1, byte));
    return {
        // Lengths that would have the responder allocate 2 GiB, or 1 GiB twice.
        {"huge_name_length", begin + fastcgi_record(fcgi::PARAMS, 1, bytes_of({0xff, 0xff, 0xff, 0xf8, 0, 0, 0, 0x10}) + "HTTP_X_Y"),
         "", {}, false},
        {"two_huge_lengths",
         begin + fastcgi_record(fcgi::PARAMS, 1, bytes_of({0xc0, 0, 0, 0, 0xc0, 0, 0, 0}) + "12345678"), "", {}, false},
        {"three_header_bytes", bytes_of({1, 1, 0}), "", {}, true},
        {"begin_request_only", begin, "", {}, true},
        {"params_short_of_their_length", begin + bytes_of({1, fcgi::PARAMS, 0, 1, 0x03, 0xe8, 0, 0}) + "0123456789",
         "", {}, true},
        // Apache streams the body: a client that announces more than it sends.
        {"body_short_of_content_length",
         begin + fastcgi_stream(fcgi::PARAMS, 1, fastcgi_pairs(streaming.environment)) +
             fastcgi_record(fcgi::STDIN, 1, "{\"met"),
         cut_short, complete, true},
        {"record_of_version_2", fastcgi_record(fcgi::BEGIN_REQUEST, 1, std::string(8, '\0'), 0, 2), "", {}, false},
        {"unknown_role", fastcgi_begin(1, 0xffff), "", {{1, fcgi::UNKNOWN_ROLE}}, false},
        {"authorizer_role", fastcgi_begin(1, fcgi::AUTHORIZER), "", {{1, fcgi::UNKNOWN_ROLE}}, false},
        // The protocol allows 0 to 255 bytes of padding on any record.
        {"padded_begin_request", fastcgi_begin(1, fcgi::RESPONDER, 0, 7) + honest_params_records() + body,
         honest_reply, complete, false},
        {"padded_end_of_params", begin + honest_params_records(1, 7) + body, honest_reply, complete, false},
        {"padding_255_on_the_body", begin + honest_params_records() + fastcgi_record(fcgi::STDIN, 1, HONEST.body, 255) +
                                        fastcgi_record(fcgi::STDIN, 1, "", 255),
         honest_reply, complete, false},
        // One request at a time on a connection: a second id is refused, the
        // first goes on.
        {"second_request_id",
         begin + honest_params_records() + fastcgi_begin(2) + fastcgi_stream(fcgi::PARAMS, 2, "") + body,
         honest_reply, {{2, fcgi::CANT_MPX_CONN}, {1, fcgi::REQUEST_COMPLETE}}, false},
        {"aborted_before_its_body", begin + honest_params_records() + fastcgi_record(fcgi::ABORT_REQUEST, 1, ""), "",
         complete, false},
        {"million_params_then_a_byte_a_record",
         begin + fastcgi_stream(fcgi::PARAMS, 1, std::string(2 * 1000 * 1000, '\0') + fastcgi_pairs(spread.environment)) +
             byte_records + fastcgi_record(fcgi::STDIN, 1, ""),
         run_cgi_child(spread).output, complete, false},
    };
}

// Each hostile connection ends within its limit, with what the protocol
// says, and holds nobody else: the honest request sent beside it is
// answered while it is still open. The responder outlives every case.
TEST(Responder, HostileClientEndsOnlyItsOwnConnection)
{
    Responder responder(limited(HONEST));
    const std::string honest_reply = run_cgi_child(HONEST).output;
    for (const HostileCase &row : hostile_cases()) {
        RawFastCgi hostile(responder.socket_path());
        ASSERT_TRUE(hostile.send(row.sent)) << row.name;
        EXPECT_EQ(responder.send(HONEST).output, honest_reply) << row.name;
        if (row.held) {
            EXPECT_FALSE(hostile.read_until_closed(milliseconds(0))) << row.name << ": ended before its limit";
        }
        EXPECT_TRUE(hostile.read_until_closed(ENDS_WITHIN)) << row.name << ": still open";
        FastCgiReply reply = hostile.reply(std::nullopt);
        EXPECT_EQ(reply.output, row.output) << row.name;
        EXPECT_EQ(end_records(reply), row.ends) << row.name;
        EXPECT_FALSE(reply.reset) << row.name;
        EXPECT_EQ(reply.errors, "") << row.name;
    }
    EXPECT_EQ(responder.send(HONEST).output, honest_reply);
    CgiResult ended = responder.stop(SIGTERM);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exit_status, 0) << ended.errors;
    EXPECT_EQ(ended.errors, "");
}

// Connections that send nothing hold only themselves, however many.
TEST(Responder, SilentConnectionsHoldNobody)
{
    Responder responder(limited(HONEST));
    std::vector<std::unique_ptr<RawFastCgi>> silent;
    for (int i = 0; i < 10; ++i)
        silent.push_back(std::make_unique<RawFastCgi>(responder.socket_path()));
    EXPECT_EQ(responder.send(HONEST).output, run_cgi_child(HONEST).output);
    for (auto &connection : silent)
        EXPECT_FALSE(connection->read_until_closed(milliseconds(0)));
    for (auto &connection : silent)
        EXPECT_TRUE(connection->read_until_closed(ENDS_WITHIN));
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// FCGI_GET_VALUES is answered with the responder's own limits; a
// management record it does not know gets FCGI_UNKNOWN_TYPE.
TEST(Responder, ManagementRecordsAreAnswered)
{
    Responder responder(with_descriptor_limit(limited(HONEST), DESCRIPTORS_FOR_64));
    RawFastCgi client(responder.socket_path());
    ASSERT_TRUE(client.send(fastcgi_record(fcgi::GET_VALUES, 0,
                                           fastcgi_pairs({{"FCGI_MAX_CONNS", ""},
                                                          {"FCGI_MAX_REQS", ""},
                                                          {"FCGI_MPXS_CONNS", ""},
                                                          {"FCGI_NO_SUCH_VALUE", ""}})) +
                            fastcgi_record(42, 0, "")));
    client.read_until_closed(ENDS_WITHIN);
    FastCgiReply reply = client.reply(0);
    ASSERT_EQ(reply.records.size(), 2u) << reply.errors;
    EXPECT_EQ(reply.records[0].type, fcgi::GET_VALUES_RESULT);
    const std::string expected_values =
        fastcgi_pairs({{"FCGI_MAX_CONNS", "64"}, {"FCGI_MAX_REQS", "64"}, {"FCGI_MPXS_CONNS", "0"}});
    // The order of the pairs is the responder's: compare them as a set.
    auto pairs = [](const std::string &content) {
        std::multiset<char> bytes(content.begin(), content.end());
        return std::make_pair(content.size(), bytes);
    };
    EXPECT_EQ(pairs(reply.records[0].content), pairs(expected_values));
    EXPECT_EQ(reply.records[1].type, fcgi::UNKNOWN_TYPE);
    EXPECT_EQ(reply.records[1].content.substr(0, 1), std::string(1, '\x2a'));
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// A body trickled in a byte a record is refused once its connection's time
// is up, however steadily the bytes come; the client still gets its reply.
TEST(Responder, TrickledBodyIsRefusedAtItsDeadline)
{
    Responder responder(limited(HONEST, 300));
    // In its loop before the trickle starts (a slow start, under valgrind,
    // would find the whole body waiting).
    ASSERT_EQ(responder.send(HONEST).output, run_cgi_child(HONEST).output);
    RawFastCgi client(responder.socket_path());
    ASSERT_TRUE(client.send(fastcgi_begin(1) + honest_params_records()));
    for (char byte : HONEST.body) {
        if (!client.send(fastcgi_record(fcgi::STDIN, 1, std::string(1, byte))))
            break;
        std::this_thread::sleep_for(milliseconds(40));
    }
    client.send(fastcgi_record(fcgi::STDIN, 1, ""));
    EXPECT_TRUE(client.read_until_closed(ENDS_WITHIN));
    EXPECT_EQ(client.reply().output, error_reply_without_context(8000, "Failed to handle query"));
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// Once a request has ended (its reply sent, its body's stream ended), the
// connection is closed at once, and a body's tail past CONTENT_LENGTH is
// read before that, so that no reset cuts the reply.
TEST(Responder, EndedRequestClosesItsConnectionCleanly)
{
    Responder responder(HONEST);
    const std::string expected = run_cgi_child(HONEST).output;

    RawFastCgi client(responder.socket_path());
    ASSERT_TRUE(client.send(fastcgi_request(HONEST.environment, HONEST.body)));
    EXPECT_TRUE(client.read_until_closed(ENDS_WITHIN));
    EXPECT_EQ(client.reply().output, expected);
    EXPECT_FALSE(client.send(fastcgi_record(fcgi::STDIN, 1, "more"))) << "the connection is still open";

    CgiRequest long_tail = HONEST;
    long_tail.body += std::string(120000, 'x');
    CgiResult got = responder.send(long_tail);
    EXPECT_EQ(got.output, expected);
    EXPECT_EQ(got.errors, ""); // a reset would be reported here
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// Signals: SIGHUP changes nothing; SIGTERM while a body is still arriving
// lets the request be answered, then the responder exits 0.
TEST(Responder, SignalsDuringABodyLetItBeAnswered)
{
    for (int signal : {SIGHUP, SIGTERM}) {
        Responder responder(HONEST);
        const std::string expected = run_cgi_child(HONEST).output;
        // In its loop, where the signals are taken, before one comes.
        ASSERT_EQ(responder.send(HONEST).output, expected);
        RawFastCgi client(responder.socket_path());
        std::size_t half = HONEST.body.size() / 2;
        ASSERT_TRUE(client.send(fastcgi_begin(1) + honest_params_records() +
                                fastcgi_record(fcgi::STDIN, 1, HONEST.body.substr(0, half))));
        // In the responder's hands before the signal: the first half is read.
        std::this_thread::sleep_for(milliseconds(200));
        kill(responder.pid(), signal);
        std::this_thread::sleep_for(milliseconds(200));
        ASSERT_TRUE(client.send(fastcgi_record(fcgi::STDIN, 1, HONEST.body.substr(half)) +
                                fastcgi_record(fcgi::STDIN, 1, "")))
            << strsignal(signal);
        EXPECT_TRUE(client.read_until_closed(ENDS_WITHIN)) << strsignal(signal);
        EXPECT_EQ(client.reply().output, expected) << strsignal(signal);
        if (signal == SIGHUP) {
            EXPECT_EQ(responder.send(HONEST).output, expected);
        }
        CgiResult ended = responder.stop(SIGTERM);
        EXPECT_EQ(ended.signal, 0) << strsignal(signal);
        EXPECT_EQ(ended.exit_status, 0) << strsignal(signal) << ended.errors;
        EXPECT_EQ(ended.errors, "") << strsignal(signal);
    }
}

// Every request of a responder goes out on the one bus connection it keeps.
TEST(Responder, RequestsShareOneBusConnection)
{
    ServiceSetting setting(Bus::WithService);
    answer_everything(*setting.service(), ALLOWED);
    CgiRequest request = setting.post(request_of("getAllProperties"), Caller::Operator);
    Responder responder(request);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(responder.send(request).output,
                  properties_reply(R"("Brand": "Tessa", "SerialNumber": "S1", "Secret": "x")"));
    std::set<std::string> senders;
    for (const Call &call : setting.service()->calls())
        senders.insert(call.sender);
    EXPECT_EQ(setting.service()->calls().size(), 3u);
    EXPECT_EQ(senders.size(), 1u);
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// Sharing: requests in hand that need the same call are answered from one,
// made after the last of them came. Clients send at once, each request with
// a context of its own; the service stamps each answer with the number of
// its call and sends it a while later, so that requests come while a call
// is in flight.
namespace sharing {

constexpr int CLIENTS = 8;
constexpr int EACH = 12;
constexpr int ANSWER_DELAY_MS = 20;

std::string with_context(std::string text, const std::string &context)
{
    const std::string ours = std::string("\"") + CONTEXT + "\"";
    std::size_t at = text.find(ours);
    if (at != std::string::npos)
        text.replace(at, ours.size(), "\"" + context + "\"");
    return text;
}

std::size_t calls_of(FakeService &service, const std::string &member)
{
    std::size_t seen = 0;
    for (const Call &call : service.calls())
        seen += call.member == member ? 1 : 0;
    return seen;
}

// The number the service put into a reply's Version; 0 without one.
std::size_t stamp_of(const std::string &reply)
{
    const std::string marker = R"("Version": ")";
    std::size_t at = reply.find(marker);
    return at == std::string::npos ? 0 : std::stoul(reply.substr(at + marker.size()));
}

// Each client's requests, sent one after the other while the others send
// theirs; what a request came back with, and the service's count of the
// member's calls just before it was sent.
struct Sent {
    std::string method;
    std::string context;
    std::size_t calls_before;
    CgiResult result;
};

std::vector<Sent> send_at_once(Responder &responder, FakeService &service, const CgiRequest &base,
                               const std::vector<std::string> &methods, const std::string &member)
{
    std::vector<std::vector<Sent>> sent(CLIENTS);
    std::vector<std::thread> clients;
    for (int client = 0; client < CLIENTS; ++client)
        clients.emplace_back([&, client] {
            for (int i = 0; i < EACH; ++i) {
                Sent one;
                one.method = methods[static_cast<std::size_t>(client + i) % methods.size()];
                one.context = "t" + std::to_string(client) + "-" + std::to_string(i);
                CgiRequest request = base;
                request.body = with_context(request_of(one.method), one.context);
                request.environment["CONTENT_LENGTH"] = std::to_string(request.body.size());
                one.calls_before = calls_of(service, member);
                one.result = responder.send(request);
                sent[static_cast<std::size_t>(client)].push_back(std::move(one));
            }
        });
    for (std::thread &client : clients)
        client.join();
    std::vector<Sent> all;
    for (auto &of_client : sent)
        all.insert(all.end(), of_client.begin(), of_client.end());
    return all;
}

const std::string STAMPED = "({'Brand': 'Tessa', 'Secret': 'x', 'Version': '#'},)";

// What a call of its own gives a request of the caller, stamped: every
// property for getAllProperties (a 401 for an anonymous caller), the
// unrestricted ones for getAllUnrestrictedProperties.
std::string own_reply(Caller caller, const std::string &method, std::size_t stamp, const std::string &context)
{
    const std::string version = R"("Version": ")" + std::to_string(stamp) + "\"";
    if (method == "getAllProperties")
        return caller == Caller::Anonymous
                   ? std::string(UNAUTHORIZED)
                   : with_context(properties_reply(R"("Brand": "Tessa", "Secret": "x", )" + version), context);
    return with_context(properties_reply(R"("Brand": "Tessa", )" + version), context);
}

class SharedCallTest : public testing::TestWithParam<Caller> {};

// Both kinds that ask GetAll, mixed: every reply is the one a call of its
// own would give, by its own kind, access level and context, and comes from
// a call the service got after the request was sent; fewer calls than
// requests were made.
TEST_P(SharedCallTest, EveryReplyComesFromACallMadeAfterItsRequest)
{
    ServiceSetting setting(Bus::WithService);
    FakeService &service = *setting.service();
    service.answer("GetAll", Answer::stamped(STAMPED).later(ANSWER_DELAY_MS));
    service.answer("AllowAnonymous", ALLOWED);
    CgiRequest base = setting.post(SUPPORTED, GetParam());
    Responder responder(base);
    std::vector<Sent> sent =
        send_at_once(responder, service, base, {"getAllProperties", "getAllUnrestrictedProperties"}, "GetAll");
    std::size_t asking = 0;
    for (const Sent &one : sent) {
        if (one.result.output == UNAUTHORIZED)
            continue;
        ++asking;
        std::size_t stamp = stamp_of(one.result.output);
        EXPECT_GT(stamp, one.calls_before) << one.context << ": answered from a call made before it was sent";
        EXPECT_EQ(one.result.output, own_reply(GetParam(), one.method, stamp, one.context)) << one.context;
    }
    EXPECT_GT(asking, 0u);
    EXPECT_LT(calls_of(service, "GetAll"), asking) << "no call was shared";
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Callers, SharedCallTest, testing::Values(Caller::Anonymous, Caller::Operator),
                         [](const auto &info) { return std::string(caller_name(info.param)); });

// AllowAnonymous false, read once for several requests: each anonymous
// request gets its own 401, none the data.
TEST(SharedCall, ReadOfAllowAnonymousRefusesEveryRequestItServes)
{
    ServiceSetting setting(Bus::WithService);
    FakeService &service = *setting.service();
    service.answer("GetAll", Answer::stamped(STAMPED));
    service.answer("AllowAnonymous", NOT_ALLOWED.later(ANSWER_DELAY_MS));
    CgiRequest base = setting.post(SUPPORTED, Caller::Anonymous);
    Responder responder(base);
    std::vector<Sent> sent =
        send_at_once(responder, service, base, {"getAllUnrestrictedProperties"}, "AllowAnonymous");
    for (const Sent &one : sent)
        EXPECT_EQ(one.result.output, UNAUTHORIZED_WITH_BODY) << one.context;
    EXPECT_LT(calls_of(service, "Get"), sent.size()) << "no read was shared";
    EXPECT_EQ(calls_of(service, "GetAll"), 0u);
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// A shared call that fails: each request gets its own error reply, with
// its context, and its own log line, as separate calls give them.
TEST(SharedCall, FailedCallGivesEachRequestItsErrorAndLogLine)
{
    ServiceSetting setting(Bus::WithService);
    FakeService &service = *setting.service();
    service.answer("GetAll", Answer::error("org.freedesktop.DBus.Error.Failed", "gone wrong").later(ANSWER_DELAY_MS));
    CgiRequest base = setting.post(SUPPORTED, Caller::Operator);
    Responder responder(base);
    std::vector<Sent> sent = send_at_once(responder, service, base, {"getAllProperties"}, "GetAll");
    const std::string message = "DBus call failed: GDBus.Error:org.freedesktop.DBus.Error.Failed: gone wrong";
    std::vector<std::string> logged;
    for (const Sent &one : sent) {
        EXPECT_EQ(one.result.output, with_context(error_reply(8000, message), one.context)) << one.context;
        for (const std::string &line : log_lines(one.result))
            logged.push_back(line);
    }
    for (const std::string &line : log_lines(responder.stop(SIGTERM)))
        logged.push_back(line);
    EXPECT_EQ(logged, std::vector<std::string>(sent.size(), logged_error(message)));
    EXPECT_LT(calls_of(service, "GetAll"), sent.size()) << "no call was shared";
}

} // namespace sharing

// Waits (bounded) until the service has seen count calls of the member.
bool service_saw_calls(FakeService &service, const std::string &member, std::size_t count)
{
    for (int i = 0; i < 6000; ++i) {
        std::size_t seen = 0;
        for (const Call &call : service.calls())
            seen += call.member == member ? 1 : 0;
        if (seen >= count)
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

// The request for one property of its own: no two of them need the same
// call.
CgiRequest asking_for_property(const std::string &bus, int i)
{
    CgiRequest request =
        post(request_of("getProperties", R"({"propertyList": ["P)" + std::to_string(i) + R"("]})"), Caller::Admin);
    request.bus_address = bus;
    return request;
}

// A hung service holds the requests that ask it, each for the D-Bus
// time-out and all at once, not one behind the other; a request that needs
// no service is answered meanwhile.
TEST(SlowResponder, HungServiceHoldsOnlyTheRequestsThatAskIt)
{
    PrivateBus bus;
    FakeService service(bus.address());
    service.answer("Get", Answer::silence());
    Responder responder(asking_for_property(bus.address(), 0));
    std::vector<std::future<CgiResult>> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.push_back(std::async(std::launch::async, [&, i] {
            return responder.send(asking_for_property(bus.address(), i));
        }));
    // All four reach the service while none is answered.
    ASSERT_TRUE(service_saw_calls(service, "Get", 4));
    for (auto &reply : waiting)
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(responder.send(post(SUPPORTED)).output, run_cgi_child(post(SUPPORTED)).output);
    for (auto &reply : waiting)
        EXPECT_EQ(reply.get().output, error_reply(8000, "DBus call failed: Timeout was reached"));
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// Requests that need the very calls in flight on a hung service are not
// held behind them for their time-out: one more request after each call the
// service sees, and each brings a call of its own within the gathering,
// while the first still waits; each is answered after one time-out of its
// own.
TEST(SlowResponder, CallsInFlightOnAHungServiceHoldTheNextOnlyBriefly)
{
    PrivateBus bus;
    FakeService service(bus.address());
    service.answer("GetAll", Answer::silence());
    CgiRequest hung = post(request_of("getAllProperties"), Caller::Admin);
    hung.bus_address = bus.address();
    Responder responder(hung);
    std::vector<std::future<CgiResult>> waiting;
    constexpr std::size_t CALLS = 5;
    for (std::size_t calls = 1; calls <= CALLS; ++calls) {
        waiting.push_back(std::async(std::launch::async, [&] { return responder.send(hung); }));
        ASSERT_TRUE(service_saw_calls(service, "GetAll", calls));
    }
    EXPECT_EQ(waiting.front().wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a call waited for one in flight";
    for (auto &reply : waiting)
        EXPECT_EQ(reply.get().output, error_reply(8000, "DBus call failed: Timeout was reached"));
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// At the bound on connections, the one kept idle the longest is closed for
// a new one; the others stay.
TEST(Responder, ConnectionIdleLongestGivesWayAtTheBound)
{
    constexpr int BOUND = 64; // what FCGI_GET_VALUES answers for FCGI_MAX_CONNS
    Responder responder(with_descriptor_limit(HONEST, DESCRIPTORS_FOR_64));
    const std::string expected = run_cgi_child(HONEST).output;
    std::vector<std::unique_ptr<FastCgiConnection>> kept;
    for (int i = 0; i < BOUND; ++i) {
        kept.push_back(std::make_unique<FastCgiConnection>(responder.socket_path()));
        ASSERT_EQ(kept.back()->exchange(HONEST.environment, HONEST.body).output, expected) << "connection " << i;
    }
    EXPECT_EQ(responder.send(HONEST).output, expected);
    EXPECT_EQ(kept.front()->exchange(HONEST.environment, HONEST.body).output, "");
    EXPECT_FALSE(kept.front()->open());
    for (int i = 1; i < BOUND; ++i)
        EXPECT_EQ(kept[i]->exchange(HONEST.environment, HONEST.body).output, expected) << "connection " << i;
    kept.clear();
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// A body over the cap is read to its end before the reply goes, as the CGI
// reader drops it before it returns: a server that gets a reply while it
// still sends the body may stop sending, and wait for a close that would
// come only at the limit.
TEST(Responder, BodyOverTheCapIsReadToItsEndBeforeTheReply)
{
    Responder responder(HONEST);
    CgiRequest over = HONEST;
    over.body += std::string(2 * 1024 * 1024, ' ');
    over.environment["CONTENT_LENGTH"] = std::to_string(over.body.size());
    const std::string expected = run_cgi_child(over).output;
    const std::size_t first_part = (1024 * 1024) + 4096;
    RawFastCgi client(responder.socket_path());
    ASSERT_TRUE(client.send(fastcgi_begin(1) + fastcgi_stream(fcgi::PARAMS, 1, fastcgi_pairs(over.environment)) +
                            fastcgi_stream(fcgi::STDIN, 1, over.body.substr(0, first_part), false)));
    EXPECT_FALSE(client.read_until_closed(milliseconds(500)));
    EXPECT_EQ(client.reply().records.size(), 0u) << "a reply before the end of the body";
    ASSERT_TRUE(client.send(fastcgi_stream(fcgi::STDIN, 1, over.body.substr(first_part))));
    EXPECT_TRUE(client.read_until_closed(ENDS_WITHIN));
    EXPECT_EQ(client.reply().output, expected);
    EXPECT_EQ(expected, error_reply_without_context(8000, "Failed to handle query"));
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}


// The second hostile round: what a crowd, or a sequence no single probe
// sends, must not do to a level.
namespace crowds {

using std::chrono::seconds;

// A private bus whose service never answers Get, and an admin's
// getProperties that asks it; each asking(i) names a property of its own,
// so that no two need the same call and none shares another's.
struct HungGet {
    HungGet() { service.answer("Get", Answer::silence()); }

    CgiRequest asking(int i) const
    {
        CgiRequest request =
            post(request_of("getProperties", R"({"propertyList": ["P)" + std::to_string(i) + R"("]})"),
                 Caller::Admin);
        request.bus_address = bus.address();
        return request;
    }

    PrivateBus bus;
    FakeService service{bus.address()};
    CgiRequest request = asking(0);
};

const std::string OVER_CAP_START = std::string((1024 * 1024) + 4096, ' ');

// Begin and params of a request whose body is over the cap, and the body's
// first part: the reply is held until the rest of it has come.
std::string held_reply_request()
{
    CgiRequest over = HONEST;
    over.environment["CONTENT_LENGTH"] = std::to_string(3 * 1024 * 1024);
    return fastcgi_begin(1) + fastcgi_stream(fcgi::PARAMS, 1, fastcgi_pairs(over.environment)) +
           fastcgi_stream(fcgi::STDIN, 1, OVER_CAP_START, false);
}

// Whether the reply came within wait of a device's own speed.
bool answered_within(std::future<CgiResult> &reply, std::chrono::milliseconds wait)
{
    return reply.wait_for(SLOWDOWN * wait) == std::future_status::ready;
}

// While a reply is held, a client that floods management records and reads
// none of their answers is no longer read once its output is at the bound:
// the responder takes no more of it, holds no more memory for it, and the
// honest caller is answered.
TEST(Responder, FloodWhileAReplyIsHeldIsNotRead)
{
    Responder responder(limited(HONEST, 4000));
    RawFastCgi flood(responder.socket_path());
    ASSERT_TRUE(flood.send(held_reply_request()));
    const std::string record = fastcgi_record(fcgi::GET_VALUES, 0, fastcgi_pairs({{"FCGI_MAX_CONNS", ""}}));
    std::string burst;
    while (burst.size() < 1024 * 1024)
        burst += record;
    std::size_t taken = 0;
    for (int i = 0; i < 64; ++i) {
        std::size_t sent = flood.send_until_stalled(burst, milliseconds(500));
        taken += sent;
        if (sent < burst.size())
            break;
    }
    EXPECT_LT(taken, 16u * 1024 * 1024) << "the flood was read on";
    EXPECT_EQ(responder.send(HONEST).output, run_cgi_child(HONEST).output);
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// FCGI_ABORT_REQUEST while a reply is held ends the request at once.
TEST(Responder, AbortWhileAReplyIsHeldEndsTheRequestAtOnce)
{
    Responder responder(limited(HONEST, 20000));
    RawFastCgi client(responder.socket_path());
    ASSERT_TRUE(client.send(held_reply_request()));
    EXPECT_FALSE(client.read_until_closed(milliseconds(300)));
    EXPECT_EQ(client.reply().records.size(), 0u) << "a reply before the end of the body";
    ASSERT_TRUE(client.send(fastcgi_record(fcgi::ABORT_REQUEST, 1, "")));
    EXPECT_TRUE(client.read_until_closed(milliseconds(5000))) << "no end before the deadline";
    EXPECT_EQ(end_records(client.reply()), (std::vector<EndRecord>{{1, fcgi::REQUEST_COMPLETE}}));
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// The end of a body and the next request in one write, on a kept
// connection: both are answered, in order.
TEST(Responder, NextRequestInTheWriteThatEndsABodyIsAnswered)
{
    Responder responder(HONEST);
    const std::string one = fastcgi_request(HONEST.environment, HONEST.body, fcgi::KEEP_CONN);
    RawFastCgi client(responder.socket_path());
    ASSERT_TRUE(client.send(one + one));
    for (int i = 0; i < 100 && end_records(client.reply()).size() < 2; ++i)
        client.read_until_closed(milliseconds(50));
    FastCgiReply reply = client.reply();
    EXPECT_EQ(end_records(reply), (std::vector<EndRecord>{{1, fcgi::REQUEST_COMPLETE}, {1, fcgi::REQUEST_COMPLETE}}));
    const std::string honest_reply = run_cgi_child(HONEST).output;
    EXPECT_EQ(reply.output, honest_reply + honest_reply);
    EXPECT_FALSE(client.closed());
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// Connections that send nothing, more than the old fixed bound of 64, hold
// nobody: the honest caller gets in at once, and they go at their short
// deadline for the begin record and params.
TEST(Responder, SilentCrowdHoldsNobody)
{
    Responder responder(limited(HONEST, 20000));
    std::vector<std::unique_ptr<RawFastCgi>> silent;
    const std::string honest_reply = run_cgi_child(HONEST).output;
    // Fifty at a time, within the listening socket's backlog; the honest
    // request between them is accepted after the first fifty.
    for (int i = 0; i < 100; ++i) {
        if (i == 50) {
            ASSERT_EQ(responder.send(HONEST).output, honest_reply);
        }
        silent.push_back(std::make_unique<RawFastCgi>(responder.socket_path()));
    }
    auto honest = std::async(std::launch::async, [&] { return responder.send(HONEST); });
    ASSERT_TRUE(answered_within(honest, milliseconds(2000)));
    EXPECT_EQ(honest.get().output, honest_reply);
    for (auto &connection : silent)
        EXPECT_TRUE(connection->read_until_closed(milliseconds(10000)));
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Many requests that each bring parameters near their own bound hold no
// more than the responder's budget (64 MiB) together: past it, those that
// hold the most are refused with FCGI_OVERLOADED, and the rest, the honest
// caller's among them, go on.
TEST(Responder, MemoryBudgetRefusesTheRequestsThatHoldTheMost)
{
    Responder responder(limited(HONEST, 20000));
    const long before_kib = resident_kib(responder.pid());
    std::string params;
    for (int i = 0; i < 31; ++i)
        params += fastcgi_record(fcgi::PARAMS, 1, std::string(65535, 'p'));
    std::vector<std::unique_ptr<RawFastCgi>> heavy;
    for (int i = 0; i < 48; ++i) {
        heavy.push_back(std::make_unique<RawFastCgi>(responder.socket_path()));
        heavy.back()->send(fastcgi_begin(1) + params);
    }
    CgiResult honest = responder.send(HONEST);
    EXPECT_EQ(honest.output, run_cgi_child(HONEST).output);
    // Under an emulator or a wrapper (memcheck), the resident set is theirs too.
    if (!TESSIVO_PROGRAM_INSTRUMENTED && SLOWDOWN == 1) {
        EXPECT_LT(resident_kib(responder.pid()) - before_kib, 80L * 1024) << "more than the budget held";
    }
    int refused = 0;
    for (auto &connection : heavy) {
        connection->read_until_closed(milliseconds(200));
        if (end_records(connection->reply()) == std::vector<EndRecord>{{1, fcgi::OVERLOADED}})
            ++refused;
    }
    EXPECT_GE(refused, 12) << "93 MiB of parameters, 64 MiB of budget";
    heavy.clear();
    CgiResult ended = responder.stop(SIGTERM);
    EXPECT_EQ(ended.exit_status, 0) << ended.errors;
    std::vector<std::string> logged = log_lines(honest);
    for (const std::string &line : log_lines(ended))
        logged.push_back(line);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), "3 FastCGI: memory budget reached, a request refused (FCGI_OVERLOADED)");
}

// 64 connections that each bring a million empty params before
// CONTENT_LENGTH, then trickle their bodies a byte a record: each turn of
// the loop reads every one of them, and a walk of the params at each read
// would hold the honest caller for seconds. The budget refuses about half
// of them; the rest go on trickling while it is answered.
TEST(Responder, CrowdWithAMillionParamsEachHoldsNobody)
{
    Responder responder(limited(HONEST, 20000));
    const std::string honest_reply = run_cgi_child(HONEST).output;
    const CgiRequest spread = with_variable(HONEST, "CONTENT_LENGTH", "100000");
    const std::string head =
        fastcgi_begin(1) +
        fastcgi_stream(fcgi::PARAMS, 1, std::string(2 * 1000 * 1000, '\0') + fastcgi_pairs(spread.environment));
    std::vector<std::unique_ptr<RawFastCgi>> crowd;
    for (int i = 0; i < 64; ++i) {
        crowd.push_back(std::make_unique<RawFastCgi>(responder.socket_path()));
        crowd.back()->send(head);
    }
    std::atomic<bool> trickle{true};
    std::thread trickler([&] {
        while (trickle) {
            for (auto &connection : crowd)
                connection->send(fastcgi_record(fcgi::STDIN, 1, " "));
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    // Once the crowd is in, ten requests in turn: a walk of the params at
    // each read would hold each of them for several turns of the loop.
    EXPECT_EQ(responder.send(HONEST).output, honest_reply);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(responder.send(HONEST).output, honest_reply);
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), SLOWDOWN * 1000) << "ten requests beside the crowd";
    trickle = false;
    trickler.join();
    crowd.clear();
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// A malformed record is logged with the parser's reason, once a second at
// most however many come.
TEST(Responder, MalformedRecordsAreLoggedAndRateLimited)
{
    Responder responder(limited(HONEST));
    for (int i = 0; i < 5; ++i) {
        RawFastCgi client(responder.socket_path());
        ASSERT_TRUE(client.send(fastcgi_record(fcgi::BEGIN_REQUEST, 1, std::string(8, '\0'), 0, 2)));
        EXPECT_TRUE(client.read_until_closed(ENDS_WITHIN));
    }
    CgiResult ended = responder.stop(SIGTERM);
    EXPECT_EQ(ended.exit_status, 0);
    EXPECT_EQ(log_lines(ended),
              std::vector<std::string>{"3 FastCGI connection closed: a record of another protocol version"});
}

// caddy sends CONTENT_LENGTH -1 for a chunked request, then the whole body
// and the end of its stream: the responder reads that body to its end, as
// the CGI reader reads a de-chunked one. Any other length that is no length
// keeps its 8000, as in a CGI run.
TEST(Responder, LengthMinusOneWithAnEndedStreamIsADechunkedBody)
{
    Responder responder(HONEST);
    const std::string no_query = error_reply_without_context(8000, "Failed to handle query");
    struct Row {
        const char *length;
        std::string body;
        std::string expected;
    };
    const Row rows[] = {
        {"-1", HONEST.body, run_cgi_child(HONEST).output},
        {"-1", std::string((1024 * 1024) + 1, ' '), no_query},
        {"-2", HONEST.body, no_query},
        {"-01", HONEST.body, no_query},
    };
    for (const Row &row : rows) {
        CgiRequest request = with_variable(HONEST, "CONTENT_LENGTH", row.length);
        request.body = row.body;
        EXPECT_EQ(responder.send(request).output, row.expected) << row.length;
    }
    EXPECT_EQ(run_cgi_child(with_variable(HONEST, "CONTENT_LENGTH", "-1")).output, no_query);
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// A hung service, and clients that each ask it and hang up at once: their
// requests are not started, their slots free at once, and an honest caller
// gets in while they would still be waiting.
TEST(SlowResponder, ClientsGoneFreeTheirSlotsAtOnce)
{
    HungGet setting;
    FakeService &service = setting.service;
    const CgiRequest &hung = setting.request;
    Responder responder(with_descriptor_limit(hung, DESCRIPTORS_FOR_64));
    for (int i = 0; i < 64; ++i) {
        RawFastCgi gone(responder.socket_path());
        CgiRequest asking = setting.asking(i);
        ASSERT_TRUE(gone.send(fastcgi_request(asking.environment, asking.body)));
    }
    auto honest = std::async(std::launch::async, [&] { return responder.send(post(SUPPORTED)); });
    ASSERT_TRUE(answered_within(honest, milliseconds(2000)));
    EXPECT_EQ(honest.get().output, run_cgi_child(post(SUPPORTED)).output);
    // The workers free up once the calls they started time out: the rest,
    // whose clients are gone, make none.
    std::this_thread::sleep_for(seconds(26));
    std::size_t calls = 0;
    for (const Call &call : service.calls())
        calls += call.member == "Get" ? 1 : 0;
    EXPECT_LE(calls, 16u) << "requests of gone clients were started";
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// A hung service and more callers waiting on it than there are workers: a
// request that needs no service is answered at once, and every waiting one
// within about one D-Bus time-out, none a second one behind another; SIGTERM
// then ends the responder as soon as they are answered.
TEST(SlowResponder, CallersBeyondTheWorkersWaitOneTimeOut)
{
    HungGet setting;
    FakeService &service = setting.service;
    const CgiRequest &hung = setting.request;
    Responder responder(hung);
    std::vector<std::future<CgiResult>> waiting;
    for (int i = 0; i < 64; ++i)
        waiting.push_back(std::async(std::launch::async, [&, i] { return responder.send(setting.asking(i)); }));
    ASSERT_TRUE(service_saw_calls(service, "Get", 16));
    auto honest = std::async(std::launch::async, [&] { return responder.send(post(SUPPORTED)); });
    ASSERT_TRUE(answered_within(honest, milliseconds(2000)));
    EXPECT_EQ(honest.get().output, run_cgi_child(post(SUPPORTED)).output);
    auto until = std::chrono::steady_clock::now() + seconds(40);
    for (auto &reply : waiting) {
        ASSERT_EQ(reply.wait_until(until), std::future_status::ready) << "waited a second time-out";
        EXPECT_EQ(reply.get().output, error_reply(8000, "DBus call failed: Timeout was reached"));
    }
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

// The four kinds of crowd that used to hold a level: connections stalled
// (half of them silent, half stopped within their params), ones that
// trickle their body a byte at a time, callers waiting on a hung service,
// and clients that ask it and hang up. A row is the kinds sent, in turn.
struct CrowdRow {
    const char *name;
    bool stalled;
    bool trickling;
    bool waiting;
    bool gone;
};

class SlowResponderCrowd : public testing::TestWithParam<CrowdRow> {};

// 64 of each kind of the row: an honest request is answered within a
// second of its connect beside each crowd as it comes, so beside each kind
// alone and beside all four together.
TEST_P(SlowResponderCrowd, HoldsNoHonestCaller)
{
    const CrowdRow &row = GetParam();
    HungGet setting;
    FakeService &service = setting.service;
    const CgiRequest &hung = setting.request;
    Responder responder(limited(hung, 20000));
    const std::string honest_reply = run_cgi_child(HONEST).output;
    auto honest_within_a_second = [&](const char *beside) {
        auto honest = std::async(std::launch::async, [&] { return responder.send(HONEST); });
        ASSERT_TRUE(answered_within(honest, milliseconds(1000))) << beside;
        EXPECT_EQ(honest.get().output, honest_reply) << beside;
    };
    constexpr int CROWD = 64;
    // A batch within the listening socket's backlog, then the honest caller,
    // which is accepted after it.
    auto connect_crowd = [&](std::vector<std::unique_ptr<RawFastCgi>> &crowd, auto sent) {
        for (int i = 0; i < CROWD; ++i) {
            crowd.push_back(std::make_unique<RawFastCgi>(responder.socket_path()));
            const std::string bytes = sent(i);
            if (!bytes.empty())
                crowd.back()->send(bytes);
        }
    };
    std::vector<std::unique_ptr<RawFastCgi>> stalled;
    std::vector<std::unique_ptr<RawFastCgi>> trickling;
    std::vector<std::future<CgiResult>> waiting;
    std::atomic<bool> trickle{true};
    std::thread trickler;

    if (row.stalled) {
        const std::string params = fastcgi_pairs(HONEST.environment);
        const std::string part =
            fastcgi_begin(1) + fastcgi_record(fcgi::PARAMS, 1, params.substr(0, params.size() / 2));
        connect_crowd(stalled, [&](int i) { return i % 2 == 0 ? std::string() : part; });
        honest_within_a_second("stalled");
    }
    if (row.trickling) {
        CgiRequest slow_body = with_variable(HONEST, "CONTENT_LENGTH", "52");
        const std::string head =
            fastcgi_begin(1) + fastcgi_stream(fcgi::PARAMS, 1, fastcgi_pairs(slow_body.environment));
        connect_crowd(trickling, [&](int) { return head; });
        trickler = std::thread([&] {
            while (trickle) {
                for (auto &connection : trickling)
                    connection->send(fastcgi_record(fcgi::STDIN, 1, " "));
                std::this_thread::sleep_for(milliseconds(300));
            }
        });
        honest_within_a_second("trickling");
    }
    if (row.waiting) {
        for (int i = 0; i < CROWD; ++i)
            waiting.push_back(
                std::async(std::launch::async, [&, i] { return responder.send(setting.asking(i)); }));
        EXPECT_TRUE(service_saw_calls(service, "Get", 16));
        honest_within_a_second("waiting on a hung service");
    }
    if (row.gone) {
        for (int i = 0; i < CROWD; ++i) {
            RawFastCgi gone(responder.socket_path());
            const CgiRequest asking = setting.asking(CROWD + i);
            gone.send(fastcgi_request(asking.environment, asking.body));
        }
        honest_within_a_second("gone");
    }

    trickle = false;
    if (trickler.joinable())
        trickler.join();
    for (auto &reply : waiting)
        EXPECT_EQ(reply.get().output, error_reply(8000, "DBus call failed: Timeout was reached"));
    stalled.clear();
    trickling.clear();
    EXPECT_EQ(responder.stop(SIGTERM).exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlowResponderCrowd,
                         testing::Values(CrowdRow{"stalled", true, false, false, false},
                                         CrowdRow{"trickling", false, true, false, false},
                                         CrowdRow{"waiting_on_a_hung_service", false, false, true, false},
                                         CrowdRow{"gone", false, false, false, true},
                                         CrowdRow{"all_four", true, true, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace crowds

} // namespace
