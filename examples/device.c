/*
 * A reference device for the Quorvel gateway: plain C99 and POSIX sockets, one file, no
 * dependency beyond the C library, no memory allocated once it runs.
 *
 * What it does, in the order a device does it:
 *   1. Discovery. It listens on UDP port 12390 (with SO_REUSEADDR, as the gateway's own
 *      search socket does, so that both can share the port on one host) until an
 *      announcement arrives: a frame with code 23 whose text is one of the gateway's IPv4
 *      addresses, "00 08 00 17 31 30 2e 31 2e 32 2e 33" for 10.1.2.3. Every other datagram
 *      is ignored. With -g ADDRESS it skips discovery and uses that address.
 *   2. Registration. It connects to TCP port 52554 at that address and sends frame 25 with
 *      "2 0 HWADDR ADDRTEXT": role 2 (a device), a number the gateway ignores, its hardware
 *      address and, as ADDRTEXT, the local address of this very connection (the address
 *      the gateway sees it from, which is what a device search names). The gateway answers
 *      with frame 24 carrying the device's name (address:port); it prints that name.
 *   3. Staying. When the connection is lost, it connects and registers again after 0.5 s,
 *      then twice as long each time up to 10 s; an announcement heard meanwhile ends the
 *      wait, and its address is tried next (the gateway is back, perhaps at a new address);
 *      while connected it keeps the address that works. A registration with the same
 *      hardware address ends any stale connection of its own on the gateway.
 *   4. Echo. Every frame another peer relays to it ("SENDER TEXT") goes back unchanged:
 *      the gateway relays it to SENDER with the device's name in place of SENDER, and the
 *      code unchanged, so a tool sees its request come back byte for byte.
 *
 * Lines on standard output say what happens; Ctrl-C (SIGINT) ends it with status 130,
 * SIGTERM with 143, a usage error with 2, a failure to start with 1.
 *
 *   device [-g|--gateway ADDRESS[:PORT]] [-a|--hwaddr HWADDR]
 *
 * What a real device must add (see docs/device.md for the whole sequence):
 *   - Its own hardware address, unique and fixed (from its network interface); the
 *     default here is made from the host name, so two copies on one host evict each other.
 *   - Its real work in place of the echo: read the frames a configuration tool sends and
 *     answer them with the same addressing ("TOOLNAME TEXT").
 *   - An answer to a device search: an announcement that reaches it by unicast means that
 *     a tool searched for it by its address. It then registers again on a fresh
 *     connection (the registration repeats its hardware address, so the gateway replaces
 *     the old connection) with the searched address as ADDRTEXT, and the observers are told
 *     that it answered. This example treats every announcement alike.
 *   - Fetching files (firmware, configuration) through the chunk commands 193/194 when a
 *     tool sends a partner notice (202), if it needs them, with every name judged first and
 *     every fetch bounded (docs/device.md, "What a device must refuse").
 *   - A watchdog, persistent settings, and a check that the address it registers with
 *     is still its own after its network changes (DHCP renewals, link loss).
 *   - Whatever trust its network needs: the protocol has no authentication, so anyone who
 *     reaches the gateway can talk to the device.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* The wire's numbers, copied so that this file needs nothing of the tree; the tree's checks
 * hold each equal to the gateway's own. */
#define ANNOUNCE_PORT 12390
#define GATEWAY_PORT 52554
#define CODE_ANNOUNCE 23
#define CODE_NAME 24
#define CODE_REGISTER 25
#define HEADER_SIZE 4
#define MAX_PAYLOAD 2044 /* the gateway takes frames of at most 2048 bytes */
#define ANSWER_MS 5000   /* how long to wait for the connection and for the answer */
#define FIRST_BACKOFF_MS 500
#define LAST_BACKOFF_MS 10000

/* The codes the gateway handles itself. A frame with one of them would be run by the
 * gateway, not relayed: the echo never sends one back. */
static const unsigned gateway_codes[] = {22, 25, 191, 193, 194, 197, 202, 205};

static volatile sig_atomic_t stop_signal = 0;

