// The calls of one connection: connect, register, send, receive, search, and the handle's
// upkeep. The file transfers are in file_calls.cpp.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libzelvanor/src/client.h"
#include "libzelvanor/src/text_out.h"
#include "wire/codes.h"

using zvl::Frame;

namespace {

std::string system_text(int code) {
    char text[256];
    platform::error_text(code, text, sizeof text);
    return text;
}

// One word of printable ASCII, at most max bytes.
bool one_word(const char* text, std::size_t max) {
    if (text == nullptr || *text == '\0') return false;
    const std::size_t length = std::strlen(text);
    if (length > max) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte <= 0x20 || byte >= 0x7F || byte == '"') return false;
    }
    return true;
}

// Six bytes of one or two hexadecimal digits joined by ':'.
bool hardware_address(const char* text) {
    int groups = 0;
    int digits = 0;
    for (const char* p = text;; ++p) {
        const char c = *p;
        if (c == ':' || c == '\0') {
            if (digits == 0) return false;
            ++groups;
            digits = 0;
            if (c == '\0') break;
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex || ++digits > 2) return false;
    }
    return groups == 6;
}

// The name the gateway gives this connection, when the system tells the connection's
// local end: the gateway names a peer after the address and port it sees.
std::string local_name(sock_t handle) {
    const std::uint32_t addr = platform::socket_local_address(handle);
    const int port = platform::socket_local_port(handle);
    if (addr == 0 || port <= 0) return {};
    char text[16];
    platform::inet_to_text(addr, text);
    return std::string(text) + ":" + std::to_string(port);
}

struct RegisterMatch {
    std::string expected;  // empty: the local end is not known
    std::string* other;    // a bare name that was not this connection's
};

bool registration_answer(const void* context, const Frame& frame) {
    const auto* want = static_cast<const RegisterMatch*>(context);
    // A peer that relays code 24 with no text makes exactly this shape with its own name:
    // only this connection's own name is the answer.
    if (frame.code != kCodeRegisterAnswer || !zvl::is_peer_name(frame.payload)) return false;
    if (want->expected.empty() || frame.payload == want->expected) return true;
    *want->other = frame.payload;
    return false;
}

bool echo_back(const void* context, const Frame& frame) {
    return frame.code == zvl::kCodeEcho &&
           frame.payload == *static_cast<const std::string*>(context);
}

}  // namespace

