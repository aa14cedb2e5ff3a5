/* The common support library's C face (libVantoCommon.so, VantoCommon.dll), for hosts built
 * with any compiler, in C or C++: what a host calls besides the interfaces' virtual tables.
 *
 *   - the P2P server list that INetwork::SetP2PServers hands the network module (a C++ object of
 *     the plug-in's C++ library, which only this library may read);
 *   - a log sink: a C callback that receives every log line, the plug-in's reasons among them;
 *   - writing a log line of the host's own;
 *   - the settings file: its path, and whether it is valid before the plug-in reads it.
 *
 * Plain C17 with plain types: no C++ object, no allocation and no CRT object (FILE*, errno,
 * malloc'd memory) crosses it, so a host with another C runtime than the library's (an MSVC
 * host beside the mingw-w64 DLLs) can call every function. Nothing in it throws: each function
 * catches at its boundary and returns VANTO_E_FAILED.
 *
 * Texts are NUL-terminated, UTF-8 (char) or UTF-16 (char16_t) as each name says. Every buffer
 * comes with its size, in bytes for UTF-8 and in UTF-16 units for UTF-16, terminator included.
 * A function that copies a text into a caller's buffer follows one rule:
 *   - pnNeeded (may be NULL) receives the size that the text needs, terminator included, on
 *     VANTO_OK and on VANTO_E_BUFFER_TOO_SMALL;
 *   - pBuffer may be NULL only with a size of 0, which asks for the size alone
 *     (VANTO_E_BUFFER_TOO_SMALL with *pnNeeded set);
 *   - a text that does not fit is never cut: the buffer gets an empty text (when its size is
 *     at least 1) and the call returns VANTO_E_BUFFER_TOO_SMALL.
 *
 * Every function may be called from any thread at the same time.
 */
#ifndef VANTO_VANTO_C_H
#define VANTO_VANTO_C_H

#include <stddef.h>

#ifdef __cplusplus
/* char16_t is a keyword of C++. */
#else
#include <uchar.h>
#endif

#if defined(_WIN32) && defined(VANTO_COMMON_BUILD)
#define VANTO_C_API __declspec(dllexport)
#elif defined(_WIN32)
#define VANTO_C_API __declspec(dllimport)
#elif defined(VANTO_COMMON_BUILD)
#define VANTO_C_API __attribute__((visibility("default")))
#else
#define VANTO_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results. Every function returns one of these (or says otherwise). */
#define VANTO_OK 0
/* A NULL pointer where one is needed, a NULL buffer with a size other than 0, or an index
 * past the end of the list. Nothing was written. */
#define VANTO_E_INVALID_ARGUMENT (-1)
/* The text does not fit the buffer: *pnNeeded says how much it needs. */
#define VANTO_E_BUFFER_TOO_SMALL (-2)
/* No such thing: an unknown sink id, or no settings path (no home directory). */
#define VANTO_E_NOT_FOUND (-3)
/* The entry holds a NUL byte, so it can't be given as a NUL-terminated text. */
#define VANTO_E_NOT_A_TEXT (-4)
/* The settings file exists but is not valid (VantoCheckSettingsFile*). */
#define VANTO_E_INVALID_SETTINGS (-5)
/* Out of memory or another failure inside the library. Nothing was written. */
#define VANTO_E_FAILED (-6)

/* ---- The P2P server list.
 *
 * The pointer that INetwork's fourth slot, SetP2PServers, receives: declare that slot in C as
 *     int (*SetP2PServers)(void* pThis, const VantoP2PList* pList);
 * The list belongs to the plug-in and changes with its next accepted directory answer, which
 * another thread may bring: copy the entries during the SetP2PServers call (the plug-in's
 * log-in worker, which changes nothing of it meanwhile) and don't read it later.
 *
 * Each entry is the directory's 8-bit text (host or host:port) as the list holds it; the two
 * forms below give it as the same text in UTF-8 or UTF-16, decoded from the calling thread's
 * 8-bit code set (on Windows its ANSI code page), the form in which every 8-bit text of the
 * plug-in is. */
typedef struct VantoP2PList VantoP2PList;

/* The number of entries (0 or more); VANTO_E_INVALID_ARGUMENT when pList is NULL;
 * VANTO_E_FAILED for a list of more than INT_MAX entries. */
VANTO_C_API int VantoP2PServerCount(const VantoP2PList* pList);

