/* zv_shell: the gateway's protocol line by line, through libzelvanor.
 *
 *   zv_shell HOST [PORT]        then one command a line on standard input:
 *
 *   register ROLE [HWADDR ADDRESS]   -> name NAME
 *   send CODE TARGET [TEXT]          -> ok       (\xHH in TEXT stands for a byte)
 *   receive MS                       -> frame CODE SENDER|- TEXT, or timeout
 *   search ADDRESS                   -> ok
 *   put LOCAL                        -> put NAME BYTES
 *   get REMOTE LOCAL                 -> got BYTES
 *   delete REMOTE                    -> ok
 *   offer MS LOCAL                   -> waits for a file offer (202) and fetches it: got BYTES
 *   timeout MS                       -> ok       (the handle's time-out)
 *   status [PATH]                    -> status BYTES
 *   discover MS                      -> gateway ADDRESS, or timeout
 *   version                          -> version X.Y.Z
 *
 * Every failure is one line "error ZV_NAME words". Frames print with every byte outside
 * printable ASCII as \xHH, so a line is always one line. Build it against an installed
 * library with:  cc zv_shell.c $(pkg-config --cflags --libs zelvanor)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zelvanor.h>

static void print_escaped(const void *bytes, size_t size) {
    const unsigned char *p = (const unsigned char *)bytes;
    for (size_t i = 0; i < size; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
            putchar(p[i]);
        } else {
            printf("\\x%02X", p[i]);
        }
    }
}

/* Decodes \xHH in place; returns the length. */
static size_t unescape(char *text) {
    size_t out = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        unsigned value = 0;
        if (text[i] == '\\' && text[i + 1] == 'x' && sscanf(text + i + 2, "%2x", &value) == 1 &&
            text[i + 2] != '\0' && text[i + 3] != '\0') {
            text[out++] = (char)value;
            i += 3;
        } else {
            text[out++] = text[i];
        }
    }
    text[out] = '\0';
    return out;
}

static unsigned long long moved;

static void count_bytes(void *user, unsigned long long done, unsigned long long total) {
    (void)user;
    (void)total;
    moved = done;
}

static void say_error(zv_client *c, int code) {
    printf("error %s %s\n", zv_error_name(code), zv_last_error(c));
}

static void say_frame(const zv_frame *frame) {
    printf("frame %u %s ", frame->code, frame->sender != NULL ? frame->sender : "-");
    print_escaped(frame->payload, frame->size);
    putchar('\n');
}

/* Waits up to ms for a file offer and fetches its file into local. */
static void fetch_offer(zv_client *c, int ms, const char *local) {
    zv_frame frame;
    int got;
    while ((got = zv_receive(c, ms, &frame)) == 1) {
        char file[256];
        int result;
        if (frame.code != ZV_CODE_OFFER) continue;
        result = zv_parse_offer(&frame, file, sizeof file, NULL, 0);
        if (result != ZV_OK) {
            printf("error %s the offer names no file that may be fetched: ",
                   zv_error_name(result));
            print_escaped(frame.payload, frame.size);
            putchar('\n');
            return;
        }
        moved = 0;
        result = zv_get(c, file, local, count_bytes, NULL);
        if (result == ZV_OK) {
            printf("got %llu\n", moved);
        } else {
            say_error(c, result);
        }
        return;
    }
    if (got == 0) {
        printf("timeout\n");
    } else {
        say_error(c, got);
    }
}

