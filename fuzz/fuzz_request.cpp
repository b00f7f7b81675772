// The whole request handling, from the body text to the reply bytes, against
// a fake device-information service on a private bus.
// Input: one byte of scenario (bit 0: the caller is restricted; bits 1-2:
// what AllowAnonymous reads as; bits 3-5: how GetAll and Get answer), then
// the body text.
#include "harness.h"
#include "reply_check.h"
#include "request.h"
#include "service.h"
#include "util.h"

#include <cstring>

namespace {

using harness::Answer;

// The bus dies with the process, also when libFuzzer ends it on a crash.
struct Fixture {
    // Declared first because the service needs its address. Members are destroyed in reverse, so
    // the kept connection goes first, then the service, and the bus last.
    harness::PrivateBus bus;
    harness::FakeService service{bus.address()};
    // Holding the program's bus connection makes each call reuse it.
    ConnectionPtr kept_connection;
};
Fixture *fixture;

void end_fixture()
{
    delete fixture;
}

// The order is fixed: the two scenario bits are cast straight to this type, and its value then
// indexes anonymous_answers.
enum class Anonymous { allowed, refused, unreadable, not_boolean };
// The null entry stands for a read that fails: the service then answers with a D-Bus error instead
// of a value.
const char *const anonymous_answers[] = {"(<true>,)", "(<false>,)", nullptr, "(<'yes'>,)"};

const char SAMPLE[] =
    "({'Brand': 'Orvane', 'Secret': 's3cr3t', 'SerialNumber': 'ABC123', 'BuildDate': ''},)";

// Modes 0 and 1 are well-formed dictionaries, 2 to 4 are D-Bus errors, and 5 to 7 are values of
// the wrong type. The modulo drops the scenario's top two bits, so they change nothing.
Answer property_answer(unsigned mode)
{
    switch (mode % 8) {
    case 0: return Answer::value(SAMPLE);
    case 1: return Answer::value("(@a{ss} {},)");
    case 2: return Answer::error("com.orvane.Tessivo1.Error.InvalidPropertyName", "no such property");
    case 3: return Answer::error("org.freedesktop.systemd1.ShuttingDown", "going down");
    case 4: return Answer::error("org.freedesktop.DBus.Error.Failed", "broken");
    case 5: return Answer::value("(['Brand'],)");
    case 6: return Answer::value("({'Brand': <'x'>},)");
    default: return Answer::value("()");
    }
}

bool is_property_call(const harness::Call &call)
{
    return call.interface == SERVICE_INTERFACE;
}

// Judges the reply together with the calls the service recorded, so a property fetch made too
// early fails even when the reply gives nothing away.
void check_access(const fuzz::Reply &reply, bool restricted, Anonymous anonymous,
                  const std::string &output)
{
    bool unauthorized = reply.form == fuzz::ReplyForm::Unauthorized ||
                        reply.form == fuzz::ReplyForm::UnauthorizedWithBody;
    if (unauthorized && !restricted)
        fuzz::fail("an unrestricted caller was refused", output);
    if (reply.form == fuzz::ReplyForm::UnauthorizedWithBody && anonymous != Anonymous::refused)
        fuzz::fail("anonymous access refused while allowed", output);

    // Calls are walked in order. Any call outside the service's own interface counts as asking for
    // the allowance, and for a restricted caller it must come before the first property call.
    bool asked_allowance = false;
    for (const harness::Call &call : fixture->service.calls()) {
        if (!is_property_call(call)) {
            asked_allowance = true;
            continue;
        }
        if (restricted && (!asked_allowance || anonymous != Anonymous::allowed))
            fuzz::fail("the service was asked for a restricted caller's properties", output);
    }
    if (reply.form != fuzz::ReplyForm::Json || !restricted)
        return;
    const json_t *list = json_object_get(json_object_get(reply.document.get(), "data"),
                                         "propertyList");
    // Errors and replies to other methods carry no property list, so there is nothing more to
    // check.
    if (list == nullptr)
        return;
    if (anonymous != Anonymous::allowed)
        fuzz::fail("a restricted caller got property data", output);
    const char *name = nullptr;
    json_t *value = nullptr;
    json_object_foreach(const_cast<json_t *>(list), name, value)
        if (!fuzz::is_unrestricted_name(name))
            fuzz::fail(std::string("a restricted caller got ") + name, output);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_glib_log();
    fixture = new Fixture;
    atexit(end_fixture);
    // Set before the connection below is opened, so that it reaches the private bus and not the
    // machine's own.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", fixture->bus.address().c_str(), 1);
    // TESSIVO_FUZZ_FRESH_BUS=1 lets every call connect anew, as the program does.
    const char *fresh = getenv("TESSIVO_FUZZ_FRESH_BUS");
    if (fresh == nullptr || strcmp(fresh, "1") != 0)
        fixture->kept_connection = get_system_bus(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    bool restricted = (data[0] & 1) != 0;
    // For example, byte 0x0B gives a restricted caller, 1 (refused) here, and property mode 1, the
    // empty dictionary.
    auto anonymous = static_cast<Anonymous>((data[0] >> 1) & 3);
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);

    harness::FakeService &service = fixture->service;
    // check_access reads the recorded calls, which must belong to this input alone.
    service.reset();
    if (const char *text = anonymous_answers[static_cast<int>(anonymous)])
        service.answer("AllowAnonymous", Answer::value(text));
    else
        service.answer("AllowAnonymous", Answer::error("org.freedesktop.DBus.Error.Failed", "no"));
    Answer answer = property_answer(data[0] >> 3);
    service.answer("GetAll", answer);
    service.answer("Get", answer);

    // A global that outlives the input, so it is set on every run.
    restricted_user = restricted ? 1 : 0;
    fuzz::CapturedOutput capture;
    // Passed as a C string, so the handler sees the body only up to its first NUL byte.
    answer_json_request(capture.exchange(), body.c_str());
    std::string output = capture.text();

    fuzz::Reply reply = fuzz::check_one_reply(output);
    check_access(reply, restricted, anonymous, output);
    return 0;
}
