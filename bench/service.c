/* A fast device-information service for benchmarks: N generated properties,
 * answers prepared once so that the service's own cost stays small next to
 * the program's.
 * Usage: bench_service N READY_FILE  (the bus is DBUS_SYSTEM_BUS_ADDRESS) */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

/* Answers D-Bus calls from data laid out before the main loop starts. build_properties fills both
   a finished reply holding every property and a hash table for lookups by name; method_call
   returns the first as it is or has chosen_answer assemble a selection from the second. GDBus
   checks incoming calls against this XML, so the handlers need no checks of their own. main
   registers the object before it asks for the bus name, and the ready file appears only once the
   name is held. */
static const char introspection[] =
    "<node><interface name='com.orvane.Tessivo1'>"
    "<method name='GetAll'><arg type='a{ss}' direction='out'/></method>"
    "<method name='Get'><arg type='as' direction='in'/><arg type='a{ss}' direction='out'/></method>"
    "<property name='AllowAnonymous' type='b' access='read'/>"
    "</interface></node>";

/* The real names come first, so filtering for restricted callers has work. */
static const char *const known_names[] = {
    "Brand",    "BuildDate",   "HardwareID",   "ProdFullName", "ProdNbr", "ProdShortName",
    "ProdType", "ProdVariant", "SerialNumber", "Version",      "WebURL",
};

static GVariant *all_answer;   /* "(a{ss})", every property */
static GHashTable *values;     /* name -> value */
static const char *ready_file;

static void build_properties(unsigned count)
{
    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a{ss}"));
    /* The table keeps the pointers it is given and has no free functions, so the names and values
       allocated below live as long as the process. */
    values = g_hash_table_new(g_str_hash, g_str_equal);
    for (unsigned i = 0; i < count; ++i) {
        /* A count of 13 gives the 11 known names, then Property11 and Property12; a count below 11
           gives only the first of the known names. */
        char *name = i < G_N_ELEMENTS(known_names) ? g_strdup(known_names[i])
                                                   : g_strdup_printf("Property%u", i);
        char *value = g_strdup_printf("value of property %u", i);
        g_variant_builder_add(&entries, "{ss}", name, value);
        g_hash_table_insert(values, name, value);
    }
    /* g_variant_new uses up the builder and returns a floating reference. Sinking it makes this
       variable an owner, so the answer outlives the calls that send it. */
    all_answer = g_variant_ref_sink(g_variant_new("(a{ss})", &entries));
}

static GVariant *chosen_answer(GVariant *parameters)
{
    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a{ss}"));
    GVariantIter *names;
    const char *name;
    g_variant_get(parameters, "(as)", &names);
    /* "&s" lends a pointer into parameters, so name is not freed. Unknown names are left out, a
       name asked for twice is listed twice, and an empty list gives an empty dictionary. */
    while (g_variant_iter_next(names, "&s", &name)) {
        const char *value = g_hash_table_lookup(values, name);
        if (value != NULL)
            g_variant_builder_add(&entries, "{ss}", name, value);
    }
    g_variant_iter_free(names);
    return g_variant_new("(a{ss})", &entries);
}

static void method_call(GDBusConnection *connection, const char *sender, const char *path,
                        const char *interface, const char *method, GVariant *parameters,
                        GDBusMethodInvocation *invocation, gpointer data)
{
    (void)connection, (void)sender, (void)path, (void)interface, (void)data;
    /* The interface declares only two methods, so whatever is not GetAll is Get, with its "(as)"
       arguments already checked by GDBus. A method added to the XML needs its own branch here. */
    if (g_str_equal(method, "GetAll"))
        g_dbus_method_invocation_return_value(invocation, g_variant_ref(all_answer));
    else
        g_dbus_method_invocation_return_value(invocation, chosen_answer(parameters));
}

static GVariant *get_property(GDBusConnection *connection, const char *sender, const char *path,
                              const char *interface, const char *property, GError **error,
                              gpointer data)
{
    (void)connection, (void)sender, (void)path, (void)interface, (void)property, (void)error,
        (void)data;
    /* AllowAnonymous is the only property declared, so its name need not be looked at. */
    return g_variant_new_boolean(TRUE);
}

/* There is no setter because the one property is read-only. */
static const GDBusInterfaceVTable vtable = {method_call, get_property, NULL, {0}};

static void name_acquired(GDBusConnection *connection, const char *name, gpointer data)
{
    (void)connection, (void)name, (void)data;
    /* GLib writes a temporary file and renames it, so whoever waits for this file does not find it
       half written. The length of -1 means up to the NUL. */
    if (!g_file_set_contents(ready_file, "ready\n", -1, NULL))
        exit(1);
}

static void name_lost(GDBusConnection *connection, const char *name, gpointer data)
{
    (void)connection, (void)name, (void)data;
    /* Runs when the name cannot be had, when another owner takes it or when the bus connection
       closes. Ending here keeps the service from running on unreachable under its name. */
    exit(1);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s N READY_FILE\n", argv[0]);
        return 2;
    }
    ready_file = argv[2];
    /* Must come before the object is registered, since the handlers use all_answer and values
       without testing them for NULL. */
    build_properties((unsigned)strtoul(argv[1], NULL, 10));

    GError *error = NULL;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    GDBusNodeInfo *node = bus ? g_dbus_node_info_new_for_xml(introspection, &error) : NULL;
    /* Each step runs only if the one before it succeeded, so error is set by the step that failed
       and can be printed below. */
    if (node == NULL || g_dbus_connection_register_object(bus, "/com/orvane/Tessivo1",
                                                          node->interfaces[0], &vtable, NULL,
                                                          NULL, &error) == 0) {
        fprintf(stderr, "bench_service: %s\n", error->message);
        return 1;
    }
    /* REPLACE takes the name from an owner that permits it. The outcome arrives through the two
       callbacks, which need the main loop below to run. */
    g_bus_own_name_on_connection(bus, "com.orvane.Tessivo1", G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                 name_acquired, name_lost, NULL, NULL);
    /* Nothing quits this loop, so the process ends through exit in a callback or by a signal. */
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
