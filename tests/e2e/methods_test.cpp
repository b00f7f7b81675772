// Method selection and params: every refusal, before the service is asked,
// and what the service receives for the requests that pass.
#include "expectations.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <memory>

using namespace harness;

namespace {

// Drives the CGI program over a private bus and pins how a request body turns into either a
// refusal or a D-Bus call. Two tables hold the rows: one pairs a bad body with its exact error
// reply, the other pairs a good body with the calls the fake service must record. Both suites
// share a fixture template that starts one bus per suite and, before a case, clears the recorded
// calls and scripts the same answers again. The refusal suite posts as an anonymous caller and
// expects an empty call list; the argument suite posts as an operator.
std::string property_list(const std::string &list_json)
{
    // The text is spliced in as raw JSON, so a row can put something other than an array there:
    // property_list("3") sends params {"propertyList": 3}.
    return request_of("getProperties", R"({"propertyList": )" + list_json + "}");
}

// Expected when the request has no params member at all. A params member of the wrong type, null
// included, gets LIST_MISSING instead.
const std::string PARAMS_MISSING = error_reply(
    4002, "JSON semantic error: Object item not found: 'params' - needed for method getProperties");
// Expected when params is present but yields no propertyList. An array, a string, a number and
// null end up here as well as an object that lacks the key, and the key is compared with its case.
const std::string LIST_MISSING = error_reply(
    4002, "JSON semantic error: Object item not found: 'params.propertyList' - needed for method getProperties");
// One message serves two situations: a propertyList that is not an array, and an array with
// nothing in it.
const std::string NO_ELEMENTS = error_reply(1000, "JSON semantic error: no elements in params.propertyList");
// Elements are checked in order and the first bad one decides: [5, "Serial Number"] gives this
// text, not the one about characters.
const std::string NOT_A_STRING =
    error_reply(1000, "JSON semantic error: Element in 'params.propertyList' is not of type 'string'");
const std::string ILLEGAL_CHARACTER = error_reply(
    1000, "JSON semantic error: Element in 'params.propertyList' contains an illegal character. Allowed "
          "characters: [a-zA-Z0-9_]");

// The longest name that reaches the service. The parentheses matter: with braces the string would
// hold two characters, code 127 and 'N', instead of 127 letters.
const std::string LETTERS_127(127, 'N');

struct RefusalCase {
    // Becomes part of the gtest case name, so it may hold letters, digits and underscores and must
    // be unique within its table.
    const char *name;
    std::string body;
    // The whole reply, already in its JSON form: a quote in an echoed method name stands here as a
    // backslash and a quote.
    std::string expected;
};

const RefusalCase refusal_cases[] = {
    {"all_properties_with_params_null", request_of("getAllProperties", "null"),
     error_reply(4002, "JSON semantic error: getAllProperties should not have any params.")},
    {"all_properties_with_empty_params", request_of("getAllProperties", "{}"),
     error_reply(4002, "JSON semantic error: getAllProperties should not have any params.")},
    {"all_properties_with_params_false", request_of("getAllProperties", "false"),
     error_reply(4002, "JSON semantic error: getAllProperties should not have any params.")},
    {"unrestricted_with_params_null", request_of("getAllUnrestrictedProperties", "null"),
     error_reply(4002, "JSON semantic error: getAllUnrestrictedProperties should not have any params.")},
    {"unrestricted_with_empty_params", request_of("getAllUnrestrictedProperties", "{}"),
     error_reply(4002, "JSON semantic error: getAllUnrestrictedProperties should not have any params.")},
    {"unrestricted_with_property_list", request_of("getAllUnrestrictedProperties", R"({"propertyList": ["Brand"]})"),
     error_reply(4002, "JSON semantic error: getAllUnrestrictedProperties should not have any params.")},

    {"properties_without_params", request_of("getProperties"), PARAMS_MISSING},
    {"params_array", request_of("getProperties", R"([{"propertyList": ["Brand"]}])"), LIST_MISSING},
    {"params_string", request_of("getProperties", R"("propertyList")"), LIST_MISSING},
    {"params_number", request_of("getProperties", "7"), LIST_MISSING},
    {"params_null", request_of("getProperties", "null"), LIST_MISSING},
    {"params_without_property_list", request_of("getProperties", R"({"properties": ["Brand"]})"), LIST_MISSING},
    {"property_list_in_other_case", request_of("getProperties", R"({"PropertyList": ["Brand"]})"), LIST_MISSING},

    {"property_list_string", property_list(R"("Brand")"), NO_ELEMENTS},
    {"property_list_number", property_list("3"), NO_ELEMENTS},
    {"property_list_object", property_list(R"({"Brand": "x"})"), NO_ELEMENTS},
    {"property_list_null", property_list("null"), NO_ELEMENTS},
    {"property_list_empty", property_list("[]"), NO_ELEMENTS},

    {"element_number", property_list("[5]"), NOT_A_STRING},
    {"element_null_after_good_name", property_list(R"(["Brand", null])"), NOT_A_STRING},
    {"element_array", property_list(R"([["Brand"]])"), NOT_A_STRING},
    {"first_bad_element_reported", property_list(R"([5, "Serial Number"])"), NOT_A_STRING},

    {"name_with_space", property_list(R"(["Serial Number"])"), ILLEGAL_CHARACTER},
    {"name_with_dot", property_list(R"(["Brand.Name"])"), ILLEGAL_CHARACTER},
    {"name_with_hyphen", property_list(R"(["Hardware-ID"])"), ILLEGAL_CHARACTER},
    {"name_with_non_ascii_letter", property_list(R"(["Br\u00e4nd"])"), ILLEGAL_CHARACTER},
    {"name_ending_in_lf", property_list(R"(["Brand\n"])"), ILLEGAL_CHARACTER},
    {"name_ending_in_cr", property_list(R"(["Brand\r"])"), ILLEGAL_CHARACTER},
    {"name_with_percent", property_list(R"(["%s"])"), ILLEGAL_CHARACTER},
    {"bad_name_after_good_ones", property_list(R"(["Brand", "Version", "Web URL"])"), ILLEGAL_CHARACTER},
    {"space_within_the_first_127_bytes", property_list("[\"" + std::string(126, 'N') + " \"]"), ILLEGAL_CHARACTER},
    {"character_cut_at_127_bytes", property_list("[\"" + std::string(126, 'N') + "\\u00e9\"]"), ILLEGAL_CHARACTER},

    {"properties_in_lower_case", request_of("getproperties", R"({"propertyList": ["Brand"]})"),
     error_reply(2004, "JSON semantic error: Unknown method 'getproperties'")},
    {"properties_capitalised", request_of("GetProperties", R"({"propertyList": ["Brand"]})"),
     error_reply(2004, "JSON semantic error: Unknown method 'GetProperties'")},
    {"all_properties_in_mixed_case", request_of("getAllproperties"),
     error_reply(2004, "JSON semantic error: Unknown method 'getAllproperties'")},
    {"unrestricted_in_upper_case", request_of("GETALLUNRESTRICTEDPROPERTIES"),
     error_reply(2004, "JSON semantic error: Unknown method 'GETALLUNRESTRICTEDPROPERTIES'")},
    {"unknown_method_echoed", request_of("setProperties", R"({"propertyList": ["Brand"]})"),
     error_reply(2004, "JSON semantic error: Unknown method 'setProperties'")},
    {"empty_method", request_of(""), error_reply(2004, "JSON semantic error: Unknown method ''")},
    // A method name matches whole, not as the start of a longer one or a shorter one.
    {"properties_with_a_suffix", request_of("getPropertiesX", R"({"propertyList": ["Brand"]})"),
     error_reply(2004, "JSON semantic error: Unknown method 'getPropertiesX'")},
    {"all_properties_with_a_suffix", request_of("getAllPropertiesX"),
     error_reply(2004, "JSON semantic error: Unknown method 'getAllPropertiesX'")},
    {"unrestricted_with_a_suffix", request_of("getAllUnrestrictedPropertiesX"),
     error_reply(2004, "JSON semantic error: Unknown method 'getAllUnrestrictedPropertiesX'")},
    {"start_of_a_method_name", request_of("getProp", R"({"propertyList": ["Brand"]})"),
     error_reply(2004, "JSON semantic error: Unknown method 'getProp'")},
    {"method_with_quote_and_non_ascii", request_of(R"(m\u00e9thode \"x\")"),
     error_reply(2004, "JSON semantic error: Unknown method 'm\xc3\xa9thode \\\"x\\\"'")},
    {"method_with_format_directives_copied", request_of("%s%n%2$s%d"),
     error_reply(2004, "JSON semantic error: Unknown method '%s%n%2$s%d'")},
};

// gtest finds this overload through the argument's namespace and uses it in failure output.
// PrintToString quotes and escapes the body, so control characters in it stay visible.
void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name << " body=" << testing::PrintToString(c.body);
}

