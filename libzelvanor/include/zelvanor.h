/* libzelvanor: the client side of the gateway's protocol for tool makers.
 *
 * One handle (zv_client) is one TCP connection to a gateway. The library keeps no global
 * state: handles are independent, and each handle is used by one thread at a time (the
 * library takes no locks). Every call that waits is bounded: by the time-out it is given,
 * or else by the handle's time-out (the one given to zv_connect, see zv_set_timeout).
 *
 * Results: unless a call says otherwise it returns ZV_OK (0) on success and a negative
 * ZV_E... code on failure; zv_last_error then says what happened in words, as the
 * command-line client would print it, and zv_error_name names the code.
 *
 * Buffers: strings passed in are only read during the call. Strings and frames handed out
 * by a handle (zv_last_error, a zv_frame's pointers) belong to the handle and stay valid
 * until the next call on that handle (zv_last_error: until the next failing call), or its
 * zv_close. Buffers the caller passes for results (name, name_size) are always
 * NUL-terminated when name_size > 0; a result that does not fit is ZV_ESPACE.
 *
 * What the library believes:
 *  - A frame a peer relays begins with its sender's name (a.b.c.d:port) and a blank, or is
 *    that name alone; the gateway's own answers never do. A frame of that shape is never
 *    taken for an answer: it is handed to zv_receive with its sender split off.
 *  - File names coming from the network are used only when plain (zv_name_is_plain).
 *  - The status channel is read only from a server running as the caller's user or root.
 */
#ifndef ZELVANOR_H
#define ZELVANOR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZV_LIBRARY_STATIC)
#define ZV_API
#elif defined(_WIN32)
#if defined(ZV_BUILDING_LIBRARY)
#define ZV_API __declspec(dllexport)
#else
#define ZV_API __declspec(dllimport)
#endif
#else
#define ZV_API __attribute__((visibility("default")))
#endif

#define ZV_DEFAULT_PORT 52554u      /* the gateway's TCP port */
#define ZV_ANNOUNCEMENT_PORT 12390u /* where gateways announce themselves (UDP) */
#define ZV_MAX_PAYLOAD 2044u        /* the largest payload of a frame */
#define ZV_NAME_SIZE 22u            /* "255.255.255.255:65535" and its NUL */

/* Error codes (always negative). */
#define ZV_OK 0
#define ZV_EINVAL (-1)      /* a bad argument: NULL handle, text too long, bad code, ... */
#define ZV_ENOMEM (-2)      /* out of memory */
#define ZV_ECONNECT (-3)    /* cannot resolve or connect to the gateway */
#define ZV_ETIMEDOUT (-4)   /* no (whole) answer within the time-out; the handle stays usable */
#define ZV_ECLOSED (-5)     /* the gateway ended the connection; only zv_close is left to do */
#define ZV_EIO (-6)         /* the connection failed (a system error); only zv_close is left */
#define ZV_EREFUSED (-7)    /* the gateway refused a file command (999); see zv_last_error */
#define ZV_EPROTOCOL (-8)   /* an answer that makes no sense for the request */
#define ZV_ENAME (-9)       /* a file name that is not plain (see zv_name_is_plain) */
#define ZV_EFILE (-10)      /* a local file cannot be read or written */
#define ZV_ENOTSERVED (-11) /* get: the gateway sent nothing: no such file, or refused */
#define ZV_ESPACE (-12)     /* the result does not fit the caller's buffer */
#define ZV_EUNTRUSTED (-13) /* status: the server or its directory is not the user's own */
#define ZV_ENOTFOUND (-14)  /* status: no channel found; listener: port cannot be bound */
#define ZV_EBUSY (-15)      /* a handle used from inside its own progress callback */
#define ZV_ECANCELED (-16)  /* the caller's cancel check ended the call (zv_set_cancel) */

/* Registration roles. */
#define ZV_ROLE_DEVICE 2
#define ZV_ROLE_OBSERVER 3

/* Codes a tool meets (the gateway's own; every other code is relayed between peers). */
#define ZV_CODE_NOTICE 26u     /* to observers: "NAME MATCH" (a device; MATCH 0 or 1) */
#define ZV_CODE_DEPARTURE 174u /* to observers: "NAME" (a device left) */
#define ZV_CODE_OFFER 202u     /* a file handed over: "TOOL \"FILE\" \"LABEL\" EXTRA" */

typedef struct zv_client zv_client;

