// The property query: what the service answers, how it becomes the reply,
// and how the service's failures are answered and logged.
#include "expectations.h"
#include "harness.h"
#include "library_texts.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>

using namespace harness;

namespace {

// Pins the path of a property query from the service's D-Bus answer to the JSON reply, the log and
// the recorded calls. A row picks the kind of bus, the caller, the request and one scripted
// answer; the single test body builds a fresh setting from it, runs the CGI program and compares
// the three results. The rows fall into four groups: conversion of good answers, the service's
// refusal of a property name, other call failures, and answers of an unexpected type. Texts that
// come from the libraries stand in the rows as placeholders.
struct ServiceCase {
    const char *name;
    // Chooses between a scripted service, a bus on which nobody owns the name, and no bus. The
    // last two fail with different texts, and a missing bus logs one more line.
    Bus bus;
    // The rows use an operator or an admin, and paired rows show that the answer is the same for
    // both. Neither kind of caller gets a different filter.
    Caller caller;
    std::string request;
    // For getAllUnrestrictedProperties this is "GetAll" as well: the program fetches the full set
    // and drops names outside its list itself.
    const char *scripted;            // the answer's key: "GetAll" or "Get"
    // Written in GVariant text form, where a tuple of one element needs a comma before the closing
    // parenthesis. In the rows without a service it is a filler that the test does not install.
    Answer answer;
    // Error texts are given here as they stand inside a JSON string, so a line break in the
    // service's message is written as a backslash and an n. The log field of the same row holds
    // the raw character.
    std::string expected;
    // Empty where the request succeeds and also where the service's refusal is passed on to the
    // caller, since such a refusal is no failure of the service.
    std::vector<std::string> log;    // "<syslog priority> <message>"
    // What the fake service got, "<interface>.<member> <arguments>" in order;
    // none where no service is on the bus to see them.
    std::optional<CallLines> calls;
};

void PrintTo(const ServiceCase &c, std::ostream *os)
{
    *os << c.name;
}

// Returns the service's dictionary unfiltered and in the order received, without reading
// AllowAnonymous first.
const std::string GET_ALL = request_of("getAllProperties");
// Leads to two calls, the AllowAnonymous read and then GetAll, even for an operator or admin. The
// names kept are matched exactly: 'brand' and 'Brand ' are both dropped.
const std::string GET_UNRESTRICTED = request_of("getAllUnrestrictedProperties");
// The names must reach the service in this order. The reply follows the order of the service's
// dictionary instead, and a key that was not asked for is kept.
const std::string GET_BRAND_SERIAL =
    request_of("getProperties", R"({"propertyList":["Brand","SerialNumber"]})");
// Lacks a context, so the expected reply must have no context member either, rather than an empty
// one.
const std::string GET_ALL_NO_CONTEXT = R"({"apiVersion":"1.3","method":"getAllProperties"})";

const char GET_ALL_CALL[] = "com.orvane.Tessivo1.GetAll ()";
// The arguments of GET_BRAND_SERIAL as GVariant prints them; a change to one has to be made in the
// other.
const char GET_BRAND_SERIAL_CALL[] = "com.orvane.Tessivo1.Get (['Brand', 'SerialNumber'],)";
const char ALLOW_ANONYMOUS_CALL[] =
    "org.freedesktop.DBus.Properties.Get ('com.orvane.Tessivo1', 'AllowAnonymous')";

// Brand, a name outside the unrestricted ones, SerialNumber.
const char THREE_PROPERTIES[] =
    "({'Brand': 'Orvane', 'Colour': 'teal', 'SerialNumber': 'ACCC8E000001'},)";

// The one error name whose text is passed on with code 1000 and not logged. Leading white space
// and one final line break, LF or CRLF, are removed first. If a line break is still left, the
// answer counts as a failure: "Unknown property\n" passes as "Unknown property", but "Unknown
// property\n\n" keeps one break and gives code 8000. Blanks at the end stay. The name is compared
// whole, so InvalidPropertyNames, one letter longer, is a failure as well.
const char REFUSAL[] = "com.orvane.Tessivo1.Error.InvalidPropertyName";
// GIO puts "GDBus.Error:", the error name and a colon before the text of a remote error, and the
// program adds its own words in front. A passed-on refusal has lost both; a refusal that counts as
// a failure shows them in the reply and the log, with the service's text untrimmed.
const char REFUSAL_PREFIX[] = "DBus call failed: GDBus.Error:com.orvane.Tessivo1.Error.InvalidPropertyName: ";
// This error name changes the log priority alone: the caller still gets code 8000 and the full
// message, but the line is logged at info instead of err.
const char SHUTDOWN_MESSAGE[] =
    "DBus call failed: GDBus.Error:org.freedesktop.systemd1.ShuttingDown: Refusing, the system is going down";
// Stands for a remote error with no special treatment: code 8000 for the caller and one line at
// err.
const char FAILED_MESSAGE[] = "DBus call failed: GDBus.Error:org.freedesktop.DBus.Error.Failed: Sensor bus broken";
// GIO's and the bus's own texts after ours, filled in at run time.
const std::string SERVICE_UNKNOWN_MESSAGE = std::string("DBus call failed: ") + library_texts::SERVICE_UNKNOWN;
// With no bus the log holds two lines in a fixed order, "Failed to get connection" and then this
// message, while the reply carries this message alone.
const std::string NO_BUS_MESSAGE = std::string("DBus call failed: ") + library_texts::NO_BUS;

// Takes the GVariant type of the whole answer, outer tuple included: an array of strings is
// reported as '(as)', an answer without values as '()'.
std::string wrong_shape(const std::string &type)
{
    return "DBus call failed: Unexpected answer of type '" + type + "'";
}

const ServiceCase query_cases[] = {
    // Conversion of the answer.
    {"unrestricted_keeps_listed_names_in_order", Bus::WithService, Caller::Operator, GET_UNRESTRICTED, "GetAll",
     Answer::value(THREE_PROPERTIES),
     properties_reply(R"("Brand": "Orvane", "SerialNumber": "ACCC8E000001")"), {},
     CallLines{ALLOW_ANONYMOUS_CALL, GET_ALL_CALL}},
    {"unrestricted_for_admin_filtered_alike", Bus::WithService, Caller::Admin, GET_UNRESTRICTED, "GetAll",
     Answer::value(THREE_PROPERTIES),
     properties_reply(R"("Brand": "Orvane", "SerialNumber": "ACCC8E000001")"), {},
     CallLines{ALLOW_ANONYMOUS_CALL, GET_ALL_CALL}},
    {"all_properties_unfiltered_in_order", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::value(THREE_PROPERTIES),
     properties_reply(R"("Brand": "Orvane", "Colour": "teal", "SerialNumber": "ACCC8E000001")"), {},
     CallLines{GET_ALL_CALL}},
    {"all_properties_for_admin", Bus::WithService, Caller::Admin, GET_ALL, "GetAll",
     Answer::value(THREE_PROPERTIES),
     properties_reply(R"("Brand": "Orvane", "Colour": "teal", "SerialNumber": "ACCC8E000001")"), {},
     CallLines{GET_ALL_CALL}},
    {"chosen_properties_passed_as_names", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL, "Get",
     Answer::value("({'SerialNumber': 'ACCC8E000001', 'Brand': 'Orvane'},)"),
     properties_reply(R"("SerialNumber": "ACCC8E000001", "Brand": "Orvane")"), {}, CallLines{GET_BRAND_SERIAL_CALL}},
    {"chosen_properties_not_filtered", Bus::WithService, Caller::Admin, GET_BRAND_SERIAL, "Get",
     Answer::value(THREE_PROPERTIES),
     properties_reply(R"("Brand": "Orvane", "Colour": "teal", "SerialNumber": "ACCC8E000001")"), {},
     CallLines{GET_BRAND_SERIAL_CALL}},
    {"empty_dictionary_gives_empty_list", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::value("(@a{ss} {},)"), properties_reply(""), {}, CallLines{GET_ALL_CALL}},
    {"unrestricted_with_no_listed_name_gives_empty_list", Bus::WithService, Caller::Operator, GET_UNRESTRICTED,
     "GetAll", Answer::value("({'Colour': 'teal', 'brand': 'lower case', 'Brand ': 'trailing blank'},)"),
     properties_reply(""), {}, CallLines{ALLOW_ANONYMOUS_CALL, GET_ALL_CALL}},
    {"all_eleven_unrestricted_names_kept", Bus::WithService, Caller::Operator, GET_UNRESTRICTED, "GetAll",
     Answer::value("({'WebURL': 'u', 'Version': 'v', 'SerialNumber': 's', 'ProdVariant': 'pv', "
                   "'ProdType': 'pt', 'ProdShortName': 'ps', 'ProdNbr': 'pn', 'ProdFullName': 'pf', "
                   "'HardwareID': 'h', 'BuildDate': 'b', 'Brand': 'br', 'AllowAnonymous': 'true'},)"),
     properties_reply(R"("WebURL": "u", "Version": "v", "SerialNumber": "s", "ProdVariant": "pv", )"
                      R"("ProdType": "pt", "ProdShortName": "ps", "ProdNbr": "pn", "ProdFullName": "pf", )"
                      R"("HardwareID": "h", "BuildDate": "b", "Brand": "br")"),
     {}, CallLines{ALLOW_ANONYMOUS_CALL, GET_ALL_CALL}},
    {"duplicate_key_replaced_in_first_position", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::value("({'Brand': 'first', 'Version': '1', 'Brand': 'second'},)"),
     properties_reply(R"("Brand": "second", "Version": "1")"), {}, CallLines{GET_ALL_CALL}},
    {"values_escaped_as_json", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::value(R"(({'Brand': 'say "hi" \\ or \\n', 'Version': '\u0001\u001f\t\n\r\b\f', )"
                   R"('WebURL': 'http://x/y', 'ProdFullName': 'Größe € 😀 \u007f'},))"),
     properties_reply(R"("Brand": "say \"hi\" \\ or \\n", "Version": "\u0001\u001F\t\n\r\b\f", )"
                      R"("WebURL": "http://x/y", "ProdFullName": "Größe € 😀 )" "\x7f" R"(")"),
     {}, CallLines{GET_ALL_CALL}},
    {"empty_key_and_value_kept", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::value("({'': ''},)"), properties_reply(R"("": "")"), {}, CallLines{GET_ALL_CALL}},
    {"no_context_no_context_member", Bus::WithService, Caller::Operator, GET_ALL_NO_CONTEXT, "GetAll",
     Answer::value(THREE_PROPERTIES),
     json_reply(R"({"apiVersion": "1.3", "data": {"propertyList": {"Brand": "Orvane", "Colour": "teal", )"
                R"("SerialNumber": "ACCC8E000001"}}})"),
     {}, CallLines{GET_ALL_CALL}},
    {"elements_after_the_dictionary_ignored", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::value("({'Brand': 'Orvane'}, 7)"), properties_reply(R"("Brand": "Orvane")"), {}, CallLines{GET_ALL_CALL}},

    // The service's refusal of a name.
    {"refusal_text_passed_on_unlogged", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL, "Get",
     Answer::error(REFUSAL, "Unknown property 'SerialNumber'"), error_reply(1000, "Unknown property 'SerialNumber'"),
     {}, CallLines{GET_BRAND_SERIAL_CALL}},
    {"refusal_leading_white_space_dropped", Bus::WithService, Caller::Admin, GET_BRAND_SERIAL, "Get",
     Answer::error(REFUSAL, " \t\n\r\n  Unknown property"), error_reply(1000, "Unknown property"), {},
     CallLines{GET_BRAND_SERIAL_CALL}},
    {"refusal_final_line_break_dropped", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL, "Get",
     Answer::error(REFUSAL, "Unknown property\n"), error_reply(1000, "Unknown property"), {},
     CallLines{GET_BRAND_SERIAL_CALL}},
    {"refusal_final_crlf_dropped", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL, "Get",
     Answer::error(REFUSAL, "Unknown property\r\n"), error_reply(1000, "Unknown property"), {},
     CallLines{GET_BRAND_SERIAL_CALL}},
    {"refusal_inner_white_space_kept", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL, "Get",
     Answer::error(REFUSAL, "Unknown \t property  "), error_reply(1000, "Unknown \\t property  "), {},
     CallLines{GET_BRAND_SERIAL_CALL}},
    {"refusal_empty_text_gives_empty_message", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL, "Get",
     Answer::error(REFUSAL, ""), error_reply(1000, ""), {}, CallLines{GET_BRAND_SERIAL_CALL}},
    {"refusal_white_space_only_gives_empty_message", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL, "Get",
     Answer::error(REFUSAL, "\n \n"), error_reply(1000, ""), {}, CallLines{GET_BRAND_SERIAL_CALL}},
    {"refusal_with_inner_line_break_is_a_failure", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL, "Get",
     Answer::error(REFUSAL, "Unknown\nproperty"),
     error_reply(8000, std::string(REFUSAL_PREFIX) + "Unknown\\nproperty"),
     {logged_error(std::string(REFUSAL_PREFIX) + "Unknown\nproperty")}, CallLines{GET_BRAND_SERIAL_CALL}},
    {"refusal_with_inner_carriage_return_is_a_failure", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL,
     "Get", Answer::error(REFUSAL, "Unknown\rproperty"),
     error_reply(8000, std::string(REFUSAL_PREFIX) + "Unknown\\rproperty"),
     {logged_error(std::string(REFUSAL_PREFIX) + "Unknown\rproperty")}, CallLines{GET_BRAND_SERIAL_CALL}},
    {"refusal_with_two_final_line_breaks_is_a_failure", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL,
     "Get", Answer::error(REFUSAL, "Unknown property\n\n"),
     error_reply(8000, std::string(REFUSAL_PREFIX) + "Unknown property\\n\\n"),
     {logged_error(std::string(REFUSAL_PREFIX) + "Unknown property\n\n")}, CallLines{GET_BRAND_SERIAL_CALL}},
    {"refusal_of_get_all_passed_on", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::error(REFUSAL, "No properties"), error_reply(1000, "No properties"), {}, CallLines{GET_ALL_CALL}},
    {"refusal_name_prefix_only_is_a_failure", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL, "Get",
     Answer::error("com.orvane.Tessivo1.Error.InvalidPropertyNames", "Unknown property"),
     error_reply(8000, "DBus call failed: GDBus.Error:com.orvane.Tessivo1.Error.InvalidPropertyNames: "
                       "Unknown property"),
     {logged_error("DBus call failed: GDBus.Error:com.orvane.Tessivo1.Error.InvalidPropertyNames: Unknown property")},
     CallLines{GET_BRAND_SERIAL_CALL}},

    // Other failures of the call.
    {"shutting_down_logged_at_info", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::error("org.freedesktop.systemd1.ShuttingDown", "Refusing, the system is going down"),
     error_reply(8000, SHUTDOWN_MESSAGE), {logged_info(SHUTDOWN_MESSAGE)}, CallLines{GET_ALL_CALL}},
    {"shutting_down_of_get_logged_at_info", Bus::WithService, Caller::Admin, GET_BRAND_SERIAL, "Get",
     Answer::error("org.freedesktop.systemd1.ShuttingDown", "Refusing, the system is going down"),
     error_reply(8000, SHUTDOWN_MESSAGE), {logged_info(SHUTDOWN_MESSAGE)}, CallLines{GET_BRAND_SERIAL_CALL}},
    {"other_error_logged_at_err", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::error("org.freedesktop.DBus.Error.Failed", "Sensor bus broken"), error_reply(8000, FAILED_MESSAGE),
     {logged_error(FAILED_MESSAGE)}, CallLines{GET_ALL_CALL}},
    {"error_text_escaped_in_reply_and_logged_raw", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::error("org.freedesktop.DBus.Error.Failed", "%s \"%2$s\" \\ %d"),
     error_reply(8000, R"(DBus call failed: GDBus.Error:org.freedesktop.DBus.Error.Failed: %s \"%2$s\" \\ %d)"),
     {logged_error(R"(DBus call failed: GDBus.Error:org.freedesktop.DBus.Error.Failed: %s "%2$s" \ %d)")}, CallLines{GET_ALL_CALL}},
    {"no_service_on_the_bus", Bus::WithoutService, Caller::Operator, GET_ALL, "GetAll", Answer::value(""),
     error_reply(8000, SERVICE_UNKNOWN_MESSAGE), {logged_error(SERVICE_UNKNOWN_MESSAGE)}, {}},
    {"no_service_on_the_bus_for_get", Bus::WithoutService, Caller::Admin, GET_BRAND_SERIAL, "Get",
     Answer::value(""), error_reply(8000, SERVICE_UNKNOWN_MESSAGE), {logged_error(SERVICE_UNKNOWN_MESSAGE)}, {}},
    {"no_bus_at_all", Bus::None, Caller::Operator, GET_ALL, "GetAll", Answer::value(""),
     error_reply(8000, NO_BUS_MESSAGE), {logged_error("Failed to get connection"), logged_error(NO_BUS_MESSAGE)}, {}},
    {"no_bus_at_all_for_get", Bus::None, Caller::Admin, GET_BRAND_SERIAL, "Get", Answer::value(""),
     error_reply(8000, NO_BUS_MESSAGE), {logged_error("Failed to get connection"), logged_error(NO_BUS_MESSAGE)}, {}},

    // Answers of a shape outside the service's contract.
    {"empty_tuple", Bus::WithService, Caller::Operator, GET_ALL, "GetAll", Answer::value("()"),
     error_reply(8000, wrong_shape("()")), {logged_error(wrong_shape("()"))}, CallLines{GET_ALL_CALL}},
    {"dictionary_of_variants", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::value("({'Brand': <'Orvane'>},)"), error_reply(8000, wrong_shape("(a{sv})")),
     {logged_error(wrong_shape("(a{sv})"))}, CallLines{GET_ALL_CALL}},
    {"array_of_names", Bus::WithService, Caller::Operator, GET_BRAND_SERIAL, "Get",
     Answer::value("(['Brand', 'Orvane'],)"), error_reply(8000, wrong_shape("(as)")),
     {logged_error(wrong_shape("(as)"))}, CallLines{GET_BRAND_SERIAL_CALL}},
    {"single_text", Bus::WithService, Caller::Operator, GET_ALL, "GetAll", Answer::value("('Orvane',)"),
     error_reply(8000, wrong_shape("(s)")), {logged_error(wrong_shape("(s)"))}, CallLines{GET_ALL_CALL}},
    {"dictionary_in_a_tuple", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::value("(({'Brand': 'Orvane'},),)"), error_reply(8000, wrong_shape("((a{ss}))")),
     {logged_error(wrong_shape("((a{ss}))"))}, CallLines{GET_ALL_CALL}},
    {"dictionary_in_a_variant", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::value("(<{'Brand': 'Orvane'}>,)"), error_reply(8000, wrong_shape("(v)")),
     {logged_error(wrong_shape("(v)"))}, CallLines{GET_ALL_CALL}},
    {"array_of_dictionaries", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::value("([{'Brand': 'Orvane'}],)"), error_reply(8000, wrong_shape("(aa{ss})")),
     {logged_error(wrong_shape("(aa{ss})"))}, CallLines{GET_ALL_CALL}},
    {"dictionary_with_integer_keys", Bus::WithService, Caller::Operator, GET_ALL, "GetAll",
     Answer::value("({1: 'Orvane'},)"), error_reply(8000, wrong_shape("(a{is})")),
     {logged_error(wrong_shape("(a{is})"))}, CallLines{GET_ALL_CALL}},
    {"dictionary_of_object_paths", Bus::WithService, Caller::Operator, GET_UNRESTRICTED, "GetAll",
     Answer::value("({'Brand': objectpath '/x'},)"), error_reply(8000, wrong_shape("(a{so})")),
     {logged_error(wrong_shape("(a{so})"))}, CallLines{ALLOW_ANONYMOUS_CALL, GET_ALL_CALL}},
};

// Holds no shared state; unlike a fixture with one bus per suite, it lets the rows differ in the
// kind of bus.
class PropertyQuery : public testing::TestWithParam<ServiceCase> {};

TEST_P(PropertyQuery, AnswersLogsAndCallsAsExpected)
{
    const ServiceCase &c = GetParam();
    // Built anew for each row, so neither an answer nor a recorded call carries over from the row
    // before.
    ServiceSetting setting(c.bus);
    // Null for the rows without a service, where there is nothing to script and the request has to
    // fail by itself.
    if (FakeService *service = setting.service()) {
        // Given to each service, though only the unrestricted requests read it. True is the value
        // that rules out a refusal of access there; in the other rows the expected call list shows
        // that the read does not happen.
        service->answer("AllowAnonymous", Answer::value("(<true>,)"));
        // Scripts just the call the row is about. A request that went to the other method would
        // show up in the list of calls.
        service->answer(c.scripted, c.answer);
    }

    CgiResult result = run_cgi(setting.post(c.request, c.caller));

    // Checks the log even when it should be empty, so an unexpected line fails the row. An absent
    // call list, as in the rows without a service, differs from an empty one, which would state
    // that a service was there and heard nothing.
    expect_reply_log_and_calls(result, c.expected, c.log, setting, c.calls);
}

// ValuesIn copies the rows when the suite is registered, and the lambda takes a row's name as the
// case suffix, so a failure points to its row.
INSTANTIATE_TEST_SUITE_P(Cases, PropertyQuery, testing::ValuesIn(query_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
