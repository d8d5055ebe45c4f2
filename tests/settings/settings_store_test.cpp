#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <stdexcept>

#include "settings/protected_password.h"
#include "support/temp_dir.h"

namespace q7r4 {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// Deterministic key whose bytes count up from seed, wrapping as unsigned char, so the same seed
// always gives the same key and seeds 1 and 101 give different ones.
SecretKey FixedKey(unsigned char seed) {
  unsigned char raw[SecretKey::kSize];
  for (std::size_t i = 0; i < SecretKey::kSize; ++i) raw[i] = static_cast<unsigned char>(seed + i);
  return SecretKey(raw);
}

// A key provider that must not be asked: fails the test when it is.
class UnaskedKeyProvider : public KeyProvider {
 public:
  // Reached only if the store needs keys to open a protected line; reading a file with none, or
  // with look-alikes such as ENC1:abc, must not get here.
  std::vector<SecretKey> ExistingKeys() override {
    ADD_FAILURE() << "keys looked up without a protected line";
    return {};
  }
  // Reached only if a non-empty password is to be protected; the returned key just lets the write
  // go on after the failure is recorded.
  SecretKey KeyForWriting() override {
    ADD_FAILURE() << "key asked for without a password to protect";
    return FixedKey(0);
  }
};

// Two providers with different keys, so lines protected under one cannot be opened under the
// other.
std::unique_ptr<KeyProvider> KeyA() { return std::make_unique<MemoryKeyProvider>(FixedKey(1)); }
std::unique_ptr<KeyProvider> KeyB() { return std::make_unique<MemoryKeyProvider>(FixedKey(101)); }

// A settings file of 20 lines, all empty but the ones given.
std::string FileWith(const std::map<std::size_t, std::string>& lines, std::size_t count = 20) {
  SettingsList list(count);
  for (const auto& [index, text] : lines) list.at(index) = text;
  return JoinLines(list);
}

FieldTexts SampleFields() {
  FieldTexts f;
  f.EditIP = "192.168.1.10";
  f.EditPort = "5000";
  f.EditLogin = "oper";
  f.EditPassword = "p\xE4ss word";
  f.EditAPN = "apn.example";
  f.EditGPRSL = "gl";
  f.EditGPRSP = "gp";
  f.EditSerial = "123";
  f.EditLocal = "10.0.0.2";
  f.EditGate = "10.0.0.1";
  f.EditMAC = "0012AB0000C1";
  f.EditDOM = "srv.example";
  f.EditDNS1 = " ";
  f.EditDNS2 = "9.9.9.9";
  f.EditDate = "01.06.09";
  f.EditId1 = "025100";
  f.EditSid1 = "10100";
  f.EditId2 = "020910";
  f.EditSid2 = "10100";
  f.EditId3 = "000000";
  f.EditSid3 = "10101";
  f.EditId4 = "FFFFFF";
  f.EditSid4 = "10102";
  f.ComboBox1Index = 2;
  return f;
}

// Each test has its own folder; Store builds a new store on it each time, so stores with different
// keys can read and write the same file within one test.
class SettingsStoreTest : public testing::Test {
 protected:
  std::filesystem::path File() const { return dir_.path() / "trovix1.ini"; }
  SettingsStore Store(std::unique_ptr<KeyProvider> keys = KeyA()) {
    return SettingsStore(std::move(keys), dir_.path());
  }
  TempDir dir_;
};

// --- Reading -----------------------------------------------------------------

using Expect = std::vector<std::pair<std::string FieldTexts::*, std::string>>;

// Expect pairs a pointer to a FieldTexts string member with the text it must hold after reading,
// so a row checks only the fields it is about.
struct ReadCase {
  const char* name;
  std::string file;
  Expect expect;
};

class ReadSettingsTest : public SettingsStoreTest, public testing::WithParamInterface<ReadCase> {};

// No row holds a protected line, so the unasked provider is used; the list has 20 entries whatever
// the file's length.
TEST_P(ReadSettingsTest, FillsTheFields) {
  WriteBytes(File(), GetParam().file);
  auto store = Store(std::make_unique<UnaskedKeyProvider>());
  const FieldTexts fields = store.ReadSettingsFile();
  for (const auto& [member, text] : GetParam().expect) EXPECT_EQ(fields.*member, text);
  EXPECT_EQ(store.List().size(), 20u);
  // Padding, cutting or normalising fields happens only in memory: the file's bytes stay exactly
  // as written.
  EXPECT_EQ(ReadBytes(File()), GetParam().file) << "reading must not rewrite the file";
}

// What an empty DNS line reads as; a line holding a blank keeps the blank.
const std::string kNone = "255.255.255.255";

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadSettingsTest,
    testing::Values(
        ReadCase{"EmptyFile",
                 "",
                 {{&FieldTexts::EditIP, ""},
                  {&FieldTexts::EditPassword, ""},
                  {&FieldTexts::EditId1, "000000"},
                  {&FieldTexts::EditSid4, "9999"},
                  {&FieldTexts::EditMAC, "FFFFFFFFFFFF"},
                  {&FieldTexts::EditDNS1, kNone},
                  {&FieldTexts::EditDNS2, kNone},
                  {&FieldTexts::EditDate, "01.06.09"}}},
        ReadCase{"ShortFile",
                 "1.2.3.4\r\n80\r\nme",
                 {{&FieldTexts::EditIP, "1.2.3.4"},
                  {&FieldTexts::EditPort, "80"},
                  {&FieldTexts::EditLogin, "me"},
                  {&FieldTexts::EditAPN, ""},
                  {&FieldTexts::EditDNS2, kNone}}},
        ReadCase{"LongFileExtraLinesIgnored",
                 FileWith({{0, "a"}, {19, "1"}, {20, "x"}, {21, "y"}}, 22),
                 {{&FieldTexts::EditIP, "a"}}},
        ReadCase{"LfAndCrBreaks",
                 "ip\nport\rlogin\r\npw\n",
                 {{&FieldTexts::EditIP, "ip"},
                  {&FieldTexts::EditPort, "port"},
                  {&FieldTexts::EditLogin, "login"},
                  {&FieldTexts::EditPassword, "pw"}}},
        ReadCase{"ZeroByteEndsText",
                 std::string("ip\r\npo\0rt\r\nlogin\r\n", 18),
                 {{&FieldTexts::EditIP, "ip"},
                  {&FieldTexts::EditPort, "po"},
                  {&FieldTexts::EditLogin, ""}}},
        ReadCase{"PlainFieldsUnchanged",
                 FileWith({{0, " x "},
                           {1, "port?"},
                           {4, "apn"},
                           {5, "s"},
                           {6, "l"},
                           {7, "g"},
                           {13, "dom"},
                           {16, "gl"}}),
                 {{&FieldTexts::EditIP, " x "},
                  {&FieldTexts::EditPort, "port?"},
                  {&FieldTexts::EditAPN, "apn"},
                  {&FieldTexts::EditSerial, "s"},
                  {&FieldTexts::EditLocal, "l"},
                  {&FieldTexts::EditGate, "g"},
                  {&FieldTexts::EditDOM, "dom"},
                  {&FieldTexts::EditGPRSL, "gl"}}},
        ReadCase{
            "IdentSplit",
            FileWith({{8, "025100:10100"}, {9, "ABCDEFGHIJKLMNOP"}, {10, "1:2"}, {11, "1234567"}}),
            {{&FieldTexts::EditId1, "025100"},
             {&FieldTexts::EditSid1, "10100"},
             {&FieldTexts::EditId2, "ABCDEF"},
             {&FieldTexts::EditSid2, "HIJKL"},
             {&FieldTexts::EditId3, "000000"},
             {&FieldTexts::EditSid3, "9999"},
             {&FieldTexts::EditId4, "000000"},
             {&FieldTexts::EditSid4, "9999"}}},
        ReadCase{"IdentEightCharacters",
                 FileWith({{8, "123456-8"}}),
                 {{&FieldTexts::EditId1, "123456"}, {&FieldTexts::EditSid1, "8"}}},
        ReadCase{"MacBothHalvesValid",
                 FileWith({{12, "0012AB0000C1"}}),
                 {{&FieldTexts::EditMAC, "0012AB0000C1"}}},
        ReadCase{"MacLowerCaseValid",
                 FileWith({{12, "abcdef012345"}}),
                 {{&FieldTexts::EditMAC, "abcdef012345"}}},
        ReadCase{"MacFirstHalfZero",
                 FileWith({{12, "00000012ABCD"}}),
                 {{&FieldTexts::EditMAC, "FFFFFFFFFFFF"}}},
        ReadCase{"MacSecondHalfZero",
                 FileWith({{12, "12ABCD000000"}}),
                 {{&FieldTexts::EditMAC, "FFFFFFFFFFFF"}}},
        ReadCase{"MacNotHex",
                 FileWith({{12, "12345G123456"}}),
                 {{&FieldTexts::EditMAC, "FFFFFFFFFFFF"}}},
        ReadCase{"MacBlankInHalf",
                 FileWith({{12, " 12345123456"}}),
                 {{&FieldTexts::EditMAC, "FFFFFFFFFFFF"}}},
        ReadCase{"MacElevenCharacters",
                 FileWith({{12, "0012AB0000C"}}),
                 {{&FieldTexts::EditMAC, "FFFFFFFFFFFF"}}},
        ReadCase{"MacThirteenCharacters",
                 FileWith({{12, "0012AB0000C12"}}),
                 {{&FieldTexts::EditMAC, "FFFFFFFFFFFF"}}},
        ReadCase{"MacEmpty", FileWith({}), {{&FieldTexts::EditMAC, "FFFFFFFFFFFF"}}},
        ReadCase{"DnsEmptyBecomesNone",
                 FileWith({{14, ""}, {15, "8.8.4.4"}}),
                 {{&FieldTexts::EditDNS1, kNone}, {&FieldTexts::EditDNS2, "8.8.4.4"}}},
        ReadCase{"DnsBlankStaysBlank",
                 FileWith({{14, " "}, {15, ""}}),
                 {{&FieldTexts::EditDNS1, " "}, {&FieldTexts::EditDNS2, kNone}}},
        ReadCase{"Line18NotApplied",
                 FileWith({{18, "31.12.99"}}),
                 {{&FieldTexts::EditDate, "01.06.09"}}},
        ReadCase{"ShortLookAlikeIsPlainPassword",
                 FileWith({{3, "ENC1:abc"}, {17, "ENC1:"}}),
                 {{&FieldTexts::EditPassword, "ENC1:abc"}, {&FieldTexts::EditGPRSP, "ENC1:"}}}),
    [](const auto& row) { return std::string(row.param.name); });

