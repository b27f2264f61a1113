// The request's CGI variables, whose names and values come from the client's headers, written by
// the module as FastCGI parameter records (by record writers of any room, sending each record,
// holding full records for fewer writes, or collecting them for one write, over a connection that
// may fail at any byte) and read back by the application library. Checked: every record on
// the wire is whole and of the parameter type; a complete stream gives the application exactly
// the variables that hold a '=', in order and unchanged; a failed write is reported as failed.
#include <memory>
#include <string>
#include <vector>

#include "exchange/request_writer.h"
#include "fcgi/record.h"
#include "fcgi/record_assembler.h"
#include "fcgi/record_writer.h"
#include "fcgx/protocol.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr uint16_t kRequestId = 0x1234;

struct Connection {
  std::string wire;
  size_t failAfter = SIZE_MAX;   // the connection breaks once this many bytes are written
};
Connection* connection = nullptr;

bool sendAll(int, const void* bytes, size_t count) {
  if (connection->wire.size() + count > connection->failAfter) return false;
  connection->wire.append(static_cast<const char*>(bytes), count);
  return true;
}

// The application's reading of the wire: the parameters once the stream has ended, else null.
std::unique_ptr<std::vector<std::string>> readParameters(const std::string& wire) {
  uint8_t beginRecord[fcgi::kBeginRequestRecordLength];
  fcgi::encodeBeginRequest(beginRecord, kRequestId, fcgi::kRoleResponder, false);
  std::string begin(reinterpret_cast<const char*>(beginRecord), sizeof beginRecord);
  std::string bytes = begin + wire;
  auto assembler = std::make_unique<fcgi::RecordAssembler>();
  fcgx::ConnectionEngine engine;
  size_t at = 0;
  while (at < bytes.size()) {
    at += assembler->feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, bytes.size() - at);
    if (!assembler->ready()) break;
    fcgi::RecordView record = assembler->record();
    if (at > begin.size()) FUZZ_CHECK(record.type == fcgi::kParams && record.requestId == kRequestId);
    fcgx::ConnectionEngine::Outcome outcome = engine.onRecord(record);
    FUZZ_CHECK(outcome.event != fcgx::ConnectionEngine::Event::EndConnection);
    if (outcome.event == fcgx::ConnectionEngine::Event::RequestReady) {
      FUZZ_CHECK(at == bytes.size());
      auto params = std::make_unique<std::vector<std::string>>();
      for (size_t i = 0; i < engine.paramCount(); ++i) params->emplace_back(engine.param(i));
      return params;
    }
    assembler->next();
  }
  FUZZ_CHECK(!assembler->midRecord());   // the writer hands over whole records only
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  Connection wire;
  connection = &wire;
  size_t room = size_t{in.number<uint16_t>()} + 1;
  if (in.flag()) wire.failAfter = in.number<uint16_t>();
  enum class Mode { EachRecord, HeldRecords, Collected } mode = static_cast<Mode>(in.number<uint8_t>() % 3);
  size_t heldBytes = size_t{in.number<uint16_t>()} * 4;

  // Texts as the module's variable list holds them: NUL-terminated, some without '='.
  std::vector<std::string> texts;
  std::vector<std::string> expected{"FCGI_ROLE=RESPONDER"};  // the library names the role first
  while (in.left() > 0) {
    std::string text = in.text();
    text = text.substr(0, text.find('\0'));
    // Now and then a long value, so that pairs take the four-byte lengths and span records.
    if (in.flag()) text.append(in.number<uint16_t>() % 3000, 'v');
    texts.push_back(text);
    if (text.find('=') != std::string::npos) expected.push_back(text);
  }
  std::vector<char*> variables;
  for (std::string& text : texts) variables.push_back(text.data());
  variables.push_back(nullptr);

  fcgi::RecordWriter writer;
  FUZZ_CHECK(writer.open(fcgi::kParams, kRequestId, room, sendAll, 0));
  base::ByteBuffer collected;
  if (mode == Mode::HeldRecords) FUZZ_CHECK(writer.holdFullRecords(heldBytes));
  if (mode == Mode::Collected) writer.collectInto(&collected);
  bool written = exchange::writeVariables(writer, variables.data());
  bool closed = writer.close();
  if (mode == Mode::Collected && written && closed) closed = sendAll(0, collected.data(), collected.size());

  std::unique_ptr<std::vector<std::string>> received = readParameters(wire.wire);
  if (written && closed) {
    FUZZ_CHECK(received != nullptr);
    FUZZ_CHECK(*received == expected);
  } else {
    FUZZ_CHECK(wire.failAfter != SIZE_MAX);
    FUZZ_CHECK(received == nullptr);
  }
  connection = nullptr;
  return 0;
}
