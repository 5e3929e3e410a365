#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "encoder/encoder_params.h"
#include "encoder/encoder_state.h"
#include "encoder/id3_tag.h"
#include "encoder/report.h"
#include "platform/text_convert.h"
#include "util/bitstream_util.h"
#include "util/input_util.h"
#include "util/test_util.h"

namespace {

struct frame_view {
  std::string id;
  std::vector<uint8_t> body;
};

// Splits a version 2.3 tag into its frames (stops at padding); checks the header on the way.
std::vector<frame_view> parse_v2(const std::vector<uint8_t>& tag) {
  std::vector<frame_view> frames;
  EXPECT_GE(tag.size(), 10u);
  if (tag.size() < 10) return frames;
  EXPECT_EQ(std::string(tag.begin(), tag.begin() + 3), "ID3");
  EXPECT_EQ(tag[3], 3);
  EXPECT_EQ(tag[4], 0);
  EXPECT_EQ(tag[5], 0);
  size_t body = (size_t(tag[6]) << 21) | (size_t(tag[7]) << 14) | (size_t(tag[8]) << 7) | tag[9];
  EXPECT_EQ(body + 10, tag.size());
  size_t p = 10;
  while (p + 10 <= tag.size() && tag[p] != 0) {
    frame_view f;
    f.id.assign(tag.begin() + p, tag.begin() + p + 4);
    size_t n = (size_t(tag[p + 4]) << 24) | (tag[p + 5] << 16) | (tag[p + 6] << 8) | tag[p + 7];
    EXPECT_LE(p + 10 + n, tag.size());
    f.body.assign(tag.begin() + p + 10, tag.begin() + p + 10 + n);
    frames.push_back(f);
    p += 10 + n;
  }
  return frames;
}

std::vector<uint8_t> build_v2(id3_tag_spec* tag, uint32_t expected = 0xFFFFFFFFu, int rate = 44100) {
  size_t n = id3_build_v2(tag, expected, rate, nullptr, 0);
  std::vector<uint8_t> out(n);
  if (n) {
    EXPECT_EQ(id3_build_v2(tag, expected, rate, out.data(), out.size()), n);
  }
  return out;
}

std::vector<uint8_t> build_v1(const id3_tag_spec* tag) {
  std::vector<uint8_t> out(128);
  size_t n = id3_build_v1(tag, out.data(), out.size());
  out.resize(n);
  return out;
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

const frame_view* find(const std::vector<frame_view>& frames, const std::string& id) {
  for (const auto& f : frames)
    if (f.id == id) return &f;
  return nullptr;
}

int count(const std::vector<frame_view>& frames, const std::string& id) {
  return int(std::count_if(frames.begin(), frames.end(), [&](const frame_view& f) { return f.id == id; }));
}

// UTF-8 text as UTF-16 units with a leading byte-order mark.
std::u16string bom(const std::u16string& s) { return u"\uFEFF" + s; }

}  // namespace

// Each flag operation sets and clears exactly the bits the tag rules give it.
TEST(Id3Flags, OperationsSetAndClearTheirBits) {
  struct row {
    const char* name;
    void (*op)(id3_tag_spec*);
    uint32_t before, after;
  } rows[] = {
      {"add_v2", [](id3_tag_spec* t) { id3_add_v2(t); }, ID3_V1_ONLY, ID3_ADD_V2},
      {"v1_only", [](id3_tag_spec* t) { id3_v1_only(t); }, ID3_ADD_V2 | ID3_V2_ONLY | ID3_CHANGED, ID3_V1_ONLY | ID3_CHANGED},
      {"v2_only", [](id3_tag_spec* t) { id3_v2_only(t); }, ID3_V1_ONLY, ID3_V2_ONLY},
      {"space_v1", [](id3_tag_spec* t) { id3_space_v1(t); }, ID3_V2_ONLY, ID3_SPACE_V1},
      {"pad_v2", [](id3_tag_spec* t) { id3_pad_v2(t); }, ID3_V1_ONLY, ID3_PAD_V2 | ID3_ADD_V2},
  };
  for (const auto& r : rows) {
    id3_tag_spec tag;
    id3_init(&tag);
    tag.flags = r.before;
    r.op(&tag);
    EXPECT_EQ(tag.flags, r.after) << r.name;
  }
  id3_tag_spec tag;
  id3_set_pad_size(&tag, 77);
  EXPECT_EQ(tag.padding_size, 77u);
  id3_pad_v2(&tag);
  EXPECT_EQ(tag.padding_size, 128u);
}

// A fresh tag holds only the encoder-version frame, which alone writes no tag at all.
TEST(Id3Tag, NoOptionWritesNoTag) {
  id3_tag_spec tag;
  id3_init(&tag);
  EXPECT_EQ(tag.genre, GENRE_NONE);
  EXPECT_EQ(tag.padding_size, 128u);
  ASSERT_EQ(tag.frames.size(), 1u);
  EXPECT_EQ(tag.frames[0].frame_id, id3_frame_id("TSSE"));
  EXPECT_EQ(tag.frames[0].text, u"ZEKO 32bits version 3.99.5 (" + latin1_to_utf16(get_web_address()) + u")");
  EXPECT_EQ(tag.flags, 0u);
  EXPECT_EQ(id3_build_v1(&tag, nullptr, 0), 0u);
  EXPECT_EQ(id3_build_v2(&tag, 1000, 44100, nullptr, 0), 0u);
}

// Which tags are due follows from the fields: Latin-1 fields that fit stay version 1 only, UTF-16
// frames, long fields, track totals and unknown genres force version 2.
TEST(Id3Tag, WhichTagsAreDue) {
  struct row {
    const char* what;
    void (*fill)(id3_tag_spec*);
    bool v1, v2;
  } rows[] = {
      {"latin1 title", [](id3_tag_spec* t) { id3_set_field_from_option(t, 't', ID3_TEXT_LATIN1, "Song"); }, true, false},
      {"utf16 title", [](id3_tag_spec* t) { id3_set_field_from_option(t, 't', ID3_TEXT_UTF16, "Song"); }, true, true},
      {"31-char title", [](id3_tag_spec* t) { id3_set_title(t, "0123456789012345678901234567890"); }, true, true},
      {"v1-only 31-char title",
       [](id3_tag_spec* t) {
         id3_v1_only(t);
         id3_set_title(t, "0123456789012345678901234567890");
       },
       true, false},
      {"v2-only title",
       [](id3_tag_spec* t) {
         id3_v2_only(t);
         id3_set_title(t, "x");
       },
       false, true},
      {"genre Rock", [](id3_tag_spec* t) { id3_set_genre(t, "Rock"); }, true, false},
      {"unknown genre", [](id3_tag_spec* t) { id3_set_genre(t, "Zydeco Metal Fusion"); }, true, true},
      {"29-byte comment with track",
       [](id3_tag_spec* t) {
         id3_set_comment(t, "01234567890123456789012345678");
         id3_set_track(t, "5");
       },
       true, true},
      {"29-byte comment alone", [](id3_tag_spec* t) { id3_set_comment(t, "01234567890123456789012345678"); }, true, false},
      {"track with total", [](id3_tag_spec* t) { id3_set_track(t, "3/12"); }, true, true},
      {"year abc only", [](id3_tag_spec* t) { id3_set_year(t, "abc"); }, false, false},
      {"add-id3v2 alone", [](id3_tag_spec* t) { id3_add_v2(t); }, false, true},
  };
  for (const auto& r : rows) {
    id3_tag_spec tag;
    id3_init(&tag);
    r.fill(&tag);
    EXPECT_EQ(id3_build_v1(&tag, nullptr, 0) == 128, r.v1) << r.what;
    EXPECT_EQ(id3_build_v2(&tag, 0xFFFFFFFFu, 44100, nullptr, 0) > 0, r.v2) << r.what;
  }
}

// The version 1 tag is laid out byte for byte: fields cut at 30, zero or space padding, the track
// in the last two comment bytes, the genre byte last.
TEST(Id3V1, LayoutByteForByte) {
  id3_tag_spec tag;
  id3_init(&tag);
  id3_set_title(&tag, "A title that is longer than thirty bytes");
  id3_set_artist(&tag, "Artist");
  id3_set_album(&tag, "Album");
  id3_set_year(&tag, "1999");
  id3_set_comment(&tag, "A comment of exactly 29 bytes");
  id3_set_track(&tag, "7");
  id3_set_genre(&tag, "rockroll");
  std::vector<uint8_t> want(128, 0);
  auto put = [&](size_t at, const std::string& s) { std::copy(s.begin(), s.end(), want.begin() + at); };
  put(0, "TAG");
  put(3, "A title that is longer than th");
  put(33, "Artist");
  put(63, "Album");
  put(93, "1999");
  put(97, "A comment of exactly 29 byte");  // cut to 28 because a track is set
  want[125] = 0;
  want[126] = 7;
  want[127] = 78;  // Rock & Roll
  EXPECT_EQ(build_v1(&tag), want);

  // Spaces instead of zeros, also for a missing year; no track: a 30-byte comment and no track byte.
  id3_tag_spec spaced;
  id3_init(&spaced);
  id3_space_v1(&spaced);
  id3_set_title(&spaced, "T");
  id3_set_comment(&spaced, "012345678901234567890123456789xyz");
  std::vector<uint8_t> want2(128, ' ');
  std::copy_n("TAG", 3, want2.begin());
  want2[3] = 'T';
  std::string c30 = "012345678901234567890123456789";
  std::copy(c30.begin(), c30.end(), want2.begin() + 97);
  want2[127] = 255;
  EXPECT_EQ(build_v1(&spaced), want2);

  // A buffer that is too small is not written, but the size is still reported.
  uint8_t small[64];
  std::memset(small, 0xAB, sizeof small);
  EXPECT_EQ(id3_build_v1(&spaced, small, sizeof small), 128u);
  EXPECT_EQ(small[0], 0xAB);
}

// The field setters store the values the rules give: year clamped, tracks 1..255 only, results
// per text mode.
TEST(Id3Setters, YearTrackAndResults) {
  id3_tag_spec tag;
  id3_init(&tag);
  EXPECT_EQ(id3_set_year(&tag, "12345"), 0);
  EXPECT_EQ(tag.year, 9999);
  EXPECT_EQ(id3_set_year(&tag, "abc"), 0);
  EXPECT_EQ(tag.year, 9999);
  id3_add_v2(&tag);
  auto frames = parse_v2(build_v2(&tag));
  ASSERT_NE(find(frames, "TYER"), nullptr);
  EXPECT_EQ(find(frames, "TYER")->body, bytes(std::string("\0abc", 4)));

  struct row {
    const char* text;
    int mode;
    int result;
    int v1_track;
  } rows[] = {
      {"3/12", ID3_TEXT_LATIN1, 0, 3}, {"0", ID3_TEXT_LATIN1, -1, 0},  {"256", ID3_TEXT_LATIN1, -1, 0},
      {"0", ID3_TEXT_UTF16, 0, 0},     {"256", ID3_TEXT_UTF16, 0, 0},  {"255", ID3_TEXT_UTF16, 0, 255},
  };
  for (const auto& r : rows) {
    id3_tag_spec t;
    id3_init(&t);
    EXPECT_EQ(id3_set_field_from_option(&t, 'n', r.mode, r.text), r.result) << r.text;
    EXPECT_EQ(t.track, r.v1_track) << r.text;
    EXPECT_TRUE(r.v1_track != 0 || (t.flags & ID3_ADD_V2)) << r.text;
    auto f = parse_v2(build_v2(&t));
    ASSERT_NE(find(f, "TRCK"), nullptr) << r.text;
    std::vector<uint8_t> want = r.mode == ID3_TEXT_UTF16 ? std::vector<uint8_t>{1, 0xFF, 0xFE} : std::vector<uint8_t>{0};
    for (const char* c = r.text; *c; ++c) {
      want.push_back(uint8_t(*c));
      if (r.mode == ID3_TEXT_UTF16) want.push_back(0);
    }
    EXPECT_EQ(find(f, "TRCK")->body, want) << r.text;
  }
}

// Genre texts resolve to the list index by number, exact name, or similar name; others fail.
TEST(Id3Genre, Parsing) {
  struct row {
    const char* text;
    int want;
  } rows[] = {
      {"0", 0},         {"147", 147},       {"148", -1},        {"-1", -1},          {"17", 17},
      {"Rock", 17},     {"rOCK", 17},       {"rockroll", 78},   {"Rock & Roll", 78}, {"jazz funk", 29},
      {"synthpop", 147}, {"drum and bass", -2}, {"Nonexistent genre", -2}, {"Other", 12},
      {"Christian Gangsta", 136}, {"Classical", 32}, {"Classic Rock", 1},
  };
  for (const auto& r : rows) EXPECT_EQ(id3_parse_genre(r.text), r.want) << r.text;
  EXPECT_TRUE(genre_name_similar("Alt. Rock", "Alternative Rock"));
  EXPECT_TRUE(genre_name_similar("  hip hop", "Hip-Hop"));
  EXPECT_FALSE(genre_name_similar("Rock", "Rock & Roll"));
  EXPECT_FALSE(genre_name_similar("Rockx", "Rock"));

  // Setting: a number outside the list stores nothing; an unknown name sets Other and keeps the text.
  id3_tag_spec tag;
  id3_init(&tag);
  EXPECT_EQ(id3_set_genre(&tag, "148"), -1);
  EXPECT_EQ(tag.genre, GENRE_NONE);
  EXPECT_EQ(tag.flags, 0u);
  EXPECT_EQ(id3_set_genre(&tag, "Space Polka"), 0);
  EXPECT_EQ(tag.genre, GENRE_OTHER);
  auto frames = parse_v2(build_v2(&tag));
  ASSERT_NE(find(frames, "TCON"), nullptr);
  EXPECT_EQ(find(frames, "TCON")->body, bytes(std::string("\0Space Polka", 12)));

  // In UTF-16 mode a listed name becomes a Latin-1 frame with the list's spelling.
  id3_tag_spec u;
  id3_init(&u);
  EXPECT_EQ(id3_set_field_from_option(&u, 'g', ID3_TEXT_UTF16, "rock & roll"), 0);
  EXPECT_EQ(u.genre, 78);
  id3_add_v2(&u);
  EXPECT_EQ(find(parse_v2(build_v2(&u)), "TCON")->body, bytes(std::string("\0Rock & Roll", 12)));
}

// The genre list is printed once per genre, sorted by its letters and digits without regard to case.
TEST(Id3Genre, PrintOrder) {
  std::vector<std::pair<int, std::string>> got;
  id3_print_genre_list(
      [](int i, const char* name, void* user) {
        static_cast<std::vector<std::pair<int, std::string>>*>(user)->push_back({i, name});
      },
      &got);
  ASSERT_EQ(got.size(), 148u);
  auto key = [](const std::string& s) {
    std::string k;
    for (char c : s)
      if (std::isalnum(static_cast<unsigned char>(c))) k.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    return k;
  };
  std::vector<bool> seen(148);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_STREQ(id3_genre_name(got[i].first), got[i].second.c_str());
    seen[size_t(got[i].first)] = true;
    if (i) {
      EXPECT_LE(key(got[i - 1].second), key(got[i].second)) << got[i].second;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 148);
  auto pos = [&](const char* n) {
    return std::find_if(got.begin(), got.end(), [&](auto& g) { return g.second == n; }) - got.begin();
  };
  EXPECT_LT(pos("Classical"), pos("Classic Rock"));
  EXPECT_GT(pos("R&B"), pos("Rave"));
  EXPECT_STREQ(id3_genre_name(29), "Jazz+Funk");
  EXPECT_STREQ(id3_genre_name(127), "Drum & Bass");
  EXPECT_EQ(id3_genre_name(148), nullptr);
}

// User frames by "id=value" follow the id's rules and report each kind of bad input with its code.
TEST(Id3Frames, UserFrameRulesAndErrors) {
  struct row {
    const char* text;
    int result;
  } rows[] = {
      {"TIT2=Hello", 0},  {"TXXX=key=value", 0}, {"WXXX=home=http://a.b/", 0}, {"WOAR=http://c.d/", 0},
      {"COMM=desc=text", 0}, {"USER=terms", 0},  {"TXXX=novalue", -7},          {"TIT2", -1},
      {"tit2=x", -1},     {"TIT2-x", -1},        {"ABCD=x", -255},              {"TCON=Rock", 0},
      {"TCON=999", -1},   {"TIT=x", -1},
  };
  for (const auto& r : rows) {
    id3_tag_spec tag;
    id3_init(&tag);
    EXPECT_EQ(id3_set_frame_latin1(&tag, r.text), r.result) << r.text;
  }
  id3_tag_spec tag;
  id3_init(&tag);
  const char16_t no_bom[] = u"TIT2=x";
  EXPECT_EQ(id3_set_user_frame_utf16(&tag, no_bom), -3);
  EXPECT_EQ(id3_set_frame_utf16(&tag, "TIT2", u"x"), -3);
  // Byte-swapped UTF-16: "TXXX=a=b" with every unit swapped.
  std::u16string swapped = u"\uFFFE";
  for (char16_t c : std::u16string(u"TXXX=a=b")) swapped.push_back(char16_t((c >> 8) | (c << 8)));
  EXPECT_EQ(id3_set_user_frame_utf16(&tag, swapped.c_str()), 0);
  auto frames = parse_v2(build_v2(&tag));
  ASSERT_NE(find(frames, "TXXX"), nullptr);
  EXPECT_EQ(find(frames, "TXXX")->body, (std::vector<uint8_t>{1, 0xFE, 0xFF, 0, 'a', 0, 0, 0xFE, 0xFF, 0, 'b'}));
}

// A repeated frame id replaces the earlier frame unless the id may repeat with another description.
TEST(Id3Frames, ReplaceRules) {
  id3_tag_spec tag;
  id3_init(&tag);
  id3_set_field_from_option(&tag, 'c', ID3_TEXT_LATIN1, "first");
  id3_set_field_from_option(&tag, 'c', ID3_TEXT_LATIN1, "second");
  id3_set_title(&tag, "one");
  id3_set_title(&tag, "two");
  id3_set_frame_latin1(&tag, "TXXX=alpha=1");
  id3_set_frame_latin1(&tag, "TXXX=beta=2");
  id3_set_frame_latin1(&tag, "TXXX=alpha=3");
  id3_add_v2(&tag);
  auto frames = parse_v2(build_v2(&tag));
  EXPECT_EQ(count(frames, "COMM"), 1);
  EXPECT_EQ(find(frames, "COMM")->body, bytes(std::string("\0XXX\0second", 11)));
  EXPECT_EQ(count(frames, "TIT2"), 1);
  EXPECT_EQ(find(frames, "TIT2")->body, bytes(std::string("\0two", 4)));
  ASSERT_EQ(count(frames, "TXXX"), 2);
  std::vector<std::vector<uint8_t>> txxx;
  for (auto& f : frames)
    if (f.id == "TXXX") txxx.push_back(f.body);
  EXPECT_EQ(txxx[0], bytes(std::string("\0alpha\0" "3", 8)));
  EXPECT_EQ(txxx[1], bytes(std::string("\0beta\0" "2", 7)));
  // Frame order is insertion order; the first replaced frame keeps its place.
  EXPECT_EQ(frames[0].id, "TSSE");
  EXPECT_EQ(frames[1].id, "COMM");
  EXPECT_EQ(frames[2].id, "TIT2");
}

// The version 2 tag is laid out byte for byte: header with 7-bit size bytes, frames, picture last,
// padding counted in the size; the TLEN frame is added once and replaced on the next build.
TEST(Id3V2, LayoutByteForByte) {
  id3_tag_spec tag;
  id3_init(&tag);
  tag.frames.clear();  // leave out the version text to keep the expected bytes short
  id3_set_title(&tag, "Hi");
  const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x01};
  EXPECT_EQ(id3_set_album_art(&tag, jpeg, 2), -1);  // too short for any image
  const uint8_t tiny[] = {'G', 'I', 'F', '8'};
  EXPECT_EQ(id3_set_album_art(&tag, tiny, 4), -1);
  EXPECT_EQ(id3_set_album_art(&tag, jpeg, sizeof jpeg), 0);
  id3_set_pad_size(&tag, 5);
  std::vector<uint8_t> want = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
  auto frame = [&](const char* id, std::vector<uint8_t> body) {
    want.insert(want.end(), id, id + 4);
    for (int s = 24; s >= 0; s -= 8) want.push_back(uint8_t(body.size() >> s));
    want.push_back(0);
    want.push_back(0);
    want.insert(want.end(), body.begin(), body.end());
  };
  frame("TIT2", {0, 'H', 'i'});
  frame("TLEN", {0, '1', '5', '0', '0'});
  std::vector<uint8_t> apic = {0};
  for (char c : std::string("image/jpeg")) apic.push_back(uint8_t(c));
  apic.insert(apic.end(), {0, 0, 0});
  apic.insert(apic.end(), jpeg, jpeg + sizeof jpeg);
  frame("APIC", apic);
  want.insert(want.end(), 5, 0);
  size_t body = want.size() - 10;
  want[8] = uint8_t(body >> 7);
  want[9] = uint8_t(body & 0x7F);
  EXPECT_EQ(build_v2(&tag, 66150, 44100), want);
  EXPECT_EQ(build_v2(&tag, 66150, 44100), want);  // TLEN replaced, not duplicated

