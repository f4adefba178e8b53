// The SFTP wire format over byte fixtures: what each request puts on the
// wire, and how replies (whole, cut short or malformed) are read.
#include "remote/sftp_codec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

namespace qs::remote::wire {
namespace {

// Bytes from hex pairs; spaces are for the reader.
std::string Hex(std::string_view text) {
  std::string out;
  // The first digit of a pair waits here; -1 means none is waiting.
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    // Setting bit 0x20 folds capitals into small letters. For "4a" the digits are 4 and 10, giving
    // 4 * 16 + 10 = 74. Nothing is validated, and an odd last digit is dropped, so fixtures must
    // hold whole pairs.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// "abc" as an SFTP string: length, then bytes.
std::string Str(std::string_view s) {
  // Built with the codec's own PutStr, so fixtures using it do not test the string encoding
  // independently. "a" takes five bytes: 00000001 61.
  std::string b;
  PutStr(b, s);
  return b;
}

TEST(SftpCodec, RequestsAreTheBytesTheProtocolDefines) {
  struct Case {
    const char* Name;
    std::string Got;
    std::string Want;
  };
  // The frame length leaves out its own four bytes: the stat request has 1 for the type, 4 for the
  // id and 5 for the string, so 0000000a. The attribute flags are 4 for the mode and 8 for the two
  // times, so both give 0000000c. Modes appear in hex: 0600 is 180, 0755 is 1ed. Times are
  // unsigned 32-bit, so -5 becomes 0 and 2^40 becomes ffffffff.
  const std::vector<Case> cases = {
      {"init", InitRequest(), Hex("00000005 01 00000003")},
      {"request frame", Request(FXP_STAT, 7, Str("a")), Hex("0000000a 11 00000007") + Str("a")},
      {"create: write|creat|excl, mode 0600", CreateBody("f"), Str("f") + Hex("0000002a 00000004 00000180")},
      {"open for reading", OpenReadBody("f"), Str("f") + Hex("00000001 00000000")},
      {"mkdir 0755", MkdirBody("d"), Str("d") + Hex("00000004 000001ed")},
      {"mode only, file type bits dropped", AttrsBody("p", 0100644, std::nullopt, std::nullopt),
       Str("p") + Hex("00000004 000001a4")},
      {"times only", AttrsBody("p", std::nullopt, 1, 2), Str("p") + Hex("00000008 00000001 00000002")},
      {"mode and times, in that order", AttrsBody("p", 0700, 3, 4),
       Str("p") + Hex("0000000c 000001c0 00000003 00000004")},
      {"one time alone sends no times", AttrsBody("p", std::nullopt, 5, std::nullopt), Str("p") + Hex("00000000")},
      {"times before 1970 and after 2106 are clamped", TimesBody("p", -5, int64_t{1} << 40),
       Str("p") + Hex("00000008 00000000 ffffffff")},
      {"posix rename", RenameBody(true, "a", "b"), Str("posix-rename@openssh.com") + Str("a") + Str("b")},
      {"plain rename", RenameBody(false, "a", "b"), Str("a") + Str("b")},
      {"read", ReadBody("h", (uint64_t{1} << 32) + 2, 65536), Str("h") + Hex("00000001 00000002 00010000")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Got, c.Want) << c.Name;
}

TEST(SftpCodec, WriteRequestHeaderIsFilledInPlace) {
  const std::string handle = "hh";
  const std::string data = "payload";
  // The order is handle, 64-bit offset, then data with its own length.
  std::string body = Str(handle);
  PutU64(body, 9);
  PutStr(body, data);
  // The in-place header plus the data equals the request built the plain way.
  EXPECT_EQ(WriteRequest(3, handle, 9, data), Request(FXP_WRITE, 3, body));
  // The header includes the length field of the data but not the data: 4 + 1 + 4 for the frame, 6
  // for the handle, 8 for the offset and 4 for the length make 27, and 7 data bytes bring it to
  // 34.
  EXPECT_EQ(WriteHeaderSize(handle.size()) + data.size(), Request(FXP_WRITE, 3, body).size());
}

TEST(SftpCodec, TakePacketsKeepsWhatIsNotWholeYet) {
  const std::string one = Request(FXP_STATUS, 1, Hex("00000000"));
  const std::string two = Request(FXP_HANDLE, 2, Str("h"));
  struct Case {
    const char* Name;
    std::string Rx;
    bool Ok;
    std::vector<uint32_t> Ids;
    size_t Left;
  };
  // Incomplete input is not an error and stays in the buffer for the next read. A length below 5
  // cannot hold type and id, and one too large is refused at once, without waiting for the body.
  // The refused bytes stay in the buffer, and packets taken before them are still delivered.
  const std::vector<Case> cases = {
      {"empty", "", true, {}, 0},
      {"length cut short", one.substr(0, 3), true, {}, 3},
      {"body cut short", one.substr(0, one.size() - 1), true, {}, one.size() - 1},
      {"one whole", one, true, {1}, 0},
      {"two whole and part of a third", one + two + one.substr(0, 6), true, {1, 2}, 6},
      {"length below type and id", Hex("00000004 65 0000"), false, {}, 7},
      {"length past the limit", Hex("00400001 65"), false, {}, 5},
      {"good packet, then a bad length", one + Hex("00000000"), false, {1}, 4},
  };
  for (const auto& c : cases) {
    // A copy, because TakePackets removes what it has consumed from the buffer.
    std::string rx = c.Rx;
    std::vector<Packet> whole;
    EXPECT_EQ(TakePackets(rx, whole), c.Ok) << c.Name;
    std::vector<uint32_t> ids;
    for (const auto& p : whole) ids.push_back(p.Id);
    EXPECT_EQ(ids, c.Ids) << c.Name;
    EXPECT_EQ(rx.size(), c.Left) << c.Name;
  }
  std::string rx = two;
  std::vector<Packet> whole;
  ASSERT_TRUE(TakePackets(rx, whole));
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].Type, FXP_HANDLE);
  // Body starts after the type and the id, so the reply readers can be given it directly.
  EXPECT_EQ(HandleOf(whole[0].Body), "h");
}

// A name entry: name, long name, attributes.
std::string Entry(std::string_view name, const std::string& attrs) { return Str(name) + Str("long") + attrs; }

TEST(SftpCodec, NamesAreReadWithEveryAttributeAndDotsLeftOut) {
  // The flags 8000000f announce every part: size (1), owner and group (2), mode (4), times (8) and
  // extensions (the top bit). The extension pair must be stepped over, or the entry after it would
  // be read from the wrong place.
  const std::string full = Hex("8000000f") + Hex("00000000 00000010") + Hex("000003e8 000003e9") + Hex("000081a4") +
                           Hex("00000005 00000006") + Hex("00000001") + Str("ext") + Str("data");
  const std::string none = Hex("00000000");
  const std::string dir = Hex("00000004 000041ed");
  const std::string body = Hex("00000004") + Entry(".", dir) + Entry("..", dir) + Entry("f", full) + Entry("d", dir);
  std::vector<SFTPDirEntry> out;
  uint32_t count = 0;
  ASSERT_TRUE(ReadNames(body, out, count));
  // The count is the number the server sent, dot entries included, so it can be larger than the
  // number of names kept.
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "f");
  EXPECT_EQ(out[0].Attrs.Size, 16u);
  EXPECT_EQ(out[0].Attrs.Uid, 1000u);
  EXPECT_EQ(out[0].Attrs.Gid, 1001u);
  EXPECT_EQ(out[0].Attrs.Permissions, 0100644u);
  EXPECT_EQ(out[0].Attrs.Atime, 5u);
  EXPECT_EQ(out[0].Attrs.Mtime, 6u);
  EXPECT_TRUE(out[0].Attrs.IsRegular());
  EXPECT_TRUE(out[1].Attrs.IsDir());

