// Tar stream: the writer's bytes, the parser's reading of them fed in any
// piece sizes, and the parser's handling of streams the writer never makes.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tar.h"
#include "tar_recorder.h"
#include "temp_dir.h"

namespace {

using qktest::describe;
using qktest::Member;
using qktest::pattern_bytes;
using qktest::Recorder;

// Builds a name of exactly n bytes: each tenth byte is '/', and the others cycle through seven
// letters starting at fill. For example, name_of(12) gives "nopqrstno/qr". The exact length lets
// tests land on the 100-byte name field limit and on one byte past it.
std::string name_of(size_t n, char fill = 'n') {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i % 10 == 9 ? '/' : char(fill + (i % 7));
  return s;
}

// A TarWriter collecting its stream in a string.
struct Stream {
  // Collects every byte the writer emits, in the order it emits them.
  std::string bytes;
  // The sink appends into this object's bytes through the captured this pointer.
  qk::TarWriter w{[this](const unsigned char* p, size_t n) {
    bytes.append(reinterpret_cast<const char*>(p), n);
  }};
  // Writes a whole regular-file member: the header, all the data in one write, then finish_member,
  // which pads the data to a 512-byte boundary as PaddingAndEndMarker checks.
  void file(const std::string& name, const std::string& data, uint32_t mode = 0644,
            int64_t mtime = 1700000000, uint32_t mtime_nsec = 0) {
    w.file_header(name, data.size(), mode, mtime, mtime_nsec);
    w.write_data(data.data(), data.size());
    w.finish_member();
  }
  // Goes through the general header call, so any type byte can be written with data, including
  // types the writer has no dedicated call for, such as 'g', 'x', 'L' and 'K'.
  void raw(const std::string& name, char type, const std::string& data, uint32_t mode,
           int64_t mtime, const std::string& link = std::string()) {
    w.header(name, type, data.size(), mode, mtime, link);
    w.write_data(data.data(), data.size());
    w.finish_member();
  }
};

// Points at the 512-byte block numbered index. The caller must make sure s holds at least index +
// 1 blocks, because nothing is bounds-checked.
const unsigned char* block(const std::string& s, size_t index) {
  return reinterpret_cast<const unsigned char*>(s.data()) + 512 * index;
}

// Copies width raw bytes, embedded NULs included, so expectations can check terminators and
// padding as well as digits.
std::string field(const unsigned char* h, size_t off, size_t width) {
  return std::string(reinterpret_cast<const char*>(h) + off, width);
}

// The checksum the header should carry, computed from scratch.
unsigned header_sum(const unsigned char* h) {
  // Applies the ustar rule that the eight checksum bytes at 148..155 count as spaces, so the sum
  // can be compared with the stored value whatever those bytes hold.
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? unsigned(' ') : h[i];
  return sum;
}

// Writes `octal` (digits, NUL-padded) over a header field.
void set_field(std::string& s, size_t block_index, size_t off, const std::string& value) {
  // Copies value.size() bytes with no terminator of its own. The value must fit inside the field,
  // or the copy runs into the next field.
  std::memcpy(&s[512 * block_index + off], value.data(), value.size());
}

// ----------------------------------------------------------- round trip --

struct Want {
  // The type byte the parser should report, for example '0', '5', '2', '1' or 'g'.
  char type;
  std::string name;  // as the parser should report it
  std::string link;
  // The size from the header, which is zero for directories and links even when data is written.
  uint64_t size;
  uint32_t mode;
  int64_t mtime;
  std::string data;  // what the data callback should deliver
  // Defaults to zero so that whole-second members can leave it out of their brace initialisers.
  uint32_t mtime_nsec = 0;
};

// Writes a stream holding every kind of member the writer makes, and the
// members the parser should report for it.
void build_mixed(Stream& s, std::vector<Want>& want) {
  // 70000 bytes fill 136 whole blocks plus part of a 137th, so this data spans many blocks and
  // ends partway through one.
  const std::string big = pattern_bytes(70000, 21);
  // n100 fills the 100-byte name field exactly. n101 is one byte over and needs an 'L' record.
  // n3k's record spans six blocks, since 3000 / 512 is about 5.9.
  const std::string n100 = name_of(100, 'a');
  const std::string n101 = name_of(101, 'b');
  const std::string n3k = name_of(3000, 'c');
  // Both targets are longer than the 100-byte link field, so each one needs a 'K' record.
  const std::string t150 = name_of(150, 'd');
  const std::string t300 = name_of(300, 'e');
  const std::string n200 = name_of(200, 'f');

  s.file("hello.txt", "hello", 0644, 1700000000);
  want.push_back({'0', "hello.txt", "", 5, 0644, 1700000000, "hello"});
  s.file(n100, pattern_bytes(512, 1), 0600, 1);
  want.push_back({'0', n100, "", 512, 0600, 1, pattern_bytes(512, 1)});
  s.file(n101, big, 0755, 2);
  want.push_back({'0', n101, "", big.size(), 0755, 2, big});
  s.file(n3k, "x", 0644, 3);
  want.push_back({'0', n3k, "", 1, 0644, 3, "x"});
  s.file("empty", "", 0644, 4);
  want.push_back({'0', "empty", "", 0, 0644, 4, ""});
  // 0104755 masked to its permission bits is 04755: the file-type bits 0100000 are dropped.
  s.file("mode-bits", "m", 0104755, 5);  // only the permission bits travel
  want.push_back({'0', "mode-bits", "", 1, 04755, 5, "m"});
  // A negative time cannot be written in octal digits, so it goes out in the base-256 form that
  // NumericFieldEncodings shows.
  s.file("before-epoch", "old", 0644, -1);
  want.push_back({'0', "before-epoch", "", 3, 0644, -1, "old"});
  // This is -3153600000 seconds, which is also negative and so also base-256.
  s.file("long-ago", "older", 0644, -86400LL * 365 * 100);
  want.push_back({'0', "long-ago", "", 5, 0644, -86400LL * 365 * 100, "older"});
  // 2^40 is more than 077777777777 (8589934591), the largest value 11 octal digits can hold, so
  // this one is base-256 too.
  s.file("far-future", "f", 0644, int64_t(1) << 40);
  want.push_back({'0', "far-future", "", 1, 0644, int64_t(1) << 40, "f"});
  // This is exactly the largest 11-digit octal value, so it stays in octal.
  s.file("largest-octal-mtime", "t", 0644, 077777777777LL);
  want.push_back({'0', "largest-octal-mtime", "", 1, 0644, 077777777777LL, "t"});

  // A directory name is reported with a trailing '/' added when it lacks one. "dir2/" already has
  // one and is left as given.
  s.w.directory_header("dir", 0755, 6);
  want.push_back({'5', "dir/", "", 0, 0755, 6, ""});
  s.w.directory_header("dir2/", 0700, 7);
  want.push_back({'5', "dir2/", "", 0, 0700, 7, ""});
  // 125 bytes plus the added '/' makes 126, which is over the name field, so this directory also
  // gets a long-name record.
  s.w.directory_header(name_of(125, 'g'), 0755, 8);
  want.push_back({'5', name_of(125, 'g') + "/", "", 0, 0755, 8, ""});

  // Symlinks are reported with mode 0777 and size 0 whatever the target is.
  s.w.symlink_header("link", "hello.txt", 9);
  want.push_back({'2', "link", "hello.txt", 0, 0777, 9, ""});
  s.w.symlink_header("far-link", t150, 10);
  want.push_back({'2', "far-link", t150, 0, 0777, 10, ""});
  s.w.symlink_header(n200, t300, 11);  // both a long name and a long target
  want.push_back({'2', n200, t300, 0, 0777, 11, ""});

  // 'g' members keep their data, and it reaches the data callback like a file's data does.
  s.raw("packed.zip", 'g', "transform record", 0644, 12);
  want.push_back({'g', "packed.zip", "", 16, 0644, 12, "transform record"});
  s.raw(name_of(180, 'h'), 'g', big.substr(0, 1000), 0640, 13);
  want.push_back({'g', name_of(180, 'h'), "", 1000, 0640, 13, big.substr(0, 1000)});

  // Sub-second times travel in pax headers, also ahead of long records.
  s.file("nanos", "n", 0644, 1700000000, 123456789);
  want.push_back({'0', "nanos", "", 1, 0644, 1700000000, "n", 123456789});
  // This member needs both a pax header for the nanoseconds and an 'L' record for the name.
  s.file(n3k + "-nanos", "ln", 0644, 15, 1);
  want.push_back({'0', n3k + "-nanos", "", 2, 0644, 15, "ln", 1});
  // Seconds are rounded down so the nanosecond part stays non-negative: -2 + 0.5 s.
  s.file("nanos-before-epoch", "b", 0644, -2, 500000000);  // -1.5 s
  want.push_back({'0', "nanos-before-epoch", "", 1, 0644, -2, "b", 500000000});
  s.w.directory_header("nanos-dir", 0755, 16, 999999999);
  want.push_back({'5', "nanos-dir/", "", 0, 0755, 16, "", 999999999});
  s.w.symlink_header("nanos-link", t150, 17, 42);
  want.push_back({'2', "nanos-link", t150, 0, 0777, 17, "", 42});
  // A hard link carries the earlier member's name as its link and has size 0.
  s.w.hardlink_header("second-name", "hello.txt", 0644, 1700000000);
  want.push_back({'1', "second-name", "hello.txt", 0, 0644, 1700000000, ""});
  s.w.hardlink_header(n200 + "-hard", n3k + "-nanos", 0600, 18, 7);
  want.push_back({'1', n200 + "-hard", n3k + "-nanos", 0, 0600, 18, "", 7});
  // 1023 bytes take two blocks and leave one padding byte.
  s.file("last", pattern_bytes(1023, 4), 0644, 14);
  want.push_back({'0', "last", "", 1023, 0644, 14, pattern_bytes(1023, 4)});
  // Writes the two zero blocks that end the stream.
  s.w.end();
}

// The ASSERT returns from this helper when the counts differ, so the loop below never indexes past
// either vector.
void expect_members(const Recorder& r, const std::vector<Want>& want) {
  ASSERT_EQ(r.members.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Member& m = r.members[i];
    const Want& w = want[i];
    // Labels every failure inside this iteration with the member's index and its description.
    SCOPED_TRACE("member " + std::to_string(i) + ": " + describe(m.entry));
    EXPECT_EQ(m.entry.type, w.type);
    EXPECT_EQ(m.entry.name, w.name);
    EXPECT_EQ(m.entry.link, w.link);
    EXPECT_EQ(m.entry.size, w.size);
    EXPECT_EQ(m.entry.mode, w.mode);
    EXPECT_EQ(m.entry.mtime, w.mtime);
    EXPECT_EQ(m.entry.mtime_nsec, w.mtime_nsec);
    // None of the writer's pax records are left over for the caller. mtime is consumed into
    // mtime_nsec.
    EXPECT_TRUE(m.entry.records.empty());
    // Compares with == rather than EXPECT_EQ so that a mismatch prints only the two sizes instead
    // of dumping payloads of up to 70000 bytes.
    EXPECT_TRUE(m.data == w.data) << "data differs (" << m.data.size() << " vs " << w.data.size()
                                  << " bytes)";
    // The end callback must fire exactly once per member.
    EXPECT_EQ(m.ends, 1);
  }
}

TEST(TarRoundTrip, EveryFeedingGivesTheSameMembers) {
  Stream s;
  std::vector<Want> want;
  build_mixed(s, want);
  // The writer only ever emits whole 512-byte blocks.
  ASSERT_EQ(s.bytes.size() % 512, 0u);

  Recorder whole;
  whole.feed_whole(s.bytes);
  EXPECT_TRUE(whole.parser.done());
  expect_members(whole, want);
  EXPECT_EQ(whole.trace.find('?'), std::string::npos);

  Recorder bytewise;
  // Feeding one byte at a time must give the same members and the same callback trace as feeding
  // the whole stream at once.
  bytewise.feed_bytewise(s.bytes);
  EXPECT_TRUE(bytewise.parser.done());
  expect_members(bytewise, want);
  EXPECT_EQ(bytewise.trace, whole.trace);
  // One byte in, one byte out: data arrives in pieces of one byte.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(size_t(bytewise.members[i].data_calls), want[i].data.size());

  // Each seed gives a different split of the stream into random piece sizes. All of them must
  // match the whole-stream result.
  for (uint32_t seed : {1u, 2u, 3u, 99u}) {
    SCOPED_TRACE("random pieces, seed " + std::to_string(seed));
    Recorder r;
    r.feed_random(s.bytes, seed);
    EXPECT_TRUE(r.parser.done());
    expect_members(r, want);
    EXPECT_EQ(r.trace, whole.trace);
  }
}

TEST(TarRoundTrip, StreamWithoutItsEndMarkerIsNotDone) {
  Stream s;
  // end() is not called, so the stream has no end marker.
  s.file("a", "abc");
  Recorder r;
  r.feed_whole(s.bytes);
  EXPECT_FALSE(r.parser.done());
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].data, "abc");
  // Half of the end marker is enough: the parser stops at one zero block.
  r.feed_whole(std::string(512, '\0'));
  EXPECT_TRUE(r.parser.done());
}

