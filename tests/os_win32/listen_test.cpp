// Listening endpoints: pipe instances with and without the access list, TCP sockets, result codes.
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <cstdlib>

#include "os_win32/bind_path.h"
#include "os_win32/own_endpoint.h"
#include "os_win32/process_environment.h"
#include "tests/os_win32/transport_test_support.h"
#include "tests/support/endpoint_squatter.h"
#include "tests/support/log_lines.h"

using namespace transport_test;
using transport::DescriptorTable;
using transport::layer;

namespace {

// Creates listening endpoints with OS_CreateLocalIpcFd and checks them against what the system
// itself reports: bound address, inherit flag, access list and granted rights. The bind path
// decides between a socket and a pipe, and each success also updates the layer's record of its
// listening endpoint. Impersonation has to be switched on before a pipe is created, because the
// access list is attached at creation. Helpers in the middle of the file turn the system's
// security structures into plain values for comparison.
constexpr char kHostNameRefusal[] =
    "To start a service on a TCP port can not specify a host name.\n"
    "You should either use \"localhost:<port>\" or  just use \":<port>.\"\n";

// Refused bind paths fail before any socket exists, so they may name a fixed port.
struct TcpCase { const char* host; uint16_t port; int kindOrCode; const char* address; };

TEST_F(TransportTest, TcpBindPathsAndTheirResults) {
  TcpCase cases[] = {
      {"", 0, transport::KIND_SOCKET_SYNC, "0.0.0.0"},
      {"localhost", 0, transport::KIND_SOCKET_SYNC, "127.0.0.1"},
      {"localhostX", 0, transport::KIND_SOCKET_SYNC, "127.0.0.1"},
      {"web1", 8000, -1, nullptr},
      {"LOCALHOST", 8000, -1, nullptr},
  };
  for (const auto& c : cases) {
    // Port 0 in a case stands for a free port picked now; it is never passed on as 0.
    std::string bindPath = TcpBindPath(c.host, c.port ? c.port : FreeTcpPort());
    testing::internal::CaptureStderr();
    int fd = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
    std::string written = fcgitest::logMessages(testing::internal::GetCapturedStderr());
    if (c.kindOrCode < 0) {
      EXPECT_EQ(fd, c.kindOrCode) << bindPath;
      // The refusal must be the whole output, and the accepted paths below must write nothing.
      EXPECT_EQ(written, kHostNameRefusal) << bindPath;
      continue;
    }
    ASSERT_GT(fd, 0) << bindPath;
    EXPECT_EQ(written, "");
    EXPECT_EQ(DescriptorTable[fd].kind, c.kindOrCode) << bindPath;
    EXPECT_EQ(layer.listenType, transport::KIND_SOCKET_SYNC);
    EXPECT_EQ(layer.listenHandle, NativeHandleOf(fd));
    sockaddr_in bound{};
    int size = sizeof bound;
    // Asks the socket where it is really bound. The empty host listens on all addresses, while any
    // host that begins with lower-case "localhost", "localhostX" included, gets the loopback
    // address.
    getsockname(NativeSocketOf(fd), reinterpret_cast<sockaddr*>(&bound), &size);
    EXPECT_STREQ(inet_ntoa(bound.sin_addr), c.address) << bindPath;
    EXPECT_EQ(OS_Close(fd), 0);
  }
}

TEST_F(TransportTest, SecondSocketOnAPortInUseGivesMinus12) {
  std::string bindPath = TcpBindPath("", FreeTcpPort());
  int first = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
  ASSERT_GT(first, 0);
  // A port already taken has a result code of its own, apart from the -1 of a refused host.
  EXPECT_EQ(OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0), -12);
  OS_Close(first);
}

