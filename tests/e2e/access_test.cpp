// Who gets an answer: the caller's effective group (not its real group, not
// a supplementary one), the service's AllowAnonymous property, and the order
// of validation, refusal and service calls.
#include "expectations.h"
#include "harness.h"
#include "library_texts.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <tuple>
#include <unistd.h>

namespace harness {

// gtest finds PrintTo by the namespace of the argument's type, so this one has to stand in harness
// and not in the unnamed namespace below.
static void PrintTo(Caller caller, std::ostream *os)
{
    *os << caller_name(caller);
}

} // namespace harness

using namespace harness;

namespace {

// One request with the fake service's answer to the AllowAnonymous read, and everything the run
// must leave behind: the reply, the log and the calls.
struct AccessCase {
    const char *name;
    std::string request;
    // Set on the fake even where the request should never read it. The refusals use values that
    // would let the caller through, or not, to show that the value makes no difference there.
    Answer allow_anonymous;
    std::string expected;
    // What the fake service got, "<interface>.<member> <arguments>" in order;
    // none where no service is on the bus to see them.
    std::optional<CallLines> calls;
    std::vector<std::string> log;   // "<syslog priority> <message>"
    Bus bus = Bus::WithService;
};

void PrintTo(const AccessCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string GET_BRAND = request_of("getProperties", R"({"propertyList":["Brand"]})");
const std::string GET_ALL = request_of("getAllProperties");
const std::string GET_UNRESTRICTED = request_of("getAllUnrestrictedProperties");

// The calls are compared as text, so these must match the fake's way of writing them, down to the
// comma that GVariant text puts after the single member of a tuple.
const char GET_ALL_CALL[] = "com.orvane.Tessivo1.GetAll ()";
const char GET_BRAND_CALL[] = "com.orvane.Tessivo1.Get (['Brand'],)";
const char ALLOW_ANONYMOUS_CALL[] =
    "org.freedesktop.DBus.Properties.Get ('com.orvane.Tessivo1', 'AllowAnonymous')";

// What the fake answers to the property calls themselves.
const char ALL_PROPERTIES[] = "({'Brand': 'Orvane', 'Colour': 'teal', 'SerialNumber': 'ACCC8E000001'},)";
const char BRAND_PROPERTY[] = "({'Brand': 'Orvane'},)";

// Colour is in the fake's GetAll answer but not here: the fake doesn't filter, so a reply without
// Colour proves that the program did.
const std::string FILTERED = properties_reply(R"("Brand": "Orvane", "SerialNumber": "ACCC8E000001")");
const std::string ALL = properties_reply(R"("Brand": "Orvane", "Colour": "teal", "SerialNumber": "ACCC8E000001")");
const std::string BRAND = properties_reply(R"("Brand": "Orvane")");

// An empty list demands that the service was there and got no call. That is stronger than
// std::nullopt, which stands for having no service to ask.
const CallLines NO_CALLS;

// The shape of a standard Properties.Get answer: a tuple with one variant, which holds the
// boolean. The read_failure cases bend this shape, for instance '(true,)' without the variant.
const Answer ALLOWED = Answer::value("(<true>,)");
const Answer NOT_ALLOWED = Answer::value("(<false>,)");

// The same text, with the error appended, is expected in both the log and the reply.
const std::string READ_FAILED = "DBus property read failed: ";
const std::string FAILED_ERROR = "GDBus.Error:org.freedesktop.DBus.Error.Failed: Store locked";
const std::string SHUTDOWN_ERROR =
    "GDBus.Error:org.freedesktop.systemd1.ShuttingDown: Refusing, the system is going down";
const std::string REFUSAL_ERROR = "GDBus.Error:com.orvane.Tessivo1.Error.InvalidPropertyName: AllowAnonymous";
// GIO's and the bus's own texts, filled in at run time.
const std::string SERVICE_UNKNOWN_ERROR = library_texts::SERVICE_UNKNOWN;
const std::string NO_BUS_ERROR = library_texts::NO_BUS;

// Builds a case in which reading AllowAnonymous fails. It always sends
// getAllUnrestrictedProperties, the one request here that reads the property, and expects error
// 8000 with the same message as the log.
AccessCase read_failure(const char *name, Answer allow_anonymous, const std::string &error,
                        Bus bus = Bus::WithService)
{
    std::vector<std::string> log = {logged_error(READ_FAILED + error)};
    // Without a bus the failed connection is logged first and the failed read after it, so the
    // extra line goes to the front.
    if (bus == Bus::None)
        log.insert(log.begin(), logged_error("Failed to get connection"));
    // The failed read is the only call expected: a GetAll after it would mean that the program
    // went on without knowing the setting.
    return {name, GET_UNRESTRICTED, std::move(allow_anonymous), error_reply(8000, READ_FAILED + error),
            bus == Bus::WithService ? std::optional(CallLines{ALLOW_ANONYMOUS_CALL}) : std::nullopt,
            log, bus};
}

// Whatever the caller: every check of the request comes first, and a failed
// AllowAnonymous read is an error even for those who would be let through
// either way.
const AccessCase every_caller_cases[] = {
    {"body_that_does_not_parse_is_a_syntax_error", "{", NOT_ALLOWED,
     error_reply_without_context(4000, "JSON syntax error on line 1: string or '}' expected near end of file"),
     NO_CALLS, {}},
    {"method_of_another_type_is_a_format_error", R"({"apiVersion":"1.3","method":7})", NOT_ALLOWED,
     error_reply_without_context(4002, "JSON format error on line: 1: Expected string, got integer"), NO_CALLS, {}},
    {"missing_version_is_a_validation_error", R"({"context":"c-17","method":"getAllProperties"})", NOT_ALLOWED,
     error_reply(2003, "Parameter 'apiVersion' is missing in JSON-request"), NO_CALLS, {}},
    {"malformed_version_is_a_validation_error", request_of("getProperties", R"({"propertyList":["Brand"]})", "1,3"),
     NOT_ALLOWED, error_reply(2003, "Syntax error in apiVersion '1,3'. Should be: '<major>.<minor>'"), NO_CALLS, {}},
    {"unknown_method_is_a_validation_error", request_of("getPropertiesX", R"({"propertyList":["Brand"]})"),
     NOT_ALLOWED, error_reply(2004, "JSON semantic error: Unknown method 'getPropertiesX'"), NO_CALLS, {}},
    {"bad_name_is_a_validation_error", request_of("getProperties", R"({"propertyList":["Brand","a b"]})"),
     NOT_ALLOWED,
     error_reply(1000, "JSON semantic error: Element in 'params.propertyList' contains an illegal character. "
                       "Allowed characters: [a-zA-Z0-9_]"),
     NO_CALLS, {}},
    {"params_on_get_all_is_a_validation_error", request_of("getAllProperties", R"({"propertyList":["Brand"]})"),
     NOT_ALLOWED, error_reply(4002, "JSON semantic error: getAllProperties should not have any params."), NO_CALLS, {}},
    {"params_on_unrestricted_is_a_validation_error", request_of("getAllUnrestrictedProperties", "{}"), NOT_ALLOWED,
     error_reply(4002, "JSON semantic error: getAllUnrestrictedProperties should not have any params."), NO_CALLS, {}},
    {"empty_list_is_a_validation_error", request_of("getProperties", R"({"propertyList":[]})"), NOT_ALLOWED,
     error_reply(1000, "JSON semantic error: no elements in params.propertyList"), NO_CALLS, {}},
    {"unsupported_version_is_a_validation_error", request_of("getAllProperties", "", "2.0"), NOT_ALLOWED,
     error_reply(2003, "Unsupported API version '2.0'. Supported version: 1.3"), NO_CALLS, {}},
    read_failure("read_error", Answer::error("org.freedesktop.DBus.Error.Failed", "Store locked"), FAILED_ERROR),
    read_failure("read_shutting_down_logged_as_failure",
                 Answer::error("org.freedesktop.systemd1.ShuttingDown", "Refusing, the system is going down"),
                 SHUTDOWN_ERROR),
    read_failure("read_refused_as_property_name_is_no_refusal",
                 Answer::error("com.orvane.Tessivo1.Error.InvalidPropertyName", "AllowAnonymous"), REFUSAL_ERROR),
    read_failure("value_of_type_string", Answer::value("(<'true'>,)"),
                 "AllowAnonymous is of type 's', not a boolean"),
    read_failure("value_of_type_int", Answer::value("(<1>,)"), "AllowAnonymous is of type 'i', not a boolean"),
    read_failure("boolean_not_in_a_variant", Answer::value("(true,)"),
                 "Unexpected answer of type '(b)' for AllowAnonymous"),
    read_failure("empty_answer", Answer::value("()"), "Unexpected answer of type '()' for AllowAnonymous"),
    read_failure("two_values", Answer::value("(<true>, <true>)"),
                 "Unexpected answer of type '(vv)' for AllowAnonymous"),
    read_failure("no_service_on_the_bus", ALLOWED, SERVICE_UNKNOWN_ERROR, Bus::WithoutService),
    read_failure("no_bus_at_all", ALLOWED, NO_BUS_ERROR, Bus::None),
};

// For callers without an access group. The two ordinary methods are refused before the bus is
// touched: the case without a bus expects an empty log, where a connection attempt would have left
// 'Failed to get connection'. Only getAllUnrestrictedProperties gets as far as the service, and a
// false AllowAnonymous then stops it before GetAll.
const AccessCase restricted_cases[] = {
    {"get_properties_refused_without_body", GET_BRAND, ALLOWED, UNAUTHORIZED, NO_CALLS, {}},
    {"get_all_properties_refused_without_body", GET_ALL, ALLOWED, UNAUTHORIZED, NO_CALLS, {}},
    {"get_all_properties_refused_while_anonymous_off", GET_ALL, NOT_ALLOWED, UNAUTHORIZED, NO_CALLS, {}},
    {"get_properties_refused_without_bus", GET_BRAND, ALLOWED, UNAUTHORIZED, std::nullopt, {}, Bus::None},
    {"unrestricted_answered_filtered_while_allowed", GET_UNRESTRICTED, ALLOWED, FILTERED,
     CallLines{ALLOW_ANONYMOUS_CALL, GET_ALL_CALL}, {}},
    {"unrestricted_refused_with_body_while_not_allowed", GET_UNRESTRICTED, NOT_ALLOWED, UNAUTHORIZED_WITH_BODY,
     CallLines{ALLOW_ANONYMOUS_CALL}, {}},
};

// For callers whose effective group gives access. AllowAnonymous is false in most cases and
// changes nothing, but getAllUnrestrictedProperties still reads it first and still filters the
// answer, even for these callers.
const AccessCase unrestricted_cases[] = {
    {"get_properties_answered", GET_BRAND, NOT_ALLOWED, BRAND, CallLines{GET_BRAND_CALL}, {}},
    {"get_all_properties_answered", GET_ALL, NOT_ALLOWED, ALL, CallLines{GET_ALL_CALL}, {}},
    {"unrestricted_answered_filtered_while_allowed", GET_UNRESTRICTED, ALLOWED, FILTERED,
     CallLines{ALLOW_ANONYMOUS_CALL, GET_ALL_CALL}, {}},
    {"unrestricted_answered_filtered_while_not_allowed", GET_UNRESTRICTED, NOT_ALLOWED, FILTERED,
     CallLines{ALLOW_ANONYMOUS_CALL, GET_ALL_CALL}, {}},
};

// Only the effective group counts: not a supplementary group, not the real group.
const Caller restricted_callers[] = {Caller::Anonymous, Caller::NoAccessGroups, Caller::Supplementary,
                                     Caller::RealGroupOperator};
const Caller unrestricted_callers[] = {Caller::Operator, Caller::Admin, Caller::EffectiveGroupOperator};
// The restricted and the unrestricted callers together. A caller added to one of the lists above
// has to be added here too, or the common cases won't run for it.
const Caller every_caller[] = {Caller::Anonymous, Caller::NoAccessGroups,    Caller::Supplementary,
                               Caller::RealGroupOperator, Caller::Operator, Caller::Admin,
                               Caller::EffectiveGroupOperator};

class Access : public testing::TestWithParam<std::tuple<Caller, AccessCase>> {};

// Runs one case for one caller: the fake's answers are set, the program runs once, and then the
// reply, the log and the recorded calls are compared together.
TEST_P(Access, AnswersRefusesAndCallsTheServiceAsExpected)
{
    const auto &[caller, c] = GetParam();
    // Some callers need their groups set, which takes root. Those are skipped for an ordinary
    // user, while the others still run.
    if (caller_needs_root(caller) && geteuid() != 0)
        GTEST_SKIP() << "the caller " << caller_name(caller) << " needs root to set its groups; CI runs as root";
    ServiceSetting setting(c.bus);
    // There is no fake to set up when the case has no service or no bus. The answers must be in
    // place before run_cgi(), which is when the program asks for them.
    if (FakeService *service = setting.service()) {
        service->answer("AllowAnonymous", c.allow_anonymous);
        // Both answers are fixed, whatever names are asked for; that the right names were sent is
        // checked through the recorded arguments.
        service->answer("GetAll", Answer::value(ALL_PROPERTIES));
        service->answer("Get", Answer::value(BRAND_PROPERTY));
    }

    CgiResult result = run_cgi(setting.post(c.request, caller));

    expect_reply_log_and_calls(result, c.expected, c.log, setting, c.calls);
}

// The same case runs for several callers, so the caller's name goes in front to keep the test
// names unique, as gtest requires.
std::string case_name(const testing::TestParamInfo<std::tuple<Caller, AccessCase>> &info)
{
    return std::string(caller_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

// Combine pairs every caller with every case: 7 callers and 20 cases make 140 tests.
INSTANTIATE_TEST_SUITE_P(EveryCaller, Access,
                         testing::Combine(testing::ValuesIn(every_caller), testing::ValuesIn(every_caller_cases)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Restricted, Access,
                         testing::Combine(testing::ValuesIn(restricted_callers), testing::ValuesIn(restricted_cases)),
                         case_name);
// One case name stands in both the restricted and the unrestricted table; the prefix given here
// keeps the two sets of tests apart.
INSTANTIATE_TEST_SUITE_P(Unrestricted, Access,
                         testing::Combine(testing::ValuesIn(unrestricted_callers),
                                          testing::ValuesIn(unrestricted_cases)),
                         case_name);

} // namespace
