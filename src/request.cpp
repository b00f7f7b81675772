#include "request.h"

#include "handles.h"
#include "reply.h"
#include "service.h"
#include "util.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace {

constexpr std::size_t PROPERTY_NAME_MAX = 127;

constexpr char MSG_SYNTAX[] = "JSON syntax error on line %d: %s";
constexpr char MSG_FORMAT[] = "JSON format error on line: %d: %s";
constexpr char MSG_VERSION_MISSING[] = "Parameter 'apiVersion' is missing in JSON-request";
// The quoted text is the second value of fill_template, hence %2$s; request_error passes an unused
// 0 as the first.
constexpr char MSG_VERSION_SYNTAX[] =
    "Syntax error in apiVersion '%2$s'. Should be: '<major>.<minor>'";
constexpr char MSG_VERSION_LENGTH[] =
    "Bad version string '%2$s'. Too many characters '<major(5)>.<minor(3)>'";
constexpr char MSG_VERSION_UNSUPPORTED[] = "Unsupported API version '%2$s'. Supported version: 1.3";
constexpr char MSG_NO_PARAMS[] = "JSON semantic error: %2$s should not have any params.";
constexpr char MSG_PARAMS_MISSING[] =
    "JSON semantic error: Object item not found: 'params' - needed for method getProperties";
constexpr char MSG_LIST_MISSING[] = "JSON semantic error: Object item not found: "
                                    "'params.propertyList' - needed for method getProperties";
constexpr char MSG_LIST_EMPTY[] = "JSON semantic error: no elements in params.propertyList";
constexpr char MSG_NAME_TYPE[] =
    "JSON semantic error: Element in 'params.propertyList' is not of type 'string'";
constexpr char MSG_NAME_CHARACTER[] =
    "JSON semantic error: Element in 'params.propertyList' contains an illegal character. "
    "Allowed characters: [a-zA-Z0-9_]";
constexpr char MSG_UNKNOWN_METHOD[] = "JSON semantic error: Unknown method '%2$s'";
constexpr char MSG_READ_FAILED[] = "DBus property read failed: %2$s";

constexpr char PATTERN_VERSION_SYNTAX[] = "^\\d+\\.\\d+$";
constexpr char PATTERN_VERSION_LENGTH[] = "^(\\d{1,5})\\.(\\d{1,3})$";

WsErrorPtr request_error(const WsRequest *request, int code, const char *message,
                         const char *quoted = nullptr)
{
    return create_ws_error(message, 0, quoted, code, request->context);
}

// Null means accepted. Only the major number decides: 1.9 passes, while 2.0 is refused as
// unsupported.
WsErrorPtr check_api_version(const WsRequest *request, const char *api_version)
{
    if (api_version == nullptr)
        return request_error(request, API_VERSION_BAD, MSG_VERSION_MISSING);
    if (!match_pattern(PATTERN_VERSION_SYNTAX, api_version))
        return request_error(request, API_VERSION_BAD, MSG_VERSION_SYNTAX, api_version);
    MatchInfoPtr parts = match_pattern(PATTERN_VERSION_LENGTH, api_version);
    if (!parts)
        return request_error(request, API_VERSION_BAD, MSG_VERSION_LENGTH, api_version);
    TextPtr major{g_match_info_fetch(parts.get(), 1)};
    if (strtol(major.get(), nullptr, 10) != 1)
        return request_error(request, API_VERSION_BAD, MSG_VERSION_UNSUPPORTED, api_version);
    return nullptr;
}

// Even an empty params object is refused, because only a missing member leaves the pointer null.
WsErrorPtr read_no_params(WsRequest *request, const char *method, json_t *params)
{
    if (params != nullptr)
        return request_error(request, JSON_SEMANTIC_ERROR, MSG_NO_PARAMS, method);
    request->arguments = g_variant_new("()");
    return nullptr;
}

