/*
 * These tests check the TMD5 hasher against the RFC 1321 suite, against fixed digests for lengths
 * around the 64-byte block and the 2048-byte work area, and against OpenSSL's MD5 on random input.
 * A message starts with Init or Burn and can be fed by any mix of HashString, HashByte,
 * HashBuffer, Update, HashStream and HashFile. Finish then stores the digest that GetHashString
 * and GetHashDigest read, and nothing else changes it. The file and stream tests fix the error
 * behaviour: a std::system_error naming the file with no descriptor left open, and
 * InvalidStreamError for streams that are failed, detached or break while being read.
 */
#include "digest/md5.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace q7r4 {
namespace {

namespace fs = std::filesystem;

// Feeds one whole message through HashString and returns the digest as upper-case hex, the form
// every expected value in this file uses.
std::string Md5Hex(std::string_view text) {
  TMD5 md5;
  md5.Init();
  md5.HashString(text);
  md5.Finish();
  return md5.GetHashString();
}

// Bytes (i * 31 + 7) mod 256: every byte value occurs, including zero.
std::string Pattern(std::size_t length) {
  std::string text(length, '\0');
  // For example, i = 0 gives 7, i = 1 gives 38 and i = 8 gives 255. Because 31 is odd, any 256
  // consecutive positions take every byte value exactly once.
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return text;
}

std::string OpenSslMd5Hex(const std::vector<std::uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failing EVP_Digest is recorded without stopping the test, and size then stays 0, so the hex
  // comes out empty and the comparison fails.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr), 1);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // The high nibble comes first and the digits are upper case, which matches GetHashString's
    // output.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

int OpenDescriptorCount() {
  // The count includes the descriptor the iterator itself holds, and it does so equally in both
  // counts compared below.
  return static_cast<int>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The test suite of RFC 1321, appendix A.5, in upper-case hex digits.
struct Rfc1321Case {
  // Test names accept only letters, digits and underscores, which is why a message with a space
  // gets a separate name.
  const char* name;  // the message, in a form a test name can take
  const char* message;
  const char* digest;
};

class Md5Rfc1321 : public testing::TestWithParam<Rfc1321Case> {};

TEST_P(Md5Rfc1321, HashStringGivesTheListedDigest) {
  EXPECT_EQ(Md5Hex(GetParam().message), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Suite, Md5Rfc1321,
    testing::Values(
        Rfc1321Case{"Empty", "", "D41D8CD98F00B204E9800998ECF8427E"},
        Rfc1321Case{"a", "a", "0CC175B9C0F1B6A831C399E269772661"},
        Rfc1321Case{"abc", "abc", "900150983CD24FB0D6963F7D28E17F72"},
        Rfc1321Case{"message_digest", "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        Rfc1321Case{"a_to_z", "abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        Rfc1321Case{"A_to_Z_a_to_z_0_to_9",
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                    "D174AB98D277D9F5A5611C2C9F419D9F"},
        Rfc1321Case{"1234567890_eight_times",
                    "1234567890123456789012345678901234567890"
                    "1234567890123456789012345678901234567890",
                    "57EDF4A22BE3C955AC49DA2E2107B67A"}),
    [](const testing::TestParamInfo<Rfc1321Case>& p) { return std::string(p.param.name); });

// Finishing with nothing fed must give the same digest as the empty message in the RFC suite.
TEST(Md5, InitThenFinishGivesTheEmptyDigest) {
  TMD5 md5;
  md5.Init();
  md5.Finish();
  EXPECT_EQ(md5.GetHashString(), "D41D8CD98F00B204E9800998ECF8427E");
}

// Lengths around the completion boundary (55 fits one block, 56 needs a
// second), the block size and the 2048-byte work area. Expected digests from
// Python's hashlib.md5 over the same Pattern bytes.
struct LengthCase {
  std::size_t length;
  const char* digest;
};

class Md5Lengths : public testing::TestWithParam<LengthCase> {};

TEST_P(Md5Lengths, HashStringAndHashByteAgreeWithTheReference) {
  const std::string text = Pattern(GetParam().length);
  EXPECT_EQ(Md5Hex(text), GetParam().digest);

  TMD5 byByte;
  byByte.Init();
  // Feeding one byte at a time crosses every block and work-area boundary from inside, so any
  // buffering fault shows as a mismatch with the reference.
  for (const char c : text) byByte.HashByte(static_cast<std::uint8_t>(c));
  byByte.Finish();
  EXPECT_EQ(byByte.GetHashString(), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, Md5Lengths,
                         testing::Values(LengthCase{55, "C9E512626618C9980EF21A96597AF94C"},
                                         LengthCase{56, "ECDE7CAA08E9F5657C863DF107CAC60A"},
                                         LengthCase{63, "2F0301069E1C40AF7F6C8F843B1B13F2"},
                                         LengthCase{64, "B6BF87C24B1BC334E2541387A92B981B"},
                                         LengthCase{65, "F168246F08B6134D66BD2A10343FA9F1"},
                                         LengthCase{2047, "341A4B2C172836F2A4261D264A6DC4A8"},
                                         LengthCase{2048, "FBB2E3B38A23C7D820533DF281B4B6EC"},
                                         LengthCase{2049, "54E1F2B6C88F9A465BA73A6DF32C93EE"},
                                         LengthCase{5000, "737E8D6936EB9EEA5A227F693AA115A1"}),
                         [](const testing::TestParamInfo<LengthCase>& p) {
                           // This gives names such as Bytes55 and Bytes2048.
                           return "Bytes" + std::to_string(p.param.length);
                         });

// This is the same 55/56 padding boundary as above, but with one repeated letter instead of
// Pattern bytes.
TEST(Md5, FiftyFiveAndFiftySixLetters) {
  // Python's hashlib.md5(b"a" * 55) and (b"a" * 56).
  EXPECT_EQ(Md5Hex(std::string(55, 'a')), "EF1772B6DFF9A122358552954AD0DF65");
  EXPECT_EQ(Md5Hex(std::string(56, 'a')), "3B0C8AC703F828B04C6C197006D17218");
}

TEST(Md5, DigestIsZeroUntilTheFirstFinish) {
  TMD5 md5;
  // A new object reports 32 zero digits before any Init or Finish.
  EXPECT_EQ(md5.GetHashString(), std::string(32, '0'));
  md5.Init();
  md5.HashString("abc");
  EXPECT_EQ(md5.GetHashString(), std::string(32, '0')) << "feeding alone stores no digest";
  TMD5::Digest digest;
  // Filling with 0xAA first shows that GetHashDigest really writes zeros and does not leave the
  // output untouched.
  digest.fill(0xAA);
  md5.GetHashDigest(digest);
  EXPECT_EQ(digest, TMD5::Digest{});
}

TEST(Md5, StoredDigestStaysUntilTheNextFinish) {
  TMD5 md5;
  md5.Init();
  md5.HashString("abc");
  md5.Finish();
  const std::string first = md5.GetHashString();
  EXPECT_EQ(first, "900150983CD24FB0D6963F7D28E17F72");
  // Reading the digest does not change it, so a second read returns the same text.
  EXPECT_EQ(md5.GetHashString(), first);

  TMD5::Digest digest{};
  md5.GetHashDigest(digest);
  // The bytes come in the same order as the hex text: 0x90 is the first pair and 0x72 the last.
  EXPECT_EQ(digest[0], 0x90);
  EXPECT_EQ(digest[15], 0x72);

  md5.Burn();  // starts a new message but keeps the stored digest
  EXPECT_EQ(md5.GetHashString(), first);
  md5.HashString("a");
  md5.Finish();
  EXPECT_EQ(md5.GetHashString(), "0CC175B9C0F1B6A831C399E269772661")
      << "Burn starts a message exactly as Init does";
}

TEST(Md5, CallsOfEveryKindFormOneMessage) {
  TMD5 md5;
  md5.Init();
  md5.HashString("ab");
  md5.HashByte('c');
  const std::uint8_t de[] = {'d', 'e', 'X'};
  // A count of 2 feeds only "de" and leaves out the 'X'.
  md5.HashBuffer(de, 2);
  md5.HashBuffer(de, 0);
  md5.HashBuffer(de, -1);  // a negative count feeds nothing
  std::istringstream f("f");
  // The stream is read to its end, which here is the single "f".
  md5.HashStream(f);
  md5.Finish();
  EXPECT_EQ(md5.GetHashString(), "E80B5017098950FC58AAD83C8C14978E");  // md5("abcdef")
  EXPECT_EQ(md5.GetVersion(), "1.15");
}

// Random messages fed in random pieces through every feeding operation,
// against OpenSSL's MD5.
TEST(Md5, MatchesOpenSslOnRandomInput) {
  std::mt19937 random(1321);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> how(0, 3);
  for (int round = 0; round < 200; ++round) {
    // A length of 0 skips the feeding loop, so the empty message is covered too.
    const auto length = std::uniform_int_distribution<std::size_t>(0, 9000)(random);
    std::vector<std::uint8_t> data(length);
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(random));

    TMD5 md5;
    md5.Init();
    std::size_t pos = 0;
    while (pos < data.size()) {
      const std::size_t piece =
          std::min(data.size() - pos, std::uniform_int_distribution<std::size_t>(1, 3000)(random));
      const std::uint8_t* p = data.data() + pos;
      switch (how(random)) {
        case 0:
          md5.HashString(std::string_view(reinterpret_cast<const char*>(p), piece));
          break;
        case 1:
          md5.HashBuffer(p, static_cast<std::int32_t>(piece));
          break;
        case 2:
          // Update takes an unsigned 32-bit count, where HashBuffer takes a signed one.
          md5.Update(p, static_cast<std::uint32_t>(piece));
          break;
        default: {
          std::istringstream stream(std::string(reinterpret_cast<const char*>(p), piece));
          md5.HashStream(stream);
        }
      }
      pos += piece;
    }
    md5.Finish();
    ASSERT_EQ(md5.GetHashString(), OpenSslMd5Hex(data)) << "round " << round;
  }
}

class Md5File : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer itself, so pattern then names the folder it
    // created.
    std::string pattern = (fs::temp_directory_path() / "q7r4-md5-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is hashed.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string FileHex(const std::string& path) {
    TMD5 md5;
    md5.Init();
    // HashFile only feeds the open message; Finish is still needed to store the digest.
    md5.HashFile(path);
    md5.Finish();
    return md5.GetHashString();
  }

  fs::path dir_;
};

TEST_F(Md5File, FeedsTheWholeFile) {
  EXPECT_EQ(FileHex(Write("empty", "")), "D41D8CD98F00B204E9800998ECF8427E");
  // 4096 bytes: two full pieces, then a read that finds the end.
  EXPECT_EQ(FileHex(Write("two-pieces", Pattern(4096))), "88C3B31B216D705C77B752990F1B55F5");
  // One exact 2048-byte piece gives the same digest as the 2048-byte Pattern case above, so the
  // file path agrees with HashString.
  EXPECT_EQ(FileHex(Write("exact", Pattern(2048))), "FBB2E3B38A23C7D820533DF281B4B6EC");
  EXPECT_EQ(FileHex(Write("long", Pattern(5000))), "737E8D6936EB9EEA5A227F693AA115A1");
}

TEST_F(Md5File, ErrorsNameTheFileAndLeaveNoDescriptorOpen) {
  const std::string locked = Write("locked", "data");
  const int writer = ::open(locked.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The exclusive lock is held until the end of the test, so HashFile meets a file someone else
  // has locked.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  // The count is taken after the writer's descriptor exists, so the last check sees only what
  // HashFile might leave open.
  const int before = OpenDescriptorCount();
  const std::string missing = (dir_ / "missing.bin").string();
  const std::string cases[] = {
      missing,                                             // cannot be opened
      locked,                                              // a writer holds it
      dir_.string(),                                       // opens, but cannot be read
      Write("real", "x") + std::string(1, '\0') + "tail",  // a zero byte inside the name
  };
  for (const std::string& name : cases) {
    TMD5 md5;
    md5.Init();
    try {
      md5.HashFile(name);
      ADD_FAILURE() << "no error for " << name;
    } catch (const std::system_error& e) {
      // The message must contain the name up to its zero byte; names without one are matched
      // whole.
      EXPECT_NE(std::string(e.what()).find(name.substr(0, name.find('\0'))), std::string::npos)
          << e.what();
    }
  }
  // A normal file still hashes correctly after the failures, and the descriptor count is compared
  // after this too.
  EXPECT_EQ(FileHex(Write("ok", "abc")), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(OpenDescriptorCount(), before);
  ::close(writer);
}

TEST(Md5Stream, FeedsFromTheCurrentPositionAndDoesNotRewind) {
  std::istringstream stream(Pattern(5000));
  // Skipping three bytes checks that HashStream starts where the stream stands and does not seek
  // back to the start.
  stream.seekg(3);
  TMD5 md5;
  md5.Init();
  md5.HashStream(stream);
  md5.Finish();
  EXPECT_EQ(md5.GetHashString(), "407BCC858928491F52FD972002F6ECD9");  // hashlib over bytes 3..
  // Nothing left to read shows the whole rest of the stream was consumed.
  EXPECT_EQ(stream.rdbuf()->in_avail(), 0) << "left at its end";

  // A caller's exception mask does not turn reaching the end into a failure.
  std::istringstream strict("abc");
  // With eofbit in the mask, reaching the end would normally throw, so a correct digest and no
  // exception show that HashStream copes with the caller's mask.
  strict.exceptions(std::ios::failbit | std::ios::eofbit | std::ios::badbit);
  md5.Init();
  EXPECT_NO_THROW(md5.HashStream(strict));
  md5.Finish();
  EXPECT_EQ(md5.GetHashString(), "900150983CD24FB0D6963F7D28E17F72");
}

// A source that delivers `good` bytes of Pattern and then fails.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(std::size_t good) : data_(Pattern(good)) {}

 protected:
  int_type underflow() override {
    // The first call serves all the data at once, and the second call throws, so the read fails
    // once the data is used up.
    if (served_) throw std::runtime_error("device gone");
    served_ = true;
    setg(data_.data(), data_.data(), data_.data() + data_.size());
    // Returns the first byte without moving past it, as underflow must.
    return traits_type::to_int_type(data_[0]);
  }

 private:
  std::string data_;
  bool served_ = false;
};

TEST(Md5Stream, FailuresBecomeInvalidStreamObject) {
  TMD5 md5;
  md5.Init();
  std::istringstream failed("abc");
  // A stream that is already failed is refused before anything is read.
  failed.setstate(std::ios::failbit);
  try {
    md5.HashStream(failed);
    FAIL() << "a failed stream was read";
  } catch (const InvalidStreamError& e) {
    EXPECT_STREQ(e.what(), "Invalid Stream Object");
  }

  // A stream built with no buffer starts with badbit set.
  std::istream detached(nullptr);
  EXPECT_THROW(md5.HashStream(detached), InvalidStreamError);

  // The read error comes inside the second piece: the first full piece stays fed.
  FailingBuffer source(3000);
  std::istream broken(&source);
  // Init starts a new message after the earlier refused calls.
  md5.Init();
  try {
    md5.HashStream(broken);
    FAIL() << "the read error was swallowed";
  } catch (const std::exception& e) {
    // Whatever the buffer throws comes out with the same "Invalid Stream Object" message.
    EXPECT_STREQ(e.what(), "Invalid Stream Object");
  }
  md5.Finish();
  // The 3000 bytes split as 2048 plus 952, and the 952 bytes read before the throw are not fed.
  EXPECT_EQ(md5.GetHashString(), "FBB2E3B38A23C7D820533DF281B4B6EC");  // first 2048 bytes
}

}  // namespace
}  // namespace q7r4