static void on_signal(int number) {
    if (stop_signal == 0) stop_signal = number;
}

struct device {
    char hwaddr[18];            /* "02:xx:xx:xx:xx:xx" */
    int announce;               /* UDP 12390, or -1 with a fixed gateway */
    struct sockaddr_in gateway; /* where to connect */
    int have_gateway;
    int tcp;                                           /* the connection, or -1 */
    unsigned char in[2 * (HEADER_SIZE + MAX_PAYLOAD)]; /* received, not yet handled */
    size_t in_length;
    char name[64];         /* the name the gateway gave the connection */
    size_t name_length;    /* its bytes, a NUL among them included */
    sigset_t waiting_mask; /* the signal mask while waiting: INT and TERM let in */
};

static char stdout_buffer[4096];

static long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Waits until one of the handles is ready (read_a and read_b for reading, write_fd for
 * writing; -1 for none) or ms pass (< 0: no limit). SIGINT and SIGTERM are blocked except
 * in here, so a signal can never fall between a check and the wait. Returns which handles
 * are ready (1 read_a, 2 read_b, 4 write_fd), 0 when the time passed, -1 on a signal. */
static int wait_for(const struct device* dev, int read_a, int read_b, int write_fd, long ms) {
    fd_set reads, writes;
    struct timespec limit;
    int highest = -1, ready, result = 0;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    if (read_a >= 0) FD_SET(read_a, &reads);
    if (read_b >= 0) FD_SET(read_b, &reads);
    if (write_fd >= 0) FD_SET(write_fd, &writes);
    if (read_a > highest) highest = read_a;
    if (read_b > highest) highest = read_b;
    if (write_fd > highest) highest = write_fd;
    limit.tv_sec = ms / 1000;
    limit.tv_nsec = (ms % 1000) * 1000000L;
    if (stop_signal != 0) return -1;
    ready = pselect(highest + 1, &reads, &writes, NULL, ms < 0 ? NULL : &limit, &dev->waiting_mask);
    if (ready < 0) return errno == EINTR ? -1 : 0;
    if (read_a >= 0 && FD_ISSET(read_a, &reads)) result |= 1;
    if (read_b >= 0 && FD_ISSET(read_b, &reads)) result |= 2;
    if (write_fd >= 0 && FD_ISSET(write_fd, &writes)) result |= 4;
    return result;
}

/* Writes length bytes of text into out (room for 6 bytes a byte and a NUL) so that a
 * terminal shows them and does nothing else: printable ASCII and printable UTF-8 as they
 * are, a backslash doubled, tab, CR and LF as \t \r \n, other C0 controls, DEL, raw bytes
 * 0x80-0x9F and every byte of invalid UTF-8 as \xhh, the C1 controls written in UTF-8
 * (U+0080-U+009F) as \u00hh. The gateway's answers are text from the network: a hostile
 * gateway could otherwise move the cursor, retitle the window or worse. */
static void escape_text(const unsigned char* text, size_t length, char* out) {
    size_t i = 0;
    while (i < length) {
        unsigned char c = text[i];
        size_t extra = 0, k;
        unsigned long point;
        if (c == '\\' || c == '\t' || c == '\r' || c == '\n') {
            *out++ = '\\';
            *out++ = c == '\\' ? '\\' : c == '\t' ? 't' : c == '\r' ? 'r' : 'n';
            ++i;
            continue;
        }
        if (c >= 0x20 && c < 0x7F) {
            *out++ = (char)c;
            ++i;
            continue;
        }
        /* A UTF-8 sequence: its lead byte's length, continuation bytes, no overlong form,
         * no surrogate, nothing past U+10FFFF. */
        if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            extra = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            extra = 3;
        point = extra == 1 ? (c & 0x1Fu) : extra == 2 ? (c & 0x0Fu) : (c & 0x07u);
        for (k = 1; k <= extra; ++k) {
            if (i + k >= length || (text[i + k] & 0xC0) != 0x80) break;
            point = (point << 6) | (text[i + k] & 0x3Fu);
        }
        if (extra == 0 || k <= extra || (extra == 2 && point < 0x800) ||
            (extra == 3 && (point < 0x10000 || point > 0x10FFFF)) ||
            (point >= 0xD800 && point <= 0xDFFF)) {
            sprintf(out, "\\x%02x", c);
            out += 4;
            ++i;
            continue;
        }
        if (point <= 0x9F) {
            sprintf(out, "\\u%04lx", point);
            out += 6;
        } else {
            memcpy(out, text + i, extra + 1);
            out += extra + 1;
        }
        i += extra + 1;
    }
    *out = '\0';
}

