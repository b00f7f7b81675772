/* The least work that GLib and jansson allow for each API method: read the
 * body, parse it, make the same D-Bus calls on a fresh connection each and
 * print the same reply bytes. No checks at all; for a well-formed request
 * from an operator it answers what tessivo.cgi answers. Not shipped.
 * Built with YARDSTICK_FASTCGI it is the persistent yardstick: a libfcgi
 * responder that answers request after request on standard input's
 * listening socket over one kept bus connection. */
#ifdef YARDSTICK_FASTCGI
#include <fcgiapp.h>
#endif
#include <gio/gio.h>
#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *const unrestricted[] = {
    "Brand",    "BuildDate",   "HardwareID",   "ProdFullName", "ProdNbr", "ProdShortName",
    "ProdType", "ProdVariant", "SerialNumber", "Version",      "WebURL",  NULL,
};

/* g_bus_get_sync hands out GIO's shared connection: the persistent
 * yardstick holds one reference for its life, so every call reuses it. */
static GVariant *call(const char *interface, const char *method, GVariant *arguments)
{
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
    GVariant *answer = g_dbus_connection_call_sync(bus, "com.orvane.Tessivo1",
                                                   "/com/orvane/Tessivo1", interface, method,
                                                   arguments, NULL, G_DBUS_CALL_FLAGS_NONE, -1,
                                                   NULL, NULL);
    g_object_unref(bus);
    return answer;
}

static int listed(const char *name)
{
    for (const char *const *entry = unrestricted; *entry != NULL; ++entry)
        if (strcmp(name, *entry) == 0)
            return 1;
    return 0;
}

static json_t *property_reply(GVariant *answer, int filtered)
{
    json_t *properties = json_object();
    GVariant *dictionary = g_variant_get_child_value(answer, 0);
    g_variant_unref(answer);
    GVariantIter entries;
    g_variant_iter_init(&entries, dictionary);
    const char *key, *value;
    while (g_variant_iter_next(&entries, "{&s&s}", &key, &value))
        if (!filtered || listed(key))
            json_object_set_new(properties, key, json_string(value));
    g_variant_unref(dictionary);
    return json_pack("{ s:s, s { s:o } }", "apiVersion", "1.3", "data", "propertyList",
                     properties);
}

static json_t *supported_versions(json_t *request)
{
    (void)request;
    return json_pack("{ s:{ s:[s] } }", "data", "apiVersions", "1.3");
}

static json_t *all_properties(json_t *request)
{
    (void)request;
    return property_reply(call("com.orvane.Tessivo1", "GetAll", g_variant_new("()")), 0);
}

static json_t *unrestricted_properties(json_t *request)
{
    (void)request;
    g_variant_unref(call("org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "com.orvane.Tessivo1", "AllowAnonymous")));
    return property_reply(call("com.orvane.Tessivo1", "GetAll", g_variant_new("()")), 1);
}

static json_t *chosen_properties(json_t *request)
{
    json_t *list = json_object_get(json_object_get(request, "params"), "propertyList");
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (size_t i = 0, count = json_array_size(list); i < count; ++i)
        g_variant_builder_add(&names, "s", json_string_value(json_array_get(list, i)));
    return property_reply(call("com.orvane.Tessivo1", "Get", g_variant_new("(as)", &names)), 0);
}

static const struct {
    const char *name;
    json_t *(*answer)(json_t *request);
} methods[] = {
    {"getSupportedVersions", supported_versions},
    {"getAllProperties", all_properties},
    {"getAllUnrestrictedProperties", unrestricted_properties},
    {"getProperties", chosen_properties},
};

/* The reply text for one request body, allocated by jansson. */
static char *answer(const char *body)
{
    json_t *request = json_loads(body, 0, NULL);
    const char *method = json_string_value(json_object_get(request, "method"));
    json_t *reply = NULL;
    for (size_t i = 0; i < G_N_ELEMENTS(methods); ++i)
        if (strcmp(method, methods[i].name) == 0)
            reply = methods[i].answer(request);
    json_t *context = json_object_get(request, "context");
    if (context != NULL)
        json_object_set(reply, "context", context);
    json_decref(request);

    char *text = json_dumps(reply, 0);
    json_decref(reply);
    return text;
}

static const char header[] = "Content-Type: application/json;charset=utf-8\n\n";

#ifdef YARDSTICK_FASTCGI
int main(void)
{
    GDBusConnection *kept = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
    FCGX_Request request;
    FCGX_Init();
    FCGX_InitRequest(&request, 0, 0);
    while (FCGX_Accept_r(&request) >= 0) {
        size_t length = strtoul(FCGX_GetParam("CONTENT_LENGTH", request.envp), NULL, 10);
        char *body = malloc(length + 1);
        int got = FCGX_GetStr(body, (int)length, request.in);
        body[got > 0 ? got : 0] = '\0';
        char *text = answer(body);
        free(body);
        FCGX_PutS(header, request.out);
        FCGX_PutS(text, request.out);
        FCGX_PutS("\n", request.out);
        free(text);
        /* Closed at once: libfcgi would wait for the server to close first. */
        FCGX_Detach(&request);
        FCGX_Finish_r(&request);
    }
    g_object_unref(kept);
    return 0;
}
#else
int main(void)
{
    size_t length = strtoul(getenv("CONTENT_LENGTH"), NULL, 10);
    char *body = malloc(length + 1);
    body[fread(body, 1, length, stdin)] = '\0';
    char *text = answer(body);
    free(body);
    fputs(header, stdout);
    fputs(text, stdout);
    fputs("\n", stdout);
    free(text);
    return 0;
}
#endif
