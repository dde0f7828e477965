#pragma once

// The loopback HTTP server of the tests (tests/support/http_server.py) as
// the test program sees it: ctest runs the program inside the server, which
// hands its port and file root over in the environment. Without them every
// helper fails (available() is false), and so do the tests that need it.

#include <windows.h>
#include <winsock.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace torv_test {

class http_test_server {
public:
    http_test_server() {
        const char* p = std::getenv("TORV_HTTP_PORT");
        const char* r = std::getenv("TORV_HTTP_ROOT");
        const char* refused = std::getenv("TORV_HTTP_REFUSED_PORT");
        if (p != nullptr) port = std::atoi(p);
        if (r != nullptr) root = r;
        if (refused != nullptr) refused_port = std::atoi(refused);
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~http_test_server() { WSACleanup(); }

    bool available() const { return port > 0 && !root.empty() && refused_port > 0; }

    // The URL of a path on the server ("/a.zip").
    std::wstring url(const std::string& path) const {
        return L"http://127.0.0.1:" + number(port) + widen(path);
    }
    // A URL whose connection is refused.
    std::wstring refused_url(const std::string& path) const {
        return L"http://127.0.0.1:" + number(refused_port) + widen(path);
    }
    // The Windows path of a file under the served root ("a.zip").
    std::wstring file(const std::string& relative) const { return wine_path(root + "/" + relative); }
    // Writes a file to be served, making its directories.
    bool put(const std::string& relative, const std::string& bytes) const {
        for (size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1))
            CreateDirectoryW(file(relative.substr(0, at)).c_str(), nullptr);
        return write_file(file(relative), bytes.data(), bytes.size());
    }

    // Control requests: true when the server answered 200.
    bool rule(const std::string& path, const std::string& settings) const {
        return control("rule?path=" + path + "&" + settings) == "ok";
    }
    bool release(const std::string& path) const { return control("release?path=" + path) == "ok"; }
    bool reset() const { return control("reset") == "ok"; }
    // Requests of the path so far; -1 when the server did not answer.
    int count(const std::string& path) const {
        std::string text = control("count?path=" + path);
        return text.empty() ? -1 : std::atoi(text.c_str());
    }
    // The value of a header in the last request of the path, "-" when it
    // had none; empty when the server did not answer.
    std::string header(const std::string& path, const std::string& name) const {
        return control("header?path=" + path + "&name=" + name);
    }
    // Waits until the path was asked for at least n times; false after 20 s.
    bool wait_for_requests(const std::string& path, int n) const {
        for (int i = 0; i < 400; ++i) {
            if (count(path) >= n) return true;
            Sleep(50);
        }
        return false;
    }

private:
    static std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
    static std::wstring number(int n) { return std::to_wstring(n); }

    // The body of a 200 answer to /_control/COMMAND, empty otherwise.
    std::string control(const std::string& command) const {
        if (!available()) return std::string();
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) return std::string();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::string request = "GET /_control/" + command + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            send(s, request.data(), static_cast<int>(request.size()), 0);
            char buffer[4096];
            int n;
            while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
        }
        closesocket(s);
        if (reply.compare(0, 12, "HTTP/1.0 200") != 0) return std::string();
        std::size_t body = reply.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : reply.substr(body + 4);
    }

    int port = 0;
    int refused_port = 0;
    std::string root;
};

}  // namespace torv_test