TEST_F(TransportTest, EachPipeCallMakesANewInstanceOfOneName) {
  std::string bindPath = UniqueBindPath("listen");
  int first = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
  int second = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_NE(NativeHandleOf(first), NativeHandleOf(second));
  EXPECT_EQ(DescriptorTable[second].kind, transport::KIND_PIPE_ASYNC);
  EXPECT_EQ(layer.listenType, transport::KIND_PIPE_ASYNC);
  // The layer keeps one listening handle, that of the latest call; the first instance stays open
  // and usable through its descriptor.
  EXPECT_EQ(layer.listenHandle, NativeHandleOf(second));
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(NativeHandleOf(first), &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  // Both instances take a client.
  std::string bindPathCopy = bindPath;
  // An instance takes one client at a time, so two connects to the one name succeed only if both
  // instances are really there.
  int a = OS_FcgiConnect(&bindPathCopy[0]);
  int b = OS_FcgiConnect(&bindPathCopy[0]);
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  for (int fd : {a, b, first, second}) OS_Close(fd);
}

// The pool's endpoints are first instances: a name another program made first (a real program
// here) is refused and nothing of ours listens on it, and a name the module made once cannot be
// made again by it either. The exported call still makes instance after instance.
TEST_F(TransportTest, AnOwnEndpointIsTheFirstInstanceOfItsName) {
  const std::string taken = UniqueBindPath("squatted");
  fcgitest::EndpointSquatter squatter("pipe-first", std::string(transport::kPipeNamePrefix) + taken);
  ASSERT_TRUE(squatter.ready()) << squatter.why();
  EXPECT_EQ(os::createOwnListeningEndpoint(taken.c_str(), 5), os::kListenNameTaken);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // What a client of the name reaches is the other program's, as the server-pid question says.
  std::string name = taken;
  int toSquatter = OS_FcgiConnect(name.data());
  ASSERT_GT(toSquatter, 0);
  uint32_t serverId = 0;
  EXPECT_EQ(os::pipeServerProcessId(toSquatter, serverId), os::PipeServerAnswer::Known);
  EXPECT_EQ(serverId, squatter.pid());
  OS_Close(toSquatter);

  const std::string own = UniqueBindPath("own");
  const int first = os::createOwnListeningEndpoint(own.c_str(), 5);
  ASSERT_GT(first, 0);
  EXPECT_EQ(DescriptorTable[first].kind, transport::KIND_PIPE_ASYNC);
  EXPECT_EQ(os::createOwnListeningEndpoint(own.c_str(), 5), os::kListenNameTaken);
  name = own;
  int toOurs = OS_FcgiConnect(name.data());
  ASSERT_GT(toOurs, 0);
  EXPECT_EQ(os::pipeServerProcessId(toOurs, serverId), os::PipeServerAnswer::Known);
  EXPECT_EQ(serverId, GetCurrentProcessId()) << "the process that made the instance serves it";
  const int another = OS_CreateLocalIpcFd(own.c_str(), 5, 0);
  EXPECT_GT(another, 0);
  for (int fd : {toOurs, another, first}) OS_Close(fd);
  EXPECT_EQ(os::pipeServerProcessId(0, serverId), os::PipeServerAnswer::Failed) << "no open pipe descriptor";
}

// A TCP endpoint of the pool is made as the exported call makes it: a port in use is -12.
TEST_F(TransportTest, AnOwnTcpEndpointOnAPortInUseGivesMinus12) {
  const uint16_t port = FreeTcpPort();
  fcgitest::EndpointSquatter squatter("tcp", std::to_string(port));
  ASSERT_TRUE(squatter.ready()) << squatter.why();
  EXPECT_EQ(os::createOwnListeningEndpoint(TcpBindPath("", port).c_str(), 5), OS_LISTEN_BIND_REFUSED);
}

// The random part of the pool's pipe names: the system's generator, different every time.
TEST(RandomBytes, FromTheSystemsGenerator) {
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(os::fillRandomBytes(&a, sizeof a));
  ASSERT_TRUE(os::fillRandomBytes(&b, sizeof b));
  EXPECT_NE(a, b);
}

TEST_F(TransportTest, MutexOptionPutsAnInheritableMutexIntoTheEnvironment) {
  for (const char* host : {"", "web1"}) {  // the entry stays also when the endpoint then fails
    std::string bindPath = TcpBindPath(host, FreeTcpPort());
    testing::internal::CaptureStderr();
    int fd = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 1);
    // Ends the capture and drops the text: the "web1" case writes the refusal message, which is
    // tested elsewhere.
    testing::internal::GetCapturedStderr();
    std::string value;
    ASSERT_TRUE(transport::ReadProcessVariable("_FCGI_MUTEX_", &value)) << bindPath;
    // The variable holds the handle's value as a decimal number. A child that inherits the mutex
    // has it under the same value, so the number is all it needs.
    HANDLE mutex = reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::atoi(value.c_str())));
    // The process has two copies of its environment, the system's and the C runtime's, and a
    // change to the first alone would not be seen by getenv.
    ASSERT_STREQ(std::getenv("_FCGI_MUTEX_"), value.c_str()) << "the C runtime's copy agrees";
    if (fd > 0) {
      DWORD flags = 0;
      ASSERT_TRUE(GetHandleInformation(mutex, &flags));
      EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
      // A wait of 0 ms tests the mutex without blocking, but success also takes ownership, so it
      // is released again right after.
      EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "not owned";
      ReleaseMutex(mutex);
      EXPECT_FALSE(layer.acceptLock.valid()) << "the mutex is the children's, not this process's";
      OS_Close(fd);
    } else {
      EXPECT_EQ(fd, -1);
    }
  }
}

