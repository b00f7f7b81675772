// The FastCGI responder as a long-lived process: many requests through one
// process answered as the one-shot CGI run answers them, nothing carried
// from one to the next but the bus connection, a bus that goes and comes
// back, clients that go away, SIGTERM, and a hung service that holds only
// its own process.
#include "harness.h"

#include <chrono>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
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
// request has two to spare; the kept bus connection then holds four, and a
// count on every request would refuse all that follow.
TEST(Responder, FreeDescriptorsDecideEveryRequestUntilThereAreEnough)
{
    struct Row {
        int inherited; // under a limit of 64, numbered from 3
        std::string expected;
        std::vector<std::string> log;
    };
    const Row rows[] = {
        {54, error_reply_without_context(8000, "Failed to handle query"),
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

} // namespace
