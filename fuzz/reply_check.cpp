/*
 * Judges a reply by exact comparison first and by parsing last: check_one_reply tries three fixed
 * texts, and only output that equals none of them must carry the JSON header, one line and a
 * document that check_document accepts. Every broken rule ends in fail, which does not return, so
 * each check can rely on those before it. CapturedOutput gathers such text in a memory stream,
 * while quiet_glib_log changes log settings for the whole process and so affects only messages
 * logged after it.
 */
#include "reply_check.h"

#include "harness.h"

#include <cstdlib>
#include <cstring>

namespace fuzz {

namespace {

const std::string JSON_HEADER = "Content-Type: application/json;charset=utf-8\n\n";

const char *const document_members[] = {"apiVersion", "error", "data", "context"};

bool is_document_member(const char *key)
{
    for (const char *member : document_members)
        if (strcmp(member, key) == 0)
            return true;
    return false;
}

void check_document(const json_t *document, const std::string &output)
{
    if (!json_is_object(document))
        fail("reply document is not an object", output);
    const char *key = nullptr;
    json_t *value = nullptr;
    json_object_foreach(const_cast<json_t *>(document), key, value)
        if (!is_document_member(key))
            fail(std::string("unexpected member ") + key, output);

    const json_t *version = json_object_get(document, "apiVersion");
    // json_string_value gives null for a value that is not a string, and g_strcmp0 takes null as
    // unequal to any text, so a numeric apiVersion fails here too.
    if (version != nullptr && g_strcmp0(json_string_value(version), API_VERSION) != 0)
        fail("apiVersion is not \"1.3\"", output);
    const json_t *context = json_object_get(document, "context");
    if (context != nullptr && !json_is_string(context))
        fail("context is not a string", output);

    const json_t *error = json_object_get(document, "error");
    const json_t *data = json_object_get(document, "data");
    // Equal results mean both members are missing or both are present; past this line a null error
    // implies that data is there.
    if ((error == nullptr) == (data == nullptr))
        fail("reply has both or neither of error and data", output);
    if (error != nullptr) {
        if (version == nullptr)
            fail("error reply without apiVersion", output);
        // With exactly two members and both names found, no third can hide; an error that is not
        // an object has size 0 and fails as well.
        if (json_object_size(error) != 2 || !json_is_integer(json_object_get(error, "code")) ||
            !json_is_string(json_object_get(error, "message")))
            fail("error is not {code, message}", output);
    } else if (!json_is_object(data)) {
        fail("data is not an object", output);
    }
}

} // namespace

[[noreturn]] void fail(const std::string &why, const std::string &output)
{
    fprintf(stderr, "reply check failed: %s\n--- reply (%zu bytes) ---\n", why.c_str(),
            output.size());
    fwrite(output.data(), 1, output.size(), stderr);
    fprintf(stderr, "\n--- end ---\n");
    abort();
}

Reply check_one_reply(const std::string &output)
{
    if (output == harness::UNAUTHORIZED)
        return {ReplyForm::Unauthorized, nullptr};
    if (output == harness::UNAUTHORIZED_WITH_BODY)
        return {ReplyForm::UnauthorizedWithBody, nullptr};
    if (output == harness::FALLBACK)
        return {ReplyForm::Fallback, nullptr};
    if (output.compare(0, JSON_HEADER.size(), JSON_HEADER) != 0)
        fail("no JSON header", output);
    std::string line = output.substr(JSON_HEADER.size());
    // The first line feed must also be the last byte: "{}\n" has it at 2 with size 3, while
    // "{}\n\n" has it at 2 with size 4 and fails. The empty test comes first because back() needs
    // a character.
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        fail("body is not one line", output);
    line.pop_back();
    json_error_t error;
    JsonPtr document{json_loads(line.c_str(), 0, &error)};
    if (!document)
        fail(std::string("body does not parse: ") + error.text, output);
    check_document(document.get(), output);
    return {ReplyForm::Json, std::move(document)};
}

CapturedOutput::CapturedOutput() : stream_(open_memstream(&buffer_, &size_))
{
    if (stream_ == nullptr)
        abort();
    exchange_ = stream_exchange(stream_);
}

CapturedOutput::~CapturedOutput()
{
    // Closing may still write to the buffer, so it comes before the free; the memory of
    // open_memstream is the caller's to release.
    fclose(stream_);
    free(buffer_);
}

std::string CapturedOutput::text()
{
    // buffer_ and size_ are only current after a flush. Copying by size keeps NUL bytes in the
    // text.
    fflush(stream_);
    return std::string(buffer_, size_);
}

namespace {

void print_serious(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
    // Read as bits: the program's level 256 is no value of the enumeration.
    unsigned bits = 0;
    memcpy(&bits, &level, sizeof bits);
    if ((bits & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0)
        fprintf(stderr, "GLib: %s\n", message);
}

} // namespace

void quiet_glib_log()
{
    g_log_set_default_handler(print_serious, nullptr);
    // GLib calls the handler before it aborts on a fatal level, so the message is still printed.
    g_log_set_always_fatal(
        GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
}

// The names open to restricted callers, written out again so that the
// program's own list is checked rather than trusted.
const char *const open_names[] = {
    "Brand",    "BuildDate",   "HardwareID",   "ProdFullName", "ProdNbr", "ProdShortName",
    "ProdType", "ProdVariant", "SerialNumber", "Version",      "WebURL",
};

bool is_unrestricted_name(const char *name)
{
    for (const char *entry : open_names)
        if (strcmp(entry, name) == 0)
            return true;
    return false;
}

} // namespace fuzz
