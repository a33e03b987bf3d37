#include "tools/client/device.h"

#include <zelvanor.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/file_rules.h"
#include "platform/platform.h"
#include "platform/private_files.h"
#include "tools/client/announce_listener.h"
#include "tools/client/device_list.h"
#include "tools/client/text.h"
#include "wire/codes.h"
#include "wire/limits.h"

namespace zvc {
namespace {

// The gateway admits at most this many connections from one address other than loopback.
constexpr int kShareOfOneAddress = static_cast<int>(kMaxClientsPerAddress);
// One search sends one datagram from each of the gateway's addresses; those that follow
// the first within this time are the same search.
constexpr std::uint64_t kSameSearchMs = 3000;
// The gateway forgets a search after two of its 10-second announcement ticks at most.
constexpr std::uint64_t kSearchPendingMs = kSearchLifetimeMs;
// A device of this process leaves the gateway's last place for one address free: answering a
// search takes a second connection for a moment, and with all 16 held no device could.
constexpr int kDevicesPerAddress = kShareOfOneAddress - 1;
// Each device answers at most one search in this time: a search costs a connection and a
// registration at the gateway, and anyone on the segment can send one.
constexpr std::uint64_t kAnswerEveryMs = 5000;
// Files handed over while one is being fetched wait in line, this many at most.
constexpr std::size_t kFetchesWaiting = 4;
// A kept file whose name is taken gets NAME-1 ... NAME-99 (before its extension).
constexpr int kMaxNumbered = 99;
// The blocks a chunk may take beyond its bytes, as the gateway counts its own writes.
constexpr std::uint64_t kChunkAllowance = 4096;
// The frame a device relays to its own name to learn whether its connection still carries
// frames: a code no command uses, and this text.
constexpr unsigned kProbeCode = 65535;
constexpr std::string_view kProbeText = "device-probe";

// A file a tool handed over (202), fetched one chunk at a time.
struct Fetch {
    bool active = false;
    std::string tool;    // who handed it over: every request and chunk of it names the tool
    std::string file;    // the gateway file
    std::string folder;  // where it is kept
    std::string wanted;  // the name the tool asked for
    std::string path;    // where it ends up (wanted, or a numbered name when that is taken)
    std::string part;    // where it is written meanwhile
    std::FILE* out = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t deadline = 0;
};

struct Slot {
    int number = 1;  // 1 to --count
    std::string hwaddr;
    zv_client* conn = nullptr;
    std::string peer;  // the gateway's address and port, for messages
    bool registered = false;
    std::string name;
    std::string answered;             // the search target this connection registered with
    std::string pending_target;       // a search heard while not registered
    std::uint64_t pending_until = 0;  // when the gateway has surely forgotten it
    int attempt = 0;
    std::uint64_t next_try = 0;
    std::uint64_t probe_deadline = 0;  // 0: no probe outstanding
    std::string last_failure;          // said once, until it changes
    Fetch fetch;
    std::deque<std::string> waiting;     // the 202s' texts that came while fetching, oldest first
    std::uint64_t last_answer_ms = 0;    // when it last answered a search
    bool has_answered = false;           // last_answer_ms means something
    std::uint64_t dropped_searches = 0;  // over the ration, not yet said
    std::string deferred_target;         // a search that came while fetching
    std::uint64_t deferred_until = 0;
    bool held_back_said = false;  // kDevicesPerAddress was said for this device
};

struct DeviceRun {
    explicit DeviceRun(const Options& given) : options(given) {}
    const Options& options;
    bool discover = true;
    std::string gateway;    // where connections go; empty until an announcement is heard
    std::string candidate;  // another announced address, for when the current one fails
    AnnounceListener listener;
    bool listening = false;
    std::vector<Slot> slots;
    RejectionQuota quota;
    std::string last_search;
    std::uint64_t last_search_ms = 0;
    bool address_bind_said = false;
};

std::string display_name(const Slot& slot) {
    return slot.registered ? slot.name : "-";
}

void say(const DeviceRun& run, const Slot* slot, const std::string& text) {
    if (slot != nullptr && run.slots.size() > 1) {
        std::fprintf(stderr, "quorvel-client: device %d: %s\n", slot->number, text.c_str());
    } else {
        std::fprintf(stderr, "quorvel-client: device: %s\n", text.c_str());
    }
    std::fflush(stderr);
}

// name is the gateway's answer 24, which a hostile gateway fills as it likes.
void print_event(const std::string& name, const std::string& text) {
    std::printf("%s %s\n", escape_payload(name).c_str(), text.c_str());
    std::fflush(stdout);
}

std::string address_text(std::uint32_t addr_net) {
    char text[16];
    platform::inet_to_text(addr_net, text);
    return text;
}

std::uint32_t local_address(zv_client* conn) {
    return platform::socket_local_address(static_cast<sock_t>(zv_fileno(conn)));
}

// ---- the file a tool hands over ----

void fetch_end(Fetch* fetch, bool keep) {
    if (fetch->out != nullptr) std::fclose(fetch->out);
    fetch->out = nullptr;
    if (!keep && !fetch->part.empty()) std::remove(fetch->part.c_str());
    fetch->part.clear();
    fetch->active = false;
}

bool fetch_request(DeviceRun* run, Slot* slot) {
    Fetch& fetch = slot->fetch;
    fetch.deadline = platform::tick_ms() + static_cast<std::uint64_t>(run->options.timeout_ms);
    return zv_request_chunk(slot->conn, fetch.tool.c_str(), fetch.file.c_str(),
                            fetch.wanted.c_str(), fetch.offset) == ZV_OK;
}

// NAME, NAME-1, NAME-2 ...: the number goes before the extension, so the kept file still
// opens with what opened the original.
std::string numbered_name(const std::string& name, int number) {
    if (number == 0) return name;
    const std::size_t dot = name.rfind('.');
    const std::size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
    return name.substr(0, cut) + "-" + std::to_string(number) + name.substr(cut);
}

bool name_taken(const std::filesystem::path& path) {
    std::error_code failed;
    return std::filesystem::symlink_status(path, failed).type() !=
               std::filesystem::file_type::not_found ||
           (failed && failed != std::errc::no_such_file_or_directory);
}

bool room_for(const std::string& folder, std::uint64_t bytes, std::uint64_t files) {
    platform::SpaceFacts space{};
    // A file system that cannot say how full it is is not held to the reserve, as at the
    // gateway.
    return !platform::space_of_folder(folder.c_str(), &space) ||
           platform::space_allows(space, bytes, files);
}

// The notice 202 reads TOOL "FILE" "NAME" EXTRA: the tool, the gateway file to fetch and
// the name to keep it under. Both names come from the network: FILE is asked for only as a
// plain name, as the gateway gives them, and NAME is kept only as a plain name in the
// folder, so that no notice reaches a file of this user elsewhere or replaces one here.
// The names are already judged.
void fetch_begin(DeviceRun* run, Slot* slot, const std::string& tool, const std::string& file,
                 const std::string& wanted) {
    std::filesystem::path folder(run->options.files);
    if (run->slots.size() > 1) folder /= "device-" + std::to_string(slot->number);
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    Fetch& fetch = slot->fetch;
    fetch = Fetch{};
    fetch.tool = tool;
    fetch.file = file;
    fetch.folder = folder.string();
    fetch.wanted = wanted;
    if (!room_for(fetch.folder, 0, 1)) {
        say(*run, slot,
            "refused the file '" + file + "': " + fetch.folder +
                " would keep less than its reserve of free space");
        return;
    }
    // The part file is made only where neither it nor the name it will get exists; a name
    // that is taken gets the next free number.
    int error_number = 0;
    for (int number = 0; number <= kMaxNumbered && fetch.out == nullptr; ++number) {
        const std::filesystem::path kept = folder / numbered_name(wanted, number);
        if (name_taken(kept)) continue;
        fetch.path = kept.string();
        fetch.part = fetch.path + ".part";
        fetch.out = platform::create_private_file(fetch.part.c_str(), &error_number);
        if (fetch.out == nullptr && error_number != EEXIST) break;
    }
    if (fetch.out == nullptr) {
        say(*run, slot,
            "cannot fetch '" + file + "': " +
                (error_number == EEXIST || error_number == 0
                     ? "the names '" + escape_payload(wanted) + "' to '" +
                           escape_payload(numbered_name(wanted, kMaxNumbered)) + "' are taken"
                     : "cannot create '" + escape_payload(fetch.part) +
                           "': " + std::strerror(error_number)));
        fetch.part.clear();
        return;
    }
    fetch.active = true;
    if (!fetch_request(run, slot)) fetch_end(&fetch, false);
}

// The file word of an offer whose name the library refused, for the message: the word after
// the tool, without its quotes.
std::string file_word(std::string_view text) {
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) return "";
    text.remove_prefix(blank + 1);
    if (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
        return std::string(text.substr(0, text.find('"')));
    }
    return std::string(text.substr(0, text.find(' ')));
}

// A notice 202 (its whole text, as the gateway sent it): fetched now, put in line behind
// the fetch in progress, or refused. Whether it names a file, and a plain one, is the
// library's rule; the name to keep it under is this device's (a local file name: blanks
// are fine).
void fetch_start(DeviceRun* run, Slot* slot, const std::string& text, bool queued) {
    const zv_frame offer{ZV_CODE_OFFER, nullptr, text.data(), text.size()};
    std::string file(ZV_MAX_PAYLOAD + 1, '\0');
    std::string wanted(ZV_MAX_PAYLOAD + 1, '\0');
    const int parsed =
        zv_parse_offer(&offer, file.data(), file.size(), wanted.data(), wanted.size());
    const std::string tool = text.substr(0, text.find(' '));
    if (parsed == ZV_ENAME) {
        say(*run, slot,
            "refused " + escape_payload(tool) + "'s file '" + escape_payload(file_word(text)) +
                "': only a plain name of the gateway's (no path, no leading dot, printable, "
                "at most 255 bytes) is fetched");
        return;
    }
    if (parsed != ZV_OK) {
        say(*run, slot, "a notice 202 without a file to fetch: " + escape_payload(text));
        return;
    }
    file.resize(std::strlen(file.c_str()));
    wanted.resize(std::strlen(wanted.c_str()));
    if (!plain_file_name(wanted, true)) {
        say(*run, slot,
            "refused " + tool + "'s file '" + file + "': the name to keep it under, '" +
                escape_payload(wanted) +
                "', is no plain name (no path, no leading dot, printable, at most 255 bytes)");
        return;
    }
    if (slot->fetch.active && !queued) {
        if (slot->waiting.size() >= kFetchesWaiting) {
            say(*run, slot,
                "passed over " + tool + "'s file '" + file + "': '" + slot->fetch.file +
                    "' is being fetched and " + std::to_string(kFetchesWaiting) +
                    " more wait in line");
            return;
        }
        slot->waiting.push_back(text);
        return;
    }
    fetch_begin(run, slot, tool, file, wanted);
}

// The next file in line, once nothing is being fetched.
void fetch_next(DeviceRun* run, Slot* slot) {
    while (!slot->fetch.active && !slot->waiting.empty()) {
        const std::string text = slot->waiting.front();
        slot->waiting.pop_front();
        fetch_start(run, slot, text, true);
    }
}

void fetch_stop(DeviceRun* run, Slot* slot, const std::string& why) {
    say(*run, slot, "stopped fetching '" + slot->fetch.file + "': " + why + "; nothing is kept");
    fetch_end(&slot->fetch, false);
}

// The part file gets its name without replacing anything: a name that was taken meanwhile
// gets the next free number.
bool fetch_keep(DeviceRun* run, Slot* slot) {
    Fetch& fetch = slot->fetch;
    const std::filesystem::path folder(fetch.folder);
    for (int number = 0; number <= kMaxNumbered; ++number) {
        const std::string name = numbered_name(fetch.wanted, number);
        const std::string path = (folder / name).string();
        if (number == 0 && path != fetch.path) continue;  // taken when the fetch began
        int error_number = 0;
        switch (platform::keep_file_as(fetch.part.c_str(), path.c_str(), &error_number)) {
            case platform::KeepResult::Kept:
                if (number > 0) {
                    say(*run, slot,
                        "'" + escape_payload(fetch.wanted) + "' is taken: '" + fetch.file +
                            "' is kept as '" + escape_payload(name) + "'");
                }
                fetch.path = path;
                fetch.part.clear();
                return true;
            case platform::KeepResult::Taken:
                continue;
            case platform::KeepResult::Failed:
                say(*run, slot,
                    "cannot keep '" + escape_payload(path) + "': " + std::strerror(error_number));
                return false;
        }
    }
    say(*run, slot, "cannot keep '" + fetch.file + "': every numbered name is taken");
    return false;
}

// The chunk of the file being fetched that was asked for last, as the library reads
// chunks. False for any other frame.
bool fetch_chunk(DeviceRun* run, Slot* slot, const zv_frame& frame) {
    Fetch& fetch = slot->fetch;
    if (!fetch.active) return false;
    zv_chunk chunk{};
    const int parsed = zv_parse_chunk(&frame, fetch.tool.c_str(), fetch.file.c_str(),
                                      fetch.wanted.c_str(), &chunk);
    if (parsed == ZV_EPROTOCOL) {
        fetch_stop(run, slot, "the gateway sent a short chunk without the end flag");
        return true;
    }
    if (parsed != 1 || chunk.offset != fetch.offset) return false;
    const std::uint64_t count = chunk.size;
    const bool end = chunk.end != 0;
    // Whoever sends the chunks decides how many come: the device decides how many it keeps.
    if (count > run->options.max_size || fetch.offset > run->options.max_size - count) {
        fetch_stop(
            run, slot,
            "it is larger than --max-size (" + std::to_string(run->options.max_size) + " bytes)");
        return true;
    }
    if (count != 0 && !room_for(fetch.folder, count + kChunkAllowance, 0)) {
        fetch_stop(run, slot,
                   "the file system of " + fetch.folder +
                       " would keep less than its reserve of free space");
        return true;
    }
    if (count != 0 && std::fwrite(chunk.data, 1, chunk.size, fetch.out) != chunk.size) {
        fetch_stop(run, slot,
                   "cannot write '" + escape_payload(fetch.part) + "': " + std::strerror(errno));
        return true;
    }
    fetch.offset += count;
    if (!end) {
        if (!fetch_request(run, slot)) fetch_end(&fetch, false);
        return true;
    }
    const bool closed = std::fclose(fetch.out) == 0;
    fetch.out = nullptr;
    if (!closed) {
        fetch_stop(run, slot, "cannot write '" + escape_payload(fetch.part) + "'");
        return true;
    }
    if (!fetch_keep(run, slot)) {
        fetch_end(&fetch, false);
        return true;
    }
    fetch.active = false;
    print_event(slot->name, "fetched " + fetch.file + " " + escape_payload(fetch.path) + " " +
                                std::to_string(fetch.offset));
    return true;
}

// ---- connections ----

// The library's cancel check: a caught Ctrl-C or SIGTERM.
int interrupt_asked(void*) {
    return platform::interrupt_received() != 0 ? 1 : 0;
}

// Connects to the gateway and registers as device slot; address_override overrides the
// address text. On failure *error says why; *unanswered tells a connection the gateway
// closed before it answered.
zv_client* connect_and_register(DeviceRun* run, Slot* slot, const std::string& address_override,
                                std::string* error, bool* unanswered) {
    const Options& options = run->options;
    *unanswered = false;
    const std::string peer = run->gateway + ":" + std::to_string(options.port);
    zv_client* conn = nullptr;
    char words[512];
    const int connected = zv_connect_error(run->gateway.c_str(), options.port, options.timeout_ms,
                                           &conn, words, sizeof words);
    if (connected != ZV_OK) {
        *error = connected == ZV_ETIMEDOUT ? "cannot connect to " + peer + ": no answer within " +
                                                 seconds_text(options.timeout_ms)
                                           : std::string(words);
        return nullptr;
    }
    const std::uint32_t local = local_address(conn);
    std::string address = address_override;
    if (address.empty()) address = options.address;
    if (address.empty()) address = address_text(local);
    // A search for this address reaches a socket bound to it first, also beside a
    // gateway whose search socket holds the port on the same host.
    if (run->listening && local != 0) {
        std::string bind_error;
        if (!listener_add_address(&run->listener, address_text(local), &bind_error) &&
            !run->address_bind_said) {
            run->address_bind_said = true;
            say(*run, nullptr, bind_error + "; searches may not reach this device");
        }
    }
    // The gateway's word for the name is taken as it comes, as a device behind address
    // translation needs.
    char name[ZV_NAME_SIZE];
    zv_set_flags(conn, ZV_FLAG_ANY_OWN_NAME);
    // Ctrl-C and SIGTERM end the registration's wait at once; the device's loop then ends.
    const sock_t woken = platform::interrupt_handle();
    zv_set_cancel(conn, interrupt_asked, nullptr,
                  woken != kInvalidSocket ? static_cast<int>(woken) : -1);
    const int registered =
        zv_register(conn, ZV_ROLE_DEVICE, slot->hwaddr.c_str(), address.c_str(), name, sizeof name);
    if (registered != ZV_OK) {
        *unanswered = registered == ZV_ECLOSED || registered == ZV_EIO;
        switch (registered) {
            case ZV_ETIMEDOUT:
                *error = "no answer from the gateway at " + peer + " within " +
                         seconds_text(options.timeout_ms);
                break;
            case ZV_ECLOSED:
                *error = "the gateway at " + peer + " closed the connection";
                break;
            default:
                *error = escape_payload(zv_last_error(conn));
                break;
        }
        if (*unanswered && !is_loopback(platform::net_to_host32(local))) {
            int held = 0;
            for (const Slot& other : run->slots) {
                if (other.registered && local_address(other.conn) == local) ++held;
            }
            *error = "the gateway at " + peer + " closed the connection unanswered";
            if (held >= kShareOfOneAddress) {
                *error += ": it admits at most " + std::to_string(kShareOfOneAddress) +
                          " connections from one address, and " + std::to_string(held) +
                          " devices of this process are connected from " + address_text(local);
            }
        }
        zv_close(conn);
        return nullptr;
    }
    slot->name = name;
    slot->peer = peer;
    print_event(slot->name, "registered " + slot->hwaddr + " " + address);
    return conn;
}

void schedule_retry(DeviceRun* run, Slot* slot, const std::string& reason) {
    ++slot->attempt;
    const int delay = reconnect_delay_ms(slot->attempt);
    slot->next_try = platform::tick_ms() + static_cast<std::uint64_t>(delay);
    if (reason != slot->last_failure) {
        slot->last_failure = reason;
        say(*run, slot,
            reason + "; trying again in " + seconds_text(delay) +
                (slot->attempt > 1 ? " (and later, longer apart)" : ""));
    }
}

void lose(DeviceRun* run, Slot* slot, const std::string& reason) {
    zv_close(slot->conn);
    slot->conn = nullptr;
    slot->registered = false;
    slot->answered.clear();
    slot->probe_deadline = 0;
    if (slot->fetch.active) {
        say(*run, slot, "the fetch of '" + slot->fetch.file + "' is abandoned");
        fetch_end(&slot->fetch, false);
    }
    if (!slot->waiting.empty()) {
        say(*run, slot,
            "the " + std::to_string(slot->waiting.size()) +
                " files waiting to be fetched are abandoned");
        slot->waiting.clear();
    }
    slot->deferred_target.clear();
    slot->attempt = 0;
    schedule_retry(run, slot,
                   (slot->name.empty() ? "" : escape_payload(slot->name) + ": ") + reason);
}

void try_connect(DeviceRun* run, Slot* slot) {
    std::string error;
    bool unanswered = false;
    if (platform::tick_ms() >= slot->pending_until) slot->pending_target.clear();
    zv_client* conn = connect_and_register(run, slot, slot->pending_target, &error, &unanswered);
    if (conn == nullptr) {
        schedule_retry(run, slot, error);
        return;
    }
    slot->conn = conn;
    slot->registered = true;
    slot->attempt = 0;
    slot->last_failure.clear();
    slot->answered = slot->pending_target;
    slot->pending_target.clear();
}

// A search answered: a fresh connection registers with the searched address as its
// address text while the search is pending, and the gateway tells the observers that this
// device answered. Its hardware address ends the older connection.
void answer_search(DeviceRun* run, Slot* slot, const std::string& target) {
    std::string error;
    bool unanswered = false;
    zv_client* fresh = connect_and_register(run, slot, target, &error, &unanswered);
    if (fresh == nullptr) {
        say(*run, slot, "could not answer the search for " + target + ": " + error);
        return;
    }
    // Nothing is being fetched (a search that came meanwhile waited for its end); the
    // files in line are fetched over the new connection.
    zv_close(slot->conn);
    slot->conn = fresh;
    slot->answered = target;
    slot->probe_deadline = 0;
}

void start_probes(DeviceRun* run) {
    const std::uint64_t now = platform::tick_ms();
    for (Slot& slot : run->slots) {
        if (!slot.registered || slot.probe_deadline != 0) continue;
        if (zv_send(slot.conn, kProbeCode, slot.name.c_str(), kProbeText.data(),
                    kProbeText.size()) != ZV_OK) {
            lose(run, &slot, "cannot send to the gateway at " + slot.peer);
            continue;
        }
        slot.probe_deadline = now + static_cast<std::uint64_t>(run->options.timeout_ms);
    }
}

void heard_announcement(DeviceRun* run, const Heard& heard) {
    const std::uint64_t now = platform::tick_ms();
    if (heard.searched()) {
        const std::string target = heard.destination;
        if (target == run->last_search && now - run->last_search_ms < kSameSearchMs) return;
        run->last_search = target;
        run->last_search_ms = now;
        if (run->gateway.empty()) run->gateway = heard.address;
        for (Slot& slot : run->slots) {
            // The gateway keeps the mark for the life of the connection: a repeated search
            // needs no new answer.
            if (slot.registered && slot.answered == target) continue;
            if (slot.has_answered && now - slot.last_answer_ms < kAnswerEveryMs) {
                ++slot.dropped_searches;
                continue;
            }
            slot.has_answered = true;
            slot.last_answer_ms = now;
            print_event(display_name(slot), "searched " + target);
            if (slot.registered && slot.fetch.active) {
                // The answer would replace the connection the chunks come over: it waits
                // for the fetch to end, as long as the gateway keeps the search.
                slot.deferred_target = target;
                slot.deferred_until = now + kSearchPendingMs;
                say(*run, &slot,
                    "answers the search for " + target + " once the fetch of '" + slot.fetch.file +
                        "' ends");
            } else if (slot.registered) {
                answer_search(run, &slot, target);
            } else {
                slot.pending_target = target;
                slot.pending_until = now + kSearchPendingMs;
                slot.next_try = now;
            }
        }
        return;
    }
    if (!run->discover) return;
    if (run->gateway.empty()) {
        say(*run, nullptr,
            "heard the gateway at " + heard.address + " (announced from " + heard.sender + ")");
        run->gateway = heard.address;
    }
    bool all_registered = true;
    for (const Slot& slot : run->slots) all_registered = all_registered && slot.registered;
    if (heard.address != run->gateway) {
        run->candidate = heard.address;
        if (all_registered) {
            // Another address of the gateway, or the gateway moved: the connection
            // tells which.
            start_probes(run);
            return;
        }
        // A gateway announces each of its addresses, nearly together: the address being
        // tried is kept until a try of it fails; the next announcement is followed then.
        bool failing = false;
        for (const Slot& slot : run->slots)
            failing = failing || (!slot.registered && slot.attempt > 0);
        if (!failing) return;
        say(*run, nullptr, "following the gateway's announcement to " + heard.address);
        run->gateway = heard.address;
    }
    // Heard it: whoever waits to connect tries at once.
    for (Slot& slot : run->slots) {
        if (!slot.registered) slot.next_try = now;
    }
}

void relayed_frame(DeviceRun* run, Slot* slot, const zv_frame& frame) {
    const std::string_view payload(static_cast<const char*>(frame.payload), frame.size);
    if (frame.code == kProbeCode && frame.sender != nullptr && slot->name == frame.sender &&
        payload == kProbeText) {
        slot->probe_deadline = 0;
        return;
    }
    if (frame.code == kCodeRegisterAnswer || fetch_chunk(run, slot, frame)) return;
    // The frame's whole text, the sender's name in front, as it came.
    std::string text;
    if (frame.sender != nullptr) {
        text = frame.sender;
        if (frame.size > 0) text += ' ';
    }
    text.append(payload);
    std::string event = "frame ";  // appended piece by piece, as announcements.cpp says
    event += std::to_string(frame.code);
    if (!text.empty()) {
        event += ' ';
        event += escape_payload(text);
    }
    print_event(slot->name, event);
    if (frame.code == kCodeCreateFileNotify && !run->options.files.empty()) {
        fetch_start(run, slot, text, false);
    } else if (run->options.echo && !gateway_answers(static_cast<std::uint16_t>(frame.code))) {
        // Sent back to the sender, which the gateway replaces with this device's name.
        if (zv_send(slot->conn, frame.code, frame.sender, frame.payload, frame.size) != ZV_OK) {
            lose(run, slot, "cannot send to the gateway at " + slot->peer);
        }
    }
}

// Everything the connection holds, read and written: what zv_send queued leaves once
// nothing is left to take.
void read_frames(DeviceRun* run, Slot* slot) {
    zv_frame frame{};
    while (slot->registered) {
        const int got = zv_receive(slot->conn, 0, &frame);
        if (got == 0) return;
        if (got < 0) {
            lose(run, slot, escape_payload(zv_last_error(slot->conn)));
            return;
        }
        relayed_frame(run, slot, frame);
    }
}

void check_deadlines(DeviceRun* run) {
    const std::uint64_t now = platform::tick_ms();
    for (Slot& slot : run->slots) {
        if (slot.registered && slot.probe_deadline != 0 && now >= slot.probe_deadline) {
            lose(run, &slot, "the connection to " + slot.peer + " carries nothing any more");
            if (run->discover && !run->candidate.empty() && run->candidate != run->gateway) {
                say(*run, &slot, "following the gateway's announcement to " + run->candidate);
                run->gateway = run->candidate;
                slot.next_try = now;
            }
        }
        if (slot.fetch.active && now >= slot.fetch.deadline) {
            say(*run, &slot,
                "the gateway sent nothing of '" + slot.fetch.file + "' within " +
                    seconds_text(run->options.timeout_ms) + ": it is missing or refused");
            fetch_end(&slot.fetch, false);
        }
        if (slot.dropped_searches > 0 && now - slot.last_answer_ms >= kAnswerEveryMs) {
            say(*run, &slot,
                "dropped " + std::to_string(slot.dropped_searches) +
                    (slot.dropped_searches == 1 ? " search" : " searches") +
                    ": a device answers at most one search every " +
                    seconds_text(static_cast<int>(kAnswerEveryMs)));
            slot.dropped_searches = 0;
        }
    }
}

// What waited for a fetch to end: the search that came meanwhile first, while the gateway
// still keeps it, then the next file in line.
void after_fetches(DeviceRun* run) {
    const std::uint64_t now = platform::tick_ms();
    for (Slot& slot : run->slots) {
        if (!slot.registered || slot.fetch.active) continue;
        if (!slot.deferred_target.empty()) {
            const std::string target = slot.deferred_target;
            slot.deferred_target.clear();
            if (now < slot.deferred_until) answer_search(run, &slot, target);
        }
        if (slot.registered) fetch_next(run, &slot);
    }
}

// Devices from one address other than loopback beyond kDevicesPerAddress wait: the gateway
// would take a 16th, but then no device could answer a search.
bool held_back(DeviceRun* run, Slot* slot) {
    int remote = 0;
    for (const Slot& other : run->slots) {
        if (other.registered && !is_loopback(platform::net_to_host32(local_address(other.conn)))) {
            ++remote;
        }
    }
    if (remote < kDevicesPerAddress) return false;
    if (!slot->held_back_said) {
        slot->held_back_said = true;
        say(*run, slot,
            "waits: at most " + std::to_string(kDevicesPerAddress) +
                " devices of this process connect from one address other than loopback, so "
                "that each can answer a search within the gateway's share of " +
                std::to_string(kShareOfOneAddress));
    }
    slot->next_try = platform::tick_ms() + static_cast<std::uint64_t>(reconnect_delay_ms(100));
    return true;
}

// How long the next wait may last: until the next connection attempt or deadline, and at
// most a second, so that an interruption the wait did not see (Windows) ends it soon.
long wait_ms(const DeviceRun& run) {
    const std::uint64_t now = platform::tick_ms();
    std::uint64_t until = now + 1000;
    for (const Slot& slot : run.slots) {
        if (!slot.registered && !run.gateway.empty() && slot.next_try < until) {
            until = slot.next_try;
        }
        if (slot.registered && slot.probe_deadline != 0 && slot.probe_deadline < until) {
            until = slot.probe_deadline;
        }
        if (slot.fetch.active && slot.fetch.deadline < until) until = slot.fetch.deadline;
        if (slot.dropped_searches > 0 && slot.last_answer_ms + kAnswerEveryMs < until) {
            until = slot.last_answer_ms + kAnswerEveryMs;
        }
    }
    return until > now ? static_cast<long>(until - now) : 0;
}

void serve(DeviceRun* run) {
    while (platform::interrupt_received() == 0) {
        const std::uint64_t now = platform::tick_ms();
        for (Slot& slot : run->slots) {
            if (platform::interrupt_received() != 0) return;
            if (!slot.registered && !run->gateway.empty() && now >= slot.next_try &&
                !held_back(run, &slot)) {
                try_connect(run, &slot);
            }
        }
        check_deadlines(run);
        after_fetches(run);
        // Frames that came with a registration answer, or while a call waited, are held by
        // the library already: the socket will not say so again. Draining also writes what
        // was queued.
        for (Slot& slot : run->slots) {
            if (slot.registered) read_frames(run, &slot);
        }
        InterestSet read{};
        InterestSet write{};
        sock_t max_handle = 0;
        if (run->listening) listener_interest(run->listener, &read, &max_handle);
        // The signal's own handle: one that came just before the wait ends it at once.
        const sock_t woken = platform::interrupt_handle();
        if (woken != kInvalidSocket) {
            read.handles[read.count++] = woken;
            if (woken > max_handle) max_handle = woken;
        }
        for (const Slot& slot : run->slots) {
            if (!slot.registered || read.count >= kInterestSetSize) continue;
            const auto handle = static_cast<sock_t>(zv_fileno(slot.conn));
            read.handles[read.count++] = handle;
            if (handle > max_handle) max_handle = handle;
        }
        const long ms = wait_ms(*run);
        const int ready = platform::wait_ready(&read, &write, max_handle,
                                               WaitTimeout{ms / 1000, (ms % 1000) * 1000});
        if (ready <= 0) continue;
        for (std::uint32_t i = 0; i < read.count; ++i) {
            const sock_t handle = read.handles[i];
            for (Slot& slot : run->slots) {
                if (slot.registered && static_cast<sock_t>(zv_fileno(slot.conn)) == handle) {
                    read_frames(run, &slot);
                }
            }
            zv_listener* one = listener_of(run->listener, handle);
            if (one == nullptr) continue;
            Heard heard;
            std::string why;
            int taken = 0;
            while ((taken = listener_take(one, &heard, &why)) != 0) {
                if (taken < 0) {
                    rejection_say(&run->quota, "device", heard, why);
                } else {
                    heard_announcement(run, heard);
                }
            }
        }
    }
}

std::uint32_t fnv1a(const std::string& text) {
    std::uint32_t hash = 2166136261u;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace

bool plain_file_name(std::string_view name, bool blanks) {
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == ':' || c == '"' || (c == ' ' && !blanks)) return false;
    }
    return escape_payload(name) == name;
}

