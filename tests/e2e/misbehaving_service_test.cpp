// A service that does not keep to its side: silent, gone mid-call, gone
// before the call, or answering far more than usual.
#include "expectations.h"
#include "harness.h"
#include "library_texts.h"

#include <gtest/gtest.h>

using namespace harness;

namespace {

// Checks that the CGI program turns a service that fails it into an error reply with code 8000 and
// a matching log line, and that it copes with a very large answer. Table rows name the one call
// that misbehaves; a shared function scripts normal answers, overrides that call, runs the program
// and compares reply and log. Two suites use it, split by whether the service disconnects or stays
// silent. A further suite lets a service own the name and leave before the request, and the last
// test checks the order and exact size of a long reply.
struct MisbehaviourCase {
    const char *name;
    Caller caller;
    std::string request;
    const char *misbehaving; // the call that gets the answer: "GetAll", "Get" or "AllowAnonymous"
    // Replaces the normal answer for the call named above; the other calls keep theirs.
    Answer answer;
    std::string expected;
    std::vector<std::string> log; // "<syslog priority> <message>"
};

void PrintTo(const MisbehaviourCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string GET_ALL = request_of("getAllProperties");
const std::string GET_UNRESTRICTED = request_of("getAllUnrestrictedProperties");
// Asks for a named property, which makes the program call Get rather than GetAll.
const std::string GET_BRAND = request_of("getProperties", R"({"propertyList":["Brand"]})");

// Builds a row whose reply and single log line carry the same message. That works for text that
// reads the same raw and inside a JSON string; a placeholder in it is replaced later, escaped for
// the reply and raw for the log.
MisbehaviourCase failing(const char *name, Caller caller, const std::string &request, const char *misbehaving,
                         Answer answer, const std::string &message)
{
    return {name, caller, request, misbehaving, std::move(answer), error_reply(8000, message), {logged_error(message)}};
}

// GIO's and the bus's own texts, filled in at run time.
const std::string NO_REPLY = library_texts::NO_REPLY;
// Kept as std::string so that a literal can be joined to it with +, which two character arrays do
// not allow.
const std::string TIMED_OUT = library_texts::TIMED_OUT;
const std::string SERVICE_UNKNOWN = library_texts::SERVICE_UNKNOWN;

// The start of the message tells which step failed: "DBus property read failed" for
// AllowAnonymous, "DBus call failed" for Get and GetAll. The third row gets past the
// AllowAnonymous read and loses the service in the GetAll that follows.
const MisbehaviourCase disconnect_cases[] = {
    failing("exits_during_get_all", Caller::Operator, GET_ALL, "GetAll", Answer::disconnect(),
            "DBus call failed: " + NO_REPLY),
    failing("exits_during_get", Caller::Admin, GET_BRAND, "Get", Answer::disconnect(),
            "DBus call failed: " + NO_REPLY),
    failing("exits_during_get_all_after_allow_anonymous", Caller::Anonymous, GET_UNRESTRICTED, "GetAll",
            Answer::disconnect(), "DBus call failed: " + NO_REPLY),
    failing("exits_during_allow_anonymous_read", Caller::Anonymous, GET_UNRESTRICTED, "AllowAnonymous",
            Answer::disconnect(), "DBus property read failed: " + NO_REPLY),
};

// Each waits out the D-Bus library's default time-out of about 25 seconds.
const MisbehaviourCase silence_cases[] = {
    failing("silent_on_get_all", Caller::Operator, GET_ALL, "GetAll", Answer::silence(),
            "DBus call failed: " + TIMED_OUT),
    failing("silent_on_allow_anonymous_read", Caller::Admin, GET_UNRESTRICTED, "AllowAnonymous",
            Answer::silence(), "DBus property read failed: " + TIMED_OUT),
};

// Makes a new bus and service for each row, because a disconnect row leaves its service off the
// bus and nothing could be scripted on it for the next.
void expect_answer(const MisbehaviourCase &c)
{
    ServiceSetting setting(Bus::WithService);
    FakeService &service = *setting.service();
    // The calls that are not under test need good answers: an anonymous unrestricted request
    // reaches GetAll only after this read has returned true.
    service.answer("AllowAnonymous", Answer::value("(<true>,)"));
    service.answer("GetAll", Answer::value("({'Brand': 'Orvane'},)"));
    service.answer("Get", Answer::value("({'Brand': 'Orvane'},)"));
    // Comes last so that it takes the place of the normal answer given above for the same call.
    service.answer(c.misbehaving, c.answer);

    CgiResult result = run_cgi(setting.post(c.request, c.caller));

    expect_reply_and_log(result, c.expected, c.log);
}

class MisbehavingService : public testing::TestWithParam<MisbehaviourCase> {};
// Has a name of its own so that the rows that wait for the time-out can be picked or left out with
// a gtest filter such as -*Slow*.
class SlowMisbehavingService : public testing::TestWithParam<MisbehaviourCase> {};

TEST_P(MisbehavingService, FailureAnsweredAndLogged)
{
    expect_answer(GetParam());
}

TEST_P(SlowMisbehavingService, FailureAnsweredAndLoggedAfterTheTimeOut)
{
    expect_answer(GetParam());
}

// The generic parameter lets one lambda name the cases of both row types; it needs no more than a
// name member.
const auto case_name = [](const auto &info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Disconnect, MisbehavingService, testing::ValuesIn(disconnect_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Silence, SlowMisbehavingService, testing::ValuesIn(silence_cases), case_name);

struct GoneCase {
    const char *name;
    Caller caller;
    std::string request;
    // Used twice by the test, in the error reply and in the log line.
    std::string message;
};

void PrintTo(const GoneCase &c, std::ostream *os)
{
    *os << c.name;
}

const GoneCase gone_cases[] = {
    {"get_all", Caller::Operator, GET_ALL, "DBus call failed: " + SERVICE_UNKNOWN},
    {"get", Caller::Admin, GET_BRAND, "DBus call failed: " + SERVICE_UNKNOWN},
    {"allow_anonymous_read", Caller::Anonymous, GET_UNRESTRICTED, "DBus property read failed: " + SERVICE_UNKNOWN},
};

// The bus drops a leaver's names on its own time; a call made before that
// would still reach the old owner's queue.
void wait_until_unowned(const std::string &address)
{
    // The message bus flag makes GIO register with the bus by its Hello call, without which the
    // bus would accept no other call.
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // A fatal assertion can stand only in a function that returns void, and it leaves this
    // function alone, not the calling test.
    ASSERT_NE(connection, nullptr);
    gboolean owned = TRUE;
    // Up to 500 tries with 10 ms between them bound the wait at about five seconds plus the time
    // of the calls.
    for (int attempt = 0; owned && attempt < 500; ++attempt) {
        // The bus itself answers NameHasOwner, so the question does not touch the service. The
        // expected type "(b)" makes GIO reject another shape before the value is unpacked.
        GVariant *reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "com.orvane.Tessivo1"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (owned)
            g_usleep(10000);
    }
    g_object_unref(connection);
    // Fails the test if the tries ran out while the name still had an owner.
    EXPECT_FALSE(owned);
}

class ServiceGoneBeforeTheCall : public testing::TestWithParam<GoneCase> {};

// The name was owned once; its owner has left the bus.
TEST_P(ServiceGoneBeforeTheCall, NameOwnedByNobodyIsAFailure)
{
    const GoneCase &c = GetParam();
    // Starts the bus without a service, so that the test alone decides when the name is taken and
    // given up.
    ServiceSetting setting(Bus::WithoutService);
    {
        // Lives just for this block: the closing brace destroys it, and the name loses its owner.
        FakeService gone(setting.bus_address());
    }
    wait_until_unowned(setting.bus_address());

    CgiResult result = run_cgi(setting.post(c.request, c.caller));

    expect_reply_and_log(result, error_reply(8000, c.message), {logged_error(c.message)});
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceGoneBeforeTheCall, testing::ValuesIn(gone_cases), case_name);

// Pads the number to six digits, so 42 gives Prop000042. The names up to 999999 have equal length,
// which the size sum in the test relies on.
std::string property_name(int i)
{
    char name[16];
    snprintf(name, sizeof name, "Prop%06d", i);
    return name;
}

TEST(LargeAnswer, HundredThousandPropertiesAnsweredInOrder)
{
    constexpr int count = 100000;
    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a{ss}"));
    // The builder copies both strings, so the temporaries may die at the end of the statement.
    for (int i = 0; i < count; ++i)
        g_variant_builder_add(&entries, "{ss}", property_name(i).c_str(), ("value " + std::to_string(i)).c_str());
    ServiceSetting setting(Bus::WithService);
    // g_variant_new takes over the builder's contents and ends it, so there is nothing to clear
    // afterwards.
    setting.service()->answer("GetAll", Answer::tuple(g_variant_new("(a{ss})", &entries)));

    CgiResult result = run_cgi(setting.post(GET_ALL, Caller::Operator));

    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.log.empty());
    std::string head = properties_reply(R"("Prop000000": "value 0", )");
    // Cuts the model reply at the braces that close the list, leaving the frame's start, the first
    // member and its separator.
    head.erase(head.find(R"(}})"));
    const std::string tail = R"("Prop099999": "value 99999"}}, "context": ")" + std::string(CONTEXT) + "\"}\n";
    // Without this check a short output would make the unsigned subtraction below wrap and substr
    // throw.
    ASSERT_GE(result.output.size(), head.size() + tail.size());
    EXPECT_EQ(result.output.substr(0, head.size()), head);
    EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail);
    // Every member: `"PropNNNNNN": "value N", ` less the last separator,
    // where the values' digits total 488890 for 0 to 99999.
    const std::size_t members = count * std::string(R"("Prop000000": "value ", )").size() + 488890 - 2;
    // The reply with an empty list is what surrounds the members. A member without its digits
    // takes 24 bytes, so the members add 2400000 + 488890 - 2 = 2888888 bytes to it.
    const std::size_t frame = properties_reply("").size();
    EXPECT_EQ(result.output.size(), frame + members);
}

} // namespace