extern "C" {

const char* zv_version(void) {
    return ZV_VERSION;
}

const char* zv_error_name(int code) {
    switch (code) {
        case ZV_OK:
            return "ZV_OK";
        case ZV_EINVAL:
            return "ZV_EINVAL";
        case ZV_ENOMEM:
            return "ZV_ENOMEM";
        case ZV_ECONNECT:
            return "ZV_ECONNECT";
        case ZV_ETIMEDOUT:
            return "ZV_ETIMEDOUT";
        case ZV_ECLOSED:
            return "ZV_ECLOSED";
        case ZV_EIO:
            return "ZV_EIO";
        case ZV_EREFUSED:
            return "ZV_EREFUSED";
        case ZV_EPROTOCOL:
            return "ZV_EPROTOCOL";
        case ZV_ENAME:
            return "ZV_ENAME";
        case ZV_EFILE:
            return "ZV_EFILE";
        case ZV_ENOTSERVED:
            return "ZV_ENOTSERVED";
        case ZV_ESPACE:
            return "ZV_ESPACE";
        case ZV_EUNTRUSTED:
            return "ZV_EUNTRUSTED";
        case ZV_ENOTFOUND:
            return "ZV_ENOTFOUND";
        case ZV_EBUSY:
            return "ZV_EBUSY";
        case ZV_ECANCELED:
            return "ZV_ECANCELED";
        default:
            return "ZV_E?";
    }
}

int zv_connect(const char* host, unsigned port, int timeout_ms, zv_client** out) {
    return zv_connect_error(host, port, timeout_ms, out, nullptr, 0);
}

int zv_connect_error(const char* host, unsigned port, int timeout_ms, zv_client** out, char* error,
                     size_t error_size) {
    if (out != nullptr) *out = nullptr;
    if (host == nullptr || *host == '\0' || out == nullptr || port > 65535 || timeout_ms <= 0) {
        zvl::copy_text("bad argument: a host, a port up to 65535 and a time-out above 0 are needed",
                       error, error_size);
        return ZV_EINVAL;
    }
    if (port == 0) port = ZV_DEFAULT_PORT;
    const std::string peer = std::string(host) + ":" + std::to_string(port);
    platform::net_acquire();
    std::uint32_t addr = platform::inet_from_text(host);
    if (addr == kInaddrNone && std::strcmp(host, "255.255.255.255") != 0) {
        std::uint32_t found[1];
        if (platform::host_addresses(host, found, 1) < 1) {
            platform::net_release();
            zvl::copy_text("cannot resolve host name '" + std::string(host) + "'", error,
                           error_size);
            return ZV_ECONNECT;
        }
        addr = found[0];
    }
    const sock_t handle = platform::socket_tcp();
    int code = 0;
    ConnectResult status = ConnectResult::Failed;
    if (handle == kInvalidSocket || platform::socket_set_nonblocking(handle) != 0) {
        code = platform::last_error();
    } else {
        status = platform::socket_connect(handle, addr, static_cast<std::uint16_t>(port),
                                          timeout_ms, &code);
    }
    if (status != ConnectResult::Connected) {
        if (handle != kInvalidSocket) platform::close_socket(handle);
        platform::net_release();
        if (status == ConnectResult::TimedOut) {
            zvl::copy_text("cannot connect to " + peer + ": no answer within the time-out", error,
                           error_size);
            return ZV_ETIMEDOUT;
        }
        zvl::copy_text("cannot connect to " + peer + ": " + system_text(code), error, error_size);
        return ZV_ECONNECT;
    }
    // Requests and answers are small and go one at a time: each goes out at once.
    platform::socket_set_option(handle, SockOption::NoDelay);
    auto* c = new (std::nothrow) zv_client;
    if (c == nullptr) {
        platform::close_socket(handle);
        platform::net_release();
        zvl::copy_text("out of memory", error, error_size);
        return ZV_ENOMEM;
    }
    c->handle = handle;
    c->peer = peer;
    c->timeout_ms = timeout_ms;
    zvl::copy_text("", error, error_size);
    *out = c;
    return ZV_OK;
}

int zv_set_timeout(zv_client* c, int timeout_ms) {
    if (c == nullptr) return ZV_EINVAL;
    if (timeout_ms <= 0) return zvl::fail(c, ZV_EINVAL, "a time-out must be above 0 ms");
    c->timeout_ms = timeout_ms;
    return ZV_OK;
}

int zv_register(zv_client* c, int role, const char* hwaddr, const char* address, char* name,
                size_t name_size) {
    if (const int state = zvl::usable(c); state != ZV_OK) return state;
    if (role < 0 || role > 15) return zvl::fail(c, ZV_EINVAL, "a role is 0 to 15");
    if ((hwaddr == nullptr) != (address == nullptr)) {
        return zvl::fail(c, ZV_EINVAL, "a hardware address and an address text go together");
    }
    std::string text = std::to_string(role);
    if (hwaddr != nullptr) {
        if (!hardware_address(hwaddr)) {
            return zvl::fail(c, ZV_EINVAL,
                             "a hardware address is six bytes in hexadecimal joined by ':'");
        }
        if (!one_word(address, 39)) {
            return zvl::fail(c, ZV_EINVAL, "an address text is one word of at most 39 bytes");
        }
        text.append(" 0 ").append(hwaddr).append(" ").append(address);
    }
    const std::uint64_t deadline = zvl::deadline_after(c->timeout_ms);
    if (const int sent = zvl::send_frame(c, kCodeRegister, text, deadline); sent != ZV_OK) {
        return sent;
    }
    std::string other;
    const RegisterMatch want{
        (c->flags & ZV_FLAG_ANY_OWN_NAME) != 0 ? std::string() : local_name(c->handle), &other};
    Frame answer;
    const int got = zvl::wait_for(c, registration_answer, &want, deadline, &answer);
    if (got < 0) return got;
    if (got == 0) {
        std::string words = zvl::no_answer(c, "registration answer", c->timeout_ms);
        if (!other.empty()) {
            words += " (an answer named " + other + ", which is not this connection, " +
                     want.expected + ": a peer's frame, or address translation in between)";
        }
        return zvl::fail(c, ZV_ETIMEDOUT, words);
    }
    c->own_name = answer.payload;
    if (!zvl::copy_result(answer.payload, name, name_size)) {
        return zvl::fail(c, ZV_ESPACE, "the name " + answer.payload + " does not fit the buffer");
    }
    return ZV_OK;
}

int zv_send(zv_client* c, unsigned code, const char* target, const void* payload, size_t size) {
    if (const int state = zvl::usable(c); state != ZV_OK) return state;
    if (code > 65535) return zvl::fail(c, ZV_EINVAL, "a code is 0 to 65535");
    if (payload == nullptr && size > 0) return zvl::fail(c, ZV_EINVAL, "no payload for its size");
    std::size_t target_size = 0;
    if (target != nullptr) {
        if (gateway_answers(code)) {
            return zvl::fail(
                c, ZV_EINVAL,
                "code " + std::to_string(code) + " is the gateway's own and is never relayed");
        }
        if (!one_word(target, 64)) return zvl::fail(c, ZV_EINVAL, "a target is one word");
        target_size = std::strlen(target) + (size > 0 ? 1 : 0);
    }
    const std::size_t text_size = target_size + size;
    if (text_size > ZV_MAX_PAYLOAD) {
        return zvl::fail(c, ZV_EINVAL,
                         "the frame's text would be " + std::to_string(text_size) +
                             " bytes, more than " + std::to_string(ZV_MAX_PAYLOAD));
    }
    // Written into the queue directly: a relay's every frame costs no copy of its own.
    const bool queue_only =
        zvl::frames_waiting(c) && c->out.size() + 4 + text_size <= zvl::kOutQueued;
    const std::size_t before = c->out.size();
    zvl::append_frame_header(&c->out, static_cast<std::uint16_t>(code), text_size);
    if (target != nullptr) {
        c->out.append(target);
        if (size > 0) c->out += ' ';
    }
    if (size > 0) c->out.append(static_cast<const char*>(payload), size);
    // While the caller still has frames to take, an answer waits for the next ones: a
    // burst answered frame by frame leaves in one write instead of one write a frame.
    if (queue_only) return ZV_OK;
    return zvl::write_queue(c, c->out.size() - before, zvl::deadline_after(c->timeout_ms));
}

int zv_flush(zv_client* c) {
    if (const int state = zvl::usable(c); state != ZV_OK) return state;
    return zvl::flush(c, zvl::deadline_after(c->timeout_ms));
}

}  // extern "C"