/* A frame as zv_receive hands it out. sender is NULL for the gateway's own frames, and
 * payload is then the whole text; for a relayed frame sender is the relaying peer's name
 * (NUL-terminated) and payload the text after the name and its blank (empty when the name
 * was all). Which is which goes by code:
 *   - 193, 194, 202: the gateway's own commands, never relayed: always the gateway's.
 *   - 24, 26, 174, 192, 198, 199, 203, 206, 999: the gateway writes them, and a peer may
 *     relay them too: the gateway's when the text has the gateway's shape (24 and 174
 *     "NAME"; 26 "NAME MATCH"; 198 and 206 "WORD OK"; 999 WORD CODE "TEXT"; 192, 199 and
 *     203 the file service's fields), else relayed. A peer that relays one of these codes
 *     in exactly that shape (code 26 with the text "1", say) is taken for the gateway;
 *     the library's own calls never are (their answers begin with "-", which no relayed
 *     frame can).
 *   - every other code: relayed, when the text begins with a peer name.
 * payload is not NUL-terminated (it may hold any bytes); size is its length. The pointers
 * are valid until the next call on the handle. */
typedef struct zv_frame {
    unsigned code;
    const char* sender;
    const void* payload;
    size_t size;
} zv_frame;

/* Called after every chunk of a put or get: bytes moved so far and the file's size (for a
 * get, 0 while the size is not known). It must not call the handle it reports on
 * (such a call fails with ZV_EBUSY). */
typedef void (*zv_progress_fn)(void* user, unsigned long long done, unsigned long long total);

/* The library's version, "1.0.0". */
ZV_API const char* zv_version(void);
/* "ZV_ETIMEDOUT" for ZV_ETIMEDOUT, "ZV_OK" for 0, "ZV_E?" for an unknown code. */
ZV_API const char* zv_error_name(int code);

/* Connects to host (dotted IPv4 or a name) on port (0: ZV_DEFAULT_PORT) within timeout_ms
 * (> 0), which also becomes the handle's time-out. *out receives the handle, or NULL on
 * failure (the error's words are then lost: use zv_connect_error). */
ZV_API int zv_connect(const char* host, unsigned port, int timeout_ms, zv_client** out);
/* As zv_connect, and on failure the words into error (error_size bytes, NUL-terminated). */
ZV_API int zv_connect_error(const char* host, unsigned port, int timeout_ms, zv_client** out,
                            char* error, size_t error_size);
/* The handle's time-out for calls that take none (> 0 milliseconds). */
ZV_API int zv_set_timeout(zv_client* c, int timeout_ms);

/* Registers with role (0..15; ZV_ROLE_DEVICE, ZV_ROLE_OBSERVER); hwaddr ("02:00:00:12:34:56")
 * and address (the address text a device search is matched against, at most 39 bytes)
 * go together: either both NULL, or both given. name receives the peer name the gateway
 * gave this connection ("10.0.0.5:40112"); name may be NULL when name_size is 0.
 * A peer can relay a frame of code 24 that looks like the answer, so only this connection's
 * own address and port (as the system tells them) are taken for it: between a caller and a
 * gateway that see different addresses (address translation), registration times out, and
 * zv_last_error names the answer that came. Later calls use the name (zv_get's end marker). */
ZV_API int zv_register(zv_client* c, int role, const char* hwaddr, const char* address, char* name,
                       size_t name_size);

/* Sends a frame with code (0..65535) to the peer named target ("a.b.c.d:port"): the
 * payload "TARGET PAYLOAD" (or "TARGET" alone when size is 0). target NULL sends payload as
 * the frame's whole text, to speak to the gateway directly. Fails with ZV_EINVAL when the
 * frame's text would exceed ZV_MAX_PAYLOAD, or when a target is given with a code the
 * gateway answers itself (22, 25, 191, 193, 194, 197, 202, 205: never relayed; use
 * zv_search, zv_register, zv_put, zv_get, zv_delete, or target NULL).
 * When bytes leave: at once, unless the caller still has frames to take (zv_receive would
 * hand one out without waiting). Then the frame is queued (up to 64 KiB; past that the
 * queue and the frame are written at once) and leaves, in order, before anything this
 * handle writes next: when zv_receive runs out of frames and reads the socket, when a call
 * sends a request, on zv_flush, or on zv_close. So answers to a burst of frames go out in
 * one write. An error of a queued frame's write is reported by the call that writes it. */
ZV_API int zv_send(zv_client* c, unsigned code, const char* target, const void* payload,
                   size_t size);
/* Writes what zv_send queued, within the handle's time-out: ZV_OK when nothing is left;
 * ZV_ETIMEDOUT when the gateway did not take it all (the rest stays queued, in order). Only
 * needed by a caller that waits on zv_fileno without draining zv_receive first, or that
 * wants the bytes gone before it does something else. */
