// The constants of the public header are the wire's: an application that speaks in FCGI_* values
// and the library that frames records with fcgi:: values cannot drift apart.
#include "fcgi/record.h"
#include "fcgx/fcgiapp.h"

// Checks at compile time that the public header and the fcgi:: constants agree, pair by pair.
// Nothing here runs or is called; a pair that differs stops the build, and the quoted text is the
// compiler's message.
static_assert(FCGI_VERSION_1 == fcgi::kVersion1, "version");
// The record types share one message, so the line of the failed assertion tells which pair
// differs. A type added to both headers is checked only once it gets its own line here.
static_assert(FCGI_BEGIN_REQUEST == fcgi::kBeginRequest, "record type");
static_assert(FCGI_ABORT_REQUEST == fcgi::kAbortRequest, "record type");
static_assert(FCGI_END_REQUEST == fcgi::kEndRequest, "record type");
static_assert(FCGI_PARAMS == fcgi::kParams, "record type");
static_assert(FCGI_STDIN == fcgi::kStdin, "record type");
static_assert(FCGI_STDOUT == fcgi::kStdout, "record type");
static_assert(FCGI_STDERR == fcgi::kStderr, "record type");
static_assert(FCGI_DATA == fcgi::kData, "record type");
static_assert(FCGI_GET_VALUES == fcgi::kGetValues, "record type");
static_assert(FCGI_GET_VALUES_RESULT == fcgi::kGetValuesResult, "record type");
static_assert(FCGI_UNKNOWN_TYPE == fcgi::kUnknownType, "record type");
static_assert(FCGI_NULL_REQUEST_ID == fcgi::kNullRequestId, "management request id");
static_assert(FCGI_KEEP_CONN == fcgi::kFlagKeepConn, "begin-request flag");
static_assert(FCGI_RESPONDER == fcgi::kRoleResponder, "role");
static_assert(FCGI_AUTHORIZER == fcgi::kRoleAuthorizer, "role");
static_assert(FCGI_FILTER == fcgi::kRoleFilter, "role");
static_assert(FCGI_REQUEST_COMPLETE == fcgi::kRequestComplete, "protocol status");
static_assert(FCGI_CANT_MPX_CONN == fcgi::kCantMpxConn, "protocol status");
static_assert(FCGI_OVERLOADED == fcgi::kOverloaded, "protocol status");
static_assert(FCGI_UNKNOWN_ROLE == fcgi::kUnknownRole, "protocol status");
