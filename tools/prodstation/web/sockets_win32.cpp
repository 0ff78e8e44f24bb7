#include "sockets.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>

namespace prodstation::web {

long receive_bytes(socket_t sock, char* buffer, size_t size) {
    return recv(sock, buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
}

long send_bytes(socket_t sock, const char* data, size_t size) {
    return send(sock, data, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
}

void send_now_and_close(socket_t sock, const std::string& text) {
    u_long nonblocking = 1;
    ioctlsocket(sock, FIONBIO, &nonblocking);
    send_bytes(sock, text.data(), text.size());
    close_connection(sock);
}

void close_connection(socket_t sock) {
    shutdown(sock, SD_BOTH);
    closesocket(sock);
}

void listening_socket_options(socket_t sock) {
    // Windows lets SO_REUSEADDR take a port that another program listens on;
    // a port held only by closed connections is free to bind without it.
    BOOL on = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    keep_from_workers(sock);
}

void keep_from_workers(socket_t sock) {
    SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
}

void clear_socket_error() { WSASetLastError(0); }

std::string socket_error_text() {
    const int code = WSAGetLastError();
    if (code == 0) return "";
    // The ones a station's address meets, in words of our own: not every
    // system (Wine's) has Winsock's.
    const char* known = code == WSAEADDRINUSE      ? "address already in use"
                        : code == WSAEADDRNOTAVAIL ? "no such address on this computer"
                        : code == WSAEACCES        ? "permission denied"
                                                   : nullptr;
    std::string text = known ? known : "";
    char words[256] = {};
    if (!known)
        text.assign(words, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                          static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), words,
                                          sizeof words, nullptr));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return (text.empty() ? "" : text + " ") + "(error " + std::to_string(code) + ")";
}

}  // namespace prodstation::web
