/*
 * Puts a DeviceConfig on the bus as a read-only object. Registration gives GDBus the parsed
 * interface data, the vtable and a pointer to the config, which comes back to the handlers as
 * their last argument. Method calls go through the methods table to an answer function, property
 * reads to on_get_property. Each method call must end in exactly one reply, values or an error,
 * because replying uses up the invocation.
 */
#include "device_object.h"

#include "handles.h"

#include <string>

namespace deviceinfo {

namespace {

// GDBus checks the arguments of a call against these signatures before on_method_call runs, which
// is why answer_get can unpack "(as)" unchecked. A method declared here also needs a row in the
// methods table.
constexpr char INTROSPECTION[] = R"(<node>
  <interface name="com.orvane.Tessivo1">
    <method name="GetAll">
      <arg name="properties" type="a{ss}" direction="out"/>
    </method>
    <method name="Get">
      <arg name="names" type="as" direction="in"/>
      <arg name="properties" type="a{ss}" direction="out"/>
    </method>
    <property name="AllowAnonymous" type="b" access="read"/>
  </interface>
</node>)";

void reply_properties(GDBusMethodInvocation *invocation, GVariantBuilder *entries)
{
    // The format takes over the contents of the builder, so callers must not clear it afterwards.
    // The outer parentheses are needed because a method's results always travel as a tuple, even a
    // single one.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{ss})", entries));
}

void answer_get_all(const DeviceConfig &config, GVariant *, GDBusMethodInvocation *invocation)
{
    GVariantBuilder entries;
    // With the type given up front, a config without properties still yields a valid, empty
    // dictionary.
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a{ss}"));
    for (const auto &[name, value] : config.properties)
        g_variant_builder_add(&entries, "{ss}", name.c_str(), value.c_str());
    reply_properties(invocation, &entries);
}

// Answers the names in the order asked, or refuses the first unknown one.
void answer_get(const DeviceConfig &config, GVariant *parameters, GDBusMethodInvocation *invocation)
{
    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a{ss}"));
    GVariantIter *iter = nullptr;
    g_variant_get(parameters, "(as)", &iter);
    VariantIterPtr names{iter};
    const char *name = nullptr;
    // "&s" lends a pointer into parameters instead of a copy, so name must not be freed.
    while (g_variant_iter_next(names.get(), "&s", &name)) {
        const std::string *value = config.find(name);
        if (value == nullptr) {
            std::string message = std::string("Unknown property '") + name + "'";
            // This builder never reaches reply_properties, so the entries gathered so far are
            // freed here. If "A" is known and "B" is not, asking for both returns the error alone,
            // with no partial answer.
            g_variant_builder_clear(&entries);
            g_dbus_method_invocation_return_dbus_error(invocation, INVALID_PROPERTY_NAME,
                                                       message.c_str());
            return;
        }
        g_variant_builder_add(&entries, "{ss}", name, value->c_str());
    }
    reply_properties(invocation, &entries);
}

using MethodAnswer = void (*)(const DeviceConfig &, GVariant *, GDBusMethodInvocation *);
struct Method {
    const char *name;
    MethodAnswer answer;
};
constexpr Method methods[] = {{"GetAll", answer_get_all}, {"Get", answer_get}};

void on_method_call(GDBusConnection *, const char *, const char *, const char *,
                    const char *method_name, GVariant *parameters,
                    GDBusMethodInvocation *invocation, gpointer config)
{
    for (const Method &method : methods) {
        if (g_strcmp0(method.name, method_name) == 0) {
            method.answer(*static_cast<const DeviceConfig *>(config), parameters, invocation);
            return;
        }
    }
    // Introspection data and this table disagree; GDBus only routes declared methods.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No such method '%s'", method_name);
}

GVariant *on_get_property(GDBusConnection *, const char *, const char *, const char *,
                          const char *property_name, GError **error, gpointer config)
{
    // The new variant is floating and GDBus takes it over. On the other path, null together with a
    // set error makes GDBus send an error reply.
    if (g_strcmp0(property_name, "AllowAnonymous") == 0)
        return g_variant_new_boolean(static_cast<const DeviceConfig *>(config)->allow_anonymous);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property '%s'",
                property_name);
    return nullptr;
}

const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};

} // namespace

guint register_device_object(GDBusConnection *connection, const DeviceConfig &config,
                             GError **error)
{
    NodeInfoPtr node{g_dbus_node_info_new_for_xml(INTROSPECTION, error)};
    // The parser has filled in error by then, so the caller can report it as it does a failed
    // registration.
    if (!node)
        return 0;
    // The result is borrowed from node. INTERFACE_NAME has to equal the name in the XML, or the
    // lookup finds nothing.
    GDBusInterfaceInfo *interface = g_dbus_node_info_lookup_interface(node.get(), INTERFACE_NAME);
    // The registration keeps its own reference to the interface data.
    return g_dbus_connection_register_object(connection, OBJECT_PATH, interface, &vtable,
                                             const_cast<DeviceConfig *>(&config), nullptr, error);
}

} // namespace deviceinfo