static void say(const char* text) {
    printf("device: %s\n", text);
}

/* One datagram from UDP 12390. Returns 1 when it is an announcement, else 0 (and says why
 * it was ignored). With adopt, the announced address becomes the one to connect to. */
static int read_announcement(struct device* dev, int adopt) {
    unsigned char datagram[64];
    char text[16], from[INET_ADDRSTRLEN];
    struct sockaddr_in sender;
    struct in_addr address;
    socklen_t sender_size = sizeof sender;
    ssize_t got = recvfrom(dev->announce, datagram, sizeof datagram, 0, (struct sockaddr*)&sender,
                           &sender_size);
    size_t length;
    if (got < 0) return 0;
    length = (size_t)got;
    /* 2 bytes length, 2 bytes code 23, then 7 to 15 characters of dotted text. */
    if (length >= HEADER_SIZE + 7 && length <= HEADER_SIZE + 15 &&
        (size_t)((datagram[0] << 8) | datagram[1]) == length - HEADER_SIZE &&
        ((datagram[2] << 8) | datagram[3]) == CODE_ANNOUNCE) {
        memcpy(text, datagram + HEADER_SIZE, length - HEADER_SIZE);
        text[length - HEADER_SIZE] = '\0';
        if (inet_pton(AF_INET, text, &address) == 1 && address.s_addr != htonl(INADDR_ANY) &&
            address.s_addr != htonl(INADDR_BROADCAST)) {
            if (!adopt) return 1;
            if (!dev->have_gateway || dev->gateway.sin_addr.s_addr != address.s_addr) {
                printf("device: the gateway announces itself at %s\n", text);
            }
            dev->gateway.sin_family = AF_INET;
            dev->gateway.sin_port = htons(GATEWAY_PORT);
            dev->gateway.sin_addr = address;
            dev->have_gateway = 1;
            return 1;
        }
    }
    inet_ntop(AF_INET, &sender.sin_addr, from, sizeof from);
    fprintf(stderr, "device: ignored a datagram of %u bytes from %s:%u: not an announcement\n",
            (unsigned)length, from, (unsigned)ntohs(sender.sin_port));
    return 0;
}

/* Sends every byte within ANSWER_MS; 0 on success, else -1 with a reason. */
static int send_all(struct device* dev, const unsigned char* bytes, size_t length,
                    const char** reason) {
    long deadline = now_ms() + ANSWER_MS;
    while (length > 0) {
        ssize_t sent = send(dev->tcp, bytes, length, MSG_NOSIGNAL);
        int ready;
        if (sent > 0) {
            bytes += sent;
            length -= (size_t)sent;
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            *reason = strerror(errno);
            return -1;
        }
        ready = wait_for(dev, -1, -1, dev->tcp, deadline - now_ms() > 0 ? deadline - now_ms() : 0);
        if (ready < 0) {
            *reason = "interrupted";
            return -1;
        }
        if (ready == 0) {
            *reason = "the gateway takes nothing more";
            return -1;
        }
    }
    return 0;
}

static int send_frame(struct device* dev, unsigned code, const void* payload, size_t length,
                      const char** reason) {
    unsigned char frame[HEADER_SIZE + MAX_PAYLOAD];
    frame[0] = (unsigned char)(length >> 8);
    frame[1] = (unsigned char)(length & 0xFF);
    frame[2] = (unsigned char)(code >> 8);
    frame[3] = (unsigned char)(code & 0xFF);
    memcpy(frame + HEADER_SIZE, payload, length);
    return send_all(dev, frame, HEADER_SIZE + length, reason);
}

