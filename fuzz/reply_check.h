// What every fuzzer asks of the bytes the program wrote: exactly one reply.
#ifndef TESSIVO_FUZZ_REPLY_CHECK_H
#define TESSIVO_FUZZ_REPLY_CHECK_H

#include "handles.h"
#include "reply.h"

#include <cstdio>
#include <string>

namespace fuzz {

enum class ReplyForm { Json, Fallback, Unauthorized, UnauthorizedWithBody };

// jansson's json_decref is static inline, so g++ takes JsonPtr for a type of
// internal linkage in a header; its code is the same in every file.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
struct Reply {
    ReplyForm form;
    JsonPtr document; // Json only: the parsed document, checked for its shape
};
#pragma GCC diagnostic pop

// Aborts, printing the reply, when it is not one header block followed by
// one JSON line that json_loads accepts, the fallback body, or a 401 form.
// A JSON document is an object with apiVersion "1.3" (or none, for the
// versions answer), exactly one of error {code, message} and data, and
// optionally a string context.
Reply check_one_reply(const std::string &output);

[[noreturn]] void fail(const std::string &why, const std::string &output);

// Captures what the program writes in memory.
class CapturedOutput {
public:
    CapturedOutput();
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;
    std::string text();
    Exchange &exchange() { return exchange_; }

private:
    char *buffer_ = nullptr;
    std::size_t size_ = 0;
    FILE *stream_ = nullptr;
    Exchange exchange_{};
};

// Log messages go nowhere; warnings and criticals abort, as the
// G_DEBUG=fatal-criticals of the end-to-end tests make them do.
void quiet_glib_log();

bool is_unrestricted_name(const char *name);

} // namespace fuzz

#endif