/* Entry nIndex (0 first) into pszBuffer of nBufferSize bytes (UTF-8) or units (UTF-16).
 * VANTO_OK; VANTO_E_INVALID_ARGUMENT (pList NULL, nIndex out of range, pszBuffer NULL with a
 * size); VANTO_E_BUFFER_TOO_SMALL; VANTO_E_NOT_A_TEXT (the entry holds a NUL byte; the buffer
 * gets an empty text); VANTO_E_FAILED. */
VANTO_C_API int VantoP2PServerUtf8(const VantoP2PList* pList, size_t nIndex, char* pszBuffer,
                                   size_t nBufferSize, size_t* pnNeeded);
VANTO_C_API int VantoP2PServerUtf16(const VantoP2PList* pList, size_t nIndex, char16_t* pszBuffer,
                                    size_t nBufferSize, size_t* pnNeeded);

/* ---- The log.
 *
 * A sink receives the text of every log line as it is written (the text alone: no time, thread
 * or line end), on the writing thread (the plug-in's log-in worker, mostly), with pUser as it
 * was given. The line is valid only during the call: copy it. A sink must not write to the log
 * itself (what it writes goes to the file only) and must return: the writer waits for it. */
typedef void (*VantoLogSinkUtf8)(void* pUser, const char* pszLine, size_t nBytes);
typedef void (*VantoLogSinkUtf16)(void* pUser, const char16_t* pszLine, size_t nUnits);

/* Adds a sink. The id (1 or more) for VantoRemoveLogSink; VANTO_E_INVALID_ARGUMENT when
 * pfnSink is NULL; VANTO_E_FAILED. The line comes NUL-terminated, with its length beside it. */
VANTO_C_API int VantoAddLogSinkUtf8(VantoLogSinkUtf8 pfnSink, void* pUser);
VANTO_C_API int VantoAddLogSinkUtf16(VantoLogSinkUtf16 pfnSink, void* pUser);

/* Withdraws a sink. When it returns, no call into that sink runs on another thread or will
 * start, so pUser may be freed at once; called from inside the sink itself, it does not wait
 * for that own call. VANTO_OK; VANTO_E_NOT_FOUND for an id that is not (or no longer) added;
 * VANTO_E_FAILED. */
VANTO_C_API int VantoRemoveLogSink(int nSinkId);

/* Writes one log line of the host's own (the time and thread are added). A malformed UTF-8
 * sequence or an unpaired surrogate is written as U+FFFD. VANTO_OK;
 * VANTO_E_INVALID_ARGUMENT when pszText is NULL; VANTO_E_FAILED (the line is lost). */
VANTO_C_API int VantoWriteLogUtf8(const char* pszText);
VANTO_C_API int VantoWriteLogUtf16(const char16_t* pszText);

/* ---- The settings file, which the plug-in reads itself (see docs/host-integration.md).
 *
 * Its path as it is chosen now: the environment's VANTO_SETTINGS, else the per-user default
 * ($XDG_CONFIG_HOME/vanto/settings.json, ~/.config/vanto/settings.json; on Windows
 * %APPDATA%\Vanto\settings.json). A host that sets VANTO_SETTINGS does so before Dll_Startup,
 * in the process's environment (on Windows SetEnvironmentVariableW; the library reads that,
 * not a C runtime's copy). VANTO_OK; VANTO_E_BUFFER_TOO_SMALL; VANTO_E_INVALID_ARGUMENT;
 * VANTO_E_NOT_FOUND when there is neither (no home directory); VANTO_E_FAILED. */
VANTO_C_API int VantoSettingsPathUtf8(char* pszBuffer, size_t nBufferSize, size_t* pnNeeded);
VANTO_C_API int VantoSettingsPathUtf16(char16_t* pszBuffer, size_t nBufferSize, size_t* pnNeeded);

/* For a host that refuses to start on a bad settings file: VANTO_OK when the file is missing
 * or valid (pszError, when given, gets an empty text); VANTO_E_INVALID_SETTINGS when it exists
 * but can't be read, is not a JSON object, or holds a known key of the wrong type, with the
 * reason ("PATH: reason", never quoting a value) in pszError when it fits (else an empty text;
 * *pnNeeded says what it needs). pszError may be NULL with a size of 0: the result alone.
 * VANTO_E_INVALID_ARGUMENT (pszError NULL with a size); VANTO_E_FAILED. */
VANTO_C_API int VantoCheckSettingsFileUtf8(char* pszError, size_t nErrorSize, size_t* pnNeeded);
VANTO_C_API int VantoCheckSettingsFileUtf16(char16_t* pszError, size_t nErrorSize,
                                            size_t* pnNeeded);

#ifdef __cplusplus
}
#endif

#endif /* VANTO_VANTO_C_H */
