// The dashboard's sockets, which Linux and Windows (Winsock) treat apart: the
// wait for one, the bytes through it, its close, and the system's words for
// what failed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

namespace prodstation::web {

// True once the socket can be read (with `write`: written), false at `until`.
bool wait_for_socket(socket_t sock, bool write, std::chrono::steady_clock::time_point until);
// As recv() and send(); a peer that went away is an error, never a signal.
long receive_bytes(socket_t sock, char* buffer, size_t size);
long send_bytes(socket_t sock, const char* data, size_t size);
// Sends what the socket takes without waiting, then closes it.
void send_now_and_close(socket_t sock, const std::string& text);
// Ends the connection both ways and closes it.
void close_connection(socket_t sock);
// For the listening socket: its port is taken again at once after a restart,
// never by another program, and the station's workers never hold it.
void listening_socket_options(socket_t sock);
// A connection the station's workers never hold.
void keep_from_workers(socket_t sock);
// The last socket error of this thread, in the system's words ("" when none),
// and a clean slate before a call.
void clear_socket_error();
std::string socket_error_text();

}  // namespace prodstation::web
