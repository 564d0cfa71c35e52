// The manual page (as the build fills it in) and the program must not disagree: every option the
// scanner knows, and every environment variable the client reads, is described in
// tessellar-updater(1).
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "app/Options.h"
#include "support/process.h"

namespace {

// The page as a reader sees its words: troff's escaped hyphens and font changes undone.
std::string PageText() {
  std::string source = testing_support::ReadFile(UPDATER_BINARY_DIR "/packaging/man/tessellar-updater.1");
  std::string text;
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\\' && i + 1 < source.size() && source[i + 1] == '-') {
      text += '-';
      ++i;
    } else if (source[i] == '\\' && i + 2 < source.size() && source[i + 1] == 'f') {
      i += 2;  // \fB, \fI, \fR, \fP
    } else {
      text += source[i];
    }
  }
  return text;
}

bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Present as a word of its own: "-d" is not found inside "--dump" or "-dx".
bool HasWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    bool startOk = at == 0 || !IsWordCharacter(text[at - 1]);
    bool endOk = at + word.size() == text.size() || !IsWordCharacter(text[at + word.size()]);
    if (startOk && endOk) return true;
  }
  return false;
}

TEST(ManPage, DescribesEveryOptionOfTheScanner) {
  const std::string text = PageText();
  ASSERT_FALSE(text.empty());
  int options = 0;
  for (const OptionRow* row = g_rgOptions; row->id != OPTION_END; ++row, ++options)
    EXPECT_TRUE(HasWord(text, row->text)) << row->text << " is missing from tessellar-updater(1)";
  EXPECT_EQ(options, 38);
}

TEST(ManPage, DescribesTheEnvironmentFilesAndExitStatus) {
  const std::string text = PageText();
  for (const char* word : {"UPDATER_HTTP_CONNECT_TIMEOUT", "UPDATER_HTTP_LOW_SPEED_TIME",
                           "UPDATER_HTTP_LOW_SPEED_LIMIT", "UPDATER_HTTP_MAX_RESPONSE_BYTES",
                           "UPDATER_MODULE_RETURN_WAIT_MS", "UPDATER_REBOOT_DROP_WAIT_MS",
                           "UPDATER_CA_BUNDLE", "UPDATER_SYSTEM_KEY_DIR", "XDG_CONFIG_HOME", ".settings", "~/.morvane/updater/", "70-tessellar.rules",
                           ".SH EXIT STATUS", ".SH ENVIRONMENT", ".SH FILES", ".SH EXAMPLES"})
    EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST(ManPage, WordMatchingIsExact) {
  EXPECT_TRUE(HasWord("use -d serial", "-d"));
  EXPECT_FALSE(HasWord("use --dump", "-d"));
  EXPECT_FALSE(HasWord("use -dx", "-d"));
  EXPECT_TRUE(HasWord(".B -OVERRIDE", "-OVERRIDE"));
}

}  // namespace
