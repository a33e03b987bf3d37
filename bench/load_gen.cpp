// The load generator of the relay benchmarks. Every message it sends comes back whole and is
// compared byte for byte with what was sent; any difference, loss or stall ends the run with
// status 1. Results are printed as one JSON object.
//
//   bench_load latency    --connect H:P [--proto P] [--name N] --size S --count C [--warmup W]
//                         [--samples FILE]
//   bench_load throughput --connect H:P [--proto P] [--name N] --size S --inflight K
//                         (--seconds T [--warmup-seconds W] | --count C)
//   bench_load mesh       --connect H:P [--proto P] --peers N --size S --inflight K --seconds T
//                         [--warmup-seconds W] [--forwarder 1]
//
// latency also takes several routers at once, measured in turns:
//   --targets LABEL=H:P/PROTO[/NAME],LABEL=...   in place of --connect, --proto and --name
// The round trips are then taken in batches of --batch (default 100) per router, the routers
// taking turns in an order that rotates from batch to batch; the first --settle (default 2)
// round trips of every batch, after the router idled through the others' turns, are not
// recorded. The result is one JSON object per label, and --samples names a file per label
// (FILE.LABEL). So every router is measured in the same stretch of time: the round trip of a
// shared machine changes state from minute to minute, for every router alike, and only
// figures taken side by side compare. (Throughput is not taken in turns: every turn would
// restart its flow, and a forwarder that sends with Nagle's algorithm pays for each restart.)
//
// --proto is the wire (bench/messages.h): "frames" (the default) for the gateway, the echo
// server and socat; "mqtt" or "nats" for a broker. S is the size of a gateway frame; a
// broker's payload is the frame's payload, S less the 4 bytes of the frame's header.
//
// Frames carry code 300 and NAME (the echo peer's gateway name, or a stand-in of the same
// form for the direct and socat runs) as their first argument: relayed through the gateway
// to NAME and echoed back unchanged, a frame returns with the echo peer's name in the same
// place, i.e. exactly as it was sent. On a broker the load generator publishes to topic (or
// subject) "b" and receives on "a", where the echo peer (bench_echo mqtt|nats) republishes.
//
// The mesh connects N peers at once: pairs in which one side sends and the other echoes,
// plus one peer that sends to itself when N is odd. On the gateway the peers register and
// address each other by name, on a broker by topic. With --forwarder 1 (socat, which cannot
// route) every connection sends and whatever is behind the forwarder echoes. The figure is
// messages delivered by the router, both directions counted.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_net.h"
#include "bench/messages.h"

namespace {

using zvbench::Proto;
using zvbench::Take;

constexpr std::size_t kPool = 64;
constexpr std::size_t kReadSize = 65536;

using Options = std::map<std::string, std::string>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_load: %s\n", what);
    std::exit(1);
}

// The payload of message seq: the tag (a gateway name, the target), a blank, the sequence
// number in hexadecimal (the rest must not start with white space, which the gateway's relay
// would skip), then bytes of every value.
std::string make_payload(const std::string& tag, std::uint64_t seq, std::size_t size) {
    std::string text = tag + " ";
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(seq));
    text += hex;
    std::uint64_t state = seq * 0x9E3779B97F4A7C15ull + 1;
    while (text.size() < size) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        text.push_back(static_cast<char>(state & 0xFF));
    }
    text.resize(size);
    return text;
}

// The messages one sender cycles through: their payloads (what must come back) and their
// wire form.
struct Pool {
    std::vector<std::string> payloads;
    std::vector<std::string> wires;
};

Pool make_pool(Proto proto, const std::string& tag, const std::string& to, std::size_t size) {
    Pool pool;
    for (std::size_t i = 0; i < kPool; ++i) {
        pool.payloads.push_back(make_payload(tag, i, size - 4));
        std::string wire;
        zvbench::append_message(proto, &wire, to, pool.payloads.back());
        pool.wires.push_back(std::move(wire));
    }
    return pool;
}

std::size_t number(const Options& options, const char* key, std::size_t fallback) {
    const auto it = options.find(key);
    return it == options.end() ? fallback : std::strtoull(it->second.c_str(), nullptr, 10);
}

std::string text(const Options& options, const char* key, const char* fallback) {
    const auto it = options.find(key);
    return it == options.end() ? fallback : it->second;
}

Proto proto_option(const Options& options) {
    Proto proto = Proto::kFrames;
    if (!zvbench::parse_proto(text(options, "proto", "frames"), &proto)) {
        fail("--proto must be frames, mqtt or nats");
    }
    return proto;
}