// line19 is the text of the port line, ports the number of entries in the list, and selected the
// index SelectedPortIndex must return, or -1.
struct PortCase {
  const char* name;
  std::string line19;
  int ports;
  int selected;
};

class PortLineTest : public SettingsStoreTest, public testing::WithParamInterface<PortCase> {};

TEST_P(PortLineTest, SelectsOnlyAnExistingEntry) {
  WriteBytes(File(), FileWith({{19, GetParam().line19}}));
  auto store = Store();
  store.ReadSettingsFile();
  EXPECT_EQ(store.SelectedPortIndex(GetParam().ports), GetParam().selected);
}

// The number must name an existing entry: 3 of 3, -1, and 0 with no ports all give -1. A trailing
// blank is refused, a leading blank is accepted, and $1 reads as hex 1.
INSTANTIATE_TEST_SUITE_P(
    Line19, PortLineTest,
    testing::Values(PortCase{"TwoOfThree", "2", 3, 2}, PortCase{"ZeroOfOne", "0", 1, 0},
                    PortCase{"ThreeOfThree", "3", 3, -1}, PortCase{"MinusOne", "-1", 3, -1},
                    PortCase{"Letters", "abc", 3, -1}, PortCase{"TrailingBlank", "1 ", 3, -1},
                    PortCase{"LeadingBlank", " 1", 3, 1}, PortCase{"Hex", "$1", 3, 1},
                    PortCase{"Empty", "", 3, -1}, PortCase{"NoPorts", "0", 0, -1}),
    [](const auto& row) { return std::string(row.param.name); });