  // The default padding of 128 bytes ends the tag with 128 zeros; a 2^7-crossing size uses two bytes.
  id3_pad_v2(&tag);
  auto padded = build_v2(&tag);
  ASSERT_GT(padded.size(), 138u);
  EXPECT_TRUE(std::all_of(padded.end() - 128, padded.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(size_t(padded[8]) * 128 + padded[9] + 10, padded.size());
}

// UTF-16 text from the command line is written byte-order mark first, little-endian, and a URL
// frame turns it into Latin-1.
TEST(Id3V2, Utf16TextAndUrlFrames) {
  id3_tag_spec tag;
  id3_init(&tag);
  EXPECT_EQ(id3_set_field_from_option(&tag, 't', ID3_TEXT_UTF16, "\xC3\xA9\xE2\x98\x83"), 0);  // é snowman
  EXPECT_EQ(tag.title, "\xE9?");  // the version 1 copy in Latin-1
  EXPECT_EQ(id3_set_frame_utf16(&tag, "WOAR", bom(u"http://x/\u2603").c_str()), 0);
  auto frames = parse_v2(build_v2(&tag));
  EXPECT_EQ(find(frames, "TIT2")->body, (std::vector<uint8_t>{1, 0xFF, 0xFE, 0xE9, 0x00, 0x03, 0x26}));
  EXPECT_EQ(find(frames, "WOAR")->body, bytes("http://x/ "));

  // A UTF-16 genre naming a listed genre is stored by index; other text stays UTF-16 with Other.
  id3_tag_spec g;
  id3_init(&g);
  EXPECT_EQ(id3_set_frame_utf16(&g, "TCON", bom(u"rock").c_str()), 0);
  EXPECT_EQ(g.genre, 17);
  EXPECT_EQ(id3_set_frame_utf16(&g, "TCON", bom(u"\u0134azz").c_str()), 0);
  EXPECT_EQ(g.genre, GENRE_OTHER);
  id3_add_v2(&g);
  EXPECT_EQ(find(parse_v2(build_v2(&g)), "TCON")->body, (std::vector<uint8_t>{1, 0xFF, 0xFE, 0x34, 0x01, 'a', 0, 'z', 0, 'z', 0}));
  EXPECT_EQ(id3_set_frame_utf16(&g, "TCON", bom(u"999").c_str()), -1);
}

// The handle forms work on the handle's own tag and use its expected length and input rate.
TEST(Id3Handle, WorksOnTheStatesTag) {
  auto state = std::make_unique<encoder_state>();
  encoder_params p{};
  p.state = state.get();
  p.expected_samples = 44100;
  p.input_rate_hz = 44100;
  id3_init(&p);
  uint8_t v1[128];
  EXPECT_EQ(id3_build_v1(&p, v1, sizeof v1), 0u);
  EXPECT_EQ(id3_set_field_from_option(&p, 't', ID3_TEXT_UTF16, "Title"), 0);
  EXPECT_EQ(id3_build_v1(&p, v1, sizeof v1), 128u);
  EXPECT_EQ(state->id3.title, "Title");
  std::vector<uint8_t> v2(id3_build_v2(&p, nullptr, 0));
  ASSERT_FALSE(v2.empty());
  id3_build_v2(&p, v2.data(), v2.size());
  EXPECT_EQ(find(parse_v2(v2), "TLEN")->body, bytes(std::string("\0" "1000", 5)));
  EXPECT_EQ(id3_set_title(static_cast<encoder_params*>(nullptr), "x"), ID3_ERR_NO_TAG);
  EXPECT_EQ(id3_write_v2(static_cast<encoder_params*>(nullptr)), 0);
}

// The tags handed to the bit writer come out of its raw-byte path unchanged and in order.
TEST(Id3Write, ThroughTheBitWriter) {
  bt::writer_fixture fx(bt::stream_format{});
  fx.params.expected_samples = 0xFFFFFFFFu;
  id3_init(&fx.params);
  EXPECT_EQ(id3_write_v2(&fx.params), 0);  // nothing due yet
  id3_set_field_from_option(&fx.params, 't', ID3_TEXT_UTF16, "Through the writer");
  std::vector<uint8_t> v2(id3_build_v2(&fx.params, nullptr, 0));
  ASSERT_FALSE(v2.empty());
  id3_build_v2(&fx.params, v2.data(), v2.size());
  EXPECT_EQ(id3_write_v2(&fx.params), int(v2.size()));
  EXPECT_EQ(id3_write_v1(&fx.params), 128);
  fx.copy_out(0);
  std::vector<uint8_t> v1(128);
  id3_build_v1(&fx.params, v1.data(), v1.size());
  std::vector<uint8_t> want = v2;
  want.insert(want.end(), v1.begin(), v1.end());
  EXPECT_EQ(fx.bytes, want);
}

// Tags we build, around a few valid MPEG frames, are read back right by mutagen and mediainfo.
TEST(Id3Judges, MutagenAndMediainfoReadOurTags) {
  id3_tag_spec tag;
  id3_init(&tag);
  const char* title = "Sn\xC3\xB8w \xE2\x98\x83 \xE6\x97\xA5\xE6\x9C\xAC";  // "Snøw ☃ 日本"
  ASSERT_EQ(id3_set_field_from_option(&tag, 't', ID3_TEXT_UTF16, title), 0);
  ASSERT_EQ(id3_set_field_from_option(&tag, 'a', ID3_TEXT_UTF16, "The Artist"), 0);
  ASSERT_EQ(id3_set_field_from_option(&tag, 'l', ID3_TEXT_UTF16, "An Album"), 0);
  ASSERT_EQ(id3_set_field_from_option(&tag, 'y', ID3_TEXT_UTF16, "2024"), 0);
  ASSERT_EQ(id3_set_field_from_option(&tag, 'c', ID3_TEXT_UTF16, "A comment"), 0);
  ASSERT_EQ(id3_set_field_from_option(&tag, 'n', ID3_TEXT_UTF16, "3/12"), 0);
  ASSERT_EQ(id3_set_field_from_option(&tag, 'g', ID3_TEXT_UTF16, "Rock"), 0);
  ASSERT_EQ(id3_set_field_from_option(&tag, 'v', ID3_TEXT_UTF16, "TXXX=MyKey=My \xC3\xBCValue"), 0);
  ASSERT_EQ(id3_set_field_from_option(&tag, 'v', ID3_TEXT_LATIN1, "TXXX=Other=plain"), 0);
  ASSERT_EQ(id3_set_field_from_option(&tag, 'v', ID3_TEXT_LATIN1, "WXXX=home=http://example.org/"), 0);
  ASSERT_EQ(id3_set_field_from_option(&tag, 'v', ID3_TEXT_UTF16, "WOAR=http://artist.example/"), 0);
  ASSERT_EQ(id3_set_field_from_option(&tag, 'v', ID3_TEXT_UTF16, "USER=Terms \xC3\xA9"), 0);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(id3_set_album_art(&tag, png.data(), png.size()), 0);

  std::vector<uint8_t> file = build_v2(&tag, 20 * 1152, 44100);
  ASSERT_FALSE(file.empty());
  for (int i = 0; i < 20; ++i) {
    auto f = zt::silent_mp3_frame(i % 3 == 1);
    file.insert(file.end(), f.begin(), f.end());
  }
  auto v1 = build_v1(&tag);
  ASSERT_EQ(v1.size(), 128u);
  file.insert(file.end(), v1.begin(), v1.end());
  zt::temp_dir dir;
  std::string path = dir.file("tagged.mp3");
  zt::write_file(path, file);

  const char* script = R"PY(
import sys, mutagen.id3, mutagen.mp3
t = mutagen.id3.ID3(sys.argv[1], load_v1=False)
def s(k): return str(t[k].text[0]) if k in t else '<none>'
print('TIT2', s('TIT2').encode('unicode_escape').decode())
print('TPE1', s('TPE1'))
print('TALB', s('TALB'))
print('TYER', s('TYER') if 'TYER' in t else s('TDRC'))
print('COMM', [str(c.text[0]) for c in t.getall('COMM')])
print('TRCK', s('TRCK'))
print('TCON', t['TCON'].genres)
print('TXXX', sorted((x.desc, str(x.text[0]).encode('unicode_escape').decode()) for x in t.getall('TXXX')))
a = t.getall('APIC')[0]
print('APIC', a.mime, a.data.hex())
print('TLEN', s('TLEN'))
print('TSSE', s('TSSE')[:4])
print('WXXX', [(w.desc, w.url) for w in t.getall('WXXX')])
print('WOAR', [w.url for w in t.getall('WOAR')])
print('USER', [(u.lang, u.text.encode('unicode_escape').decode()) for u in t.getall('USER')])
with open(sys.argv[1], 'rb') as f:
    f.seek(-128, 2)
    v1 = mutagen.id3.ParseID3v1(f.read())
print('V1', sorted((k, str(v)) for k, v in v1.items() if k in ('TIT2','TPE1','TALB','TRCK','TCON')))
m = mutagen.mp3.MP3(sys.argv[1])
print('MP3', m.info.sample_rate, m.info.channels)
)PY";
  auto r = zt::run({"/usr/bin/python3", "-c", script, path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string& o = r.out;
  EXPECT_NE(o.find("TIT2 Sn\\xf8w \\u2603 \\u65e5\\u672c\n"), std::string::npos) << o;
  EXPECT_NE(o.find("TPE1 The Artist\n"), std::string::npos) << o;
  EXPECT_NE(o.find("TALB An Album\n"), std::string::npos) << o;
  EXPECT_NE(o.find("TYER 2024\n"), std::string::npos) << o;
  EXPECT_NE(o.find("COMM ['A comment']\n"), std::string::npos) << o;
  EXPECT_NE(o.find("TRCK 3/12\n"), std::string::npos) << o;
  EXPECT_NE(o.find("TCON ['Rock']\n"), std::string::npos) << o;
  EXPECT_NE(o.find("TXXX [('MyKey', 'My \\\\xfcValue'), ('Other', 'plain')]\n"), std::string::npos) << o;
  EXPECT_NE(o.find("APIC image/png 89504e470d0a1a0a0102030405060708\n"), std::string::npos) << o;
  EXPECT_NE(o.find("TLEN 522\n"), std::string::npos) << o;
  EXPECT_NE(o.find("TSSE ZEKO\n"), std::string::npos) << o;
  EXPECT_NE(o.find("WXXX [('home', 'http://example.org/')]\n"), std::string::npos) << o;
  EXPECT_NE(o.find("WOAR ['http://artist.example/']\n"), std::string::npos) << o;
  EXPECT_NE(o.find("USER [('XXX', 'Terms \\\\xe9')]\n"), std::string::npos) << o;
  EXPECT_NE(o.find("('TALB', 'An Album')"), std::string::npos) << o;
  EXPECT_NE(o.find("('TIT2', 'Sn\xC3\xB8w ? ?" "?')"), std::string::npos) << o;
  EXPECT_NE(o.find("('TRCK', '3')"), std::string::npos) << o;
  EXPECT_NE(o.find("('TCON', '17')"), std::string::npos) << o;
  EXPECT_NE(o.find("MP3 44100 2\n"), std::string::npos) << o;

  if (!zt::have_command("mediainfo")) GTEST_SKIP() << "mediainfo not installed";
  auto m = zt::run({"mediainfo",
                    "--Output=General;%Title%|%Performer%|%Album%|%Recorded_Date%|%Comment%|%Track/Position%|"
                    "%Track/Position_Total%|%Genre%|%Cover%|%Cover_Mime%",
                    path});
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(m.out, std::string(title) + "|The Artist|An Album|2024|A comment|3|12|Rock|Yes|image/png\n");
  // User text frames appear as their own fields in the full report.
  auto full = zt::run({"mediainfo", path});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_NE(full.out.find("MyKey                                    : My \xC3\xBCValue\n"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("Other                                    : plain\n"), std::string::npos) << full.out;
}
