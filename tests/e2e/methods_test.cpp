// Method selection and params: every refusal, before the service is asked,
// and what the service receives for the requests that pass.
#include "harness.h"

#include <gtest/gtest.h>
#include <memory>
#include <tuple>

using namespace harness;

namespace {

// An error reply carrying the context "c"; message as JSON writes it.
std::string refusal(int code, const std::string &message_json)
{
    return json_reply(R"({"apiVersion": "1.3", "error": {"code": )" + std::to_string(code) +
                      R"(, "message": ")" + message_json + R"("}, "context": "c"})");
}

std::string request(const std::string &method, const std::string &params_json = "")
{
    std::string body = R"({"apiVersion": "1.3", "context": "c", "method": ")" + method + "\"";
    if (!params_json.empty())
        body += R"(, "params": )" + params_json;
    return body + "}";
}

std::string property_list(const std::string &list_json)
{
    return request("getProperties", R"({"propertyList": )" + list_json + "}");
}

const std::string PARAMS_MISSING = refusal(
    4002, "JSON semantic error: Object item not found: 'params' - needed for method getProperties");
const std::string LIST_MISSING = refusal(
    4002, "JSON semantic error: Object item not found: 'params.propertyList' - needed for method getProperties");
const std::string NO_ELEMENTS = refusal(1000, "JSON semantic error: no elements in params.propertyList");
const std::string NOT_A_STRING =
    refusal(1000, "JSON semantic error: Element in 'params.propertyList' is not of type 'string'");
const std::string ILLEGAL_CHARACTER = refusal(
    1000, "JSON semantic error: Element in 'params.propertyList' contains an illegal character. Allowed "
          "characters: [a-zA-Z0-9_]");

const std::string LETTERS_127(127, 'N');

struct RefusalCase {
    const char *name;
    std::string body;
    std::string expected;
};

const RefusalCase refusal_cases[] = {
    {"all_properties_with_params_null", request("getAllProperties", "null"),
     refusal(4002, "JSON semantic error: getAllProperties should not have any params.")},
    {"all_properties_with_empty_params", request("getAllProperties", "{}"),
     refusal(4002, "JSON semantic error: getAllProperties should not have any params.")},
    {"all_properties_with_params_false", request("getAllProperties", "false"),
     refusal(4002, "JSON semantic error: getAllProperties should not have any params.")},
    {"unrestricted_with_params_null", request("getAllUnrestrictedProperties", "null"),
     refusal(4002, "JSON semantic error: getAllUnrestrictedProperties should not have any params.")},
    {"unrestricted_with_empty_params", request("getAllUnrestrictedProperties", "{}"),
     refusal(4002, "JSON semantic error: getAllUnrestrictedProperties should not have any params.")},
    {"unrestricted_with_property_list", request("getAllUnrestrictedProperties", R"({"propertyList": ["Brand"]})"),
     refusal(4002, "JSON semantic error: getAllUnrestrictedProperties should not have any params.")},

    {"properties_without_params", request("getProperties"), PARAMS_MISSING},
    {"params_array", request("getProperties", R"([{"propertyList": ["Brand"]}])"), LIST_MISSING},
    {"params_string", request("getProperties", R"("propertyList")"), LIST_MISSING},
    {"params_number", request("getProperties", "7"), LIST_MISSING},
    {"params_null", request("getProperties", "null"), LIST_MISSING},
    {"params_without_property_list", request("getProperties", R"({"properties": ["Brand"]})"), LIST_MISSING},
    {"property_list_in_other_case", request("getProperties", R"({"PropertyList": ["Brand"]})"), LIST_MISSING},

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

    {"properties_in_lower_case", request("getproperties", R"({"propertyList": ["Brand"]})"),
     refusal(2004, "JSON semantic error: Unknown method 'getproperties'")},
    {"properties_capitalised", request("GetProperties", R"({"propertyList": ["Brand"]})"),
     refusal(2004, "JSON semantic error: Unknown method 'GetProperties'")},
    {"all_properties_in_mixed_case", request("getAllproperties"),
     refusal(2004, "JSON semantic error: Unknown method 'getAllproperties'")},
    {"unrestricted_in_upper_case", request("GETALLUNRESTRICTEDPROPERTIES"),
     refusal(2004, "JSON semantic error: Unknown method 'GETALLUNRESTRICTEDPROPERTIES'")},
    {"unknown_method_echoed", request("setProperties", R"({"propertyList": ["Brand"]})"),
     refusal(2004, "JSON semantic error: Unknown method 'setProperties'")},
    {"empty_method", request(""), refusal(2004, "JSON semantic error: Unknown method ''")},
    {"method_with_quote_and_non_ascii", request(R"(m\u00e9thode \"x\")"),
     refusal(2004, "JSON semantic error: Unknown method 'm\xc3\xa9thode \\\"x\\\"'")},
    {"method_with_format_directives_copied", request("%s%n%2$s%d"),
     refusal(2004, "JSON semantic error: Unknown method '%s%n%2$s%d'")},
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name << " body=" << testing::PrintToString(c.body);
}