// The bus fixture with the fake service, shared by the cases of a suite;
// each case starts with no calls seen and these answers.
template <typename Case> class OnBus : public testing::TestWithParam<Case> {
protected:
    // Runs once before the first case of a suite, so the rows share one bus instead of starting
    // one each.
    static void SetUpTestSuite() { setting = std::make_unique<ServiceSetting>(Bus::WithService); }
    // Ends the bus with its suite rather than at the destruction of statics when the process
    // exits.
    static void TearDownTestSuite() { setting.reset(); }
    void SetUp() override
    {
        // The pointer may be dereferenced because the suite's setting was made with
        // Bus::WithService; settings of other kinds can return null here.
        FakeService &fake = *setting->service();
        // Calls recorded for the previous row would otherwise count towards this one's expected
        // list.
        fake.reset();
        // The second key makes filtering visible: getAllProperties must return Brand and Secret,
        // getAllUnrestrictedProperties must drop Secret and return Brand alone.
        fake.answer("GetAll", Answer::value("({'Brand': 'Orvane', 'Secret': 'x'},)"));
        // The answer does not depend on the names asked for, so the getProperties rows that pass
        // share BRAND_REPLY and differ in the recorded call.
        fake.answer("Get", Answer::value("({'Brand': 'Orvane'},)"));
        // Properties.Get returns its value wrapped in a variant, hence the angle brackets around
        // true.
        fake.answer("AllowAnonymous", Answer::value("(<true>,)"));
    }

    // A static member of a template exists once per Case type, so the refusal and argument suites
    // have separate settings. Being inline, it needs no definition outside the class.
    inline static std::unique_ptr<ServiceSetting> setting;
};