ZV_API int zv_flush(zv_client* c);

/* Waits at most timeout_ms (0: only what is there; < 0: the handle's time-out) for the
 * next frame: 1 and *frame filled, 0 on time-out, < 0 on error. Frames that came while
 * another call waited for its answer were kept for this call, in order (the library keeps
 * up to 1024 of them; beyond that the oldest are dropped). */
ZV_API int zv_receive(zv_client* c, int timeout_ms, zv_frame* frame);

/* Asks the gateway to search for the device at address (at most 19 bytes): the gateway
 * sends its announcement there. There is no answer: an observer learns of the device from
 * its notice (ZV_CODE_NOTICE with MATCH 1). */
ZV_API int zv_search(zv_client* c, const char* address);

/* Writes the local file to a new gateway file; remote_name receives the gateway's name for
 * it (also when the transfer failed after the file was made, so that it can be deleted).
 * Frames relayed meanwhile are kept for zv_receive. */
ZV_API int zv_put(zv_client* c, const char* local_path, char* remote_name, size_t name_size,
                  zv_progress_fn progress, void* user);
/* Reads the gateway file remote_name (it must be plain) into local_path, which is written
 * whole or not at all: the bytes go to "local_path.part", renamed at the end. */
ZV_API int zv_get(zv_client* c, const char* remote_name, const char* local_path,
                  zv_progress_fn progress, void* user);
/* Deletes the gateway file remote_name (it must be plain). */
ZV_API int zv_delete(zv_client* c, const char* remote_name);

/* The connection's socket, for the caller's own wait (readable: zv_receive has something
 * to do). Only wait on it; never read, write or close it. Note that zv_receive may hold
 * frames already read (call it with time-out 0 until it returns 0 before waiting; that
 * also writes what zv_send queued). */
ZV_API int zv_fileno(zv_client* c);
/* The last failure on the handle, in words; "" when there was none. */
ZV_API const char* zv_last_error(const zv_client* c);
/* Writes what zv_send queued (within the handle's time-out), closes the connection and
 * frees the handle; NULL is allowed. */
ZV_API void zv_close(zv_client* c);

/* 1 when a gateway file name may be used, else 0: 1 to 255 bytes of printable ASCII
 * without blanks (0x21..0x7E), no '/', '\\', ':' or '"', not starting with '.' (so neither
 * "." nor ".."). The gateway echoes a name bare, so a name must be one word. */
ZV_API int zv_name_is_plain(const char* name);

/* Reads a file offer (ZV_CODE_OFFER, as zv_receive hands it out): file receives the gateway
 * file's name, label the name the tool suggests for it (either may be NULL with size 0).
 * ZV_EPROTOCOL for a frame that is no offer, ZV_ENAME when the file's name is not plain. */
ZV_API int zv_parse_offer(const zv_frame* frame, char* file, size_t file_size, char* label,
                          size_t label_size);

/* ---- Interruption, the gateway's order, exact frames and transfers through callbacks ---- */

/* Asked by a call before and after each of its waits: non-zero stops the call. */
typedef int (*zv_cancel_fn)(void* user);

/* Lets the caller stop the handle's waits (Ctrl-C, a shutdown): every call that waits for
 * the gateway asks cancel(user) before and after each wait, and also wakes when fd (a
 * socket, or on POSIX any descriptor; -1: none) turns readable, then asks again. When
 * cancel says stop, the call ends with ZV_ECANCELED ("interrupted"); the handle stays
 * usable (turn the check off first for the calls that tidy up). A put also asks between
 * the reads of its source. Writes are not stopped: a frame goes whole or not at all.
 * A cancelled zv_put_stream or zv_put still names the
 * file it made (it waits on for the gateway's answer to the creation, as long as the
 * handle's time-out, so that the file can be deleted); answers a cancelled transfer still
 * had due come later and go to zv_receive. cancel NULL and fd -1 turn it off. */
ZV_API int zv_set_cancel(zv_client* c, zv_cancel_fn cancel, void* user, int fd);

/* Handle flags (zv_set_flags). */
/* Gateway file names the caller passes to zv_get_stream and zv_delete_name go as given
 * (quoted when they hold blanks): for names a person typed, who may name a path on a
 * gateway that runs as that person on the same machine; the gateway decides what it
 * serves. Names from the network must still pass zv_name_is_plain first. */
#define ZV_FLAG_TYPED_NAMES 1u
/* zv_register takes the first answer that is a peer name as this connection's name, where
 * it would otherwise take only the name of the connection's own end: for a caller behind
 * address translation, which the gateway names after the translated address. A peer that
 * relays code 24 with an empty text at that moment can then name the connection. */
