#pragma once
// Raw RTSP (or any line-based) exchanges with the server through Python's socket module, for tests
// that check the exact bytes of answers.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/ShellPipe.h"

namespace rtsp_exchange {

// `text` as a Python bytes expression (every byte as hexadecimal).
inline std::string PythonBytes(const std::string& text) {
    std::string out = "bytes.fromhex('";
    for (unsigned char c : text) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", c);
        out += hex;
    }
    return out + "')";
}

// Sends each request of `requests` on one loopback connection to `port`, reads its answer (10 s at
// most; "<none>" when none came) before the next, and returns the answers as they came. The whole
// exchange is bounded by `seconds`.
inline std::string Exchange(uint32_t port, const std::vector<std::string>& requests, int seconds = 60) {
    std::string script = "import socket\ns=socket.create_connection(('127.0.0.1'," + std::to_string(port) +
                         "),timeout=10)\nout=b''\n";
    for (const std::string& request : requests) {
        script += "s.sendall(" + PythonBytes(request) +
                  ")\ntry:\n    out+=s.recv(65536)\nexcept socket.timeout:\n    out+=b'<none>'\n";
    }
    script += "import sys\nsys.stdout.write(out.decode('latin-1'))\n";
    return RunShellWithInput("python3 -", script, seconds).output;
}

}  // namespace rtsp_exchange