namespace {

int receive(zv_client* c, int timeout_ms, zv_frame* frame, bool raw) {
    if (frame == nullptr) return c == nullptr ? ZV_EINVAL : zvl::fail(c, ZV_EINVAL, "no frame");
    *frame = zv_frame{};
    std::uint16_t code = 0;
    std::string_view text;
    if (c != nullptr && !c->kept.empty() && !c->in_callback) {
        c->current = std::move(c->kept.front());
        c->kept.pop_front();
        code = c->current.code;
        text = c->current.payload;
    } else {
        if (const int state = zvl::usable(c); state != ZV_OK) return state;
        // Handed out where it was read: the reader's buffer stays as it is until the next
        // call on the handle, which is as long as the frame is valid. A frame read already
        // needs no deadline (reading the clock for each frame cost a relay a twentieth).
        if (!c->reader.next_view(&code, &text)) {
            const int got = zvl::read_frame_view(
                c, zvl::deadline_after(timeout_ms < 0 ? c->timeout_ms : timeout_ms), &code, &text);
            if (got <= 0) return got;
        }
    }
    // A relay's frames mostly come from the sender of the frame before: that name was
    // checked already, and comparing it is cheaper than reading it again.
    const std::string& last = c->current_sender;
    const bool same_sender = !last.empty() && !zvl::gateway_writes(code) &&
                             text.size() >= last.size() &&
                             text.compare(0, last.size(), last) == 0 &&
                             (text.size() == last.size() || text[last.size()] == ' ');
    const std::size_t sender = same_sender ? last.size() : zvl::relayed_sender_length(code, text);
    frame->code = code;
    if (sender > 0) {
        if (!same_sender) c->current_sender.assign(text.substr(0, sender));
        frame->sender = c->current_sender.c_str();
        const std::size_t skip = raw ? 0 : sender < text.size() ? sender + 1 : sender;
        frame->payload = text.data() + skip;
        frame->size = text.size() - skip;
    } else {
        frame->payload = text.data();
        frame->size = text.size();
    }
    return 1;
}

}  // namespace