bool parse_byte_size(const std::string& text, std::uint64_t* out) {
    std::string_view digits(text);
    std::uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back() | 0x20) {
            case 'k':
                unit = 1ull << 10;
                break;
            case 'm':
                unit = 1ull << 20;
                break;
            case 'g':
                unit = 1ull << 30;
                break;
            default:
                break;
        }
        if (unit != 1) digits.remove_suffix(1);
    }
    constexpr std::uint64_t kLargest = 1ull << 62;
    std::uint64_t value = 0;
    if (!parse_unsigned(digits, kLargest / unit, &value) || value == 0) return false;
    *out = value * unit;
    return true;
}

std::string default_hardware_address(const std::string& host_name) {
    const std::uint32_t hash = fnv1a(host_name);
    char text[18];
    std::snprintf(text, sizeof text, "02:%02x:%02x:%02x:00:01", (hash >> 16) & 0xFF,
                  (hash >> 8) & 0xFF, hash & 0xFF);
    return text;
}

std::string hardware_address_plus(const std::string& text, std::uint32_t offset) {
    if (!valid_hardware_address(text)) return "";
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (int group = 0; group < 6; ++group) {
        std::uint64_t byte = 0;
        while (i < text.size() && text[i] != ':') {
            const char c = text[i++];
            const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            byte = byte * 16 + static_cast<std::uint64_t>(digit);
        }
        ++i;
        value = (value << 8) | byte;
    }
    value = (value + offset) & 0xFFFFFFFFFFFFull;
    std::string out;
    for (int shift = 40; shift >= 0; shift -= 8) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>((value >> shift) & 0xFF));
        if (!out.empty()) out += ':';
        out += byte;
    }
    return out;
}

