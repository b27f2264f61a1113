#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "appmgr/registry_values.h"

using namespace registry;

namespace {

// The result points into the caller's string and owns nothing. A temporary argument therefore
// lasts only until the end of the full expression, which is why the tests pass the result straight
// to the function under test.
StoredValue stored(uint32_t type, const std::string& bytes) {
  StoredValue v;
  v.read = true;
  v.type = type;
  v.bytes = reinterpret_cast<const unsigned char*>(bytes.data());
  v.length = bytes.size();
  return v;
}

// Copies the number's bytes as they lie in memory, which on Windows is lowest byte first: 7
// becomes 07 00 00 00. The length is given because most such values contain NULs.
std::string le32(uint32_t x) { return std::string(reinterpret_cast<const char*>(&x), 4); }

TEST(RegistryValues, DwordTypeRule) {
  EXPECT_EQ(dwordValue(stored(kTypeDword, le32(7))), 7u);
  // Compared with an optional, so this also proves that a stored 0 is a value and not the same as
  // none.
  EXPECT_EQ(dwordValue(stored(kTypeDword, le32(0))), 0u);
  EXPECT_FALSE(dwordValue(stored(kTypeBinary, le32(7))));
  EXPECT_FALSE(dwordValue(stored(kTypeSz, le32(7))));
  EXPECT_FALSE(dwordValue(stored(kTypeDword, std::string("\1\0", 2))));
  // A default-constructed StoredValue stands for a value that is not there.
  EXPECT_FALSE(dwordValue(StoredValue{}));
}

// Why a value does not count; a value larger than the room offered is judged by its stored type.
TEST(RegistryValues, Faults) {
  // Describes a value whose type is known but whose bytes were not read, so read stays unset and
  // only the type can be judged.
  StoredValue tooLargeDword;
  tooLargeDword.tooLarge = true;
  tooLargeDword.type = kTypeDword;
  StoredValue tooLargeMultiSz = tooLargeDword;
  tooLargeMultiSz.type = 7;
  StoredValue tooLargeBinary = tooLargeDword;
  tooLargeBinary.type = kTypeBinary;
  EXPECT_EQ(dwordFault(StoredValue{}), ValueFault::Missing);
  EXPECT_EQ(dwordFault(stored(kTypeDword, le32(1))), ValueFault::None);
  EXPECT_EQ(dwordFault(stored(kTypeDword, "\1\2")), ValueFault::WrongSize);
  // A DWORD has a single valid size, so one that is too large is reported as the wrong size, not
  // as too long.
  EXPECT_EQ(dwordFault(tooLargeDword), ValueFault::WrongSize);
  EXPECT_EQ(dwordFault(stored(kTypeSz, le32(1))), ValueFault::WrongType);
  EXPECT_EQ(textFault(stored(kTypeSz, "x"), kTextRoom), ValueFault::None);
  EXPECT_EQ(textFault(stored(kTypeSz, std::string(260, 'x')), kTextRoom), ValueFault::TooLong);
  // Type is judged before size: an oversized DWORD asked for as text has the wrong type, and its
  // length no longer matters.
  EXPECT_EQ(textFault(tooLargeDword, kTextRoom), ValueFault::WrongType);
  EXPECT_EQ(binaryFault(tooLargeBinary), ValueFault::TooLong);
  EXPECT_EQ(binaryFault(tooLargeMultiSz), ValueFault::WrongType);
  EXPECT_FALSE(binaryText(tooLargeBinary));
}

// Where each count comes from, beside the counts the rules give.
TEST(RegistryValues, CountOrigins) {
  using C = CountOrigin;
  // One object serves all three calls, so each call must write all four origins. A field left
  // alone would keep the answer of the previous call.
  PoolOrigins o;
  // The stored 0 for the start counts, but the stored 0 for the increment does not, so their
  // origins differ although both values are present.
  modulePoolCounts({0u, 0u, {}, 9u}, &o);
  EXPECT_EQ(o.startServers, C::Stored);
  EXPECT_EQ(o.incrementServers, C::Default);
  EXPECT_EQ(o.maxServers, C::Default);
  EXPECT_EQ(o.timeout, C::Stored);
  const PoolCounts module{1, 3, 25, 600};
  // A start of 4 with an increment of 0 gives 4 / 2 = 2, and the origin names that derivation. The
  // zero maximum is treated as absent and comes from the module.
  applicationPoolCounts(module, {4u, 0u, 0u, {}}, &o);
  EXPECT_EQ(o.startServers, C::Stored);
  EXPECT_EQ(o.incrementServers, C::HalfOfStartServers);
  EXPECT_EQ(o.maxServers, C::ModuleWide);
  EXPECT_EQ(o.timeout, C::ModuleWide);
  // Halving applies only to an application's own start count. Without one the increment is the
  // module's as well.
  applicationPoolCounts(module, {{}, {}, 3u, 5u}, &o);
  EXPECT_EQ(o.startServers, C::ModuleWide);
  EXPECT_EQ(o.incrementServers, C::ModuleWide);
  EXPECT_EQ(o.maxServers, C::Stored);
  EXPECT_EQ(o.timeout, C::Stored);
}

TEST(RegistryValues, TextTypeAndRoomRules) {
  // A null text stands for 259 times 'x', the longest text that leaves room for the terminator. A
  // stored NUL is optional, and an empty REG_SZ still counts as a text.
  struct Case { int line; uint32_t type; std::string bytes; bool counts; const char* text; } cases[] = {
      {__LINE__, kTypeSz, std::string("C:\\app.exe\0", 11), true, "C:\\app.exe"},
      {__LINE__, kTypeSz, "unterminated", true, "unterminated"},
      {__LINE__, kTypeSz, std::string("", 0), true, ""},
      {__LINE__, kTypeSz, std::string(259, 'x') + '\0', true, nullptr},
      {__LINE__, kTypeSz, std::string(259, 'x'), true, nullptr},
      {__LINE__, kTypeSz, std::string(260, 'x'), false, nullptr},
      {__LINE__, 2 /* REG_EXPAND_SZ */, std::string("x\0", 2), false, nullptr},
      {__LINE__, kTypeBinary, std::string("x\0", 2), false, nullptr},
  };
  for (const auto& c : cases) {
    char out[kTextRoom];
    // Filling the buffer first means that a terminator in the result can only come from textValue,
    // which matters for the cases stored without one.
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(textValue(stored(c.type, c.bytes), out, sizeof out), c.counts) << "line " << c.line;
    // For a rejected value only the return value is checked; nothing is expected of the buffer.
    if (!c.counts) continue;
    std::string expected = c.text ? c.text : std::string(259, 'x');
    EXPECT_EQ(std::string(out), expected) << "line " << c.line;
  }
}

// The first text is ten bytes long, and the four after the NUL are dropped. The second has no NUL,
// so its length alone ends it.
TEST(RegistryValues, BinaryTextEndsAtNulOrEnd) {
  EXPECT_EQ(*binaryText(stored(kTypeBinary, std::string("A=1\rB\0junk", 10))), "A=1\rB");
  EXPECT_EQ(*binaryText(stored(kTypeBinary, "A=1\r")), "A=1\r");
  EXPECT_FALSE(binaryText(stored(7 /* REG_MULTI_SZ */, "A=1\r")));
  EXPECT_FALSE(binaryText(stored(kTypeSz, "A=1\r")));
}

// Taking entries one by one must leave exactly the unfinished text behind, since that is what a
// caller can report as ignored.
TEST(RegistryValues, EnvironmentSplitting) {
  using V = std::vector<std::string>;
  // In the fourth case the line feed after each carriage return stays with what follows, giving
  // "\nB=2" and a tail of "\n". A lone carriage return ends one empty entry, whereas empty text
  // has none.
  struct Case { int line; const char* text; V entries; const char* tail; } cases[] = {
      {__LINE__, "A=1\rB=2\r", {"A=1", "B=2"}, ""},
      {__LINE__, "A=1\rB=2", {"A=1"}, "B=2"},
      {__LINE__, "A=1\n\rB=2\n\r", {"A=1", "B=2"}, ""},
      {__LINE__, "A=1\r\nB=2\r\n", {"A=1", "\nB=2"}, "\n"},
      {__LINE__, "\r", {""}, ""},
      {__LINE__, "", {}, ""},
  };
  for (const auto& c : cases) {
    V got;
    // Each successful call shortens rest by the entry and its ending. When no carriage return is
    // left the call returns false, and rest still holds the tail.
    std::string_view rest = c.text, entry;
    while (takeEnvironmentEntry(rest, entry)) got.emplace_back(entry);
    EXPECT_EQ(got, c.entries) << "line " << c.line;
    EXPECT_EQ(rest, c.tail) << "line " << c.line;
  }
}

TEST(RegistryValues, CustomVarsSplitting) {
  using V = std::vector<std::string>;
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "V" + std::to_string(i) + "\r\n";
  V firstFifty;
  for (int i = 0; i < 50; ++i) firstFifty.push_back("V" + std::to_string(i));
  // Cuts just before the line of V50, which leaves the fifty complete lines V0 to V49, as many
  // names as are accepted.
  std::string fifty = sixty.substr(0, sixty.find("V50"));
  // pastLimit tells two kinds of tail apart. Sixty lines leave complete names beyond the limit, so
  // it is true; fifty lines plus "TAIL" leave only an unfinished line, so it is false. Empty lines
  // count as names, as the third case shows.
  struct Case { int line; std::string text; V names; std::string tail; bool pastLimit; } cases[] = {
      {__LINE__, "HTTP_X\r\nHTTP_Y\r\n", {"HTTP_X", "HTTP_Y"}, "", false},
      {__LINE__, "HTTP_X\nHTTP_Y", {"HTTP_X"}, "HTTP_Y", false},
      {__LINE__, "A\n\nB\n", {"A", "", "B"}, "", false},
      {__LINE__, sixty, firstFifty, sixty.substr(fifty.size()), true},
      {__LINE__, fifty + "TAIL", firstFifty, "TAIL", false},
      {__LINE__, "", {}, "", false},
  };
  for (const auto& c : cases) {
    char buffer[kListRoom] = {};
    // The splitter takes a writable buffer, so the text is copied into a fresh one for each case.
    std::memcpy(buffer, c.text.data(), c.text.size());
    const char* names[kMaxCustomVars] = {};
    IgnoredTail tail;
    int count = splitCustomVarNames(buffer, c.text.size(), names, &tail);
    // Only the first count slots are converted, because the rest are still null and a std::string
    // cannot be built from a null pointer.
    V got(names, names + count);
    EXPECT_EQ(got, c.names) << "line " << c.line;
    EXPECT_EQ(tail.text, c.tail) << "line " << c.line;
    EXPECT_EQ(tail.pastLimit, c.pastLimit) << "line " << c.line;
  }
}

TEST(RegistryValues, ModulePoolDefaults) {
  using O = std::optional<uint32_t>;
  // The second case separates the rules for zero: a start of 0 is kept, while 0 for the other
  // three gives 2, 25 and 600.
  struct Case { int line; O start, inc, max, timeout; PoolCounts want; } cases[] = {
      {__LINE__, {}, {}, {}, {}, {1, 2, 25, 600}},
      {__LINE__, 0u, 0u, 0u, 0u, {0, 2, 25, 600}},
      {__LINE__, 3u, 4u, 5u, 6u, {3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    PoolCounts got = modulePoolCounts({c.start, c.inc, c.max, c.timeout});
    EXPECT_EQ(got.startServers, c.want.startServers) << "line " << c.line;
    EXPECT_EQ(got.incrementServers, c.want.incrementServers) << "line " << c.line;
    EXPECT_EQ(got.maxServers, c.want.maxServers) << "line " << c.line;
    EXPECT_EQ(got.timeout, c.want.timeout) << "line " << c.line;
  }
}

TEST(RegistryValues, ApplicationPoolRules) {
  using O = std::optional<uint32_t>;
  // The increment of 3 differs from the built-in 2, so a result of 3 shows that the module's value
  // was used.
  const PoolCounts module{1, 3, 25, 600};
  // Starts of 0 and 1 have a half of 0, so the module's 3 applies; a start of 5 gives 2. In the
  // last case the increment of 7 stays above the maximum of 4, so the counts are not fitted to
  // each other.
  struct Case { int line; O start, inc, max, timeout; PoolCounts want; } cases[] = {
      {__LINE__, {}, {}, {}, {}, {1, 3, 25, 600}},
      {__LINE__, 5u, {}, {}, {}, {5, 2, 25, 600}},
      {__LINE__, 1u, {}, {}, {}, {1, 3, 25, 600}},
      {__LINE__, 0u, {}, {}, {}, {0, 3, 25, 600}},
      {__LINE__, 10u, 0u, {}, {}, {10, 5, 25, 600}},
      {__LINE__, 2u, 7u, 0u, 0u, {2, 7, 25, 600}},
      {__LINE__, 2u, 7u, 4u, 9u, {2, 7, 4, 9}},
  };
  for (const auto& c : cases) {
    PoolCounts got = applicationPoolCounts(module, {c.start, c.inc, c.max, c.timeout});
    EXPECT_EQ(got.startServers, c.want.startServers) << "line " << c.line;
    EXPECT_EQ(got.incrementServers, c.want.incrementServers) << "line " << c.line;
    EXPECT_EQ(got.maxServers, c.want.maxServers) << "line " << c.line;
    EXPECT_EQ(got.timeout, c.want.timeout) << "line " << c.line;
  }
}

// Process counts above 1024, module-wide or an application's, are refused and take what a missing
// value takes; 1024 itself counts.
TEST(RegistryValues, ProcessCountsAboveTheBoundAreRefused) {
  using O = std::optional<uint32_t>;
  const PoolCounts module{1, 3, 25, 600};
  struct Case {
    int line;
    bool moduleWide;
    O start, inc, max;
    PoolCounts want;
    bool refusedStart, refusedInc, refusedMax;
  } cases[] = {
      {__LINE__, true, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, {1, 2, 25, 600}, true, true, true},
      {__LINE__, true, 1024u, 1024u, 1024u, {1024, 1024, 1024, 600}, false, false, false},
      {__LINE__, true, 1025u, 4u, 5u, {1, 4, 5, 600}, true, false, false},
      {__LINE__, false, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, {1, 3, 25, 600}, true, true, true},
      {__LINE__, false, 1024u, 1025u, 1024u, {1024, 512, 1024, 600}, false, true, false},
      {__LINE__, false, 8u, {}, 5000u, {8, 4, 25, 600}, false, false, true},
  };
  for (const auto& c : cases) {
    PoolOrigins o;
    PoolCounts got = c.moduleWide ? modulePoolCounts({c.start, c.inc, c.max, {}}, &o)
                                  : applicationPoolCounts(module, {c.start, c.inc, c.max, {}}, &o);
    EXPECT_EQ(got.startServers, c.want.startServers) << "line " << c.line;
    EXPECT_EQ(got.incrementServers, c.want.incrementServers) << "line " << c.line;
    EXPECT_EQ(got.maxServers, c.want.maxServers) << "line " << c.line;
    EXPECT_EQ(o.refused.startServers, c.refusedStart) << "line " << c.line;
    EXPECT_EQ(o.refused.incrementServers, c.refusedInc) << "line " << c.line;
    EXPECT_EQ(o.refused.maxServers, c.refusedMax) << "line " << c.line;
    if (c.refusedStart) EXPECT_NE(o.startServers, CountOrigin::Stored) << "line " << c.line;
  }
}

// Every dispatch value counts as stored, 0 included, and an application's over the module-wide one.
TEST(RegistryValues, DispatchSettingsRules) {
  using O = std::optional<uint32_t>;
  struct Values { O keep, queue, activity, request, maxRequests, connect; };
  struct Want { bool keep; uint32_t queue, activity, request, maxRequests, connect; };
  struct Case { int line; Values module, application; Want want; } cases[] = {
      {__LINE__, {}, {}, {true, 30, 60, 0, 0, 5}},
      {__LINE__, {0u, 0u, 0u, 0u, 0u, 0u}, {}, {false, 0, 0, 0, 0, 0}},
      {__LINE__, {7u, 5u, 6u, 7u, 8u, 3u}, {}, {true, 5, 6, 7, 8, 3}},
      {__LINE__, {0u, 5u, 6u, 7u, 8u, 3u}, {1u, {}, 0u, {}, 500u, 9u}, {true, 5, 0, 7, 500, 9}},
      {__LINE__, {}, {0u, 0u, 2u, 9u, {}, 0u}, {false, 0, 2, 9, 0, 0}},
  };
  for (const auto& c : cases) {
    DispatchOrigins moduleOrigins, origins;
    DispatchSettings module = moduleDispatchSettings(
        {c.module.keep, c.module.queue, c.module.activity, c.module.request, c.module.maxRequests, c.module.connect},
        &moduleOrigins);
    DispatchSettings got = applicationDispatchSettings(
        module, {c.application.keep, c.application.queue, c.application.activity, c.application.request,
                 c.application.maxRequests, c.application.connect},
        &origins);
    EXPECT_EQ(got.keepConnections, c.want.keep) << "line " << c.line;
    EXPECT_EQ(got.queueTimeout, c.want.queue) << "line " << c.line;
    EXPECT_EQ(got.activityTimeout, c.want.activity) << "line " << c.line;
    EXPECT_EQ(got.requestTimeout, c.want.request) << "line " << c.line;
    EXPECT_EQ(got.maxRequests, c.want.maxRequests) << "line " << c.line;
    EXPECT_EQ(got.connectTimeout, c.want.connect) << "line " << c.line;
    EXPECT_EQ(moduleOrigins.queueTimeout, c.module.queue ? CountOrigin::Stored : CountOrigin::Default) << "line " << c.line;
    EXPECT_EQ(origins.activityTimeout, c.application.activity ? CountOrigin::Stored : CountOrigin::ModuleWide)
        << "line " << c.line;
  }
}

}  // namespace
