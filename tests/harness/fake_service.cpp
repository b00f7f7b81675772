/*
 * Calls arrive on GIO's worker thread, where filter() picks those for the service's object path
 * and handle() records each one, looks up its scripted answer and sends the reply. The test's own
 * thread fills the script with answer() and reads the record with calls(), so mutex_ guards the
 * script, the record, the counters and the list of delayed senders. An Answer is a plain struct
 * that frees nothing itself: once stored, its raw tuple belongs to answers_, and the code that
 * removes an entry drops the reference.
 */
#include "fake_service.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace harness {

Answer Answer::value(std::string gvariant_text)
{
    Answer a;
    a.body = std::move(gvariant_text);
    return a;
}

// Sinking turns the floating reference of a fresh GVariant into a full one, so the tuple lives on
// until the entry in answers_ is replaced or cleared.
Answer Answer::tuple(GVariant *owned_tuple)
{
    Answer a;
    a.raw = g_variant_ref_sink(owned_tuple);
    return a;
}

Answer Answer::error(std::string name, std::string message)
{
    Answer a;
    a.kind = Error;
    a.error_name = std::move(name);
    a.error_message = std::move(message);
    return a;
}

Answer Answer::silence()
{
    Answer a;
    a.kind = Silence;
    return a;
}

Answer Answer::disconnect()
{
    Answer a;
    a.kind = Disconnect;
    return a;
}

// The copy takes no further reference to raw, so just one of the two Answers may be given to
// answer(): the map drops one reference for each entry.
Answer Answer::later(int delay) const
{
    Answer a = *this; // raw passes on, as Answer copies always do
    a.delay_ms = delay;
    return a;
}

Answer Answer::stamped(std::string gvariant_text)
{
    Answer a = value(std::move(gvariant_text));
    a.numbered = true;
    return a;
}

FakeService::FakeService(const std::string &bus_address) : address_(bus_address)
{
    connect();
}

FakeService::~FakeService()
{
    // The threads are taken out under the lock but joined outside it, as handle() may need the
    // mutex meanwhile. Joining comes before the close, so that answers still waiting go out on an
    // open connection.
    std::vector<std::thread> delayed;
    {
        std::lock_guard lock(mutex_);
        delayed.swap(delayed_);
    }
    for (std::thread &sender : delayed)
        sender.join();
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    for (auto &entry : answers_)
        if (entry.second.raw != nullptr)
            g_variant_unref(entry.second.raw);
}

void FakeService::connect()
{
    GError *error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("fake service: " + message);
    }
    // An answer of kind Disconnect closes the connection on purpose, and that must not end the
    // test process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // The filter is in place before the name is asked for, so no call sent to the name can slip
    // past it.
    g_dbus_connection_add_filter(connection_, filter, this, nullptr);
    GVariant *reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "com.orvane.Tessivo1", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("fake service: " + message);
    }
    g_variant_unref(reply);
}

// The map takes over the reference in answer.raw. A key scripted before gives up its old tuple
// first, since assigning an Answer would only overwrite the pointer.
void FakeService::answer(const std::string &key, Answer answer)
{
    std::lock_guard lock(mutex_);
    auto found = answers_.find(key);
    if (found != answers_.end() && found->second.raw != nullptr)
        g_variant_unref(found->second.raw);
    answers_[key] = std::move(answer);
}

// Forgets script, record and counters, so stamped answers start again at 1. A connection closed by
// a Disconnect answer is replaced. That happens after the lock is released, because connect()
// waits for the bus while a call may already reach handle(), which needs the mutex.
void FakeService::reset()
{
    {
        std::lock_guard lock(mutex_);
        for (auto &entry : answers_)
            if (entry.second.raw != nullptr)
                g_variant_unref(entry.second.raw);
        answers_.clear();
        calls_.clear();
        counted_.clear();
    }
    if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) {
        g_object_unref(connection_);
        connection_ = nullptr;
        connect();
    }
}

// Returns a copy made under the lock, so the caller can walk it while more calls come in.
std::vector<Call> FakeService::calls()
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeService::call_lines()
{
    std::vector<std::string> lines;
    for (const Call &call : calls())
        lines.push_back(call.interface + "." + call.member + " " + call.arguments);
    return lines;
}

