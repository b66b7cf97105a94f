// The admin handler's /ready reply while the service drains: 503 with the
// reason, in the form of every other not-ready reply.
#include "admin/admin_handler.h"

#include <gtest/gtest.h>

#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace encore {
namespace {

// One handler serves both requests, so the change of reply can come only from the flag.
TEST(AdminHandlerTest, ReadyAnswers503DrainingOnceTheServiceDrains) {
  testing_support::TempDir dir;
  // Gives the readiness check a track and the flag file to find; the first reply is 200 with these
  // in place.
  dir.writeFile("assets/music/a.mp3", "ID3");
  dir.writeFile("assets/flag.mp3", "ID3");
  bool draining = false;
  AdminSettings settings;
  settings.Readiness.BaseDirectory = dir.path();
  // Captured by reference, so that setting the local later reaches the handler already built.
  settings.Readiness.Draining = [&] { return draining; };
  AdminHandler handler(std::move(settings));
  auto ready = [&] {
    Request request;
    request.Method = "GET";
    request.Target = request.Path = "/ready";
    // The request holds a pointer to this body, which therefore has to live until serve returns.
    testing_support::StringBody body("");
    request.Body = &body;
    testing_support::RecordingSink reply;
    handler.serve(request, reply);
    return reply;
  };

  // The baseline: without it, a 503 caused by the directory could pass for draining.
  EXPECT_EQ(ready().status(), 200);
  draining = true;
  const auto reply = ready();
  EXPECT_EQ(reply.status(), 503);
  EXPECT_EQ(reply.sentHeaders().first("Content-Type"), "text/plain; charset=utf-8");
  // Eight letters and the newline.
  EXPECT_EQ(reply.sentHeaders().first("Content-Length"), "9");
  EXPECT_EQ(reply.body(), "draining\n");
}

}  // namespace
}  // namespace encore