// One entry of an access list in comparable form: the rights, and the SID as text. An entry that
// is not of the allowed type appears with mask 0 and a text that matches no SID.
struct AceView { DWORD mask; std::string sid; };

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string copy = text;
  // The system allocated the text, so it is copied first and then given back with LocalFree.
  LocalFree(text);
  return copy;
}

// The pipe's discretionary access list as read back from the system; false when it has none.
bool ReadPipeAcl(HANDLE pipe, std::vector<AceView>* aces, WORD* aclSize) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // A null list is not an empty one: null means no restriction at all, while an empty list grants
  // nobody access.
  bool present = dacl != nullptr;
  if (present) {
    *aclSize = dacl->AclSize;
    for (WORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      GetAce(dacl, i, &ace);
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
        aces->push_back({0, "not allowed-type"});
        continue;
      }
      EXPECT_EQ(allowed->Header.AceFlags, 0) << "no inheritance flags";
      // The SID is stored inside the entry itself, beginning at SidStart, so its address serves as
      // the SID pointer.
      aces->push_back({allowed->Mask, SidText(&allowed->SidStart)});
    }
  }
  // The list lies inside this descriptor, so freeing it must wait until every entry has been
  // copied out.
  LocalFree(descriptor);
  return present;
}

// The rights the system granted on a handle, as it was opened.
ACCESS_MASK GrantedAccess(HANDLE handle) {
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  ULONG size = 0;
  // On failure every bit is returned, which makes the comparison with the list's mask fail instead
  // of passing on no data.
  if (NtQueryObject(handle, ObjectBasicInformation, &info, sizeof info, &size) != 0) return 0xFFFFFFFFu;
  return info.GrantedAccess;
}