// The ASCII test ignores the locale, so the bytes of a multi-byte UTF-8 character are refused. An
// empty name passes.
bool is_property_name(const char *name)
{
    for (const char *p = name; *p != '\0'; ++p)
        if (!g_ascii_isalnum(*p) && *p != '_')
            return false;
    return true;
}

WsErrorPtr read_property_list(WsRequest *request, const char *, json_t *params)
{
    if (params == nullptr)
        return request_error(request, JSON_SEMANTIC_ERROR, MSG_PARAMS_MISSING);
    // A params that is not an object also gives null here, and a list that is not an array has
    // size 0 below, so neither needs a type check.
    json_t *list = json_object_get(params, "propertyList");
    if (list == nullptr)
        return request_error(request, JSON_SEMANTIC_ERROR, MSG_LIST_MISSING);
    std::size_t count = json_array_size(list);
    if (count == 0)
        return request_error(request, JSON_INVALID_VALUE, MSG_LIST_EMPTY);

    // The element type is left open until the first string is added. An array without elements
    // would leave it undecided, which the count check above rules out.
    VariantBuilderPtr names{g_variant_builder_new(G_VARIANT_TYPE("a*"))};
    for (std::size_t i = 0; i < count; ++i) {
        const char *name = json_string_value(json_array_get(list, i));
        if (name == nullptr)
            return request_error(request, JSON_INVALID_VALUE, MSG_NAME_TYPE);
        // A longer name is cut, not refused. The check follows the cut, so a character split at
        // byte 127 is rejected before it reaches GVariant, which demands valid UTF-8.
        TextPtr copy{g_strndup(name, PROPERTY_NAME_MAX)};
        if (!is_property_name(copy.get()))
            return request_error(request, JSON_INVALID_VALUE, MSG_NAME_CHARACTER);
        g_variant_builder_add(names.get(), "s", copy.get());
    }
    request->arguments = g_variant_new("(as)", names.get());
    return nullptr;
}

struct ApiMethod {
    const char *name;
    RequestKind kind;
    const char *service_method;
    WsErrorPtr (*read_params)(WsRequest *request, const char *method, json_t *params);
};

// The two GetAll rows differ on the bus side only in kind, which selects the access rule and the
// filtering of the answer. getSupportedVersions has no row because read_envelope handles it.
constexpr ApiMethod api_methods[] = {
    {"getAllUnrestrictedProperties", KIND_GET_ALL_UNRESTRICTED_PROPERTIES, "GetAll",
     read_no_params},
    {"getAllProperties", KIND_GET_ALL_PROPERTIES, "GetAll", read_no_params},
    {"getProperties", KIND_GET_PROPERTIES, "Get", read_property_list},
};

// Unpacks the envelope and checks it; the texts it quotes live in document.
WsErrorPtr read_envelope(json_t *document, WsRequest *request)
{
    const char *api_version = nullptr;
    const char *context = nullptr;
    const char *method = nullptr;
    json_t *params_reference = nullptr;
    json_error_t error;
    // Only method is required: another member that is missing leaves its variable null, and
    // unknown members are ignored.
    if (json_unpack_ex(document, &error, 0, "{s?s, s?s, s:s, s?O}", "apiVersion", &api_version,
                       "context", &context, "method", &method, "params", &params_reference) != 0)
        return create_ws_error(MSG_FORMAT, error.line, error.text, JSON_SEMANTIC_ERROR, nullptr);
    // The O format took a reference of its own, which must be dropped on every way out.
    JsonPtr params{params_reference};

    // Stored before the checks below so that their errors can carry it, and copied because
    // document is released before the request is answered.
    if (context != nullptr)
        request->context = g_strndup(context, CONTEXT_MAX);
    // Comes before the version check, so a client can ask without knowing a version.
    // request->method stays null, so this kind must not reach call_dbus_method.
    if (g_strcmp0(method, "getSupportedVersions") == 0) {
        request->kind = KIND_GET_SUPPORTED_VERSIONS;
        return nullptr;
    }
    if (WsErrorPtr version_error = check_api_version(request, api_version))
        return version_error;
    return select_method(request, method, params.get());
}

