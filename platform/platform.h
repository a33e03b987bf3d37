// The operating-system boundary. Everything above this folder talks to sockets, the clock,
// the host's address list and the host-name resolver only through these declarations. Each
// concern has a file per system (linux.cpp / win32.cpp for sockets, the wait and the clock;
// interfaces_linux.cpp for the address list; files_*.cpp, socket_owner_*.cpp,
// interrupt_*.cpp, command_line_*.cpp, terminal_*.cpp); socket_common.cpp, byte_order.cpp,
// file_rules.cpp, address_order.cpp, interrupt_common.cpp and local_channel_common.cpp hold
// what both share. The names follow Windows Sockets;
// POSIX gets a thin shim.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
using sock_t = std::uintptr_t;  // SOCKET
#else
using sock_t = int;
#endif

inline constexpr sock_t kInvalidSocket = static_cast<sock_t>(-1);
// The 64 connections' handles and the loop's own: the address watch (see
// address_watch_open) and the status channel (local_channel.h).
inline constexpr std::uint32_t kInterestSetSize = 66;

// Handles watched for one kind of readiness: a 32-bit count followed by room for the
// handles. On Windows this is the layout of fd_set (a count, then the handles; select reads
// as many as the count says), so the loop hands copies of it to select unchanged.
struct InterestSet {
    std::uint32_t count;
    sock_t handles[kInterestSetSize];
};

// IPv4 socket address with the 16-byte layout of sockaddr_in.
struct SockAddrIn {
    std::uint16_t family;  // kAfInet
    std::uint16_t port;    // network byte order
    std::uint32_t addr;    // network order (first octet first in memory)
    std::uint8_t zero[8];
};
static_assert(sizeof(SockAddrIn) == 16);

inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint32_t kInaddrNone = 0xFFFFFFFFu;  // also 255.255.255.255

// A select-style time-out. microseconds may exceed one million on the way in; the wait
// normalises it and never rounds a wait down.
struct WaitTimeout {
    long seconds;
    long microseconds;
};

// What a failed socket call means to its caller. A datagram's send can fail because of
// where it was going (no route to it, a refused port, a broadcast or an address that is
// no destination: BadDestination) or because the socket's own address is no longer the
// host's (AddressGone); the first is the peer's doing, the second ends the socket's use.
enum class SockError { WouldBlock, NoBuffers, BadDestination, AddressGone, Other };
enum class SockOption { KeepAlive, ReuseAddr, NoDelay, Broadcast };
enum class ConnectResult { Connected, TimedOut, Failed };

// The broadcast addresses of the host's IPv4 subnets, as local_addresses last read them.
inline constexpr int kMaxSubnetBroadcasts = 64;
struct SubnetBroadcasts {
    int count;
    std::uint32_t addrs[kMaxSubnetBroadcasts];  // network order
};