int connect_option(const Options& options) {
    std::string host;
    int port = 0;
    const auto it = options.find("connect");
    if (it == options.end() || !zvbench::split_host_port(it->second, &host, &port)) {
        fail("--connect HOST:PORT is required");
    }
    const int fd = zvbench::connect_tcp(host.c_str(), port);
    if (fd < 0) fail("cannot connect");
    return fd;
}

std::size_t frame_size(const Options& options, std::size_t tag_length) {
    const std::size_t size = number(options, "size", 64);
    if (size < 4 + tag_length + 1 + 16 || size > 2048) fail("--size too small or above 2048");
    return size;
}

double seconds_option(const Options& options) {
    return std::atof(text(options, "seconds", "3").c_str());
}

double percentile(const std::vector<double>& sorted, double p) {
    const std::size_t index = std::min(
        sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
    return sorted[index];
}

// One connection of the load generator and what it has received but not yet taken.
struct Stream {
    int fd = -1;
    Proto proto = Proto::kFrames;
    std::string address;  // where its messages arrive (a topic or subject; unused for frames)
    std::vector<char> in = std::vector<char>(kReadSize);
    std::size_t begin = 0;  // in[begin, end) is received and not yet taken
    std::size_t end = 0;
    std::string reply;  // protocol answers owed to the server (a NATS PONG)
};

// Reads what the socket has (blocking until something arrives); false on end or time-out.
bool fill(Stream* s) {
    if (s->begin > 0) {
        std::memmove(s->in.data(), s->in.data() + s->begin, s->end - s->begin);
        s->end -= s->begin;
        s->begin = 0;
    }
    if (s->in.size() - s->end < kReadSize / 2) s->in.resize(s->in.size() * 2);
    while (true) {
        const ssize_t n = ::recv(s->fd, s->in.data() + s->end, s->in.size() - s->end, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s->end += static_cast<std::size_t>(n);
        return true;
    }
}

// The next whole message already received, if any; fails the run on malformed input.
bool take(Stream* s, std::string_view* payload) {
    std::size_t used = 0;
    const std::string_view data(s->in.data() + s->begin, s->end - s->begin);
    const Take result =
        zvbench::take_message(s->proto, data, s->address, &used, payload, &s->reply);
    s->begin += used;
    if (result == Take::kFailed) fail("malformed or misaddressed message received");
    return result == Take::kMessage;
}

bool flush_reply(Stream* s) {
    if (s->reply.empty()) return true;
    const bool ok = zvbench::send_all(s->fd, s->reply.data(), s->reply.size());
    s->reply.clear();
    return ok;
}

Stream open_stream(const Options& options, Proto proto, const std::string& address) {
    Stream s;
    s.fd = connect_option(options);
    s.proto = proto;
    s.address = address;
    std::string pending;
    if (!zvbench::open_session(proto, s.fd, address, &pending)) fail("broker hand-shake failed");
    if (pending.size() > s.in.size()) s.in.resize(pending.size());
    std::memcpy(s.in.data(), pending.data(), pending.size());
    s.end = pending.size();
    return s;
}

// The sending side of the relay runs: the stream and the messages it sends.
struct Sender {
    Stream stream;
    Pool pool;
    std::size_t size = 0;
};

Sender open_sender(const Options& options) {
    const Proto proto = proto_option(options);
    Sender sender;
    if (proto == Proto::kFrames) {
        if (options.count("name") == 0) fail("--name is required with frames");
        const std::string name = options.at("name");
        sender.size = frame_size(options, name.size());
        sender.stream = open_stream(options, proto, "");
        sender.pool = make_pool(proto, name, "", sender.size);
    } else {
        sender.size = frame_size(options, 2);
        sender.stream = open_stream(options, proto, zvbench::address_of(proto, "a"));
        sender.pool = make_pool(proto, "zv", zvbench::address_of(proto, "b"), sender.size);
    }
    return sender;
}

// One round trip of message i; its time in microseconds.
double round_trip(Sender* sender, std::size_t i) {
    Stream& s = sender->stream;
    const std::string& wire = sender->pool.wires[i % kPool];
    const std::uint64_t start = zvbench::now_ns();
    if (!zvbench::send_all(s.fd, wire.data(), wire.size())) fail("send failed");
    std::string_view payload;
    while (!take(&s, &payload)) {
        if (!flush_reply(&s) || !fill(&s)) fail("echo lost (time-out or close)");
    }
    const std::uint64_t end = zvbench::now_ns();
    if (payload != sender->pool.payloads[i % kPool]) fail("echo differs from what was sent");
    return static_cast<double>(end - start) / 1000.0;
}

void write_samples(const std::string& path, const std::vector<double>& us) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) fail("cannot write the samples file");
    for (double v : us) std::fprintf(out, "%.3f\n", v);
    std::fclose(out);
}

