// The settings file and the trace file are replaced all or nothing: every way
// a write can fail leaves the old file byte for byte and names the file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace q7r4 {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

// The CRLF line ends make the byte-for-byte checks below also catch any change to the line endings
// of the kept file.
const std::string kOld = "old settings\r\nline 2\r\n";

// Each call wraps a fresh random key, so no two stores in these tests share a key.
std::unique_ptr<KeyProvider> Keys() {
  return std::make_unique<MemoryKeyProvider>(SecretKey::Random());
}

// Sets only the fields these tests need and leaves the rest at their defaults; the written file
// still has the 20 lines that later checks count.
FieldTexts SomeFields() {
  FieldTexts f;
  f.EditIP = "1.2.3.4";
  f.EditPassword = "pw";
  f.ComboBox1Index = 0;
  return f;
}

// Only the named file is left in the folder: no temporary files.
void ExpectOnly(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  // Entries are sorted before the comparison, so callers must pass `names` already sorted, as in
  // {"other.ini", "trovix1.ini"}.
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    found.push_back(e.path().filename());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, names);
}

// A small tmpfs mounted over a temporary folder (needs root and a sandbox
// that allows mounting); `ok()` is false when it could not be mounted.
class TmpfsMount {
 public:
  // dir_ is built before this body runs, so the mount point exists here. The error text is taken
  // from errno at once, before any later call can change it.
  explicit TmpfsMount(const char* options) {
    ok_ = ::mount("q7r4-test", dir_.path().c_str(), "tmpfs", 0, options) == 0;
    if (!ok_) reason_ = std::strerror(errno);
  }
  // MNT_DETACH unmounts even while something still uses the mount. This body runs before dir_ is
  // destroyed, so the tmpfs is gone before its folder is removed.
  ~TmpfsMount() {
    if (ok_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Any content must be written before this call. Afterwards every create in the folder fails with
  // EROFS, even for root.
  bool MakeReadOnly() {
    return ::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  TempDir dir_;
  bool ok_ = false;
  std::string reason_;
};

// A folder in which nothing can be created, whoever runs the test: an
// unwritable folder for ordinary users, a read-only tmpfs for root.
class UnwritableDir {
 public:
  // Root ignores permission bits, so a chmod alone cannot stop root from creating files; root gets
  // a read-only tmpfs instead. `content` is written while the folder is still writable, and an
  // empty string means no settings file at all. errno_ records the error that the failed create is
  // expected to report.
  explicit UnwritableDir(const std::string& content) {
    if (::geteuid() != 0) {
      if (!content.empty()) WriteBytes(plain_.path() / "trovix1.ini", content);
      ::chmod(plain_.path().c_str(), 0500);
      path_ = plain_.path();
      errno_ = EACCES;
      return;
    }
    tmpfs_ = std::make_unique<TmpfsMount>("size=64k");
    // On each failure skip_ is set and path_ stays empty, so callers check skip() before they use
    // path().
    if (!tmpfs_->ok()) {
      skip_ = "cannot mount a tmpfs here (" + tmpfs_->reason() + ")";
      return;
    }
    if (!content.empty()) WriteBytes(tmpfs_->path() / "trovix1.ini", content);
    if (!tmpfs_->MakeReadOnly()) {
      skip_ = "cannot remount a tmpfs read-only here";
      return;
    }
    path_ = tmpfs_->path();
    errno_ = EROFS;
  }
  // Gives the write right back so that TempDir can remove the folder. In the root branch this only
  // touches the unused plain folder.
  ~UnwritableDir() { ::chmod(plain_.path().c_str(), 0700); }
  const std::string& skip() const { return skip_; }
  const std::filesystem::path& path() const { return path_; }
  int error() const { return errno_; }

 private:
  TempDir plain_;
  // Declared after plain_, so on destruction the tmpfs is unmounted before the plain folder goes.
  std::unique_ptr<TmpfsMount> tmpfs_;
  std::filesystem::path path_;
  std::string skip_;
  int errno_ = 0;
};

TEST(FileFailureTest, UnwritableFolderKeepsTheFileAndNamesIt) {
  UnwritableDir dir(kOld);
  if (!dir.skip().empty()) GTEST_SKIP() << dir.skip();
  SettingsStore store(Keys(), dir.path());
  try {
    store.WriteSettingsFile(SomeFields());
    FAIL() << "the write did not fail";
  } catch (const FileError& e) {
    // The message names only the file name and then the system text of the error for the branch
    // taken: EACCES or EROFS.
    EXPECT_EQ(std::string(e.what()),
              std::string("Cannot create file \"trovix1.ini\". ") + std::strerror(dir.error()));
  }
  EXPECT_EQ(ReadBytes(dir.path() / "trovix1.ini"), kOld);
  // 20 is the number of lines a written settings file holds, as the SplitLines check in a later
  // test shows.
  EXPECT_EQ(store.List().size(), 20u) << "the list holds the lines that failed";
  // The trace file goes to the same folder, so its write fails as well.
  EXPECT_THROW(store.WriteTraceFile("#00"), FileError);
  ExpectOnly(dir.path(), {"trovix1.ini"});
}

TEST(FileFailureTest, DefaultsThatCannotBeWrittenFailTheStart) {
  // No file exists, so the read must write the defaults; that write cannot succeed, and its
  // FileError comes out of ReadSettingsFile.
  UnwritableDir dir("");
  if (!dir.skip().empty()) GTEST_SKIP() << dir.skip();
  SettingsStore store(Keys(), dir.path());
  EXPECT_THROW(store.ReadSettingsFile(), FileError);
}

TEST(FileFailureTest, SettingsPathThatIsAFolderFailsTheStart) {
  TempDir dir;
  // A folder under the settings name makes the create fail with EISDIR, and the folder must not be
  // removed or replaced.
  std::filesystem::create_directory(dir.path() / "trovix1.ini");
  SettingsStore store(Keys(), dir.path());
  try {
    store.ReadSettingsFile();
    FAIL() << "start-up did not fail";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("Cannot create file \"trovix1.ini\". ") + std::strerror(EISDIR));
  }
  ExpectOnly(dir.path(), {"trovix1.ini"});
}

TEST(FileFailureTest, WriteFailingHalfwayKeepsTheOldFile) {
  TempDir dir;
  WriteBytes(dir.path() / "trovix1.ini", kOld);
  SettingsStore store(Keys(), dir.path());
  int calls = 0;
  // The first call writes only half the buffer, a short write that the store must follow with
  // another call. That second call fails with ENOSPC. `calls == 2` below shows the store went on
  // after the short write instead of taking it as complete.
  store.SetWriteStep([&calls](int fd, const void* data, std::size_t size) -> ssize_t {
    if (++calls == 1) return ::write(fd, data, size / 2);
    errno = ENOSPC;
    return -1;
  });
  try {
    store.WriteSettingsFile(SomeFields());
    FAIL() << "the write did not fail";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("Cannot write file \"trovix1.ini\". ") + std::strerror(ENOSPC));
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ReadBytes(dir.path() / "trovix1.ini"), kOld);
  ExpectOnly(dir.path(), {"trovix1.ini"});

  // The same store writes once the disk has room again.
  store.SetWriteStep({});
  store.WriteSettingsFile(SomeFields());
  EXPECT_EQ(SplitLines(ReadBytes(dir.path() / "trovix1.ini")).size(), 20u);
}

TEST(FileFailureTest, FullDiskKeepsTheOldFile) {
  TmpfsMount disk("size=16k");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.reason() << ")";
  WriteBytes(disk.path() / "trovix1.ini", kOld);
  FieldTexts f = SomeFields();
  // 64 KiB of field text cannot fit on a 16 KiB tmpfs that already holds the old file.
  f.EditDOM.assign(64 * 1024, 'd');
  SettingsStore store(Keys(), disk.path());
  try {
    store.WriteSettingsFile(f);
    FAIL() << "the write did not fail";
  } catch (const FileError& e) {
    // Only the quoted file name and the ENOSPC text are checked, not the words before them.
    EXPECT_NE(std::string(e.what()).find("\"trovix1.ini\". " + std::string(std::strerror(ENOSPC))),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(ReadBytes(disk.path() / "trovix1.ini"), kOld);
  ExpectOnly(disk.path(), {"trovix1.ini"});
}

TEST(AtomicWriteFileTest, NewFileIsPrivateAndExistingFileKeepsItsMode) {
  TempDir dir;
  const auto file = dir.path() / "rrr.txt";
  // With umask 0, a 0600 result comes from the mode the code asks for, not from the umask removing
  // bits. The old umask is restored straight after, so later tests are unaffected.
  const mode_t old_umask = ::umask(0);
  AtomicWriteFile(file, "a\r\n");
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The next write replaces the file but must carry over the 0644 set here.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  AtomicWriteFile(file, "b\r\n");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadBytes(file), "b\r\n");
  ExpectOnly(dir.path(), {"rrr.txt"});
}

// What stands under the name before a write decides the new file's mode:
// only a regular file hands on its own; anything else is replaced (never
// followed) by a new entry with the mode asked for.
struct EntryCase {
  const char* name;
  // Builds what stands at `file` before the write; `other` is a second file with known content and
  // mode 0644.
  std::function<void(const std::filesystem::path& file, const std::filesystem::path& other)> make;
  // The mode passed in AtomicWriteOptions; expectedMode is what the new entry must have
  // afterwards.
  mode_t newFileMode;
  mode_t expectedMode;
};

class ReplacedEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(ReplacedEntry, GetsTheRightModeAndLeavesLinkTargetsAlone) {
  TempDir dir;
  const auto file = dir.path() / "trovix1.ini";
  const auto other = dir.path() / "other.ini";
  WriteBytes(other, "other\r\n");
  ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
  GetParam().make(file, other);

  AtomicWriteOptions options;
  options.newFileMode = GetParam().newFileMode;
  AtomicWriteFile(file, "new\r\n", options);

  struct stat st {};
  // lstat sees a symlink left at the name as a link rather than as its target.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, GetParam().expectedMode);
  EXPECT_EQ(ReadBytes(file), "new\r\n");
  // `other` keeps its content and its mode, so a link at `file` was replaced, not written through
  // or chmodded.
  EXPECT_EQ(ReadBytes(other), "other\r\n");
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ExpectOnly(dir.path(), {"other.ini", "trovix1.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ReplacedEntry,
    testing::Values(
        EntryCase{"Missing", [](const auto&, const auto&) {}, 0600, 0600},
        EntryCase{"MissingWithAskedMode", [](const auto&, const auto&) {}, 0640, 0640},
        EntryCase{"RegularKeepsItsMode",
                  [](const auto& f, const auto&) {
                    WriteBytes(f, "old\r\n");
                    ASSERT_EQ(::chmod(f.c_str(), 0604), 0);
                  },
                  0600, 0604},
        EntryCase{"SymlinkToA0644File",
                  [](const auto& f, const auto& o) { std::filesystem::create_symlink(o, f); }, 0600,
                  0600},
        EntryCase{"DanglingSymlink",
                  [](const auto& f, const auto& o) {
                    // A dangling link: its target must not be created by the write.
                    std::filesystem::create_symlink(o.parent_path() / "nowhere", f);
                  },
                  0600, 0600},
        EntryCase{"Fifo",
                  [](const auto& f, const auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, 0600,
                  0600}),
    [](const auto& row) { return std::string(row.param.name); });

// A settings file that is a symlink to a shared 0644 file ends up as a private 0600 regular file,
// and the target keeps its old bytes.
TEST(AtomicWriteFileTest, SettingsFileBehindALinkBecomesAPrivateFile) {
  TempDir dir;
  const auto target = dir.path() / "shared.ini";
  WriteBytes(target, kOld);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  std::filesystem::create_symlink(target, dir.path() / "trovix1.ini");
  SettingsStore(Keys(), dir.path()).WriteSettingsFile(SomeFields());
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "trovix1.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadBytes(target), kOld);
}

TEST(AtomicCreateFileTest, CreatesOnlyWhereTheNameIsFree) {
  TempDir dir;
  const auto file = dir.path() / "settings.key";
  // The second call finds the name taken and returns false without writing, so "first" stays.
  EXPECT_TRUE(AtomicCreateFile(file, "first"));
  EXPECT_FALSE(AtomicCreateFile(file, "second"));
  EXPECT_EQ(ReadBytes(file), "first");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const auto link = dir.path() / "link";
  // A dangling link. Creating through it would make `target`, so a false result with no `target`
  // shows that a link counts as a taken name and is not followed.
  std::filesystem::create_symlink(dir.path() / "target", link);
  EXPECT_FALSE(AtomicCreateFile(link, "through the link"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
  ExpectOnly(dir.path(), {"link", "settings.key"});
}

TEST(AtomicWriteFileTest, EmptyFolderMeansTheCurrentDirectoryAtTheTimeOfWriting) {
  TempDir first, second;
  // The working directory is restored before the checks, and so before the TempDirs are removed.
  const auto start = std::filesystem::current_path();
  SettingsStore store(Keys());
  std::filesystem::current_path(first.path());
  store.WriteTraceFile("1");
  std::filesystem::current_path(second.path());
  store.WriteTraceFile("2");
  std::filesystem::current_path(start);
  // Each write appended CRLF to the text it was given.
  EXPECT_EQ(ReadBytes(first.path() / "rrr.txt"), "1\r\n");
  EXPECT_EQ(ReadBytes(second.path() / "rrr.txt"), "2\r\n");
}

}  // namespace
}  // namespace q7r4
