#include "upstream/health_check.h"

#include <cstring>
#include <string_view>

#include "fcgi/name_value.h"
#include "fcgi/record.h"

namespace upstream {
namespace {

constexpr char kMaxConnsName[] = "FCGI_MAX_CONNS";

// A value of plain digits, at most 9 of them; 0 otherwise.
uint32_t decimalValue(const uint8_t* bytes, uint32_t length) {
  if (length == 0 || length > 9) return 0;
  uint32_t value = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return 0;
    value = value * 10 + (bytes[i] - '0');
  }
  return value;
}

}  // namespace

bool appendHealthQuestion(base::ByteBuffer& out) {
  uint8_t pair[fcgi::kLongestPairLengths + sizeof kMaxConnsName];
  const size_t length = fcgi::encodePair(pair, kMaxConnsName, sizeof kMaxConnsName - 1, "", 0);
  return fcgi::appendRecord(out, fcgi::kGetValues, fcgi::kNullRequestId, pair, length);
}

HealthAnswer::Verdict HealthAnswer::take(const fcgi::RecordView& record) {
  if (record.version != fcgi::kVersion1 || record.requestId != fcgi::kNullRequestId) return Verdict::Broken;
  if (record.type == fcgi::kUnknownType) return Verdict::Answered;
  if (record.type != fcgi::kGetValuesResult) return Verdict::Broken;
  fcgi::PairDecoder pairs(record.content, record.contentLength);
  fcgi::NameValuePair pair;
  while (pairs.next(&pair)) {
    if (std::string_view(reinterpret_cast<const char*>(pair.name), pair.nameLength) == kMaxConnsName)
      maxConnections_ = decimalValue(pair.value, pair.valueLength);
  }
  return pairs.malformed() ? Verdict::Broken : Verdict::Answered;
}

HealthAnswer::Verdict HealthAnswer::feed(const uint8_t* bytes, size_t count) {
  while (verdict_ == Verdict::NeedMore && count > 0) {
    const size_t taken = assembler_.feed(bytes, count);
    bytes += taken;
    count -= taken;
    if (!assembler_.ready()) continue;
    verdict_ = take(assembler_.record());
    assembler_.next();
  }
  return verdict_;
}

}  // namespace upstream
