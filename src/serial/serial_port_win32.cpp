// Win32 backend: an overlapped COM port.
#include "serial/serial_port.h"

namespace {
constexpr DWORD queue_size = 10000;
constexpr DWORD write_total_timeout_ms = 5000;

void close_event(OVERLAPPED& operation) {
    if (operation.hEvent) CloseHandle(operation.hEvent);
    operation.hEvent = nullptr;
}
}  // namespace

int32_t serial_port::open(int32_t port_number, int32_t /*baud_rate*/, int32_t stop_bits) {
    if (opened) return 1;

    // The \\.\ prefix lets COM10 and above open as well.
    char name[32];
    wsprintfA(name, "\\\\.\\COM%d", port_number);
    HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE || port == nullptr) return 0;
    handle = port;

    read_overlapped = OVERLAPPED{};
    write_overlapped = OVERLAPPED{};

    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;  // reads return at once with what is queued
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = write_total_timeout_ms;
    SetCommTimeouts(handle, &timeouts);

    read_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    write_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    DCB line{};
    line.DCBlength = sizeof line;
    bool configured = false;
    if (GetCommState(handle, &line)) {
        line.BaudRate = CBR_115200;
        line.ByteSize = 8;
        line.Parity = EVENPARITY;
        line.StopBits = stop_bits == 1 ? ONESTOPBIT : TWOSTOPBITS;
        line.fBinary = 1;
        line.fParity = 1;
        const BOOL state_set = SetCommState(handle, &line);
        const BOOL queues_set = SetupComm(handle, queue_size, queue_size);
        configured = state_set && queues_set && read_overlapped.hEvent && write_overlapped.hEvent;
    }
    if (configured) {
        opened = 1;
        return 1;
    }

    close_event(read_overlapped);
    close_event(write_overlapped);
    CloseHandle(handle);
    handle = nullptr;
    return 0;
}

int32_t serial_port::close() {
    if (is_open()) {
        close_event(read_overlapped);
        close_event(write_overlapped);
        CloseHandle(handle);
        opened = 0;
        handle = nullptr;
    }
    return 1;
}

int32_t serial_port::purge_input() {
    if (!is_open()) return 0;
    PurgeComm(handle, PURGE_RXCLEAR);
    return 1;
}

uint32_t serial_port::clock_ms() { return static_cast<uint32_t>(GetTickCount()); }

// An operation still in flight owns its OVERLAPPED record and its buffer:
// cancel it and wait for it to finish before either is reused.  CancelIo
// (not CancelIoEx, which XP lacks) cancels what this thread issued on the
// port; every operation is issued and finished within one call, so that is
// exactly the one in flight.
DWORD serial_port::finish_pending(OVERLAPPED& operation) {
    CancelIo(handle);  // it may have completed meanwhile
    DWORD transferred = 0;
    if (!GetOverlappedResult(handle, &operation, &transferred, TRUE)) return 0;
    return transferred;
}

bool serial_port::write_byte(uint8_t byte) {
    DWORD written = 0;
    if (WriteFile(handle, &byte, 1, &written, &write_overlapped)) return written == 1;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(write_overlapped.hEvent, byte_wait_ms) == WAIT_OBJECT_0) {
        if (!GetOverlappedResult(handle, &write_overlapped, &written, FALSE)) return false;
        return written == 1;
    }
    return finish_pending(write_overlapped) == 1;
}

int32_t serial_port::read_queued(uint8_t* buffer, int32_t max) {
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(handle, &errors, &status);
    if (status.cbInQue == 0) return 0;

    const DWORD wanted = status.cbInQue < static_cast<DWORD>(max) ? status.cbInQue : static_cast<DWORD>(max);
    DWORD got = 0;
    if (ReadFile(handle, buffer, wanted, &got, &read_overlapped)) return static_cast<int32_t>(got);
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    if (WaitForSingleObject(read_overlapped.hEvent, byte_wait_ms) == WAIT_OBJECT_0) {
        if (!GetOverlappedResult(handle, &read_overlapped, &got, FALSE)) return 0;
        return static_cast<int32_t>(got);
    }
    return static_cast<int32_t>(finish_pending(read_overlapped));
}

// read_exact polls the queue without pausing, as this port always has.
bool serial_port::wait_for_input(uint32_t /*at_most_ms*/) { return true; }
