/*
 * Edits environment blocks held as raw bytes, in which a NUL ends each entry and one more NUL ends
 * the block. The tables spell blocks with bars, which a helper turns into NULs before the block is
 * assigned. After an edit the whole block is compared byte for byte, so its order, its terminators
 * and its untouched entries count as much as the new value. The remaining tests cover repeated
 * edits, independence from the source, a null source and edits too large to hold.
 */
#include <gtest/gtest.h>

#include <string>

#include "appmgr/environment_edit.h"

namespace {

// Blocks are written with '|' for each NUL, so "A=1||" is the bytes A=1, NUL, NUL.
std::string bytes(const char* spelled) {
  // This constructor stops at the first NUL, so the bars must be swapped afterwards: "A=1||"
  // becomes five bytes.
  std::string out(spelled);
  for (char& c : out)
    if (c == '|') c = '\0';
  return out;
}

// The explicit size keeps the NULs inside the block; as a C string it would end after its first
// entry.
std::string blockOf(const EnvironmentBytes& env) { return std::string(env.data(), env.size()); }

TEST(EnvironmentBytes, SetVariableCases) {
  // A match ignores letter case, keeps the entry's place and takes the new spelling. FOO doesn't
  // match FOOBAR, and entries that begin with '=' or have none are passed over.
  struct Case { int line; const char* before; const char* name; const char* value; const char* after; } cases[] = {
      {__LINE__, "|", "A", "1", "A=1||"},
      {__LINE__, "Path=x|Z=2||", "PATH", "y", "PATH=y|Z=2||"},
      {__LINE__, "FOOBAR=1||", "FOO", "2", "FOOBAR=1|FOO=2||"},
      {__LINE__, "FOO=1||", "FOOBAR", "2", "FOO=1|FOOBAR=2||"},
      {__LINE__, "=C:=C:\\x|A=1||", "A", "3", "=C:=C:\\x|A=3||"},
      {__LINE__, "=C:=C:\\x||", "C:", "y", "=C:=C:\\x|C:=y||"},
      {__LINE__, "a=1|B=2|A=3||", "A", "9", "a=1|B=2|A=9||"},
      {__LINE__, "NOEQUALS|A=1||", "NOEQUALS", "v", "NOEQUALS|A=1|NOEQUALS=v||"},
      {__LINE__, "A=1|B=2||", "A", "", "A=|B=2||"},
      {__LINE__, "A=1|B=2||", "b", "long value", "A=1|b=long value||"},
  };
  for (const auto& c : cases) {
    EnvironmentBytes env;
    ASSERT_TRUE(env.assign(bytes(c.before).c_str()));
    EXPECT_TRUE(env.setVariable(c.name, c.value)) << "line " << c.line;
    EXPECT_EQ(blockOf(env), bytes(c.after)) << "line " << c.line;
  }
}

TEST(EnvironmentBytes, SetEntryCases) {
  // The name ends at the first '=', so "A=b=c" sets A to "b=c". An entry with no '=' or no name is
  // refused and changes nothing.
  struct Case { int line; const char* entry; bool applied; const char* after; } cases[] = {
      {__LINE__, "A=b=c", true, "X=1|A=b=c||"},
      {__LINE__, "A=", true, "X=1|A=||"},
      {__LINE__, "x=2", true, "x=2||"},
      {__LINE__, "NOEQUALS", false, "X=1||"},
      {__LINE__, "=hidden", false, "X=1||"},
      {__LINE__, "", false, "X=1||"},
  };
  for (const auto& c : cases) {
    EnvironmentBytes env;
    ASSERT_TRUE(env.assign(bytes("X=1||").c_str()));
    EXPECT_EQ(env.setEntry(c.entry), c.applied) << "line " << c.line;
    EXPECT_EQ(blockOf(env), bytes(c.after)) << "line " << c.line;
  }
}

TEST(EnvironmentBytes, SettingTwiceLeavesOneEntry) {
  EnvironmentBytes env;
  ASSERT_TRUE(env.assign(bytes("A=1||").c_str()));
  env.setEntry("_FCGI_MUTEX_=100");
  env.setEntry("_FCGI_MUTEX_=204");
  EXPECT_EQ(blockOf(env), bytes("A=1|_FCGI_MUTEX_=204||"));
}

TEST(EnvironmentBytes, CopyIsWholeAndIndependent) {
  std::string source = bytes("A=1|=D:=D:\\|B=2||");
  EnvironmentBytes env;
  ASSERT_TRUE(env.assign(source.c_str()));
  EXPECT_EQ(blockOf(env), source);
  env.setVariable("A", "x");
  EXPECT_EQ(source, bytes("A=1|=D:=D:\\|B=2||"));

  EnvironmentBytes empty;
  // A null source gives a lone NUL, the same empty block the first table starts from.
  ASSERT_TRUE(empty.assign(nullptr));
  EXPECT_EQ(blockOf(empty), std::string(1, '\0'));
}

#if defined(_WIN32) && !defined(_WIN64)
// A 32-bit process cannot have three gigabytes at once: the edit fails and the block stays usable.
TEST(EnvironmentBytes, FailedEditLeavesTheOldBlock) {
  EnvironmentBytes env;
  ASSERT_TRUE(env.assign(bytes("A=1|B=2||").c_str()));
  static const char kByte = 'x';
  EXPECT_FALSE(env.setVariable("BIG", std::string_view(&kByte, 0xC0000000u)));
  // Adding "BIG", '=' and a NUL, five bytes, to this length wraps a 32-bit size to 0, so an
  // unchecked sum would look small.
  EXPECT_FALSE(env.setVariable("BIG", std::string_view(&kByte, SIZE_MAX - 4)));
  EXPECT_EQ(blockOf(env), bytes("A=1|B=2||"));
  EXPECT_TRUE(env.setVariable("C", "3"));
  EXPECT_EQ(blockOf(env), bytes("A=1|B=2|C=3||"));
}
#endif

}  // namespace
