// Texts that GIO and dbus-daemon write and that our replies and log lines
// pass on. A row names such a text by a placeholder; the test fills it in
// at run time with what the same libraries say in the same situation, so
// that the rows pin our bytes and not one release's wording.
#ifndef TESSIVO_TESTS_E2E_LIBRARY_TEXTS_H
#define TESSIVO_TESTS_E2E_LIBRARY_TEXTS_H

#include "harness.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace library_texts {

// The error message of a GetAll call to the service when ...
inline constexpr char NO_BUS[] = "@@no bus@@";                   // nothing listens at the bus address
inline constexpr char SERVICE_UNKNOWN[] = "@@service unknown@@"; // nobody owns the service's name
inline constexpr char NO_REPLY[] = "@@no reply@@";               // the service leaves during the call
inline constexpr char TIMED_OUT[] = "@@timed out@@";             // the service never answers

namespace detail {

inline std::string call_error(const std::string &placeholder)
{
    using harness::Answer;
    std::unique_ptr<harness::PrivateBus> bus;
    std::unique_ptr<harness::FakeService> service;
    std::string address = "unix:path=/nonexistent/tessivo-no-bus";
    int timeout_ms = -1;
    if (placeholder != NO_BUS) {
        bus = std::make_unique<harness::PrivateBus>();
        address = bus->address();
    }
    if (placeholder == NO_REPLY || placeholder == TIMED_OUT) {
        service = std::make_unique<harness::FakeService>(address);
        service->answer("GetAll", placeholder == NO_REPLY ? Answer::disconnect() : Answer::silence());
        timeout_ms = placeholder == TIMED_OUT ? 100 : -1; // the same error as after the default wait
    }
    GError *error = nullptr;
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection != nullptr) {
        GVariant *answer = g_dbus_connection_call_sync(
            connection, "com.orvane.Tessivo1", "/com/orvane/Tessivo1", "com.orvane.Tessivo1", "GetAll",
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
        if (answer != nullptr)
            g_variant_unref(answer);
        g_object_unref(connection);
    }
    std::string message = error != nullptr ? error->message : "(the call did not fail)";
    g_clear_error(&error);
    return message;
}

inline const std::string &text_of(const std::string &placeholder)
{
    static std::map<std::string, std::string> known;
    auto found = known.find(placeholder);
    if (found == known.end())
        found = known.emplace(placeholder, call_error(placeholder)).first;
    return found->second;
}

// As jansson writes a string's characters between its quotes.
inline std::string json_escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                snprintf(escape, sizeof escape, "\\u%04X", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

inline std::string filled(std::string text, bool json)
{
    for (const std::string placeholder : {NO_BUS, SERVICE_UNKNOWN, NO_REPLY, TIMED_OUT})
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at)) {
            std::string value = json ? json_escaped(text_of(placeholder)) : text_of(placeholder);
            text.replace(at, placeholder.size(), value);
            at += value.size();
        }
    return text;
}

} // namespace detail

// A reply with its placeholders filled in, escaped as in a JSON string.
inline std::string filled_reply(const std::string &reply)
{
    return detail::filled(reply, true);
}

// Log lines with their placeholders filled in.
inline std::vector<std::string> filled_log(std::vector<std::string> lines)
{
    for (std::string &line : lines)
        line = detail::filled(line, false);
    return lines;
}

} // namespace library_texts

#endif