// The summary of a run's round trips, as a JSON object; sorts us.
std::string latency_json(std::vector<double>* us) {
    double total = 0;
    for (double v : *us) total += v;
    std::sort(us->begin(), us->end());
    char text[160];
    std::snprintf(text, sizeof text,
                  "{\"count\": %zu, \"p50_us\": %.3f, \"p99_us\": %.3f, \"mean_us\": %.3f}",
                  us->size(), percentile(*us, 0.50), percentile(*us, 0.99),
                  total / static_cast<double>(us->size()));
    return text;
}

int run_latency(const Options& options) {
    Sender sender = open_sender(options);
    const std::size_t count = number(options, "count", 10000);
    const std::size_t warmup = number(options, "warmup", 1000);
    std::vector<double> us;
    us.reserve(count);
    for (std::size_t i = 0; i < warmup + count; ++i) {
        const double t = round_trip(&sender, i);
        if (i >= warmup) us.push_back(t);
    }
    const auto samples = options.find("samples");
    if (samples != options.end()) write_samples(samples->second, us);
    std::printf("%s\n", latency_json(&us).c_str());
    ::close(sender.stream.fd);
    return 0;
}

// The routers of a run in turns: each with its label and its own options (--connect,
// --proto, --name, and the run's --size).
struct Target {
    std::string label;
    Sender sender;
};

std::vector<Target> open_targets(const Options& options) {
    std::vector<Target> targets;
    const std::string list = options.at("targets");
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(at, comma - at);
        at = comma + 1;
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos || equals == 0) fail("--targets: LABEL=H:P/PROTO[/NAME]");
        Options own = options;
        own.erase("targets");
        std::string rest = item.substr(equals + 1);
        std::vector<std::string> parts;
        for (std::size_t from = 0;;) {
            const std::size_t slash = rest.find('/', from);
            parts.push_back(rest.substr(from, slash - from));
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
        if (parts.size() < 2 || parts.size() > 3) fail("--targets: LABEL=H:P/PROTO[/NAME]");
        own["connect"] = parts[0];
        own["proto"] = parts[1];
        if (parts.size() == 3) own["name"] = parts[2];
        targets.push_back({item.substr(0, equals), open_sender(own)});
    }
    return targets;
}

void print_by_label(const std::vector<Target>& targets, const std::vector<std::string>& json) {
    std::printf("{");
    for (std::size_t t = 0; t < targets.size(); ++t) {
        std::printf("%s\"%s\": %s", t == 0 ? "" : ", ", targets[t].label.c_str(), json[t].c_str());
    }
    std::printf("}\n");
}

int run_latency_turns(const Options& options) {
    std::vector<Target> targets = open_targets(options);
    const std::size_t count = number(options, "count", 10000);
    const std::size_t warmup = number(options, "warmup", 1000);
    const std::size_t batch = number(options, "batch", 100);
    const std::size_t settle = number(options, "settle", 2);
    if (batch <= settle) fail("--batch must be above --settle");
    const std::size_t n = targets.size();
    std::vector<std::vector<double>> us(n);
    std::vector<std::size_t> sent(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
        while (sent[t] < warmup) round_trip(&targets[t].sender, sent[t]++);
    }
    for (std::size_t turn = 0; us[0].size() < count; ++turn) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t t = (turn + k) % n;
            const std::size_t take = std::min(batch - settle, count - us[t].size());
            for (std::size_t i = 0; i < settle + take; ++i) {
                const double v = round_trip(&targets[t].sender, sent[t]++);
                if (i >= settle) us[t].push_back(v);
            }
        }
    }
    std::vector<std::string> json;
    const auto samples = options.find("samples");
    for (std::size_t t = 0; t < n; ++t) {
        if (samples != options.end()) {
            write_samples(samples->second + "." + targets[t].label, us[t]);
        }
        json.push_back(latency_json(&us[t]));
        ::close(targets[t].sender.stream.fd);
    }
    print_by_label(targets, json);
    return 0;
}