#define ZV_FLAG_ANY_OWN_NAME 2u

/* Sets the handle's flags (an OR of ZV_FLAG_...; 0, the default, for none). */
ZV_API int zv_set_flags(zv_client* c, unsigned flags);

/* Returns once the gateway has handled every frame this handle sent before (it handles a
 * connection's frames in order and answers in order): a frame this handle relays to its
 * own name comes back, or, on a connection never registered, a registration with role 0
 * (which changes nothing) is answered. Frames that came meanwhile are kept for
 * zv_receive; the result (>= 0) is how many frames zv_receive now hands out that came
 * before that point, so that a caller can tell what the gateway had sent by then (the
 * notices of the devices present right after a registration, say). */
ZV_API int zv_sync(zv_client* c);

/* As zv_receive, except that payload is the frame's whole text as it came, a relayed
 * frame's sender and blank included (for a tool that shows or forwards frames exactly);
 * sender is set as zv_receive sets it. */
ZV_API int zv_receive_raw(zv_client* c, int timeout_ms, zv_frame* frame);

/* A source for zv_put_stream: fills at most size bytes of buffer; returns the count, 0 at
 * the end, < 0 when it cannot read. */
typedef long long (*zv_read_fn)(void* source, void* buffer, size_t size);
/* A sink for zv_get_stream: takes size bytes; returns 0, or non-zero when it cannot. */
typedef int (*zv_write_fn)(void* sink, const void* data, size_t size);

/* As zv_put, from read(source) instead of a file: label is the name the transfer carries
 * (as zv_put carries the local file's name; the gateway only copies it back), total the
 * size when known, else 0 (progress then reports 0 for it). The first piece is read before
 * anything is asked, so a source that fails at once leaves nothing on the gateway.
 * ZV_EFILE when read fails (the caller's source knows why). */
ZV_API int zv_put_stream(zv_client* c, const char* label, zv_read_fn read, void* source,
                         unsigned long long total, char* remote_name, size_t name_size,
                         zv_progress_fn progress, void* user);
/* As zv_get, into write(sink) instead of a file (nothing is kept or taken back: a caller
 * that must not leave half a file behind writes to a file of its own and renames it at
 * the end). window is how many chunk requests are in flight at once, 1 to 8 (0: 4): the
 * gateway drops a connection's output when its socket cannot take a frame, so the answers
 * of a window, about 1 KiB each, must fit the socket buffers between the two; 4 fit any
 * system's default, 8 Linux's. ZV_EFILE when write fails. */
ZV_API int zv_get_stream(zv_client* c, const char* remote_name, int window, zv_write_fn write,
                         void* sink, zv_progress_fn progress, void* user);
/* As zv_delete, for a name the caller typed when the handle has ZV_FLAG_TYPED_NAMES (and
 * exactly as zv_delete otherwise). */
ZV_API int zv_delete_name(zv_client* c, const char* remote_name);

/* ---- The device side: announcements on UDP ZV_ANNOUNCEMENT_PORT ---- */

typedef struct zv_listener zv_listener;

typedef struct zv_announcement {
    char address[16];          /* the address the gateway announced (dotted IPv4) */
    char sender[ZV_NAME_SIZE]; /* where the datagram came from, "a.b.c.d:port" */
    int searched;              /* 1: sent to this host alone from port 12390 (a device search) */
} zv_announcement;

/* Listens on UDP port (0: ZV_ANNOUNCEMENT_PORT) on every address, sharing the port with a
 * gateway's search socket on the same host. error (may be NULL) receives the words on
 * failure (ZV_ENOTFOUND: the port cannot be bound). */
ZV_API int zv_listen_announcements(unsigned port, zv_listener** out, char* error,
                                   size_t error_size);
/* 1 and *out for an announcement, 0 when none came within timeout_ms (0: only what is
 * there), < 0 on failure. Datagrams that are no announcement are passed over. */
ZV_API int zv_listener_receive(zv_listener* l, int timeout_ms, zv_announcement* out);
ZV_API int zv_listener_fileno(zv_listener* l);
ZV_API void zv_listener_close(zv_listener* l);

/* Listens for timeout_ms and gives the first gateway address announced (address: at least
 * 16 bytes). 0 on success, ZV_ETIMEDOUT when none was heard. */
ZV_API int zv_discover(int timeout_ms, char* address, size_t address_size, char* error,
                       size_t error_size);

/* ---- The status channel ---- */

