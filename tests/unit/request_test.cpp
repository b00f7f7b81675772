// Method selection: the kind, the service method and the arguments built
// from parsed params.
#include "request.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// Text that does not parse fails the test but does not stop it: null is returned, and select()
// then passes on null params.
JsonPtr parse(const char *text)
{
    json_error_t error;
    JsonPtr document{json_loads(text, 0, &error)};
    EXPECT_TRUE(document) << text << ": " << error.text;
    return document;
}

struct Selected {
    WsRequestPtr request;
    WsErrorPtr error;

    // The request starts zeroed, so arguments is null until select_method sets it; the bad-element
    // test relies on this.
    Selected() : request(g_new0(WsRequest, 1)) {}

    // Prints without type annotations, so one list of names reads "(['Brand'],)", where the
    // trailing comma marks a one-element tuple. The type itself is checked separately.
    std::string arguments() const
    {
        if (request->arguments == nullptr)
            return "<none>";
        char *text = g_variant_print(request->arguments, FALSE);
        std::string printed = text;
        g_free(text);
        return printed;
    }
};

// params_document: a JSON object whose member "params" is passed on, or null
// for no params.
void select(Selected &selected, const char *method, const char *params_document)
{
    JsonPtr document = params_document != nullptr ? parse(params_document) : nullptr;
    // json_object_get returns a borrowed reference, so document has to live until select_method
    // returns. It is released at the end of this function, before the tests read the arguments,
    // which therefore must not point into it.
    json_t *params = document ? json_object_get(document.get(), "params") : nullptr;
    selected.error = select_method(selected.request.get(), method, params);
}

TEST(SelectMethod, GetPropertiesSendsNamesInOrderWithDuplicatesAndEmpty)
{
    Selected selected;
    select(selected, "getProperties", R"({"params": {"propertyList": ["Brand", "SerialNumber", "Brand", ""]}})");
    // The message is evaluated only when the assertion fails, and error is then not null.
    ASSERT_EQ(selected.error, nullptr) << selected.error->message;
    EXPECT_EQ(selected.request->kind, KIND_GET_PROPERTIES);
    EXPECT_STREQ(selected.request->method, "Get");
    ASSERT_NE(selected.request->arguments, nullptr);
    EXPECT_STREQ(g_variant_get_type_string(selected.request->arguments), "(as)");
    EXPECT_EQ(selected.arguments(), "(['Brand', 'SerialNumber', 'Brand', ''],)");
}

TEST(SelectMethod, GetPropertiesCutsLongNamesTo127Bytes)
{
    // 130 bytes are cut to 127 rather than refused, and the short name after it is unaffected.
    std::string long_name(130, 'N');
    std::string document = R"({"params": {"propertyList": [")" + long_name + R"(", "Version"]}})";
    Selected selected;
    select(selected, "getProperties", document.c_str());
    ASSERT_EQ(selected.error, nullptr) << selected.error->message;
    EXPECT_EQ(selected.arguments(), "(['" + std::string(127, 'N') + "', 'Version'],)");
}

TEST(SelectMethod, BadElementAfterGoodOnesLeavesNoArguments)
{
    Selected selected;
    // The number 7 comes third, after two names have been accepted, to show that a partly built
    // list is not left in the request.
    select(selected, "getProperties", R"({"params": {"propertyList": ["Brand", "Version", 7]}})");
    ASSERT_NE(selected.error, nullptr);
    EXPECT_EQ(selected.error->code, 1000);
    EXPECT_EQ(selected.request->arguments, nullptr);
}

struct NoParamsCase {
    const char *method;
    RequestKind kind;
};

// Both methods end in the same "GetAll" call; only the kind tells them apart afterwards.
const NoParamsCase no_params_cases[] = {
    {"getAllProperties", KIND_GET_ALL_PROPERTIES},
    {"getAllUnrestrictedProperties", KIND_GET_ALL_UNRESTRICTED_PROPERTIES},
};

void PrintTo(const NoParamsCase &c, std::ostream *os)
{
    *os << c.method;
}

class SelectNoParamsMethod : public testing::TestWithParam<NoParamsCase> {};

// No params at all must still give a non-null argument value, the empty tuple "()".
TEST_P(SelectNoParamsMethod, CallsGetAllWithTheEmptyTuple)
{
    Selected selected;
    select(selected, GetParam().method, nullptr);
    ASSERT_EQ(selected.error, nullptr) << selected.error->message;
    EXPECT_EQ(selected.request->kind, GetParam().kind);
    EXPECT_STREQ(selected.request->method, "GetAll");
    ASSERT_NE(selected.request->arguments, nullptr);
    EXPECT_STREQ(g_variant_get_type_string(selected.request->arguments), "()");
}

INSTANTIATE_TEST_SUITE_P(Methods, SelectNoParamsMethod, testing::ValuesIn(no_params_cases),
                         [](const auto &info) { return std::string(info.param.method); });

// Freeing nothing is no fault: the process goes on.
TEST(FreeWsRequestDeathTest, NullIsIgnored)
{
    // Runs in a child process. Exit code 0 is reached only if the call returns, since a crash
    // would end the child by a signal; the empty pattern accepts any stderr output.
    EXPECT_EXIT(
        {
            free_ws_request(nullptr);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