// With no file, the store writes the 20 default lines before reading them back. No key is asked
// for, because the default password line is empty.
TEST_F(SettingsStoreTest, MissingFileGetsTheDefaults) {
  auto store = Store(std::make_unique<UnaskedKeyProvider>());
  const FieldTexts f = store.ReadSettingsFile();

  const std::string expected =
      "255.255.255.255\r\n0\r\nlogin\r\n\r\ninternet\r\n0\r\n255.255.255.255\r\n"
      "255.255.255.255\r\n025100:10100\r\n020910:10100\r\n000000:10101\r\nFFFFFF:10102\r\n"
      "FFFFFFFFFFFF\r\ndevice.example.net\r\n1.1.1.1\r\n8.8.8.8\r\n\r\n\r\n01.06.09\r\n0\r\n";
  EXPECT_EQ(ReadBytes(File()), expected);
  // Only the permission bits are compared, so the file-type bits in st_mode do not matter.
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(f.EditIP, "255.255.255.255");
  EXPECT_EQ(f.EditAPN, "internet");
  EXPECT_EQ(f.EditPassword, "");
  EXPECT_EQ(f.EditId2, "020910");
  EXPECT_EQ(f.EditSid4, "10102");
  EXPECT_EQ(f.EditMAC, "FFFFFFFFFFFF");
  EXPECT_EQ(f.EditDOM, "device.example.net");
  EXPECT_EQ(f.EditDNS1, "1.1.1.1");
  EXPECT_EQ(f.EditDNS2, "8.8.8.8");
  EXPECT_EQ(store.List(), SettingsStore::DefaultLines());
  EXPECT_EQ(store.SelectedPortIndex(2), 0);
}

