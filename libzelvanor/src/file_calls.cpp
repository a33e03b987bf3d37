// The file service through one connection: put (create, then chunks one at a time, each
// answered before the next goes), get (a window of chunk requests, answered in order) and
// delete. Every answer waited for begins with the partner "-" these commands name, which no
// relayed frame can; frames of any other shape are kept for zv_receive.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libzelvanor/src/client.h"
#include "libzelvanor/src/text_out.h"
#include "wire/codes.h"

using zvl::Frame;
using zvl::TransferNames;

namespace {

// Requests of a download in flight. The gateway drops all queued output of a connection
// whose socket cannot take a new frame, so the answers of one window (about 1 KiB each)
// must fit in the socket buffers between the two: four fit in any default send buffer.
constexpr int kWindow = 4;
constexpr int kMaxWindow = 8;

struct CodeMatch {
    std::uint16_t a;
    std::uint16_t b;
    std::uint16_t command;  // whose 999 counts as the answer (0: none)
};

bool own_answer(const void* context, const Frame& frame) {
    const auto* want = static_cast<const CodeMatch*>(context);
    if (frame.code == kCodeFileError) {
        return want->command != 0 && zvl::is_file_error_for(frame.payload, want->command);
    }
    return (frame.code == want->a || frame.code == want->b) && zvl::is_own_answer(frame.payload);
}

struct GetMatch {
    const std::string* barrier;  // the echo's text, sent by this connection to itself
    const std::string* own_name;
};

bool get_answer(const void* context, const Frame& frame) {
    const auto* want = static_cast<const GetMatch*>(context);
    if (frame.code == kCodeChunk) return zvl::is_own_answer(frame.payload);
    // The gateway puts the true sender's name first: no peer can send this one.
    return frame.code == zvl::kCodeEcho && frame.payload == *want->own_name + " " + *want->barrier;
}

int wait_code(zv_client* c, std::uint16_t a, std::uint16_t b, std::uint16_t command,
              std::uint64_t deadline, Frame* out, const char* what) {
    const CodeMatch want{a, b, command};
    const int got = zvl::wait_for(c, own_answer, &want, deadline, out);
    if (got == 0) return zvl::fail(c, ZV_ETIMEDOUT, zvl::no_answer(c, what, c->timeout_ms));
    return got < 0 ? got : ZV_OK;
}

// The label a transfer carries (name A): the local file's own name, which the gateway only
// copies back. Bytes its splitter or a terminal could take otherwise become '_', and the
// label is cut short enough that a chunk frame always fits.
std::string label_of(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    std::string label;
    for (const char* p = base; *p != '\0' && label.size() < 64; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        label += byte < 0x20 || byte >= 0x7F || byte == '"' ? '_' : static_cast<char>(byte);
    }
    return label;
}

void report(zv_client* c, zv_progress_fn progress, void* user, std::uint64_t done,
            std::uint64_t total) {
    if (progress == nullptr) return;
    c->in_callback = true;
    progress(user, done, total);
    c->in_callback = false;
}

// typed: a name the caller's user gave (ZV_FLAG_TYPED_NAMES), which the gateway judges.
int check_remote(zv_client* c, const char* remote_name, bool typed) {
    if (remote_name == nullptr) return zvl::fail(c, ZV_EINVAL, "no file name");
    if (typed) {
        const std::size_t length = std::strlen(remote_name);
        if (length == 0 || length > 255 || std::strchr(remote_name, '"') != nullptr) {
            return zvl::fail(c, ZV_ENAME,
                             "a gateway file name is 1 to 255 bytes without a double quote");
        }
        return ZV_OK;
    }
    if (!zvl::name_is_plain(remote_name)) {
        return zvl::fail(c, ZV_ENAME,
                         "refused the gateway file name '" + zvl::shown(remote_name) +
                             "': only a plain name (no path, no leading dot, printable, at "
                             "most 255 bytes) is used");
    }
    return ZV_OK;
}

// This connection's name, for the echo that closes a download's first window; a
// connection that never registered registers with role 0 (which changes nothing).
int own_name(zv_client* c, std::uint64_t deadline) {
    if (!c->own_name.empty()) return ZV_OK;
    const int saved = c->timeout_ms;
    const int left = zvl::left_until(deadline);
    c->timeout_ms = left > 0 ? left : 1;
    const int result = zv_register(c, 0, nullptr, nullptr, nullptr, 0);
    c->timeout_ms = saved;
    return result;
}

struct Sink {
    zv_write_fn write;
    void* sink;
};

int download(zv_client* c, const TransferNames& names, int window, const Sink& sink,
             zv_progress_fn progress, void* user, std::uint64_t* moved) {
    // The gateway answers a request for a file it will not read with nothing at all. So the
    // first window goes out followed by a frame relayed to this connection's own name: it
    // comes back only after everything sent before it was handled, so if it arrives before
    // the chunks did, none is coming.
    std::uint64_t deadline = zvl::deadline_after(c->timeout_ms);
    if (const int named = own_name(c, deadline); named != ZV_OK) return named;
    const std::string barrier = "zv-get " + std::to_string(++c->echo_serial);
    std::string requests;
    std::uint64_t requested = 0;
    for (int i = 0; i < window; ++i, requested += zvl::kChunkSize) {
        zvl::append_frame(&requests, kCodeChunkRequest, zvl::chunk_request_text(names, requested));
    }
    zvl::append_frame(&requests, zvl::kCodeEcho, c->own_name + " " + barrier);
    if (const int sent = zvl::send_bytes(c, requests, deadline); sent != ZV_OK) return sent;

    int outstanding = window;
    int answered = 0;
    bool barrier_back = false;
    std::uint64_t offset = 0;
    const GetMatch want{&barrier, &c->own_name};
    Frame frame;
    while (true) {
        // Requests past the end of the file are harmless: they are answered with no bytes.
        requests.clear();
        for (; outstanding < window; ++outstanding, requested += zvl::kChunkSize) {
            zvl::append_frame(&requests, kCodeChunkRequest,
                              zvl::chunk_request_text(names, requested));
        }
        deadline = zvl::deadline_after(c->timeout_ms);
        if (!requests.empty()) {
            if (const int sent = zvl::send_bytes(c, requests, deadline); sent != ZV_OK) {
                return sent;
            }
        }
        const int got = zvl::wait_for(c, get_answer, &want, deadline, &frame);
        if (got < 0) return got;
        if (got == 0) return zvl::fail(c, ZV_ETIMEDOUT, zvl::no_answer(c, "chunk", c->timeout_ms));
        if (frame.code == zvl::kCodeEcho) {
            if (barrier_back) continue;
            barrier_back = true;
            if (answered < window) {
                return zvl::fail(c, ZV_ENOTSERVED,
                                 answered == 0
                                     ? "the gateway sends nothing of its file " + names.file +
                                           " (no such file, or one it will not read)"
                                     : "the gateway stopped sending its file " + names.file +
                                           " at " + std::to_string(offset) + " bytes");
            }
            continue;
        }
        --outstanding;
        ++answered;
        zvl::Chunk chunk;
        if (!zvl::parse_chunk(names, frame.payload, &chunk)) {
            return zvl::fail(
                c, ZV_EPROTOCOL,
                "the gateway sent a chunk that answers no request: " + zvl::shown(frame.payload));
        }
        // Answers come in request order: any other offset means one was lost, or the file
        // changed size meanwhile.
        if (chunk.offset != offset) {
            return zvl::fail(c, ZV_EPROTOCOL,
                             "the gateway sent the chunk at " + std::to_string(chunk.offset) +
                                 " where " + std::to_string(offset) + " was due");
        }
        // Only the end makes a chunk short; a short one without the end flag would leave
        // the next request's offset behind.
        if (chunk.data.size() < zvl::kChunkSize && !chunk.end) {
            return zvl::fail(c, ZV_EPROTOCOL,
                             "the gateway sent a short chunk without the end flag");
        }
        if (!chunk.data.empty() &&
            sink.write(sink.sink, chunk.data.data(), chunk.data.size()) != 0) {
            return zvl::fail(c, ZV_EFILE, "cannot write the local file");
        }
        offset += chunk.data.size();
        *moved = offset;
        report(c, progress, user, offset, 0);
        if (chunk.end) break;
    }
    // The answers still due (and the echo, when it is still out) come after this: they must
    // not reach zv_receive, so they are read and dropped now.
    deadline = zvl::deadline_after(c->timeout_ms);
    while (outstanding > 0 || !barrier_back) {
        const int got = zvl::wait_for(c, get_answer, &want, deadline, &frame);
        if (got <= 0) break;
        if (frame.code == zvl::kCodeEcho) {
            barrier_back = true;
        } else {
            --outstanding;
        }
    }
    return ZV_OK;
}

struct Source {
    zv_read_fn read;
    void* source;
};

// Fills buffer from the source until it is full or the source ends: false when it fails,
// or when the caller's cancel check says stop between two reads (a read that a signal broke
// off returns what it had).
bool read_piece(zv_client* c, const Source& source, std::string* buffer) {
    std::size_t filled = 0;
    buffer->resize(zvl::kChunkSize);
    while (filled < zvl::kChunkSize) {
        const long long got =
            source.read(source.source, buffer->data() + filled, zvl::kChunkSize - filled);
        if (got < 0 || static_cast<unsigned long long>(got) > zvl::kChunkSize - filled) {
            return false;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
        if (filled < zvl::kChunkSize && c->cancel != nullptr && c->cancel(c->cancel_user) != 0) {
            return false;
        }
    }
    buffer->resize(filled);
    return true;
}

int upload(zv_client* c, const std::string& label, const Source& source, std::uint64_t total,
           bool size_known, char* remote_name, size_t name_size, zv_progress_fn progress,
           void* user) {
    zvl::copy_result("", remote_name, name_size);
    // One chunk is read ahead, so that the chunk that ends the file goes out marked last
    // even when the size is not known. The first is read before anything is asked: a source
    // that cannot be read leaves nothing behind on the gateway.
    std::string current;
    std::string next;
    // A read that a signal broke off can look like the end of the input: the cancel check
    // comes before the read's own verdict.
    const bool read = read_piece(c, source, &current);
    if (zvl::cancelled(c)) return ZV_ECANCELED;
    if (!read) return zvl::fail(c, ZV_EFILE, "cannot read the source of '" + label + "'");
    TransferNames names{label, "", ""};
    std::uint64_t offset = 0;
    Frame answer;
    {
        const std::uint64_t deadline = zvl::deadline_after(c->timeout_ms);
        int result = zvl::send_frame(c, kCodeCreateFile, zvl::create_file_text(names), deadline);
        if (result == ZV_OK) {
            result = wait_code(c, kCodeChunkRequest, kCodeChunkRequest, kCodeCreateFile, deadline,
                               &answer, "answer to the file creation");
        }
        bool cancelled = false;
        if (result == ZV_ECANCELED) {
            // The file may be made already: its name is needed to take it away again.
            cancelled = true;
            const zv_cancel_fn check = c->cancel;
            c->cancel = nullptr;
            result = wait_code(c, kCodeChunkRequest, kCodeChunkRequest, kCodeCreateFile, deadline,
                               &answer, "answer to the file creation");
            c->cancel = check;
        }
        if (result != ZV_OK) return result;
        if (answer.code == kCodeFileError) {
            return zvl::fail(
                c, ZV_EREFUSED,
                zvl::file_error_text("create a file for '" + names.name_a + "'", answer.payload));
        }
        if (!zvl::parse_created(answer.payload, &names.file) || !zvl::name_is_plain(names.file)) {
            return zvl::fail(
                c, ZV_EPROTOCOL,
                "unexpected answer to the file creation: " + zvl::shown(answer.payload));
        }
        if (!zvl::copy_result(names.file, remote_name, name_size)) {
            return zvl::fail(c, ZV_ESPACE,
                             "the gateway's name " + names.file +
                                 " for the file does not fit "
                                 "the buffer");
        }
        if (cancelled) return zvl::fail(c, ZV_ECANCELED, "interrupted");
    }
    while (true) {
        // Waits notice a cancel only when they wait; an answer that was there already would
        // let the next chunk go out.
        if (zvl::cancelled(c)) return ZV_ECANCELED;
        bool read_ok = true;
        if (current.size() == zvl::kChunkSize) {
            read_ok = read_piece(c, source, &next);
        } else {
            next.clear();
        }
        if (zvl::cancelled(c)) return ZV_ECANCELED;
        if (!read_ok) {
            return zvl::fail(c, ZV_EFILE, "cannot read the source of '" + label + "'");
        }
        const bool last = next.empty();
        const std::uint64_t deadline = zvl::deadline_after(c->timeout_ms);
        int result = zvl::send_frame(
            c, kCodeChunk, zvl::chunk_write_payload(names, last, offset, current), deadline);
        // The gateway reports the chunk (199), then asks for the next (193) or confirms the
        // last (192).
        if (result == ZV_OK) {
            result = wait_code(c, kCodeChunkReport, kCodeChunkReport, kCodeChunk, deadline, &answer,
                               "chunk report");
        }
        if (result == ZV_OK && answer.code != kCodeFileError) {
            result = wait_code(c, kCodeChunkRequest, kCodeLastChunkWritten, kCodeChunk, deadline,
                               &answer, "answer to a chunk");
        }
        if (result != ZV_OK) return result;
        if (answer.code == kCodeFileError) {
            return zvl::fail(
                c, ZV_EREFUSED,
                zvl::file_error_text("write to its file " + names.file, answer.payload));
        }
        offset += current.size();
        // A source of unknown size reports 0 for it; a file, what it has turned out to be.
        report(c, progress, user, offset, !size_known ? 0 : total > offset ? total : offset);
        if (last) {
            if (answer.code != kCodeLastChunkWritten) {
                return zvl::fail(c, ZV_EPROTOCOL,
                                 "the gateway asked for more after the last chunk");
            }
            return ZV_OK;
        }
        std::uint64_t asked = 0;
        if (answer.code != kCodeChunkRequest ||
            !zvl::parse_next_request(answer.payload, names.file, &asked) || asked != offset) {
            return zvl::fail(c, ZV_EPROTOCOL,
                             "unexpected answer to a chunk: " + zvl::shown(answer.payload));
        }
        current.swap(next);
    }
}

long long read_file(void* source, void* buffer, size_t size) {
    auto* file = static_cast<std::FILE*>(source);
    const std::size_t got = std::fread(buffer, 1, size, file);
    return got == 0 && std::ferror(file) != 0 ? -1 : static_cast<long long>(got);
}

struct FileSink {
    std::FILE* file;
    int error;
};

int write_file(void* sink, const void* data, size_t size) {
    auto* file = static_cast<FileSink*>(sink);
    if (std::fwrite(data, 1, size, file->file) == size) return 0;
    file->error = errno;
    return -1;
}

int get_into(zv_client* c, const char* remote_name, int window, const Sink& sink,
             zv_progress_fn progress, void* user) {
    if (window < 0 || window > kMaxWindow) {
        return zvl::fail(c, ZV_EINVAL, "a window is 1 to " + std::to_string(kMaxWindow));
    }
    const TransferNames names{"", "", remote_name};
    std::uint64_t moved = 0;
    return download(c, names, window == 0 ? kWindow : window, sink, progress, user, &moved);
}

int delete_file(zv_client* c, const char* remote_name) {
    const std::uint64_t deadline = zvl::deadline_after(c->timeout_ms);
    int result = zvl::send_frame(c, kCodeDeleteFile, zvl::delete_text(remote_name), deadline);
    Frame answer;
    if (result == ZV_OK) {
        result = wait_code(c, kCodeFileDeleted, kCodeFileDeleted, kCodeDeleteFile, deadline,
                           &answer, "answer to the deletion");
    }
    if (result != ZV_OK) return result;
    if (answer.code == kCodeFileError) {
        return zvl::fail(
            c, ZV_EREFUSED,
            zvl::file_error_text("delete '" + std::string(remote_name) + "'", answer.payload));
    }
    return ZV_OK;
}

}  // namespace

extern "C" {

int zv_put(zv_client* c, const char* local_path, char* remote_name, size_t name_size,
           zv_progress_fn progress, void* user) {
    if (const int state = zvl::usable(c); state != ZV_OK) return state;
    zvl::copy_result("", remote_name, name_size);
    if (local_path == nullptr) return zvl::fail(c, ZV_EINVAL, "no local file");
    std::FILE* file = std::fopen(local_path, "rb");
    if (file == nullptr) {
        return zvl::fail(c, ZV_EFILE,
                         "cannot open '" + std::string(local_path) + "': " + std::strerror(errno));
    }
    std::uint64_t total = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        if (size > 0) total = static_cast<std::uint64_t>(size);
    }
    std::rewind(file);
    int result = upload(c, label_of(local_path), Source{read_file, file}, total, true, remote_name,
                        name_size, progress, user);
    if (result == ZV_EFILE) {
        result = zvl::fail(c, ZV_EFILE, "cannot read '" + std::string(local_path) + "'");
    }
    std::fclose(file);
    return result;
}

int zv_put_stream(zv_client* c, const char* label, zv_read_fn read, void* source,
                  unsigned long long total, char* remote_name, size_t name_size,
                  zv_progress_fn progress, void* user) {
    if (const int state = zvl::usable(c); state != ZV_OK) return state;
    zvl::copy_result("", remote_name, name_size);
    if (read == nullptr) return zvl::fail(c, ZV_EINVAL, "no source to read");
    return upload(c, label_of(label == nullptr ? "" : label), Source{read, source}, total,
                  total != 0, remote_name, name_size, progress, user);
}

int zv_get(zv_client* c, const char* remote_name, const char* local_path, zv_progress_fn progress,
           void* user) {
    if (const int state = zvl::usable(c); state != ZV_OK) return state;
    if (const int name = check_remote(c, remote_name, false); name != ZV_OK) return name;
    if (local_path == nullptr || *local_path == '\0') {
        return zvl::fail(c, ZV_EINVAL, "no local file");
    }
    const std::string part = std::string(local_path) + ".part";
    FileSink file{std::fopen(part.c_str(), "wb"), 0};
    if (file.file == nullptr) {
        return zvl::fail(c, ZV_EFILE, "cannot create '" + part + "': " + std::strerror(errno));
    }
    const TransferNames names{label_of(local_path), "", remote_name};
    std::uint64_t moved = 0;
    int result = download(c, names, kWindow, Sink{write_file, &file}, progress, user, &moved);
    if (result == ZV_EFILE && file.error != 0) {
        result = zvl::fail(
            c, ZV_EFILE, std::string("cannot write the local file: ") + std::strerror(file.error));
    }
    if (std::fclose(file.file) != 0 && result == ZV_OK) {
        result = zvl::fail(c, ZV_EFILE, "cannot write '" + part + "': " + std::strerror(errno));
    }
    if (result == ZV_OK && std::rename(part.c_str(), local_path) != 0) {
        result = zvl::fail(
            c, ZV_EFILE,
            "cannot rename '" + part + "' to '" + local_path + "': " + std::strerror(errno));
    }
    if (result != ZV_OK) std::remove(part.c_str());
    return result;
}

int zv_get_stream(zv_client* c, const char* remote_name, int window, zv_write_fn write, void* sink,
                  zv_progress_fn progress, void* user) {
    if (const int state = zvl::usable(c); state != ZV_OK) return state;
    const bool typed = (c->flags & ZV_FLAG_TYPED_NAMES) != 0;
    if (const int name = check_remote(c, remote_name, typed); name != ZV_OK) return name;
    if (write == nullptr) return zvl::fail(c, ZV_EINVAL, "no sink to write to");
    return get_into(c, remote_name, window, Sink{write, sink}, progress, user);
}

int zv_delete(zv_client* c, const char* remote_name) {
    if (const int state = zvl::usable(c); state != ZV_OK) return state;
    if (const int name = check_remote(c, remote_name, false); name != ZV_OK) return name;
    return delete_file(c, remote_name);
}

int zv_delete_name(zv_client* c, const char* remote_name) {
    if (const int state = zvl::usable(c); state != ZV_OK) return state;
    const bool typed = (c->flags & ZV_FLAG_TYPED_NAMES) != 0;
    if (const int name = check_remote(c, remote_name, typed); name != ZV_OK) return name;
    return delete_file(c, remote_name);
}

}  // extern "C"