static int is_gateway_code(unsigned code) {
    size_t i;
    for (i = 0; i < sizeof gateway_codes / sizeof gateway_codes[0]; ++i) {
        if (gateway_codes[i] == code) return 1;
    }
    return 0;
}

/* Reads what the connection holds and handles every whole frame in it. Returns 1 while
 * the connection lives, 0 when it ended (reason says why). Before the registration's
 * answer (dev->name empty) only that answer is looked for. */
static int read_frames(struct device* dev, const char** reason) {
    ssize_t got = recv(dev->tcp, dev->in + dev->in_length, sizeof dev->in - dev->in_length, 0);
    size_t start = 0;
    if (got == 0) {
        *reason = "the gateway closed the connection";
        return 0;
    }
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 1;
        *reason = strerror(errno);
        return 0;
    }
    dev->in_length += (size_t)got;
    while (dev->in_length - start >= HEADER_SIZE) {
        const unsigned char* frame = dev->in + start;
        size_t length = (size_t)((frame[0] << 8) | frame[1]);
        unsigned code = (unsigned)((frame[2] << 8) | frame[3]);
        if (length > MAX_PAYLOAD) {
            /* Nothing the gateway relays is this long: the stream is not what it seems. */
            *reason = "the gateway sent a frame longer than any it relays";
            return 0;
        }
        if (dev->in_length - start < HEADER_SIZE + length) break;
        if (dev->name_length == 0) {
            if (code == CODE_NAME && length > 0 && length < sizeof dev->name) {
                memcpy(dev->name, frame + HEADER_SIZE, length);
                dev->name[length] = '\0';
                dev->name_length = length;
            }
        } else if (!is_gateway_code(code)) {
            /* "SENDER TEXT" goes back as it came: the gateway relays it to SENDER. */
            if (send_frame(dev, code, frame + HEADER_SIZE, length, reason) != 0) return 0;
        }
        start += HEADER_SIZE + length;
    }
    memmove(dev->in, dev->in + start, dev->in_length - start);
    dev->in_length -= start;
    return 1;
}

static void close_connection(struct device* dev) {
    if (dev->tcp >= 0) close(dev->tcp);
    dev->tcp = -1;
    dev->in_length = 0;
    dev->name[0] = '\0';
    dev->name_length = 0;
}

/* Connects, registers and echoes until the connection ends. Returns 1 when it got as far
 * as the registration's answer, else 0; reason says why it ended. */