// --- Writing -----------------------------------------------------------------

TEST_F(SettingsStoreTest, WritesTheExpectedBytes) {
  // Both passwords are emptied, so the unasked provider is never called and the bytes can be
  // compared exactly; an empty password is written as an empty line.
  FieldTexts f = SampleFields();
  f.EditPassword.clear();
  f.EditGPRSP.clear();
  // The date is written as held, even though a later read replaces it with 01.06.09.
  f.EditDate = "31.12.99";
  f.EditId2 = "A";
  f.EditSid2 = "";
  auto store = Store(std::make_unique<UnaskedKeyProvider>());
  store.WriteSettingsFile(f);

  const std::string expected =
      "192.168.1.10\r\n"  // 0 EditIP
      "5000\r\n"          // 1 EditPort
      "oper\r\n"          // 2 EditLogin
      "\r\n"              // 3 EditPassword: empty stays empty
      "apn.example\r\n"   // 4 EditAPN
      "123\r\n"           // 5 EditSerial
      "10.0.0.2\r\n"      // 6 EditLocal
      "10.0.0.1\r\n"      // 7 EditGate
      "025100:10100\r\n"  // 8 Id1:Sid1
      "A:\r\n"            // 9 short texts go in as they are
      "000000:10101\r\n"  // 10
      "FFFFFF:10102\r\n"  // 11
      "0012AB0000C1\r\n"  // 12 EditMAC
      "srv.example\r\n"   // 13 EditDOM
      " \r\n"             // 14 EditDNS1: a blank is kept
      "9.9.9.9\r\n"       // 15 EditDNS2
      "gl\r\n"            // 16 EditGPRSL
      "\r\n"              // 17 EditGPRSP
      "31.12.99\r\n"      // 18 EditDate as held
      "2\r\n";            // 19 port index
  EXPECT_EQ(ReadBytes(File()), expected);
  // After a write, List() holds exactly the lines just written.
  EXPECT_EQ(store.List(), SplitLines(expected));
}