int run_device(const Invocation& inv) {
    const Options& options = inv.options;
    platform::interrupt_catch();
    DeviceRun run{options};
    run.discover = options.gateway.empty();
    run.gateway = options.gateway;
    std::string base = options.hwaddr;
    if (base.empty()) {
        char host[256];
        platform::host_name(host, sizeof host);
        base = default_hardware_address(host);
    }
    const int count = options.count < 1 ? 1 : static_cast<int>(options.count);
    run.slots.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        run.slots[static_cast<std::size_t>(i)].number = i + 1;
        run.slots[static_cast<std::size_t>(i)].hwaddr =
            hardware_address_plus(base, static_cast<std::uint32_t>(i));
    }
    std::string error;
    run.listening = listener_open(&run.listener, &error);
    if (!run.listening) {
        if (run.discover) {
            say(run, nullptr, error + "; give the gateway's address with --gateway");
            return kExitFailure;
        }
        say(run, nullptr, error + "; device searches will not reach this device");
    } else if (run.discover) {
        say(run, nullptr, "listening for the gateway's announcements on UDP 12390");
    }
    serve(&run);
    for (Slot& slot : run.slots) {
        fetch_end(&slot.fetch, false);
        zv_close(slot.conn);
    }
    listener_close(&run.listener);
    return 128 + platform::interrupt_received();
}

}  // namespace zvc
