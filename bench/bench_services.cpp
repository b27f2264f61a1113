// bench_services.dll: the two yardsticks the module is measured against, as NSAPI Service
// functions that nshttpd loads in place of fastcgi.dll.
//
//   BenchHello  the limit: the host answers the very bytes hello.exe gives, from this process
//   BenchCgi    plain CGI: hello.exe beside this DLL started for every request, its standard
//               output read to the end and relayed, as a CGI gateway does
//
// Both answer through the same host operations the module uses (status, start, net_write), with
// the same header fields, so the client receives the same bytes from all three.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/nsapi.h"
#include "os_win32/unique_handles.h"

namespace {

constexpr char kHelloBody[] = "Hello, World!\n";

void setResponseHeader(Request* rq, const char* name, const char* value) {
  if (pb_param* old = pblock_remove(name, rq->srvhdrs)) param_free(old);
  pblock_nvinsert(name, value, rq->srvhdrs);
}

int answer(Session* sn, Request* rq, const char* contentType, const char* body, size_t length) {
  setResponseHeader(rq, "content-type", contentType);
  protocol_status(sn, rq, 200, nullptr);
  if (protocol_start_response(sn, rq) == REQ_ABORTED) return REQ_ABORTED;
  if (length > 0 && net_write(sn->csd, body, static_cast<int>(length)) == NSAPI_IO_ERROR) return REQ_EXIT;
  return REQ_PROCEED;
}

std::string besideThisModule(const char* file) {
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&besideThisModule), &self);
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(self, path, sizeof path);
  std::string folder(path, n);
  return folder.substr(0, folder.find_last_of("\\/") + 1) + file;
}

// A child inherits only the two handles of its own request (a handle list): with every inheritable
// handle going to every child, one request's read would also wait for the ends of the children of
// requests started meanwhile, and a lock around the starts would serialise them instead.
class HandleList {
 public:
  HandleList(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                    nullptr, nullptr);
  }
  ~HandleList() {
    if (ok_) DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return ok_ ? list_ : nullptr; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

bool startCgi(const std::string& program, win::UniqueFile& output, win::UniqueProcessInfo& process) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win::UniqueFile writeEnd;
  if (!CreatePipe(output.put(), writeEnd.put(), &inherit, 0)) return false;
  SetHandleInformation(output.get(), HANDLE_FLAG_INHERIT, 0);
  win::UniqueFile input(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    0, nullptr));
  if (!input) return false;
  HANDLE inherited[] = {input.get(), writeEnd.get()};
  HandleList handles(inherited, 2);
  if (!handles.get()) return false;
  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = writeEnd.get();
  startup.StartupInfo.hStdError = writeEnd.get();
  startup.lpAttributeList = handles.get();
  std::string command = "\"" + program + "\"";
  return CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                        process.put()) != 0;
}

std::string readToEnd(HANDLE pipe) {
  std::string all;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) all.append(chunk, got);
  return all;
}

// The CGI header block of hello.exe is one Content-type line; anything else is not hello's answer.
bool splitCgiOutput(const std::string& output, std::string& contentType, std::string& body) {
  size_t end = output.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string field = "Content-type: ";
  if (output.compare(0, field.size(), field) != 0) return false;
  contentType = output.substr(field.size(), end - field.size());
  body = output.substr(end + 4);
  return true;
}

}  // namespace

extern "C" {

__declspec(dllexport) int BenchHello(pblock*, Session* sn, Request* rq) {
  return answer(sn, rq, "text/plain", kHelloBody, sizeof kHelloBody - 1);
}

__declspec(dllexport) int BenchCgi(pblock*, Session* sn, Request* rq) {
  static const std::string program = besideThisModule("hello.exe");
  win::UniqueFile output;
  win::UniqueProcessInfo process;
  if (!startCgi(program, output, process)) return REQ_ABORTED;
  std::string all = readToEnd(output.get());
  WaitForSingleObject(process.get().hProcess, 10000);
  std::string contentType, body;
  if (!splitCgiOutput(all, contentType, body)) return REQ_ABORTED;
  return answer(sn, rq, contentType.c_str(), body.data(), body.size());
}

}  // extern "C"