TEST_F(SettingsStoreTest, RoundTripGivesTwentyLinesAndTheSameFields) {
  const FieldTexts written = SampleFields();
  Store().WriteSettingsFile(written);

  const std::string bytes = ReadBytes(File());
  EXPECT_EQ(SplitLines(bytes).size(), 20u);
  EXPECT_EQ(bytes.substr(bytes.size() - 5), "\r\n2\r\n");

  auto store = Store();
  FieldTexts read = store.ReadSettingsFile();
  EXPECT_EQ(store.SelectedPortIndex(3), 2);
  // The read leaves the selection to SelectedPortIndex, so the index is copied over; every other
  // field, the protected password included, must come back equal.
  read.ComboBox1Index = written.ComboBox1Index;
  EXPECT_EQ(read, written);
}

TEST_F(SettingsStoreTest, ShortIdentIsStoredAsTheDefaultsItReadAs) {
  WriteBytes(File(), FileWith({{8, "1:2"}}));
  auto store = Store();
  store.WriteSettingsFile(store.ReadSettingsFile());
  EXPECT_EQ(SplitLines(ReadBytes(File())).at(8), "000000:9999");
  EXPECT_EQ(SplitLines(ReadBytes(File())).at(18), "01.06.09");
}

TEST_F(SettingsStoreTest, LineBreakInAFieldIsRefusedAndNothingWritten) {
  WriteBytes(File(), "old\r\n");
  // Three fields, each tried with LF, CR and a zero byte; every write must throw before the file
  // is opened for writing, so it still holds old.
  for (auto member : {&FieldTexts::EditLogin, &FieldTexts::EditSid3, &FieldTexts::EditDate}) {
    for (const std::string& bad :
         {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
      FieldTexts f = SampleFields();
      f.*member = bad;
      EXPECT_THROW(Store().WriteSettingsFile(f), std::invalid_argument);
    }
  }
  EXPECT_EQ(ReadBytes(File()), "old\r\n");
}

// WriteTraceFile puts its text in rrr.txt beside the settings file as one line ending in CRLF;
// neither List() nor trovix1.ini changes.
TEST_F(SettingsStoreTest, TraceFileIsOneLineWithCrLfAndLeavesTheSettingsLinesAlone) {
  auto store = Store(std::make_unique<UnaskedKeyProvider>());
  store.ReadSettingsFile();
  const SettingsList before = store.List();
  store.WriteTraceFile("#01#**#FF");
  EXPECT_EQ(ReadBytes(dir_.path() / "rrr.txt"), "#01#**#FF\r\n");
  EXPECT_EQ(store.List(), before) << "the list still describes the settings file";
  EXPECT_EQ(SplitLines(ReadBytes(File())).size(), 20u) << "settings file untouched";
}

// --- Protected passwords -----------------------------------------------------

std::vector<SecretKey> KeysA() { return {FixedKey(1)}; }

// Plain passwords read as they stand, and the next write turns them into protected lines.
TEST_F(SettingsStoreTest, PlainPasswordsAreWrittenProtected) {
  WriteBytes(File(), FileWith({{3, "secret"}, {17, "gprs pw"}}));
  auto store = Store();
  const FieldTexts f = store.ReadSettingsFile();
  EXPECT_EQ(f.EditPassword, "secret");
  EXPECT_EQ(f.EditGPRSP, "gprs pw");

  store.WriteSettingsFile(f);
  const SettingsList lines = SplitLines(ReadBytes(File()));
  ASSERT_EQ(lines.size(), 20u);
  for (std::size_t i : {3u, 17u}) {
    EXPECT_EQ(ClassifyPasswordLine(lines[i]), PasswordLineKind::Protected) << lines[i];
    // The protected line must not contain the plain text anywhere.
    EXPECT_EQ(lines[i].find("secret"), std::string::npos);
  }
  // Each line opens only under the field name it was written for.
  EXPECT_EQ(OpenProtectedPassword(lines[3], KeysA(), "EditPassword"), "secret");
  EXPECT_EQ(OpenProtectedPassword(lines[17], KeysA(), "EditGPRSP"), "gprs pw");

  EXPECT_EQ(Store().ReadSettingsFile().EditPassword, "secret");
}

// Under KeyB, the lines protected with KeyA read as empty passwords.
TEST_F(SettingsStoreTest, ForeignKeyGivesEmptyFieldsAndKeepsTheLines) {
  Store(KeyA()).WriteSettingsFile(SampleFields());
  const SettingsList original = SplitLines(ReadBytes(File()));

  auto other = Store(KeyB());
  FieldTexts f = other.ReadSettingsFile();
  EXPECT_EQ(f.EditPassword, "");
  EXPECT_EQ(f.EditGPRSP, "");

  f.EditLogin = "changed";
  other.WriteSettingsFile(f);
  const SettingsList kept = SplitLines(ReadBytes(File()));
  EXPECT_EQ(kept[3], original[3]);
  EXPECT_EQ(kept[17], original[17]);
  EXPECT_EQ(kept[2], "changed");

  // The owner of the key still opens them.
  const FieldTexts back = Store(KeyA()).ReadSettingsFile();
  // The kept lines still open under the key that wrote them.
  EXPECT_EQ(back.EditPassword, SampleFields().EditPassword);
  EXPECT_EQ(back.EditGPRSP, SampleFields().EditGPRSP);

  // A password typed in under the other key replaces the kept line.
  f.EditPassword = "new";
  other.WriteSettingsFile(f);
  other.WriteSettingsFile(other.ReadSettingsFile());
  EXPECT_EQ(Store(KeyB()).ReadSettingsFile().EditPassword, "new");
  EXPECT_EQ(Store(KeyB()).ReadSettingsFile().EditGPRSP, "");
}

struct UnopenedCase {
  const char* name;
  // Turns the protected lines 3 and 17 of a written file into the test's lines.
  std::function<void(SettingsList&)> change;
};

class UnopenedLineTest : public SettingsStoreTest,
                         public testing::WithParamInterface<UnopenedCase> {};

TEST_P(UnopenedLineTest, FieldIsEmptyAndTheLineSurvivesAWrite) {
  Store().WriteSettingsFile(SampleFields());
  SettingsList lines = SplitLines(ReadBytes(File()));
  GetParam().change(lines);
  WriteBytes(File(), JoinLines(lines));

  auto store = Store();
  FieldTexts f = store.ReadSettingsFile();
  EXPECT_EQ(f.EditPassword, "");
  EXPECT_EQ(f.EditGPRSP, "");
  f.ComboBox1Index = store.SelectedPortIndex(3);
  store.WriteSettingsFile(f);
  EXPECT_EQ(ReadBytes(File()), JoinLines(lines));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UnopenedLineTest,
    testing::Values(UnopenedCase{"Tampered",
                                 [](SettingsList& l) {
                                   for (std::size_t i : {3u, 17u}) {
                                     // Changes the third character from the end between A and B,
                                     // which alters the protected text without changing its length
                                     // or using a character outside the alphabet.
                                     char& c = l[i][l[i].size() - 3];
                                     c = c == 'A' ? 'B' : 'A';
                                   }
                                 }},
                    UnopenedCase{"SwappedBetweenLines",
                                 [](SettingsList& l) { std::swap(l[3], l[17]); }},
                    UnopenedCase{"UnknownKeyId",
                                 [](SettingsList& l) {
                                   // Overwrites the 16 characters after the five-character ENC1:
                                   // prefix, where the key id sits, so no key held by the store
                                   // matches.
                                   l[3].replace(5, 16, "0123456789abcdef");
                                   l[17].replace(5, 16, "FEDCBA9876543210");
                                 }},
                    UnopenedCase{"DpapiBlobs",
                                 [](SettingsList& l) {
                                   // Lines that ClassifyPasswordLine reports as Foreign; they are
                                   // never opened and are written back as they stand.
                                   l[3] =
                                       "AQOOMNIEnm5JWhCWrLuJyL/Aw+sNVFGNbxWQ8ZD8YE6Cs3LsYbp3Mg==";
                                   l[17] = "01fc76d1bee484eacec29efd8c7a00c04fc297eb0100";
                                 }}),
    [](const auto& row) { return std::string(row.param.name); });

struct KindCase {
  const char* name;
  std::string line;
  PasswordLineKind kind;
};

class PasswordKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(PasswordKindTest, Classifies) {
  EXPECT_EQ(ClassifyPasswordLine(GetParam().line), GetParam().kind);
}

// A real protected line for the cases to cut and alter: ENC1:, 16 hex digits of key id, then a
// colon make up its first 22 characters.
const std::string kValid = ProtectPassword("x", FixedKey(1), "EditPassword");

// A line is Protected only when every part fits. A slip such as a g among the key id digits, a
// padding =, a + or a high byte makes it Plain, not an error. The hex Foreign form needs 24
// digits: DpapiHexLower has 24, while DpapiPrefixCut has 23 and is Plain.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PasswordKindTest,
    testing::Values(
        KindCase{"Empty", "", PasswordLineKind::Empty},
        KindCase{"Plain", "hunter2", PasswordLineKind::Plain},
        KindCase{"Protected", kValid, PasswordLineKind::Protected},
        KindCase{"PrefixOnly", "ENC1:", PasswordLineKind::Plain},
        KindCase{"NoValue", kValid.substr(0, 22), PasswordLineKind::Plain},
        KindCase{"ValueShorterThanNonceAndTag", kValid.substr(0, 22) + "AAAAAAAA",
                 PasswordLineKind::Plain},
        KindCase{"KeyIdNotHex", "ENC1:0123456789abcdeg" + kValid.substr(21),
                 PasswordLineKind::Plain},
        KindCase{"KeyIdTooShort", "ENC1:0123456789abcde" + kValid.substr(21),
                 PasswordLineKind::Plain},
        KindCase{"PaddedBase64", kValid + "=", PasswordLineKind::Plain},
        KindCase{"NotUrlAlphabet", kValid.substr(0, 30) + "+" + kValid.substr(31),
                 PasswordLineKind::Plain},
        KindCase{"ByteOutsideAlphabet", kValid.substr(0, 30) + "\x93" + kValid.substr(31),
                 PasswordLineKind::Plain},
        KindCase{"OtherVersion", "ENC2" + kValid.substr(4), PasswordLineKind::Plain},
        KindCase{"DpapiBase64", "AQOOMNIEnm5JWhCWrLuJyL/Aw+sNVFGN", PasswordLineKind::Foreign},
        KindCase{"DpapiHexUpper", "01DDF25F033CD89762091664FBEC", PasswordLineKind::Foreign},
        KindCase{"DpapiHexLower", "01fc76d1bee484eacec29efd", PasswordLineKind::Foreign},
        KindCase{"DpapiPrefixCut", "01BC6ECC2DC153BD2FDC178", PasswordLineKind::Plain}),
    [](const auto& row) { return std::string(row.param.name); });