TEST_F(TransportTest, WithImpersonationThePipeCarriesTheTwoEntryList) {
  ASSERT_EQ(OS_SetImpersonate(1), 1) << "Wine's environment says OS=Windows_NT";
  std::string bindPath = UniqueBindPath("acl");
  int fd = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
  ASSERT_GT(fd, 0);
  std::vector<AceView> aces;
  WORD size = 0;
  ASSERT_TRUE(ReadPipeAcl(NativeHandleOf(fd), &aces, &size));
  // 8 bytes of list header and two entries of 20: 4 for the entry header, 4 for the mask and 12
  // for a SID with one sub-authority. 8 + 20 + 20 = 48.
  EXPECT_EQ(size, 48);
  ASSERT_EQ(aces.size(), 2u);
  EXPECT_EQ(aces[0].sid, "S-1-1-0");
  // Generic read and write on a file map to 0x0012019F. The bit 0x4 is left out, which on a pipe
  // is the right to create further instances, giving 0x0012019B.
  EXPECT_EQ(aces[0].mask, 0x0012019Bu) << "read and write, no instance creation";
  EXPECT_EQ(aces[1].sid, "S-1-3-0");
  // Full access for the creator-owner SID, so the account that made the pipe can add instances.
  EXPECT_EQ(aces[1].mask, 0x001F01FFu);
  // A client opens it, asking for no right the list withholds from Everyone, the identity of any
  // client a request thread may impersonate. The system here does not enforce a pipe's list, so
  // the rights the open asked for are held against the list side by side.
  int client = OS_FcgiConnect(&bindPath[0]);
  ASSERT_GT(client, 0);
  const ACCESS_MASK asked = GrantedAccess(NativeHandleOf(client));
  // Any bit left over is a right the client asked for and Everyone lacks. An open with plain
  // GENERIC_WRITE would leave 0x4 over and be refused where the list is enforced.
  EXPECT_EQ(asked & ~aces[0].mask, 0u) << std::hex << "asked " << asked << ", Everyone may " << aces[0].mask;
  const ACCESS_MASK needed = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  EXPECT_EQ(asked & needed, needed) << std::hex << asked;
  // And the server end may act as that client.
  ASSERT_TRUE(AwaitPipeClient(NativeHandleOf(fd)));
  char byte = 'x';
  ASSERT_EQ(OS_Write(client, &byte, 1), 1);
  // The server has to read from the pipe before it may impersonate the client; without this byte
  // the next call can fail.
  ASSERT_EQ(OS_Read(fd, &byte, 1), 1);
  ASSERT_TRUE(ImpersonateNamedPipeClient(NativeHandleOf(fd)));
  win::UniqueHandle token;
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put()));
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  DWORD levelSize = 0;
  ASSERT_TRUE(GetTokenInformation(token.get(), TokenImpersonationLevel, &level, sizeof level, &levelSize));
  EXPECT_EQ(level, SecurityImpersonation);
  // Until this call the thread acts as the client, and the closes below would run under that
  // identity.
  RevertToSelf();
  OS_Close(client);
  OS_Close(fd);
}

TEST_F(TransportTest, WithoutImpersonationThePipeHasDefaultSecurity) {
  std::string bindPath = UniqueBindPath("noacl");
  int fd = OS_CreateLocalIpcFd(bindPath.c_str(), 5, 0);
  ASSERT_GT(fd, 0);
  std::vector<AceView> aces;
  WORD size = 0;
  // With default security the system may report a list of its own or none. Either is accepted, as
  // long as it is not the two-entry list.
  if (ReadPipeAcl(NativeHandleOf(fd), &aces, &size)) {
    bool isOurList = aces.size() == 2 && aces[0].sid == "S-1-1-0" && aces[1].sid == "S-1-3-0";
    EXPECT_FALSE(isOurList);
  }
  OS_Close(fd);
}

TEST(BuildNamedPipeAcl, SizeRule) {
  alignas(DWORD) BYTE buffer[64];
  // One byte short of the 48 needed: the call fails, writes nothing usable and reports the
  // required size through the same variable, so a caller can ask first and then allocate.
  DWORD size = 47;
  EXPECT_EQ(transport::BuildNamedPipeAcl(buffer, &size), 0);
  EXPECT_EQ(size, 48u);
  size = 48;
  ASSERT_NE(transport::BuildNamedPipeAcl(buffer, &size), 0);
  auto* acl = reinterpret_cast<PACL>(buffer);
  EXPECT_EQ(acl->AclRevision, ACL_REVISION);
  EXPECT_EQ(acl->AclSize, 48);
  EXPECT_EQ(acl->AceCount, 2);
  EXPECT_TRUE(IsValidAcl(acl));
}

}  // namespace
