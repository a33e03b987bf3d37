/* The relay benchmark's client through libzelvanor: the throughput run of bench_load
 * (32 frames in flight, every echo compared byte for byte), written against the library's
 * C interface alone, so that its figure next to bench_load's shows what the library costs.
 *
 *   bench_lib throughput --connect H:P --name N --size S --inflight K --seconds T
 *                        [--warmup-seconds W]
 *
 * S is the whole frame's size (header included), as for bench_load; N is the echo peer's
 * gateway name. Prints one JSON object: frames, seconds, frames_per_s, mib_per_s. Any echo
 * that differs, is lost or stalls ends the run with status 1. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <zelvanor.h>

#define POOL 64

static void fail(const char* what, zv_client* c) {
    fprintf(stderr, "bench_lib: %s%s%s\n", what, c ? ": " : "", c ? zv_last_error(c) : "");
    exit(1);
}

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static const char* option(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strncmp(argv[i], "--", 2) == 0 && strcmp(argv[i] + 2, name) == 0) return argv[i + 1];
    }
    return fallback;
}

/* The text after the target of message seq: its number in hexadecimal, then bytes of every
 * value, as bench_load makes its payloads. */
static void make_text(unsigned char* out, size_t size, uint64_t seq) {
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)seq);
    uint64_t state = seq * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        if (i < 16) {
            out[i] = (unsigned char)hex[i];
            continue;
        }
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        out[i] = (unsigned char)(state & 0xFF);
    }
}

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "throughput") != 0 || argc % 2 != 0) {
        fprintf(stderr,
                "usage: bench_lib throughput --connect H:P --name N --size S "
                "--inflight K --seconds T [--warmup-seconds W]\n");
        return 2;
    }
    char host[64];
    const char* where = option(argc, argv, "connect", "127.0.0.1:52554");
    const char* colon = strrchr(where, ':');
    if (!colon || (size_t)(colon - where) >= sizeof host) fail("--connect HOST:PORT", NULL);
    memcpy(host, where, (size_t)(colon - where));
    host[colon - where] = '\0';
    const unsigned port = (unsigned)atoi(colon + 1);
    const char* name = option(argc, argv, "name", NULL);
    if (!name) fail("--name is required", NULL);
    const size_t size = (size_t)atoi(option(argc, argv, "size", "64"));
    const size_t inflight = (size_t)atoi(option(argc, argv, "inflight", "32"));
    const double seconds = atof(option(argc, argv, "seconds", "1"));
    const double warmup = atof(option(argc, argv, "warmup-seconds", "0"));
    /* The frame: 4 header bytes, the target, a blank, the text. */
    const size_t overhead = 4 + strlen(name) + 1;
    if (size < overhead + 16 || size - 4 > ZV_MAX_PAYLOAD) fail("--size does not fit", NULL);
    if (inflight == 0 || inflight >= POOL) fail("--inflight must be from 1 to 63", NULL);
    const size_t text_size = size - overhead;

    static unsigned char pool[POOL][ZV_MAX_PAYLOAD];
    for (uint64_t i = 0; i < POOL; ++i) make_text(pool[i], text_size, i);

    zv_client* c = NULL;
    if (zv_connect(host, port, 10000, &c) < 0) fail("cannot connect", NULL);

    uint64_t sent = 0, received = 0, base = 0, first = 0;
    for (size_t i = 0; i < inflight; ++i, ++sent) {
        if (zv_send(c, 300, name, pool[sent % POOL], text_size) < 0) fail("send", c);
    }
    const uint64_t start = now_ns();
    const uint64_t warm = start + (uint64_t)(warmup * 1e9);
    const uint64_t stop = warm + (uint64_t)(seconds * 1e9);
    if (warmup <= 0) first = start;
    uint64_t end = start;
    while (received < sent) {
        zv_frame f;
        const int rc = zv_receive(c, 10000, &f);
        if (rc <= 0) fail(rc == 0 ? "echo lost (time-out)" : "receive", rc == 0 ? NULL : c);
        if (f.code != 300 || !f.sender || strcmp(f.sender, name) != 0 || f.size != text_size ||
            memcmp(f.payload, pool[received % POOL], text_size) != 0) {
            fail("echo differs from what was sent (lost or reordered)", NULL);
        }
        ++received;
        end = now_ns();
        if (first == 0 && end >= warm) {
            first = end;
            base = received;
        }
        if (end < stop && zv_send(c, 300, name, pool[sent++ % POOL], text_size) < 0) {
            fail("send", c);
        }
    }
    zv_close(c);
    if (first == 0 || end <= first) fail("the run ended within its warm-up", NULL);
    const double counted = (double)(received - base);
    const double secs = (double)(end - first) / 1e9;
    printf("{\"frames\": %llu, \"seconds\": %.3f, \"frames_per_s\": %.1f, \"mib_per_s\": %.3f}\n",
           (unsigned long long)(received - base), secs, counted / secs,
           counted / secs * (double)size / (1024.0 * 1024.0));
    return 0;
}