// GIO passes outgoing messages and replies through here too; they are handed back untouched.
// Returning null tells GIO that the message was dealt with, which makes this function drop its
// reference and keeps GIO from sending an answer of its own.
GDBusMessage *FakeService::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                  gpointer self)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_path(message), "/com/orvane/Tessivo1") != 0)
        return message;
    static_cast<FakeService *>(self)->handle(message);
    g_object_unref(message);
    return nullptr;
}

void FakeService::handle(GDBusMessage *message)
{
    Call call;
    call.interface = g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "";
    call.member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
    call.sender = g_dbus_message_get_sender(message) ? g_dbus_message_get_sender(message) : "";
    GVariant *body = g_dbus_message_get_body(message);
    if (body != nullptr) {
        char *text = g_variant_print(body, TRUE);
        call.arguments = text;
        g_free(text);
    } else {
        call.arguments = "()";
    }

    // A property read is scripted under the property's name: Get with ('com.orvane.Tessivo1',
    // 'AllowAnonymous') looks up "AllowAnonymous". A method of the service's own interface goes by
    // its member name. Other calls get the empty key, so a GetAll on the Properties interface is
    // not mistaken for the service's GetAll.
    std::string key = call.member;
    if (call.interface == "org.freedesktop.DBus.Properties" && call.member == "Get" && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
        const char *property = nullptr;
        g_variant_get(body, "(&s&s)", nullptr, &property);
        key = property;
    } else if (call.interface != "com.orvane.Tessivo1") {
        key.clear();
    }

    Answer answer;
    bool scripted = false;
    std::size_t number = 0;
    {
        std::lock_guard lock(mutex_);
        // Recorded and counted before the answer is chosen, so calls that get silence, a
        // disconnect or an error show up as well.
        calls_.push_back(call);
        number = ++counted_[key];
        auto found = answers_.find(key);
        if (found != answers_.end()) {
            answer = found->second;
            // A reference for this reply alone: answer() or reset() may drop the map's while the
            // reply is being built.
            if (answer.raw != nullptr)
                g_variant_ref(answer.raw);
            scripted = true;
        }
    }
    if (!scripted)
        answer = Answer::error("org.freedesktop.DBus.Error.UnknownMethod", "No such method " + key);

    GDBusMessage *reply = nullptr;
    switch (answer.kind) {
    case Answer::Silence:
        return;
    case Answer::Disconnect:
        // Closed without waiting, because this runs on GIO's worker thread, which has to carry out
        // the close.
        g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
        return;
    case Answer::Error:
        reply = g_dbus_message_new_method_error_literal(message, answer.error_name.c_str(),
                                                        answer.error_message.c_str());
        break;
    case Answer::Value: {
        GVariant *value = answer.raw;
        if (value == nullptr) {
            std::string text = answer.body;
            // For the third call of a key, "(#,)" becomes "(3,)". The digits put in hold no "#",
            // so searching from the start again comes to an end.
            for (std::size_t at = text.find('#'); answer.numbered && at != std::string::npos; at = text.find('#'))
                text.replace(at, 1, std::to_string(number));
            GError *error = nullptr;
            value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
            if (value == nullptr) {
                g_printerr("fake service: bad answer text %s: %s\n", answer.body.c_str(), error->message);
                g_error_free(error);
                // Text that does not parse is a mistake in the test. An exception could not travel
                // from GIO's thread to the test, so the process ends here.
                abort();
            }
        }
        reply = g_dbus_message_new_method_reply(message);
        g_dbus_message_set_body(reply, value); // takes a reference of its own
        // Ours: g_variant_parse returns a full reference, as does the ref above.
        g_variant_unref(value);
        break;
    }
    }
    if (answer.delay_ms > 0) {
        // The thread owns the reply and a reference to the connection it came on, so reset() may
        // replace connection_ while the answer waits. Sleeping on a thread of its own leaves GIO's
        // worker free for other calls.
        GDBusConnection *connection = G_DBUS_CONNECTION(g_object_ref(connection_));
        std::lock_guard lock(mutex_);
        delayed_.emplace_back([connection, reply, delay = answer.delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(reply);
            g_object_unref(connection);
        });
        return;
    }
    g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
}

} // namespace harness