static void run(zv_client *c, char *line) {
    char *command = strtok(line, " ");
    char *rest = strtok(NULL, "");
    char *first = rest != NULL ? strtok(rest, " ") : NULL;
    char *tail = first != NULL ? strtok(NULL, "") : NULL;
    int result = ZV_OK;
    if (command == NULL) return;
    if (strcmp(command, "version") == 0) {
        printf("version %s\n", zv_version());
        return;
    }
    if (strcmp(command, "register") == 0 && first != NULL) {
        char name[ZV_NAME_SIZE];
        char *hwaddr = tail != NULL ? strtok(tail, " ") : NULL;
        char *address = hwaddr != NULL ? strtok(NULL, " ") : NULL;
        result = zv_register(c, atoi(first), hwaddr, address, name, sizeof name);
        if (result == ZV_OK) printf("name %s\n", name);
    } else if (strcmp(command, "send") == 0 && first != NULL && tail != NULL) {
        char *target = strtok(tail, " ");
        char *text = strtok(NULL, "");
        const size_t size = text != NULL ? unescape(text) : 0;
        result = zv_send(c, (unsigned)strtoul(first, NULL, 10), target, text, size);
        if (result == ZV_OK) printf("ok\n");
    } else if (strcmp(command, "receive") == 0 && first != NULL) {
        zv_frame frame;
        result = zv_receive(c, atoi(first), &frame);
        if (result == 1) say_frame(&frame);
        if (result == 0) printf("timeout\n");
        if (result >= 0) return;
    } else if (strcmp(command, "search") == 0 && first != NULL) {
        result = zv_search(c, first);
        if (result == ZV_OK) printf("ok\n");
    } else if (strcmp(command, "put") == 0 && first != NULL) {
        char name[256];
        moved = 0;
        result = zv_put(c, first, name, sizeof name, count_bytes, NULL);
        if (result == ZV_OK) printf("put %s %llu\n", name, moved);
    } else if (strcmp(command, "get") == 0 && first != NULL && tail != NULL) {
        moved = 0;
        result = zv_get(c, first, tail, count_bytes, NULL);
        if (result == ZV_OK) printf("got %llu\n", moved);
    } else if (strcmp(command, "delete") == 0 && first != NULL) {
        result = zv_delete(c, first);
        if (result == ZV_OK) printf("ok\n");
    } else if (strcmp(command, "offer") == 0 && first != NULL && tail != NULL) {
        fetch_offer(c, atoi(first), tail);
        return;
    } else if (strcmp(command, "timeout") == 0 && first != NULL) {
        result = zv_set_timeout(c, atoi(first));
        if (result == ZV_OK) printf("ok\n");
    } else if (strcmp(command, "status") == 0) {
        char error[512];
        char *document = NULL;
        size_t size = 0;
        result = zv_status(first, 3000, &document, &size, error, sizeof error);
        if (result == ZV_OK) {
            printf("status %zu\n", size);
            zv_free(document);
        } else {
            printf("error %s %s\n", zv_error_name(result), error);
        }
        return;
    } else if (strcmp(command, "discover") == 0 && first != NULL) {
        char address[16];
        char error[512];
        result = zv_discover(atoi(first), address, sizeof address, error, sizeof error);
        if (result == ZV_OK) printf("gateway %s\n", address);
        if (result == ZV_ETIMEDOUT) printf("timeout\n");
        if (result != ZV_OK && result != ZV_ETIMEDOUT) {
            printf("error %s %s\n", zv_error_name(result), error);
        }
        return;
    } else {
        printf("error ZV_EINVAL unknown command or missing argument: %s\n", command);
        return;
    }
    if (result < 0) say_error(c, result);
}

int main(int argc, char **argv) {
    char error[512];
    char line[4096];
    zv_client *c = NULL;
    int result;
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: zv_shell HOST [PORT]  (commands on standard input)\n");
        return 2;
    }
    result = zv_connect_error(argv[1], argc == 3 ? (unsigned)strtoul(argv[2], NULL, 10) : 0,
                              5000, &c, error, sizeof error);
    if (result != ZV_OK) {
        printf("error %s %s\n", zv_error_name(result), error);
        return 1;
    }
    printf("connected\n");
    fflush(stdout);
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (strcmp(line, "quit") == 0) break;
        run(c, line);
        fflush(stdout);
    }
    zv_close(c);
    return 0;
}
