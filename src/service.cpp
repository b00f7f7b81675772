#include "service.h"

#include "handles.h"
#include "reply.h"
#include "util.h"

#include <utility>

namespace {

// The names open to restricted callers, null-terminated.
const char *const unrestricted_list[] = {
    "Brand",    "BuildDate",   "HardwareID",   "ProdFullName", "ProdNbr", "ProdShortName",
    "ProdType", "ProdVariant", "SerialNumber", "Version",      "WebURL",  nullptr,
};

constexpr char MSG_CALL_FAILED[] = "DBus call failed: %2$s";
constexpr char MSG_REFUSAL[] = "%2$s";
// A printf format for g_set_error, unlike the two templates above, which go through fill_template.
constexpr char MSG_UNEXPECTED_ANSWER[] = "Unexpected answer of type '%s'";

struct FailureRule {
    const char *pattern; // null: matches every failure
    int code;
    const char *message; // filled with the first group, or the whole error text
    bool quote_group;
    int level; // 0: not logged
};

// The first match wins, so the null pattern must stay last; it also ensures that some rule
// applies. An InvalidPropertyName error ending in ": Foo" is answered with code 1000 and the bare
// text "Foo", while an error made locally lacks the GDBus prefix and falls to the last rule.
constexpr FailureRule failure_rules[] = {
    {"^GDBus.Error:com.orvane.Tessivo1.Error.InvalidPropertyName:\\s+(.*)$", JSON_INVALID_VALUE,
     MSG_REFUSAL, true, 0},
    {"^GDBus.Error:org.freedesktop.systemd1.ShuttingDown:\\s+(.*)$", INTERNAL_ERROR,
     MSG_CALL_FAILED, false, G_LOG_LEVEL_INFO},
    {nullptr, INTERNAL_ERROR, MSG_CALL_FAILED, false, LOG_LEVEL_FAILURE},
};

int reply_dbus_failure(Exchange &exchange, WsRequestPtr request, const GError *error)
{
    const char *text = error->message;
    WsErrorPtr ws_error;
    for (const FailureRule &rule : failure_rules) {
        MatchInfoPtr match = rule.pattern != nullptr ? match_pattern(rule.pattern, text) : nullptr;
        if (rule.pattern != nullptr && !match)
            continue;
        TextPtr group{rule.quote_group ? g_match_info_fetch(match.get(), 1) : nullptr};
        ws_error = create_ws_error(rule.message, 0, rule.quote_group ? group.get() : text,
                                   rule.code, request->context);
        if (rule.level != 0)
            log_message(rule.level, ws_error->message);
        break;
    }
    return generate_http_error_reply(exchange, std::move(ws_error));
}

bool is_unrestricted(const char *name)
{
    for (const char *const *entry = unrestricted_list; *entry != nullptr; ++entry)
        if (g_strcmp0(name, *entry) == 0)
            return true;
    return false;
}

// The first element of the answer when it is the dictionary the service
// promises; null otherwise. A D-Bus answer is always a tuple, but asking a
// basic value for its children aborts, so nothing is assumed.
VariantPtr property_dictionary(GVariant *answer)
{
    if (!g_variant_is_container(answer) || g_variant_n_children(answer) == 0)
        return nullptr;
    // A reference of its own, so the dictionary outlives the answer it came from.
    VariantPtr dictionary{g_variant_get_child_value(answer, 0)};
    if (!g_variant_is_of_type(dictionary.get(), G_VARIANT_TYPE("a{ss}")))
        return nullptr;
    return dictionary;
}

} // namespace

ServiceOutcome call_service(const char *method, GVariant *arguments, int bus_timeout_ms)
{
    // Owned here whether it came floating or not.
    VariantPtr owned{g_variant_take_ref(arguments)};
    ServiceOutcome outcome{};
    GError *error = nullptr;
    ConnectionPtr connection = get_system_bus_unlogged(&error);
    if (!connection) {
        outcome.error.reset(error);
        outcome.no_connection = true;
        return outcome;
    }
    outcome.answer.reset(g_dbus_connection_call_sync(
        connection.get(), SERVICE_BUS_NAME, SERVICE_OBJECT_PATH, SERVICE_INTERFACE, method,
        owned.get(), nullptr, G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, &error));
    outcome.error.reset(error);
    return outcome;
}

int answer_from_service(Exchange &exchange, WsRequestPtr request, const ServiceOutcome &outcome)
{
    if (outcome.no_connection)
        log_message(LOG_LEVEL_FAILURE, MSG_NO_CONNECTION);
    if (!outcome.answer)
        return reply_dbus_failure(exchange, std::move(request), outcome.error.get());
    return convert_service_answer(exchange, std::move(request),
                                  VariantPtr{g_variant_ref(outcome.answer.get())});
}

int call_dbus_method(Exchange &exchange, WsRequestPtr request)
{
    const char *method = request->method;
    assert_nonnull(method);
    ServiceOutcome outcome =
        call_service(method, std::exchange(request->arguments, nullptr), exchange.bus_timeout_ms);
    return answer_from_service(exchange, std::move(request), outcome);
}

int convert_service_answer(Exchange &exchange, WsRequestPtr request, VariantPtr answer)
{
    GError *error = nullptr;
    VariantPtr dictionary = property_dictionary(answer.get());
    if (!dictionary) {
        g_set_error(&error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, MSG_UNEXPECTED_ANSWER,
                    g_variant_get_type_string(answer.get()));
        ErrorPtr failure{error};
        return reply_dbus_failure(exchange, std::move(request), failure.get());
    }
    answer.reset();

    JsonPtr properties{json_object()};
    if (!properties)
        return print_json_reply(exchange, nullptr);
    bool filtered = request->kind == KIND_GET_ALL_UNRESTRICTED_PROPERTIES;
    GVariantIter entries;
    g_variant_iter_init(&entries, dictionary.get());
    // Borrowed from the dictionary: jansson copies what it keeps.
    const gchar *key = nullptr;
    const gchar *value = nullptr;
    while (g_variant_iter_next(&entries, "{&s&s}", &key, &value))
        if (!filtered || is_unrestricted(key))
            json_object_set_new(properties.get(), key, json_string(value));
    dictionary.reset();

    json_t *document = json_pack("{ s:s, s { s:o } }", "apiVersion", API_VERSION, "data",
                                 "propertyList", properties.release());
    add_context(document, request->context);
    request.reset();
    return print_json_reply(exchange, document);
}