/* Reads the running gateway's status document (JSON text). path NULL tries, in order,
 * $XDG_RUNTIME_DIR/zelvanor/status, /tmp/zelvanor-UID/status (only when that directory
 * is the user's own and closed to others: mode 0700), /run/zelvanor/status; an explicit
 * path must be absolute. The server must run as the caller's user or root. On success
 * *document receives the NUL-terminated text (free it with zv_free) and *size its length
 * (size may be NULL); on failure error (may be NULL) receives the words. */
ZV_API int zv_status(const char* path, int timeout_ms, char** document, size_t* size, char* error,
                     size_t error_size);
ZV_API void zv_free(void* p);

/* ---- Status and device additions (1.2) ---- */

/* Listens as zv_listen_announcements, on one address of this host only (dotted IPv4; NULL:
 * every address). A datagram sent to an address reaches the socket bound to that very
 * address first, also beside a gateway's search socket that holds the port on the same
 * host: a device that wants its searches binds one to the address it connects from. */
ZV_API int zv_listen_announcements_at(const char* address, unsigned port, zv_listener** out,
                                      char* error, size_t error_size);

#define ZV_HEARD_BROADCAST 0 /* sent to a broadcast address (or the system did not say) */
#define ZV_HEARD_UNICAST 1   /* sent to this host alone */
#define ZV_HEARD_SEARCH 2    /* sent to this host alone from port 12390: a device search */

/* A datagram as zv_listener_take hands it out. */
typedef struct zv_heard {
    char address[16];          /* the announced address; "" for a datagram that is none */
    char sender[ZV_NAME_SIZE]; /* where it came from, "a.b.c.d:port" */
    char destination[16];      /* the address it was sent to; "" when the system did not say */
    int kind;                  /* ZV_HEARD_BROADCAST, ZV_HEARD_UNICAST or ZV_HEARD_SEARCH */
    char why[200];             /* a datagram that is no announcement: what it was, in words */
} zv_heard;

/* As zv_listener_receive, and datagrams that are no announcement are handed out too:
 * 1 for an announcement, 2 for a datagram that is none (out->why says what it was), 0 when
 * nothing came within timeout_ms (0: only what is there), < 0 on failure. A caller that
 * waits on zv_listener_fileno takes until it returns 0. */
ZV_API int zv_listener_take(zv_listener* l, int timeout_ms, zv_heard* out);

/* ---- Fetching a file in the caller's own loop ---- */

#define ZV_CHUNK_SIZE 1024u /* the most bytes one chunk carries */
#define ZV_CODE_CHUNK 194u  /* a chunk of a gateway file */

/* A chunk as zv_parse_chunk reads it; data points into the frame (valid as long as it). */
typedef struct zv_chunk {
    unsigned long long offset;
    const void* data;
    size_t size;
    int end; /* 1: the file's last chunk */
} zv_chunk;

/* Asks the gateway for the chunk of file at offset and returns without waiting: the
 * answer comes to zv_receive as a frame of code ZV_CODE_CHUNK, for zv_parse_chunk. Several
 * fetches may run at once on one handle, each answer naming its file and offset. partner
 * is the word the request (and its answer) begins with: NULL for the library's own "-",
 * or the name of the peer that offered the file (the gateway then reports the fetch's end
 * to it); label is the name the offer suggested (NULL: ""). file must be plain (ZV_ENAME). */
ZV_API int zv_request_chunk(zv_client* c, const char* partner, const char* file, const char* label,
                            unsigned long long offset);
/* Reads frame as the answer to zv_request_chunk(c, partner, file, label, any offset), with
 * zv_get's checks: 1 and *out filled for such a chunk; 0 for a frame that answers no such
 * request (another code, another file, a count above ZV_CHUNK_SIZE or other than the bytes
 * that follow); ZV_EPROTOCOL for a chunk of this file shorter than ZV_CHUNK_SIZE without
 * the end flag. The offset is the caller's to check against the one it asked for. */
ZV_API int zv_parse_chunk(const zv_frame* frame, const char* partner, const char* file,
                          const char* label, zv_chunk* out);

/* As zv_status, and place (place_size bytes; may be NULL with 0) receives the channel the
 * document came from, or the one whose failure error tells ("" when none was tried), so
 * that a tool can say where a document it cannot use came from. A place that does not
 * fit is ZV_ESPACE. Without path the search passes over places that are not there,
 * tries one a directory hides from this user (its failure says why), and refuses a
 * /tmp/zelvanor-UID of someone else's or open to others ("not looking in ..."). */
ZV_API int zv_status_place(const char* path, int timeout_ms, char** document, size_t* size,
                           char* place, size_t place_size, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif /* ZELVANOR_H */