namespace platform {

// Socket layer start and stop. Windows: WSAStartup 2.2 / WSACleanup, and standard output
// in binary mode. Linux: SIGPIPE ignored, so that a send on a reset connection fails
// instead of ending the process; nothing to stop. The file service starts on its own
// (served_files_start).
void net_start();
void net_stop();
// The socket layer for a library inside another program's process, in pairs: Winsock's
// start and stop (it counts them); elsewhere nothing, since every send is made so that a
// reset connection cannot raise SIGPIPE, and the signals are the program's own business.
void net_acquire();
void net_release();

// Socket calls. Handles come back as kInvalidSocket on failure; the int results are the
// platform's own (-1 on failure, see last_error()).
sock_t socket_tcp();
sock_t socket_udp();
int close_socket(sock_t handle);
int bind_socket(sock_t handle, std::uint32_t addr_net, std::uint16_t port_host);
int socket_listen(sock_t handle, int backlog);
sock_t socket_accept(sock_t handle, SockAddrIn* peer);
int socket_set_nonblocking(sock_t handle);
int socket_set_option(sock_t handle, SockOption option);
int socket_send(sock_t handle, const void* data, int length);
int socket_recv(sock_t handle, void* buffer, int space);
int socket_sendto(sock_t handle, const void* data, int length, const SockAddrIn* to);
// Receives one datagram. A datagram that did not fit into space is reported through
// *truncated (its bytes are not to be used); the sender is written into *from.
int socket_recvfrom(sock_t handle, void* buffer, int space, SockAddrIn* from, bool* truncated);
int socket_local_port(sock_t handle);  // bound port in host order, or -1
// Connects a non-blocking TCP socket to addr_net:port within timeout_ms (< 0: no limit).
// On Failed, *error holds the system's error code. (Clients only; the gateway never
// connects.)
ConnectResult socket_connect(sock_t handle, std::uint32_t addr_net, std::uint16_t port,
                             int timeout_ms, int* error);

// The last socket error (errno or WSAGetLastError) and what it means to the callers.
int last_error();
SockError classify_error(int code);

// Waits until a handle of *read is readable or a handle of *write is writable, or the
// time-out passes. Like select, the two sets are reduced to the ready handles. Returns the
// number of ready handles, 0 on time-out, -1 on failure, kWaitInterrupted when a signal
// ended the wait early (nothing is ready; the sets are then left as they were).
//
// hung_up, when given, receives the readable handles whose peer may have closed or failed
// (a close, a reset, an error): the only ones a reader must ask until the socket reports
// nothing, since for every other stream a short read means that it is drained. A platform
// that cannot tell lists every readable handle.
inline constexpr int kWaitInterrupted = -2;
int wait_ready(InterestSet* read, InterestSet* write, sock_t max_handle, WaitTimeout timeout,
               InterestSet* hung_up = nullptr);

// Monotonic milliseconds, 64 bits wide so that the value never wraps.
std::uint64_t tick_ms();

// The host's IPv4 addresses in the host's own order, which the interface refresh relies
// on, asked of the system on every call: stores up to max (network order) and returns the
// count, or -1 when the host cannot name them. On Windows that is the host name resolved;
// on Linux the addresses of every interface that is up, running and not a loopback (those
// with a default route first, then by lowest route metric, then by interface index),
// 127.0.0.1 alone when there is none. Whoever keeps the list decides when to ask again.
// broadcasts, when given, receives the broadcast addresses of the host's IPv4 subnets (all
// host bits set) from the same reading; a failed reading leaves it as it was.
int local_addresses(std::uint32_t* out_net, int max, SubnetBroadcasts* broadcasts = nullptr);
// The addresses of the loopback entry (127.0.0.1), for when local_addresses fails.
int loopback_addresses(std::uint32_t* out_net, int max);

// The system's reports of address, route and link changes, where it sends them (Linux):
// a non-blocking handle that turns readable when the address list may have changed, or
// kInvalidSocket (Windows; or the socket could not be made). Open it before reading the
// list, so that no change falls between. address_watch_drain empties it before a
// reading: whatever it held, the reading covers. Closed with close_socket.
sock_t address_watch_open();
void address_watch_drain(sock_t watch);

// Resolves a host name (the command-line client's address argument). Returns the number
// of addresses stored (up to max) or -1 when the name does not resolve.
int host_addresses(const char* name, std::uint32_t* out_net, int max);

// Dotted-text conversions (inet_addr / inet_ntoa). inet_from_text gives kInaddrNone for
// text that is not an address; inet_to_text writes at most 15 characters and a NUL.
std::uint32_t inet_from_text(const char* text);
void inet_to_text(std::uint32_t addr_net, char out[16]);

// The system's text for an error code (errno or Winsock), cut to fit size.
void error_text(int code, char* out, std::size_t size);

// Ctrl-C and termination requests, for the command-line tools that must tidy up before they
// end. After interrupt_catch, the first SIGINT or SIGTERM (on Windows a console's Ctrl-C,
// Ctrl-Break or close) no longer ends the process but is recorded, also where the process
// was started with them ignored (a background job); a second one ends the process as usual.
// Calling it again does nothing. interrupt_received gives 0 while none came, else the POSIX
// signal number (2 for Ctrl-C and Ctrl-Break, 15 for the others). interrupt_handle is a
// handle for a wait's read set that turns readable with the first request and stays so, or
// kInvalidSocket (before interrupt_catch, or when it could not be made): a wait that
// watches it ends at once, also for a request that came just before the wait began.
void interrupt_catch();
int interrupt_received();
sock_t interrupt_handle();

std::uint16_t host_to_net16(std::uint16_t value);
std::uint16_t net_to_host16(std::uint16_t value);
std::uint32_t host_to_net32(std::uint32_t value);
std::uint32_t net_to_host32(std::uint32_t value);

// Whether the program was started with a command line of its own name alone. Windows gives a
// program started without a command line (as the tray starts the gateway) its unquoted path
// as the whole line, and a path with blanks then reaches main as several words; such a start
// has no arguments all the same. Elsewhere this is argc below 2.
bool started_without_arguments(int argc);

}  // namespace platform