  // Without the permissions flag a type is not known: neither folder nor file.
  out.clear();
  ASSERT_TRUE(ReadNames(Hex("00000001") + Entry("x", none), out, count));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].Attrs.IsDir() || out[0].Attrs.IsRegular() || out[0].Attrs.IsSymlink());

  // Every cut of a good body is malformed, never a shorter list read as whole.
  for (size_t cut = 0; cut < body.size(); cut++) {
    out.clear();
    EXPECT_FALSE(ReadNames(body.substr(0, cut), out, count)) << "cut at " << cut;
  }
}

TEST(SftpCodec, RepliesOfOneValue) {
  EXPECT_EQ(HandleOf(Str("abc")), "abc");
  EXPECT_EQ(HandleOf(Hex("00000005 6162")), std::nullopt);
  // An empty string is a valid value and differs from nullopt, which stands for a reply that could
  // not be read.
  EXPECT_EQ(DataOf(Str("")), "");
  EXPECT_EQ(DataOf(Hex("000000")), std::nullopt);
  EXPECT_EQ(FirstName(Hex("00000001") + Entry("/home/u", Hex("00000000"))), "/home/u");
  // The count decides: with zero names the bytes that follow are not taken for one.
  EXPECT_EQ(FirstName(Hex("00000000") + Str("x")), std::nullopt);
  EXPECT_EQ(FirstName(Hex("00000001 0000")), std::nullopt);

  EXPECT_EQ(StatusCode(Hex("00000002") + Str("no such file") + Str("")), kSFTPNoSuchFile);
  EXPECT_EQ(StatusCode(Hex("0000")), FX_BAD_MESSAGE);
  EXPECT_EQ(ReplyStatus({FXP_STATUS, 1, Hex("00000000")}), FX_OK);
  // A reply of another type has no status to read and is reported as a bad message, not as
  // success.
  EXPECT_EQ(ReplyStatus({FXP_HANDLE, 1, Str("h")}), FX_BAD_MESSAGE);

  Error missing = StatusError("open", "/a", kSFTPNoSuchFile);
  EXPECT_EQ(missing.message(), "open /a: no such file");
  EXPECT_TRUE(IsNotExist(missing));
  Error denied = StatusError("mkdir", "", 3);
  // With an empty path the space before it is left out too.
  EXPECT_EQ(denied.message(), "mkdir: permission denied");
  EXPECT_FALSE(IsNotExist(denied));
  // A code without a text of its own is shown by its number.
  EXPECT_EQ(StatusError("x", "p", 99).message(), "x p: status 99");
}

TEST(SftpCodec, PosixRenameIsOfferedOnlyAsVersionOne) {
  struct Case {
    const char* Name;
    std::string Body;
    bool Offered;
  };
  // The body is a run of name and version pairs, so each version has to be read together with its
  // name. The cut case has three of the four bytes of the version's length and must not count as
  // an offer.
  const std::vector<Case> cases = {
      {"none", "", false},
      {"offered", Str("posix-rename@openssh.com") + Str("1"), true},
      {"among others", Str("statvfs@openssh.com") + Str("2") + Str("posix-rename@openssh.com") + Str("1"), true},
      {"another version", Str("posix-rename@openssh.com") + Str("2"), false},
      {"cut short", Str("posix-rename@openssh.com") + Hex("000000"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(OffersPosixRename(c.Body), c.Offered) << c.Name;
}

}  // namespace
}  // namespace qs::remote::wire