static int serve(struct device* dev, const char** reason) {
    struct sockaddr_in local;
    socklen_t size = sizeof local;
    char address[INET_ADDRSTRLEN], text[64];
    char shown[sizeof dev->name * 6 + 1];
    long deadline;
    int error = 0, ready;
    socklen_t error_size = sizeof error;

    dev->tcp = socket(AF_INET, SOCK_STREAM, 0);
    if (dev->tcp < 0 || fcntl(dev->tcp, F_SETFL, fcntl(dev->tcp, F_GETFL) | O_NONBLOCK) != 0) {
        *reason = strerror(errno);
        return 0;
    }
    fcntl(dev->tcp, F_SETFD, FD_CLOEXEC);
    if (connect(dev->tcp, (const struct sockaddr*)&dev->gateway, sizeof dev->gateway) != 0) {
        if (errno != EINPROGRESS) {
            *reason = strerror(errno);
            return 0;
        }
        ready = wait_for(dev, -1, -1, dev->tcp, ANSWER_MS);
        if (ready <= 0) {
            *reason = ready < 0 ? "interrupted" : "no answer to the connection attempt within 5 s";
            return 0;
        }
        if (getsockopt(dev->tcp, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) error = errno;
        if (error != 0) {
            *reason = strerror(error);
            return 0;
        }
    }
    /* ADDRTEXT: the address this connection leaves from, the one a search would name. */
    if (getsockname(dev->tcp, (struct sockaddr*)&local, &size) != 0 ||
        inet_ntop(AF_INET, &local.sin_addr, address, sizeof address) == NULL) {
        *reason = strerror(errno);
        return 0;
    }
    sprintf(text, "2 0 %s %s", dev->hwaddr, address);
    if (send_frame(dev, CODE_REGISTER, text, strlen(text), reason) != 0) return 0;

    deadline = now_ms() + ANSWER_MS;
    while (dev->name_length == 0) {
        long left = deadline - now_ms();
        ready = wait_for(dev, dev->tcp, -1, -1, left > 0 ? left : 0);
        if (ready < 0) {
            *reason = "interrupted";
            return 0;
        }
        if (ready == 0) {
            *reason = "no answer to the registration within 5 s";
            return 0;
        }
        if (!read_frames(dev, reason)) return 0;
    }
    escape_text((const unsigned char*)dev->name, dev->name_length, shown);
    printf("device: registered as %s (%s)\n", shown, text);

    for (;;) {
        ready = wait_for(dev, dev->tcp, dev->announce, -1, -1);
        if (ready < 0) {
            *reason = "interrupted";
            return 1;
        }
        /* Announcements keep coming while connected: read them, so the latest address is
         * the one a reconnection uses. */
        /* Announcements keep coming while connected, from every address of the gateway:
         * they are read and let go, as the connection that works is the one to keep. */
        if (ready & 2) read_announcement(dev, 0);
        if ((ready & 1) && !read_frames(dev, reason)) return 1;
    }
}

/* Waits ms, reading announcements meanwhile; returns early (1) when one comes, and -1 on a
 * signal. */
static int back_off(struct device* dev, long ms) {
    long deadline = now_ms() + ms;
    for (;;) {
        long left = deadline - now_ms();
        int ready;
        if (left <= 0) return 0;
        ready = wait_for(dev, dev->announce, -1, -1, left);
        if (ready < 0) return -1;
        if ((ready & 1) && read_announcement(dev, 1)) return 1;
    }
}

static int parse_hwaddr(const char* text, char out[18]) {
    unsigned bytes[6];
    char end;
    int i;
    if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
               &bytes[4], &bytes[5], &end) != 6) {
        return 0;
    }
    for (i = 0; i < 6; ++i) {
        if (bytes[i] > 255) return 0;
    }
    sprintf(out, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
            bytes[5]);
    return 1;
}

/* A locally administered address made from the host name: the same on every start. */
static void default_hwaddr(char out[18]) {
    char host[256] = "device";
    unsigned long hash = 2166136261UL;
    size_t i;
    gethostname(host, sizeof host - 1);
    host[sizeof host - 1] = '\0';
    for (i = 0; host[i] != '\0'; ++i) hash = ((hash ^ (unsigned char)host[i]) * 16777619UL);
    sprintf(out, "02:00:%02lx:%02lx:%02lx:%02lx", (hash >> 24) & 0xFF, (hash >> 16) & 0xFF,
            (hash >> 8) & 0xFF, hash & 0xFF);
}

static int parse_gateway(const char* text, struct sockaddr_in* out) {
    char host[256];
    const char* colon = strrchr(text, ':');
    unsigned long port = GATEWAY_PORT;
    size_t length = colon != NULL ? (size_t)(colon - text) : strlen(text);
    struct addrinfo hints, *found = NULL;
    if (length == 0 || length >= sizeof host) return 0;
    memcpy(host, text, length);
    host[length] = '\0';
    if (colon != NULL) {
        char* end;
        port = strtoul(colon + 1, &end, 10);
        if (colon[1] == '\0' || *end != '\0' || port == 0 || port > 65535) return 0;
    }
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons((unsigned short)port);
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 1;
    /* A host name is resolved once, here at the start. */
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, NULL, &hints, &found) != 0 || found == NULL) return 0;
    out->sin_addr = ((const struct sockaddr_in*)found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 1;
}

static int usage(const char* problem) {
    fprintf(stderr,
            "device: %s\nUsage: device [-g|--gateway ADDRESS[:PORT]] "
            "[-a|--hwaddr HWADDR]\n",
            problem);
    return 2;
}

