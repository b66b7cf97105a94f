// A request handler made of a function, counting its calls: what tests of
// the HTTP/1 engine and the runtime serve their connections with.
#pragma once

#include <functional>
#include <utility>

#include "server/http/request_handler.h"

namespace encore::testing_support {

class FunctionHandler : public RequestHandler {
 public:
  explicit FunctionHandler(std::function<void(Request&, ResponseSink&)> body) : body_(std::move(body)) {}
  void serve(Request& request, ResponseSink& reply) override {
    ++calls;
    body_(request, reply);
  }
  int calls = 0;

 private:
  std::function<void(Request&, ResponseSink&)> body_;
};

}  // namespace encore::testing_support