// ---- The file service's files and who is on the other end of a loopback connection ----
// (files_linux.cpp / files_win32.cpp, socket_owner_linux.cpp / socket_owner_win32.cpp; the
// rules themselves are in file_rules.h)
namespace platform {

// How far a name that a peer gives may reach.
// WorkingDirectory: the name is opened beneath the working directory and no symbolic link
// (on Windows no reparse point) is followed, nor a mount crossed; a file with more than one
// hard link is refused. Anywhere: the name is used as given, links and all.
// Either way only regular files are served, never one on a kernel file system (proc, sys
// and the like); a file is judged before it is opened for its data, so nothing else is
// ever opened, and opening never waits.
enum class FileReach { WorkingDirectory, Anywhere };

// Takes what the file service keeps for the life of the process (on Linux a descriptor
// of the working directory, which stands for its file system) before the first request,
// so that descriptors counted at start-up are the ones the gateway keeps; on Linux it also
// ignores SIGXFSZ, so that a write past a file size limit fails like a full disk. The
// gateway's start calls it before any socket is made.
void served_files_start();

// Reads up to size bytes from offset, without a stream's buffer: one chunk costs one read.
// Returns the count, or -1 when the file is refused, the offset is negative or the read
// fails. *at_end is set as a stream's end-of-file flag would be: only when the read tried
// to go past the end, so a chunk that ends exactly at the end does not set it, and a size
// of 0 never does.
int read_served_file(const char* name, FileReach reach, std::int64_t offset, char* buffer, int size,
                     bool* at_end);

// Writes size bytes at offset into an existing file. A negative size stands for bytes the
// caller does not have: after the open and the seek it fails like a write. A write that
// would eat into the file system's reserve (file_rules.h), or that the system cuts short
// (a full disk, a file size limit), fails too.
enum class WriteResult { Written, CannotOpen, SeekFailed, WriteFailed };
WriteResult write_served_file(const char* name, FileReach reach, std::int64_t offset,
                              const char* data, std::int64_t size);

// Creates an empty file of that name in the working directory, never through a link and
// never over anything that is already there (a file from an earlier run included).
enum class CreateResult { Made, Exists, Failed };
CreateResult create_served_file(const char* name);
// Whether one more file still leaves the working directory's file system its reserve.
bool working_directory_has_room();

// Removes a regular file; anything else (a directory, a device, a FIFO) is left in place.
// A link loses only itself. 0 or -1.
int remove_served_file(const char* name, FileReach reach);

// Whose is the other end of an accepted connection that came over loopback: a socket of
// this process's own user, of another user, or one whose owner the system does not tell.
// Only a socket that a process still holds in an established connection has an owner: the
// remains of one its owner already closed (the kernel's mini-socket, a row without a
// process) are Unknown, whoever made them. Unknown is 0, so a zero-filled record trusts
// nobody.
enum class SocketOwner : std::uint8_t { Unknown, SameUser, OtherUser };
SocketOwner loopback_socket_owner(sock_t accepted);

// Whether the working directory is fit to be served: it must belong to this process's
// user and be writable by nobody else, so that only a writer the gateway already trusts
// can put links or files there. POSIX: no group or other write permission, and a process
// run by root may serve another user's directory under that condition. Windows: owned by
// the user (or SYSTEM, Administrators), and no access entry lets anyone else add or remove
// names. Returns null when it is fit, else the cause, for one line on standard error.
const char* working_directory_unfit();

}  // namespace platform

// ---- What the command-line client's device side asks of the system ----
// (client_net_posix.cpp / client_net_win32.cpp)
namespace platform {

// Asks the system to tell, with each datagram the socket receives, the address it was sent
// to (IP_PKTINFO). 0 or -1.
int socket_want_destination(sock_t handle);

// socket_recvfrom, and *to_net the destination address of the datagram (network order):
// one of the host's own addresses for a datagram sent to this host alone, a broadcast
// address for a broadcast. 0 when the system did not say.
int socket_recvfrom_to(sock_t handle, void* buffer, int space, SockAddrIn* from,
                       std::uint32_t* to_net, bool* truncated);

// The local address of a connected socket (network order), or 0 when the system cannot tell.
std::uint32_t socket_local_address(sock_t handle);

// The host's name (gethostname), cut to fit size; an empty text when the system has none.
void host_name(char* out, std::size_t size);

}  // namespace platform