BusStage answer_supported_versions(Exchange &exchange, WsRequestPtr request)
{
    json_t *document = json_pack("{ s:{ s:[s] } }", "data", "apiVersions", API_VERSION);
    add_context(document, request->context);
    request.reset();
    print_json_reply(exchange, document);
    return {};
}

BusStage admit_unrestricted_only(Exchange &exchange, WsRequestPtr request)
{
    if (restricted_user != 0) {
        print_unauthorized(exchange, false);
        return {};
    }
    return {call_dbus_method, std::move(request)};
}

// What one read of AllowAnonymous gave; several requests may be admitted
// by one, each on its own.
struct AnonymousRead {
    bool read; // else error says why
    gboolean allowed;
    ErrorPtr error;
    bool no_connection;
};

AnonymousRead read_allow_anonymous(int bus_timeout_ms)
{
    AnonymousRead outcome{};
    GError *error = nullptr;
    ConnectionPtr connection = get_system_bus_unlogged(&error);
    if (!connection) {
        outcome.error.reset(error);
        outcome.no_connection = true;
        return outcome;
    }
    VariantPtr answer{g_dbus_connection_call_sync(
        connection.get(), SERVICE_BUS_NAME, SERVICE_OBJECT_PATH, "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", SERVICE_INTERFACE, "AllowAnonymous"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, &error)};
    connection.reset();
    outcome.error.reset(error);
    if (!answer)
        return outcome;
    // Anything but a boolean is no answer: a restricted caller must not get
    // data on a value the program cannot read.
    if (!g_variant_is_of_type(answer.get(), G_VARIANT_TYPE("(v)"))) {
        outcome.error.reset(g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                                        "Unexpected answer of type '%s' for AllowAnonymous",
                                        g_variant_get_type_string(answer.get())));
        return outcome;
    }
    GVariant *inner_raw = nullptr;
    g_variant_get(answer.get(), "(v)", &inner_raw);
    VariantPtr inner{inner_raw};
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN)) {
        outcome.error.reset(g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                                        "AllowAnonymous is of type '%s', not a boolean",
                                        g_variant_get_type_string(inner.get())));
        return outcome;
    }
    outcome.allowed = g_variant_get_boolean(inner.get());
    outcome.read = true;
    return outcome;
}

// Admits request by the read: false once its error reply or its 401 is
// written and request released.
bool admitted_by_read(Exchange &exchange, WsRequestPtr &request, const AnonymousRead &read)
{
    if (!read.read) {
        if (read.no_connection)
            log_message(LOG_LEVEL_FAILURE, MSG_NO_CONNECTION);
        WsErrorPtr ws_error =
            request_error(request.get(), INTERNAL_ERROR, MSG_READ_FAILED, read.error->message);
        log_message(LOG_LEVEL_FAILURE, ws_error->message);
        request.reset();
        generate_http_error_reply(exchange, std::move(ws_error));
        return false;
    }
    if (restricted_user != 0 && !read.allowed) {
        request.reset();
        print_unauthorized(exchange, true);
        return false;
    }
    return true;
}

int read_then_admit_anonymous(Exchange &exchange, WsRequestPtr request)
{
    if (!admitted_by_read(exchange, request, read_allow_anonymous(exchange.bus_timeout_ms)))
        return 0;
    return call_dbus_method(exchange, std::move(request));
}

// Every caller's AllowAnonymous is read first, which waits on the bus.
BusStage admit_anonymous_if_allowed(Exchange &, WsRequestPtr request)
{
    return {read_then_admit_anonymous, std::move(request)};
}

struct KindAnswer {
    RequestKind kind;
    // Answers, or hands back the stage that waits on the bus.
    BusStage (*answer)(Exchange &exchange, WsRequestPtr request);
};

// Indexed by RequestKind; each entry names its kind so that the compiler can
// check the order.
constexpr KindAnswer answer_by_kind[] = {
    {KIND_GET_SUPPORTED_VERSIONS, answer_supported_versions},
    {KIND_GET_PROPERTIES, admit_unrestricted_only},
    {KIND_GET_ALL_PROPERTIES, admit_unrestricted_only},
    {KIND_GET_ALL_UNRESTRICTED_PROPERTIES, admit_anonymous_if_allowed},
};

