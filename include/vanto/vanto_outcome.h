/* Why a step of the log-in plug-in failed, as a value: the plug-in's last outcome record, for
 * hosts in C or C++. It is part of the common library's C face (libVantoCommon.so,
 * VantoCommon.dll, beside <vanto/vanto_c.h>): the plug-in publishes each record there as its
 * steps end, and a host reads the last one with VantoLoginLastOutcome, or has every step's
 * record as it happens through a step sink (VantoAddLoginStepSink, below). The plug-in itself
 * still exports only Dll_Startup and Dll_Shutdown.
 *
 * The record is the last step that did not succeed since the last log-in began (Login), or
 * since the plug-in started: a directory server that gave no usable answer, an "/acl" or
 * "/sub" request, the XMPP probe that failed last when no server was chosen. A step that
 * succeeded leaves it as it is, so a log-in that got through after a first server failed
 * still tells about that server. eKind is VANTO_STEP_KIND_NONE when no step failed.
 *
 * ILumoLogin and its texts stay as they are: GetLoginError gives the code (its message stays
 * empty); this record gives the reason. Read eKind and http.eKind, never szDetail's wording:
 * the texts are for people and may change.
 *
 * Plain C17, fixed-size plain data: nothing is allocated, nothing needs freeing. Texts are
 * UTF-8, NUL-terminated within their arrays; none holds a URL's query or a user part. Any
 * thread, any time: before the plug-in published anything, and after Dll_Shutdown, the
 * record reads as it was last published (eKind VANTO_STEP_KIND_NONE before the first).
 */
#ifndef VANTO_VANTO_OUTCOME_H
#define VANTO_VANTO_OUTCOME_H

#include <stdint.h>

#include <vanto/vanto_c.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The step (VantoLoginOutcome.eStep). */
#define VANTO_STEP_NONE 0
#define VANTO_STEP_DIRECTORY 1  /* one directory server's "/nas" */
#define VANTO_STEP_ACCOUNT 2    /* "/acl" */
#define VANTO_STEP_BIND 3       /* "/sub": a bind or an unbind */
#define VANTO_STEP_TCP_PROBE 4  /* one XMPP candidate's TCP connect */
#define VANTO_STEP_HTTP_PROBE 5 /* one XMPP candidate's request through the proxy */
#define VANTO_STEP_LOOKUP 6     /* the directory lookup as a whole (step sinks only) */
#define VANTO_STEP_CHOICE 7     /* the XMPP server chosen: szWhere (step sinks only) */

/* What happened (VantoLoginOutcome.eKind). New kinds are added at the end. */
#define VANTO_STEP_KIND_NONE 0
#define VANTO_STEP_KIND_ACCEPTED 1
#define VANTO_STEP_KIND_SKIPPED 2         /* not asked: no host with an optional port */
#define VANTO_STEP_KIND_NOT_HTTPS 3       /* not asked: TlsOnly, and no https:// URL */
#define VANTO_STEP_KIND_NOT_SENT 4        /* refused before it went out (its URL) */
#define VANTO_STEP_KIND_HTTP_FAILED 5     /* no answer, or no status 200: see http */
#define VANTO_STEP_KIND_EMPTY_ANSWER 6    /* status 200 without a body */
#define VANTO_STEP_KIND_NO_SERVICE_KEY 7  /* no ServiceKey to decipher the answer */
#define VANTO_STEP_KIND_NOT_CIPHER_TEXT 8 /* no cipher text under this ServiceKey */
#define VANTO_STEP_KIND_NOT_JSON_OBJECT 9 /* deciphers, but not into a JSON object */
#define VANTO_STEP_KIND_REFUSED 10        /* the service's code says no: nRetCode */
#define VANTO_STEP_KIND_CANCELLED 11      /* a stop ended it */
#define VANTO_STEP_KIND_CONNECT_FAILED 12 /* the TCP connect failed: nSystemError */
#define VANTO_STEP_KIND_NOT_IPV4 13       /* no dotted IPv4 address: never connected to */
#define VANTO_STEP_KIND_UNFINISHED 14     /* no result when the probes' time ran out */
#define VANTO_STEP_KIND_OTHER_ACCOUNT 15  /* an "/acl" document for another account */
#define VANTO_STEP_KIND_NOT_FOUND 16      /* LOOKUP: no directory server gave a usable answer */

/* The host HTTP client's record of the request behind the step (VantoLoginOutcome.http),
 * when bHttp is 1: the same fields as its tagHttpOutcome (httpclient/HttpOutcome.h). */
#define VANTO_HTTP_ANSWERED 0
#define VANTO_HTTP_STATUS 1
#define VANTO_HTTP_EMPTY_BODY 2
#define VANTO_HTTP_NOT_SENT 3
#define VANTO_HTTP_CANCELLED 4
#define VANTO_HTTP_REFUSED 5
#define VANTO_HTTP_UNREACHABLE 6
#define VANTO_HTTP_CONNECT_TIMED_OUT 7
#define VANTO_HTTP_TIMED_OUT 8
#define VANTO_HTTP_PROXY_FAILED 9
#define VANTO_HTTP_CLOSED 10
#define VANTO_HTTP_BAD_ANSWER 11
#define VANTO_HTTP_TOO_LARGE 12
#define VANTO_HTTP_TLS_UNTRUSTED 13
#define VANTO_HTTP_TLS_NAME_MISMATCH 14
#define VANTO_HTTP_TLS_EXPIRED 15
#define VANTO_HTTP_TLS_NOT_YET_VALID 16
#define VANTO_HTTP_TLS_NOT_TLS 17
#define VANTO_HTTP_TLS_FAILED 18
#define VANTO_HTTP_OTHER 19

