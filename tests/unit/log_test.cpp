// The program's own log text: escaped and cut before any log library sees
// it, so that a text from a caller or the service forges no log line on any
// device.
#include "log_escapes.h"
#include "util.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class LoggableText : public testing::TestWithParam<log_escapes::EscapeCase> {};

TEST_P(LoggableText, WritesControlsAsOctalAndCutsBetweenCharacters)
{
    TextPtr logged{loggable_text(GetParam().message.c_str())};
    EXPECT_EQ(std::string(logged.get()), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoggableText, testing::ValuesIn(log_escapes::cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