// The same text protected twice differs, yet both share the prefix and key id. Any of the given
// keys may open the line, as long as the field name matches. An empty password stays empty, and
// bytes including zero, CR and LF come back exactly, while the line itself never holds CR or LF.
TEST(ProtectPasswordTest, FreshNonceEachTimeAndBoundToItsLine) {
  const std::string a = ProtectPassword("same", FixedKey(1), "EditPassword");
  const std::string b = ProtectPassword("same", FixedKey(1), "EditPassword");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 22), b.substr(0, 22)) << "same key, same key id";
  EXPECT_EQ(a.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(OpenProtectedPassword(a, KeysA(), "EditPassword"), "same");
  EXPECT_EQ(OpenProtectedPassword(a, KeysA(), "EditGPRSP"), std::nullopt);
  EXPECT_EQ(OpenProtectedPassword(a, {FixedKey(7), FixedKey(1)}, "EditPassword"), "same");
  EXPECT_EQ(ProtectPassword("", FixedKey(1), "EditPassword"), "");
  const std::string binary("\0\r\n\xFF", 4);
  EXPECT_EQ(OpenProtectedPassword(ProtectPassword(binary, FixedKey(1), "EditGPRSP"), KeysA(),
                                  "EditGPRSP"),
            binary);
}

}  // namespace
}  // namespace q7r4
