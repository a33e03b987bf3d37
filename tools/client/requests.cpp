#include "tools/client/requests.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/platform.h"

namespace zvc {
namespace {

Result io_result(IoStatus status) {
    Result result;
    result.outcome = Outcome::Io;
    result.io = status;
    return result;
}

Result protocol_result(std::string message) {
    Result result;
    result.outcome = Outcome::Protocol;
    result.message = std::move(message);
    return result;
}

// action: what the gateway was asked to do, as words that follow "could not".
Result gateway_error(const std::string& action, const Frame& frame) {
    Result result;
    result.outcome = Outcome::GatewayError;
    result.message = gateway_failure_text(action, frame.payload);
    return result;
}

bool stop_requested(const ClientConnection& connection) {
    return connection.interruptible && platform::interrupt_received() != 0;
}

// A read of the source failed: a signal that broke off a read of a pipe or terminal is an
// interruption, anything else the file's fault.
Result read_failure(const ClientConnection* connection, const std::string& name) {
    Result result;
    if (stop_requested(*connection)) {
        result = io_result(IoStatus::Interrupted);
    } else {
        result.outcome = Outcome::Local;
        result.message = std::string("cannot read the local file: ") + std::strerror(errno);
    }
    result.name = name;
    return result;
}

std::string quoted_if_needed(const std::string& text) {
    return text.find_first_of(" \t\r\n\v\f") == std::string::npos ? text : "\"" + text + "\"";
}

}  // namespace

namespace {

// Which frames a wait is for; every other frame is passed over (to `passed`, when given).
using FrameMatch = bool (*)(const void* context, const Frame& frame);

IoStatus wait_for_frame(ClientConnection* connection, FrameMatch match, const void* match_context,
                        int timeout_ms, Frame* out, FrameFn passed, void* passed_context) {
    const std::uint64_t deadline = platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
    while (true) {
        const std::uint64_t now = platform::tick_ms();
        const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        const IoStatus status = client_recv_frame(connection, out, left);
        if (status != IoStatus::Ok || match(match_context, *out)) return status;
        if (passed != nullptr) passed(passed_context, *out);
    }
}

struct CodeMatch {
    std::uint16_t a;
    std::uint16_t b;
    std::uint16_t request;  // the command a 999 must name; 0: no 999 is awaited
    const ClientConnection* connection;
};

// The gateway's 999 for this client's command: "- CODE \"why\"". A peer's relayed 999
// begins with its own name instead.
bool is_file_error_for(const Frame& frame, std::uint16_t request) {
    const std::vector<std::string> words = split_words(frame.payload);
    return words.size() >= 2 && words[0] == kNoPartner && words[1] == std::to_string(request);
}

// Whether a frame of an awaited code has the shape the gateway gives that answer. The
// answers to the file commands begin with the partner word the client sent (kNoPartner),
// which no peer's name can be; the registration answer is a name alone, the one this
// connection was given when it has one.
bool answer_shape(const CodeMatch& want, const Frame& frame) {
    switch (frame.code) {
        case kCodeRegisterAnswer:
            return is_register_answer(*want.connection, frame);
        case kCodeFileDeleted:
            return frame.payload == std::string(kNoPartner) + " OK";
        case kCodeEcho:
            return true;  // matched against its own text by the caller
        default:
            return frame.payload.size() > kNoPartner.size() &&
                   frame.payload.compare(0, kNoPartner.size(), kNoPartner) == 0 &&
                   frame.payload[kNoPartner.size()] == ' ';
    }
}

bool code_matches(const void* context, const Frame& frame) {
    const auto* want = static_cast<const CodeMatch*>(context);
    if (frame.code == kCodeFileError) {
        return want->request != 0 && is_file_error_for(frame, want->request);
    }
    return (frame.code == want->a || frame.code == want->b) && answer_shape(*want, frame);
}

bool echo_matches(const void* context, const Frame& frame) {
    return frame.code == kCodeEcho && frame.payload == *static_cast<const std::string*>(context);
}

}  // namespace

IoStatus wait_for_code(ClientConnection* connection, std::uint16_t a, std::uint16_t b,
                       std::uint16_t request, int timeout_ms, Frame* out) {
    const CodeMatch want{a, b, request, connection};
    const IoStatus status =
        wait_for_frame(connection, code_matches, &want, timeout_ms, out, nullptr, nullptr);
    if (status == IoStatus::Ok && out->code == kCodeRegisterAnswer) {
        connection->own_name = out->payload;
    }
    return status;
}

bool is_register_answer(const ClientConnection& connection, const Frame& frame) {
    return frame.code == kCodeRegisterAnswer && is_peer_name(frame.payload) &&
           (connection.own_name.empty() || frame.payload == connection.own_name);
}

std::string gateway_failure_text(const std::string& action, const std::string& payload) {
    // The gateway's four texts, as a person would say them; it sends "File not exist." for
    // a name it refuses too, which is no file this client may touch.
    struct Words {
        const char* text;
        const char* words;
    };
    static constexpr Words kWords[] = {
        {"File not exist.", "no such file"},
        {"Cannnot open file.", "it cannot open the file"},
        {"Seek file error.", "it cannot seek in the file"},
        {"Write file error.", "it cannot write the file (a full disk?)"},
    };
    const std::vector<std::string> words = split_words(payload);
    std::string sentence = "the gateway could not " + action;
    if (words.size() >= 3) {
        for (const Words& known : kWords) {
            if (words[2] == known.text) {
                sentence += ": ";
                sentence += known.words;
                break;
            }
        }
        return sentence + " (answer 999 to command " + escape_payload(words[1]) + ": \"" +
               escape_payload(words[2]) + "\")";
    }
    return sentence + " (answer 999: " + escape_payload(payload) + ")";
}

Result register_peer(ClientConnection* connection, const std::string& text, int timeout_ms) {
    IoStatus status = client_send_frame(connection, kCodeRegister, text, timeout_ms);
    if (status != IoStatus::Ok) return io_result(status);
    Frame answer;
    status =
        wait_for_code(connection, kCodeRegisterAnswer, kCodeRegisterAnswer, 0, timeout_ms, &answer);
    if (status != IoStatus::Ok) return io_result(status);
    Result result;
    result.name = answer.payload;
    return result;
}

Result sync_with_gateway(ClientConnection* connection, int timeout_ms) {
    return register_peer(connection, "0", timeout_ms);
}

Result echo_barrier(ClientConnection* connection, const std::string& own_name,
                    const std::string& text, int timeout_ms, FrameFn fn, void* fn_context) {
    IoStatus status = client_send_frame(connection, kCodeEcho, own_name + " " + text, timeout_ms);
    if (status != IoStatus::Ok) return io_result(status);
    const std::string expected = own_name + " " + text;
    Frame frame;
    status =
        wait_for_frame(connection, echo_matches, &expected, timeout_ms, &frame, fn, fn_context);
    return status == IoStatus::Ok ? Result{} : io_result(status);
}

namespace {

struct DeviceCollector {
    DeviceList* list;
    DeviceFn fn;
    void* fn_context;
};

void collect_device(void* context, const Frame& frame) {
    auto* collector = static_cast<DeviceCollector*>(context);
    const DeviceChange change =
        apply_device_frame(collector->list, frame.code, frame.payload, std::time(nullptr), true);
    if (change.event != DeviceEvent::None && collector->fn != nullptr) {
        collector->fn(collector->fn_context, change);
    }
}

}  // namespace

Result watch_devices(ClientConnection* connection, int timeout_ms, DeviceList* list, DeviceFn fn,
                     void* fn_context) {
    Result registered = register_peer(connection, "3", timeout_ms);
    if (registered.outcome != Outcome::Ok) return registered;
    DeviceCollector collector{list, fn, fn_context};
    Result listed = echo_barrier(connection, registered.name, "devices", timeout_ms, collect_device,
                                 &collector);
    listed.name = registered.name;
    return listed;
}

Result delete_remote(ClientConnection* connection, const std::string& name, int timeout_ms) {
    const std::string text = std::string(kNoPartner) + " " + quoted_if_needed(name);
    IoStatus status = client_send_frame(connection, kCodeDeleteFile, text, timeout_ms);
    if (status != IoStatus::Ok) return io_result(status);
    Frame answer;
    status = wait_for_code(connection, kCodeFileDeleted, kCodeFileDeleted, kCodeDeleteFile,
                           timeout_ms, &answer);
    if (status != IoStatus::Ok) return io_result(status);
    if (answer.code == kCodeFileError) return gateway_error("delete '" + name + "'", answer);
    return Result{};
}

Result download(ClientConnection* connection, const TransferNames& names, std::FILE* sink,
                int window, int timeout_ms, ProgressFn progress, void* progress_context) {
    // The gateway answers a request for a file it cannot read with nothing at all. So the
    // first window of requests goes out behind a registration, whose answer names this
    // connection, and is followed by a frame relayed to that name: it comes back only after
    // everything sent before it was handled, so if it arrives before the chunks do, none
    // is coming.
    std::string requests = encode_frame(kCodeRegister, "0");
    std::uint64_t requested = 0;  // offset of the next request to send
    for (int i = 0; i < window; ++i, requested += kChunkSize) {
        append_frame(&requests, kCodeChunkRequest,
                     chunk_request_text(names, requested, kChunkSize));
    }
    int outstanding = window;
    const int behind_barrier = window;
    IoStatus status = client_send(connection, requests, timeout_ms);
    Frame frame;
    if (status == IoStatus::Ok) {
        status = wait_for_code(connection, kCodeRegisterAnswer, kCodeRegisterAnswer, 0, timeout_ms,
                               &frame);
    }
    const std::string barrier = frame.payload + " get";
    if (status == IoStatus::Ok) {
        status = client_send_frame(connection, kCodeEcho, barrier, timeout_ms);
    }
    if (status != IoStatus::Ok) return io_result(status);

    Result result;
    std::uint64_t offset = 0;  // where the next chunk to arrive belongs
    int answered = 0;          // chunk answers so far
    bool barrier_back = false;
    while (true) {
        // Requests past the end of the file are harmless: they are answered with no bytes.
        requests.clear();
        for (; outstanding < window; ++outstanding, requested += kChunkSize) {
            append_frame(&requests, kCodeChunkRequest,
                         chunk_request_text(names, requested, kChunkSize));
        }
        status = IoStatus::Ok;
        if (!requests.empty()) status = client_send(connection, requests, timeout_ms);
        if (status == IoStatus::Ok) {
            status = wait_for_code(connection, kCodeChunk, kCodeEcho, 0, timeout_ms, &frame);
        }
        if (status != IoStatus::Ok) {
            Result failed = io_result(status);
            failed.bytes = offset;
            return failed;
        }
        if (frame.code == kCodeEcho) {
            // Anything else of this code is some peer's frame, and passed over.
            if (barrier_back || frame.payload != barrier) continue;
            barrier_back = true;
            if (answered < behind_barrier) {
                Result failed;
                failed.outcome = Outcome::NotServed;
                failed.bytes = offset;
                failed.message = answered == 0 ? "the gateway sends nothing of this file"
                                               : "the gateway stopped sending this file at " +
                                                     std::to_string(offset) + " bytes";
                return failed;
            }
            continue;
        }
        --outstanding;
        ++answered;
        Chunk chunk;
        if (!parse_chunk(names, frame.payload, &chunk)) {
            return protocol_result("the gateway sent a chunk frame that answers no request: " +
                                   escape_payload(frame.payload.substr(0, 120)));
        }
        // Answers come in request order, so any other offset means an answer was lost or
        // the file changed size during the download.
        if (chunk.offset != offset) {
            return protocol_result("the gateway sent the chunk at " + std::to_string(chunk.offset) +
                                   " where " + std::to_string(offset) + " was due");
        }
        // Only the end of the file makes a chunk short; a short chunk without the end flag
        // would leave the next request's offset behind (and an empty one could repeat
        // forever).
        if (chunk.data.size() < kChunkSize && !chunk.end) {
            return protocol_result("the gateway sent a short chunk without the end flag");
        }
        if (!chunk.data.empty() &&
            std::fwrite(chunk.data.data(), 1, chunk.data.size(), sink) != chunk.data.size()) {
            Result failed;
            failed.outcome = Outcome::Local;
            failed.message = "cannot write the local file";
            failed.bytes = offset;
            return failed;
        }
        offset += chunk.data.size();
        if (progress != nullptr) progress(progress_context, offset, -1);
        if (chunk.end) break;
    }
    result.bytes = offset;
    return result;
}

Result upload(ClientConnection* connection, const std::string& label, std::FILE* source,
              std::int64_t total, int timeout_ms, ProgressFn progress, void* progress_context) {
    // One chunk is read ahead, so that the chunk that ends the file goes out marked last
    // even when the size is not known in advance. The first is read before anything is
    // asked of the gateway: a source that cannot be read then leaves nothing behind there.
    std::string current(kChunkSize, '\0');
    std::string next(kChunkSize, '\0');
    current.resize(std::fread(current.data(), 1, kChunkSize, source));
    // A console read that Ctrl-C broke off can look like the end of the input.
    if (std::ferror(source) != 0 || stop_requested(*connection)) {
        return read_failure(connection, "");
    }

    TransferNames names{label, "", ""};
    IoStatus status =
        client_send_frame(connection, kCodeCreateFile, create_file_text(names), timeout_ms);
    Frame answer;
    bool interrupted = false;
    if (status == IoStatus::Ok) {
        status = wait_for_code(connection, kCodeChunkRequest, kCodeChunkRequest, kCodeCreateFile,
                               timeout_ms, &answer);
        if (status == IoStatus::Interrupted) {
            // The file may be made already: its name is needed to take it away again.
            interrupted = true;
            connection->interruptible = false;
            status = wait_for_code(connection, kCodeChunkRequest, kCodeChunkRequest,
                                   kCodeCreateFile, timeout_ms, &answer);
        }
    }
    if (status != IoStatus::Ok) return io_result(interrupted ? IoStatus::Interrupted : status);
    if (answer.code == kCodeFileError) {
        return gateway_error("create a file for '" + label + "'", answer);
    }
    // "partner \"A\" \"B\" NAME mode 0 0 1024"
    const std::vector<std::string> created = split_words(answer.payload);
    if (created.size() != 8 || created[0] != kNoPartner || created[3].empty()) {
        return protocol_result("unexpected answer to the file creation: " +
                               escape_payload(answer.payload));
    }
    names.file = created[3];
    if (interrupted || stop_requested(*connection)) {
        Result stopped = io_result(IoStatus::Interrupted);
        stopped.name = names.file;
        return stopped;
    }

    Result result;
    result.name = names.file;
    std::uint64_t offset = 0;
    // Every failure from here on names the file, which the caller then takes away.
    auto failed = [&names, &offset](Result failure) {
        failure.name = names.file;
        failure.bytes = offset;
        return failure;
    };
    while (true) {
        // Waits notice a signal only when they wait; an answer that was there already
        // would let the next chunk go out.
        if (stop_requested(*connection)) return failed(io_result(IoStatus::Interrupted));
        next.resize(kChunkSize);
        next.resize(current.size() == kChunkSize ? std::fread(next.data(), 1, kChunkSize, source)
                                                 : 0);
        if (std::ferror(source) != 0 || stop_requested(*connection)) {
            return failed(read_failure(connection, names.file));
        }
        const bool last = next.empty();
        status = client_send_frame(connection, kCodeChunk,
                                   chunk_write_payload(names, last, offset, current), timeout_ms);
        // The gateway reports the chunk (199), then asks for the next one (193) or confirms
        // the last (192).
        if (status == IoStatus::Ok) {
            status = wait_for_code(connection, kCodeChunkReport, kCodeChunkReport, kCodeChunk,
                                   timeout_ms, &answer);
        }
        if (status == IoStatus::Ok && answer.code != kCodeFileError) {
            status = wait_for_code(connection, kCodeChunkRequest, kCodeLastChunkWritten, kCodeChunk,
                                   timeout_ms, &answer);
        }
        if (status != IoStatus::Ok) return failed(io_result(status));
        if (answer.code == kCodeFileError) {
            return failed(gateway_error("write to its file " + names.file, answer));
        }
        offset += current.size();
        if (progress != nullptr) progress(progress_context, offset, total);
        if (last) {
            if (answer.code != kCodeLastChunkWritten) {
                return failed(protocol_result("the gateway asked for more after the last chunk"));
            }
            break;
        }
        const std::vector<std::string> words = split_words(answer.payload);
        std::uint64_t asked = 0;
        if (answer.code != kCodeChunkRequest || words.size() != 8 ||
            !parse_unsigned(words[6], UINT64_MAX, &asked) || asked != offset) {
            return failed(
                protocol_result("unexpected answer to a chunk: " + escape_payload(answer.payload)));
        }
        current.swap(next);
    }
    result.bytes = offset;
    return result;
}

}  // namespace zvc
