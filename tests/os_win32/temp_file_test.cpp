// Files that last only while they are open: where they are made, how they are opened, that they go.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "os_win32/temp_file.h"
#include "tests/support/temp_dir.h"

namespace {

// The round-trip test writes 200,004 bytes, about three times this size.
constexpr size_t kStreamBuffer = 65536;

// TEMP set to a value (or removed, for null) for the life of the object; the old value comes back.
class TempVariable {
 public:
  // Null removes the variable, because SetEnvironmentVariableA deletes a name that is given no
  // value.
  explicit TempVariable(const char* value) {
    char old[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("TEMP", old, sizeof old);
    // On success the call returns the length without the terminator; it returns 0 when there is
    // nothing to fetch and the needed size when the buffer is too small, so only a length inside
    // the buffer marks a stored value.
    hadOld_ = n > 0 && n < sizeof old;
    if (hadOld_) old_.assign(old, n);
    SetEnvironmentVariableA("TEMP", value);
  }
  ~TempVariable() { SetEnvironmentVariableA("TEMP", hadOld_ ? old_.c_str() : nullptr); }
  TempVariable(const TempVariable&) = delete;
  TempVariable& operator=(const TempVariable&) = delete;

 private:
  std::string old_;
  bool hadOld_ = false;
};

// Counts the files directly in the folder; directories are skipped, which also drops the "." and
// ".." entries that the pattern "*" matches.
int filesIn(const std::string& folder, const char* pattern = "*") {
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((folder + "\\" + pattern).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  // FindFirstFileA has already filled in the first match, so it is counted before the next one is
  // asked for.
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++count;
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return count;
}

// Every byte value, line ends and the text-mode end-of-file mark included: only a binary stream
// gives them back unchanged.
std::string everyByte(size_t count) {
  std::string bytes(count, '\0');
  // Since 7 is odd, any 256 neighbouring positions give all 256 values. The shifted term changes
  // the sequence every 512 bytes: position 0 holds 0 but position 512 holds 3585 mod 256 = 1, so a
  // misplaced block does not compare equal.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 9));
  return bytes + "\r\n\x1a\n";
}

std::string readWhole(std::FILE* file) {
  std::string out;
  char chunk[8192];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) out.append(chunk, n);
  return out;
}

TEST(DeleteOnCloseFile, MadeInTempOpenAtItsStartAndGoneWhenClosed) {
  fcgitest::TempDir folder;
  TempVariable temp(folder.path().c_str());
  std::FILE* file = os::openDeleteOnCloseFile("fcgi", kStreamBuffer);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(filesIn(folder.path(), "fcg*.tmp"), 1) << "named by the system from the prefix (its first three letters)";
  EXPECT_EQ(std::ftell(file), 0);
  // This read runs into end-of-file, which is what allows the write below to follow it without a
  // seek.
  EXPECT_EQ(readWhole(file), "") << "made empty";
  std::string bytes = everyByte(200000);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  ASSERT_EQ(std::fflush(file), 0);
  // A stream open for update needs a flush or a seek between writing and reading; the seek also
  // brings the position back to the first byte.
  ASSERT_EQ(std::fseek(file, 0, SEEK_SET), 0);
  EXPECT_TRUE(readWhole(file) == bytes);
  EXPECT_EQ(std::fclose(file), 0);
  EXPECT_EQ(filesIn(folder.path()), 0);
}

TEST(DeleteOnCloseFile, EachCallMakesAFileOfItsOwn) {
  fcgitest::TempDir folder;
  TempVariable temp(folder.path().c_str());
  std::FILE* first = os::openDeleteOnCloseFile("fcgi", kStreamBuffer);
  std::FILE* second = os::openDeleteOnCloseFile("fcgi", kStreamBuffer);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(filesIn(folder.path()), 2);
  ASSERT_GE(std::fputs("first", first), 0);
  // Pushes the text out of the stream's buffer, so that the second stream would see it if both had
  // the same file.
  ASSERT_EQ(std::fflush(first), 0);
  EXPECT_EQ(readWhole(second), "") << "nothing of the other file";
  std::fclose(first);
  EXPECT_EQ(filesIn(folder.path()), 1);
  std::fclose(second);
  EXPECT_EQ(filesIn(folder.path()), 0);
}

TEST(DeleteOnCloseFile, NoFileWithoutAUsableTemp) {
  fcgitest::TempDir folder;
  std::string missing = folder.path() + "\\missing";
  struct Case { const char* temp; } cases[] = {{nullptr}, {missing.c_str()}};
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the earlier TEMP is back before the next case starts.
    TempVariable temp(c.temp);
    EXPECT_EQ(os::openDeleteOnCloseFile("fcgi", kStreamBuffer), nullptr) << (c.temp ? c.temp : "(TEMP unset)");
  }
  EXPECT_EQ(filesIn(folder.path()), 0);
}

}  // namespace
