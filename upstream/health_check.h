// The question an active health check asks a server on a fresh connection, and the reading of its
// answer. Every FastCGI library answers FCGI_GET_VALUES (or FCGI_UNKNOWN_TYPE, which proves as much).
//
//   base::ByteBuffer question;  appendHealthQuestion(question);  write it, then
//   HealthAnswer answer;  while (answer.feed(bytes, n) == HealthAnswer::Verdict::NeedMore) read more;
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory.h"
#include "fcgi/record_assembler.h"

namespace upstream {

// FCGI_GET_VALUES asking FCGI_MAX_CONNS; false when memory ran out.
[[nodiscard]] bool appendHealthQuestion(base::ByteBuffer& out);

class HealthAnswer {
 public:
  enum class Verdict { NeedMore, Answered, Broken };
  // Takes the next bytes of the answer. Answered once a management record of request id 0 came
  // (FCGI_GET_VALUES_RESULT or FCGI_UNKNOWN_TYPE); Broken at any other record.
  Verdict feed(const uint8_t* bytes, size_t count);
  // FCGI_MAX_CONNS as answered; 0 when not said (or not a number from 1 up).
  uint32_t maxConnections() const { return maxConnections_; }

 private:
  Verdict take(const fcgi::RecordView& record);
  fcgi::RecordAssembler assembler_;
  Verdict verdict_ = Verdict::NeedMore;
  uint32_t maxConnections_ = 0;
};

}  // namespace upstream
