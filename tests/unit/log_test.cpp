// The program's own log text: escaped and cut before any log library sees
// it, so that a text from a caller or the service forges no log line on any
// device.
#include "log_escapes.h"
#include "util.h"

#include <glib.h>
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

void keep_message(const gchar *, GLogLevelFlags, const gchar *message, gpointer kept)
{
    static_cast<std::string *>(kept)->append(message);
}

TEST(LogMessage, LogsTheEscapedText)
{
    std::string kept;
    guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_MASK, keep_message, &kept);
    log_message(LOG_LEVEL_FAILURE, "a\nforged: \x1b[2J");
    g_log_remove_handler(nullptr, handler);
    EXPECT_EQ(kept, "a#012forged: #033[2J");
}

} // namespace