// Whether every caller is answered alike, Access.EveryCaller tries for each
// kind of check; an anonymous caller, whom the access rules would refuse
// instead, shows here that each check comes before them.
class MethodRefusal : public OnBus<RefusalCase> {};

TEST_P(MethodRefusal, AnswersWithoutAskingTheService)
{
    const RefusalCase &c = GetParam();

    CgiResult result = run_cgi(setting->post(c.body, Caller::Anonymous));

    // The empty braces demand that nothing was logged. CallLines{} is a present but empty list: a
    // read of AllowAnonymous would already fail the case.
    expect_reply_log_and_calls(result, c.expected, {}, *setting, CallLines{});
}

INSTANTIATE_TEST_SUITE_P(Cases, MethodRefusal, testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Ends in a blank because the rows append the printed argument tuple to it.
const char GET[] = "com.orvane.Tessivo1.Get ";
// GetAll takes no arguments, which the recorded line shows as an empty tuple.
const char GET_ALL[] = "com.orvane.Tessivo1.GetAll ()";
// The property is read through the standard Properties interface, with the interface name and the
// property name as arguments. For the unrestricted method this read precedes GetAll.
const char READ_ALLOW_ANONYMOUS[] =
    "org.freedesktop.DBus.Properties.Get ('com.orvane.Tessivo1', 'AllowAnonymous')";

const std::string BRAND_REPLY = properties_reply(R"("Brand": "Orvane")");

// Builds the JSON array ["P0", "P1", up to "P1999"]. The first element goes without the comma,
// since JSON allows no stray separator. The count and the names must match those in
// many_names_call.
std::string many_names_list()
{
    std::string list = "[";
    for (int i = 0; i < 2000; ++i)
        list += (i == 0 ? "\"P" : ", \"P") + std::to_string(i) + "\"";
    return list + "]";
}

// The same 2000 names as GVariant prints them: single quotes around a name, and a comma before the
// closing parenthesis because the tuple has one element.
std::string many_names_call()
{
    std::string call = std::string(GET) + "([";
    for (int i = 0; i < 2000; ++i)
        call += (i == 0 ? "'P" : ", 'P") + std::to_string(i) + "'";
    return call + "],)";
}

struct PassCase {
    const char *name;
    std::string body;
    // Compared in order, so the unrestricted row also pins that AllowAnonymous is read before
    // GetAll.
    std::vector<std::string> calls;
    std::string expected;
};

const PassCase pass_cases[] = {
    {"names_in_order_with_duplicate_and_empty", property_list(R"(["Brand", "Brand", ""])"),
     {std::string(GET) + "(['Brand', 'Brand', ''],)"}, BRAND_REPLY},
    {"letters_digits_and_underscores", property_list(R"(["Prod_Nbr2", "_", "9", "Brand"])"),
     {std::string(GET) + "(['Prod_Nbr2', '_', '9', 'Brand'],)"}, BRAND_REPLY},
    {"name_of_130_letters_cut_to_127", property_list("[\"" + std::string(130, 'N') + "\", \"Brand\"]"),
     {std::string(GET) + "(['" + LETTERS_127 + "', 'Brand'],)"}, BRAND_REPLY},
    {"space_after_127_letters_cut_off", property_list("[\"" + LETTERS_127 + " x\"]"),
     {std::string(GET) + "(['" + LETTERS_127 + "'],)"}, BRAND_REPLY},
    {"character_after_127_letters_cut_off", property_list("[\"" + LETTERS_127 + "\\u00e9\"]"),
     {std::string(GET) + "(['" + LETTERS_127 + "'],)"}, BRAND_REPLY},
    {"other_params_members_ignored", request_of("getProperties", R"({"propertyList": ["Brand"], "extra": [1]})"),
     {std::string(GET) + "(['Brand'],)"}, BRAND_REPLY},
    {"two_thousand_names", property_list(many_names_list()), {many_names_call()}, BRAND_REPLY},
    {"all_properties_with_empty_tuple", request_of("getAllProperties"), {GET_ALL},
     properties_reply(R"("Brand": "Orvane", "Secret": "x")")},
    {"unrestricted_with_empty_tuple", request_of("getAllUnrestrictedProperties"), {READ_ALLOW_ANONYMOUS, GET_ALL},
     BRAND_REPLY},
};

// Leaves the body out; the row with two thousand names would swamp the failure output.
void PrintTo(const PassCase &c, std::ostream *os)
{
    *os << c.name;
}

// The arguments do not depend on who asks: an operator, one whom the access
// rules let through to every method.
class MethodArguments : public OnBus<PassCase> {};

TEST_P(MethodArguments, SendsTheCheckedArgumentsToTheService)
{
    const PassCase &c = GetParam();

    CgiResult result = run_cgi(setting->post(c.body, Caller::Operator));

    // A request that passes must leave the log empty, and the recorded calls must match in number,
    // order and printed arguments.
    expect_reply_log_and_calls(result, c.expected, {}, *setting, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, MethodArguments, testing::ValuesIn(pass_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
