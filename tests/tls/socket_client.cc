#include "tls/socket_client.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace encore::testing_support {

void SocketClient::flush() {
  char block[16384];
  int n = 0;
  while ((n = BIO_read(SSL_get_wbio(client_.ssl()), block, sizeof block)) > 0) {
    sendRaw(std::string_view(block, static_cast<size_t>(n)));
  }
}

void SocketClient::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server has gone: what it said is still to be read
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool SocketClient::receive(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  pollfd readable{fd_, POLLIN, 0};
  if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) != 1) return false;
  char block[16384];
  const ssize_t n = ::recv(fd_, block, sizeof block, MSG_DONTWAIT);
  if (n <= 0) {
    ended_ = true;
    // From now on the client's input reads as its end, not as "more later".
    BIO_set_mem_eof_return(SSL_get_rbio(client_.ssl()), 0);
    return false;
  }
  BIO_write(SSL_get_rbio(client_.ssl()), block, static_cast<int>(n));
  return true;
}

bool SocketClient::handshake(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SSL* ssl = client_.ssl();
  for (;;) {
    const int done = SSL_do_handshake(ssl);
    const int error = SSL_get_error(ssl, done);
    ERR_clear_error();
    flush();
    if (done == 1) return true;
    if (error != SSL_ERROR_WANT_READ || !receive(deadline)) {
      SSL_do_handshake(ssl);  // takes in an alert that came last
      ERR_clear_error();
      return false;
    }
  }
}

void SocketClient::write(std::string_view plaintext) { sendRaw(seal(plaintext)); }

std::string SocketClient::seal(std::string_view plaintext) {
  client_.write(plaintext);
  std::string sealed;
  char block[16384];
  int n = 0;
  while ((n = BIO_read(SSL_get_wbio(client_.ssl()), block, sizeof block)) > 0) {
    sealed.append(block, static_cast<size_t>(n));
  }
  return sealed;
}

std::string SocketClient::read(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SSL* ssl = client_.ssl();
  std::string text;
  char block[16384];
  while (text.size() < count) {
    size_t n = 0;
    if (SSL_read_ex(ssl, block, sizeof block, &n) == 1) {
      text.append(block, n);
      continue;
    }
    const int error = SSL_get_error(ssl, 0);
    ERR_clear_error();
    flush();  // what the library answers (a key update), if anything
    if (error != SSL_ERROR_WANT_READ || !receive(deadline)) {
      if (error == SSL_ERROR_WANT_READ && ended_) continue;  // read the end as such once
      break;
    }
  }
  return text;
}

std::string SocketClient::readReply(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string reply;
  for (;;) {
    const size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const size_t field = reply.find("Content-Length: ");
      if (field != std::string::npos && field < headEnd) {
        const size_t whole = headEnd + 4 + std::stoul(reply.substr(field + 16));
        if (reply.size() >= whole) return reply;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return reply;
    const std::string more = read(1, left);
    if (more.empty()) return reply;
    reply += more;
  }
}

void SocketClient::shutdown() {
  client_.shutdown();
  ERR_clear_error();
  flush();
}

bool SocketClient::closeNotifyReceived() const {
  return (SSL_get_shutdown(const_cast<TestClient&>(client_).ssl()) & SSL_RECEIVED_SHUTDOWN) != 0;
}

}  // namespace encore::testing_support