// The loop catches entries out of order, the size comparison a kind without an entry: a fifth kind
// with four entries stops the build.
constexpr bool is_indexed_by_kind()
{
    for (std::size_t i = 0; i < std::size(answer_by_kind); ++i)
        if (answer_by_kind[i].kind != static_cast<RequestKind>(i))
            return false;
    return std::size(answer_by_kind) == REQUEST_KIND_COUNT;
}
static_assert(is_indexed_by_kind(), "answer_by_kind must list every RequestKind in order");

} // namespace

// Names must match exactly, including case. kind and method are set before params are checked, so
// a returned error can leave the request partly filled.
WsErrorPtr select_method(WsRequest *request, const char *method, json_t *params)
{
    for (const ApiMethod &api_method : api_methods) {
        if (g_strcmp0(method, api_method.name) != 0)
            continue;
        request->kind = api_method.kind;
        request->method = api_method.service_method;
        return api_method.read_params(request, method, params);
    }
    return request_error(request, JSON_NO_SUCH_METHOD, MSG_UNKNOWN_METHOD, method);
}

BusStage start_json_request(Exchange &exchange, const char *body)
{
    json_error_t syntax;
    JsonPtr document{json_loads(body, 0, &syntax)};
    if (!document) {
        generate_http_error_reply(exchange, create_ws_error(MSG_SYNTAX, syntax.line, syntax.text,
                                                            JSON_SYNTAX_ERROR, nullptr));
        return {};
    }

    WsRequestPtr request{g_new0(WsRequest, 1)};
    WsErrorPtr error = read_envelope(document.get(), request.get());
    document.reset();
    if (error) {
        generate_http_error_reply(exchange, std::move(error));
        return {};
    }
    RequestKind kind = request->kind;
    return answer_by_kind[kind].answer(exchange, std::move(request));
}

CallKey call_key_of(WsRequest *request)
{
    // The request keeps its own reference, no longer floating.
    request->arguments = g_variant_take_ref(request->arguments);
    return {request->method, g_variant_ref(request->arguments)};
}

void release_call_key(CallKey &key)
{
    if (key.arguments != nullptr)
        g_variant_unref(std::exchange(key.arguments, nullptr));
}

bool calls_alike(const CallKey &key, const WsRequest *request)
{
    return g_strcmp0(key.method, request->method) == 0 &&
           g_variant_equal(key.arguments, request->arguments);
}

void run_shared_stages(SharedStage *stages, std::size_t count, int bus_timeout_ms)
{
    // At most one read and one call, each made once every request is here.
    AnonymousRead read{};
    bool reads = std::any_of(stages, stages + count, [](const SharedStage &shared) {
        return shared.stage.run == read_then_admit_anonymous;
    });
    if (reads)
        read = read_allow_anonymous(bus_timeout_ms);
    ServiceOutcome outcome{};
    bool called = false;
    for (std::size_t i = 0; i < count; ++i) {
        Exchange &exchange = *stages[i].exchange;
        WsRequestPtr request = std::move(stages[i].stage.request);
        if (stages[i].stage.run == read_then_admit_anonymous &&
            !admitted_by_read(exchange, request, read))
            continue;
        if (!called) {
            assert_nonnull(request->method);
            outcome = call_service(request->method, std::exchange(request->arguments, nullptr),
                                   bus_timeout_ms);
            called = true;
        }
        answer_from_service(exchange, std::move(request), outcome);
    }
}

int answer_json_request(Exchange &exchange, const char *body)
{
    BusStage stage = start_json_request(exchange, body);
    if (stage.run != nullptr)
        return stage.run(exchange, std::move(stage.request));
    return 0;
}

int handle_json_request(const char *body)
{
    Exchange exchange = cgi_exchange();
    return answer_json_request(exchange, body);
}
