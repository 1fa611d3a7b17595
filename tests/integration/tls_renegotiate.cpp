// A TLS 1.2 server on 127.0.0.1 that asks every client for a new handshake in
// the middle of a response: the integration tests' case of a renegotiation,
// which nginx never starts. Natively only (OpenSSL); runs until killed.
//
//   tls_renegotiate PORT CERT KEY
//
// Each connection: the handshake, one request read up to its empty line, a
// 200 response announcing 200000 bytes, 100000 of them, the request for a new
// handshake, then the rest if the client is still there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: tls_renegotiate PORT CERT KEY\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[3], SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "tls_renegotiate: cannot load the certificate\n");
        return 1;
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
        std::perror("tls_renegotiate");
        return 1;
    }
    const std::string half(100000, 'x');
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * half.size()) + "\r\n\r\n";
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        timeval limit{10, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buf[4096];
            int n = 0;
            while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
                request.append(buf, static_cast<std::size_t>(n));
            }
            SSL_write(ssl, header.data(), static_cast<int>(header.size()));
            SSL_write(ssl, half.data(), static_cast<int>(half.size()));
            SSL_renegotiate(ssl);
            SSL_do_handshake(ssl);
            SSL_write(ssl, half.data(), static_cast<int>(half.size()));
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
        close(client);
    }
}