extern "C" {

int zv_receive(zv_client* c, int timeout_ms, zv_frame* frame) {
    return receive(c, timeout_ms, frame, false);
}

int zv_receive_raw(zv_client* c, int timeout_ms, zv_frame* frame) {
    return receive(c, timeout_ms, frame, true);
}

int zv_set_cancel(zv_client* c, zv_cancel_fn cancel, void* user, int fd) {
    if (c == nullptr) return ZV_EINVAL;
    c->cancel = cancel;
    c->cancel_user = user;
    c->cancel_fd = fd < 0 ? kInvalidSocket : static_cast<sock_t>(fd);
    return ZV_OK;
}

int zv_set_flags(zv_client* c, unsigned flags) {
    if (c == nullptr) return ZV_EINVAL;
    if ((flags & ~(ZV_FLAG_TYPED_NAMES | ZV_FLAG_ANY_OWN_NAME)) != 0) {
        return zvl::fail(c, ZV_EINVAL, "unknown flags " + std::to_string(flags));
    }
    c->flags = flags;
    return ZV_OK;
}

int zv_sync(zv_client* c) {
    if (const int state = zvl::usable(c); state != ZV_OK) return state;
    if (c->own_name.empty()) {
        // Nothing can be relayed to a connection without a name: its registration's answer
        // comes after everything sent before it was handled.
        if (const int named = zv_register(c, 0, nullptr, nullptr, nullptr, 0); named != ZV_OK) {
            return named;
        }
    } else {
        // The gateway puts the true sender's name first: no peer can send this one.
        const std::string marker = c->own_name + " zv-sync " + std::to_string(++c->echo_serial);
        const std::uint64_t deadline = zvl::deadline_after(c->timeout_ms);
        if (const int sent = zvl::send_frame(c, zvl::kCodeEcho, marker, deadline); sent != ZV_OK) {
            return sent;
        }
        Frame back;
        const int got = zvl::wait_for(c, echo_back, &marker, deadline, &back);
        if (got < 0) return got;
        if (got == 0) {
            return zvl::fail(c, ZV_ETIMEDOUT,
                             zvl::no_answer(c, "echo of its own frame", c->timeout_ms));
        }
    }
    return c->kept.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                              : static_cast<int>(c->kept.size());
}

int zv_search(zv_client* c, const char* address) {
    if (const int state = zvl::usable(c); state != ZV_OK) return state;
    if (!one_word(address, 19)) {
        return zvl::fail(c, ZV_EINVAL, "a search address is one word of at most 19 bytes");
    }
    return zvl::send_frame(c, kCodeSearch, address, zvl::deadline_after(c->timeout_ms));
}

int zv_fileno(zv_client* c) {
    return c == nullptr ? -1 : static_cast<int>(c->handle);
}

const char* zv_last_error(const zv_client* c) {
    return c == nullptr ? "no handle" : c->error.c_str();
}

void zv_close(zv_client* c) {
    if (c == nullptr) return;
    // What zv_send queued was accepted: it leaves before the connection ends.
    if (c->broken == ZV_OK && !c->in_callback && !c->out.empty()) {
        zvl::flush(c, zvl::deadline_after(c->timeout_ms));
    }
    if (c->handle != kInvalidSocket) platform::close_socket(c->handle);
    platform::net_release();
    delete c;
}

int zv_name_is_plain(const char* name) {
    return name != nullptr && zvl::name_is_plain(name) ? 1 : 0;
}

int zv_parse_offer(const zv_frame* frame, char* file, size_t file_size, char* label,
                   size_t label_size) {
    if (frame == nullptr || (frame->payload == nullptr && frame->size > 0)) return ZV_EINVAL;
    std::string found_file;
    std::string found_label;
    const std::string_view text(static_cast<const char*>(frame->payload), frame->size);
    // The gateway's offer begins with the tool that made it: "TOOL "FILE" "LABEL" EXTRA".
    // A frame whose caller split the tool off into sender is taken as well.
    const std::size_t tool = frame->sender != nullptr ? 0 : zvl::sender_length(text);
    if (frame->code != ZV_CODE_OFFER || (frame->sender == nullptr && tool == 0) ||
        !zvl::parse_offer(text.substr(tool), &found_file, &found_label)) {
        return ZV_EPROTOCOL;
    }
    if (!zvl::name_is_plain(found_file)) return ZV_ENAME;
    if (!zvl::copy_result(found_file, file, file_size) ||
        !zvl::copy_result(found_label, label, label_size)) {
        return ZV_ESPACE;
    }
    return ZV_OK;
}

void zv_free(void* p) {
    std::free(p);
}

}  // extern "C"