// What a sender sent and got back, and what of it counts: the frames received after the
// warm-up, and the time from the first of them to the last.
struct Flow {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t counted = 0;
    double seconds = 0;
};

// Keeps K messages in flight: every message that comes back lets the next one go, until the
// time (or the number of messages) is up; then waits for the rest. With a warm-up, the
// frames of its first seconds flow but are not counted: a connection's first milliseconds
// (a forwarder that starts a process for it, say) are not what the run measures.
void keep_in_flight(Sender* sender, Flow* flow, std::size_t inflight, double seconds, double warmup,
                    std::uint64_t limit) {
    Stream& s = sender->stream;
    std::string out;
    const std::uint64_t most = limit != 0 ? flow->sent + limit : UINT64_MAX;
    for (std::size_t i = 0; i < inflight; ++i) out += sender->pool.wires[flow->sent++ % kPool];
    const std::uint64_t start = zvbench::now_ns();
    const std::uint64_t warm = start + static_cast<std::uint64_t>(warmup * 1e9);
    const auto stop = limit != 0 ? UINT64_MAX : warm + static_cast<std::uint64_t>(seconds * 1e9);
    if (!zvbench::send_all(s.fd, out.data(), out.size())) fail("send failed");
    std::uint64_t first = warmup > 0 ? 0 : start;  // when counting began
    std::uint64_t base = flow->received;           // received before counting began
    std::uint64_t end = start;
    while (flow->received < flow->sent) {
        if (!fill(&s)) fail("echo lost (time-out or close)");
        out.clear();
        std::string_view payload;
        while (take(&s, &payload)) {
            if (payload != sender->pool.payloads[flow->received % kPool]) {
                fail("echo differs from what was sent (lost or reordered)");
            }
            ++flow->received;
            end = zvbench::now_ns();
            if (first == 0 && end >= warm) {
                first = end;
                base = flow->received;
            }
            if (end < stop && flow->sent < most) {
                out += sender->pool.wires[flow->sent++ % kPool];
            }
        }
        out += s.reply;
        s.reply.clear();
        if (!out.empty() && !zvbench::send_all(s.fd, out.data(), out.size())) fail("send failed");
    }
    if (first == 0) fail("the run ended within its warm-up");
    flow->counted += flow->received - base;
    flow->seconds += static_cast<double>(end - first) / 1e9;
}

std::string throughput_json(const Flow& flow, std::size_t size) {
    const double frames = static_cast<double>(flow.counted) / flow.seconds;
    char text[200];
    std::snprintf(text, sizeof text,
                  "{\"frames\": %llu, \"seconds\": %.3f, \"frames_per_s\": %.1f, "
                  "\"mib_per_s\": %.3f}",
                  static_cast<unsigned long long>(flow.counted), flow.seconds, frames,
                  frames * static_cast<double>(size) / (1024.0 * 1024.0));
    return text;
}

std::size_t inflight_option(const Options& options) {
    const std::size_t inflight = number(options, "inflight", 32);
    if (inflight == 0 || inflight >= kPool) fail("--inflight must be from 1 to 63");
    return inflight;
}

int run_throughput(const Options& options) {
    Sender sender = open_sender(options);
    const std::size_t inflight = inflight_option(options);
    const std::uint64_t limit = number(options, "count", 0);
    if (limit != 0 && limit < inflight) fail("--count must be at least --inflight");
    Flow flow;
    const double warmup = std::atof(text(options, "warmup-seconds", "0").c_str());
    keep_in_flight(&sender, &flow, inflight, seconds_option(options), warmup, limit);
    std::printf("%s\n", throughput_json(flow, sender.size).c_str());
    ::close(sender.stream.fd);
    return 0;
}

struct MeshPeer {
    Stream stream;
    bool echoes = false;
    std::string partner;  // echoers: where echoes go
    Pool pool;            // senders: messages addressed to the partner (or to itself)
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};

