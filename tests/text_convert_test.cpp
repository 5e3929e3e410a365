#include <gtest/gtest.h>

#include <string>

#include "platform/text_convert.h"

// UTF-8 decodes to UTF-16 with surrogate pairs; malformed sequences become U+FFFD and are reported.
TEST(TextConvert, Utf8ToUtf16) {
  struct row {
    const char* utf8;
    std::u16string want;
    bool ok;
  } rows[] = {
      {"", u"", true},
      {"abc", u"abc", true},
      {"\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80", u"\u00E9\u2603\U0001F600", true},
      {"a\xC3", u"a\uFFFD", false},                 // truncated
      {"\xC0\x80z", u"\uFFFDz", false},             // overlong zero
      {"\xED\xA0\x80", u"\uFFFD", false},           // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD", false},       // above U+10FFFF
      {"\x80\xFF", u"\uFFFD\uFFFD", false},         // stray bytes
  };
  for (const auto& r : rows) {
    std::u16string out;
    EXPECT_EQ(utf8_to_utf16(r.utf8, &out), r.ok) << r.utf8;
    EXPECT_EQ(out, r.want) << r.utf8;
  }
}

// UTF-16 converts back to the same UTF-8, and to Latin-1 with one replacement per character.
TEST(TextConvert, Utf16ToUtf8AndLatin1) {
  const std::u16string text = u"S\u00F8 \u2603\U0001F600!";
  std::string utf8;
  EXPECT_TRUE(utf16_to_utf8(text, &utf8));
  EXPECT_EQ(utf8, "S\xC3\xB8 \xE2\x98\x83\xF0\x9F\x98\x80!");
  std::string latin1;
  EXPECT_FALSE(utf16_to_latin1(text, &latin1));
  EXPECT_EQ(latin1, "S\xF8 ??!");
  EXPECT_TRUE(utf8_to_latin1("caf\xC3\xA9", &latin1));
  EXPECT_EQ(latin1, "caf\xE9");
  EXPECT_EQ(latin1_to_utf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(latin1_to_utf16("\xFF"), u"\u00FF");
  std::u16string lone = u"a";
  lone.push_back(char16_t(0xD800));
  EXPECT_FALSE(utf16_to_utf8(lone, &utf8));
  EXPECT_EQ(utf8, "a\xEF\xBF\xBD");
}