typedef struct VantoHttpOutcome {
    int32_t eKind;       /* VANTO_HTTP_... */
    int32_t nHttpStatus; /* the answer's status, 0 when none arrived */
    int32_t nElapsedMs;
    int32_t bReusedConnection; /* 1: it went out on a kept connection */
    int32_t bTls;              /* 1: an https:// request */
    int32_t bTlsVerified;      /* 1: the server's chain and name were verified */
    int64_t nCertNotAfter;     /* the certificate's last moment, s since 1970 UTC; 0: unknown */
    char szWhere[256];         /* "scheme://host:port" */
    char szDetail[512];        /* the reason as the client's log line words it, for people */
} VantoHttpOutcome;

typedef struct VantoLoginOutcome {
    uint32_t nSize;       /* set by the caller: sizeof(VantoLoginOutcome) */
    int32_t eStep;        /* VANTO_STEP_... */
    int32_t eKind;        /* VANTO_STEP_KIND_... */
    int32_t nElapsedMs;   /* the step's own time */
    int32_t nRetCode;     /* REFUSED: the service's code (-1: it gave none) */
    int32_t nSystemError; /* CONNECT_FAILED, NOT_IPV4: errno (WSAGetLastError on Windows), 0
                           * when the system named none (a connect refused while waited on) */
    int32_t bHttp;        /* 1: http is the record of the request behind the step */
    int32_t nAnswerBytes; /* the answer's length as received (still enciphered), 0 if none */
    int32_t nUrlBytes;    /* the request URL's length in bytes (one over 1023 is not sent);
                           * 0 for no request, and outside step sinks */
    int32_t nReserved;    /* 0 */
    char szWhere[1024];   /* the directory server's base URL, or the candidate as listed */
    VantoHttpOutcome http;
} VantoLoginOutcome;

/* Fills *pOutcome with the last outcome record. VANTO_OK; VANTO_E_INVALID_ARGUMENT (nothing
 * written) for NULL or an nSize other than sizeof(VantoLoginOutcome). Never blocks on the
 * log-in: it takes a lock that is only ever held for a copy. */
VANTO_C_API int VantoLoginLastOutcome(VantoLoginOutcome* pOutcome);

/* The plug-in's side: makes *pOutcome the last outcome record (nSize as above). A host never
 * calls it. */
VANTO_C_API int VantoLoginPublishOutcome(const VantoLoginOutcome* pOutcome);

/* ---- Every step as it happens: step sinks
 *
 * A step sink is called with each step's record as the step begins (nPhase
 * VANTO_STEP_BEGUN: eStep and szWhere set, eKind VANTO_STEP_KIND_NONE) and as it ends
 * (VANTO_STEP_ENDED: the whole record), in the order the steps happen, on the thread of the
 * plug-in that takes the step, next to the log line the plug-in writes for it. A directory
 * entry that is not asked (SKIPPED, NOT_HTTPS), the directory lookup's result (LOOKUP), the
 * XMPP server chosen (CHOICE) and the XMPP probes come as ended only: the probes race, on
 * threads of their own, so their records come as each probe ends, in the order they end.
 *
 * The rules are the log sinks' (VantoAddLogSinkUtf8): a sink must return, since the step
 * waits for it; the record is valid only during the call (copy what is kept); when
 * VantoRemoveLoginStepSink returns, no call into that sink runs on another thread or will
 * start, and called from inside the sink itself it does not wait for that own call. Read
 * eKind, never the texts. With no sink added a step costs the plug-in one atomic load:
 * nothing is built. */
#define VANTO_STEP_BEGUN 1
#define VANTO_STEP_ENDED 2

typedef void (*VantoLoginStepSink)(void* pUser, int nPhase, const VantoLoginOutcome* pOutcome);

/* Adds a step sink. The id (1 or more) for VantoRemoveLoginStepSink; VANTO_E_INVALID_ARGUMENT
 * when pfnSink is NULL; VANTO_E_FAILED. */
VANTO_C_API int VantoAddLoginStepSink(VantoLoginStepSink pfnSink, void* pUser);
/* VANTO_OK; VANTO_E_NOT_FOUND for an id that is not (or no longer) added. */
VANTO_C_API int VantoRemoveLoginStepSink(int nSinkId);

/* The plug-in's side: calls every step sink with the record (nSize as above). A host never
 * calls it. VANTO_OK; VANTO_E_INVALID_ARGUMENT for an nPhase or nSize not as above. */
VANTO_C_API int VantoLoginPublishStep(int nPhase, const VantoLoginOutcome* pOutcome);
/* The plug-in's side: 1 when a step sink is added, so a record nobody reads is not built;
 * 0 otherwise. */
VANTO_C_API int VantoLoginStepSinkAdded(void);

#ifdef __cplusplus
}
#endif

#endif /* VANTO_VANTO_OUTCOME_H */
