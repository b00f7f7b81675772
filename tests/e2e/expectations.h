// The check most end-to-end cases end with: a run that ended by itself,
// wrote nothing to standard error, and answered and logged as the row says,
// the texts of the libraries filled in.
#ifndef TESSIVO_TESTS_E2E_EXPECTATIONS_H
#define TESSIVO_TESTS_E2E_EXPECTATIONS_H

#include "harness.h"
#include "library_texts.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

inline void expect_reply_and_log(const harness::CgiResult &result, const std::string &reply,
                                 const std::vector<std::string> &log)
{
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.output, library_texts::filled_reply(reply));
    EXPECT_EQ(harness::log_lines(result), library_texts::filled_log(log));
}

// And the service saw these calls (none: the setting has no service).
inline void expect_reply_log_and_calls(const harness::CgiResult &result, const std::string &reply,
                                       const std::vector<std::string> &log, const harness::ServiceSetting &setting,
                                       const std::optional<harness::CallLines> &calls)
{
    expect_reply_and_log(result, reply, log);
    EXPECT_EQ(setting.calls(), calls);
}

#endif