static int open_announce_socket(struct device* dev) {
    struct sockaddr_in any;
    int yes = 1;
    dev->announce = socket(AF_INET, SOCK_DGRAM, 0);
    if (dev->announce < 0) return 0;
    fcntl(dev->announce, F_SETFD, FD_CLOEXEC);
    fcntl(dev->announce, F_SETFL, fcntl(dev->announce, F_GETFL) | O_NONBLOCK);
    /* The gateway's search socket binds 12390 with address reuse too: on one host they
     * share the port instead of one of them failing. */
    setsockopt(dev->announce, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_port = htons(ANNOUNCE_PORT);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    return bind(dev->announce, (const struct sockaddr*)&any, sizeof any) == 0;
}

int main(int argc, char** argv) {
    static struct device dev;
    struct sigaction action;
    sigset_t blocked;
    long backoff = FIRST_BACKOFF_MS;
    int i;

    setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    dev.announce = -1;
    dev.tcp = -1;
    default_hwaddr(dev.hwaddr);
    for (i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        int gateway = strcmp(arg, "-g") == 0 || strcmp(arg, "--gateway") == 0;
        int hwaddr = strcmp(arg, "-a") == 0 || strcmp(arg, "--hwaddr") == 0;
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            printf(
                "Usage: device [-g|--gateway ADDRESS[:PORT]] [-a|--hwaddr HWADDR]\n"
                "A device for the Quorvel gateway: finds it by its announcements on UDP\n"
                "12390 (or uses ADDRESS), registers as a device and echoes every frame\n"
                "relayed to it back to its sender.\n");
            return 0;
        }
        if (!gateway && !hwaddr) return usage("unknown argument");
        if (i + 1 >= argc) return usage("an option needs a value");
        ++i;
        if (gateway && !parse_gateway(argv[i], &dev.gateway)) {
            return usage("ADDRESS must be an IPv4 address or host name, with an optional :PORT");
        }
        if (gateway) dev.have_gateway = 1;
        if (hwaddr && !parse_hwaddr(argv[i], dev.hwaddr)) {
            return usage("HWADDR must be six hexadecimal bytes joined by ':'");
        }
    }

    /* SIGINT and SIGTERM stay blocked but for the waits (see wait_for); handlers replace an
     * inherited SIG_IGN, so the device ends on Ctrl-C also when started in the
     * background. */
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &dev.waiting_mask);
    sigdelset(&dev.waiting_mask, SIGINT);
    sigdelset(&dev.waiting_mask, SIGTERM);

    if (!dev.have_gateway) {
        if (!open_announce_socket(&dev)) {
            fprintf(stderr, "device: cannot listen on UDP port %d: %s\n", ANNOUNCE_PORT,
                    strerror(errno));
            return 1;
        }
        say("waiting for the gateway's announcement on UDP port 12390");
    }

    while (stop_signal == 0) {
        const char* reason = "";
        char address[INET_ADDRSTRLEN];
        while (!dev.have_gateway && stop_signal == 0) {
            if (wait_for(&dev, dev.announce, -1, -1, -1) > 0) read_announcement(&dev, 1);
        }
        if (stop_signal != 0) break;
        inet_ntop(AF_INET, &dev.gateway.sin_addr, address, sizeof address);
        if (serve(&dev, &reason)) backoff = FIRST_BACKOFF_MS;
        close_connection(&dev);
        if (stop_signal != 0) break;
        printf("device: %s:%u: %s; connecting again in %ld.%ld s\n", address,
               (unsigned)ntohs(dev.gateway.sin_port), reason, backoff / 1000,
               (backoff % 1000) / 100);
        if (back_off(&dev, backoff) < 0) break;
        backoff = backoff * 2 > LAST_BACKOFF_MS ? LAST_BACKOFF_MS : backoff * 2;
    }
    close_connection(&dev);
    if (dev.announce >= 0) close(dev.announce);
    printf("device: %s\n", stop_signal == SIGTERM ? "terminated" : "interrupted");
    return 128 + stop_signal;
}
