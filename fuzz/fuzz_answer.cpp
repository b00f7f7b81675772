// The conversion of a service answer, of any type, into the property reply.
// Input: one byte choosing the request kind and whether it has a context,
// then a GVariant type string, then the serialised value of that type.
#include "reply_check.h"
#include "service.h"

#include <cstring>
#include <map>
#include <string>

namespace {

constexpr char CONTEXT[] = "fuzz-context";
const std::string WRONG_SHAPE_PREFIX = "DBus call failed: Unexpected answer of type '";

const RequestKind kinds[] = {KIND_GET_PROPERTIES, KIND_GET_ALL_PROPERTIES,
                             KIND_GET_ALL_UNRESTRICTED_PROPERTIES};

// D-Bus carries no type with more than 32 arrays, or 32 structures and
// dictionary entries, nested in one another; GLib 2.74 aborts normalising
// an untrusted value whose type nests deeper than its own limit. Returns
// the end of the complete type at type, clearing fits when it nests deeper.
const char *scan_nesting(const char *type, int arrays, int structures, bool *fits)
{
    constexpr int NESTING_MAX = 32;
    if (*type == 'a') {
        *fits = *fits && arrays < NESTING_MAX;
        return scan_nesting(type + 1, arrays + 1, structures, fits);
    }
    if (*type != '(' && *type != '{')
        return type + 1;
    *fits = *fits && structures < NESTING_MAX;
    char close = *type == '(' ? ')' : '}';
    ++type;
    while (*fits && *type != close)
        type = scan_nesting(type, arrays, structures + 1, fits);
    return *fits ? type + 1 : type;
}

bool fits_dbus_nesting(const std::string &type)
{
    bool fits = true;
    scan_nesting(type.c_str(), 0, 0, &fits);
    return fits;
}

// The properties the reply must list: the answer's dictionary, last value
// of a name winning, filtered for getAllUnrestrictedProperties.
std::map<std::string, std::string> expected_properties(GVariant *dictionary, bool filtered)
{
    std::map<std::string, std::string> expected;
    GVariantIter entries;
    g_variant_iter_init(&entries, dictionary);
    const char *key = nullptr;
    const char *value = nullptr;
    while (g_variant_iter_next(&entries, "{&s&s}", &key, &value))
        if (!filtered || fuzz::is_unrestricted_name(key))
            expected[key] = value;
    return expected;
}

void check_property_reply(const fuzz::Reply &reply, GVariant *dictionary, bool filtered,
                          const std::string &output)
{
    const json_t *list = json_object_get(json_object_get(reply.document.get(), "data"),
                                         "propertyList");
    if (!json_is_object(list) || json_object_size(json_object_get(reply.document.get(), "data")) != 1)
        fuzz::fail("data is not {propertyList: {...}}", output);
    std::map<std::string, std::string> expected = expected_properties(dictionary, filtered);
    if (json_object_size(list) != expected.size())
        fuzz::fail("propertyList does not hold as many names as the answer", output);
    for (const auto &[name, value] : expected)
        if (g_strcmp0(json_string_value(json_object_get(list, name.c_str())), value.c_str()) != 0)
            fuzz::fail("property " + name + " missing or changed", output);
}

void check_wrong_shape_reply(const fuzz::Reply &reply, GVariant *answer, const std::string &output)
{
    const json_t *error = json_object_get(reply.document.get(), "error");
    if (error == nullptr || json_integer_value(json_object_get(error, "code")) != INTERNAL_ERROR)
        fuzz::fail("wrong-shape answer not refused with 8000", output);
    std::string expected = WRONG_SHAPE_PREFIX + g_variant_get_type_string(answer) + "'";
    if (g_strcmp0(json_string_value(json_object_get(error, "message")), expected.c_str()) != 0)
        fuzz::fail("wrong-shape message is not \"" + expected + "\"", output);
}

bool is_property_answer(GVariant *answer, VariantPtr *dictionary)
{
    if (!g_variant_is_container(answer) || g_variant_n_children(answer) == 0)
        return false;
    dictionary->reset(g_variant_get_child_value(answer, 0));
    return g_variant_is_of_type(dictionary->get(), G_VARIANT_TYPE("a{ss}"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_glib_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    RequestKind kind = kinds[data[0] % 3];
    bool with_context = (data[0] & 0x80) != 0;
    const char *types = reinterpret_cast<const char *>(data + 1);
    const char *types_end = reinterpret_cast<const char *>(data + size);
    const char *type_end = nullptr;
    if (!g_variant_type_string_scan(types, types_end, &type_end))
        return 0;
    std::string type_text(types, type_end);
    // Only what D-Bus can carry reaches the program. GLib 2.74 itself aborts
    // normalising some nested maybe types, which D-Bus has none of.
    if (!g_variant_is_signature(type_text.c_str()) ||
        !g_variant_type_is_definite(G_VARIANT_TYPE(type_text.c_str())) ||
        !fits_dbus_nesting(type_text))
        return 0;

    GBytes *bytes = g_bytes_new(type_end, static_cast<gsize>(types_end - type_end));
    VariantPtr raw{g_variant_ref_sink(
        g_variant_new_from_bytes(G_VARIANT_TYPE(type_text.c_str()), bytes, FALSE))};
    g_bytes_unref(bytes);
    // Not sunk again: g_variant_get_normal_form returns a full reference.
    VariantPtr answer{g_variant_get_normal_form(raw.get())};
    raw.reset();

    VariantPtr dictionary;
    bool property_answer = is_property_answer(answer.get(), &dictionary);

    WsRequestPtr request{g_new0(WsRequest, 1)};
    request->kind = kind;
    request->method = kind == KIND_GET_PROPERTIES ? "Get" : "GetAll";
    request->context = with_context ? g_strdup(CONTEXT) : nullptr;

    fuzz::CapturedOutput capture;
    convert_service_answer(capture.exchange(), std::move(request), VariantPtr{g_variant_ref(answer.get())});
    std::string output = capture.text();

    fuzz::Reply reply = fuzz::check_one_reply(output);
    if (reply.form != fuzz::ReplyForm::Json)
        fuzz::fail("not a JSON reply", output);
    const char *context = json_string_value(json_object_get(reply.document.get(), "context"));
    if (with_context != (context != nullptr) || (with_context && strcmp(context, CONTEXT) != 0))
        fuzz::fail("context not echoed as sent", output);
    if (property_answer)
        check_property_reply(reply, dictionary.get(),
                             kind == KIND_GET_ALL_UNRESTRICTED_PROPERTIES, output);
    else
        check_wrong_shape_reply(reply, answer.get(), output);
    return 0;
}
