// The reply writer: frames the gateway makes itself from a format and its values.
#pragma once

#include <cstdarg>
#include <cstdint>

struct Connection;
struct Peer;

#if defined(__GNUC__)
#define ZV_PRINTF_LIKE(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define ZV_PRINTF_LIKE(fmt, first)
#endif

// Formats one frame for the peer and hands it to conn_send; a text longer than the
// 2044-byte payload is cut there. Notices and answers whose readers take what fits.
void send_reply(Peer* peer, std::uint32_t code, const char* format, ...) ZV_PRINTF_LIKE(3, 4);
// The same for a sender that is no peer (a UDP endpoint): to its connection.
void send_reply_to(Connection* connection, std::uint32_t code, const char* format, ...)
    ZV_PRINTF_LIKE(3, 4);
// send_reply with the values already taken (for senders that wrap it: send_notice).
void send_reply_values(Peer* peer, std::uint32_t code, const char* format, std::va_list values);

// The same for a frame whose text must arrive whole (the file service's reports, which
// carry names and positions): a text that does not fit is not sent at all.
void send_reply_whole(Connection* connection, std::uint32_t code, const char* format, ...)
    ZV_PRINTF_LIKE(3, 4);