int run_mesh(const Options& options) {
    const Proto proto = proto_option(options);
    const bool forwarder = number(options, "forwarder", 0) != 0;
    const std::size_t count = number(options, "peers", 61);
    const std::size_t inflight = number(options, "inflight", 4);
    const double seconds = seconds_option(options);
    if (count == 0 || inflight == 0 || inflight >= kPool) fail("bad --peers or --inflight");
    if (forwarder && proto != Proto::kFrames) fail("--forwarder goes with frames only");
    std::vector<MeshPeer> peers(count);
    std::vector<std::string> names(count);
    for (std::size_t i = 0; i < count; ++i) {
        names[i] = "m" + std::to_string(i);
        const std::string address =
            proto == Proto::kFrames ? std::string() : zvbench::address_of(proto, names[i]);
        peers[i].stream = open_stream(options, proto, address);
        if (proto == Proto::kFrames && !forwarder) {
            names[i] = zvbench::register_role0(peers[i].stream.fd);
            if (names[i].empty()) fail("registration failed");
        }
    }
    // Gateway names are of the form 255.255.255.255:65535 at most.
    const std::size_t size = frame_size(options, proto == Proto::kFrames ? 21 : 2);
    for (std::size_t i = 0; i < count; ++i) {
        const bool has_partner = i + 1 < count || count % 2 == 0;
        const std::size_t partner = i % 2 == 1 ? i - 1 : has_partner ? i + 1 : i;
        const std::string to = zvbench::address_of(proto, names[partner]);
        if (i % 2 == 1 && !forwarder) {
            peers[i].echoes = true;
            peers[i].partner = to;
        } else {
            peers[i].pool =
                make_pool(proto, proto == Proto::kFrames ? names[partner] : "zv", to, size);
        }
    }
    std::vector<pollfd> fds;
    for (MeshPeer& peer : peers) {
        fds.push_back({peer.stream.fd, POLLIN, 0});
        for (std::size_t k = 0; !peer.echoes && k < inflight; ++k) {
            const std::string& wire = peer.pool.wires[k];
            if (!zvbench::send_all(peer.stream.fd, wire.data(), wire.size())) fail("send failed");
            ++peer.sent;
        }
    }
    // Deliveries within the warm-up are not counted (as for the throughput).
    const double warmup = std::atof(text(options, "warmup-seconds", "0").c_str());
    const std::uint64_t start =
        zvbench::now_ns() + static_cast<std::uint64_t>(std::max(0.0, warmup) * 1e9);
    const auto stop = start + static_cast<std::uint64_t>(seconds * 1e9);
    std::uint64_t delivered = 0;
    auto pending = [&]() {
        for (const MeshPeer& peer : peers) {
            if (!peer.echoes && peer.received < peer.sent) return true;
        }
        return false;
    };
    std::string out;
    while (pending()) {
        const int ready = ::poll(fds.data(), fds.size(), 10000);
        if (ready == 0) fail("mesh stalled: messages lost");
        if (ready < 0 && errno != EINTR) fail("poll failed");
        for (std::size_t i = 0; i < count; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            MeshPeer& peer = peers[i];
            if (!fill(&peer.stream)) fail("a mesh peer lost its connection");
            out.clear();
            std::string_view payload;
            const bool counts = zvbench::now_ns() >= start;
            while (take(&peer.stream, &payload)) {
                delivered += counts ? 1 : 0;
                if (peer.echoes) {
                    zvbench::append_message(proto, &out, peer.partner, payload);
                    continue;
                }
                if (payload != peer.pool.payloads[peer.received % kPool]) {
                    fail("mesh echo differs from what was sent");
                }
                ++peer.received;
                if (forwarder && counts) ++delivered;  // the forwarder carried it both ways
                if (zvbench::now_ns() < stop) out += peer.pool.wires[peer.sent++ % kPool];
            }
            out += peer.stream.reply;
            peer.stream.reply.clear();
            if (!out.empty() && !zvbench::send_all(peer.stream.fd, out.data(), out.size())) {
                fail("send failed");
            }
        }
    }
    const double elapsed = static_cast<double>(zvbench::now_ns() - start) / 1e9;
    std::printf("{\"peers\": %zu, \"frames\": %llu, \"seconds\": %.3f, \"frames_per_s\": %.1f}\n",
                count, static_cast<unsigned long long>(delivered), elapsed,
                static_cast<double>(delivered) / elapsed);
    std::fflush(stdout);
    // Stay connected until told to go (a line or the end of standard input), so that the
    // caller can read the router's memory with every peer still present.
    char line[8];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
    }
    for (MeshPeer& peer : peers) ::close(peer.stream.fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_load latency|throughput|mesh --option value...\n");
        return 2;
    }
    Options options;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) return 2;
        options[argv[i] + 2] = argv[i + 1];
    }
    const std::string mode = argv[1];
    const bool turns = options.count("targets") != 0;
    if (mode == "latency") return turns ? run_latency_turns(options) : run_latency(options);
    if (mode == "throughput") return run_throughput(options);
    if (mode == "mesh") return run_mesh(options);
    return 2;
}