// --------------------------------------------------------- writer bytes --

TEST(TarWriter, HeaderFields) {
  // The mode 0100644 is stored as 0000644, because only the permission bits are written.
  Stream s;
  s.w.file_header("dir/file.txt", 5, 0100644, 1234567890);
  ASSERT_EQ(s.bytes.size(), 512u);
  const unsigned char* h = block(s.bytes, 0);
  EXPECT_EQ(field(h, 0, 13), std::string("dir/file.txt\0", 13));
  EXPECT_EQ(field(h, 100, 8), std::string("0000644\0", 8));
  // uid and gid are written as zeros.
  EXPECT_EQ(field(h, 108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(h, 116, 8), std::string("0000000\0", 8));
  EXPECT_EQ(field(h, 124, 12), std::string("00000000005\0", 12));
  EXPECT_EQ(field(h, 136, 12), std::string("11145401322\0", 12));  // 1234567890 in octal
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(field(h, 257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(field(h, 263, 2), "00");
  // These offsets are the first and last bytes past the name, the start and end of the link field,
  // the start of the user-name field, the start of the prefix field, and the block's last byte.
  // All must be NUL.
  for (size_t i : {size_t(13), size_t(99), size_t(157), size_t(256), size_t(265), size_t(345), size_t(511)})
    EXPECT_EQ(h[i], 0) << "offset " << i;

  // Checksum: "%06o" of the sum taken with the field as spaces, NUL, space.
  char want[8];
  // Computes the expected six-digit octal checksum independently of the writer.
  std::snprintf(want, sizeof want, "%06o", header_sum(h));
  EXPECT_EQ(field(h, 148, 6), std::string(want, 6));
  EXPECT_EQ(h[154], 0);
  EXPECT_EQ(h[155], ' ');
}

// Whole seconds need no pax header; a sub-second part gets one, ahead of
// the long-name record, whose header keeps the seconds rounded down.
TEST(TarWriter, PaxHeaderOnlyForSubSecondTimesAndQueuedRecords) {
  // With zero nanoseconds the member is just its header block and one data block: 1024 bytes and
  // no pax header.
  Stream plain;
  plain.file("f", "x", 0644, 1700000000, 0);
  EXPECT_EQ(plain.bytes.size(), 1024u);

  const std::string long_name = name_of(150, 'p');
  Stream s;
  // The queued record waits and is written with the next header, after the writer's own mtime
  // record.
  s.w.add_record("SCHILY.xattr.user.k", "v");
  s.file(long_name, "x", 0644, 1700000000, 123456789);
  // pax header + its data, 'L' header + name, the member, its data.
  ASSERT_EQ(s.bytes.size(), 6u * 512);
  const unsigned char* pax = block(s.bytes, 0);
  EXPECT_EQ(pax[156], 'x');
  // The record lengths include their own digits: "30 " + "mtime=" + 20 time characters + "\n" =
  // 30, and 3 + 19 + 1 + 1 + 1 = 25. Together they make 55, which is octal 067.
  const std::string records = "30 mtime=1700000000.123456789\n25 SCHILY.xattr.user.k=v\n";
  EXPECT_EQ(field(pax, 124, 12), std::string("00000000067\0", 12));  // 55 bytes
  EXPECT_EQ(std::string(s.bytes, 512, records.size()), records);
  // Block 2 is the 'L' header, block 3 holds the 150-byte name, block 4 is the member header and
  // block 5 holds its data.
  EXPECT_EQ(block(s.bytes, 2)[156], 'L');
  const unsigned char* h = block(s.bytes, 4);
  EXPECT_EQ(h[156], '0');
  // The ustar header keeps only whole seconds. The fraction travels only in the pax record.
  EXPECT_EQ(field(h, 136, 12), std::string("14524770400\0", 12));  // 1700000000
  char want[8];
  std::snprintf(want, sizeof want, "%06o", header_sum(pax));
  EXPECT_EQ(field(pax, 148, 6), std::string(want, 6));

  // Queued records go with the next header only.
  s.file("next", "y", 0644, 5);
  // The earlier 6 blocks plus a header and one data block make 8: "next" has whole seconds and
  // nothing queued, so it gets no pax header.
  EXPECT_EQ(s.bytes.size(), 8u * 512);
}

TEST(TarWriter, PaxTimes) {
  // Each case must format to its text and parse back to the same pair.
  const struct {
    int64_t sec;
    uint32_t nsec;
    const char* text;
  } cases[] = {
      {1700000000, 0, "1700000000"},         {1700000000, 1, "1700000000.000000001"},
      {0, 999999999, "0.999999999"},         {-1, 0, "-1"},
      {-2, 500000000, "-1.500000000"},       {-1, 1, "-0.999999999"},
      {INT64_MIN + 1, 0, "-9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qk::pax_time(c.sec, c.nsec), c.text);
    // Both outputs start at 7, so the checks below prove that the parse writes them.
    int64_t sec = 7;
    uint32_t nsec = 7;
    ASSERT_TRUE(qk::parse_pax_time(c.text, sec, nsec));
    EXPECT_EQ(sec, c.sec);
    EXPECT_EQ(nsec, c.nsec);
  }
  // Other writers' spellings: fewer or more than nine digits.
  int64_t sec;
  uint32_t nsec;
  // A short fraction is padded on the right to nine digits: ".5" becomes 500000000 ns.
  ASSERT_TRUE(qk::parse_pax_time("12.5", sec, nsec));
  EXPECT_EQ(sec, 12);
  EXPECT_EQ(nsec, 500000000u);
  // Digits past the ninth are dropped, not rounded: the trailing 9 does not turn ...789 into
  // ...790.
  ASSERT_TRUE(qk::parse_pax_time("12.1234567899", sec, nsec));
  EXPECT_EQ(nsec, 123456789u);
  // -0.25 is stored as sec = -1 and nsec = 750000000, which keeps nsec non-negative.
  ASSERT_TRUE(qk::parse_pax_time("-0.25", sec, nsec));
  EXPECT_EQ(sec, -1);
  EXPECT_EQ(nsec, 750000000u);
  // Refused inputs: empty text, a bare sign, a missing integer part, an exponent, surrounding
  // spaces, an explicit plus, two dots, 2^63 (one past int64's range), and a non-digit fraction.
  for (const char* bad : {"", "-", ".5", "1e9", "12 ", " 12", "+1", "1.2.3", "9223372036854775808",
                          "1.x"})
    EXPECT_FALSE(qk::parse_pax_time(bad, sec, nsec)) << bad;
}

TEST(TarWriter, ChecksumOfEveryKindOfHeader) {
  Stream s;
  // The blocks are: 0 'L' header, 1 name, 2 file header, 3 data, 4 'K' header, 5 target, 6 symlink
  // header, 7 directory header, and 8 the header whose size and mtime are base-256.
  s.file(name_of(101), "x");                      // 'L' record, then the header
  s.w.symlink_header("s", name_of(150, 'k'), 1);  // 'K' record, then the header
  s.w.directory_header("d", 0755, 2);
  s.w.header("huge", '0', uint64_t(1) << 40, 0644, -5, "");  // base-256 fields
  for (size_t b : {size_t(0), size_t(2), size_t(4), size_t(6), size_t(7), size_t(8)}) {
    const unsigned char* h = block(s.bytes, b);
    SCOPED_TRACE("block " + std::to_string(b) + " type " + std::string(1, char(h[156])));
    // Reads the six octal checksum digits. Any other byte fails the ASSERT before it is used.
    unsigned stored = 0;
    for (size_t i = 148; i < 154; ++i) {
      ASSERT_TRUE(h[i] >= '0' && h[i] <= '7');
      stored = stored * 8 + (h[i] - '0');
    }
    EXPECT_EQ(stored, header_sum(h));
    EXPECT_EQ(h[154], 0);
    EXPECT_EQ(h[155], ' ');
  }
}

TEST(TarWriter, NameOfExactly100BytesHasNoLongRecord) {
  const std::string name = name_of(100);
  Stream s;
  s.w.file_header(name, 0, 0644, 0);
  ASSERT_EQ(s.bytes.size(), 512u);
  // A name of exactly 100 bytes fills the field with no room for a NUL, and no long record is
  // written.
  EXPECT_EQ(field(block(s.bytes, 0), 0, 100), name);  // no terminator
  EXPECT_EQ(block(s.bytes, 0)[156], '0');
}

TEST(TarWriter, NameOf101BytesGetsALongNameRecord) {
  const std::string name = name_of(101);
  Stream s;
  s.w.file_header(name, 0, 0644, 77);
  // The blocks are the 'L' header, one block holding the 101-byte name, then the real header.
  ASSERT_EQ(s.bytes.size(), 3u * 512);

  const unsigned char* l = block(s.bytes, 0);
  EXPECT_EQ(field(l, 0, 14), std::string("././@LongLink\0", 14));
  EXPECT_EQ(l[156], 'L');
  // Octal 0145 is 101, the name's length.
  EXPECT_EQ(field(l, 124, 12), std::string("00000000145\0", 12));  // 101
  EXPECT_EQ(field(l, 100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(field(l, 136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(l[157], 0);

  // The name, unterminated, then 411 zero bytes.
  EXPECT_EQ(s.bytes.substr(512, 101), name);
  EXPECT_EQ(s.bytes.substr(512 + 101, 411), std::string(411, '\0'));

  const unsigned char* h = block(s.bytes, 2);
  // The real header still carries the name's first 100 bytes.
  EXPECT_EQ(field(h, 0, 100), name.substr(0, 100));
  EXPECT_EQ(h[156], '0');
  // Octal 0115 is 77.
  EXPECT_EQ(field(h, 136, 12), std::string("00000000115\0", 12));  // 77
}

TEST(TarWriter, LongLinkTargetGetsAKRecord) {
  const std::string target = name_of(513, 't');
  Stream s;
  s.w.symlink_header("ln", target, 0);
  // 'K' header, 513 bytes of target padded to 1024, the real header.
  ASSERT_EQ(s.bytes.size(), 512u + 1024 + 512);
  EXPECT_EQ(block(s.bytes, 0)[156], 'K');
  // Octal 01001 is 513.
  EXPECT_EQ(field(block(s.bytes, 0), 124, 12), std::string("00000001001\0", 12));  // 513
  EXPECT_EQ(s.bytes.substr(512, 513), target);
  EXPECT_EQ(s.bytes.substr(512 + 513, 511), std::string(511, '\0'));
  const unsigned char* h = block(s.bytes, 3);
  EXPECT_EQ(h[156], '2');
  EXPECT_EQ(field(h, 0, 3), std::string("ln\0", 3));
  // The link field keeps the target's first 100 bytes.
  EXPECT_EQ(field(h, 157, 100), target.substr(0, 100));
  EXPECT_EQ(field(h, 100, 8), std::string("0000777\0", 8));
}

TEST(TarWriter, DirectoryNames) {
  struct Case {
    std::string given, written;
  };
  // A '/' is appended only when it is missing, and an empty name becomes "/".
  const Case cases[] = {{"a", "a/"}, {"a/", "a/"}, {"a/b", "a/b/"}, {"", "/"}};
  for (const Case& c : cases) {
    Stream s;
    s.w.directory_header(c.given, 0755, 0);
    ASSERT_EQ(s.bytes.size(), 512u) << c.given;
    const unsigned char* h = block(s.bytes, 0);
    EXPECT_EQ(field(h, 0, c.written.size() + 1), c.written + std::string(1, '\0')) << c.given;
    EXPECT_EQ(h[156], '5');
    EXPECT_EQ(field(h, 124, 12), std::string("00000000000\0", 12));
  }
}

TEST(TarWriter, NumericFieldEncodings) {
  struct Case {
    uint64_t size;
    int64_t mtime;
    std::string size_field, mtime_field;
  };
  // In base-256, 0x80 in the first byte marks the field, and the value follows in big-endian
  // order, right-aligned in the 12 bytes.
  const std::string b256 = std::string("\x80\0\0\0", 4);
  const Case cases[] = {
      {0, 0, std::string("00000000000\0", 12), std::string("00000000000\0", 12)},
      {8589934591ULL, 8589934591LL, std::string("77777777777\0", 12),
       std::string("77777777777\0", 12)},
      {8589934592ULL, 8589934592LL, b256 + std::string("\0\0\0\x02\0\0\0\0", 8),
       b256 + std::string("\0\0\0\x02\0\0\0\0", 8)},
      {0x0102030405060708ULL, -1, b256 + "\x01\x02\x03\x04\x05\x06\x07\x08",
       b256 + "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"},
      {1, -2, std::string("00000000001\0", 12), b256 + "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " mtime " + std::to_string(c.mtime));
    Stream s;
    s.w.header("n", '0', c.size, 0644, c.mtime, "");  // header only, no data
    ASSERT_EQ(s.bytes.size(), 512u);
    EXPECT_EQ(field(block(s.bytes, 0), 124, 12), c.size_field);
    EXPECT_EQ(field(block(s.bytes, 0), 136, 12), c.mtime_field);

    // And the parser reads both back from the header alone.
    Recorder r;
    r.feed_whole(s.bytes);
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].entry.size, c.size);
    EXPECT_EQ(r.members[0].entry.mtime, c.mtime);
    // For a non-zero size the parser still waits for data, so the member has not ended and the
    // stream is not done.
    EXPECT_EQ(r.members[0].ends, c.size == 0 ? 1 : 0);  // data still to come
    EXPECT_FALSE(r.parser.done());
  }
}

TEST(TarWriter, PaddingAndEndMarker) {
  for (size_t n : {size_t(1), size_t(511), size_t(512), size_t(513), size_t(1024)}) {
    Stream s;
    s.file("f", pattern_bytes(n, 3));
    // The outer % 512 turns a full block into zero padding: n = 512 pads 0, n = 513 pads 511, n =
    // 1 pads 511.
    size_t pad = (512 - n % 512) % 512;
    ASSERT_EQ(s.bytes.size(), 512 + n + pad) << n;
    EXPECT_EQ(s.bytes.substr(512 + n), std::string(pad, '\0'));
  }
  Stream e;
  // An empty archive is just the two zero blocks.
  e.w.end();
  EXPECT_EQ(e.bytes, std::string(1024, '\0'));
}

TEST(TarWriter, MemberSizeIsEnforced) {
  struct Case {
    uint64_t size;
    std::vector<size_t> writes;
    bool finish;
    const char* error;  // nullptr: no error
  };
  // Overruns throw at the write that crosses the size (2 + 3 > 4). Shortfalls throw only at
  // finish_member. A zero-length write is accepted.
  const Case cases[] = {
      {4, {5}, false, "tar: wrote past member size"},
      {4, {2, 3}, false, "tar: wrote past member size"},
      {0, {1}, false, "tar: wrote past member size"},
      {4, {3}, true, "tar: short member data"},
      {4, {}, true, "tar: short member data"},
      {4, {4}, true, nullptr},
      {4, {1, 3, 0}, true, nullptr},
  };
  for (const Case& c : cases) {
    Stream s;
    s.w.file_header("f", c.size, 0644, 0);
    const std::string data(16, 'd');
    try {
      for (size_t n : c.writes) s.w.write_data(data.data(), n);
      if (c.finish) s.w.finish_member();
      // This is reached only when nothing threw, so the case must expect no error.
      EXPECT_EQ(c.error, nullptr) << "no error raised";
    } catch (const std::runtime_error& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // The refused write passed nothing on.
  Stream s;
  s.w.file_header("f", 2, 0644, 0);
  EXPECT_THROW(s.w.write_data("abc", 3), std::runtime_error);
  // Only the 512-byte header reached the sink: the refused write emitted none of its bytes.
  EXPECT_EQ(s.bytes.size(), 512u);
}

// ------------------------------------------------------ parser behaviour --

TEST(TarParser, NumericFields) {
  struct Case {
    std::string bytes;
    uint64_t value;
  };
  // Octal digits are read past leading spaces and zeros. The first other byte ends the number:
  // "789" gives 7, and "x17" gives 0.
  const Case cases[] = {
      {std::string("00000000017\0", 12), 15},
      {"         17 ", 15},                      // leading spaces, space end
      {"   0000017  ", 15},                      // spaces then zeros
      {"0 0 0 17    ", 15},                      // zeros and spaces mixed
      {std::string(12, ' '), 0},                 // all spaces
      {std::string(12, '0'), 0},                 // all zeros
      {std::string(12, '\0'), 0},                // empty field
      {std::string("17\0\0\0\0\0\0\0\0\0\0", 12), 15},
      {"17x777777777", 15},                      // garbage stops the number
      {"789         ", 7},
      {"x17         ", 0},
      {"777777777777", 0777777777777ULL},        // twelve digits, no terminator
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12), 256},
      {std::string("\x81\0\0\0\0\0\0\0\0\0\0\x05", 12), 5},  // bits above 64 drop out
      {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 12), ~uint64_t(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ASSERT_EQ(c.bytes.size(), 12u);
    EXPECT_EQ(qk::tar_number(reinterpret_cast<const unsigned char*>(c.bytes.data()), 12),
              c.value);
  }
  // An 8-byte mode field is read the same way: 2^32 + 0755.
  const std::string mode8("\x80\0\0\x01\0\0\x01\xED", 8);  // 2^32 + 0755
  EXPECT_EQ(qk::tar_number(reinterpret_cast<const unsigned char*>(mode8.data()), 8),
            (uint64_t(1) << 32) + 0755);
}

TEST(TarParser, HeaderFieldVariations) {
  Stream s;
  s.file("spaces", "");
  s.file("next", "after");
  s.w.end();
  std::string bytes = s.bytes;
  // Block 0 is the header of "spaces", which has no data, so block 1 is the header of "next".
  set_field(bytes, 0, 124, std::string(12, ' '));           // size all spaces
  set_field(bytes, 0, 100, std::string("\x80\0\0\x01\0\0\x01\xED", 8));  // base-256 mode
  // Offset 156 is the type byte. A NUL there is reported as '0'.
  bytes[512 * 0 + 156] = '\0';                              // NUL type: '0'
  set_field(bytes, 1, 257, std::string(8, 'x'));            // magic and version ignored
  // The parser accepts the header despite the wrong checksum.
  set_field(bytes, 1, 148, "garbage!");                     // checksum ignored

  Recorder r;
  r.feed_whole(bytes);
  EXPECT_TRUE(r.parser.done());
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0].entry.size, 0u);
  EXPECT_EQ(r.members[0].entry.type, '0');
  // The base-256 mode is 2^32 + 0755, and only its low 32 bits reach mode.
  EXPECT_EQ(r.members[0].entry.mode, 0755u);  // low 32 bits
  EXPECT_EQ(r.members[0].ends, 1);
  EXPECT_EQ(r.members[1].entry.name, "next");
  EXPECT_EQ(r.members[1].data, "after");
}

TEST(TarParser, DataReachesTheCallbackOnlyForFilesAndTransformRecords) {
  // Each member carries 700 data bytes whatever its type.
  const std::string data = pattern_bytes(700, 8);
  struct Case {
    char type;
    bool delivered;
  };
  // Only '0' and 'g' hand their data to the callback. The other types' 700 bytes, two blocks with
  // padding, are skipped.
  const Case cases[] = {{'0', true}, {'g', true}, {'5', false}, {'2', false},
                        {'1', false}, {'3', false}, {'7', false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("type ") + c.type);
    Stream s;
    s.raw("m", c.type, data, 0644, 0);
    s.file("after", "tail");
    s.w.end();
    Recorder r;
    r.feed_random(s.bytes, 5);
    EXPECT_TRUE(r.parser.done());
    ASSERT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.members[0].entry.type, c.type);
    EXPECT_EQ(r.members[0].entry.size, 700u);
    EXPECT_EQ(r.members[0].data, c.delivered ? data : std::string());
    EXPECT_EQ(r.members[0].ends, 1);  // after the data has been skipped
    EXPECT_EQ(r.members[1].data, "tail");
    // In these traces a member whose data is delivered shows as EDX and one without delivered data
    // as EX.
    EXPECT_EQ(r.trace, c.delivered ? "EDXEDX" : "EXEDX");
  }
}

TEST(TarParser, RefusedMemberStillEnds) {
  Stream s;
  s.file("skip-me", pattern_bytes(2000, 1));
  s.file("keep-me", "kept");
  s.file("skip-empty", "");
  s.w.end();
  for (int bytewise = 0; bytewise < 2; ++bytewise) {
    // The filter refuses every name starting with "skip": rfind with position 0 tests only for a
    // prefix.
    Recorder r([](const qk::TarEntry& e) { return e.name.rfind("skip", 0) != 0; });
    if (bytewise) r.feed_bytewise(s.bytes); else r.feed_whole(s.bytes);
    ASSERT_EQ(r.members.size(), 3u);
    // A refused member gets no data calls but still gets its end call.
    EXPECT_EQ(r.members[0].data_calls, 0);
    EXPECT_EQ(r.members[0].ends, 1);
    EXPECT_EQ(r.members[1].data, "kept");
    EXPECT_EQ(r.members[2].ends, 1);
    EXPECT_EQ(r.trace, "EXEDXEX");
    EXPECT_TRUE(r.parser.done());
  }
}

TEST(TarParser, WithoutAnEndCallback) {
  Stream s;
  s.file("a", "123");
  s.file("b", "");
  s.w.end();
  std::vector<std::string> names;
  std::string data;
  // The parser is built with only the entry and data callbacks, so the end callback is optional.
  qk::TarParser p([&](const qk::TarEntry& e) { names.push_back(e.name); return true; },
                  [&](const unsigned char* b, size_t n) { data.append(reinterpret_cast<const char*>(b), n); });
  p.push(s.bytes.data(), s.bytes.size());
  EXPECT_TRUE(p.done());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(data, "123");
}

TEST(TarParser, LongRecords) {
  struct Case {
    const char* what;
    // Each pair is written as a record with that type byte before the symlink header.
    std::vector<std::pair<char, std::string>> records;  // before the header
    std::string want_name, want_link;
  };
  const std::string a = name_of(300, 'a'), b = name_of(150, 'b');
  const std::string c = name_of(4000, 'c'), k = name_of(200, 'k');
  const std::string k2 = name_of(120, 'q');
  const Case cases[] = {
      {"two long names: the second wins", {{'L', a}, {'L', b}}, b, "short-link"},
      {"two long links: the second wins", {{'K', k}, {'K', k2}}, "short", k2},
      {"name then link", {{'L', a}, {'K', k}}, a, k},
      {"link then name", {{'K', k}, {'L', a}}, a, k},
      {"a name of a few KiB", {{'L', c}}, c, "short-link"},
      {"trailing NULs dropped", {{'L', std::string("with-nul\0\0\0", 11)}}, "with-nul", "short-link"},
      {"short text in a long record", {{'L', "tiny"}}, "tiny", "short-link"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    Stream s;
    for (const auto& rec : cs.records) s.raw("././@LongLink", rec.first, rec.second, 0644, 0);
    // The header's own short name and link are used only where no record replaced them.
    s.w.header("short", '2', 0, 0777, 0, "short-link");
    // The pending long name and link apply to one header only, so "plain" keeps its own name and
    // gets no link.
    s.file("plain", "p");  // the pending names do not carry over
    s.w.end();
    for (int bytewise = 0; bytewise < 2; ++bytewise) {
      Recorder r;
      if (bytewise) r.feed_bytewise(s.bytes); else r.feed_whole(s.bytes);
      // The 'L' and 'K' records themselves never reach the entry callback.
      ASSERT_EQ(r.members.size(), 2u);  // long records are not reported
      EXPECT_EQ(r.members[0].entry.name, cs.want_name);
      EXPECT_EQ(r.members[0].entry.link, cs.want_link);
      EXPECT_EQ(r.members[1].entry.name, "plain");
      EXPECT_EQ(r.members[1].entry.link, "");
      EXPECT_EQ(r.trace, "EXEDX");
    }
  }
}

TEST(TarParser, OversizedLongRecordFailsCleanly) {
  struct Case {
    char type;
    uint64_t size;
  };
  // Every one of these sizes is above the long-name cap.
  const Case cases[] = {{'L', uint64_t(1) << 60}, {'K', uint64_t(1) << 60},
                        {'L', ~uint64_t(0)}, {'L', qk::TarParser::kMaxLongName + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " of " + std::to_string(c.size) + " bytes");
    Stream s;
    s.w.header("././@LongLink", c.type, c.size, 0644, 0, "");
    // Only 4096 bytes of the claimed data follow the header.
    s.bytes += std::string(4096, 'z');  // a little of the claimed data
    Recorder r;
    try {
      r.feed_whole(s.bytes);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      // Any error is accepted as long as its message starts with "tar: ".
      EXPECT_EQ(std::string(e.what()).rfind("tar: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(r.members.empty());
  }
  // The cap itself is still accepted.
  const std::string longest = name_of(qk::TarParser::kMaxLongName, 'm');
  Stream s;
  s.file(longest, "ok");
  s.w.end();
  Recorder r;
  r.feed_random(s.bytes, 4);
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].entry.name, longest);
  EXPECT_EQ(r.members[0].data, "ok");
}

// Pax headers as other writers make them: records override the header
// fields and any long record, whichever came first; unknown keys are kept.
TEST(TarParser, PaxRecordsFromOtherWriters) {
  const std::string long_path = name_of(700, 'r');
  // Each length counts its whole record: "21 " + "path=" + 12 + "\n" = 21, and "9 size=3\n" is 9.
  // The path, linkpath, mtime and size keys are applied. The other keys are kept in order, even
  // with an empty value.
  const std::string records =
      "21 path=from-pax.txt\n"
      "16 linkpath=tgt\n"
      "23 mtime=1700000000.25\n"
      "9 size=3\n"
      "25 SCHILY.xattr.user.a=\x01\n"
      "17 atime=12345.5\n"
      "7 uid=\n";
  Stream s;
  s.raw("././@PaxHeader", 'x', records, 0644, 0);
  s.raw("././@LongLink", 'L', "long-name-overridden", 0644, 0);
  // The header's name and size are replaced by the pax values. Its mode 0640 stays, because no pax
  // record sets mode.
  s.w.header("name-in-header", '0', 3, 0640, 99, "");
  s.w.write_data("abc", 3);
  s.w.finish_member();
  // 'L' first, then pax; and pax size larger than the header says.
  s.raw("././@LongLink", 'L', "also-overridden", 0644, 0);
  // Here the 'L' record comes first and the pax path still wins. The pax size of 5 replaces the
  // header's 0.
  s.raw("././@PaxHeader", 'x', "21 path=" + long_path.substr(0, 12) + "\n" + "10 size=5\n", 0644, 0);
  s.w.header("n2", '0', 0, 0644, 1, "");
  // The writer thinks the size is 0, so the 5 data bytes and their 507 padding bytes are appended
  // by hand to make one block.
  s.bytes += std::string("12345") + std::string(507, '\0');
  // Two pax headers in a row: the later record wins; an empty value
  // (a pax "unset") changes nothing.
  s.raw("././@PaxHeader", 'x', "9 path=a\n", 0644, 0);
  // The empty "path=" record leaves the earlier "b" in place.
  s.raw("././@PaxHeader", 'x', "9 path=b\n8 path=\n", 0644, 0);
  s.w.symlink_header("n3", "t3", 2);
  s.file("plain", "p", 0644, 3);  // nothing carries over
  s.w.end();
  for (uint32_t seed : {0u, 1u, 2u}) {
    SCOPED_TRACE(seed);
    Recorder r;
    // Seed 0 feeds one byte at a time. The other seeds feed random piece sizes.
    if (seed == 0) r.feed_bytewise(s.bytes); else r.feed_random(s.bytes, seed);
    EXPECT_TRUE(r.parser.done());
    ASSERT_EQ(r.members.size(), 4u);
    const qk::TarEntry& a = r.members[0].entry;
    EXPECT_EQ(a.name, "from-pax.txt");
    EXPECT_EQ(a.link, "tgt");
    EXPECT_EQ(a.mtime, 1700000000);
    EXPECT_EQ(a.mtime_nsec, 250000000u);
    EXPECT_EQ(a.mode, 0640u);
    EXPECT_EQ(r.members[0].data, "abc");
    // Only the keys the parser does not apply remain, in the order they were written.
    EXPECT_EQ(a.records, (qk::PaxRecords{{"SCHILY.xattr.user.a", "\x01"}, {"atime", "12345.5"},
                                         {"uid", ""}}));
    EXPECT_EQ(r.members[1].entry.name, long_path.substr(0, 12));
    EXPECT_EQ(r.members[1].entry.size, 5u);
    EXPECT_EQ(r.members[1].data, "12345");
    EXPECT_EQ(r.members[2].entry.name, "b");
    EXPECT_EQ(r.members[2].entry.link, "t3");
    const qk::TarEntry& d = r.members[3].entry;
    EXPECT_EQ(d.name, "plain");
    // The pax mtime and records from earlier members do not reach this member.
    EXPECT_EQ(d.mtime, 3);
    EXPECT_EQ(d.mtime_nsec, 0u);
    EXPECT_TRUE(d.records.empty());
  }
}

// A damaged pax header fails the run like any other damaged header, before
// the member it describes is reported, however the bytes arrive.
TEST(TarParser, MalformedPaxHeadersAreRefused) {
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"no length", "path=x\n"},
      {"length not followed by a space", "10path=x\n"},
      {"length past the data", "99 path=x\n"},
      {"length too short for its record", "5 path=x\n"},
      {"length zero", "0 path=x\n"},
      {"no newline at the end", "10 path=xy"},
      {"no '='", "9 pathxy\n"},
      {"empty key", "5 =x\n"},
      {"'=' only in the next record", "6 abc\n9 path=x\n"},
      {"huge length", "99999999999999999999999 path=x\n"},
      {"bad mtime", "15 mtime=12:30\n"},
      {"bad size", "13 size=-100\n"},
      {"size past 64 bits", "29 size=99999999999999999999\n"},
      {"NUL in a path", std::string("11 path=a\0\n", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s;
    s.raw("././@PaxHeader", 'x', c.data, 0644, 0);
    s.file("member", "data");
    s.w.end();
    for (uint32_t seed : {0u, 7u}) {
      Recorder r;
      try {
        if (seed == 0) r.feed_bytewise(s.bytes); else r.feed_random(s.bytes, seed);
        FAIL() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("tar: malformed pax header", 0), 0u) << e.what();
      }
      // The error comes before the member that follows is reported.
      EXPECT_TRUE(r.members.empty());
    }
  }
  // A pax header claiming more than the cap is refused before any of its
  // data is held; the cap itself is accepted.
  for (uint64_t size : {qk::TarParser::kMaxPaxHeader + 1, uint64_t(1) << 62}) {
    Stream s;
    s.w.header("././@PaxHeader", 'x', size, 0644, 0, "");
    s.bytes += std::string(4096, '9');
    Recorder r;
    try {
      r.feed_whole(s.bytes);
      FAIL() << "no error for " << size;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("tar: pax header too large", 0), 0u) << e.what();
    }
  }
  const std::string filler = "SCHILY.xattr.user.big=";
  std::string big;
  // The record is the length digits, a space, the filler, the value and a newline. Subtracting 8
  // assumes the digits and the space take 8 bytes, and the ASSERT checks that the total lands
  // exactly on the cap.
  const size_t value = qk::TarParser::kMaxPaxHeader - 8 - filler.size() - 1;
  big = std::to_string(qk::TarParser::kMaxPaxHeader) + " " + filler + std::string(value, 'v') + "\n";
  ASSERT_EQ(big.size(), qk::TarParser::kMaxPaxHeader);
  Stream s;
  s.raw("././@PaxHeader", 'x', big, 0644, 0);
  s.file("member", "data");
  s.w.end();
  Recorder r;
  r.feed_random(s.bytes, 3);
  ASSERT_EQ(r.members.size(), 1u);
  ASSERT_EQ(r.members[0].entry.records.size(), 1u);
  // A value that large is kept whole as an unknown record.
  EXPECT_EQ(r.members[0].entry.records[0].second.size(), value);
}

// A pax header with no member after it, then the end marker: nothing is
// reported and the stream is complete.
TEST(TarParser, PaxHeaderAtTheEndOfTheStream) {
  Stream s;
  s.file("only", "o");
  // This pax header is followed directly by the end marker, with no member for it to apply to.
  s.raw("././@PaxHeader", 'x', "9 path=z\n", 0644, 0);
  s.w.end();
  Recorder r;
  r.feed_bytewise(s.bytes);
  EXPECT_TRUE(r.parser.done());
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].entry.name, "only");
}

TEST(TarParser, NothingAfterTheEndMarkerIsRead) {
  Stream s;
  s.file("in", "inside");
  s.w.end();
  Stream more;
  more.file("out", "outside");
  more.w.end();

  for (int bytewise = 0; bytewise < 2; ++bytewise) {
    Recorder r;
    // After the first end marker, a second complete archive and some non-tar text are ignored.
    const std::string bytes = s.bytes + more.bytes + "not even tar";
    if (bytewise) r.feed_bytewise(bytes); else r.feed_whole(bytes);
    EXPECT_TRUE(r.parser.done());
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].entry.name, "in");
    // Pushes made after the parser is done are ignored as well.
    r.feed_whole(more.bytes);  // later pushes are ignored as well
    EXPECT_EQ(r.members.size(), 1u);
  }

  // One zero block is the end, even right at the start.
  Recorder r;
  // A zero block at the very start ends the stream before any member.
  r.feed_whole(std::string(512, '\0') + more.bytes);
  EXPECT_TRUE(r.parser.done());
  EXPECT_TRUE(r.members.empty());
}

TEST(TarParser, HugeDeclaredSizeStreamsWithoutBuffering) {
  // A member claiming 1 TiB: the entry is reported from the header alone and
  // whatever data follows goes straight through.
  Stream s;
  s.w.header("big", '0', uint64_t(1) << 40, 0644, 0, "");
  Recorder r;
  // Only the header is fed: the entry is reported from it, and the data is not yet needed.
  r.feed_whole(s.bytes);
  ASSERT_EQ(r.members.size(), 1u);
  EXPECT_EQ(r.members[0].entry.size, uint64_t(1) << 40);
  const std::string piece = pattern_bytes(100000, 6);
  r.feed_whole(piece);
  r.feed_whole(piece);
  // Each push's bytes arrive in a single data call, which shows the data is passed straight
  // through rather than gathered first.
  EXPECT_EQ(r.members[0].data_calls, 2);
  EXPECT_EQ(r.members[0].data.size(), 200000u);
  // 200000 bytes are far short of the declared 1 TiB, so the member has not ended and the stream
  // is not done.
  EXPECT_EQ(r.members[0].ends, 0);
  EXPECT_FALSE(r.parser.done());
}

}  // namespace
