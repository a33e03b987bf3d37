// Quorvel: the gateway program. Console; no configuration. Without arguments it runs the
// gateway. --help and --version answer and exit before any socket exists, so that asking
// about the program never starts a broadcasting gateway. Exit status 0 when the run ends
// normally; 1, with one line on standard error naming the cause, when it cannot start or
// cannot go on; 2 for an argument it does not know.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/command_set.h"
#include "commands/discovery.h"
#include "core/event_loop.h"
#include "gateway/command_table.h"
#include "gateway/dispatch.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/gateway_setup.h"
#include "gateway/name_table.h"
#include "gateway/peer.h"
#include "gateway/status_snapshot.h"
#include "net/address_book.h"
#include "platform/platform.h"
#include "platform/service_notify.h"

namespace {

constexpr const char* kUsage = "Usage: Quorvel [--help | --version]\n";

// The manual page and the README repeat these paragraphs word for word; a package test
// compares them, so a change here goes there too.
constexpr const char* kHelp =
    "The Zelvanor network gateway. Started without arguments, it serves configuration\n"
    "clients on TCP port 52554 on every local address and relays their frames to one\n"
    "another. On every local IPv4 address it announces that address every 10 seconds to\n"
    "UDP port 12390, by broadcast until a device answers. The file service keeps its\n"
    "files in the current directory. There is no configuration file; the gateway runs\n"
    "until it is stopped.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 when the gateway ends by itself with no socket left to watch; 1 when\n"
    "it cannot start or cannot go on, with one line on standard error that names the\n"
    "cause (TCP port 52554 taken, a local address that cannot be bound, a working\n"
    "directory that another user owns or that group or others can write, the wait for\n"
    "the sockets failing five times in a row); 2 for an unknown argument.\n";

enum class Request { Run, Help, Version, Unknown };

Request option_of(const char* arg) {
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return Request::Help;
    if (std::strcmp(arg, "--version") == 0) return Request::Version;
    return Request::Unknown;
}

Request request_of(int argc, char** argv) {
    if (platform::started_without_arguments(argc)) return Request::Run;
    return argc == 2 ? option_of(argv[1]) : Request::Unknown;
}

// Names the first argument it does not know, or says there is one argument too many.
void report_unknown(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (option_of(argv[i]) == Request::Unknown) {
            std::fprintf(stderr, "Quorvel: unknown argument '%s'\n", argv[i]);
            return;
        }
    }
    std::fputs("Quorvel: one argument at most\n", stderr);
}

// Every endpoint creation offers the batch again; codes already present are skipped.
int register_gateway_commands(LoopState* state) {
    auto* gateway = static_cast<Gateway*>(state->app);
    return register_commands(&gateway->commands, gateway_command_batch()) < 0 ? -1 : 0;
}

// The first Ctrl-C or SIGTERM: the channel's file is removed, then the process ends as the
// signal would have ended it (a service manager counts SIGTERM as a clean stop). Peers see
// their connections end, as before.
void on_interrupt(void* arg) {
    const int number = platform::interrupt_received();
    if (number == 0) return;
    auto* gateway = static_cast<Gateway*>(arg);
    status_channel_close(&gateway->status);
    service_status_close(&gateway->service);
    std::fflush(stdout);
    std::signal(number, SIG_DFL);
    std::raise(number);
    std::_Exit(128 + number);
}

int app_init(LoopState* state, int, char**) {
    GatewaySetup setup{};
    setup.listener_hooks = ConnectionHooks{peer_open, dispatch_frame, nullptr, peer_destroy};
    setup.endpoint_hooks = ConnectionHooks{endpoint_open, dispatch_frame, endpoint_tick, nullptr};
    setup.endpoint_created = register_gateway_commands;
    auto* gateway = static_cast<Gateway*>(state->app);
    platform::served_files_start();
    if (gateway_start(state, &gateway->addresses, &setup) != 0) return -1;
    // Only now that the port is ours: a second gateway ends above and never touches the
    // first one's channel. A gateway without a channel serves its peers all the same, and
    // says so where its user and its service manager look.
    char failure[400] = "";
    if (status_channel_open(&gateway->status, state, status_snapshot_write_for, state) != 0) {
        status_channel_failure(&gateway->status, failure, sizeof failure);
        std::fprintf(stderr, "Quorvel: %s\n", failure);
    }
    service_status_start(&gateway->service, state, service_status_line);
    if (failure[0] != '\0') service_status_note(&gateway->service, failure);
    // Ctrl-C and SIGTERM (the usual ways to stop it) end it as its own end does: its channel
    // goes with it. The signal breaks off the wait (EINTR), and the next pass's refresh sees
    // it; where the loop has room for the request's handle, it is watched as well.
    platform::stop_requests_catch();
    const sock_t interrupt = platform::interrupt_handle();
    if (interrupt != kInvalidSocket) (void)loop_watch(state, interrupt, on_interrupt, gateway);
    return 0;
}

void refresh(LoopState* state) {
    auto* gateway = static_cast<Gateway*>(state->app);
    on_interrupt(gateway);
    refresh_local_endpoints(state, &gateway->addresses);
}

}  // namespace

int main(int argc, char** argv) {
    switch (request_of(argc, argv)) {
        case Request::Run:
            break;
        case Request::Help:
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case Request::Version:
            std::fputs("Quorvel " ZV_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case Request::Unknown:
            report_unknown(argc, argv);
            std::fputs(kUsage, stderr);
            return 2;
    }
    // Before any socket: a directory that someone else can write in is no place to serve
    // files from (see platform::working_directory_unfit).
    if (const char* unfit = platform::working_directory_unfit()) {
        std::fprintf(stderr, "Quorvel: %s\n", unfit);
        return 1;
    }
    // The records of the run: the gateway, the services its commands keep, and the loop.
    // The loop ends with every connection destroyed, and with them every peer; the
    // gateway's tables go after.
    Gateway gateway;
    if (gateway_init(&gateway) != 0) {
        gateway_close(&gateway);
        std::fputs("Quorvel: cannot make the name table: out of memory\n", stderr);
        return 1;
    }
    CommandServices services;
    (void)command_services_attach(&gateway, &services);  // a fresh gateway takes them
    // Kept out of the stack: its areas are large, and a stack frame is touched page by page
    // when it is made (stack-clash protection), resident whether used or not.
    static LoopState loop;
    loop_state_init(&loop, &gateway);
    LoopEnd end = event_loop_run(&loop, Application{app_init, refresh}, argc, argv);
    peers_release_all(&gateway);
    gateway_close(&gateway);
    switch (end) {
        case LoopEnd::NoConnections:
            return 0;
        case LoopEnd::InitFailed:
            std::fprintf(stderr, "Quorvel: %s\n", gateway_start_error(&gateway.addresses));
            return 1;
        case LoopEnd::WaitFailed:
            std::fprintf(stderr, "Quorvel: waiting for the sockets failed %d times in a row\n",
                         kMaxWaitFailures);
            return 1;
    }
    return 1;
}