// A private bus with the fake service, shared by the cases of a suite.
class OnBus {
public:
    static void start()
    {
        bus = std::make_unique<PrivateBus>();
        fake = std::make_unique<FakeService>(bus->address());
    }
    static void stop()
    {
        fake.reset();
        bus.reset();
    }
    static CgiResult run(const std::string &body, Caller caller)
    {
        CgiRequest cgi = post(body, caller);
        cgi.bus_address = bus->address();
        return run_cgi(cgi);
    }
    static std::vector<std::string> calls() { return fake->call_lines(); }

    static std::unique_ptr<PrivateBus> bus;
    static std::unique_ptr<FakeService> fake;
};
std::unique_ptr<PrivateBus> OnBus::bus;
std::unique_ptr<FakeService> OnBus::fake;

class MethodRefusal : public testing::TestWithParam<std::tuple<RefusalCase, Caller>>, public OnBus {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
};

TEST_P(MethodRefusal, AnswersEveryCallerAlikeWithoutAskingTheService)
{
    const auto &[c, caller] = GetParam();
    fake->reset();
    fake->answer("GetAll", Answer::value("({'Brand': 'Orvane'},)"));
    fake->answer("Get", Answer::value("({'Brand': 'Orvane'},)"));
    fake->answer("AllowAnonymous", Answer::value("(<true>,)"));

    CgiResult result = run(c.body, caller);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.errors, "");
    EXPECT_TRUE(result.log.empty());
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, MethodRefusal,
                         testing::Combine(testing::ValuesIn(refusal_cases),
                                          testing::Values(Caller::Anonymous, Caller::Operator, Caller::Admin)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    caller_name(std::get<1>(info.param));
                         });

const char GET[] = "com.orvane.Tessivo1.Get ";
const char GET_ALL[] = "com.orvane.Tessivo1.GetAll ()";
const char READ_ALLOW_ANONYMOUS[] =
    "org.freedesktop.DBus.Properties.Get ('com.orvane.Tessivo1', 'AllowAnonymous')";

const std::string BRAND_REPLY =
    json_reply(R"({"apiVersion": "1.3", "data": {"propertyList": {"Brand": "Orvane"}}, "context": "c"})");

std::string many_names_list()
{
    std::string list = "[";
    for (int i = 0; i < 2000; ++i)
        list += (i == 0 ? "\"P" : ", \"P") + std::to_string(i) + "\"";
    return list + "]";
}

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
    {"other_params_members_ignored", request("getProperties", R"({"propertyList": ["Brand"], "extra": [1]})"),
     {std::string(GET) + "(['Brand'],)"}, BRAND_REPLY},
    {"two_thousand_names", property_list(many_names_list()), {many_names_call()}, BRAND_REPLY},
    {"all_properties_with_empty_tuple", request("getAllProperties"), {GET_ALL},
     json_reply(R"({"apiVersion": "1.3", "data": {"propertyList": {"Brand": "Orvane", "Secret": "x"}}, "context": "c"})")},
    {"unrestricted_with_empty_tuple", request("getAllUnrestrictedProperties"), {READ_ALLOW_ANONYMOUS, GET_ALL},
     json_reply(R"({"apiVersion": "1.3", "data": {"propertyList": {"Brand": "Orvane"}}, "context": "c"})")},
};

void PrintTo(const PassCase &c, std::ostream *os)
{
    *os << c.name;
}

class MethodArguments : public testing::TestWithParam<std::tuple<PassCase, Caller>>, public OnBus {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
};

TEST_P(MethodArguments, SendsTheCheckedArgumentsToTheService)
{
    const auto &[c, caller] = GetParam();
    fake->reset();
    fake->answer("GetAll", Answer::value("({'Brand': 'Orvane', 'Secret': 'x'},)"));
    fake->answer("Get", Answer::value("({'Brand': 'Orvane'},)"));
    fake->answer("AllowAnonymous", Answer::value("(<true>,)"));

    CgiResult result = run(c.body, caller);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, MethodArguments,
                         testing::Combine(testing::ValuesIn(pass_cases),
                                          testing::Values(Caller::Operator, Caller::Admin)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    caller_name(std::get<1>(info.param));
                         });

} // namespace
