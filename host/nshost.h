/* What ns-httpd40.dll exports besides __nsapi30_table: the calls with which a server (nshttpd.exe)
 * or a test builds the host objects of one Service call over a real client socket.
 *
 *   nshost_configure(docroot, port, hostname)          once, before any request (hostname null:
 *                                                      "localhost"; docroot in any slash form)
 *   sn = nshost_session_create(socket, "127.0.0.1")    csd wraps the socket; client "ip"; inbuf empty
 *   nshost_session_set_inbuf(sn, bytes, n)             body bytes already read from the socket
 *   nshost_session_set_body_remaining(sn, m)           body bytes still on the socket after those
 *   nshost_session_set_body_deadline(sn, ms)           the whole body within ms, or net_read fails
 *   rq = nshost_request_create()                       empty vars, reqpb, headers, srvhdrs; status 200
 *   ... fill reqpb/headers/vars with pblock_nvinsert, call the Service function ...
 *   nshost_finish_response(sn, rq, result)             an error page or the end of the body; keep alive or not
 *   nshost_request_free(rq); nshost_session_free(sn)   the socket is not closed
 */
#ifndef FCGI_HOST_NSHOST_H
#define FCGI_HOST_NSHOST_H

#include <winsock2.h>

#include "frontend/nsapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef FCGI_HOST_BUILD
#define NSHOST_API __declspec(dllexport)
#else
#define NSHOST_API __declspec(dllimport)
#endif

NSHOST_API void nshost_configure(const char *docroot, int port, const char *hostname);
NSHOST_API Session *nshost_session_create(SOCKET client, const char *clientIp);
NSHOST_API void nshost_session_set_inbuf(Session *sn, const char *bytes, int count);
/* The count of body bytes that follow the inbuf bytes on the socket (Content-Length minus
 * cursize). net_read then never reads past the body (it gives 0 once the body is consumed), and
 * nshost_finish_response reads and drops what the Service function left of it (at most 1 MiB,
 * within a few seconds). Without this call the body's end is unknown: net_read reads freely and
 * the connection is never kept. */
NSHOST_API void nshost_session_set_body_remaining(Session *sn, long long remaining);
/* The rest of the body must arrive within `milliseconds` from now: after that, net_read fails
 * (whatever time-out its caller gave) and nothing more is drained, so the connection is closed.
 * Negative: no deadline (the default). */
NSHOST_API void nshost_session_set_body_deadline(Session *sn, long long milliseconds);
NSHOST_API void nshost_session_free(Session *sn);
NSHOST_API Request *nshost_request_create(void);
NSHOST_API void nshost_request_free(Request *rq);
/* Completes the response after the Service call returned `result`: a Service that failed before
 * starting a response is answered with 502 (with the error status, 400 to 599, that it set with
 * protocol_status when it returned REQ_ABORTED); a chunked body gets its last chunk. Returns 1 when the
 * connection may carry another request, 0 when it must be closed: after a failure once the
 * response had started, after raw bytes written without a start, after a call that succeeded
 * without sending anything, when the body framing was not completed, or when the client asked
 * to close. The response framing follows "protocol" and "method" of reqpb and "connection" of
 * headers (no "protocol": HTTP/1.0 rules). */
NSHOST_API int nshost_finish_response(Session *sn, Request *rq, int result);
/* Count of body bytes the Service function read with net_read (for keep-alive bookkeeping). */
NSHOST_API long long nshost_bytes_read(Session *sn);

#ifdef __cplusplus
}
#endif

#endif
