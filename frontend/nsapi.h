/* The host server interface: every host operation and structure member that the module uses,
 * reached through the dispatch table that the host library ns-httpd40.dll exports as
 * __nsapi30_table. The host (host/) implements this header; the module only calls through it.
 *
 *   Session ── client  (pblock: "ip", ...)
 *          ├─ csd     (the client connection, opaque to the module)
 *          └─ inbuf ── inbuf[0 .. cursize)   bytes of the body the host has already read
 *   Request ── vars    (pblock: "path", "path-info", "auth-user", ...)
 *          ├─ reqpb   (pblock: "method", "uri", "protocol", "query", "clf-request")
 *          ├─ headers (pblock: request headers, names lower-cased)
 *          └─ srvhdrs (pblock: response headers, sent by protocol_start_response)
 *
 * The layout is this project's own; a module built against it runs only in a host built from it.
 */
#ifndef FCGI_FRONTEND_NSAPI_H
#define FCGI_FRONTEND_NSAPI_H

#ifdef __cplusplus
extern "C" {
#endif

#define REQ_PROCEED 0
#define REQ_ABORTED (-1)
#define REQ_NOACTION (-2)
#define REQ_EXIT (-3)

#define NSAPI_IO_ERROR (-1)
#define NET_INFINITE_TIMEOUT 0

typedef struct pb_param {
  char *name;
  char *value;
} pb_param;

/* Opaque to the module: only the operations below look inside. */
typedef struct pblock pblock;

/* The client connection; opaque to the module. */
typedef struct nsapi_connection *SYS_NETFD;

typedef struct netbuf {
  SYS_NETFD sd;
  int pos;            /* always 0: the held bytes start at inbuf[0] */
  int cursize;        /* count of bytes held */
  int maxsize;        /* room of inbuf */
  unsigned char *inbuf;
} netbuf;

typedef struct Session {
  pblock *client;
  SYS_NETFD csd;
  netbuf *inbuf;
  void *host_private;
} Session;

typedef struct Request {
  pblock *vars;
  pblock *reqpb;
  pblock *headers;
  pblock *srvhdrs;
  int status;           /* set by protocol_status */
  int senthdrs;         /* non-zero once protocol_start_response has sent the head */
  void *host_private;
} Request;

typedef struct conf_global_vars_s {
  int Vport;                 /* the server's port number */
  int Vsecurity_active;      /* non-zero when the server runs with SSL */
  char *Vserver_hostname;    /* the server's host name */
} conf_global_vars_s;

typedef int (*nsapi_service_fn)(pblock *pb, Session *sn, Request *rq);

/* The dispatch table: the host operations, in a fixed order. */
typedef struct nsapi_dispatch_t {
  char *(*f_pblock_findval)(const char *name, pblock *pb);
  char *(*f_request_translate_uri)(char *uri, Session *sn);
  char *(*f_session_dns_lookup)(Session *sn, int verify);
  conf_global_vars_s *(*f_conf_getglobals)(void);
  char *(*f_system_version)(void);
  char *(*f_http_uri2url_dynamic)(const char *prefix, const char *suffix, Session *sn, Request *rq);
  int (*f_net_read)(SYS_NETFD sd, char *buf, int sz, int timeout);
  int (*f_net_write)(SYS_NETFD sd, const char *buf, int sz);
  pb_param *(*f_pblock_remove)(const char *name, pblock *pb);
  void (*f_param_free)(pb_param *pp);
  pb_param *(*f_pblock_nvinsert)(const char *name, const char *value, pblock *pb);
  int (*f_protocol_status)(Session *sn, Request *rq, int n, const char *reason);
  int (*f_protocol_start_response)(Session *sn, Request *rq);
  /* What the host itself uses to build the objects of one call. */
  pblock *(*f_pblock_create)(int n);
  void (*f_pblock_free)(pblock *pb);
  void (*f_system_free)(void *ptr);
  /* Added after the operations above, so that their places stay: 1 while the client is still
   * connected, 0 once it has closed or reset the connection. Consumes no byte of it. */
  int (*f_net_isalive)(SYS_NETFD sd);
  /* A copy of every entry of a block as "name=value" texts, in a null-terminated list (appended
   * to `env` when that is not null), or null when memory ran out; freed with util_env_free. */
  char **(*f_pblock_pb2env)(pblock *pb, char **env);
  void (*f_util_env_free)(char **env);
} nsapi_dispatch_t;

#ifdef FCGI_HOST_BUILD
__declspec(dllexport) extern nsapi_dispatch_t *__nsapi30_table;
#else
__declspec(dllimport) extern nsapi_dispatch_t *__nsapi30_table;
#endif

/* The module calls the host only through these names. */
#ifndef FCGI_HOST_BUILD
#define pblock_findval (*__nsapi30_table->f_pblock_findval)
#define request_translate_uri (*__nsapi30_table->f_request_translate_uri)
#define session_dns_lookup (*__nsapi30_table->f_session_dns_lookup)
#define conf_getglobals (*__nsapi30_table->f_conf_getglobals)
#define system_version (*__nsapi30_table->f_system_version)
#define http_uri2url_dynamic (*__nsapi30_table->f_http_uri2url_dynamic)
#define net_read (*__nsapi30_table->f_net_read)
#define net_write (*__nsapi30_table->f_net_write)
#define pblock_remove (*__nsapi30_table->f_pblock_remove)
#define param_free (*__nsapi30_table->f_param_free)
#define pblock_nvinsert (*__nsapi30_table->f_pblock_nvinsert)
#define protocol_status (*__nsapi30_table->f_protocol_status)
#define protocol_start_response (*__nsapi30_table->f_protocol_start_response)
#define net_isalive (*__nsapi30_table->f_net_isalive)
#define pblock_pb2env (*__nsapi30_table->f_pblock_pb2env)
#define util_env_free (*__nsapi30_table->f_util_env_free)
#endif

#ifdef __cplusplus
}
#endif

#endif
